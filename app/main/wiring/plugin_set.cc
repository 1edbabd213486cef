/*
 * Starts the installed plugins, hands them to the set-up one by one, and shares the accepted ones
 * with the rest of the application. The set-up calls load, then accept for each plugin it keeps,
 * and then the share methods, which publish what accept has gathered. A plugin's slot is shared
 * between its provider proxies and the plugin manager, so either sees the connection the other
 * uses. That is also why the release at the end empties the slots itself before it waits for the
 * child processes.
 */
#include "app/main/wiring/plugin_set.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "app/library/detection.h"
#include "app/plugin/apply_host.h"
#include "app/plugin/loader.h"
#include "app/plugin/manager.h"
#include "app/plugin/proxy.h"

namespace quillery::wiring {

namespace {

namespace connection = plugin::connection;
namespace loader = plugin::loader;
namespace manager = plugin::manager;
namespace manifest = plugin::manifest;
namespace proxy = plugin::proxy;

using namespace std::chrono_literals;

// Adapts a loaded plugin to the set-up's view of one. Ids, kinds and directory come from the
// manifest entry read at loading, not from the child process.
class LoadedStartedPlugin final : public setup::StartedPlugin {
 public:
  // proxies_ is built from plugin_, not from the parameter, which has been moved from by then.
  // This needs plugin_ to stay declared before proxies_.
  explicit LoadedStartedPlugin(loader::LoadedPlugin plugin)
      : plugin_(std::move(plugin)),
        proxies_(proxy::PluginProviderProxy::from_manifest_with_settings(
            plugin_.entry.manifest, plugin_.entry.slot, plugin_.entry.settings)) {}

  std::string manifest_id() const override { return plugin_.entry.manifest.id; }
  std::filesystem::path directory() const override { return plugin_.entry.directory; }
  std::vector<std::string> provider_ids() const override {
    std::vector<std::string> ids;
    for (const auto& provider : plugin_.entry.manifest.providers) ids.push_back(provider.id);
    return ids;
  }
  std::vector<setup::PluginKindDecl> media_kinds() const override {
    std::vector<setup::PluginKindDecl> kinds;
    for (const auto& kind : plugin_.entry.manifest.media_kinds) {
      kinds.push_back({kind.id, kind.display_name, kind.default_provider_id});
    }
    return kinds;
  }
  const manifest::Manifest* manifest() const override { return &plugin_.entry.manifest; }
  std::vector<plugin_api::provider::SharedProvider> provider_proxies() const override {
    return {proxies_.begin(), proxies_.end()};
  }
  const loader::PluginManagerEntry& entry() const { return plugin_.entry; }

  // Gives -1 while the slot holds no connection, so a caller must check the id before it waits on
  // it.
  int child_pid() const {
    auto connection = plugin_.entry.slot->current();
    return connection ? connection->child_pid() : -1;
  }

