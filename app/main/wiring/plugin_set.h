// The plugin side of the set-up: the loader's started plugins as the
// set-up's plugin walk sees them, the accepted ones kept running for the
// application's life, and the detection registry compiled from their
// manifests.
#pragma once

#include <memory>
#include <vector>

#include "app/main/setup/setup.h"

namespace quillery::wiring {

// The accepted plugins, shared as application state; their children run
// until it is released. Releasing it stops every child and waits (briefly)
// until each is gone.
class RunningPlugins {
 public:
  explicit RunningPlugins(std::vector<std::unique_ptr<setup::StartedPlugin>> plugins)
      : plugins_(std::move(plugins)) {}
  RunningPlugins(const RunningPlugins&) = delete;
  RunningPlugins& operator=(const RunningPlugins&) = delete;
  ~RunningPlugins();

  const std::vector<std::unique_ptr<setup::StartedPlugin>>& plugins() const { return plugins_; }

 private:
  std::vector<std::unique_ptr<setup::StartedPlugin>> plugins_;
};

// Starts the installed plugins through the loader (make_plugin_set of the
// set-up's collaborators).
std::unique_ptr<setup::PluginSet> make_plugin_set();

}  // namespace quillery::wiring
