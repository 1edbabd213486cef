// Kill-point campaigns: a crash is a fault too.
//
// The operation runs in a forked child whose base/fs seam raises SIGKILL at
// its N-th call, for N = 1, 2, … until the child finishes without reaching
// N. After each kill the parent runs the start-up recovery pass and checks
// the tree (the journal among it): the campaign's own check, no temporary
// left, and a second recovery pass that changes nothing.
//
// The child must keep its work single-threaded and call only what the
// operation needs (it is a fork of a test process that may have threads);
// it ends with _exit. A campaign also fails at once when the killing table
// misses a call of the seam.
//
//   KillPointCampaign campaign;
//   campaign.roots = {in, out, journal};
//   campaign.prepare = [&] { put_file(in + "/a.mkv", "video"); };
//   campaign.operation = [&] { return apply(...).has_value(); };
//   campaign.recover = [&] { recover_interrupted_operations(journal); };
//   campaign.check = [&](const Tree& before, const Tree& after) { return ...; };
//   KillPointReport report = run_kill_point_campaign(campaign);
//   EXPECT_TRUE(report.problems.empty()) << report.summary();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::testing {

struct KillPointCampaign {
  // Folders whose contents make up the tree; emptied before every run.
  std::vector<std::string> roots;
  // Builds the starting tree inside the (empty) roots, in the parent.
  std::function<void()> prepare;
  // Runs the operation once, in the child; true when it completed.
  std::function<bool()> operation;
  // Run in the parent after a kill, before the recovery (when set): to note
  // how far the operation had come.
  std::function<void()> after_kill;
  // The start-up pass, run in the parent after a kill.
  std::function<void()> recover;
  // Problems of the tree after a kill and the recovery (empty: fine), given
  // the starting tree. Also called after the run that was not killed.
  std::function<std::string(const Tree& before, const Tree& after, bool killed)> check;
  // Safety bound on the number of runs.
  int max_runs = 3000;
  // Folder listings through the seam hand out their entries in reverse
  // order, in the child and in the recovery alike: code that relies on the
  // order a file system happens to list in is seen under the other one.
  bool reversed_listing = false;
  // Runs the whole campaign twice, as listed and then in reverse (the
  // reports added up), so no campaign depends on one file system's order;
  // false runs it once, in the order `reversed_listing` says.
  bool both_listing_orders = true;
};

struct KillPointReport {
  int runs = 0;   // children started, the last (unkilled) one included
  int kills = 0;  // children killed at their N-th seam call
  std::vector<std::string> problems;

  std::string summary() const;
};

KillPointReport run_kill_point_campaign(const KillPointCampaign& campaign);

// One run of an operation in a forked child, as the campaign makes them,
// for callers that drive their own sequence (a model campaign): the child's
// seam raises SIGKILL at its `kill_at`-th call (0: never), and folder
// listings are reversed when asked. The operation returns its reply as text
// (none: it failed), which reaches the parent through a pipe, so a run that
// was not killed still tells what it did.
struct ChildRun {
  enum class End { Completed, Failed, Killed, Other } end = End::Other;
  std::string reply;   // Completed: what the operation returned
  long calls = 0;      // seam calls the child made (not killed)
  std::string detail;  // Other: how the child ended
};
ChildRun run_in_killable_child(const std::function<std::optional<std::string>()>& operation,
                               long kill_at, bool reversed_listing);

// While one lives, folder listings through the seam are handed out in
// reverse order when `reversed` (as a campaign's recovery sees them).
class ScopedListingOrder {
 public:
  explicit ScopedListingOrder(bool reversed);
  ~ScopedListingOrder();
  ScopedListingOrder(const ScopedListingOrder&) = delete;
  ScopedListingOrder& operator=(const ScopedListingOrder&) = delete;

 private:
  std::unique_ptr<fs::ScopedSyscalls> guard_;
};

// Lines naming every temporary in the tree: copy temporaries
// ("*.quillery-copy-*"), replace temporaries (".*.replace.tmp.*"), the
// journal's own (".tmp.*") and open intents (".intent.*").
std::string describe_temporaries(const Tree& tree);

// Lines naming every regular file of `before` under `under` whose contents
// are not held by exactly one regular file of `after` (lost, or present
// twice), and every file of `after` under `under` whose contents `before`
// and `also_known` never held (a partial or foreign file).
std::string describe_user_files(const Tree& before, const Tree& after,
                                const std::vector<std::string>& under,
                                const std::vector<Tree>& also_known = {});

}  // namespace quillery::testing
