// Durable intents for the in-place rewrites (Replace, the TV show and season
// refresh, the manual metadata edit): before the chain's first change, the
// journal folder receives ".rewrite.{id}", a snapshot of what every step's
// path held (the prior files are small NFOs and images), the identity of
// what each step writes, and the bytes of the undo records the rewrite may
// amend. Once the chain and the record updates are done the file goes. One
// still there at start-up, whose process is gone, names a rewrite cut short:
// the start-up pass puts the snapshot back, so the item is as it was before
// the rewrite, never half new and half old.
//
// The pass trusts nothing in the file. It acts only on absolute, normalised
// paths without "." or ".." components, outside the journal folder (also
// through a linked folder), each naming a different directory entry
// (journal::SettlePaths), on an id that matches the file's name, and on
// records that it holds a snapshot of, that exist and list one of its paths
// (in the snapshot and in the file now); anything else is kept and
// reported. It never overwrites a file that holds neither what the rewrite
// wrote nor what was there before (that file is the user's), and only
// ENOENT/ENOTDIR mean that nothing is at a path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/journal/record.h"
#include "app/organise/replace/chain.h"
#include "base/error/error.h"

namespace quillery::replace {

// One step as its intent holds it.
struct RewriteIntentStep {
  PendingMutation::Kind kind = PendingMutation::Kind::Write;
  std::string path;
  // What was there before: a file (bytes, mode), a link, or nothing.
  std::optional<PriorFile> prior;
  // What the step writes (Write, Create); none for Remove.
  std::optional<journal::SidecarIdentity> written;
};

// An undo record's file "{id}.json" as it was before the rewrite. A rewrite
// snapshots only records that exist; an intent without the bytes is not
// trusted.
struct RewriteIntentRecord {
  std::string id;
  std::optional<std::string> bytes;
};

struct RewriteIntent {
  std::string id;
  std::int64_t pid = 0;
  std::uint64_t process_start = 0;  // as journal intents record it; 0 when unknown
  std::vector<RewriteIntentStep> steps;
  std::vector<RewriteIntentRecord> records;
};

// The snapshot an intent may hold: prior files and record files together.
inline constexpr std::size_t kMaxRewriteSnapshotBytes = 64 * 1024 * 1024;

// ".rewrite." followed by a record id.
bool is_rewrite_intent_file_name(std::string_view name);

// The intent's text and back. Paths and link targets that are not valid
// UTF-8 are stored as hexadecimal; file bytes always are. Reading refuses a
// repeated key, a missing field, an unknown kind, a Write or Create without
// the identity of what it writes, and a Remove with one.
[[nodiscard]] Result<std::string> serialize_rewrite_intent(const RewriteIntent& intent);
[[nodiscard]] Result<RewriteIntent> parse_rewrite_intent(std::string_view text);

// Writes the intent of `steps` durably (a fresh exclusive temporary in the
// journal folder, fsynced, renamed to ".rewrite.{id}", the folder fsynced)
// and returns its id. A Create step whose path is already taken is left
// out: the chain does not touch it. First of all the quitting refusal
// (journal::refuse_if_quitting), returned unchanged. Failures: "record
// rewrite intent failed: {cause}", among them a snapshot over
// kMaxRewriteSnapshotBytes and a path that is relative, not normalised,
// empty, dotted, inside the journal folder or named twice.
[[nodiscard]] Result<std::string> begin_rewrite_intent(const std::string& journal_dir,
                                                       const std::vector<PendingMutation>& steps,
                                                       const std::vector<std::string>& record_ids);

// Removes the intent durably; a missing one is success. "close rewrite
// intent failed: {cause}".
[[nodiscard]] Status end_rewrite_intent(const std::string& journal_dir, std::string_view id);

struct RewriteSettleReport {
  int settled = 0;                    // intents settled and removed
  int kept = 0;                       // intents kept for the next start
  std::vector<std::string> problems;  // what was kept, and why
  std::vector<std::string> swept;     // temporaries removed
  // Paths of settled intents that were left as they are, with the earlier
  // file the intent held there (logged): a file written after the intent
  // stands there, or a later re-tag's settle answers for the path.
  std::vector<std::string> left;
};

// A path that a later operation snapshotted before it was cut short (a
// re-tag's marker), and when it began (milliseconds since the epoch): its
// own settle puts the path back to that later state, so an intent made
// before then leaves the path to it.
struct LaterSnapshot {
  std::string path;
  std::int64_t since_ms = 0;
};

// The start-up pass over the rewrite intents of a journal folder (none when
// the folder is missing). For each intent whose process is gone (pid and
// start time; a live owner's is skipped), newest step first: a path holding
// what the step wrote gets its prior back (a file with its mode, a link as
// a link, nothing: the file removed), an empty path gets its prior back
// without replacing anything, a path holding the prior is left. The step
// paths' leftover replace temporaries (regular files
// ".{name}.replace.tmp.{digits}") are removed, and each snapshotted record
// file that exists and differs gets its bytes back. Intents are settled
// newest first, so two rewrites of one file are put back in the reverse of
// their order. A fully settled intent is removed; otherwise (a path that
// cannot be examined or put back) it stays for the next start. Dead
// processes' temporaries of the intents themselves are swept too. Running
// it again changes nothing.
//
// Two kinds of step have nothing left to do and count as settled, each
// logged with the earlier file the intent held (RewriteSettleReport::left):
// a path that holds a file written after the intent (neither what the step
// wrote nor its prior: the user's newest file, which stays), and a path of
// `later` whose snapshot was taken after the intent began. An intent whose
// every step is of these kinds is removed without putting anything back,
// its records included (what changed them since is later than it).
RewriteSettleReport settle_interrupted_rewrites(const std::string& journal_dir,
                                                const std::vector<LaterSnapshot>& later = {});

// While a rewrite intent stays for the next start (its step and its
// rollback failed, or a start could not settle it), the next start puts its
// earlier files back: no other operation may act on its paths before then,
// or that start would put an older file over what the operation left.
// The first of `paths` that such an intent of `journal_dir` names (compared
// as entries on disk, so a linked folder's spelling names its target's
// entry), or none. Intents of rewrites this process is running now are not
// counted, nor are intent files that cannot be read (no start acts on one).
// Fails only when the journal folder cannot be listed.
[[nodiscard]] Result<std::optional<std::string>> kept_rewrite_path(
    const std::string& journal_dir, const std::vector<std::string>& paths);

// The refusal of an operation that would act on such a path: "{path}
// waits for the next start to put back its earlier file; restart Quillery
// first" (or the listing's failure). Success without a journal folder.
[[nodiscard]] Status refuse_if_kept_rewrite(const std::optional<std::string>& journal_dir,
                                            const std::vector<std::string>& paths);

// The rewrite with its intent: begins the intent (with no journal folder, or
// when writing it fails for another reason than quitting, the rewrite goes
// on without one after a logged warning), runs the chain, then `after_files`
// (may be empty: the record updates of the same step), then ends the
// intent. Quitting: the refusal, before any change; so is a step path that
// a kept intent names (refuse_if_kept_rewrite). When `after_files`
// fails, or the intent cannot be removed, the applied steps are put back
// (as the start-up pass would) with the snapshotted records, and the call
// fails. Whenever a rollback (the chain's own or this one) leaves a path
// not holding what it held before, the intent stays for the start-up pass.
// Returns the chain's applied steps.
[[nodiscard]] Result<std::vector<std::size_t>> execute_chain_with_intent(
    const std::optional<std::string>& journal_dir, const std::vector<PendingMutation>& steps,
    const std::vector<std::string>& record_ids, const std::function<Status()>& after_files);

// The rewrite of an item's sidecars in place, as Replace, the TV refresh and
// the manual edit run it: execute_chain_with_intent with every undo record
// that lists one of the steps' paths snapshotted in the intent, and, as the
// step after the files, those records given the identities of what was
// written (an identity means what the program last wrote there). An entry
// of the journal that cannot be read is logged and passed over: a record
// among them keeps its earlier identity, so its undo keeps the rewritten
// file. Without a journal folder: the chain alone.
[[nodiscard]] Result<std::vector<std::size_t>> execute_sidecar_rewrite(
    const std::optional<std::string>& journal_dir, const std::vector<PendingMutation>& steps);

// Rewrites of this process between their quitting check and their end, for
// a quit that waits for the changes that have begun.
int rewrites_in_process();

}  // namespace quillery::replace
