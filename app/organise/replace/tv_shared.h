// The show- and season-level sidecars of applied TV episodes (tvshow.nfo,
// season.nfo, show and season posters and fanart), laid out by the output
// profile but anchored on the folders the episode videos really are in, and
// rewritten together through the atomic write chain.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/organise/replace/policy.h"
#include "app/organise/replace/targets.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/profile/sidecar.h"
#include "plugin-api/provider/provider.h"

namespace quillery::replace {

using plugin_api::naming::SidecarKind;
using plugin_api::profile::ArtworkKind;
using plugin_api::profile::ArtworkMap;
using Providers = std::vector<plugin_api::provider::SharedProvider>;

struct TvSharedRefreshItem {
  std::vector<std::string> src_paths;  // only the first is used
  Candidate candidate;
};

// One element of the commands' "items": keys "src_paths" and "candidate".
[[nodiscard]] Status read_into(const json::Value& v, TvSharedRefreshItem& out);

struct TvSharedTarget {
  std::string path;
  std::size_t item_index = 0;  // the first item whose derivation produced the path
  SidecarKind kind = SidecarKind::TvShowNfo;
  bool operator==(const TvSharedTarget&) const = default;
};

// Keyed by path: the first entry for a path is kept.
using TvSharedTargetMap = std::map<std::string, TvSharedTarget, PathOrder>;

struct TvSharedRefreshPlan {
  std::vector<std::string> targets;
  std::string profile_name;
};

struct TvSharedRefreshReport {
  std::vector<std::string> overwritten;
};

// Places one sidecar template relative to the folder the profile would give
// the episode, applied to the folder its video is in. Climbing out of that
// folder is allowed only from a season folder, and never past the show
// folder above it.
[[nodiscard]] Status push_tv_shared_template_target(
    TvSharedTargetMap& targets, std::size_t item_index, const std::string& video,
    const Candidate& candidate, const std::string& video_template,
    const std::string& sidecar_template, SidecarKind kind);

// The (artwork kind, target kind) pairs whose image is available: none for
// an item read back from an NFO (provider "nfo"); a poster needs a remote
// poster or cover URL, fanart a remote cover URL; the map needs a template
// for the artwork kind.
[[nodiscard]] Status push_tv_shared_artwork_targets(
    TvSharedTargetMap& targets, std::size_t item_index, const std::string& video,
    const Candidate& candidate, const std::string& video_template, const ArtworkMap& templates,
    const std::vector<std::pair<ArtworkKind, SidecarKind>>& pairs);

// Every item's targets in ascending path order. Items that are not TV
// episodes, have no source path or whose video is missing are skipped.
[[nodiscard]] Result<std::vector<TvSharedTarget>> derive_tv_shared_targets(
    const std::vector<TvSharedRefreshItem>& items, const Profile& profile);

[[nodiscard]] Result<TvSharedRefreshPlan> preview_tv_shared_sidecars(
    const std::vector<TvSharedRefreshItem>& items, const Profile& profile);

// The new bytes of one target (downloads for artwork, blocking).
[[nodiscard]] Result<std::string> tv_shared_target_bytes(
    const TvSharedTarget& target, const std::vector<TvSharedRefreshItem>& items,
    const Profile& profile, const Providers& providers, const settings::SettingsStore* store);

// Derives, renders or downloads every target, snapshots the files and writes
// them through the chain; nothing is written before every target's bytes
// are ready, and a failing write puts the earlier ones back. With an undo
// journal, the records that list a rewritten file get its new identity in
// the same step.
[[nodiscard]] Result<TvSharedRefreshReport> apply_tv_shared_sidecars_with_settings(
    const std::vector<TvSharedRefreshItem>& items, const Profile& profile,
    const Providers& providers, const settings::SettingsStore* store,
    const std::optional<std::string>& journal_dir = std::nullopt);

// Keys "targets", "profile_name" / "overwritten"; paths with invalid UTF-8
// replaced.
json::OrderedValue to_json(const TvSharedRefreshPlan& plan);
json::OrderedValue to_json(const TvSharedRefreshReport& report);

}  // namespace quillery::replace