 private:
  loader::LoadedPlugin plugin_;
  std::vector<std::shared_ptr<proxy::PluginProviderProxy>> proxies_;
};

// Copies the parts of a manifest that detection needs into detection's own types. A missing
// normalize setting stays missing, and a grouping strategy other than CanonicalIdPerFolder becomes
// PerFile.
detection::DetectionManifest detection_part(const manifest::Manifest& m) {
  detection::DetectionManifest out;
  out.id = m.id;
  for (const auto& p : m.detection_patterns) {
    std::optional<detection::CanonicalIdNormalize> normalize;
    if (p.canonical_id_normalize) {
      normalize = *p.canonical_id_normalize == manifest::CanonicalIdNormalize::Upper
                      ? detection::CanonicalIdNormalize::Upper
                      : detection::CanonicalIdNormalize::Lower;
    }
    out.detection_patterns.push_back({p.kind_id, p.regex, p.canonical_id_capture, normalize});
  }
  out.strategy = m.grouping.strategy == manifest::GroupingStrategy::CanonicalIdPerFolder
                     ? detection::GroupingStrategy::CanonicalIdPerFolder
                     : detection::GroupingStrategy::PerFile;
  out.part_regex = m.grouping.part_regex;
  return out;
}

class LoaderPluginSet final : public setup::PluginSet {
 public:
  std::vector<std::unique_ptr<setup::StartedPlugin>> load(
      const std::filesystem::path& app_data_dir,
      const std::shared_ptr<settings::SettingsStore>& store) override {
    std::vector<std::unique_ptr<setup::StartedPlugin>> out;
    for (auto& plugin : loader::init(app_data_dir, store)) {
      out.push_back(std::make_unique<LoadedStartedPlugin>(std::move(plugin)));
    }
    return out;
  }
  // The manifest and the entry are copied out before the plugin is moved into accepted_. A plugin
  // the set-up does not accept leaves no patterns and no entry here.
  void accept(std::unique_ptr<setup::StartedPlugin> plugin) override {
    if (const manifest::Manifest* m = plugin->manifest()) detection_.push_back(detection_part(*m));
    // Another kind of StartedPlugin gives null: it is kept running but has no entry for the
    // manager.
    if (auto* loaded = dynamic_cast<const LoadedStartedPlugin*>(plugin.get())) {
      entries_.push_back(loaded->entry());
    }
    accepted_.push_back(std::move(plugin));
  }
  // Moves accepted_ and entries_ out, so it can serve once, after the last accept.
  void share_plugin_manager(commands::AppHandle& app) override {
    app.manage(std::make_shared<RunningPlugins>(std::move(accepted_)));
    auto manager = std::make_shared<manager::PluginManager>(std::move(entries_));
    app.manage<network::PluginRestarter>(manager::make_plugin_restarter(manager));
    app.manage(plugin::apply_host::make_apply_hosts(manager));
    // Comes last because the move empties the local pointer, which the restarter and the apply
    // hosts are made from.
    app.manage(std::move(manager));
  }
  void share_detection_registry(commands::AppHandle& app) override {
    app.manage(std::make_shared<detection::DetectionRegistry>(
        detection::DetectionRegistry::from_manifests(detection_)));
  }

 private:
  std::vector<std::unique_ptr<setup::StartedPlugin>> accepted_;
  std::vector<detection::DetectionManifest> detection_;
  std::vector<loader::PluginManagerEntry> entries_;
};

}  // namespace

RunningPlugins::~RunningPlugins() {
  std::vector<int> pids;
  for (const auto& plugin : plugins_) {
    if (auto* loaded = dynamic_cast<const LoadedStartedPlugin*>(plugin.get())) {
      // The id has to be read before the connection is dropped below; afterwards child_pid() gives
      // -1.
      pids.push_back(loaded->child_pid());
      // The plugin manager shares the slot: empty it, so the connection goes
      // now whoever else still holds the slot. Calls still waiting hold it
      // too: retired, it fails them after the grace and ends the child.
      std::unique_lock lock(loaded->entry().slot->mutex);
      if (auto& connection = loaded->entry().slot->connection) {
        connection->retire("plugin stopped: the application is ending");
      }
      loaded->entry().slot->connection.reset();
    }
  }
  plugins_.clear();  // drops the connections: each child is killed
  // The kills happen on the connections' reader threads; wait for them, so
  // that a quitting application leaves no plugin process behind.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The two seconds are for the plugins together: if the first takes 1.5 s, the second has 500 ms
  // left. Past the deadline the wait is zero, so a stuck child cannot hold up the exit for long.
  for (const int pid : pids) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (pid > 0)
      (void)connection::wait_until_gone(pid, std::max(left, std::chrono::milliseconds(0)));
  }
}

std::unique_ptr<setup::PluginSet> make_plugin_set() { return std::make_unique<LoaderPluginSet>(); }

}  // namespace quillery::wiring
