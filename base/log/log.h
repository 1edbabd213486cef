// The process's logging facade: levels, a maximum level and one installed
// sink. Code logs through the LOG_* macros; formatting happens only when the
// record passes the maximum level.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillery::log {

// Lower values are more severe. `Off` as a maximum level lets nothing through.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A log destination. Calls arrive on any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process's one sink. Succeeds only for the first call; later
// calls return false and change nothing.
bool set_logger(Sink& sink);
// The installed sink, or nullptr.
Sink* logger();

// Records above this level are dropped before they reach the sink. Until it is
// set the facade lets nothing through.
void set_max_level(Level level);
Level max_level();

inline bool level_enabled(Level level) {
  extern std::atomic<int> g_max_level;
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands one already formatted record to the sink (if it is enabled there).
void write(Level level, std::string_view target, std::string_view message);

constexpr std::string_view kDefaultTarget = "quillery_lib";

}  // namespace quillery::log

// LOG_INFO("scanned {} files", n); LOG_TARGET_WARN("quillery_lib::plugin::loader", "...").
#define QUILLERY_LOG(level, target, ...)                                          \
  do {                                                                            \
    if (::quillery::log::level_enabled(level)) {                                  \
      ::quillery::log::write(level, target, ::fmt::format(__VA_ARGS__));         \
    }                                                                             \
  } while (0)

#define LOG_ERROR(...) QUILLERY_LOG(::quillery::log::Level::Error, ::quillery::log::kDefaultTarget, __VA_ARGS__)
#define LOG_WARN(...) QUILLERY_LOG(::quillery::log::Level::Warn, ::quillery::log::kDefaultTarget, __VA_ARGS__)
#define LOG_INFO(...) QUILLERY_LOG(::quillery::log::Level::Info, ::quillery::log::kDefaultTarget, __VA_ARGS__)
#define LOG_DEBUG(...) QUILLERY_LOG(::quillery::log::Level::Debug, ::quillery::log::kDefaultTarget, __VA_ARGS__)
#define LOG_TRACE(...) QUILLERY_LOG(::quillery::log::Level::Trace, ::quillery::log::kDefaultTarget, __VA_ARGS__)
#define LOG_TARGET(level, target, ...) QUILLERY_LOG(level, target, __VA_ARGS__)
