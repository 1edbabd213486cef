/*
 * Turns a missing store or data directory into an error result for the command that needed it.
 */
#include "app/core/commands/state.h"

#include <utility>

#include <fmt/format.h>

namespace quillery::commands {

Result<std::shared_ptr<settings::SettingsStore>> require_settings_store(const AppHandle& app) {
  auto store = app.try_state<settings::SettingsStore>();
  if (!store) return make_error(std::string(settings::kSettingsUnavailable));
  return store;
}

Result<settings::Settings> load_stored_settings(const AppHandle& app) {
  // The store only supplies the directory here and the file is read afresh, so this fails without
  // a store even where require_app_data_dir would succeed.
  auto store = require_settings_store(app);
  if (!store) return tl::unexpected(std::move(store).error());
  return settings::load_settings((*store)->app_data_dir());
}

Result<std::filesystem::path> require_app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return make_error(fmt::format("app data dir unavailable: {}", dir.error().message()));
  return dir;
}

}  // namespace quillery::commands
