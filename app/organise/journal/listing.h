// Reading the whole undo journal: a tolerant reading for display, which
// counts what it cannot read, and a strict one for decisions that may delete
// or keep files, which fails on the first record it cannot read. On top of
// them: records by batch, the newest batch, the app-managed sidecar set, the
// sidecars other records still claim, per-record readiness, and clearing.
//
// Every reading goes through the record cache (record_cache.h), which
// parses a file again only when it may have changed, so every answer is
// that of reading every file now. Record files are the entries whose name
// is valid UTF-8, at least 5 bytes long, ends in ".json" and does not begin
// with "." (is_record_file_name); lists of records are sorted by id, newest
// (largest) first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/journal/record.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::journal {

struct UndoJournalHealth {
  std::uint64_t unreadable_entries = 0;  // listing errors
  std::uint64_t unreadable_records = 0;  // record files that could not be read
  std::uint64_t corrupt_records = 0;     // read, but not a valid record
  // Operations cut short (a crash, a kill) whose intent the start-up pass
  // could not settle, and intent files that cannot be read: what they name
  // may need the user's look. Operations running now are not counted. Also
  // counted: what start-up settling kept open elsewhere, as noted with
  // note_unsettled_at_start.
  std::uint64_t interrupted_operations = 0;
  // What the start-up settling reported it could not settle, one line each
  // (kept for the process's lifetime; the count above is that of now).
  std::vector<std::string> interrupted_problems;
};

struct UndoJournalStats {
  std::uint64_t journal_entry_count = 0;  // readable + unreadable + corrupt record files
  std::uint64_t max_records = kMaxRecords;
};

enum class UndoRecoveryState { Ready, Partial, Blocked };

// Whether an undo of one record can proceed, judged from the disk now.
struct UndoRecoveryStatus {
  std::string id;
  UndoRecoveryState state = UndoRecoveryState::Ready;
  std::optional<std::string> reason;  // none for Ready
  std::uint64_t missing_known_locations = 0;
  std::uint64_t occupied_original_paths = 0;
  std::uint64_t already_restored_paths = 0;
};

struct UndoHistory {
  std::vector<UndoRecord> records;
  UndoJournalHealth health;
  UndoJournalStats stats;
  std::vector<UndoRecoveryStatus> recovery_statuses;  // in the order of `records`
};

// Keeps what the start-up settling of the operations journaled in
// `journal_dir` could not settle, for the history's health: `problems` are
// shown as they are, and `operations` adds to interrupted_operations those
// kept open outside the intents of the folder (the intents are counted from
// the folder at each reading). Each call adds to what earlier calls noted.
void note_unsettled_at_start(const std::string& journal_dir, std::vector<std::string> problems,
                             std::uint64_t operations = 0);
// For tests: forgets every note of `journal_dir`.
void forget_unsettled_at_start(const std::string& journal_dir);

// The tolerant reading. A missing folder gives an empty history; one that
// cannot be opened otherwise fails with "read undo journal dir failed:
// {cause}". (Every failure phrase of this header is followed by " failed: "
// and its cause, since a command reply shows only the outermost text.)
[[nodiscard]] Result<UndoHistory> list_records_with_health(const std::string& journal_dir);
// Its records.
[[nodiscard]] Result<std::vector<UndoRecord>> list_records(const std::string& journal_dir);
// Its first `count` records, read newest file name first until there are
// `count` (the files the journal writes are named by the id they hold, and
// ids sort by time). When a record read holds another id than its file's
// name the whole folder is read instead. Same failures as list_records.
[[nodiscard]] Result<std::vector<UndoRecord>> list_newest_records(const std::string& journal_dir,
                                                                  std::size_t count);
// The stored record listing exactly the moves, sidecars, folders and base
// name of `mine` (paths an apply has just created): how an apply finds the
// record it committed when a later step of the journal write (pruning)
// failed. None when there is none or the journal cannot be read.
[[nodiscard]] std::optional<UndoRecord> find_committed_record(const std::string& journal_dir,
                                                              const UndoRecord& mine);
// Journals the record of an apply that has changed files: under the id it
// carries when it has one (record_apply_with_id), else under a new one
// (record_apply). When only the pruning after the commit fails, the apply
// is journaled: that is logged and the committed record is the answer, so
// the caller neither rolls back nor calls the apply unjournaled.
[[nodiscard]] Result<UndoRecord> store_apply_record(const std::string& journal_dir,
                                                    const UndoRecord& record);
