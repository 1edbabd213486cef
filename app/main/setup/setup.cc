/*
 * Brings the application up in one fixed sequence and leaves its shared objects on the application
 * handle. Collaborators left unset are first filled from minimal defaults, then the settings store
 * and the registries are built, and a runtime thread loads the plugins while the main thread
 * waits. The walk checks each loaded plugin against the provider and manifest ids already taken,
 * and either drops it or hands it to the plugin set. Sharing of the registries comes last, so what
 * is published already contains the accepted plugins. A missing data directory leaves the store
 * pointer null and skips loading, but the remaining steps still run.
 */
#include "app/main/setup/setup.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "app/organise/startup/startup.h"
#include "app/support/diagnostics/ring_logger.h"
#include "app/net/secrets/secret_store.h"
#include "app/core/runtime/runtime.h"
#include "app/plugin/install.h"
#include "app/plugin/reachability.h"
#include "base/log/log.h"

namespace quillery::setup {

namespace {

// Keeps id strings only, which is all the plugin walk needs to detect a collision. Sharing
// publishes nothing.
class BuiltinProviderIds final : public ProviderRegistryBuilder {
 public:
  std::vector<std::string> list() const override { return ids_; }
  void append_plugin_providers(StartedPlugin& plugin) override {
    // The list comes back by value and lives for the whole loop, so moving strings out of it
    // leaves the plugin untouched.
    for (auto& id : plugin.provider_ids()) ids_.push_back(std::move(id));
  }
  void share(commands::AppHandle&) override {}

 private:
  std::vector<std::string> ids_{"tmdb", "omdb", "tvmaze"};
};

class BuiltinKindIds final : public MediaKindRegistryBuilder {
 public:
  bool try_register(const StartedPlugin&, const PluginKindDecl& kind) override {
    // The first registration of an id wins: a plugin kind "movie" is refused at once because the
    // list starts with it.
    if (std::find(ids_.begin(), ids_.end(), kind.id) != ids_.end()) return false;
    ids_.push_back(kind.id);
    return true;
  }
  void share(commands::AppHandle&) override {}

