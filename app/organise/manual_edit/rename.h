// Re-tagging an applied item with another candidate as one transaction:
// the old apply is undone, the new candidate applied to the videos the undo
// put back, and the user's poster and fanart carried over; any failure after
// the first change returns the item to the state it was tagged in.
#pragma once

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
};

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

// The start-up pass over re-tags that were interrupted (the process ended
// between the snapshot and the end of the transaction): each preservation
// folder holding a re-tag marker is settled back to the tagged state. While
// the old record still stands (the undo did not finish), the videos it moved
// back go forward again and the sidecars it deleted are written back. Once
// it is gone, a re-apply that reached the journal is undone first, then the
// pre-undo state is restored as a failed re-apply restores it, with the
// rollback record. A settled folder is removed; one that cannot be settled
// is kept, with a warning, for the next start.
void settle_interrupted_retags(const commands::AppHandle& app);

[[nodiscard]] Result<apply::AppliedReport> manual_edit_rename(commands::AppHandle& app,
                                                              const RenameRequest& request);

// manual_edit_rename (file-changing, pool task).
void register_rename_command(commands::Registry& registry);

}  // namespace quillery::manual_edit_rename
