/*
 * Applies hand-edited metadata to one video already in the library, as a single Replace run whose
 * policy depends on whether an NFO is there and on the media kind. The command handler parses the
 * page's arguments, audits the start, looks up provider, profile, journal folder and settings
 * store, and passes them on in a ManualEditInputs. apply_manual_metadata then checks the input,
 * reads the gate of a plan, runs the apply and, for an item that had no NFO, stores an undo
 * record. What is on disk has to be noted before the apply, since the apply creates those same
 * files.
 */
#include "app/organise/manual_edit/manual_edit.h"

#include <cerrno>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/organise/journal/audit.h"
#include "app/organise/journal/record.h"
#include "app/library/local_images.h"
#include "app/library/nfo_reader.h"
#include "app/organise/manual_edit/command_support.h"
#include "app/organise/profiles/commands.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/plan.h"
#include "app/organise/replace/targets.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::manual_edit {

namespace {

using replace::NfoField;
using replace::SelectionPolicy;

// Stored in the undo record in place of the candidate's own provider, so a hand edit can be told
// from other records.
constexpr std::string_view kRecordProvider = "manual";
constexpr std::string_view kRecordProviderName = "Manual edit";

}  // namespace

replace::NfoFieldSet all_text_fields() {
  // A field left out of this set keeps its on-disk text when an NFO is patched: with PG in the
  // file and R in the candidate, PG stays.
  return {NfoField::Title,  NfoField::Year,     NfoField::Premiered, NfoField::Runtime,
          NfoField::Plot,   NfoField::Director, NfoField::Studio,    NfoField::Actors,
          NfoField::Tags,   NfoField::Season,   NfoField::Episode,   NfoField::ShowTitle,
          NfoField::TmdbId, NfoField::ImdbId};
}

bool nfo_already_exists(std::string_view video) {
  for (const std::string& path : nfo_parse::candidate_nfo_paths(video)) {
    // Every failed stat counts as absent here, a denied one too, so apply_manual_metadata rules
    // out unreadable paths before it relies on the answer.
    if (fs::stat_path(path)) return true;
  }
  return false;
}

Result<replace::ReplaceReport> apply_manual_metadata(
    const ManualEditInputs& in, const plugin_api::provider::MetadataProvider& provider) {
  if (in.candidate.title.empty()) return make_error("manual edit blocked: title is required");
  // The front() below needs this check: on an empty list it would be undefined behaviour.
  if (in.src_paths.size() != 1) {
    return make_error(fmt::format("manual edit blocked: expected exactly one source video, got {}",
                                  in.src_paths.size()));
  }
  const std::string& video = in.src_paths.front();
  if (!fs::stat_path(video)) {
    return make_error(
        fmt::format("manual edit blocked: source video missing ({})", text::lossy_utf8(video)));
  }
  // An NFO whose status cannot be read is no missing one: the full set would
  // be written over it.
  for (const std::string& path : nfo_parse::candidate_nfo_paths(video)) {
    auto st = fs::stat_path(path);
    // ENOENT and ENOTDIR both prove that nothing is at the path. Another error, such as EACCES,
    // leaves that open, so the edit stops.
    if (!st && st.error().os_errno() != ENOENT && st.error().os_errno() != ENOTDIR) {
      return make_error(fmt::format("manual edit blocked: {}", st.error().message()));
    }
  }
  // Asked before the apply: once the run has written an NFO the answer would be true, and no undo
  // record would be stored.
  const bool had_nfo = nfo_already_exists(video);

  Candidate chosen = in.candidate;
  SelectionPolicy policy;  // replace_all
  // Three cases. Without an NFO the default policy stands and the image URLs stay. With one, a
  // built-in kind has its text fields patched and both images switched off, while a custom kind
  // keeps the default policy but loses its image URLs.
  if (had_nfo && !chosen.media_kind.is_custom()) {
    policy.mode = SelectionPolicy::Mode::SelectedFields;
    policy.fields = all_text_fields();
    policy.images = {false, false};
  } else if (had_nfo) {
    // A plugin kind's item keeps its artwork: no image URL reaches Replace.
    chosen.cover_url.clear();
    chosen.poster_url.reset();
  }

  const std::optional<Profile> profile = in.profile;
  // Only the plan's gate is used. The apply further down gets the same candidate, policy and
  // profile again, so a change to one call has to be made in the other, or the gate would judge a
  // different run.
  const replace::ReplacePlan plan = replace::build_replace_plan_with_policy_profile_and_journal(
      in.src_paths, chosen, provider, policy, profile, in.journal_dir);
  if (plan.gate != replace::ReplaceGate::Allowed) {
    return make_error(fmt::format("manual edit blocked: {}", plan.gate_reason.value_or("")));
  }

  // What is already at the targets is the user's (or an earlier apply's):
  // the record of this edit claims only the files it creates, so undoing the
  // edit never deletes them.
  replace::OrderedPathSet existing;
  if (auto targets = replace::derive_targets(video, chosen, profile)) {
    for (const replace::ReplaceTarget& t : *targets) {
      // lstat does not follow links, so a symbolic link whose target is gone still counts as
      // occupying its name.
      if (fs::lstat_path(t.path)) existing.insert(t.path);
    }
  }

  replace::ReplaceInputs inputs;
  inputs.src_paths = in.src_paths;
  inputs.candidate = chosen;
  inputs.policy = policy;
  inputs.profile = profile;
  inputs.journal_dir = in.journal_dir;
  inputs.store = in.store;
  inputs.remove_stale = false;
  // A hand edit never replaces artwork: an item without an NFO gets images
  // only where none is.
  inputs.keep_existing_artwork = true;
  auto report =
      replace::apply_replace_sidecars_with_policy_profile_journal_and_settings(inputs, provider);
  if (!report) {
    Error error = std::move(report).error();
    error.add_context("manual edit apply failed");
    return tl::unexpected(std::move(error));
  }

  // The record built here holds paths and identities but no earlier contents, so it could not
  // bring back the old text of a patched NFO.
  if (!had_nfo && in.journal_dir) {
    journal::UndoRecord record;
    record.provider_id = std::string(kRecordProvider);
    record.provider_name = std::string(kRecordProviderName);
    record.candidate_title = in.candidate.title;
    for (const journal::SidecarIdentity& written : report->written) {
      if (existing.contains(written.path)) continue;
      // Both lists grow together, so the same index means the same file in each; a skipped file
      // has to be missing from both.
      record.sidecars.push_back(written.path);
      record.sidecar_identities.push_back(written);
    }
    record.scanned_kind_id = in.scanned_kind_id;
    record.sidecar_ref_schema_version = 1;
    // The edit stands even when its record cannot be stored.
    if (auto stored = journal::record_apply(*in.journal_dir, std::move(record)); !stored) {
      LOG_WARN("manual edit of {} cannot be undone: its undo record was not stored: {}",
               text::lossy_utf8(video), stored.error().chain());
    }
  }
  return report;
}

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

