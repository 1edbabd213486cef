/*
 * Checks in a single test, since the facade's state is process-wide, that the maximum level
 * filters records and that a second sink is refused.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::log {
namespace {

class CollectingSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& r) override {
    lines.push_back(std::string(level_name(r.level)) + "|" + std::string(r.target) + "|" +
                    std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> lines;
};

TEST(LogFacade, FiltersByMaximumLevelAndInstallsOnce) {
  // Static because the facade keeps a bare pointer to the installed sink after the test returns.
  static CollectingSink sink;
  static CollectingSink other;
  // Before any maximum level is set nothing passes.
  ASSERT_TRUE(set_logger(sink));
  // Error is 1 and the initial maximum is Off, 0, so the installed sink sees nothing.
  LOG_ERROR("dropped {}", 1);
  EXPECT_TRUE(sink.lines.empty());

  EXPECT_FALSE(set_logger(other));
  EXPECT_EQ(logger(), &sink);

  set_max_level(Level::Info);
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  // The macro places count() inside its level check; Debug (4) exceeds Info (3), so it never runs.
  LOG_DEBUG("debug {}", count());
  EXPECT_EQ(formatted, 0) << "a filtered record must not even be formatted";
  LOG_WARN("disk {} full", "D");
  LOG_TARGET(Level::Info, "quillery_lib::plugin::loader", "[plugin {}] up", "x");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "WARN|quillery_lib|disk D full");
  EXPECT_EQ(sink.lines[1], "INFO|quillery_lib::plugin::loader|[plugin x] up");
  EXPECT_TRUE(other.lines.empty());
}

}  // namespace
}  // namespace quillery::log
