/*
 * Turns the hosts that a manifest's providers name into probe targets, each with an id, a label, a
 * URL and a source. The manifest is either passed in or read from the plugin folder, and both ways
 * end in the same conversion, which keeps no state between calls. A small adapter class offers the
 * folder route through the interface that the probes use, and one call shares that adapter with
 * the application.
 */
#include "app/plugin/reachability.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "app/plugin/install.h"
#include "base/text/text.h"

namespace quillery::plugin::install {

namespace {

// The host to probe for one `reachability_hosts` entry; none when the entry
// names nothing probeable.
std::optional<std::string> probe_host(std::string_view entry) {
  // Blanks go before dots, since a blank in front would hide them: " ..api.example" becomes
  // "..api.example", then "api.example".
  std::string_view host = text::trim(entry);
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  if (host.empty()) return std::nullopt;
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
    if (host.empty()) return std::nullopt;
    return "www." + std::string(host);
  }
  if (host.find('*') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::vector<network::ReachabilityTarget> reachability_targets_for_manifest(
    const manifest::Manifest& m) {
  std::vector<network::ReachabilityTarget> targets;
  if (!m.host_capabilities.http_fetch) return targets;
  const std::vector<std::string>& http_hosts = m.host_capabilities.allow_http_hosts;
  std::set<std::string> ids;
  for (const manifest::ProviderDecl& provider : m.providers) {
    for (const std::string& entry : provider.reachability_hosts) {
      auto host = probe_host(entry);
      if (!host) continue;
      std::string id = fmt::format("plugin:{}:{}:{}", m.id, provider.id, *host);
      // The first entry that yields an id wins, so it also decides the scheme. The provider id is
      // part of the key, so two providers may both probe one host.
      if (!ids.insert(id).second) continue;
      const bool plain = std::ranges::find(http_hosts, *host) != http_hosts.end() ||
                         std::ranges::find(http_hosts, entry) != http_hosts.end();
      targets.push_back(network::ReachabilityTarget{
          .id = std::move(id),
          .label = fmt::format("{}: {}", provider.display_name, *host),
          .url = fmt::format("{}://{}/", plain ? "http" : "https", *host),
          .source = provider.id,
      });
    }
  }
  return targets;
}

Result<std::vector<network::ReachabilityTarget>> reachability_targets_for_installed(
    const std::filesystem::path& plugins_dir, std::string_view plugin_id) {
  auto m = read_installed_manifest(plugins_dir, plugin_id);
  if (!m) return make_error(fmt::format("{}: {}", plugin_id, m.error().message));
  return reachability_targets_for_manifest(*m);
}

Result<std::vector<network::ReachabilityTarget>>
InstalledPluginReachabilityTargets::targets_for_installed(const std::filesystem::path& plugins_dir,
                                                          std::string_view plugin_id) {
  return reachability_targets_for_installed(plugins_dir, plugin_id);
}

void share_reachability_targets(commands::AppHandle& app) {
  app.manage<network::PluginReachabilityTargets>(
      std::make_shared<InstalledPluginReachabilityTargets>());
}

}  // namespace quillery::plugin::install
