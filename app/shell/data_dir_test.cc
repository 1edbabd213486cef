/*
 * Checks how the data folder is chosen and when that fails, passing the two environment values as
 * arguments so no variable has to be set. The fixture supplies a temporary root under which each
 * case names its folders; the cases cover the XDG choice, the fallback to home and the two
 * failures.
 */
#include "app/shell/data_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::shell {
namespace {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  quillery::testing::ScopedTempDir tmp_{"quillery-datadir"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_{tmp_.dir()};
};

TEST_F(DataDirTest, UsesXdgDataHomeAndCreatesNothing) {
  std::string xdg = (root_ / "xdg").string();
  auto dir = resolve_app_data_dir(xdg, (root_ / "home").string(), "app.quillery.quillery");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, root_ / "xdg" / "app.quillery.quillery");
  EXPECT_FALSE(fs::exists(root_ / "xdg"));
  EXPECT_FALSE(fs::exists(root_ / "home"));
  // An existing directory resolves the same.
  fs::create_directories(*dir);
  // No home is passed this time, which also shows that an absolute XDG value is enough by itself.
  auto again = resolve_app_data_dir(xdg, std::nullopt, "app.quillery.quillery");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
}

TEST_F(DataDirTest, FallsBackToHomeWhenXdgIsUnsetEmptyOrRelative) {
  std::string home = (root_ / "home").string();
  for (std::optional<std::string_view> xdg :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"relative/data"}}) {
    auto dir = resolve_app_data_dir(xdg, home, "app.quillery.quillery");
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, root_ / "home" / ".local" / "share" / "app.quillery.quillery");
  }
  EXPECT_FALSE(fs::exists(home));
  // Looked up from the working directory, where a relative value used as it stands would have led.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(DataDirTest, ReportsWhyThereIsNoDirectory) {
  auto none = resolve_app_data_dir(std::nullopt, std::nullopt, "app.quillery.quillery");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("HOME"), std::string::npos);

  // A file where the directory should be.
  fs::create_directories(root_ / "xdg");
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // call below.
  std::ofstream(root_ / "xdg" / "app.quillery.quillery") << "x";
  auto blocked =
      resolve_app_data_dir((root_ / "xdg").string(), std::nullopt, "app.quillery.quillery");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find((root_ / "xdg" / "app.quillery.quillery").string()),
            std::string::npos);
}

}  // namespace
}  // namespace quillery::shell
