// The in-memory log ring: the process's only log sink. It keeps the most
// recent 200 lines, "[LEVEL] message", and writes nothing anywhere else.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace quillery::diagnostics {

constexpr std::size_t kLogRingCapacity = 200;

// The ring of log lines, oldest at the front. Appends and copies hold the
// mutex only for the queue operation itself, which cannot throw once the line
// is formatted, so the ring never ends up half-changed.
class LogRing {
 public:
  void append(std::string line);
  // Every line from oldest to newest; reading removes nothing.
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& LOG_RING();

// "[{}] {}": the level name in capitals and the message, unchanged.
std::string format_ring_line(log::Level level, std::string_view message);

class RingLogger final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override;
  void flush() override {}
};

// The one process-wide instance handed to the facade, never destroyed.
extern RingLogger& RING_LOGGER;

// Installs RING_LOGGER as the facade's sink and, only when that succeeds,
// sets the maximum level to Info. Returns whether the installation succeeded.
bool install_ring_logger();

}  // namespace quillery::diagnostics
