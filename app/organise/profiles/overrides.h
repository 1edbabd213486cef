// Per-profile path overrides (new video templates for a built-in profile,
// with its NFO and artwork templates moved along from the old video folders
// to the new ones), the custom profile's validation and the output folder of
// an apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "plugin-api/profile/profile.h"

namespace quillery::profiles {

using plugin_api::profile::NamingTemplateSpec;
using plugin_api::profile::Profile;

// The text before the last "/" of a template, empty without one.
std::string template_dir(std::string_view text);

// Moves a template from the old folder to the new one when it is that folder
// or lies inside it (plain byte comparison of template texts).
std::string rebase_prefix(std::string_view text, std::string_view old_dir,
                          std::string_view new_dir);

// Moves a template named after the old video template (a plain text prefix)
// to the new video template; otherwise re-bases it from the old video's
// folder to the new one.
std::string rebase_file_template(std::string_view text, std::string_view old_video,
                                 std::string_view new_video);

// The profile with the override's two video templates and its sidecar
// templates re-based (unchanged without an override). Each sidecar template
// moves once: a layout nested inside the old one is not moved down twice.
Profile apply_path_override(Profile profile,
                            const std::optional<NamingTemplateSpec>& override_spec);

// The checks a custom profile must pass before it is stored; the first
// failure is reported ("movie template: unclosed template token", ...).
[[nodiscard]] Status validate_custom_profile(const Profile& profile);

// The output root of an apply: the given folder unchanged, else the parent
// folder of the first source path ("." when that path has no parent at all).
[[nodiscard]] Result<std::filesystem::path> resolve_out_dir(
    const std::optional<std::string>& out_dir, const std::vector<std::string>& src_paths);

}  // namespace quillery::profiles
