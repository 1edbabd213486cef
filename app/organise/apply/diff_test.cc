/*
 * Checks the diff against real files in a temporary folder, and the JSON form on a value built by
 * hand. The fixture's helpers turn relative names into full paths, create files and add sidecars,
 * so a test lays out the disk, builds a plan and calls diff_apply without running an apply.
 * Entries are matched in sequence, which tests the sorting along with the statuses.
 */
#include "app/organise/apply/diff.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support_http/test_server.h"

namespace quillery::apply_diff {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// EntryDiff and not in the unnamed one below.
void PrintTo(const EntryDiff& e, std::ostream* os) { *os << e.name << ":" << to_string(e.status); }

namespace {

namespace stdfs = std::filesystem;
using apply::ApplyPlan;
using plugin_api::naming::SidecarKind;
using plugin_api::naming::WritePolicy;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto U = EntryStatus::Unchanged;
constexpr auto R = EntryStatus::Removed;
constexpr auto A = EntryStatus::Added;

class DiffTest : public ::testing::Test {
 protected:
  std::string at(std::string_view relative) const { return (tmp_.path() / relative).string(); }
  void touch(std::string_view relative) const {
    stdfs::create_directories(stdfs::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << "x";
  }
  // The kind and write policy are arbitrary here, since the diff reads only a sidecar's path.
  void sidecar(ApplyPlan& plan, std::string_view relative) const {
    plan.sidecars.push_back({at(relative), SidecarKind::MovieNfo, WritePolicy::CreateNew});
  }

  testing::TempDir tmp_;
};

TEST_F(DiffTest, RenameInPlaceOrdersRemovedAddedUnchanged) {
  for (const char* name : {"old.mkv", "a.mkv", "B.mkv", ".hidden", "keep.nfo"})
    touch(std::string("lib/") + name);
  stdfs::create_directories(at("lib/sub"));  // folders are not listed
  ASSERT_EQ(symlink(at("lib/a.mkv").c_str(), at("lib/link.mkv").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", at("lib/dangling").c_str()), 0);
  touch("lib/caf\xFF.mkv");  // not UTF-8: passed over

  ApplyPlan plan;
  plan.video_renames = {{at("lib/old.mkv"), at("lib/New.mkv")}};
  sidecar(plan, "lib/keep.nfo");  // already there: unchanged
  auto diffs = diff_apply(plan);
  ASSERT_TRUE(diffs) << diffs.error().message();
  // Source, target and sidecar share one parent folder, so they merge into a single DirDiff.
  ASSERT_EQ(diffs->size(), 1u);
  const DirDiff& d = (*diffs)[0];
  EXPECT_EQ(d.dir, at("lib"));
  // Byte order puts `.` before capitals and capitals before small letters, hence .hidden, B.mkv,
  // a.mkv.
  EXPECT_THAT(d.entries,
              ElementsAre(EntryDiff{"old.mkv", R}, EntryDiff{"New.mkv", A}, EntryDiff{".hidden", U},
                          EntryDiff{"B.mkv", U}, EntryDiff{"a.mkv", U}, EntryDiff{"keep.nfo", U},
                          EntryDiff{"link.mkv", U}));
  EXPECT_FALSE(d.truncated);
  // The five files touched first plus link.mkv, whose target is a regular file. The subfolder, the
  // dangling link and the non-UTF-8 name don't count.
  EXPECT_EQ(d.total_before, 6u);
}

TEST_F(DiffTest, MoveIntoNewFolders) {
  touch("in/film.mkv");
  touch("in/other.srt");
  stdfs::create_directories(at("out/Movies"));
  ApplyPlan plan;
  plan.video_renames = {{at("in/film.mkv"), at("out/Movies/Film (2004)/Film (2004).mkv")},
                        {at("in/gone.mkv"), at("in/gone.mkv")}};  // not listed, same path
  sidecar(plan, "out/Movies/Film (2004)/Film (2004).nfo");
  sidecar(plan, "out/Movies/Film (2004)/poster.jpg");
  // The trailing slash on the first folder makes no difference: it is still filed under `out` as
  // `Movies/`.
  plan.dirs_to_create = {at("out/Movies/"), at("out/Movies/Film (2004)")};
  auto diffs = diff_apply(plan);
  ASSERT_TRUE(diffs) << diffs.error().message();
  // `in` comes from the sources, the film's own folder from the target and sidecars, and `out` and
  // `out/Movies` from being parents of folders to create.
  ASSERT_EQ(diffs->size(), 4u);
  // Path order: in, out, out/Movies, out/Movies/Film (2004).
  EXPECT_EQ((*diffs)[0].dir, at("in"));
  // gone.mkv is both removed and added, but as it isn't on disk the addition alone decides its
  // status.
  EXPECT_THAT((*diffs)[0].entries, ElementsAre(EntryDiff{"film.mkv", R}, EntryDiff{"gone.mkv", A},
                                               EntryDiff{"other.srt", U}));
  // An existing folder of the plan still shows as added: folders are never listed.
  EXPECT_EQ((*diffs)[1].dir, at("out"));
  EXPECT_THAT((*diffs)[1].entries, ElementsAre(EntryDiff{"Movies/", A}));
  EXPECT_EQ((*diffs)[2].dir, at("out/Movies"));
  EXPECT_THAT((*diffs)[2].entries, ElementsAre(EntryDiff{"Film (2004)/", A}));
  const DirDiff& fresh = (*diffs)[3];
  EXPECT_EQ(fresh.dir, at("out/Movies/Film (2004)"));
  // The folder doesn't exist yet, so it reads as empty and doesn't fail the diff.
  EXPECT_EQ(fresh.total_before, 0u);
  EXPECT_THAT(fresh.entries,
              ElementsAre(EntryDiff{"Film (2004).mkv", A}, EntryDiff{"Film (2004).nfo", A},
                          EntryDiff{"poster.jpg", A}));
}

TEST_F(DiffTest, LargeFolderIsCutAfterTwoHundredEntries) {
  stdfs::create_directories(at("big"));
  ApplyPlan plan;
  // Zero padding makes byte order agree with number order, which the last check of this test
  // relies on.
  for (int i = 0; i < 250; ++i) touch(fmt::format("big/f{:03}.mkv", i));
  for (int i : {7, 100, 249})
    plan.video_renames.push_back(
        {at(fmt::format("big/f{:03}.mkv", i)), at(fmt::format("big/n{}.mkv", i))});
  sidecar(plan, "big/extra.nfo");
  auto diffs = diff_apply(plan);
  ASSERT_TRUE(diffs) << diffs.error().message();
  const DirDiff& d = diffs->at(0);
  // 3 removed, 4 added and 247 unchanged make 254 entries. The cut to 200 leaves room for 193
  // unchanged ones.
  ASSERT_EQ(d.entries.size(), 200u);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.total_before, 250u);
  // The new numbers aren't padded, so n7 sorts after n100 and n249.
  EXPECT_THAT(
      std::vector(d.entries.begin(), d.entries.begin() + 8),
      ElementsAre(EntryDiff{"f007.mkv", R}, EntryDiff{"f100.mkv", R}, EntryDiff{"f249.mkv", R},
                  EntryDiff{"extra.nfo", A}, EntryDiff{"n100.mkv", A}, EntryDiff{"n249.mkv", A},
                  EntryDiff{"n7.mkv", A}, EntryDiff{"f000.mkv", U}));
  // 193 unchanged names, in byte order, skipping the three that leave.
  EXPECT_EQ(d.entries.back(), (EntryDiff{"f194.mkv", U}));
}

TEST_F(DiffTest, EmptyPlanAndUnlistableFolder) {
  auto empty = diff_apply(ApplyPlan{});
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  // No folders gives an empty array, not null.
  EXPECT_EQ(json::write_compact(to_json(*empty)), "[]");

  touch("file");
  ApplyPlan plan;
  // The sidecar's parent is a regular file, so opening it as a folder fails with something other
  // than "not found".
  sidecar(plan, "file/x.nfo");
  auto failed = diff_apply(plan);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read_dir " + at("file"));
}

TEST(DirDiffJson, Shape) {
  // The flag and the total don't follow from the three entries, which shows that to_json copies
  // them as they are.
  DirDiff d{"/x", {{"a", R}, {"b/", A}, {"c", U}}, true, 3};
  EXPECT_EQ(
      json::write_compact(to_json(std::vector<DirDiff>{d})),
      R"([{"dir":"/x","entries":[{"name":"a","status":"removed"},{"name":"b/","status":"added"},)"
      R"({"name":"c","status":"unchanged"}],"truncated":true,"total_before":3}])");
}

}  // namespace
}  // namespace quillery::apply_diff
