/*
 * Exercises the replacement chain on real files in a temporary folder, with system call faults
 * injected at chosen points. The tests run a chain or a single replacement, then compare the
 * result or error message with what is left on disk, including leftover temporaries. Fault
 * positions are counted in renames or fsyncs, so changing the number or order of those calls in
 * the chain shifts which step a test hits.
 */
#include "app/organise/replace/chain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/organise/journal/testing/journal_testing.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::replace {
namespace {

using quillery::testing::dir_names;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;

class ReplaceChainTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process. Fixing it at 022 makes the 0644 expectation
  // independent of the environment, and TearDown gives the old value back to later tests.
  void SetUp() override { previous_umask_ = ::umask(022); }
  void TearDown() override { ::umask(previous_umask_); }

  // An existing target, a new one and a stale file to remove.
  void prepare() {
    put_file(existing_, "old nfo");
    put_file(stale_, "stale poster");
  }
  // Covers the three kinds of undo: the first write has a prior to put back, the second has none
  // and is undone by removal, and the removal is undone by writing the old bytes.
  std::vector<PendingMutation> steps() const {
    return {PendingMutation::write(existing_, "new nfo", std::string("old nfo")),
            PendingMutation::write(fresh_, "new fanart", std::nullopt),
            PendingMutation::remove(stale_, std::string("stale poster"))};
  }

  // Must stay declared before the paths below, whose initialisers call it; members are initialised
  // in declaration order.
  ScopedTempDir dir_{"replace-chain"};
  std::string existing_ = dir_.path("lib/Film.nfo");
  std::string fresh_ = dir_.path("lib/Film-fanart.jpg");
  std::string stale_ = dir_.path("lib/poster.jpg");
  mode_t previous_umask_ = 0;
};

