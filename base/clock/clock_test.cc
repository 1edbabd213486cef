/*
 * Tests the wall clock against the system clock, then under overrides, and the monotonic clock
 * beside them. The override is process wide, so each guard lives in a local scope and is gone
 * before the next case reads the real clock. Fixed override values make the unit conversions exact
 * to check.
 */
#include "base/clock/clock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quillery::clock {
namespace {

TEST(Clock, WallClockIsNearTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Taken between two direct readings, so the bounds hold however slowly the test runs, provided
  // the system clock is not set back meanwhile.
  const std::int64_t reading = unix_nanos();
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, after);
  // Some time after 2020-01-01 in every unit.
  EXPECT_GT(unix_millis(), 1'577'836'800'000);
  EXPECT_GT(unix_seconds(), 1'577'836'800);
}

TEST(Clock, OverrideSetsEveryWallReadingAndRestores) {
  struct Case {
    std::int64_t nanos;
    std::int64_t millis;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {1'700'000'000'123'456'789, 1'700'000'000'123, 1'700'000'000},
      {0, 0, 0},
      // Before the epoch the units round down, not toward zero.
      {-1, -1, -1},
      {-1'500'000'000, -1'500, -2},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case; its end restores the real clock before the next one. For
    // -1'500'000'000 the seconds are -1.5, which floors to -2.
    ScopedClockOverride guard(c.nanos);
    EXPECT_EQ(unix_nanos(), c.nanos);
    EXPECT_EQ(unix_millis(), c.millis) << c.nanos;
    EXPECT_EQ(unix_seconds(), c.seconds) << c.nanos;
    // Exact equality needs a system_clock that counts in nanoseconds; a coarser one would drop
    // digits in system_now.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(system_now().time_since_epoch())
                  .count(),
              c.nanos);
  }
  // Back on the real clock.
  EXPECT_GT(unix_seconds(), 1'577'836'800);
}

TEST(Clock, OverrideAdvancesNestsAndIsSeenByOtherThreads) {
  ScopedClockOverride outer(5'000);
  outer.advance(std::chrono::microseconds(2));
  EXPECT_EQ(unix_nanos(), 7'000);
  {
    ScopedClockOverride inner(1);
    std::int64_t seen = 0;
    // Joined at once, so `seen` is written before it is compared.
    std::thread([&] { seen = unix_nanos(); }).join();
    EXPECT_EQ(seen, 1);
  }
  EXPECT_EQ(unix_nanos(), 7'000);
  outer.set(42);
  EXPECT_EQ(unix_millis(), 0);
  EXPECT_EQ(unix_nanos(), 42);
}

TEST(Clock, MonotonicIsNotOverriddenAndNeverGoesBack) {
  ScopedClockOverride guard(0);
  const std::int64_t a = monotonic_nanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::int64_t b = monotonic_nanos();
  // sleep_for waits at least the time asked, so only a lower bound is tested.
  EXPECT_GE(b - a, 2'000'000);
  const auto ours = monotonic_now();
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_LE(ours, steady);
}

}  // namespace
}  // namespace quillery::clock
