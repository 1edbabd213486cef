// The in-place Replace of one applied item's sidecars: the gates checked
// again, the artwork downloaded (or the poster cut from the cover), the NFO
// rendered or patched, every touched file snapshotted, and then one ordered
// chain of atomic writes and stale removals that is undone on failure.
// Nothing on disk changes before the chain runs. Replace writes no undo
// record of its own; the records that list a file it rewrote get that
// file's new identity as the chain's last step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/organise/journal/record.h"
#include "app/organise/replace/policy.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"

namespace quillery::replace {

struct ReplaceReport {
  std::vector<std::string> overwritten;
  // What was written at each path of `overwritten`, in its order.
  std::vector<journal::SidecarIdentity> written;
  std::vector<std::string> removed_stale_sidecars;
  std::optional<FieldOutcomes> field_outcomes;  // selective policies only
};

struct ReplaceInputs {
  std::vector<std::string> src_paths;
  Candidate candidate;
  SelectionPolicy policy;
  std::optional<Profile> profile;
  std::optional<std::string> journal_dir;
  const settings::SettingsStore* store = nullptr;
  // Stale sidecars are removed by Replace, never by the manual metadata edit.
  bool remove_stale = true;
  // The poster and fanart are written only where nothing is at their paths
  // (the manual metadata edit): an image already there is the user's (or an
  // earlier apply's) and is neither replaced nor reported.
  bool keep_existing_artwork = false;
};

// Blocking: downloads and file work run on the calling thread. Failures
// begin "replace blocked: " (gates), are a download's or the cover cut's
// message, a snapshot's, or the chain's.
[[nodiscard]] Result<ReplaceReport> apply_replace_sidecars_with_policy_profile_journal_and_settings(
    const ReplaceInputs& inputs, const plugin_api::provider::MetadataProvider& provider);

// The poster cut from a downloaded cover as an apply cuts it: "decode cover
// image" or "encode poster" over the codec's error.
[[nodiscard]] Result<std::string> cut_poster_from(const std::string& cover);

// Keys "overwritten", "removed_stale_sidecars", "field_outcomes" (always;
// null without outcomes). Paths with invalid UTF-8 replaced.
json::OrderedValue to_json(const ReplaceReport& report);

}  // namespace quillery::replace
