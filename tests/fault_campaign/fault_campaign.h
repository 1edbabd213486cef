// Fault campaigns for operations that move or write the user's files.
//
// A campaign builds a starting tree, snapshots it (paths, kinds, sizes,
// digests of contents, permission bits; modification times on request), then
// runs the operation again and again with the N-th call through the base/fs
// system-call seam failing (every operation of the seam is counted), for
// N = 1, 2, … until a run makes fewer than N calls (the fault never fired).
// After each run the tree is checked:
//   - a run the fault did not reach must succeed and leave the expected tree;
//   - a run that reports success although a call failed must leave the
//     expected tree too;
//   - a failed run of an all-or-nothing operation (AfterFailure::Unchanged)
//     must leave the starting tree exactly;
//   - a failed run of a resumable operation (AfterFailure::Resumable, such as
//     undo, which keeps its record for a retry) must have lost no contents and
//     left no partial file, and running the operation again without faults
//     must then reach the expected tree.
// The tree is rebuilt from scratch before every run. In second-fault mode
// (FaultCampaign::second_fault) the call after the numbered one fails too.
//
//   FaultCampaign campaign;
//   campaign.roots = {dir};
//   campaign.prepare = [&] { build_applied_tree(dir); };
//   campaign.operation = [&] { return undo(dir).fully_undone; };
//   campaign.expected = expected_tree;
//   CampaignReport report = run_fault_campaign(campaign);
//   EXPECT_TRUE(report.problems.empty()) << report.summary();
//
// Also here: a folder on a second file system, for moves across volumes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"

namespace quillery::testing {

// One entry of a tree. `kind` is 'f' (regular file), 'd' (folder), 'l'
// (symbolic link) or 'o' (anything else); `digest` is the SHA-256 of a
// file's contents or of a link's target, in hexadecimal.
struct TreeEntry {
  char kind = 'o';
  std::uint64_t size = 0;
  std::string digest;
  mode_t mode = 0;  // permission bits (links: 0)
  // A regular file's modification time in nanoseconds, when the snapshot
  // takes times (else 0).
  std::int64_t mtime_ns = 0;

  bool operator==(const TreeEntry&) const = default;
};

// Every entry at or below the roots, by absolute path (a root that does not
// exist contributes nothing). Symbolic links are not followed.
using Tree = std::map<std::string, TreeEntry>;

// With `file_times`, regular files carry their modification times.
Tree snapshot_tree(const std::vector<std::string>& roots, bool file_times = false);

// One line per difference ("missing /a", "extra /b", "changed /c: …"), or
// empty when the trees are equal.
std::string describe_tree_diff(const Tree& expected, const Tree& actual);

enum class AfterFailure {
  Unchanged,  // all or nothing: a failed run leaves the starting tree
  Resumable,  // a failed run keeps what it did; a retry completes it
};

struct FaultCampaign {
  // Folders whose contents make up the tree (the journal among them). They
  // are emptied before every run.
  std::vector<std::string> roots;
  // Builds the starting tree inside the (empty) roots.
  std::function<void()> prepare;
  // Runs the operation once; true when it reports that it completed.
  std::function<bool()> operation;
  // The tree a completed run leaves; none means the starting tree.
  std::optional<Tree> expected;
  AfterFailure after_failure = AfterFailure::Unchanged;
  // The errno of the failing call.
  int error_number = EIO;
  // The calls that may fail; empty means every call of the seam. A campaign
  // that restricts them says why beside the list.
  std::vector<fs::Op> ops;
  // A disk that keeps failing: the call after the numbered one fails too
  // (the undo of the failed step meets a fault). A failed all-or-nothing run
  // is then held to "nothing lost, nothing partial" (check_nothing_lost)
  // instead of the exact starting tree: a leftover that could not be
  // removed is accepted.
  bool second_fault = false;
  // Compare regular files' modification times too (snapshots and the
  // expected tree are then taken with file_times).
  bool file_times = false;
  // Empty folders beside the expected tree are accepted after a run that
  // reported success despite a failed call (a folder whose removal failed
  // is kept, not lost).
  bool allow_leftover_empty_dirs = false;
  // Safety bound on the number of runs.
  int max_runs = 5000;
};

struct CampaignReport {
  int runs = 0;         // runs with a fault armed, the last one included
  int failed_runs = 0;  // runs that reported failure
  std::vector<std::string> problems;

