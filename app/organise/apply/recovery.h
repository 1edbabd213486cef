// The start-up recovery of the apply and undo intents (the second step of
// the start-up pass, app/organise/startup/startup.h): settles every apply
// and undo that a crash or a kill cut short, from the intents it left in the
// undo journal's folder, and sweeps the temporaries that dead processes left
// beside the user's files. It reads only what the intents name (and, to
// settle one, the records it needs): the folders the undo records name are
// swept later, off the path to the window, by the journal warm below.
//
// An apply that had not committed its undo record is reversed: the files it
// created are removed while they hold what it was writing (an empty file
// where nothing was before counts as its own), the videos go back to where
// they were, the folders it made are removed when empty. A video found at
// both places (a copy across volumes placed, its source not yet removed) is
// settled only when the two are equal byte for byte: the one at the applied
// path is removed; otherwise both stay and the case is reported. An undo
// that was moving videos back is settled the same way at each of its moves,
// and its record stays, so running the undo again completes it. An apply
// whose record is on disk only loses its intent.
//
// The pass never deletes the only copy of a file, never replaces an existing
// file, and never touches what a live process is working on (its intents,
// its temporaries). An intent it cannot trust is not acted on but kept and
// reported: one whose id is not its file's name, or that names a path that
// is empty, relative, holds "." or ".." components, lies in the journal
// folder (also through a linked folder), or names a video's entry twice or
// as a created file (however spelt: journal::SettlePaths). It can itself be
// interrupted and run again. What it
// cannot settle is logged and stays as an open intent, which the undo
// history's health counts (interrupted_operations) and the next start
// retries.
#pragma once

#include <string>
#include <vector>

#include "app/core/commands/app_handle.h"

namespace quillery::apply {

struct RecoveryReport {
  int settled = 0;                    // intents settled and removed
  std::vector<std::string> problems;  // what could not be settled
  std::vector<std::string> swept;     // temporaries removed
};

// Copy temporaries of dead processes are removed at once (a process that
// now holds the pid but started at another time than the one the name
// records is not their writer); replace temporaries (which name no process)
// once older than this.
inline constexpr long long kStaleReplaceTempSeconds = 5 * 60;

// The pass over one journal folder: the intents settled, the folders they
// name and the journal folder swept.
RecoveryReport recover_interrupted_operations(const std::string& journal_dir);

// Sweeps the folders the undo records of `journal_dir` name (where their
// videos and sidecars are, the folders they made) of the temporaries dead
// processes left there, by the same rules as the pass. Safe beside running
// operations: a live process's temporaries (this one's included) stay. Stops
// early once the application is quitting.
RecoveryReport sweep_record_folders(const std::string& journal_dir);

// The journal warm, run once the window is up: fills the journal listing's
// cache with the reading the first apply asks for (the app-managed paths,
// read strictly), so that apply only checks each file's identity, then
// sweeps the record folders. Its errors are logged only: nothing waits on it
// and nothing fails by it. One runs at a time: starting one while another
// runs does nothing and returns false. It runs on the general pool.
bool start_journal_warm(const std::string& journal_dir);
// Blocks until no journal warm runs or `timeout_ms` passed; whether none runs.
bool wait_for_journal_warm(int timeout_ms);
// The warm of the application's journal folder (none: nothing to do), at
// most once per process; from then on the folder's periodic identity check
// runs while the process is idle (journal::keep_identities_checked_while_idle).
void start_journal_warm(const commands::AppHandle& app);

}  // namespace quillery::apply
