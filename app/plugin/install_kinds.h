// The installed plugins as the media-kind commands read them: one plugin's
// manifest, from its folder, for the per-kind default-provider and setting
// commands.
#pragma once

#include <memory>

#include "app/core/commands/app_handle.h"
#include "app/metadata/media_kinds/media_kinds.h"

namespace quillery::plugin::install {

// Reads through read_installed_manifest; the error is the installer's text.
std::shared_ptr<media_kinds::InstalledPluginManifests> make_installed_plugin_manifests();

// Shares the reader above in the application state.
void share_installed_plugin_manifests(commands::AppHandle& app);

}  // namespace quillery::plugin::install
