/*
 * Keeps one entry per plugin id and replaces a plugin's child process on request. A restart copies
 * the entry out under the manager's mutex, starts and questions a new child with no lock held,
 * then swaps it into the entry's slot under the slot's own mutex. The map is filled in the
 * constructor and not altered afterwards; what changes is the slot, which copies of an entry
 * share. The command handlers and the restarter at the end only turn results into replies or
 * statuses.
 */
#include "app/plugin/manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "base/log/log.h"

namespace quillery::plugin::manager {

json::OrderedValue to_json(const PluginStatus& status) {
  json::OrderedValue out = json::OrderedValue::object();
  out["plugin_id"] = status.plugin_id;
  out["display_name"] = status.display_name;
  return out;
}

PluginManager::PluginManager(std::vector<loader::PluginManagerEntry> entries,
                             loader::LoaderOptions options)
    : options_(std::move(options)) {
  for (auto& entry : entries) {
    // Copied before the entry is moved, so the key and `entry.manifest.id` both stay filled. If
    // two entries carry the same id, `emplace` keeps the first and drops the second.
    std::string id = entry.manifest.id;
    entries_.emplace(std::move(id), std::move(entry));
  }
}

tl::expected<void, std::string> PluginManager::restart(std::string_view plugin_id) const {
  loader::PluginManagerEntry entry;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(plugin_id));
    if (found == entries_.end())
      return tl::unexpected(fmt::format("unknown plugin: {}", plugin_id));
    entry = found->second;  // copies; the shared parts by reference
  }
  connection::EnvPairs env;
  // The environment is built anew on each restart; without a settings source it stays empty.
  if (entry.settings) {
    auto pairs = loader::plugin_network_proxy_env(*entry.settings);
    if (!pairs) return tl::unexpected(pairs.error());
    env = std::move(*pairs);
  }
  auto spawned = connection::PluginConnection::spawn(
      entry.manifest.id, entry.directory / entry.manifest.binary, entry.manifest.args, env,
      entry.directory, entry.router, options_.connection);
  if (!spawned) return tl::unexpected("spawn: " + spawned.error().display());
  std::shared_ptr<connection::PluginConnection> fresh = std::move(*spawned);
  if (auto described = loader::do_describe_handshake(*fresh, options_.describe_timeout);
      !described) {
    return tl::unexpected(described.error());  // dropping `fresh` stops the new child
  }
  std::shared_ptr<connection::PluginConnection> old;
  {
    // No lock spans the whole of `restart`, so two restarts of one plugin may overlap: the later
    // swap takes out and retires the earlier one's child. `old` outlives this block so that
    // `retire` runs without the slot's mutex.
    std::unique_lock lock(entry.slot->mutex);
    old = std::exchange(entry.slot->connection, std::move(fresh));
  }
  // Calls still waiting on the old process get the exit grace to finish; then
  // it is ended and they fail, so a wedged plugin is released by its restart.
  if (old) old->retire(std::string(kPluginRestarted));
  return {};
}

std::vector<std::string> PluginManager::ids() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

tl::expected<void, std::string> PluginManager::restart_all() const {
  std::vector<std::string> failures;
  // `ids()` has released the mutex by the time `restart` locks it again. A failure is recorded and
  // the loop goes on, so one broken plugin doesn't keep the rest from restarting.
  for (const std::string& id : ids()) {
    if (auto done = restart(id); !done) failures.push_back(id + ": " + done.error());
  }
  if (failures.empty()) return {};
  return tl::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
}

std::vector<PluginStatus> PluginManager::list() const {
  std::vector<PluginStatus> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) out.push_back({id, entry.manifest.display_name});
  return out;
}

std::shared_ptr<capabilities::CapabilityRouter> PluginManager::capabilities_for_provider(
    std::string_view provider_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    for (const auto& decl : entry.manifest.providers) {
      // If two plugins declare the same provider id, the plugin whose id sorts first wins. The
      // cast also gives null when the router is of another type, so null doesn't prove that the
      // provider is undeclared.
      if (decl.id == provider_id) {
        return std::dynamic_pointer_cast<capabilities::CapabilityRouter>(entry.router);
      }
    }
  }
  return nullptr;
}

namespace {

class ManagerRestarter final : public network::PluginRestarter {
 public:
  explicit ManagerRestarter(std::shared_ptr<PluginManager> manager)
      : manager_(std::move(manager)) {}
  std::vector<std::string> ids() override { return manager_->ids(); }
  Status restart(std::string_view id) override {
    auto done = manager_->restart(id);
    if (!done) return make_error(done.error());
    return {};
  }

 private:
  std::shared_ptr<PluginManager> manager_;
};

commands::Reply restart_plugin(commands::AppHandle& app, const commands::Args& args) {
  auto id = args.required<std::string>("pluginId");
  if (!id) return commands::error_reply(id.error());
  auto manager = app.try_state<PluginManager>();
  // Without a manager no id can be known, hence the same text as for an unknown id.
  if (!manager) return commands::Reply::message("unknown plugin: " + *id);
  auto done = manager->restart(*id);
  if (!done) return commands::Reply::message(done.error());
  return commands::Reply::value(json::OrderedValue(nullptr));
}

commands::Reply list_plugin_status(commands::AppHandle& app, const commands::Args&) {
  // Stays an empty array, not an error, when the app holds no manager.
  json::OrderedValue rows = json::OrderedValue::array();
  if (auto manager = app.try_state<PluginManager>()) {
    for (const PluginStatus& status : manager->list()) rows.push_back(to_json(status));
  }
  return commands::Reply::value(std::move(rows));
}

}  // namespace

std::shared_ptr<network::PluginRestarter> make_plugin_restarter(
    std::shared_ptr<PluginManager> manager) {
  return std::make_shared<ManagerRestarter>(std::move(manager));
}

void register_plugin_manager_commands(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "restart_plugin", .mode = commands::Mode::Async, .run = &restart_plugin});
  registry.add(commands::Command{
      .name = "list_plugin_status", .mode = commands::Mode::Sync, .run = &list_plugin_status});
}

}  // namespace quillery::plugin::manager
