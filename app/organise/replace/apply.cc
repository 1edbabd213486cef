/*
 * Rewrites the sidecars beside one video in stages, ordered so that bad input, a failed download
 * or an unusable NFO is found while the disk is still untouched. The gates run first, then
 * selective policies merge with the NFO on disk, then artwork and NFO bytes are made in memory.
 * Those bytes become a list of PendingMutation steps, writes before removals, which
 * execute_sidecar_rewrite carries out. The report is built from the step indexes that call
 * returns, not from the planned list, so a step that was passed over is not claimed as done.
 */
#include "app/organise/replace/apply.h"

#include <fmt/format.h>

#include "app/library/names.h"
#include "app/library/nfo_reader.h"
#include "app/organise/apply/artwork.h"
#include "app/organise/apply/nfo_check.h"
#include "app/organise/apply/nfo_writer.h"
#include "app/organise/apply/sidecar.h"
#include "app/organise/replace/chain.h"
#include "app/organise/replace/nfo_patch.h"
#include "app/organise/replace/plan.h"
#include "app/organise/replace/rewrite_intent.h"
#include "app/organise/replace/targets.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::replace {

namespace {

using plugin_api::provider::MetadataProvider;

// The largest existing sidecar read into memory for the rollback.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{512} * 1024 * 1024;

constexpr std::string_view kNfoChanged =
    "replace blocked: on-disk NFO changed or cannot be parsed; reopen Compare";

// Passes the provider's URL check along with the request, so the rule the gates applied also goes
// with the fetch. The bytes return as a std::string, the form the write steps take; the iterator
// pair sets the length, so zero bytes inside an image survive.
Result<std::string> download(const std::string& url, const MetadataProvider& provider,
                             const settings::SettingsStore* store) {
  auto bytes = apply::http_get_bytes_with_store(
      url, provider.image_request_headers(), store,
      [&provider](std::string_view u) { return provider.accepts_image_url(u); });
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  return std::string(bytes->begin(), bytes->end());
}

// What is at the target before the chain (kind, mode and content), or none
// when nothing is.
Result<std::optional<PriorFile>> snapshot_target(const std::string& path) {
  auto prior = snapshot_prior(path, kMaxSnapshotBytes);
  // Without the earlier content a failed chain could not put the file back, so a failed snapshot
  // ends the Replace here, before any write.
  if (!prior) {
    Error error = prior.error();
    // The added context becomes the message a caller sees, while the cause stays reachable as the
    // error's root.
    error.add_context(fmt::format("snapshot existing sidecar before replace: {}", path));
    return tl::unexpected(std::move(error));
  }
  return prior;
}

}  // namespace

Result<std::string> cut_poster_from(const std::string& cover) {
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> poster,
                   apply::crop_poster_bytes(std::vector<std::uint8_t>(cover.begin(), cover.end())));
  return std::string(poster.begin(), poster.end());
}

