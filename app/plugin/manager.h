// The running plugins after start-up: what it takes to start each plugin's
// process again, and the connection slot through which its providers reach
// the current process. Restarting swaps the slot's connection only after
// the new child answered describe; calls in flight keep the old process for
// the exit grace at most: then it is killed and the calls still waiting on
// it fail with "plugin restarted".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/core/commands/handler.h"
#include "app/net/network_commands/network_commands.h"
#include "app/plugin/capabilities.h"
#include "app/plugin/loader.h"

namespace quillery::plugin::manager {

// The failure of a call left waiting on a process that a restart replaced.
inline constexpr std::string_view kPluginRestarted = "plugin restarted";

// One row of list_plugin_status.
struct PluginStatus {
  std::string plugin_id;
  std::string display_name;
};
json::OrderedValue to_json(const PluginStatus& status);

class PluginManager {
 public:
  explicit PluginManager(std::vector<loader::PluginManagerEntry> entries,
                         loader::LoaderOptions options = {});

  // Starts the plugin's program again with the current proxy environment;
  // on success its slot holds the new connection. Failure: "unknown plugin:
  // {id}", "read network proxy settings: …", "spawn: …" or a describe text,
  // with the old process left in place.
  [[nodiscard]] tl::expected<void, std::string> restart(std::string_view plugin_id) const;
  // Restarts every plugin in byte order of the ids; the failures joined as
  // "{id}: {error}; {id}: {error}".
  [[nodiscard]] tl::expected<void, std::string> restart_all() const;
  std::vector<std::string> ids() const;
  std::vector<PluginStatus> list() const;
  // The router of the plugin that declares this provider, or null.
  std::shared_ptr<capabilities::CapabilityRouter> capabilities_for_provider(
      std::string_view provider_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, loader::PluginManagerEntry> entries_;
  loader::LoaderOptions options_;
};

// The proxy change's restarter over the manager.
std::shared_ptr<network::PluginRestarter> make_plugin_restarter(
    std::shared_ptr<PluginManager> manager);

// restart_plugin (a pool task) and list_plugin_status (main thread).
void register_plugin_manager_commands(commands::Registry& registry);

}  // namespace quillery::plugin::manager
