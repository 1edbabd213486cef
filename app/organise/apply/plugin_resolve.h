// Turning a plugin's layout intent into concrete paths under the apply's
// root folder: an apply plan for the preview, and the same plan with the
// canonical root and each kept sidecar's content for the execution. Nothing
// may land outside the root, pass through a symbolic link, collide with
// another planned file or exceed the host's limits. Reads the file system
// (canonical paths, metadata) and never changes it.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app/organise/apply/plan.h"
#include "plugin-api/provider/layout_intent.h"
#include "plugin-api/types/candidate.h"

namespace quillery::apply::plugin_resolve {

inline constexpr std::size_t kMaxSubdirDepth = 8;
inline constexpr std::size_t kMaxResolvedPathBytes = 1024;

struct ResolveError {
  std::string message;
  bool operator==(const ResolveError&) const = default;
};

template <typename T>
using ResolveResult = tl::expected<T, ResolveError>;

struct ResolvedPluginApplyPlan {
  apply::ApplyPlan plan;
  std::string canonical_root;
  // Path text of each sidecar kept in `plan` to its content.
  std::map<std::string, plugin_api::protocol::SidecarContent> contents_by_path;
  // Shared sidecars (written only when missing) left out of `plan` because
  // they were there already: the apply relies on them as they are.
  std::vector<std::string> kept_existing;
};

// The ASCII lower-case copy of a text (only A-Z change).
std::string normalize_path_key(std::string_view text);
// An entry is there when lstat succeeds (a dangling link is there). Only
// ENOENT/ENOTDIR mean nothing is there: a path whose status cannot be read
// counts as taken, so a conflict is reported rather than missed.
bool path_entry_exists(const std::string& path);

ResolveResult<apply::ApplyPlan> resolve_intent_to_plan(
    const plugin_api::protocol::LayoutIntent& intent, const plugin_api::Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root,
    std::string_view provider_id, std::string_view provider_name);

ResolveResult<ResolvedPluginApplyPlan> resolve_intent_to_executable(
    const plugin_api::protocol::LayoutIntent& intent, const plugin_api::Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root,
    std::string_view provider_id, std::string_view provider_name);

using MovePairs = std::vector<std::pair<std::string, std::string>>;

ResolveResult<MovePairs> build_video_dests(const std::string& layout_folder,
                                           std::string_view base_name,
                                           const std::vector<std::string>& src_paths);
// A move naming one of the item's sources (by key) moves that source path
// as the item holds it; other moves must name same-stem local sidecars.
ResolveResult<MovePairs> build_explicit_file_moves(
    const std::string& layout_folder,
    const std::vector<plugin_api::protocol::FileMoveIntent>& moves,
    const std::vector<std::string>& src_paths);
ResolveResult<std::vector<apply::SidecarPlan>> build_sidecars(
    const std::string& layout_folder,
    const std::vector<plugin_api::protocol::SidecarIntent>& sidecars);
ResolveResult<void> reject_file_move_sidecar_collisions(
    const MovePairs& moves, const std::vector<apply::SidecarPlan>& sidecars);
std::vector<std::string> build_dirs_to_create(const std::string& canonical_root,
                                              const std::string& layout_folder,
                                              const MovePairs& moves,
                                              const std::vector<apply::SidecarPlan>& sidecars);

}  // namespace quillery::apply::plugin_resolve
