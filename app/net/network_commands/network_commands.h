// The stored proxy choice as the page and the HTTP clients see it: the client
// builder that reads the choice from settings.json, the two proxy commands,
// and the TMDB API host rule that the key commands and the TMDB provider use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/net/network/http_client.h"
#include "app/core/settings/network_proxy.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::network {

// The builder for a choice that is not stored (see the ProxyMode overload in
// http_client.h).
[[nodiscard]] Result<ClientBuilder> provider_client_builder_for_proxy(
    std::chrono::milliseconds timeout, const NetworkProxySettings& choice);

// The proxy choice a command's arguments carry: "mode" (required) and "url"
// (optional), normalised by normalize_proxy_settings. The page only ever
// sees a stored password masked, so a custom URL that comes back with "***"
// for the password of the proxy stored in `store` gets the stored password
// again (restore_masked_proxy_password); without a store, or when the file
// cannot be read, the URL is taken as sent.
[[nodiscard]] Result<NetworkProxySettings> proxy_choice_from_args(
    const commands::Args& args, const settings::SettingsStore* store);

// The builder for the choice stored in settings.json, read afresh on every
// call; without a store the choice is System. An unreadable file gives
// "read network proxy settings: {load error}"; a stored custom URL that a
// saved one could not have (a hand-edited file) gives the validation text.
[[nodiscard]] Result<ClientBuilder> provider_client_builder_from_store(
    std::chrono::milliseconds timeout, const settings::SettingsStore* store);

// The host names of the primary and the alternate TMDB API hosts (from the
// configured endpoints).
std::string tmdb_primary_api_host();
std::string tmdb_alternate_api_host();

// The host rule: true when `setting`, trimmed, is exactly the alternate host's
// name; no value, an empty text and anything else stand for the primary host.
bool selects_alternate_tmdb_host(std::optional<std::string_view> setting);

// The name of the host that `setting` selects.
std::string tmdb_api_host_for(std::optional<std::string_view> setting);

// The TMDB API version 3 base URL of the host that `setting` selects
// ("https://{host}/3").
std::string tmdb_api_url_base(std::string_view setting);

// Restarts the running plugins after the proxy choice changed, so that they
// pick up the new proxy environment. The plugin runtime shares one in the
// application state; without one there are no plugins to restart.
class PluginRestarter {
 public:
  virtual ~PluginRestarter() = default;
  // The ids of the loaded plugins, copied under the runtime's own lock.
  virtual std::vector<std::string> ids() = 0;
  // Restarts one plugin; returns when the restart has finished.
  [[nodiscard]] virtual Status restart(std::string_view id) = 0;
};

// Restarts every plugin one after another, in byte order of their ids. None
// when all restarted (or there is no restarter); otherwise
// "restart plugins after proxy change: {id}: {error}; {id}: {error}".
std::optional<std::string> restart_plugins_after_proxy_change(PluginRestarter* restarter);

// {"mode", "url", "plugin_restart_error"}, always all three; a proxy
// password in "url" masked (masked_proxy_url).
json::OrderedValue network_proxy_info(const NetworkProxySettings& choice,
                                      const std::optional<std::string>& plugin_restart_error);

// get_network_proxy (main thread) and set_network_proxy (a pool task). A
// stored custom URL that fails validation is not shown: get_network_proxy
// fails with the validation text, as every client built from it does.
void register_network_proxy_commands(commands::Registry& registry);

}  // namespace quillery::network
