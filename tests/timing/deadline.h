// Deadlines for tests: how long a test waits for something to happen before
// it calls the wait a failure. Every deadline is generous (seconds) and is
// multiplied by one factor from the environment, QUILLERY_TEST_TIME_SCALE (a
// positive number, default 1), so a slow or loaded machine can stretch them
// all at once. A deadline only bounds a wait for an event; nothing here waits
// a fixed time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quillery::testing {

// QUILLERY_TEST_TIME_SCALE when it holds a positive number, else 1.
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUILLERY_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end != text && *end == '\0' && value > 0 && value < 1000) ? value : 1.0;
  }();
  return scale;
}

// `limit` stretched by the time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit);
  return std::chrono::milliseconds(static_cast<long long>(ms.count() * time_scale()));
}

// The deadline most waits in the tests use.
inline std::chrono::milliseconds default_deadline() { return scaled(std::chrono::seconds(20)); }

// Polls `done` until it returns true (then true) or `limit` has passed
// (then false). `limit` is taken as given: pass it through scaled().
template <class Check>
bool eventually(Check&& done, std::chrono::milliseconds limit = default_deadline()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillery::testing
