/*
 * Turns a settings store that was not placed, or a data directory that cannot be resolved, into an
 * error with a readable message that a command can reply with.
 */
#include "app/commands/state.h"

#include <fmt/format.h>

namespace quillery::commands {

Result<std::shared_ptr<settings::SettingsStore>> require_settings_store(const AppHandle& app) {
  auto store = app.try_state<settings::SettingsStore>();
  if (!store) return make_error(std::string(settings::kSettingsUnavailable));
  return store;
}

Result<std::filesystem::path> require_app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return make_error(fmt::format("app data dir unavailable: {}", dir.error().message()));
  return dir;
}

}  // namespace quillery::commands
