// Durable intents: what an operation that moves or creates the user's files
// is about to do, written into the journal folder before its first change
// and removed once its last change (and, for an apply, its undo record) is
// on disk. An intent still there at start-up, whose process is gone, names
// an operation cut short by a crash; the start-up recovery pass settles it.
//
// Intent files are named ".intent.{id}" (hidden, and not ending in ".json",
// so neither the listings nor the prune nor clearing the history take them
// for records). Each is written through a fresh exclusive temporary that is
// fsynced, renamed into place, and followed by an fsync of the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/organise/journal/record.h"
#include "base/error/error.h"

namespace quillery::journal {

enum class IntentKind {
  Apply,  // moves videos forward, creates sidecars and folders, then commits `record_id`
  Undo,   // moves the videos of record `record_id` back
};

struct Intent {
  std::string id;  // assigned by begin_intent
  IntentKind kind = IntentKind::Apply;
  // Apply: the id the undo record will carry. Undo: the record undone.
  std::string record_id;
  // The process that runs the operation and its start time (clock ticks
  // since boot, as /proc shows it; 0 when unknown), so a later process
  // with the same id is not taken for it. Assigned by begin_intent.
  std::int64_t pid = 0;
  std::uint64_t process_start = 0;
  std::int64_t started_at_nanos = 0;  // wall clock, assigned by begin_intent
  // Every planned move (from, to), in order.
  std::vector<std::pair<std::string, std::string>> moves;
  // Every file the operation will create, with what it will hold.
  std::vector<SidecarIdentity> creates;
  // Folders the operation may create, outermost first.
  std::vector<std::string> dirs;
  // Apply: which file each move's source is (its path the move's `from`),
  // taken before the first change, so the start-up pass moves back only the
  // file the apply moved. Intents written before this have none.
  std::vector<VideoIdentity> sources;

  bool operator==(const Intent&) const = default;
};

// ".intent." followed by an id.
bool is_intent_file_name(std::string_view name);

// Writes `intent` durably under a fresh id (returned with the pid, the
// process start and the time filled in). "record operation intent failed:
// {cause}" when it cannot be written; nothing is left behind then, except
// when the intent was renamed into place and its removal failed too:
// "; the intent stays: {path}: {reason}" follows, and is_intent_left_error
// says so (the operation must not go on without it: the next start would
// settle the intent against what it did).
[[nodiscard]] Result<Intent> begin_intent(const std::string& journal_dir, Intent intent);

// Whether `error` is begin_intent's report of an intent that stays.
bool is_intent_left_error(const Error& error);

// Removes the intent durably (a missing one is success). "close operation
// intent failed: {cause}".
[[nodiscard]] Status end_intent(const std::string& journal_dir, std::string_view intent_id);

// Removes the intent of another (dead) process once the start-up pass has
// settled it; the same errors.
[[nodiscard]] Status remove_settled_intent(const std::string& journal_dir,
                                           std::string_view intent_id);

struct ListedIntent {
  std::string path;
  Result<Intent> intent;  // the parse error when the file is not an intent
};
// Every intent file of the folder (none when the folder is missing);
// "read undo journal dir failed: {cause}" when it cannot be listed.
[[nodiscard]] Result<std::vector<ListedIntent>> list_intents(const std::string& journal_dir);

// Whether the process that wrote `intent` still runs: the same pid, not a
// zombie, and (when both are known) the same start time (process::alive).
bool intent_owner_alive(const Intent& intent);

// The JSON text of an intent and back (for tests and the recovery pass).
[[nodiscard]] Result<std::string> serialize_intent(const Intent& intent);
[[nodiscard]] Result<Intent> parse_intent(std::string_view text);

// ---------------------------------------------------------------------------
// Activity of this process, for quitting: how many operations are between
// their intent and its end, and when one last made progress.

// Intents this process holds open right now.
int open_intents_in_process();
// The folders the open intents of this process move files into or out of
// (where a copy in progress grows its temporary).
std::vector<std::string> open_intent_folders_in_process();
// From now on begin_intent refuses ("the application is quitting; nothing
// was changed"), so operations stop at their next safe point: before their
// first change. Used when the process is about to end.
void refuse_new_intents();
// The refusal every change gives once the process is about to end.
inline constexpr std::string_view kQuittingMessage =
    "the application is quitting; nothing was changed";
// Whether refuse_new_intents has been called.
bool quitting();
// Success while changes may begin; the quitting refusal after that.
[[nodiscard]] Status refuse_if_quitting();
// Whether `error` is (or wraps) the quitting refusal: a change that has not
// begun gives up on it, instead of going on without its intent.
bool is_quitting_error(const Error& error);
// Lets changes begin again after refuse_new_intents. Tests only: a quitting
// process never takes it back.
void allow_new_intents_for_tests();
// Marks progress of a running operation (a move done, a chunk copied).
void note_file_progress();
// Nanoseconds (steady clock) of the last progress mark or intent change; 0
// before any.
std::int64_t last_file_progress_nanos();
// The steady clock, in the unit above.
std::int64_t steady_nanos();

}  // namespace quillery::journal