// Its records whose batch id is exactly `batch_id`.
[[nodiscard]] Result<std::vector<UndoRecord>> list_records_by_batch(const std::string& journal_dir,
                                                                    std::string_view batch_id);
// The batch whose newest record is newest, among the batches holding a
// record of `kind_id` (records without a kind match every kind); none when
// no record carries a batch id.
[[nodiscard]] Result<std::optional<std::string>> last_batch_id(
    const std::string& journal_dir, const std::optional<std::string>& kind_id);

// The strict reading: a missing folder gives no records; otherwise the first
// failure ends it with "read undo journal dir (strict)", "read undo journal
// entry (strict)", "read undo record (strict) {path}" or "parse undo record
// (strict) {path}".
[[nodiscard]] Result<std::vector<UndoRecord>> list_records_strict(const std::string& journal_dir);

// Every path some record lists in `sidecars` or `depends_on_sidecars`
// (strict reading).
[[nodiscard]] Result<PathSet> collect_app_managed_paths(const std::string& journal_dir);
// The same set, not copied: shared and never changed afterwards (later
// listings that change the claims change a copy of their own). An apply
// into a long-kept journal asks only a few paths of many thousands.
[[nodiscard]] Result<std::shared_ptr<const PathSet>> app_managed_paths_snapshot(
    const std::string& journal_dir);
// The identities with which an operation claims `paths`, files it found and
// kept that records list (claim_identity over the identities every record
// holds for each; strict reading). A path with nothing at it gets none.
[[nodiscard]] Result<std::vector<SidecarIdentity>> claim_identities(
    const std::string& journal_dir, const std::vector<std::string>& paths);
// Of `paths`, those that still hold what the program wrote there, as a
// removal or an overwrite that must spare the user's files asks it (strict
// reading): some record that lists the path (in `sidecars` or
// `depends_on_sidecars`) holds an identity for it that the file matches
// (match_sidecar: Same). A path whose listing records hold no identity for
// it counts as the program's only while none of them holds any identity at
// all: records written before identities existed, read as undo reads them.
// Everything else is the user's or cannot be told: a path no record lists,
// one whose identities all name other bytes (or none, unmatchable), one
// that a record holding identities lists without one for it, and a file
// that cannot be read.
[[nodiscard]] Result<PathSet> paths_still_written_by_program(const std::string& journal_dir,
                                                             const std::vector<std::string>& paths);
// The same over the records whose id is not in `excluded_ids`.
[[nodiscard]] Result<PathSet> collect_still_referenced_paths(
    const std::string& journal_dir, const std::set<std::string>& excluded_ids);

// Never fails. A video whose status cannot be read (for any reason but "not
// found") is counted nowhere and blocks the record, the first such error in
// the reason.
UndoRecoveryStatus recovery_status_for_record(const UndoRecord& record);

// Deletes every record file (temporaries and other names stay) and returns
// how many. "read undo journal dir", "read undo journal entry" or "delete
// undo journal record {quoted path}".
[[nodiscard]] Result<std::uint64_t> clear_records(const std::string& journal_dir);

// Compact reply forms: records as in their files, the history with its
// health, stats and recovery statuses ("reason" null when ready).
[[nodiscard]] Result<json::OrderedValue> records_to_json(const std::vector<UndoRecord>& records);
[[nodiscard]] Result<json::OrderedValue> history_to_json(const UndoHistory& history);
// The tolerant reading's history as its reply's compact text, exactly
// write_compact(history_to_json()) of its newest `limit` records (all when
// unset; health and stats describe the whole journal). Each record's text is
// kept while the cache holds that record, so reading a long journal again
// writes only what changed. Same failures as list_records_with_health.
[[nodiscard]] Result<std::string> history_reply_text(const std::string& journal_dir,
                                                     std::optional<std::size_t> limit);
// The history for a reader that holds the records it read before: in full
// only the records whose id sorts after `since` (all of them for ""), then
// "order": every record newest first as [id, tag], the tag naming the
// record's text as history_reply_text writes it (a record whose tag changed
// was written again and must be read again), then health and stats as
// history_reply_text gives them, and the recovery status of every record
// whose status is not ready (a reader takes a record without one as ready,
// as it does in a whole reading). Same failures.
[[nodiscard]] Result<std::string> history_changes_text(const std::string& journal_dir,
                                                       std::string_view since);

}  // namespace quillery::journal
