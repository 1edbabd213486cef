#include "tests/fault_campaign/fault_campaign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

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

// Every operation of the seam is numbered and failed by the campaigns'
// table: for each one, a call that makes it runs in a campaign that fails
// that operation only, and its first run must fail. An operation added to
// the seam without a place in the table (or without a call here) fails this.
TEST_F(FaultCampaignTest, EveryOperationOfTheSeamIsCountedAndFailed) {
  const std::string file = dir_ + "/file", link = dir_ + "/link", sub = dir_ + "/sub";
  auto opened = [&](int flags) { return fs::open_file(file, flags); };
  const std::map<fs::Op, std::function<bool()>> calls = {
      {fs::Op::Open, [&] { return opened(O_RDONLY).has_value(); }},
      {fs::Op::Read, [&] { return fs::read_file(file, 100).has_value(); }},
      {fs::Op::Write,
       [&] {
         auto f = opened(O_WRONLY);
         return f && f->write_all("x");
       }},
      {fs::Op::Fsync,
       [&] {
         auto f = opened(O_WRONLY);
         return f && f->sync();
       }},
      {fs::Op::Close,
       [&] {
         auto f = opened(O_RDONLY);
         return f && f->close();
       }},
      {fs::Op::Fstat,
       [&] {
         auto f = opened(O_RDONLY);
         return f && f->stat();
       }},
      {fs::Op::Stat, [&] { return fs::stat_path(file).has_value(); }},
      {fs::Op::Lstat, [&] { return fs::lstat_path(link).has_value(); }},
      {fs::Op::Rename, [&] { return fs::rename_replace(file, dir_ + "/other").has_value(); }},
      {fs::Op::Renameat2, [&] { return fs::rename_noreplace(file, dir_ + "/other").has_value(); }},
      {fs::Op::Link, [&] { return fs::hard_link(file, dir_ + "/other").has_value(); }},
      {fs::Op::Unlink, [&] { return fs::remove_file(file).has_value(); }},
      {fs::Op::Rmdir, [&] { return fs::remove_directory(dir_ + "/empty").has_value(); }},
      {fs::Op::Mkdir, [&] { return fs::create_directory(dir_ + "/new").has_value(); }},
      {fs::Op::Readlink, [&] { return fs::read_link(link).has_value(); }},
      {fs::Op::Opendir, [&] { return fs::open_directory(sub).has_value(); }},
      {fs::Op::Readdir,
       [&] {
         auto d = fs::open_directory(sub);
         return d && d->next().has_value();
       }},
      {fs::Op::Fchmod,
       [&] {
         auto f = opened(O_RDONLY);
         return f && f->set_mode(0600);
       }},
      {fs::Op::Mkdtemp, [&] { return fs::make_temp_directory(dir_ + "/t-XXXXXX").has_value(); }},
      {fs::Op::Openat, [&] { return fs::remove_tree(sub).has_value(); }},
      {fs::Op::Unlinkat, [&] { return fs::remove_tree(sub).has_value(); }},
      {fs::Op::Fdopendir, [&] { return fs::remove_tree(sub).has_value(); }},
      {fs::Op::Symlink, [&] { return fs::create_symlink("file", dir_ + "/other").has_value(); }},
      {fs::Op::Futimens,
       [&] {
         auto f = opened(O_WRONLY);
         return f && f->set_times({1, 0}, {2, 0});
       }},
  };
  FaultCampaign campaign;
  campaign.roots = {dir_};
  campaign.prepare = [&] {
    put("file", "contents");
    put("sub/deeper/inner", "x");  // remove_tree enters a folder below the top
    std::filesystem::create_directory(dir_ + "/empty");
    ::symlink("file", link.c_str());
  };
  for (int i = 0; i < static_cast<int>(fs::Op::Count); ++i) {
    const fs::Op op = static_cast<fs::Op>(i);
    SCOPED_TRACE(::testing::Message() << "operation " << i);
    auto call = calls.find(op);
    ASSERT_NE(call, calls.end()) << "no call here makes operation " << i;
    campaign.ops = {op};
    campaign.operation = call->second;
    campaign.expected.reset();
    CampaignReport report = run_fault_campaign(campaign);
    EXPECT_GE(report.failed_runs, 1) << report.summary();
    EXPECT_GE(report.runs, 2) << report.summary();
  }
}

// In second-fault mode the call after the numbered one fails too; the last
// call's fault has no second one.
TEST_F(FaultCampaignTest, SecondFaultFailsTheNextCallToo) {
  put("a", "x");
  std::vector<std::string> patterns;
  FaultCampaign campaign;
  campaign.roots = {dir_};
  campaign.prepare = [&] { put("a", "x"); };
  campaign.second_fault = true;
  campaign.operation = [&] {
    std::string pattern;
    for (int i = 0; i < 3; ++i) pattern += fs::stat_path(dir_ + "/a") ? '.' : 'F';
    patterns.push_back(pattern);
    return pattern == "...";
  };
  CampaignReport report = run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_EQ(patterns, (std::vector<std::string>{"FF.", ".FF", "..F", "..."}));
}

// With two faults in a row a failed all-or-nothing run may keep a leftover
// it could not remove, but never lose contents or keep a partial file.
TEST_F(FaultCampaignTest, SecondFaultAcceptsLeftoversButNotLosses) {
  FaultCampaign campaign;
  campaign.roots = {dir_};
  campaign.second_fault = true;
  campaign.prepare = [&] { put("settings.json", "old contents"); };
  put("settings.json", "new contents, longer");
  campaign.expected = snapshot_tree({dir_});
  const std::string target = dir_ + "/settings.json";
  campaign.operation = [&] {
    return fs::write_file_atomic(target, "new contents, longer",
                                 {.mode = 0644, .temp_path = {}, .sync_directory = false})
        .has_value();
  };
  CampaignReport atomic = run_fault_campaign(campaign);
  EXPECT_TRUE(atomic.problems.empty()) << atomic.summary();

  campaign.operation = [&] {
    auto file = fs::open_file(target, O_WRONLY | O_TRUNC);
    return file && file->write_all("new contents, longer") && file->close();
  };
  CampaignReport in_place = run_fault_campaign(campaign);
  EXPECT_THAT(in_place.summary(), HasSubstr("lost"));
}

TEST_F(FaultCampaignTest, SnapshotWithTimesSeesATouchedFile) {
  put("a", "one");
  const Tree before = snapshot_tree({dir_}, /*file_times=*/true);
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/a").c_str(), old, 0), 0);
  EXPECT_THAT(describe_tree_diff(before, snapshot_tree({dir_}, true)),
              HasSubstr("changed " + dir_ + "/a"));
  EXPECT_EQ(describe_tree_diff(snapshot_tree({dir_}), snapshot_tree({dir_})), "");
}

}  // namespace
}  // namespace quillery::testing
