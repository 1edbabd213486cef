// Looking up what a command needs of the shared state, with the two
// messages a command gives when the data directory was not resolved.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/core/commands/app_handle.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"

namespace quillery::commands {

// The shared settings store, or the error "settings unavailable: app data
// dir was not resolved at startup" when the set-up found no data directory.
[[nodiscard]] Result<std::shared_ptr<settings::SettingsStore>> require_settings_store(
    const AppHandle& app);

// The settings as settings.json holds them now (read without the store's
// lock): require_settings_store's error, or the read error.
[[nodiscard]] Result<settings::Settings> load_stored_settings(const AppHandle& app);

// The data directory as the shell resolves it now, or the error
// "app data dir unavailable: {reason}".
[[nodiscard]] Result<std::filesystem::path> require_app_data_dir(const AppHandle& app);

}  // namespace quillery::commands
