// Reachability probes: one GET per target whose only question is whether any
// HTTP answer comes back (the status is reported, the body never read), and
// the three diagnostics commands of the settings page built on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/net/network/http_client.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::network {

// One probe to make.
struct ReachabilityTarget {
  std::string id;      // identifies the target within a report
  std::string label;   // what the page shows
  std::string url;     // what is requested
  std::string source;  // the provider it belongs to ("tmdb", a plugin provider id, ...)

  friend bool operator==(const ReachabilityTarget&, const ReachabilityTarget&) = default;
};

// The outcome of one probe: a status when an answer came, else an error.
struct ReachabilityResult {
  std::string id;
  std::string label;
  std::string url;
  std::string source;
  bool reachable = false;
  std::optional<int> status;
  std::optional<std::string> error;
};

// {"id", "label", "url", "source", "reachable", "status", "error"}, always all seven.
json::OrderedValue to_json(const ReachabilityResult& result);

// The total time-out of one probe.
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};
// How many probes of one report run at the same time.
inline constexpr std::size_t kProbesInFlight = 4;

// Requests the target's URL and waits for the response head only. Cannot
// fail: a transport error is a result with "reachable" false and the
// classified error text.
ReachabilityResult probe_target(const HttpClient& client, ReachabilityTarget target);

// Probes every target through one client made from the stored proxy choice
// (redirects not followed), at most kProbesInFlight at a time on the
// runtime's pool; the results come back in the order of the targets. Fails
// only when the client cannot be made or a probe task ends abnormally
// ("probe task: {}"). `timeout` is the per-probe total; tests shorten it.
[[nodiscard]] Result<std::vector<ReachabilityResult>> probe_targets_with_store(
    const settings::SettingsStore* store, std::vector<ReachabilityTarget> targets,
    std::chrono::milliseconds timeout = kProbeTimeout);

// The seven hosts the built-in providers depend on, from the configured
// endpoints: both TMDB API hosts, TMDB images, TVMaze API and images, OMDb API
// and posters.
std::vector<ReachabilityTarget> built_in_reachability_targets();

// The target of test_network_proxy: the primary TMDB API host.
ReachabilityTarget network_proxy_test_target();

// Reads an installed plugin's declared reachability hosts from its manifest.
// The plugin installer shares one in the application state.
class PluginReachabilityTargets {
 public:
  virtual ~PluginReachabilityTargets() = default;
  // The targets of every provider of the plugin, or "{plugin id}: {install
  // error}" (not installed, invalid id, unreadable or invalid manifest).
  [[nodiscard]] virtual Result<std::vector<ReachabilityTarget>> targets_for_installed(
      const std::filesystem::path& plugins_dir, std::string_view plugin_id) = 0;
};

// provider_reachability_report, plugin_reachability_report and
// test_network_proxy; all run as pool tasks.
void register_probe_commands(commands::Registry& registry);

}  // namespace quillery::network
