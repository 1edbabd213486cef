// The profile commands of the page (list the profiles, choose the default,
// edit and reset the custom profile, store and reset path overrides) and the
// functions apply-side commands call to obtain the profile of an operation.
// Nothing is held in memory: every call reads settings.json afresh and builds
// the built-in profiles anew.
#pragma once

#include <optional>
#include <string_view>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/core/settings/settings.h"
#include "base/error/error.h"
#include "plugin-api/profile/profile.h"

namespace quillery::profiles {

using plugin_api::profile::Profile;

// The profile a loaded settings record gives for an optional id. Never fails:
// "custom" is the stored custom profile (or the default one); a built-in id
// is that profile with its stored override; an id that names no profile, and
// no id at all, fall back on plex-first (with plex-first's override only when
// no id was given).
Profile profile_from_settings(const settings::Settings& settings,
                              std::optional<std::string_view> id);

// The profile of one operation (preview, apply, Replace, manual edits): no id
// means the stored default profile; "custom" the stored or default custom
// profile; a built-in id that profile with its stored override, as
// list_output_profiles shows it. Unlike profile_from_settings, an id that
// names no profile fails ("unknown output profile: {id}"), as do a missing
// settings store and an unreadable settings file.
[[nodiscard]] Result<Profile> resolved_output_profile(commands::AppHandle& app,
                                                      std::optional<std::string_view> id);

// list_output_profiles, get_app_default_profile_id, set_app_default_profile_id,
// get_custom_output_profile, set_custom_output_profile,
// reset_custom_output_profile, set_output_profile_path_override and
// reset_output_profile_path_override; all run on the main thread.
void register_profile_commands(commands::Registry& registry);

}  // namespace quillery::profiles
