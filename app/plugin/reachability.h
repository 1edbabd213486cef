// The reachability probe targets of a plugin: one per host that its
// providers name in `reachability_hosts`, for the plugin reachability report.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/plugin/manifest.h"
#include "app/net/probes/probes.h"
#include "base/error/error.h"

namespace quillery::plugin::install {

// The targets of every provider of `manifest`, in declaration order; none
// without `http_fetch`. A host is trimmed and stripped of leading dots; "*."
// plus a domain is probed as "www." plus the domain; any other text with a
// "*" is passed over. The URL is "http://{host}/" when `allow_http_hosts`
// lists the host or the entry as written, else "https://{host}/". A target
// id made twice ("plugin:{plugin}:{provider}:{host}") is kept once.
std::vector<network::ReachabilityTarget> reachability_targets_for_manifest(
    const manifest::Manifest& manifest);

// The targets of the installed plugin `plugin_id`, or "{plugin id}:
// {install error}" when its manifest cannot be read.
[[nodiscard]] Result<std::vector<network::ReachabilityTarget>> reachability_targets_for_installed(
    const std::filesystem::path& plugins_dir, std::string_view plugin_id);

// The installed plugins' targets as the probes ask for them.
class InstalledPluginReachabilityTargets final : public network::PluginReachabilityTargets {
 public:
  Result<std::vector<network::ReachabilityTarget>> targets_for_installed(
      const std::filesystem::path& plugins_dir, std::string_view plugin_id) override;
};

// Shares InstalledPluginReachabilityTargets as application state.
void share_reachability_targets(commands::AppHandle& app);

}  // namespace quillery::plugin::install