json::Value path_list(const std::vector<std::string>& paths) {
  json::Value out = json::Value::array();
  // File names are raw bytes while JSON text is UTF-8, so an invalid name is altered here. The
  // result is for the audit log, not for opening files.
  for (const std::string& p : paths) out.push_back(text::lossy_utf8(p));
  return out;
}

json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

Reply apply_manual_metadata_command(AppHandle& app, const Args& args) {
  // All arguments are parsed before the first audit entry, so a malformed call leaves no trace in
  // the log.
  auto src_paths = args.required<std::vector<std::string>>("srcPaths");
  if (!src_paths) return commands::error_reply(src_paths.error());
  auto candidate = args.required<Candidate>("candidate");
  if (!candidate) return commands::error_reply(candidate.error());
  auto profile_id = args.optional<std::string>("profileId");
  if (!profile_id) return commands::error_reply(profile_id.error());
  auto scanned = args.optional<std::string>("scannedKindId");
  if (!scanned) return commands::error_reply(scanned.error());

  json::Value start = json::Value::object();
  start["src_path_count"] = src_paths->size();
  // The log gets only whether the image URLs are set, not the URLs themselves.
  start["has_cover_url"] = !candidate->cover_url.empty();
  start["has_poster_url"] = candidate->poster_url.has_value();
  start["media_kind"] = json::to_free(plugin_api::to_json(candidate->media_kind));
  start["provider_id"] = candidate->provider_id;
  start["profile_id"] = optional_text(*profile_id);
  start["scanned_kind_id"] = optional_text(*scanned);
  // Refusals between here and the apply (provider, profile, store) return without a closing entry,
  // so a start may stand alone in the log.
  audit_log::record(app, "apply_manual_metadata.start", start);

  auto provider = providers::shared_registry(app)->get(candidate->provider_id);
  if (!provider) {
    return Reply::message(fmt::format("unknown provider: {}", candidate->provider_id));
  }
  // A view into profile_id, which has to stay alive until the profile is resolved.
  std::optional<std::string_view> id;
  if (*profile_id) id = **profile_id;
  auto profile = profiles::resolved_output_profile(app, id);
  if (!profile) return commands::error_reply(profile.error());
  ManualEditInputs inputs;
  inputs.journal_dir = journal::resolve_journal_dir(app);
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  // The inputs only borrow the store through a plain pointer; `store` stays in scope until the
  // apply has returned.
  inputs.store = store->get();
  // Copied, not moved, because the paths are needed again after the apply.
  inputs.src_paths = *src_paths;
  inputs.candidate = std::move(*candidate);
  inputs.profile = std::move(*profile);
  inputs.scanned_kind_id = *scanned;

  auto report = apply_manual_metadata(inputs, *provider);
  if (!report) {
    json::Value details = json::Value::object();
    details["error"] = report.error().message();
    audit_log::record(app, "apply_manual_metadata.error", details);
    return commands::error_reply(report.error());
  }
  json::Value success = json::Value::object();
  success["overwritten"] = path_list(report->overwritten);
  success["removed_stale_sidecars"] = path_list(report->removed_stale_sidecars);
  audit_log::record(app, "apply_manual_metadata.success", success);
  local_image::register_existing_applied_images_for_sources(app, *src_paths);
  return Reply::value(replace::to_json(*report));
}

}  // namespace

void register_manual_edit_commands(commands::Registry& registry) {
  add_file_changing_command(registry, "apply_manual_metadata", &apply_manual_metadata_command);
}

}  // namespace quillery::manual_edit