TEST_F(ReplaceChainTest, AppliesEveryStepInOrder) {
  prepare();
  auto applied = execute_atomic_replace_chain(steps());
  ASSERT_TRUE(applied) << applied.error().chain();
  EXPECT_EQ(*applied, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(file_contents(existing_), "new nfo");
  EXPECT_EQ(file_contents(fresh_), "new fanart");
  EXPECT_FALSE(path_exists(stale_));
  EXPECT_EQ(dir_names(dir_.path("lib")),
            (std::vector<std::string>{"Film-fanart.jpg", "Film.nfo"}));  // no temporary left
  struct stat st {};
  ASSERT_EQ(::stat(fresh_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 under the umask
}

TEST_F(ReplaceChainTest, AStaleFileAlreadyGoneCountsAsRemovedAndIsRestoredOnRollback) {
  put_file(existing_, "old nfo");  // the stale file vanished after its snapshot
  std::vector<PendingMutation> s = {
      PendingMutation::remove(stale_, std::string("stale poster")),
      PendingMutation::write(existing_, "new", std::string("old nfo"))};
  // Run alone, the removal finds nothing to delete and still reports index 0.
  EXPECT_EQ(execute_atomic_replace_chain({s[0]}).value(), (std::vector<std::size_t>{0}));

  // Limited to paths with "Film.nfo", so the NFO's rename fails while the rename that restores the
  // poster during rollback goes through.
  fs::ScopedSyscallFault fault(fs::Op::Rename, EIO, 1, 1, "Film.nfo");
  auto failed = execute_atomic_replace_chain(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "replace sidecar " + existing_ + " (rolled back prior writes)");
  // The poster was missing when the chain ran; the rollback works from the step's prior, so the
  // file exists again afterwards.
  EXPECT_EQ(file_contents(stale_), "stale poster");
  EXPECT_EQ(file_contents(existing_), "old nfo");
}

TEST_F(ReplaceChainTest, EveryFaultLeavesTheFolderAsItWas) {
  quillery::testing::FaultCampaign campaign;
  campaign.roots = {dir_.path("lib")};
  campaign.prepare = [&] { prepare(); };
  std::vector<std::string> bad_replies;
  // Tells the campaign whether the chain succeeded and collects unexpected messages. An error
  // reporting an incomplete rollback matches none of the three texts, so it is collected too.
  campaign.operation = [&] {
    auto result = execute_atomic_replace_chain(steps());
    if (result) return true;
    const std::string& m = result.error().message();
    const bool names_step = m == "replace sidecar " + existing_ + " (rolled back prior writes)" ||
                            m == "replace sidecar " + fresh_ + " (rolled back prior writes)" ||
                            m == "replace sidecar " + stale_ + " (rolled back prior writes)";
    if (!names_step) bad_replies.push_back(m);
    return false;
  };
  // The expected tree comes from a run without faults, started from an emptied folder so that
  // nothing earlier mixes in.
  quillery::testing::empty_roots(campaign.roots);
  prepare();
  ASSERT_TRUE(execute_atomic_replace_chain(steps()));
  campaign.expected = quillery::testing::snapshot_tree(campaign.roots);
  const auto report = quillery::testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  // Keeps the test from passing merely because the injected faults hardly ever made the chain
  // fail.
  EXPECT_GT(report.failed_runs, 5);
  EXPECT_TRUE(bad_replies.empty()) << bad_replies.front();
}

TEST_F(ReplaceChainTest, AFailedUndoStepIsReported) {
  prepare();
  // The second rename (the fanart) fails, and so does the next one, which
  // is the undo of the NFO.
  fs::ScopedSyscallFault fault(fs::Op::Rename, EIO, 2, 2);
  journal::testing::LogCapture log;
  // Renames in order: the NFO into place (1, succeeds), the fanart (2, fails), the old NFO back
  // into place (3, fails). The chain stops before the poster's removal.
  auto result = execute_atomic_replace_chain(steps());
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      "replace sidecar " + fresh_ + " (rollback incomplete; not restored: " + existing_ + ")");
  EXPECT_EQ(log.matching("replace rollback could not restore " + existing_).size(), 1u);
  EXPECT_EQ(file_contents(existing_), "new nfo");  // what the message says was left
}

TEST_F(ReplaceChainTest, AFailureAfterTheRenameCountsTheStepAsApplied) {
  prepare();
  // The folder flush after the first replacement fails: that write is in
  // place, so it is undone with the rest.
  fs::ScopedSyscallFault fault(fs::Op::Fsync, EIO, 2);
  // The first fsync is the temporary's and the second the folder's. By then `renamed` is true, so
  // step 0 is listed as applied and undone although it is the step that failed.
  auto result = execute_atomic_replace_chain(steps());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "replace sidecar " + existing_ + " (rolled back prior writes)");
  EXPECT_EQ(file_contents(existing_), "old nfo");
}

TEST_F(ReplaceChainTest, ALinkAtTheTemporaryNameIsNeverFollowed) {
  put_file(existing_, "old nfo");
  const std::string victim = dir_.path("victim.txt");
  put_file(victim, "precious");
  const std::string planted = replace_temp_path(existing_, 42);
  EXPECT_EQ(planted, dir_.path("lib/.Film.nfo.replace.tmp.42"));
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);

  std::uint32_t stamp = 42;
  // Stamp 42 meets the planted link and is passed over, 43 is free, and the counter is left at 44.
  auto written = atomic_replace_file(existing_, "new nfo", nullptr, [&] { return stamp++; });
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(file_contents(victim), "precious");
  EXPECT_EQ(file_contents(existing_), "new nfo");
  EXPECT_EQ(stamp, 44u);  // a fresh stamp was taken
  // The planted link is still there: a name that was already taken is skipped, not cleaned up.
  EXPECT_EQ(dir_names(dir_.path("lib")),
            (std::vector<std::string>{".Film.nfo.replace.tmp.42", "Film.nfo"}));
}

