// Start-up: the set-up routine that creates the process-wide shared objects
// once, on the main thread, before the first command is served.
//
// The subsystems whose objects the set-up builds (provider registry, media
// kinds, plugin loader and manager, detection registry, install staging,
// local image access) enter through the small interfaces below, so that each
// plugs in its real part without the set-up's order and rules changing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/plugin/manifest.h"
#include "app/core/settings/settings_store.h"
#include "plugin-api/provider/provider.h"

namespace quillery::setup {

// A media kind as a plugin manifest declares it.
struct PluginKindDecl {
  std::string id;
  std::string display_name;
  std::optional<std::string> default_provider_id;
};

// One started plugin, as the plugin walk sees it. Destroying it drops its
// connection, which stops the plugin process.
class StartedPlugin {
 public:
  virtual ~StartedPlugin() = default;
  virtual std::string manifest_id() const = 0;
  // The plugin's folder (named in the duplicate-id warning).
  virtual std::filesystem::path directory() const = 0;
  // Ids of its provider proxies, in declaration order.
  virtual std::vector<std::string> provider_ids() const = 0;
  // Its media kinds, in declaration order.
  virtual std::vector<PluginKindDecl> media_kinds() const = 0;
  // Its validated manifest, when the plugin was started from one.
  virtual const plugin::manifest::Manifest* manifest() const { return nullptr; }
  // Its provider proxies, in declaration order (none for a plugin started
  // without a process).
  virtual std::vector<plugin_api::provider::SharedProvider> provider_proxies() const { return {}; }
};

// The provider registry while it is built: the built-in providers, then the
// providers of accepted plugins.
class ProviderRegistryBuilder {
 public:
  virtual ~ProviderRegistryBuilder() = default;
  // Ids of every provider registered so far, in registration order.
  virtual std::vector<std::string> list() const = 0;
  // Appends the plugin's provider proxies, in declaration order, after every
  // provider registered before.
  virtual void append_plugin_providers(StartedPlugin& plugin) = 0;
  // Shares the finished registry as application state.
  virtual void share(commands::AppHandle& app) = 0;
};

// The media-kind registry while it is built: movie, tv_episode, then the
// kinds of accepted plugins.
class MediaKindRegistryBuilder {
 public:
  virtual ~MediaKindRegistryBuilder() = default;
  // Adds the plugin's kind (with the plugin's default grouping); false, and
  // nothing changed, when the id is taken.
  virtual bool try_register(const StartedPlugin& plugin, const PluginKindDecl& kind) = 0;
  virtual void share(commands::AppHandle& app) = 0;
};

// The plugin side: the loader, the plugin manager and the detection registry.
class PluginSet {
 public:
  virtual ~PluginSet() = default;
  // Starts every installed plugin under `app_data_dir` and completes its
  // describe exchange; plugins that fail are logged and left out. Called on
  // the runtime while the main thread waits. Never fails as a whole.
  virtual std::vector<std::unique_ptr<StartedPlugin>> load(
      const std::filesystem::path& app_data_dir,
      const std::shared_ptr<settings::SettingsStore>& store) = 0;
  // Takes an accepted plugin (after its providers were appended): keeps a copy
  // of its manifest for the detection registry and its manager entry.
  virtual void accept(std::unique_ptr<StartedPlugin> plugin) = 0;
  // Shares the plugin manager over the accepted plugins (empty without any).
  virtual void share_plugin_manager(commands::AppHandle& app) = 0;
  // Shares the detection registry compiled from the accepted manifests in
  // load order.
  virtual void share_detection_registry(commands::AppHandle& app) = 0;
};

struct SetupCollaborators {
  // Removes preservation folders older than 24 hours (and those of
  // processes that are gone), once the start-up pass has settled the
  // re-tags; never fails.
  std::function<void(commands::AppHandle&)> cleanup_stale_preservation_handles;
  // TMDB, OMDb and TVMaze, reading their settings through the store when
  // there is one. The application handle already shares the secret store, so
  // the providers can read their stored API keys through it.
  std::function<std::unique_ptr<ProviderRegistryBuilder>(std::shared_ptr<settings::SettingsStore>,
                                                         commands::AppHandle&)>
      make_provider_registry;
  std::function<std::unique_ptr<MediaKindRegistryBuilder>()> make_media_kind_registry;
  std::function<std::unique_ptr<PluginSet>()> make_plugin_set;
  // Share an empty install staging and an empty local image allow-list.
  std::function<void(commands::AppHandle&)> share_install_staging;
  std::function<void(commands::AppHandle&)> share_local_image_access;
  // The platform's secret store for the API keys (the desktop's Secret
  // Service by default).
  std::function<void(commands::AppHandle&)> share_secret_store;
  // The installed plugins' reachability hosts for the plugin reachability
  // report (read from their manifests by default).
  std::function<void(commands::AppHandle&)> share_plugin_reachability_targets;

  // Minimal stand-ins: the built-in provider ids "tmdb", "omdb", "tvmaze",
  // the kinds movie and tv_episode, no plugins, no stale-folder sweep, no
  // staging or local-image access shared; the real secret store and plugin
  // reachability targets. The app's wiring replaces the stand-ins with the
  // real parts.
  static SetupCollaborators defaults();
};

// The set-up routine. Runs once, on the main thread; always succeeds. In
// order: installs the log ring as the only sink (level Info when that
// succeeds), runs the start-up pass (startup::settle_interrupted_work),
// sweeps stale preservation folders, resolves the data directory
// (without one: a warning, no settings store, no plugins), shares the
// settings store, builds the registries, loads and walks the plugins, then
// shares registries, plugin manager, detection registry, staging and image
// allow-list in that order.
void setup_app(commands::AppHandle& app, const SetupCollaborators& collaborators);
void setup_app(commands::AppHandle& app);

}  // namespace quillery::setup