 private:
  std::vector<std::string> ids_{"movie", "tv_episode"};
};

// Loads nothing, so the walk has no plugin to pass to accept.
class NoPlugins final : public PluginSet {
 public:
  std::vector<std::unique_ptr<StartedPlugin>> load(
      const std::filesystem::path&, const std::shared_ptr<settings::SettingsStore>&) override {
    return {};
  }
  void accept(std::unique_ptr<StartedPlugin>) override {}
  void share_plugin_manager(commands::AppHandle&) override {}
  void share_detection_registry(commands::AppHandle&) override {}
};

// Runs the plugin loader on the runtime and blocks the calling (main)
// thread until it is done. A loader that throws counts as one that loaded
// nothing.
std::vector<std::unique_ptr<StartedPlugin>> load_plugins_on_runtime(
    PluginSet& plugins, const std::filesystem::path& dir,
    const std::shared_ptr<settings::SettingsStore>& store) {
  // The task captures these locals by reference, so this function must not return before the task
  // has set done.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::vector<std::unique_ptr<StartedPlugin>> loaded;
  runtime::spawn([&] {
    std::vector<std::unique_ptr<StartedPlugin>> result;
    try {
      result = plugins.load(dir, store);
    } catch (const std::exception& e) {
      LOG_ERROR("plugin loader failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("plugin loader failed with a non-standard exception");
    }
    // The lock is held across the notification: the waiter cannot leave its wait and destroy the
    // condition variable until notify_all has returned.
    std::lock_guard lock(mutex);
    loaded = std::move(result);
    done = true;
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  // Testing done covers both a task that finished before the wait began and a spurious wake-up.
  finished.wait(lock, [&] { return done; });
  return loaded;
}

// The three skip rules of the plugin walk, in load order.
void walk_plugins(std::vector<std::unique_ptr<StartedPlugin>> loaded,
                  ProviderRegistryBuilder& providers, MediaKindRegistryBuilder& kinds,
                  PluginSet& plugins) {
  // Seeded with the ids already registered, so a plugin is checked against built-in providers and
  // earlier plugins alike.
  std::set<std::string> taken_provider_ids;
  for (auto& id : providers.list()) taken_provider_ids.insert(std::move(id));
  std::set<std::string> accepted_manifest_ids;

  for (auto& plugin : loaded) {
    const std::string manifest_id = plugin->manifest_id();
    // Only accepted plugins enter this set, so one skipped for a provider collision does not block
    // a later plugin with the same manifest id.
    if (accepted_manifest_ids.count(manifest_id) != 0) {
      LOG_WARN(
          "duplicate plugin manifest id `{}`; skipping the whole plugin (the first one with this "
          "id "
          "wins). Rename `{}/manifest.json`'s id field.",
          manifest_id, plugin->directory().string());
      plugin.reset();  // stops its process
      continue;
    }

    const std::vector<std::string> provider_ids = plugin->provider_ids();
    // All ids are checked before any is recorded. A plugin offering "fine" and "tmdb" is dropped
    // whole, and "fine" stays free for a later plugin.
    auto collision =
        std::find_if(provider_ids.begin(), provider_ids.end(),
                     [&](const std::string& id) { return taken_provider_ids.count(id) != 0; });
    if (collision != provider_ids.end()) {
      LOG_WARN(
          "plugin `{}` provider id `{}` collides with an existing provider; skipping the whole "
          "plugin. "
          "Rename in its manifest, or wait for `replaces` (post-v1).",
          manifest_id, *collision);
      plugin.reset();
      continue;
    }

    taken_provider_ids.insert(provider_ids.begin(), provider_ids.end());
    providers.append_plugin_providers(*plugin);
    for (const PluginKindDecl& kind : plugin->media_kinds()) {
      // A taken kind costs the plugin only that declaration; its providers and other kinds stay
      // registered.
      if (!kinds.try_register(*plugin, kind)) {
        LOG_WARN(
            "plugin `{}` declares media_kind `{}` but it's already registered; skipping the "
            "plugin's "
            "declaration to keep the host tab in place.",
            manifest_id, kind.id);
      }
    }
    accepted_manifest_ids.insert(manifest_id);
    // Ownership moves away here, so this comes after the last use of the plugin and leaves a null
    // entry in loaded.
    plugins.accept(std::move(plugin));
  }
}

}  // namespace

SetupCollaborators SetupCollaborators::defaults() {
  SetupCollaborators c;
  c.cleanup_stale_preservation_handles = [](commands::AppHandle&) {};
  c.make_provider_registry = [](std::shared_ptr<settings::SettingsStore>, commands::AppHandle&) {
    return std::make_unique<BuiltinProviderIds>();
  };
  c.make_media_kind_registry = [] { return std::make_unique<BuiltinKindIds>(); };
  c.make_plugin_set = [] { return std::make_unique<NoPlugins>(); };
  c.share_install_staging = [](commands::AppHandle&) {};
  c.share_local_image_access = [](commands::AppHandle&) {};
  c.share_secret_store = [](commands::AppHandle& app) {
    // Registered under the interface type, so lookups ask for SecretStore whichever implementation
    // is behind it.
    app.manage<secrets::SecretStore>(std::make_shared<secrets::SecretServiceStore>());
  };
  c.share_plugin_reachability_targets = &plugin::install::share_reachability_targets;
  return c;
}

void setup_app(commands::AppHandle& app) { setup_app(app, SetupCollaborators::defaults()); }

void setup_app(commands::AppHandle& app, const SetupCollaborators& given) {
  // Unset entries fall back to the minimal stand-ins.
  SetupCollaborators c = given;
  // Works on a copy, so the caller's set is not altered. Filling the gaps up front matters because
  // calling an empty std::function throws.
  const SetupCollaborators fallback = SetupCollaborators::defaults();
  if (!c.cleanup_stale_preservation_handles)
    c.cleanup_stale_preservation_handles = fallback.cleanup_stale_preservation_handles;
  if (!c.make_provider_registry) c.make_provider_registry = fallback.make_provider_registry;
  if (!c.make_media_kind_registry) c.make_media_kind_registry = fallback.make_media_kind_registry;
  if (!c.make_plugin_set) c.make_plugin_set = fallback.make_plugin_set;
  if (!c.share_install_staging) c.share_install_staging = fallback.share_install_staging;
  if (!c.share_local_image_access) c.share_local_image_access = fallback.share_local_image_access;
  if (!c.share_secret_store) c.share_secret_store = fallback.share_secret_store;
  if (!c.share_plugin_reachability_targets)
    c.share_plugin_reachability_targets = fallback.share_plugin_reachability_targets;

  // 1. The log ring first, so every later step reaches it.
  diagnostics::install_ring_logger();

  // 2. The work a crash cut short, by the start-up pass (the interrupted
  // rewrites, then the journal's open intents, then the re-tags; no record
  // is read for the others: the shell starts the journal warm once the page
  // has loaded), then preservation folders older than a day.
  startup::settle_interrupted_work(app);
  c.cleanup_stale_preservation_handles(app);

  // 3. The data directory; without it nothing is persisted and no plugin runs.
  std::optional<std::filesystem::path> data_dir;
  // Failure is not fatal: data_dir stays empty, and the later steps test it instead of resolving
  // the directory again.
  if (auto resolved = app.app_data_dir()) {
    data_dir = *resolved;
  } else {
    LOG_WARN("app_data_dir unavailable ({}); persistence + plugin loading disabled",
             resolved.error().message());
  }

  // 4. The settings store (shared object 1).
  std::shared_ptr<settings::SettingsStore> store;
  if (data_dir) {
    store = std::make_shared<settings::SettingsStore>(*data_dir);
    app.manage(store);
  }
  // Must precede the provider registry factory, which receives the handle and may look the secret
  // store up while it builds.
  c.share_secret_store(app);

  // 5.–7. Registries with their built-in entries.
  auto providers = c.make_provider_registry(store, app);
  auto kinds = c.make_media_kind_registry();
  auto plugins = c.make_plugin_set();

  // 8. Plugins.
  if (data_dir) plugin::install::recover_interrupted_installs(*data_dir / "plugins");
  if (data_dir) {
    walk_plugins(load_plugins_on_runtime(*plugins, *data_dir, store), *providers, *kinds, *plugins);
  }

  // 9. The remaining shared objects, in order.
  providers->share(app);
  kinds->share(app);
  plugins->share_plugin_manager(app);
  plugins->share_detection_registry(app);
  c.share_install_staging(app);
  c.share_local_image_access(app);
  c.share_plugin_reachability_targets(app);
}

}  // namespace quillery::setup
