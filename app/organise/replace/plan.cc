/*
 * Decides whether a Replace may run and works out what it would write and remove. The plan builder
 * makes its checks in a fixed order and returns at the first refusal, with the target lists still
 * empty. When all pass, it derives the targets, narrows them by the policy and lets
 * preview_convergence ask the journal which existing files still hold what the program wrote. The
 * functions used for the removal itself share the same helpers, so preview and removal follow one
 * rule: a file whose ownership is unknown is not removed.
 */
#include "app/organise/replace/plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/organise/journal/listing.h"
#include "app/library/nfo_reader.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::replace {

namespace {

// A stat that fails for any reason counts as absent, not just a missing file.
bool exists(const std::string& path) { return fs::stat_path(path).has_value(); }

// Of `paths`, those that still hold what the program wrote there, or none
// when that cannot be known (no journal folder, an unreadable journal).
std::optional<journal::PathSet> still_programs(const std::optional<std::string>& journal_dir,
                                               const std::vector<std::string>& paths) {
  // No value is different from an empty set: an empty set means that the journal was read and none
  // of the paths is still the program's.
  if (!journal_dir) return std::nullopt;
  auto set = journal::paths_still_written_by_program(*journal_dir, paths);
  if (!set) return std::nullopt;
  return std::move(*set);
}

// Known sidecars that exist and are neither a target nor kept by the
// layout; in path order. Which of them are stale is the journal's to say.
std::vector<std::string> stale_candidates(std::string_view video, const plugin_api::MediaKind& kind,
                                          const std::vector<ReplaceTarget>& targets,
                                          const OrderedPathSet& keep) {
  OrderedPathSet target_set;
  for (const ReplaceTarget& t : targets) target_set.insert(t.path);
  std::vector<std::string> out;
  for (const std::string& path : known_item_sidecar_paths(video, kind)) {
    // If Film.nfo and Film-poster.jpg are both known sidecars on disk and only Film.nfo is a
    // target, the poster is listed, unless the layout keeps it.
    if (exists(path) && target_set.count(path) == 0 && keep.count(path) == 0) {
      out.push_back(path);
    }
  }
  return out;
}

// The candidates that still hold what an earlier apply wrote: a file the
// user replaced or edited since is theirs and stays.
std::vector<std::string> stale_paths(const std::vector<std::string>& candidates,
                                     const journal::PathSet& programs) {
  std::vector<std::string> out;
  for (const std::string& path : candidates)
    if (programs.count(path) > 0) out.push_back(path);
  return out;
}

// Takes over the plan built so far, so what was filled in before the refusal, such as the
// provider's id and name, is still reported.
ReplacePlan blocked(ReplacePlan plan, ReplaceGate gate, std::string reason) {
  plan.gate = gate;
  plan.gate_reason = std::move(reason);
  return plan;
}

}  // namespace

// to_json sends these names out as the gate's kind, so renaming one changes what the receiver of
// the plan sees. The switch has no default, which lets a compiler warn about a gate added without
// a name.
std::string_view to_string(ReplaceGate gate) {
  switch (gate) {
    case ReplaceGate::Allowed:
      return "allowed";
    case ReplaceGate::InvalidCandidate:
      return "invalid_candidate";
    case ReplaceGate::ImageHostNotAllowed:
      return "image_host_not_allowed";
    case ReplaceGate::UnsupportedMediaKind:
      return "unsupported_media_kind";
    case ReplaceGate::InvalidSourcePath:
      return "invalid_source_path";
    case ReplaceGate::VideoMissing:
      return "video_missing";
    case ReplaceGate::MultiPartUnsupported:
      return "multi_part_unsupported";
    case ReplaceGate::SelectivePolicyNotSupportedForKind:
      return "selective_policy_not_supported_for_kind";
    case ReplaceGate::OnDiskNfoChangedSinceModalOpen:
      return "on_disk_nfo_changed_since_modal_open";
  }
  return "allowed";
}

// A URL that is present but empty counts as not set, so the poster then falls back to the cover.
bool poster_url_set(const Candidate& candidate) {
  return candidate.poster_url && !candidate.poster_url->empty();
}

bool cover_needed(const Candidate& candidate, const ImageSelection& images) {
  return !candidate.cover_url.empty() &&
         (images.fanart || (images.poster && !poster_url_set(candidate)));
}

// A URL is checked only if the policy would use it. With fanart off and a poster that has its own
// URL, a cover on a refused host does not block the plan.
std::optional<std::string> refused_image_url(const Candidate& candidate,
                                             const SelectionPolicy& policy,
                                             const MetadataProvider& provider) {
  const ImageSelection images = policy.image_selection();
  if (cover_needed(candidate, images) && !provider.accepts_image_url(candidate.cover_url)) {
    return candidate.cover_url;
  }
  if (images.poster && poster_url_set(candidate) &&
      !provider.accepts_image_url(*candidate.poster_url)) {
    return *candidate.poster_url;
  }
  return std::nullopt;
}

