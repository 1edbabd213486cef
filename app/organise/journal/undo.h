// The undo engine: reverses one apply described by an UndoRecord. Videos go
// back newest first without ever replacing a file; the sidecars the apply
// wrote are deleted unless another record still lists them, and only while
// they still hold what the apply left there (a sidecar the user replaced or
// edited is kept and reported); the folders it created are removed when
// empty; last the record file is deleted. Every
// failure is reported, and whenever something is left to retry the record
// stays, so the same undo can simply be run again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/organise/journal/record.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::journal {

struct RestoreFailure {
  std::string orig_src;     // the video's original path
  std::string current_dst;  // its applied path
  std::string reason;
};

struct SidecarFailure {
  std::string path;
  std::string reason;
  // Kept because it changed since the apply (the user's now), not because
  // it could not be read or removed.
  bool changed = false;
};

struct UndoReport {
  std::string id;
  // True only when the record file was deleted.
  bool fully_undone = false;
  // Original paths of the videos now back there (moved now or found there).
  std::vector<std::string> restored_videos;
  std::vector<RestoreFailure> restore_failures;
  // Sidecars deleted now or found absent.
  std::vector<std::string> deleted_sidecars;
  std::vector<SidecarFailure> sidecar_failures;
  // Created folders removed now or found absent, newest first.
  std::vector<std::string> removed_dirs;
  // Created folders that could not be removed (as a rule: not empty).
  std::vector<std::string> kept_non_empty_dirs;
};

// (bytes moved so far in this undo, bytes of the whole undo).
using UndoProgressFn = std::function<void(std::uint64_t copied, std::uint64_t total)>;

// What an undo does with a sidecar that no longer holds what the apply
// wrote: keep it and report it (the user's file), or delete it all the same
// (for a caller that has already kept copies of everything it deletes).
enum class ChangedSidecars { Keep, Delete };

// Undoes `record`. A video moves by a plain rename when its two paths lie
// under the same folder of `fast_undo_roots`, otherwise by the move that
// never replaces anything (copying across volumes, which reports progress).
// Each move holds the process-wide copy-progress lock. A sidecar the record
// holds an identity for is deleted only while it still matches it, unless
// `changed` says otherwise; one that changed is kept and reported as a
// sidecar failure "changed since the apply; kept". The moves back are named
// first in a durable intent (intent.h), so a crash half-way through a move
// is settled by the start-up pass; the record itself stays until the end,
// so the undo can be run again; when the intent cannot be written (a full
// disk), the undo goes on without it and logs why. Once the application is
// quitting nothing is changed: each video is reported as a restore failure
// "the application is quitting; nothing was changed" (a record without
// videos fails with that message). Fails when the record id is not one
// ("invalid undo record id: {id}") and when the record file cannot be
// deleted at the end (a refusal of the path guard below is reported as the
// quitting refusal is, with nothing changed): "delete journal record after successful undo failed:
// {cause}" (the videos are back by then).
[[nodiscard]] Result<UndoReport> undo_with_options(
    const std::string& journal_dir, const UndoRecord& record,
    const std::vector<std::filesystem::path>& fast_undo_roots, const UndoProgressFn& progress,
    ChangedSidecars changed = ChangedSidecars::Keep);

// A check every undo asks before it changes anything, with the paths it
// would act on (videos' applied paths, then sidecars): a refusal names a
// path that another part of the program holds for the next start (a kept
// rewrite intent's), and the undo then changes nothing. Set once at start;
// none by default.
using UndoPathGuard =
    std::function<Status(const std::string& journal_dir, const std::vector<std::string>& paths)>;
void set_undo_path_guard(UndoPathGuard guard);

// The compact reply form; a path that is not valid UTF-8 fails with "path
// contains invalid UTF-8 characters".
[[nodiscard]] Result<json::OrderedValue> undo_report_to_json(const UndoReport& report);

}  // namespace quillery::journal
