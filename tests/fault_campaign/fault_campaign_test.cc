#include "tests/fault_campaign/fault_campaign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::testing {
namespace {

using ::testing::HasSubstr;

class FaultCampaignTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& contents) const {
    put_file(temp_.path(name), contents);
  }
  ScopedTempDir temp_{"quillery-fc"};
  const std::string& dir_ = temp_.dir();
};

TEST_F(FaultCampaignTest, SnapshotSeesContentsModesAndKinds) {
  put("a", "one");
  std::filesystem::create_directory(dir_ + "/d");
  ::symlink("a", (dir_ + "/link").c_str());
  const Tree before = snapshot_tree({dir_});
  EXPECT_EQ(before.size(), 4u);  // the root, a, d, link
  EXPECT_EQ(before.at(dir_ + "/a").kind, 'f');
  EXPECT_EQ(before.at(dir_ + "/link").kind, 'l');

  put("a", "two");  // same size, other contents
  ::chmod((dir_ + "/d").c_str(), 0700);
  const std::string diff = describe_tree_diff(before, snapshot_tree({dir_}));
  EXPECT_THAT(diff, HasSubstr("changed " + dir_ + "/a"));
  EXPECT_THAT(diff, HasSubstr("changed " + dir_ + "/d"));
  EXPECT_EQ(describe_tree_diff(before, before), "");
}

// The atomic replacement never shows a half-written file: its campaign is
// clean. A write straight into the target is caught.
TEST_F(FaultCampaignTest, PassesAnAtomicWriteAndCatchesAnInPlaceWrite) {
  const std::string target = dir_ + "/settings.json";
  FaultCampaign campaign;
  campaign.roots = {dir_};
  campaign.prepare = [&] { put("settings.json", "old contents"); };
  put("settings.json", "new contents, longer");
  ::chmod(target.c_str(), 0644);
  campaign.expected = snapshot_tree({dir_});

  // (Without the folder sync, whose failure is reported after the rename.)
  campaign.operation = [&] {
    return fs::write_file_atomic(target, "new contents, longer",
                                 {.mode = 0644, .temp_path = {}, .sync_directory = false})
        .has_value();
  };
  CampaignReport atomic = run_fault_campaign(campaign);
  EXPECT_TRUE(atomic.problems.empty()) << atomic.summary();
  EXPECT_GT(atomic.failed_runs, 3);

  campaign.operation = [&] {
    auto file = fs::open_file(target, O_WRONLY | O_TRUNC);
    return file && file->write_all("new contents, longer") && file->close();
  };
  CampaignReport in_place = run_fault_campaign(campaign);
  EXPECT_THAT(in_place.summary(), HasSubstr("failed and changed the tree"));
}

// A resumable operation must lose nothing and finish on a retry; one that
// drops a file on failure is caught.
TEST_F(FaultCampaignTest, ResumableRunsAreRetried) {
  FaultCampaign campaign;
  campaign.roots = {dir_};
  campaign.after_failure = AfterFailure::Resumable;
  campaign.prepare = [&] {
    put("a", "first");
    put("b", "second");
  };
  std::filesystem::create_directory(dir_ + "/out");
  campaign.prepare();
  std::filesystem::rename(dir_ + "/a", dir_ + "/out/a");
  std::filesystem::rename(dir_ + "/b", dir_ + "/out/b");
  campaign.expected = snapshot_tree({dir_});
  campaign.prepare = [&] {
    put("a", "first");
    put("b", "second");
    std::filesystem::create_directory(dir_ + "/out");
  };

  // Each file moves on its own; a retry moves what is left.
  campaign.operation = [&] {
    bool all = true;
    for (const char* name : {"a", "b"}) {
      const std::string from = dir_ + "/" + name, to = dir_ + "/out/" + name;
      if (!std::filesystem::exists(from)) continue;
      all = fs::rename_noreplace(from, to).has_value() && all;
    }
    return all;
  };
  CampaignReport good = run_fault_campaign(campaign);
  EXPECT_TRUE(good.problems.empty()) << good.summary();

  campaign.operation = [&] {
    bool all = true;
    for (const char* name : {"a", "b"}) {
      const std::string from = dir_ + "/" + name, to = dir_ + "/out/" + name;
      if (!std::filesystem::exists(from)) continue;
      if (!fs::rename_noreplace(from, to)) {
        std::filesystem::remove(from);  // "cleans up" by losing the file
        all = false;
      }
    }
    return all;
  };
  CampaignReport lossy = run_fault_campaign(campaign);
  EXPECT_THAT(lossy.summary(), HasSubstr("lost"));
}

}  // namespace
}  // namespace quillery::testing
