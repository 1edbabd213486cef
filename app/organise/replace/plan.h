// The Replace preview: whether Replace may run for an item and candidate
// (the gate and its reason), which sidecars it derives and which of them the
// policy writes, which stale app-made sidecars it removes, and which existing
// targets no longer hold what an apply of this application wrote. Building a plan only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/replace/policy.h"
#include "app/organise/replace/targets.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"

namespace quillery::replace {

using plugin_api::provider::MetadataProvider;

enum class ReplaceGate : std::uint8_t {
  Allowed,
  InvalidCandidate,
  ImageHostNotAllowed,
  UnsupportedMediaKind,
  InvalidSourcePath,
  VideoMissing,
  MultiPartUnsupported,
  SelectivePolicyNotSupportedForKind,
  OnDiskNfoChangedSinceModalOpen,
};
std::string_view to_string(ReplaceGate gate);

struct StaleRemovalCandidate {
  std::string path;
  bool app_managed = true;
  bool operator==(const StaleRemovalCandidate&) const = default;
};

struct ConvergencePreview {
  std::vector<StaleRemovalCandidate> stale_removal_candidates;
  std::vector<std::string> unowned_target_conflicts;  // as text, sorted byte by byte
  bool ownership_unavailable = false;
};

struct ReplacePlan {
  ReplaceGate gate = ReplaceGate::Allowed;
  std::optional<std::string> gate_reason;
  std::vector<std::string> eligible_targets;
  std::vector<std::string> effective_targets;
  std::vector<StaleRemovalCandidate> stale_removal_candidates;
  std::vector<std::string> unowned_target_conflicts;
  bool ownership_unavailable = false;
  std::string provider_id;
  std::string provider_name;
};

// The image URLs the policy would use, checked against the provider: the
// refused URL (the cover first), or none when every checked URL passes.
std::optional<std::string> refused_image_url(const Candidate& candidate,
                                             const SelectionPolicy& policy,
                                             const MetadataProvider& provider);
// Whether the cover is used: a non-empty cover URL with the fanart
// selected, or the poster selected without its own URL.
bool cover_needed(const Candidate& candidate, const ImageSelection& images);
bool poster_url_set(const Candidate& candidate);

// Never fails: every refusal is a plan whose gate says why.
ReplacePlan build_replace_plan_with_policy_profile_and_journal(
    const std::vector<std::string>& src_paths, const Candidate& candidate,
    const MetadataProvider& provider, const SelectionPolicy& policy,
    const std::optional<Profile>& profile, const std::optional<std::string>& journal_dir);

ConvergencePreview preview_convergence(std::string_view video, const plugin_api::MediaKind& kind,
                                       const std::vector<ReplaceTarget>& targets,
                                       const OrderedPathSet& keep,
                                       const std::vector<std::string>& effective_targets,
                                       const std::optional<std::string>& journal_dir);

// The stale sidecars the apply removes: known sidecars of the item outside
// the targets and the layout's keep paths that still hold what an earlier
// apply wrote there (journal::paths_still_written_by_program). A file the
// user replaced or edited since stays; no journal folder or an unreadable
// journal removes nothing.
std::vector<std::string> safe_stale_removal_paths(std::string_view video,
                                                  const plugin_api::MediaKind& kind,
                                                  const std::vector<ReplaceTarget>& targets,
                                                  const OrderedPathSet& keep,
                                                  const std::optional<std::string>& journal_dir);

// Asked again of one stale sidecar right before its removal: whether it
// still holds what an earlier apply wrote (false when that cannot be told).
bool stale_sidecar_still_programs(const std::optional<std::string>& journal_dir,
                                  const std::string& path);

// Keys in order: gate, gate_reason, eligible_targets, effective_targets,
// targets, stale_removal_candidates, unowned_target_conflicts,
// ownership_unavailable, provider_id, provider_name.
json::OrderedValue to_json(const ReplacePlan& plan);

}  // namespace quillery::replace
