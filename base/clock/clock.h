// The wall clock and the monotonic clock, with a seam for tests.
//
// Wall-clock readings (everything named unix_*) come from the system clock
// unless a ScopedClockOverride is alive, in which case they return its
// value; the monotonic clock is never overridden, because waits and
// time-outs must keep running on real time.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillery::clock {

// Nanoseconds since the Unix epoch, UTC; negative before the epoch.
std::int64_t unix_nanos();
// Milliseconds since the Unix epoch (floor division, so still exact below 0).
std::int64_t unix_millis();
// Whole seconds since the Unix epoch (floor division).
std::int64_t unix_seconds();
// The same reading as a system_clock time point.
std::chrono::system_clock::time_point system_now();

// The monotonic clock (steady_clock): for measuring intervals and deadlines.
std::chrono::steady_clock::time_point monotonic_now();
// The monotonic clock in nanoseconds from an arbitrary origin.
std::int64_t monotonic_nanos();

// While alive, the wall clock reads the value this guard holds (process
// wide, every thread). Guards may nest; destroying one restores what was in
// force before it. Tests only.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(std::int64_t unix_nanos);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

  // Sets the reading to `unix_nanos`.
  void set(std::int64_t unix_nanos);
  // Moves the reading forward (or back, for a negative amount).
  void advance(std::chrono::nanoseconds amount);

 private:
  bool previous_active_;
  std::int64_t previous_nanos_;
};

}  // namespace quillery::clock