TEST_F(ReplaceChainTest, AtomicReplaceMessages) {
  // The root has no parent, so the call fails before a temporary is made.
  EXPECT_EQ(atomic_replace_file("/", "x").error().message(), "target has no parent: /");
  put_file(existing_, "old");
  {
    fs::ScopedSyscallFault fault(fs::Op::Write, EIO);
    // A constant stamp makes the temporary's name, and so the message, predictable. It needs no
    // second value because nothing occupies the name.
    auto failed = atomic_replace_file(existing_, "new", nullptr, [] { return 7u; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "write replace tmp " + dir_.path("lib/.Film.nfo.replace.tmp.7"));
  }
  {
    fs::ScopedSyscallFault fault(fs::Op::Rename, EIO);
    auto failed = atomic_replace_file(existing_, "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "rename replace tmp into place at " + existing_);
  }
  EXPECT_EQ(file_contents(existing_), "old");
  // Neither failure leaves its temporary behind, whether the write or the rename broke.
  EXPECT_EQ(dir_names(dir_.path("lib")), (std::vector<std::string>{"Film.nfo"}));
}

// A rollback puts back what was there, not only its bytes: a 0600 file
// keeps its mode, a link comes back a link, a dangling link too; a Create
// step never replaces what is at its path.
TEST_F(ReplaceChainTest, ARollbackRestoresKindAndModeAndCreateNeverReplaces) {
  // Differs on purpose from the 0644 that a file with default mode gets here, so a mode lost in
  // the rollback would show.
  put_file(existing_, "old nfo", 0600);
  const std::string real = dir_.path("elsewhere/poster.jpg");
  put_file(real, "the real poster");
  const std::string linked = dir_.path("lib/Film-poster.jpg");
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.jpg", fresh_.c_str()), 0);  // dangling
  const std::string taken = dir_.path("lib/fanart.jpg");
  put_file(taken, "user fanart");
  // Taken over the whole temporary folder, not just "lib", so a write through the link into
  // "elsewhere" would show up as well.
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});

  std::vector<PendingMutation> steps;
  for (const std::string& path : {existing_, linked, fresh_}) {
    auto prior = snapshot_prior(path, 1024);
    ASSERT_TRUE(prior && *prior) << path;
    steps.push_back(PendingMutation::write(path, "new", std::move(*prior)));
  }
  steps.push_back(PendingMutation::create(taken, "new"));
  // Unlike the taken path before it, this step does create a file, which the rollback has to
  // remove.
  steps.push_back(PendingMutation::create(dir_.path("lib/new.jpg"), "new"));
  // A write into a folder that is not there fails last.
  steps.push_back(PendingMutation::write(dir_.path("lib/missing/x.nfo"), "new", std::nullopt));
  // The last step fails while creating its temporary, so it is not applied itself; the steps
  // undone are 4, 2, 1 and 0.
  auto result = execute_atomic_replace_chain(steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "replace sidecar " + dir_.path("lib/missing/x.nfo") + " (rolled back prior writes)");
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_.dir()})),
      "");

  // Without the failing step: the taken path is skipped and not reported.
  steps.pop_back();
  auto applied = execute_atomic_replace_chain(steps);
  ASSERT_TRUE(applied) << applied.error().chain();
  // Index 3 is the Create at the taken path; index 4 is the one whose path was free.
  EXPECT_EQ(*applied, (std::vector<std::size_t>{0, 1, 2, 4}));
  EXPECT_EQ(file_contents(taken), "user fanart");
  // The rename replaced the link itself, so the file it pointed to is unchanged.
  EXPECT_EQ(file_contents(real), "the real poster");

  // A status error is no absent file.
  fs::ScopedSyscallFault fault(fs::Op::Lstat, EIO, 1, 1, "Film.nfo");
  auto unreadable = snapshot_prior(existing_, 1024);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "stat " + existing_ + ": Input/output error");
}

}  // namespace
}  // namespace quillery::replace
