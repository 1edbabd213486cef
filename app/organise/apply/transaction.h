// One in-process apply of a chosen candidate to the videos of one queue
// item, all or nothing: plan, refuse on conflicts, download the artwork,
// render the NFO texts, create the folders, move the videos, write the
// sidecars as new files and journal the apply. A failure after the first
// change rolls everything back (the rollback itself never stops on an
// error). Also the report of what an apply did, which is the reply of the
// apply commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/organise/journal/listing.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/profile/profile.h"
#include "plugin-api/provider/provider.h"
#include "plugin-api/types/candidate.h"

namespace quillery::apply {

// What one apply did. JSON keys in member order; journal_warning and
// record_id are written only when present.
struct AppliedReport {
  std::string base_name;
  // The first planned movie or episode NFO (written or kept); "" when none.
  std::string nfo_path;
  // Written sidecars ending in "-poster.jpg", "-fanart.jpg", "/poster.jpg"
  // or "/fanart.jpg", in write order.
  std::vector<std::string> images;
  // The destination of every moved video, in move order.
  std::vector<std::string> renamed;
  // Present only when the apply stands but was not journaled.
  std::optional<std::string> journal_warning;
  // The stored undo record's id.
  std::optional<std::string> record_id;
  bool operator==(const AppliedReport&) const = default;
};

json::OrderedValue to_json(const AppliedReport& report);
// The four list and text keys are required; the two optional ones may be
// absent or null; other keys are ignored.
[[nodiscard]] Status read_into(const json::Value& v, AppliedReport& out);

// The per-call settings of one transaction.
struct ApplyOptions {
  // Handed to the artwork downloads (proxy setting); may be null.
  const settings::SettingsStore* settings = nullptr;
  // The undo journal; none when it could not be resolved.
  std::optional<std::string> journal_dir;
  std::optional<std::string> batch_id;
  std::optional<std::string> scanned_kind_id;
  // Without a journal record the apply is rolled back and fails.
  bool require_undoable = false;
  // The destinations earlier items of the same batch created: a plan that
  // would create one of them again is refused before anything is touched,
  // and a successful apply adds its videos and new sidecars.
  journal::PathSet* taken_by_batch = nullptr;
};

// The conflict of a batch item whose destination an earlier item of the
// batch took: "Another item of this batch already applied to: {path}".
std::string taken_by_batch_conflict(std::string_view path);

// Runs the transaction. Failures by their outermost message: "source file
// not found: {path}" and "source is not a file: {path}" (checked first, so
// nothing at all is created), "create out dir failed: {cause}", "apply
// blocked: {conflicts joined by "; "}", the download and crop messages,
// "host profile NFO writer reached for plugin-declared kind `{}`", "read
// undo journal to classify app-managed sidecars failed: {cause}", "record
// operation intent failed: {cause}" (nothing touched beyond the output
// folder so far); "create dir {dir} failed: {cause}", the move's message,
// "internal: poster sidecar planned but no cover bytes available",
// "internal: fanart sidecar planned but no cover bytes available", the
// sidecar write's message, and with `require_undoable` "apply succeeded but
// undo journal could not be persisted; changes have been rolled back: {}"
// or "apply succeeded but journal directory is unavailable; changes have
// been rolled back" (each after the rollback). When the rollback cannot put
// everything back, the message goes on with " (rollback incomplete; not
// restored: {paths})" and the apply's intent stays open, so the next start
// tries again.
//
// With a journal folder, a durable intent naming every planned move, folder
// and new file is written before the first change and removed with the
// commit of the undo record (whose id it reserves), so the start-up pass
// (recovery.h) can reverse an apply that a crash cut short.
[[nodiscard]] Result<AppliedReport> apply_candidate_with_profile_and_settings(
    const std::filesystem::path& out_dir, const std::vector<std::string>& src_paths,
    const plugin_api::Candidate& candidate, const plugin_api::provider::MetadataProvider& provider,
    const plugin_api::profile::Profile& profile, const ApplyOptions& options);

}  // namespace quillery::apply
