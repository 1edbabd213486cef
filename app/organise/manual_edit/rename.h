// Re-tagging an applied item with another candidate as one transaction:
// the old apply is undone, the new candidate applied to the videos the undo
// put back, and the user's poster and fanart carried over; any failure after
// the first change returns the item to the state it was tagged in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/organise/apply/transaction.h"
#include "app/core/commands/handler.h"
#include "app/organise/journal/record.h"
#include "base/error/error.h"
#include "plugin-api/types/candidate.h"
#include "plugin-api/types/media.h"

namespace quillery::manual_edit_rename {

using plugin_api::Candidate;
using plugin_api::DetectedQuery;

struct PreUndoState {
  std::string handle;
  std::vector<std::pair<std::string, std::string>> video_renames;  // original, applied
  // Every file the undo may remove: the old record's sidecars and the kept
  // ones it claims.
  std::map<std::string, std::string> sidecars;  // path -> bytes
  std::map<std::string, mode_t> modes;          // path -> permission bits, where known
  // The snapshotted sidecars that no longer hold what the program wrote
  // there (their record identity): the user replaced or edited them, so
  // they are the user's and outlive the re-tag.
  std::vector<std::string> users_own;
  // The snapshotted sidecars the old record holds no identity for: nothing
  // tells the program wrote them, so they are the user's wherever the
  // re-apply does not write the same bytes.
  std::vector<std::string> unknown_own;
  // The record the re-tag undoes: what the program wrote at each path.
  journal::UndoRecord old_record;
};

// What a re-tag did: the new apply's report, and the user's own files it
// kept (see PreUndoState::users_own), each where it now is.
struct RenameReport {
  apply::AppliedReport applied;
  std::vector<std::string> kept_user_files;
};

// The re-tag marker's contents: the old record, and the process that runs
// the re-tag with the sidecars it snapshotted. A marker written before the
// owner and the list were stored has neither.
struct RetagMarker {
  journal::UndoRecord record;
  std::optional<std::int64_t> owner_pid;
  std::uint64_t owner_start = 0;  // clock ticks since boot; 0 when unknown
  std::optional<std::vector<std::string>> snapshotted;
  // The re-tag's new record, named once it is stored and the user's files
  // are kept beside the new layout: the re-tag has finished, and only its
  // folder is left to remove.
  std::optional<std::string> new_record_id;
  // The copies of the user's files the re-tag is about to keep beside the
  // new layout, each (copy, snapshotted path), named before any is written:
  // a re-tag put back at start removes those that hold their snapshot.
  std::vector<std::pair<std::string, std::string>> kept_copies;
};

// The marker file's text: the record as the journal stores it, with the
// keys "retag_owner" ({"pid", "process_start"}), "retag_snapshots",
// "retag_kept_copies" ([[copy, path], ...]) and "retag_new_record" added,
// which record readers pass over.
[[nodiscard]] Result<std::string> retag_marker_text(const RetagMarker& marker);
// Reads a marker file's text (the record's own errors, or "invalid re-tag
// marker owner" / "invalid re-tag marker snapshots" / "invalid re-tag
// marker kept copies" / "invalid re-tag marker new record").
[[nodiscard]] Result<RetagMarker> parse_retag_marker(std::string_view text);

// The largest sidecar a re-tag snapshots.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{512} * 1024 * 1024;

struct RenameRequest {
  std::vector<std::string> src_paths;
  Candidate candidate;
  std::string undo_record_id;
  std::optional<DetectedQuery> detected_query;
  std::optional<std::string> scanned_kind_id;
  std::optional<std::string> profile_id;
};

// The name of a snapshot file in the "sidecars" sub-folder: sixteen hex
// digits of a SipHash-1-3 (zero keys) over the path's components.
std::string sidecar_snapshot_name(std::string_view path);

std::optional<DetectedQuery> detected_query_for_rename(const Candidate& candidate,
                                                       const std::optional<DetectedQuery>& query);
// Never fails: a failed search keeps the copy with local image refs removed.
Candidate refresh_candidate_for_rename(const commands::AppHandle& app, const Candidate& candidate,
                                       const std::optional<DetectedQuery>& query);

[[nodiscard]] Result<PreUndoState> preserve_pre_undo_state(
    const commands::AppHandle& app, const std::vector<std::string>& src_paths,
    const journal::UndoRecord& record);
// The applied path of each (original, applied) pair, in order.
std::vector<std::string> applied_paths(
    const std::vector<std::pair<std::string, std::string>>& videos);
// Gives the record that stays after some of its videos went back and
// forward again the identities of the files just moved (`moved`, at their
// applied paths): a move across volumes makes another file. Logged when it cannot
// be rewritten: an undo then refuses rather than moves another file.
void refresh_kept_record(const std::string& journal_dir, const journal::UndoRecord& record,
                         const std::vector<journal::VideoIdentity>& moved);
// Folders it creates for the moves are appended to `created_dirs`, when
// given, outermost first; which file each video it moved is (at its
// applied path) to `moved`, when given.
[[nodiscard]] Status restore_videos_forward(
    const std::vector<std::pair<std::string, std::string>>& videos,
    const std::optional<std::vector<std::string>>& restored,
    std::vector<std::string>* created_dirs = nullptr,
    std::vector<journal::VideoIdentity>* moved = nullptr);
[[nodiscard]] Status restore_pre_undo_state(const PreUndoState& state,
                                            const std::string& journal_dir);
[[nodiscard]] Status rollback_after_failed_artwork_restore(const std::string& journal_dir,
                                                           const PreUndoState& state,
                                                           const std::optional<std::string>& id);
// The pre-undo state's sidecars put back and the rollback record stored,
// once its videos are forward (the folders made for them in
// `created_dirs`; which file each video moved just now is in `moved`,
// which the record names as its videos). A snapshot is written where nothing stands or where the
// file still holds what the old apply wrote; a file that holds it already
// is left; anything else at its path is the user's and is kept (logged).
// The rollback record lists what was put back, with the old record's
// identities, and the unmatchable identity for a file that was the user's.
[[nodiscard]] Status write_back_pre_undo_state(const PreUndoState& state,
                                               const std::string& journal_dir,
                                               std::vector<std::string> created_dirs,
                                               const std::vector<journal::VideoIdentity>& moved);
// Removes each kept copy the marker names that holds exactly the snapshot
// of its path (the state's), and the copy temporaries of dead processes in
// their folders: what a re-tag put back at start had begun to keep. A copy
// with other bytes is not the re-tag's and stays.
void remove_abandoned_copies(const RetagMarker& marker, const PreUndoState& state);

// The pre-undo state's sidecars written back where nothing is at their paths.
[[nodiscard]] Status write_missing_snapshots(const PreUndoState& state);

// Whether the snapshot `bytes` of `path` is the user's: the old record holds
// no identity for the path, or one those bytes do not match.
bool is_users_snapshot(const journal::UndoRecord& old, const std::string& path,
                       std::string_view bytes);

// The user's files a rollback or a settle put beside their old paths, and
// those it could not.
struct PutBeside {
  std::vector<std::string> copies;
  std::vector<std::string> failures;  // "{path}: {why}"
  // " Your own files are kept beside their old places: {copies}." and
  // " Your own files could not be kept beside their old places: {failures}."
  // as they apply; "" when neither does.
  std::string text() const;
};
// Keeps beside its old path each of the user's snapshots (is_users_snapshot)
// that no file holds any more: not the file at its path, not the copy
// `holding` names for it ((copy, path) pairs), and not a file of the folder
// already under one of the names below. Written, with its mode where known,
// into the old path's folder (created when missing) as "{stem}.user{ext}",
// "{stem}.user-2{ext}" and on (never under its own name, which a record may
// list), never replacing anything; a folder already holding those bytes
// under such a name gets no second copy.
PutBeside keep_snapshots_beside(const PreUndoState& state,
                                const std::vector<std::pair<std::string, std::string>>& holding);

// The re-tag. On success, every file of the user's that the undo removed is
// kept beside the new layout, as a copy no record lists (so an undo of the
// re-tag cannot delete it), with its mode: in the folder of its counterpart
// in the new layout (the show folder for a show's files, the new item's
// folder for its own) under its own name or, when that is taken or names
// artwork, "{stem}.user{ext}" ("{stem}.user-2{ext}", ...), named in the
// report. A file the old record knew nothing of counts as the user's unless
// the re-apply wrote the very same bytes. Its marker then names the new
// record (or is gone) before success is replied; a marker that could not be
// removed at the end is said in the report's journal warning. A failure
// whose rollback failed too keeps the user's files beside their old paths
// (keep_snapshots_beside) and names them in its message.
[[nodiscard]] Result<RenameReport> manual_edit_rename(commands::AppHandle& app,
                                                      const RenameRequest& request);

// manual_edit_rename (file-changing, pool task): the applied report, with
// "kept_user_files" added when the re-tag kept any.
void register_rename_command(commands::Registry& registry);

}  // namespace quillery::manual_edit_rename