  // The counts and every problem, for a test's failure message.
  std::string summary() const;
};

CampaignReport run_fault_campaign(const FaultCampaign& campaign);

// While one lives, inside a campaign's operation, the seam's calls are
// neither counted nor failed: for the checks an operation makes of its own
// results (reading the journal, say) before it returns.
class PausedFaults {
 public:
  PausedFaults();
  ~PausedFaults();
  PausedFaults(const PausedFaults&) = delete;
  PausedFaults& operator=(const PausedFaults&) = delete;

 private:
  bool was_armed_;
};

// While one lives, the seam's calls are counted and the `fail_at`-th one
// fails with `error_number`, with the `times - 1` calls after it: one fault
// inside a longer run, such as a step of a model campaign. Not beside a
// running fault campaign.
class ArmedFault {
 public:
  explicit ArmedFault(long fail_at, int times = 1, int error_number = EIO);
  ~ArmedFault();
  ArmedFault(const ArmedFault&) = delete;
  ArmedFault& operator=(const ArmedFault&) = delete;

  // The calls counted so far, and whether the numbered one was reached.
  long calls() const;
  bool fired() const;

 private:
  fs::ScopedSyscalls table_;
};

// Removes everything inside each root (the roots stay), as a campaign does
// before every run.
void empty_roots(const std::vector<std::string>& roots);

// A fresh temporary folder "<tmp>/<prefix>-XXXXXX" (<tmp>: TMPDIR, else
// /tmp), left in place; the test ends at once when none can be made.
std::string make_temp_folder(std::string_view prefix);

// A fresh temporary folder as make_temp_folder makes it, removed with the
// object, with small helpers for test files.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view prefix = "quillery-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& dir() const { return dir_; }
  // `name` below the folder.
  std::string path(std::string_view name) const;

 private:
  std::string dir_;
};

// Writes a whole file (parents created) and sets its permission bits.
void put_file(const std::string& path, std::string_view contents, mode_t mode = 0644);
// A whole file's contents (empty when it cannot be read).
std::string file_contents(const std::string& path);
// Whether anything (a dangling link included) is at `path`.
bool path_exists(const std::string& path);
// The names in a folder, sorted (empty when it cannot be listed).
std::vector<std::string> dir_names(const std::string& dir);

// A temporary folder on another file system than `near` (its st_dev
// differs): under /dev/shm when that is a separate tmpfs, else on a tmpfs
// mounted for the purpose (root only). Removed (and unmounted) on
// destruction.
class SecondVolume {
 public:
  // None, with the reason in `why_not`, when neither way works.
  static std::unique_ptr<SecondVolume> create(const std::string& near, std::string* why_not);
  ~SecondVolume();
  SecondVolume(const SecondVolume&) = delete;
  SecondVolume& operator=(const SecondVolume&) = delete;

  const std::string& dir() const { return dir_; }

 private:
  SecondVolume(std::string dir, std::string mount_point)
      : dir_(std::move(dir)), mount_point_(std::move(mount_point)) {}
  std::string dir_;
  std::string mount_point_;  // set when we mounted a tmpfs
};

// Runs `body` with everything on the work disk (`second` null), then with
// a folder on a second file system when one can be made near `near` (else
// a note on standard error says why that layout was left out).
void on_one_volume_and_across(const std::string& near,
                              const std::function<void(const SecondVolume* second)>& body);

}  // namespace quillery::testing
