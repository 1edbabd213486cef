/*
 * Holds the process-wide maximum level and the sink pointer, both atomics, which write() consults
 * in turn: a record passes only if the level, then the sink, accepts it.
 */
#include "base/log/log.h"

namespace quillery::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

// The swap succeeds only while the pointer is still null, so one of several racing calls wins. The
// sink is not owned and must outlive later writes.
bool set_logger(Sink& sink) {
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, &sink);
}

Sink* logger() { return g_sink.load(); }

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

Level max_level() { return static_cast<Level>(g_max_level.load()); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!level_enabled(level)) return;
  Sink* sink = g_sink.load();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->log(Record{level, target, message});
}

}  // namespace quillery::log
