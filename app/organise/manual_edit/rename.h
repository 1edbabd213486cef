// Re-tagging an applied item with another candidate as one transaction:
// the old apply is undone, the new candidate applied to the videos the undo
// put back, and the user's poster and fanart carried over; any failure after
// the first change returns the item to the state it was tagged in.
#pragma once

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
  std::map<std::string, std::string> sidecars;                     // path -> bytes
  // The snapshotted sidecars that no longer hold what the old apply wrote
  // (their record identity): the user replaced or edited them, so they are
  // the user's and outlive the re-tag.
  std::vector<std::string> users_own;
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
};

// The marker file's text: the record as the journal stores it, with the
// keys "retag_owner" ({"pid", "process_start"}) and "retag_snapshots"
// added, which record readers pass over.
[[nodiscard]] Result<std::string> retag_marker_text(const RetagMarker& marker);
// Reads a marker file's text (the record's own errors, or "invalid re-tag
// marker owner" / "invalid re-tag marker snapshots").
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
// Folders it creates for the moves are appended to `created_dirs`, when
// given, outermost first.
[[nodiscard]] Status restore_videos_forward(
    const std::vector<std::pair<std::string, std::string>>& videos,
    const std::optional<std::vector<std::string>>& restored,
    std::vector<std::string>* created_dirs = nullptr);
[[nodiscard]] Status restore_pre_undo_state(const PreUndoState& state,
                                            const std::string& journal_dir);
[[nodiscard]] Status rollback_after_failed_artwork_restore(const std::string& journal_dir,
                                                           const PreUndoState& state,
                                                           const std::optional<std::string>& id);
// The pre-undo state's sidecars written back over their paths and the
// rollback record stored, once its videos are forward (the folders made for
// them in `created_dirs`).
[[nodiscard]] Status write_back_pre_undo_state(const PreUndoState& state,
                                               const std::string& journal_dir,
                                               std::vector<std::string> created_dirs);
// The pre-undo state's sidecars written back where nothing is at their paths.
[[nodiscard]] Status write_missing_snapshots(const PreUndoState& state);

// The re-tag. On success, every sidecar of the old apply that the user had
// changed is kept beside the new layout, as a copy no record lists (so an
// undo of the re-tag cannot delete it): in the new item's folder under its
// own name or, when that is taken, "{stem}.user{ext}" ("{stem}.user-2{ext}",
// ...), named in the report.
[[nodiscard]] Result<RenameReport> manual_edit_rename(commands::AppHandle& app,
                                                      const RenameRequest& request);

// manual_edit_rename (file-changing, pool task): the applied report, with
// "kept_user_files" added when the re-tag kept any.
void register_rename_command(commands::Registry& registry);

}  // namespace quillery::manual_edit_rename