ConvergencePreview preview_convergence(std::string_view video, const plugin_api::MediaKind& kind,
                                       const std::vector<ReplaceTarget>& targets,
                                       const OrderedPathSet& keep,
                                       const std::vector<std::string>& effective_targets,
                                       const std::optional<std::string>& journal_dir) {
  ConvergencePreview out;
  const std::vector<std::string> candidates = stale_candidates(video, kind, targets, keep);
  std::vector<std::string> asked = candidates;
  // Stale candidates and targets go to the journal in one question, so both lists below rest on
  // the same answer.
  asked.insert(asked.end(), effective_targets.begin(), effective_targets.end());
  auto programs = still_programs(journal_dir, asked);
  out.ownership_unavailable = !programs.has_value();
  // Stands in when ownership is unknown. An empty set then has two effects: no file is offered for
  // removal, and each effective target that exists is reported as a conflict.
  const journal::PathSet none;
  const journal::PathSet& set = programs ? *programs : none;

  for (const std::string& path : stale_paths(candidates, set)) {
    // app_managed is true for each entry, because only paths confirmed by the journal get this
    // far.
    out.stale_removal_candidates.push_back({text::lossy_utf8(path), true});
  }
  // Sorted again because turning raw bytes into text can change their order. Paths that become the
  // same text keep their raw order.
  std::stable_sort(out.stale_removal_candidates.begin(), out.stale_removal_candidates.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });

  // A target that exists and no longer holds what the program wrote there.
  for (const std::string& path : effective_targets) {
    if (exists(path) && set.count(path) == 0) {
      out.unowned_target_conflicts.push_back(text::lossy_utf8(path));
    }
  }
  auto& conflicts = out.unowned_target_conflicts;
  std::sort(conflicts.begin(), conflicts.end());
  // unique drops only neighbours, so the sort must come first. Two different raw paths can become
  // the same text, and such a pair is shown once.
  conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
  return out;
}

std::vector<std::string> safe_stale_removal_paths(std::string_view video,
                                                  const plugin_api::MediaKind& kind,
                                                  const std::vector<ReplaceTarget>& targets,
                                                  const OrderedPathSet& keep,
                                                  const std::optional<std::string>& journal_dir) {
  const std::vector<std::string> candidates = stale_candidates(video, kind, targets, keep);
  // With nothing to remove, the journal is not asked at all.
  if (candidates.empty()) return {};
  auto programs = still_programs(journal_dir, candidates);
  if (!programs) return {};
  // Known sidecars come out in path order without duplicates already.
  return stale_paths(candidates, *programs);
}

bool stale_sidecar_still_programs(const std::optional<std::string>& journal_dir,
                                  const std::string& path) {
  auto programs = still_programs(journal_dir, {path});
  return programs && programs->count(path) > 0;
}