Result<ReplaceReport> apply_replace_sidecars_with_policy_profile_journal_and_settings(
    const ReplaceInputs& in, const MetadataProvider& provider) {
  const Candidate& candidate = in.candidate;
  const SelectionPolicy& policy = in.policy;
  const ImageSelection images = policy.image_selection();

  // The gates, in the order the preview checks them.
  if (candidate.title.empty()) return make_error("replace blocked: candidate has no title");
  // The cover can be needed with fanart unselected: a selected poster that has no URL of its own
  // is cut from it.
  const bool use_cover = cover_needed(candidate, images);
  // Only a URL that will be fetched is checked, so a refused URL on an image nobody selected does
  // not block.
  if (use_cover && !provider.accepts_image_url(candidate.cover_url)) {
    return make_error(
        fmt::format("replace blocked: cover URL not in {} provider's allowlist", provider.id()));
  }
  // Both dereferences of poster_url, here and at the download, rest on this flag.
  const bool use_poster_url = images.poster && poster_url_set(candidate);
  if (use_poster_url && !provider.accepts_image_url(*candidate.poster_url)) {
    return make_error(
        fmt::format("replace blocked: poster URL not in {} provider's allowlist", provider.id()));
  }
  if (in.src_paths.empty()) return make_error("replace blocked: no source video path");
  if (in.src_paths.size() > 1) {
    return make_error(
        fmt::format("replace blocked: multi-part items are not supported in A2 ({} parts) — see "
                    "ReplaceGate::MultiPartUnsupported",
                    in.src_paths.size()));
  }
  // The two gates above leave exactly one path, so front() is valid.
  const std::string& video = in.src_paths.front();
  auto source = fs::stat_path(video);
  if (!source) return make_error(fmt::format("replace blocked: source video missing ({})", video));
  // Sidecars are written beside a video: a folder or a FIFO (or a link to
  // one) in its place would get them, a folder's own poster.jpg replaced.
  if (!S_ISREG(source->st_mode)) {
    return make_error(
        fmt::format("replace blocked: source video is not a regular file ({})", video));
  }
  auto targets = derive_targets(video, candidate, in.profile);
  if (!targets) {
    return make_error(targets.error() == TargetError::InvalidSourcePath
                          ? "replace blocked: source path has no parent / stem"
                          : "replace blocked: cannot derive targets");
  }
  const bool custom = candidate.media_kind.is_custom();
  // Past this gate a plugin kind implies a policy that is not selective, so the NFO branches below
  // need no case for both.
  if (custom && policy.selective()) {
    return make_error(
        "replace blocked: selective Replace is not supported for this media kind yet");
  }

  // Selective policies: merge with the NFO on disk.
  Candidate working = candidate;
  std::optional<FieldOutcomes> outcomes;
  std::optional<nfo_parse::AppliedNfo> applied;
  NfoFieldSet patch_set;
  bool write_nfo = true;
  if (policy.selective()) {
    // The NFO is read again now, since it may differ from what the user compared. `applied` also
    // keeps the raw text that patch_nfo_fields edits later, so merge and patch work from the same
    // reading of the file.
    applied = nfo_parse::parse_applied_nfo_with_fields(video);
    if (!applied) return make_error(std::string(kNfoChanged));
    FieldMerge merge = merge_fields(applied->candidate, applied->present_fields, candidate, policy);
    patch_set = filter_fields_for_profile(merge.write_fields, in.profile, candidate);
    // With nothing to patch the NFO gets no step, but selected images are still written and the
    // outcomes still reported.
    write_nfo = !patch_set.empty();
    // The NFO is rendered from `working`; target paths and image URLs keep coming from the
    // unmerged `candidate`.
    working = std::move(merge.candidate);
    outcomes = std::move(merge.outcomes);
  }

  // Artwork: the cover first, then the poster's own URL or a cut of the cover.
  std::optional<std::string> cover;
  std::optional<std::string> poster;
  if (use_cover) {
    ASSIGN_OR_RETURN(cover, download(candidate.cover_url, provider, in.store));
  }
  // With neither a poster URL nor a cover, `poster` stays empty and its target is skipped without
  // an error.
  if (images.poster) {
    if (use_poster_url) {
      ASSIGN_OR_RETURN(poster, download(*candidate.poster_url, provider, in.store));
    } else if (cover) {
      ASSIGN_OR_RETURN(poster, cut_poster_from(*cover));
    }
  }

  // NFO bytes.
  std::string nfo_bytes;
  // `applied` is set whenever the policy is selective. If patch_set is empty the result goes
  // unused, because write_nfo is false.
  if (policy.selective()) {
    ASSIGN_OR_RETURN(nfo_bytes, patch_nfo_fields(applied->raw_text, working, patch_set));
  } else if (custom) {
    // A plugin kind's NFO comes from its plugin and must pass the plugin NFO
    // check before it replaces anything.
    const auto context = final_sidecar_context_from_replace_targets(
        *targets, policy, write_nfo, poster.has_value() && images.poster,
        images.fanart && cover.has_value());
    auto rendered =
        provider.make_nfo_with_context(working, plugin_api::naming::SidecarKind::MovieNfo, context);
    if (!rendered) {
      Error error = plugin_api::to_error(rendered.error());
      error.add_context(
          fmt::format("plugin make_nfo for `{}` failed during replace", provider.id()));
      return tl::unexpected(std::move(error));
    }
    nfo_bytes.assign(rendered->begin(), rendered->end());
    // The path the check names when it refuses the document: for Film.mkv, the Film.nfo in the
    // same folder.
    const std::string nfo_name = (std::filesystem::path(video).parent_path() /
                                  (library::file_stem_of(video).value_or("") + ".nfo"))
                                     .string();
    if (auto checked = apply::nfo_schema::validate_plugin_nfo_bytes(
            nfo_bytes, plugin_api::naming::SidecarKind::MovieNfo, nfo_name);
        !checked) {
      Error error = checked.error();
      error.add_context(
          fmt::format("plugin make_nfo response from `{}` failed validation", provider.id()));
      return tl::unexpected(std::move(error));
    }
  } else if (in.profile) {
    nfo::NfoFieldList fields = in.profile->nfo.included;
    ASSIGN_OR_RETURN(nfo_bytes, nfo::write_nfo_for_profile_apply_with_fields(working, fields));
  } else {
    // Regenerated from the candidate, not edited: an element only the old file had is gone
    // afterwards, whereas the selective patch keeps it.
    ASSIGN_OR_RETURN(nfo_bytes, nfo::write_nfo(working, library::file_stem_of(video).value_or("")));
  }

  // Write steps, one per target that gets new bytes.
  std::vector<PendingMutation> steps;
  for (const ReplaceTarget& target : *targets) {
    // Null means the target gets no step and its file is left alone. Otherwise it points into
    // nfo_bytes, `poster` or `cover`, which all outlive the loop.
    const std::string* bytes = nullptr;
    switch (target.kind) {
      case ReplaceTargetKind::Nfo:
        if (write_nfo) bytes = &nfo_bytes;
        break;
      case ReplaceTargetKind::Poster:
        if (poster && images.poster) bytes = &*poster;
        break;
      case ReplaceTargetKind::Fanart:
        // Fanart is the downloaded cover as it came, uncropped.
        if (cover && images.fanart) bytes = &*cover;
        break;
    }
    if (bytes == nullptr) continue;
    if (in.keep_existing_artwork && target.kind != ReplaceTargetKind::Nfo) {
      // No snapshot here: a create step only fills an empty path, so undoing it needs no earlier
      // bytes. The NFO is still replaced under this flag.
      steps.push_back(PendingMutation::create(target.path, *bytes));
      continue;
    }
    ASSIGN_OR_RETURN(std::optional<PriorFile> prior, snapshot_target(target.path));
    steps.push_back(PendingMutation::write(target.path, *bytes, std::move(prior)));
  }

  // Removal steps for the stale app-made sidecars.
  if (in.remove_stale) {
    // Neither call is given the policy, so what counts as stale does not depend on the fields or
    // images selected. Appending removals after the writes means old sidecars go only once the new
    // ones are in place.
    const OrderedPathSet keep = derive_layout_keep_paths(video, candidate, in.profile);
    for (const std::string& path :
         safe_stale_removal_paths(video, candidate.media_kind, *targets, keep, in.journal_dir)) {
      auto prior = snapshot_prior(path, kMaxSnapshotBytes);
      if (!prior) {
        Error error = prior.error();
        error.add_context(fmt::format("snapshot stale sidecar before removal: {}", path));
        return tl::unexpected(std::move(error));
      }
      // The file vanished after it was listed, so there is nothing to remove or restore.
      if (!*prior) continue;
      PendingMutation step = PendingMutation::remove(path, std::move(**prior));
      // Asked again as the file goes: one the user changed meanwhile stays.
      step.still_removable = [journal = in.journal_dir](const std::string& p) {
        return stale_sidecar_still_programs(journal, p);
      };
      steps.push_back(std::move(step));
    }
  }

  ASSIGN_OR_RETURN(std::vector<std::size_t> applied_steps,
                   execute_sidecar_rewrite(in.journal_dir, steps));
  ReplaceReport report;
  // The indexes can be fewer than the steps, as when a stale file changed during the run and was
  // kept.
  for (std::size_t index : applied_steps) {
    const PendingMutation& step = steps[index];
    if (step.kind == PendingMutation::Kind::Remove) {
      report.removed_stale_sidecars.push_back(step.path);
      continue;
    }
    report.overwritten.push_back(step.path);
    // Identified from the bytes in memory, not read back, so a change made to the file right after
    // the chain is not recorded as ours. Pushing to both lists in one pass keeps them parallel.
    report.written.push_back(journal::identify_sidecar_bytes(step.path, step.new_bytes));
  }
  report.field_outcomes = std::move(outcomes);
  return report;
}

// The identities in `written` are for callers in the program and are left out of the JSON.
json::OrderedValue to_json(const ReplaceReport& report) {
  auto paths = [](const std::vector<std::string>& list) {
    json::OrderedValue out = json::OrderedValue::array();
    for (const std::string& p : list) out.push_back(text::lossy_utf8(p));
    return out;
  };
  json::OrderedValue out = json::OrderedValue::object();
  out["overwritten"] = paths(report.overwritten);
  out["removed_stale_sidecars"] = paths(report.removed_stale_sidecars);
  out["field_outcomes"] =
      report.field_outcomes ? to_json(*report.field_outcomes) : json::OrderedValue(nullptr);
  return out;
}

}  // namespace quillery::replace
