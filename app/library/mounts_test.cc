/*
 * Checks the reading of mount points against a fixed table, against broken lines and against the
 * running process's own table. The first two tests pass the text in, so they do not depend on the
 * machine, while the last one needs a mounted /proc. Throughout, an absent result (the text cannot
 * be read) is kept apart from an empty list (no mount below the root).
 */
#include "app/library/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillery::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fifth field of a row is its mount point. It carries octal escapes, so \040 is a space, \134
// a backslash and \011 a tab; the doubled backslashes are C++ spelling. Expected results follow
// row order.
constexpr std::string_view kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /media rw shared:9 - tmpfs tmpfs rw\n"
    "31 30 8:17 / /media/Films\\040HD rw shared:10 - vfat /dev/sdb1 rw\n"
    "32 30 8:18 /sub /media/Films\\040HD/Extra rw shared:11 - ntfs3 /dev/sdb2 rw\n"
    "33 30 0:40 / /media/FilmsX rw shared:12 - nfs srv:/x rw\n"
    "34 22 0:41 / /mediaother rw shared:13 - xfs /dev/sdc1 rw\n"
    "35 31 8:19 / /media/Films\\040HD/back\\134slash\\011tab rw - ext4 /dev/sdd1 rw\n";

TEST(MountPointsBelow, OnlyStrictlyBelowTheRootAndUnescaped) {
  struct Case {
    const char* root;
    std::vector<std::string> below;
  } cases[] = {
      {"/media/Films HD",
       {"Extra", "back\\slash\ttab"}},
      {"/media/Films HD/", {"Extra", "back\\slash\ttab"}},
      {"/media",
       {"Films HD", "Films HD/Extra", "Films HD/back\\slash\ttab", "FilmsX"}},
      // A sibling whose name starts with the root's is not below it.
      {"/media/Films", {}},
      {"/mediaother", {}},
      {"/media/FilmsX", {}},
  };
  for (const Case& c : cases) {
    auto below = mount_points_below(kTable, c.root);
    ASSERT_TRUE(below.has_value()) << c.root;
    EXPECT_EQ(*below, c.below) << c.root;
  }
  auto everything = mount_points_below(kTable, "/");
  ASSERT_TRUE(everything.has_value());
  // Seven rows less the one for "/" itself, which is not strictly below the root.
  EXPECT_EQ(everything->size(), 6u);
}

TEST(MountPointsBelow, AnUnreadableTableGivesNothingToTrust) {
  for (std::string_view bad : {
           std::string_view("22 1 8:1 /\n"),                              // too few fields
           std::string_view("22 1 8:1 / /a\\04 rw - ext4 x rw\n"),      // cut escape
           std::string_view("22 1 8:1 / /a\\09x rw - ext4 x rw\n"),     // not octal
       }) {
    EXPECT_FALSE(mount_points_below(bad, "/").has_value()) << bad;
  }
  EXPECT_FALSE(mount_points_below(kTable, "relative/root").has_value());
  // An empty table is readable, so the result is present and holds nothing.
  auto none = mount_points_below("", "/media");
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

TEST(MountPointsBelow, ThisProcessesTableIsRead) {
  // The root folder always has the process's other mounts below it, /proc
  // among them (this test reads the table through it).
  auto below = mount_points_below("/");
  ASSERT_TRUE(below.has_value());
  EXPECT_THAT(*below, ::testing::Contains("proc"));
}

}  // namespace
}  // namespace quillery::library
