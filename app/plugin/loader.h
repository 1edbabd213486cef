// The plugin loader: at start-up, every folder of the data directory's
// `plugins` folder is read (manifest, declared executable), its child is
// started with the plugin environment and answers the describe handshake.
// A plugin that fails a step is logged and left out; the others load.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/plugin/connection.h"
#include "app/plugin/manifest.h"
#include "app/core/settings/settings_store.h"

namespace quillery::plugin::loader {

inline constexpr std::string_view kLogTarget = "quillery_lib::plugin::loader";
inline constexpr std::uint32_t kSupportedSchemaVersion = 1;

struct LoaderOptions {
  std::chrono::milliseconds describe_timeout{5000};
  connection::ConnectionOptions connection;
};

// The plugin's current connection, shared by everything that talks to the
// plugin; the lock is held only to copy or swap the reference.
struct ConnectionSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<connection::PluginConnection> connection;

  std::shared_ptr<connection::PluginConnection> current() const {
    std::shared_lock lock(mutex);
    return connection;
  }
};

// What the plugin manager keeps for one loaded plugin.
struct PluginManagerEntry {
  manifest::Manifest manifest;
  std::filesystem::path directory;
  std::shared_ptr<connection::CapabilityRouter> router;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<ConnectionSlot> slot;
};

// One started plugin. Dropping the last holder of its slot stops the child.
struct LoadedPlugin {
  PluginManagerEntry entry;
};

// The plugin environment from the stored network proxy setting, read fresh:
// QUILLERY_NETWORK_PROXY_MODE ("system", "none" or "custom"), then for
// "custom" QUILLERY_NETWORK_PROXY_URL as stored. Failure: "read network
// proxy settings: {error}".
[[nodiscard]] tl::expected<connection::EnvPairs, std::string> plugin_network_proxy_env(
    const settings::SettingsStore& store);

// Sends "describe" with {} and checks that the plugin speaks schema 1.
[[nodiscard]] tl::expected<void, std::string> do_describe_handshake(
    connection::PluginConnection& connection,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Loads the plugin in `directory`, or the failure's text ("read …",
// "parse …", "declared binary …", "spawn: …", "describe …",
// "schema_version mismatch: …"). No child outlives a failed load.
[[nodiscard]] tl::expected<LoadedPlugin, std::string> load_one(
    const std::filesystem::path& directory, const std::shared_ptr<settings::SettingsStore>& store,
    const LoaderOptions& options = {});

// Loads every plugin under `app_data_dir`/plugins, one after another, in
// listing order. Never fails: every problem is logged.
std::vector<LoadedPlugin> init(const std::filesystem::path& app_data_dir,
                               const std::shared_ptr<settings::SettingsStore>& store,
                               const LoaderOptions& options = {});

}  // namespace quillery::plugin::loader
