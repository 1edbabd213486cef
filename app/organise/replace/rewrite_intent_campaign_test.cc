// A rewrite of three files and an undo record, killed at every seam call in
// turn and failed at every seam call in turn: after the start-up pass the
// item is as it was before the rewrite or as the rewrite left it, never a
// mix, with no intent and no temporary left.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include "app/organise/apply/recovery.h"
#include "app/organise/journal/record.h"
#include "app/organise/replace/rewrite_intent.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"

namespace quillery::replace {
namespace {

using ::quillery::testing::describe_tree_diff;
using ::quillery::testing::put_file;
using ::quillery::testing::snapshot_tree;
using ::quillery::testing::Tree;

class RewriteCampaigns : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return lib_ + "/" + std::string(name); }
  std::string record_file() const { return journal_ + "/" + record_ + ".json"; }
  // The text of the item's record, its NFO's identity that of `nfo`.
  std::string record_text(std::string_view nfo) const {
    journal::UndoRecord record;
    record.id = record_;
    record.applied_at = "2026-01-01T00:00:00Z";
    record.sidecars = {at("movie.nfo")};
    record.sidecar_identities = {journal::identify_sidecar_bytes(at("movie.nfo"), nfo)};
    return journal::serialize_record(record).value();
  }

  // An item with an NFO, a stale image and the record of its apply.
  void prepare() const {
    std::filesystem::create_directories(lib_);
    std::filesystem::create_directories(journal_);
    put_file(at("movie.nfo"), "<movie><title>Old</title></movie>", 0640);
    put_file(at("movie-fanart.jpg"), "stale fanart", 0600);
    put_file(record_file(), record_text("<movie><title>Old</title></movie>"));
  }
  // Rewrites the NFO, creates a poster, removes the stale image, then
  // amends the record, as Replace does.
  bool rewrite() const {
    const std::vector<PendingMutation> steps = {
        PendingMutation::write(at("movie.nfo"), "<movie><title>New</title></movie>",
                               PriorFile::file("<movie><title>Old</title></movie>", 0640)),
        PendingMutation::create(at("movie-poster.jpg"), "new poster"),
        PendingMutation::remove(at("movie-fanart.jpg"), PriorFile::file("stale fanart", 0600)),
    };
    auto done = execute_chain_with_intent(journal_, steps, {record_}, [&]() -> Status {
      fs::AtomicWriteOptions options;
      options.fresh_temp_prefix = ".tmp." + record_ + ".json.";
      if (auto written = fs::write_file_atomic(
              record_file(), record_text("<movie><title>New</title></movie>"), options);
          !written)
        return make_error(std::move(written).error());
      return {};
    });
    return done.has_value();
  }
  // The start-up sequence: the rewrites' settling, then the pass over the
  // journal's intents and temporaries.
  void recover() const {
    (void)settle_interrupted_rewrites(journal_);
    (void)apply::recover_interrupted_operations(journal_);
  }
  // The trees before and after a rewrite that ran to its end.
  std::pair<Tree, Tree> end_states() const {
    testing::empty_roots(roots_);
    prepare();
    const Tree before = snapshot_tree(roots_);
    EXPECT_TRUE(rewrite());
    return {before, snapshot_tree(roots_)};
  }

  testing::ScopedTempDir root_{"quillery-rewrite-campaign"};
  std::vector<std::string> roots_ = {root_.dir()};
  std::string lib_ = root_.path("lib");
  std::string journal_ = root_.path("undo");
  std::string record_ = journal::new_record_id();
};

std::string intents_left(const Tree& tree) {
  std::string out;
  for (const auto& [path, entry] : tree)
    if (fs::file_name(path).starts_with(".rewrite.")) out += "rewrite intent left: " + path + "\n";
  return out;
}

