#include "app/support/diagnostics/ring_logger.h"

#include <fmt/format.h>

namespace quillery::diagnostics {

// Neither the sink nor its ring is ever destroyed: threads that log while the
// process exits (plugin readers, the pool) must still find both alive.
RingLogger& RING_LOGGER = *new RingLogger();

void LogRing::append(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines_.size() >= kLogRingCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogRing::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

LogRing& LOG_RING() {
  static LogRing* const ring = new LogRing();
  return *ring;
}

std::string format_ring_line(log::Level level, std::string_view message) {
  return fmt::format("[{}] {}", log::level_name(level), message);
}

void RingLogger::log(const log::Record& record) {
  // Formatting (the only allocation) happens before the lock is taken.
  std::string line = format_ring_line(record.level, record.message);
  LOG_RING().append(std::move(line));
}

bool install_ring_logger() {
  if (!log::set_logger(RING_LOGGER)) return false;
  log::set_max_level(log::Level::Info);
  return true;
}

}  // namespace quillery::diagnostics
