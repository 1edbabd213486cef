#include "app/support/diagnostics/ring_logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillery::diagnostics {
namespace {

// The facade can be installed only once per process, so one test walks the
// whole life of the ring as the application sees it.
TEST(RingLogger, KeepsTheNewest200InfoAndAboveLines) {
  ASSERT_TRUE(install_ring_logger());
  EXPECT_EQ(log::max_level(), log::Level::Info);
  EXPECT_FALSE(install_ring_logger()) << "a second installation must fail";

  LOG_DEBUG("never stored");
  LOG_WARN("disk {}", "low");
  LOG_ERROR("line one\nline two");
  auto lines = LOG_RING().snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[WARN] disk low");
  EXPECT_EQ(lines[1], "[ERROR] line one\nline two") << "a multi-line message stays one entry";

  for (int i = 1; i <= 201; ++i) LOG_INFO("n{}", i);
  lines = LOG_RING().snapshot();
  ASSERT_EQ(lines.size(), kLogRingCapacity);
  EXPECT_EQ(lines.front(), "[INFO] n2");
  EXPECT_EQ(lines.back(), "[INFO] n201");
  EXPECT_EQ(LOG_RING().snapshot(), lines) << "reading removes nothing";
}

TEST(LogRing, ConcurrentAppendsNeverExceedCapacity) {
  LogRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) ring.append("t" + std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = ring.snapshot();
  EXPECT_EQ(lines.size(), kLogRingCapacity);
  // Each thread's last line is among the newest, since every thread appended 500.
  int finals = 0;
  for (const auto& l : lines) finals += (l.ends_with(":499") ? 1 : 0);
  EXPECT_GE(finals, 1);
}

}  // namespace
}  // namespace quillery::diagnostics