TEST_F(RewriteCampaigns, AKilledRewriteEndsWhollyOldOrWhollyNew) {
  const auto [old_tree, new_tree] = end_states();
  ASSERT_NE(describe_tree_diff(old_tree, new_tree), "");

  testing::KillPointCampaign campaign;
  campaign.roots = roots_;
  campaign.prepare = [&] { prepare(); };
  campaign.operation = [&] { return rewrite(); };
  campaign.recover = [&] { recover(); };
  campaign.check = [&](const Tree&, const Tree& after, bool killed) {
    std::string found = intents_left(after);
    const std::string from_new = describe_tree_diff(new_tree, after);
    if (!killed) return found + from_new;
    const std::string from_old = describe_tree_diff(old_tree, after);
    if (!from_old.empty() && !from_new.empty())
      found += "neither before nor after the rewrite:\n" + from_old;
    return found;
  };
  const testing::KillPointReport report = testing::run_kill_point_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_GT(report.kills, 30) << report.summary();
}

TEST_F(RewriteCampaigns, AFailedCallLeavesTheItemAsItWas) {
  const auto [old_tree, new_tree] = end_states();
  testing::FaultCampaign campaign;
  campaign.roots = roots_;
  campaign.prepare = [&] { prepare(); };
  campaign.operation = [&] { return rewrite(); };
  campaign.expected = new_tree;
  const testing::CampaignReport report = testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_GT(report.failed_runs, 10) << report.summary();
}

// A process id that no process holds: a child that has ended and been reaped.
std::int64_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Hands the rewrite intents left in `journal` to a process that has ended:
// the next start, seen from within the test process.
void hand_intents_to_ended_process(const std::string& journal) {
  for (const std::string& name : testing::dir_names(journal)) {
    if (!is_rewrite_intent_file_name(name)) continue;
    const std::string path = journal + "/" + name;
    auto intent = parse_rewrite_intent(testing::file_contents(path));
    ASSERT_TRUE(intent) << intent.error().chain();
    intent->pid = ended_pid();
    intent->process_start = 1;
    put_file(path, serialize_rewrite_intent(*intent).value());
  }
}

// What differs from `expected`, leaving out the temporaries a failed removal
// left (".{name}.replace.tmp.{n}", the journal's ".tmp." files): the next
// start's sweeps take those of an ended process, and they hold nothing that
// is not elsewhere (the campaign checks that).
std::string differences_but_temporaries(const Tree& expected, const Tree& actual) {
  Tree trimmed;
  for (const auto& [path, entry] : actual) {
    const std::string name = fs::file_name(path);
    const bool temporary = name.starts_with(".") && name.find(".tmp.") != std::string::npos;
    if (!temporary || expected.count(path) != 0) trimmed.emplace(path, entry);
  }
  return describe_tree_diff(expected, trimmed);
}

// A disk that keeps failing: the call after the failing one fails too, so
// the rollback of the failed step can fail as well. Whatever the rewrite
// could not put back stays in its intent: after the start-up pass the item
// is exactly as it was before the rewrite, its old NFO included.
TEST_F(RewriteCampaigns, AFailedRollbackIsFinishedByTheStartUpPass) {
  const auto [old_tree, new_tree] = end_states();
  std::vector<std::string> lost;
  int failed = 0;
  testing::FaultCampaign campaign;
  campaign.roots = roots_;
  campaign.second_fault = true;
  campaign.prepare = [&] { prepare(); };
  campaign.operation = [&] {
    if (rewrite()) return true;
    ++failed;
    const testing::PausedFaults paused;
    hand_intents_to_ended_process(journal_);
    recover();
    if (std::string diff = differences_but_temporaries(old_tree, snapshot_tree(roots_));
        !diff.empty())
      lost.push_back(fmt::format("failed run {}: after the start-up pass:\n{}", failed, diff));
    return false;
  };
  campaign.expected = new_tree;
  const testing::CampaignReport report = testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_THAT(lost, ::testing::IsEmpty());
  EXPECT_GT(failed, 10) << report.summary();
}

}  // namespace
}  // namespace quillery::replace
