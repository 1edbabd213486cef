// The hand edit of an applied item's metadata: one in-place Replace run
// under a policy chosen here, so that an item with sidecars never gets its
// artwork fetched again and an item without an NFO gets a complete set
// (journaled as a record of its own, so the edit can be undone).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/organise/replace/apply.h"
#include "app/organise/replace/policy.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "plugin-api/provider/provider.h"

namespace quillery::manual_edit {

using plugin_api::Candidate;
using plugin_api::profile::Profile;

// Every text field of the NFO but the rating.
replace::NfoFieldSet all_text_fields();

// Whether "{stem}.nfo" or "movie.nfo" exists beside the video (links
// followed; a folder of that name counts).
bool nfo_already_exists(std::string_view video);

struct ManualEditInputs {
  std::vector<std::string> src_paths;
  Candidate candidate;
  Profile profile;
  std::optional<std::string> journal_dir;
  const settings::SettingsStore* store = nullptr;
  std::optional<std::string> scanned_kind_id;
};

// Failures: "manual edit blocked: title is required", "manual edit blocked:
// expected exactly one source video, got {n}", "manual edit blocked: source
// video missing ({path})", "manual edit blocked: {gate reason}" and "manual
// edit apply failed" (the cause only as inner context). The "manual" undo
// record (items without an NFO) lists only the files the run created.
[[nodiscard]] Result<replace::ReplaceReport> apply_manual_metadata(
    const ManualEditInputs& inputs, const plugin_api::provider::MetadataProvider& provider);

// apply_manual_metadata (file-changing, pool task).
void register_manual_edit_commands(commands::Registry& registry);

}  // namespace quillery::manual_edit