// The order of the checks decides which reason is shown when several apply: a candidate without a
// title and with two videos is refused as an invalid candidate, not as a multi-part item. Checks
// on the arguments alone come before those that touch the disk.
ReplacePlan build_replace_plan_with_policy_profile_and_journal(
    const std::vector<std::string>& src_paths, const Candidate& candidate,
    const MetadataProvider& provider, const SelectionPolicy& policy,
    const std::optional<Profile>& profile, const std::optional<std::string>& journal_dir) {
  ReplacePlan plan;
  // Filled in before the first check, so a blocked plan names its provider too.
  plan.provider_id = std::string(provider.id());
  plan.provider_name = std::string(provider.display_name());

  if (candidate.title.empty()) {
    return blocked(std::move(plan), ReplaceGate::InvalidCandidate, "Candidate has no title.");
  }
  if (auto refused = refused_image_url(candidate, policy, provider)) {
    return blocked(std::move(plan), ReplaceGate::ImageHostNotAllowed,
                   fmt::format("Image URL is not in the {} provider's allowlist: {}", provider.id(),
                               *refused));
  }
  // Must stay ahead of front() below, which is undefined on an empty vector.
  if (src_paths.empty()) {
    return blocked(std::move(plan), ReplaceGate::InvalidSourcePath,
                   "No source video path provided.");
  }
  if (src_paths.size() > 1) {
    return blocked(
        std::move(plan), ReplaceGate::MultiPartUnsupported,
        "Multi-part items are not supported in A2 — the apply pipeline writes a single shared "
        "sidecar set under the bare base name (not `-part1`), so in-place derivation from the "
        "first video's stem would miss the real sidecars. Multi-part replace lands in A3.");
  }
  const std::string& video = src_paths.front();
  // One stat serves both checks that follow: a failed one means the video is missing, a directory
  // or other special file is an invalid source.
  auto source = fs::stat_path(video);
  if (!source) {
    return blocked(std::move(plan), ReplaceGate::VideoMissing,
                   fmt::format("Source video missing: {}", text::lossy_utf8(video)));
  }
  // The apply writes sidecars only beside a regular file.
  if (!S_ISREG(source->st_mode)) {
    return blocked(std::move(plan), ReplaceGate::InvalidSourcePath,
                   fmt::format("Source video is not a regular file: {}", text::lossy_utf8(video)));
  }
  auto targets = derive_targets(video, candidate, profile);
  if (!targets) {
    if (targets.error() == TargetError::InvalidSourcePath) {
      return blocked(std::move(plan), ReplaceGate::InvalidSourcePath,
                     "Source path has no parent dir or basename.");
    }
    return blocked(std::move(plan), ReplaceGate::InvalidCandidate,
                   "Cannot derive replace targets.");
  }
  const bool custom = candidate.media_kind.is_custom();
  // Refused before the NFO is read, since the selective patch has no root element for a custom
  // kind. A full Replace of a custom kind goes on.
  if (custom && policy.selective()) {
    return blocked(std::move(plan), ReplaceGate::SelectivePolicyNotSupportedForKind,
                   "Selective Replace is not supported for this media kind yet.");
  }
  // Stays true for a policy that is not selective, which needs no NFO on disk.
  bool write_nfo = true;
  if (policy.selective()) {
    // A selective merge starts from the values on disk now, so an NFO that is missing or cannot be
    // parsed blocks the plan even if only images were selected.
    auto applied = nfo_parse::parse_applied_nfo_with_fields(video);
    if (!applied) {
      return blocked(std::move(plan), ReplaceGate::OnDiskNfoChangedSinceModalOpen,
                     "On-disk NFO is missing or cannot be parsed; reopen Compare to refresh.");
    }
    FieldMerge merge = merge_fields(applied->candidate, applied->present_fields, candidate, policy);
    // The merge may leave nothing to write, or only fields that the profile filters out. The NFO
    // is then reported to is_effective_target as not written.
    write_nfo = !filter_fields_for_profile(merge.write_fields, profile, candidate).empty();
  }

  for (const ReplaceTarget& t : *targets) {
    // The plan carries display text. Eligible targets are all those derived; effective ones are
    // the part that passes the policy.
    plan.eligible_targets.push_back(text::lossy_utf8(t.path));
    if (is_effective_target(t, policy, write_nfo)) {
      plan.effective_targets.push_back(text::lossy_utf8(t.path));
    }
  }
  // The raw paths are collected a second time because the text form may differ from the real name,
  // and a stat or journal lookup with it could miss the file.
  std::vector<std::string> effective_raw;
  for (const ReplaceTarget& t : *targets) {
    if (is_effective_target(t, policy, write_nfo)) effective_raw.push_back(t.path);
  }
  const OrderedPathSet keep = derive_layout_keep_paths(video, candidate, profile);
  // Gets the full list of targets as well as the effective ones. A poster that the policy skips is
  // still a target, so it is not mistaken for a stale file.
  ConvergencePreview convergence =
      preview_convergence(video, candidate.media_kind, *targets, keep, effective_raw, journal_dir);
  plan.stale_removal_candidates = std::move(convergence.stale_removal_candidates);
  plan.unowned_target_conflicts = std::move(convergence.unowned_target_conflicts);
  plan.ownership_unavailable = convergence.ownership_unavailable;
  return plan;
}

json::OrderedValue to_json(const ReplacePlan& plan) {
  json::OrderedValue out = json::OrderedValue::object();
  json::OrderedValue gate = json::OrderedValue::object();
  gate["kind"] = std::string(to_string(plan.gate));
  out["gate"] = std::move(gate);
  // The key is present with null when there is no reason, so a reader need not test for it.
  out["gate_reason"] =
      plan.gate_reason ? json::OrderedValue(*plan.gate_reason) : json::OrderedValue(nullptr);
  // A blocked plan gives empty arrays here, not missing keys.
  out["eligible_targets"] = plan.eligible_targets;
  out["effective_targets"] = plan.effective_targets;
  // The same list as effective_targets, under a second key.
  out["targets"] = plan.effective_targets;
  json::OrderedValue stale = json::OrderedValue::array();
  for (const auto& s : plan.stale_removal_candidates) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["path"] = s.path;
    entry["app_managed"] = s.app_managed;
    stale.push_back(std::move(entry));
  }
  out["stale_removal_candidates"] = std::move(stale);
  out["unowned_target_conflicts"] = plan.unowned_target_conflicts;
  out["ownership_unavailable"] = plan.ownership_unavailable;
  out["provider_id"] = plan.provider_id;
  out["provider_name"] = plan.provider_name;
  return out;
}

}  // namespace quillery::replace
