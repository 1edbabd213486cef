// Keeping an applied item's poster and fanart across a re-tag: the images
// are copied into a preservation folder in the data directory before the old
// apply is undone, and written back to the new layout's artwork paths
// wherever nothing is there yet after the new apply. A start-up sweep
// removes folders that a crash or a failed run left behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/apply/transaction.h"
#include "app/core/commands/handler.h"
#include "base/error/error.h"
#include "plugin-api/profile/profile.h"
#include "plugin-api/provider/provider.h"

namespace quillery::manual_edit_rename {

using plugin_api::Candidate;
using plugin_api::profile::Profile;

enum class Family { Poster, Fanart };

struct ArtworkTarget {
  Family family = Family::Poster;
  std::string path;
  bool operator==(const ArtworkTarget&) const = default;
};

// The file a re-tag writes into its preservation folder before it undoes the
// old apply: the old undo record, as the journal stores it. A folder holding
// one is settled at start-up (retag_settle.h) and never swept.
inline constexpr std::string_view kRetagMarkerName = "retag-in-progress.json";

// "{data dir}/manual_edit_preserver", none without a data directory.
std::optional<std::string> preservation_root(const commands::AppHandle& app);

// "{pid}-{nanoseconds since the epoch}".
std::string new_preservation_handle();

// The folder of a valid handle: 1 to 128 bytes, no "/", "\" or "..", and an
// existing folder whose real path lies inside the root's real path.
std::optional<std::string> validated_handle_dir(const commands::AppHandle& app,
                                                std::string_view handle);

// Creates the folder (and the root) and validates it. Failures: "app data
// dir unavailable", the system's error text, "invalid preservation handle".
[[nodiscard]] Result<std::string> create_preservation_dir(const commands::AppHandle& app,
                                                          std::string_view handle);

// The family of an image file name, after ASCII lower-casing.
std::optional<Family> classify_image_filename(std::string_view name);

// Whether the video's folder holds exactly one video file.
bool is_single_video_directory(std::string_view video);

// Stores at most one poster and one fanart of the item (found beside the
// videos, one folder up, or among the old record's sidecars) as
// "poster.jpg" and "fanart.jpg" in `dir`.
[[nodiscard]] Status preserve_artwork_to_dir(const commands::AppHandle& app,
                                             const std::vector<std::string>& src_paths,
                                             const std::optional<std::string>& undo_record_id,
                                             const std::string& dir);

std::optional<std::string> read_preserved(const std::string& dir, Family family);

// Creates the file when nothing is at the path: true when written, false
// when something already was. Links are refused ("refusing to write through
// symlink: {}", "refusing to write through symlink parent: {}"), and the
// file is created exclusively without following a link, so nothing that
// appears meanwhile is overwritten.
[[nodiscard]] Result<bool> write_if_missing(const std::string& path, std::string_view bytes);

// The image targets of the new layout ("replace plan blocked: {}").
[[nodiscard]] Result<std::vector<ArtworkTarget>> compute_sidecar_targets(
    const std::vector<std::string>& videos, const Candidate& candidate,
    const plugin_api::provider::MetadataProvider& provider, const Profile& profile,
    const std::optional<std::string>& journal_dir);

// "{stem}-poster.jpg" and "{stem}-fanart.jpg" beside the video.
std::vector<ArtworkTarget> flat_fallback_targets(std::string_view video);

struct RestoreRequest {
  std::string handle;
  apply::AppliedReport report;
  std::vector<std::string> restored_paths;
  Candidate candidate;
  std::optional<std::string> profile_id;
  std::optional<std::string> active_profile_id;
};

// The re-tag's restore: any target that cannot be written ends it (after
// the images this call wrote are deleted again). The preservation folder is
// kept on every outcome: the re-tag removes it once it is settled.
[[nodiscard]] Result<apply::AppliedReport> restore_manual_edit_artwork_inner(
    commands::AppHandle& app, const RestoreRequest& request);

// The page's restore: a target that cannot be written is passed over, and
// only images the restore wrote or found at its targets, or that lie beside
// a restored video, are reported and allow-listed.
[[nodiscard]] Result<apply::AppliedReport> restore_manual_edit_artwork(
    commands::AppHandle& app, const RestoreRequest& request);

// Creates a folder and preserves the item's artwork into it; the handle.
[[nodiscard]] Result<std::string> preserve_manual_edit_artwork(
    const commands::AppHandle& app, const std::vector<std::string>& src_paths,
    const std::optional<std::string>& undo_record_id);

// Removes a valid handle's folder, its re-tag marker first (a marker that
// cannot be removed keeps the folder); errors are ignored.
void cleanup_preservation_handle(const commands::AppHandle& app, std::string_view handle);
// The same, but a re-tag marker that could not be removed (its folder then
// stays whole) is the error: "the re-tag folder {dir} could not be removed:
// {why}". A handle that names no folder removes nothing and succeeds.
[[nodiscard]] Status remove_preservation_folder(const commands::AppHandle& app,
                                                std::string_view handle);

// The start-up sweep (run after the re-tags are settled, see
// retag_settle.h): removes every folder of the root modified more than a
// day ago, or whose handle names a process that is gone, except one that
// still holds a re-tag marker; errors are ignored.
void sweep_stale_preservation_folders(const commands::AppHandle& app);

// preserve_manual_edit_artwork and restore_manual_edit_artwork (pool tasks).
void register_preservation_commands(commands::Registry& registry);

}  // namespace quillery::manual_edit_rename
