// Every log record of a test process: log lines arrive on any thread (a
// plugin connection's readers, pool tasks), so tests can wait for a line to
// appear or look one up.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "tests/timing/deadline.h"

namespace quillery::testing {

class CapturedLog : public log::Sink {
 public:
  // Installs the sink (level Info) on first use.
  static CapturedLog& get() {
    static CapturedLog* sink = [] {
      auto* s = new CapturedLog();
      if (log::set_logger(*s)) log::set_max_level(log::Level::Info);
      return s;
    }();
    return *sink;
  }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(
        {std::string(r.target), std::string(log::level_name(r.level)), std::string(r.message)});
  }
  void flush() override {}

  // "LEVEL target message" of every line so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.level + " " + l.target + " " + l.message);
    return out;
  }
  // "LEVEL message" of every line so far, whatever its target.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.level + " " + l.message);
    return out;
  }
  // "LEVEL message" of the lines of `target` so far; every line is then
  // forgotten.
  std::vector<std::string> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Line& l : lines_) {
      if (l.target == target) out.push_back(l.level + " " + l.message);
    }
    lines_.clear();
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Whether a line containing `text` appears within `within`.
  bool wait_for(std::string_view text, std::chrono::milliseconds within = default_deadline()) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  struct Line {
    std::string target;
    std::string level;
    std::string message;
  };
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace quillery::testing
