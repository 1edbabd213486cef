/*
 * Reads the system and steady clocks, with a process-wide override for wall time. Every wall
 * reading goes through unix_nanos, so the override is tested in one place and the other units
 * follow from it. The monotonic functions bypass it. Guards save the state they find and put it
 * back, so nested guards have to end in reverse order of creation.
 */
#include "base/clock/clock.h"

#include <atomic>
#include <mutex>

namespace quillery::clock {
namespace {

// The override is read on every wall-clock reading, from any thread, so the
// fast path is one atomic load; the mutex only orders guards against each
// other.
std::atomic<bool> g_override_active{false};
std::atomic<std::int64_t> g_override_nanos{0};
std::mutex g_override_mutex;

// Rounds toward minus infinity, where C++ division rounds toward zero: -1 / 1'000'000 gives 0 with
// remainder -1, so q drops to -1. The divisor has to be positive.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t q = value / divisor;
  if ((value % divisor) != 0 && value < 0) --q;
  return q;
}

}  // namespace

std::int64_t unix_nanos() {
  if (g_override_active.load(std::memory_order_acquire))
    return g_override_nanos.load(std::memory_order_acquire);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_millis() { return floor_div(unix_nanos(), 1'000'000); }

std::int64_t unix_seconds() { return floor_div(unix_nanos(), 1'000'000'000); }

std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unix_nanos())));
}

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

std::int64_t monotonic_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now().time_since_epoch())
      .count();
}

ScopedClockOverride::ScopedClockOverride(std::int64_t nanos) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  previous_active_ = g_override_active.load();
  previous_nanos_ = g_override_nanos.load();
  g_override_nanos.store(nanos, std::memory_order_release);
  // Stored after the value, so a reader that sees the flag turn true also sees `nanos`.
  g_override_active.store(true, std::memory_order_release);
}

ScopedClockOverride::~ScopedClockOverride() {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override_nanos.store(previous_nanos_, std::memory_order_release);
  g_override_active.store(previous_active_, std::memory_order_release);
}

void ScopedClockOverride::set(std::int64_t nanos) {
  g_override_nanos.store(nanos, std::memory_order_release);
}

void ScopedClockOverride::advance(std::chrono::nanoseconds amount) {
  // One atomic addition, so advances made by several threads at once all count.
  g_override_nanos.fetch_add(amount.count(), std::memory_order_acq_rel);
}

}  // namespace quillery::clock
