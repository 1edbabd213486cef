// Which sidecar files an in-place Replace writes for one video, which file
// names the current layout owns (never stale), which names may belong to the
// item at all, and which names a plugin rendering the NFO is told about.
// Pure path computation: nothing touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/organise/replace/policy.h"
#include "base/fs/fs.h"
#include "plugin-api/provider/layout_intent.h"

namespace quillery::replace {

enum class ReplaceTargetKind : std::uint8_t { Nfo, Poster, Fanart };

struct ReplaceTarget {
  std::string path;
  ReplaceTargetKind kind = ReplaceTargetKind::Nfo;
  bool operator==(const ReplaceTarget&) const = default;
};

// Why targets cannot be derived (the plan's gate kinds of the same names).
enum class TargetError : std::uint8_t { InvalidSourcePath, InvalidCandidate };

// Paths ordered component by component (fs::compare_paths).
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return fs::compare_paths(a, b) < 0;
  }
};
using OrderedPathSet = std::set<std::string, PathOrder>;

// The sidecars Replace writes: with a profile (movies and episodes) from its
// templates, sorted by path; otherwise the flat "{stem}.nfo",
// "{stem}-poster.jpg", "{stem}-fanart.jpg" beside the video (episodes: the
// NFO only), images only when the candidate has a URL for them.
[[nodiscard]] tl::expected<std::vector<ReplaceTarget>, TargetError> derive_targets(
    std::string_view video, const Candidate& candidate, const std::optional<Profile>& profile);

// Every path the current layout writes or may write for the video; empty on
// any failure.
OrderedPathSet derive_layout_keep_paths(std::string_view video, const Candidate& candidate,
                                        const std::optional<Profile>& profile);

// The per-stem names (and, for movies, the folder-level names) a sidecar of
// the item may have; empty for an unusable video path.
OrderedPathSet known_item_sidecar_paths(std::string_view video, const plugin_api::MediaKind& kind);

// Whether the policy writes the target: everything under ReplaceAll;
// otherwise the NFO only when `write_nfo`, an image only when selected.
bool is_effective_target(const ReplaceTarget& target, const SelectionPolicy& policy,
                         bool write_nfo);

// The file names announced to a plugin that renders the NFO.
plugin_api::protocol::FinalSidecarContext final_sidecar_context_from_replace_targets(
    const std::vector<ReplaceTarget>& targets, const SelectionPolicy& policy, bool write_nfo,
    bool poster_written, bool fanart_written);

// ".." for each component of `base` beyond the shared ones, then the rest
// of `target`.
std::string relative_path(std::string_view base, std::string_view target);

}  // namespace quillery::replace
