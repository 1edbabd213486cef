#include "app/net/network_commands/network_commands.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/core/commands/state.h"
#include "app/net/endpoints/endpoints.h"
#include "app/core/settings/settings.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::network {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

ProxyMode proxy_mode_of(NetworkProxySettings::Mode mode) {
  switch (mode) {
    case NetworkProxySettings::Mode::None:
      return ProxyMode::None;
    case NetworkProxySettings::Mode::Custom:
      return ProxyMode::Custom;
    case NetworkProxySettings::Mode::System:
      break;
  }
  return ProxyMode::System;
}

// A proxy URL as a log line may show it: with any password masked.
std::string masked_proxy_url(const std::string& text) {
  auto parsed = url::parse(text);
  if (!parsed) return "(unparsable)";
  return parsed->href_masked();
}

Reply get_network_proxy(AppHandle& app, const Args&) {
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  auto loaded = settings::load_settings((*store)->app_data_dir());
  if (!loaded) return commands::error_reply(loaded.error());
  Status usable = validate_stored_proxy(loaded->network_proxy);
  if (!usable) return commands::error_reply(usable.error());
  return Reply::value(network_proxy_info(loaded->network_proxy, std::nullopt));
}

Reply set_network_proxy(AppHandle& app, const Args& args) {
  auto shared = app.try_state<settings::SettingsStore>();
  auto choice = proxy_choice_from_args(args, shared.get());
  if (!choice) return commands::error_reply(choice.error());
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  Status stored =
      (*store)->modify([&](settings::Settings& s) { s.network_proxy = *choice; });
  if (!stored) return commands::error_reply(stored.error());
  if (choice->mode == NetworkProxySettings::Mode::Custom) {
    LOG_INFO("network proxy set to custom {}", masked_proxy_url(choice->url));
  } else {
    LOG_INFO("network proxy set to {}", mode_name(choice->mode));
  }

  auto restarter = app.try_state<PluginRestarter>();
  std::optional<std::string> restart_error = restart_plugins_after_proxy_change(restarter.get());
  return Reply::value(network_proxy_info(*choice, restart_error));
}

}  // namespace

Result<NetworkProxySettings> proxy_choice_from_args(const commands::Args& args,
                                                    const settings::SettingsStore* store) {
  auto mode = args.required<std::string>("mode");
  if (!mode) return tl::unexpected(std::move(mode).error());
  auto url = args.optional<std::string>("url");
  if (!url) return tl::unexpected(std::move(url).error());
  ASSIGN_OR_RETURN(NetworkProxySettings choice, normalize_proxy_settings(*mode, *url));
  if (choice.mode != NetworkProxySettings::Mode::Custom) return choice;
  NetworkProxySettings saved;  // none readable: no password to put back
  if (store != nullptr) {
    if (auto loaded = settings::load_settings(store->app_data_dir())) saved = loaded->network_proxy;
  }
  ASSIGN_OR_RETURN(std::string restored, restore_masked_proxy_password(choice.url, saved));
  if (restored == choice.url) return choice;
  RETURN_IF_ERROR(validate_proxy_url(restored));
  return NetworkProxySettings::custom(std::move(restored));
}

Result<ClientBuilder> provider_client_builder_for_proxy(std::chrono::milliseconds timeout,
                                                         const NetworkProxySettings& choice) {
  const std::optional<std::string_view> custom_url =
      choice.mode == NetworkProxySettings::Mode::Custom
          ? std::optional<std::string_view>(choice.url)
          : std::nullopt;
  return provider_client_builder_for_proxy(timeout, proxy_mode_of(choice.mode), custom_url);
}

Result<ClientBuilder> provider_client_builder_from_store(std::chrono::milliseconds timeout,
                                                          const settings::SettingsStore* store) {
  if (store == nullptr) return provider_client_builder_for_proxy(timeout, NetworkProxySettings());
  auto loaded = settings::load_settings(store->app_data_dir());
  if (!loaded) {
    Error error = std::move(loaded).error();
    error.add_context(fmt::format("read network proxy settings: {}", error.message()));
    return tl::unexpected(std::move(error));
  }
  RETURN_IF_ERROR(validate_stored_proxy(loaded->network_proxy));
  return provider_client_builder_for_proxy(timeout, loaded->network_proxy);
}

std::string tmdb_primary_api_host() { return endpoints::host_of(endpoints::current().tmdb_api); }

std::string tmdb_alternate_api_host() {
  return endpoints::host_of(endpoints::current().tmdb_api_alt);
}

bool selects_alternate_tmdb_host(std::optional<std::string_view> setting) {
  if (!setting) return false;
  return text::trim(*setting) == tmdb_alternate_api_host();
}

std::string tmdb_api_host_for(std::optional<std::string_view> setting) {
  return selects_alternate_tmdb_host(setting) ? tmdb_alternate_api_host()
                                              : tmdb_primary_api_host();
}

std::string tmdb_api_url_base(std::string_view setting) {
  const endpoints::Endpoints& e = endpoints::current();
  return (selects_alternate_tmdb_host(setting) ? e.tmdb_api_alt : e.tmdb_api) + "/3";
}

std::optional<std::string> restart_plugins_after_proxy_change(PluginRestarter* restarter) {
  if (restarter == nullptr) return std::nullopt;
  std::vector<std::string> ids = restarter->ids();
  std::sort(ids.begin(), ids.end());  // std::string compares bytes
  std::vector<std::string> failures;
  for (const std::string& id : ids) {
    Status restarted = restarter->restart(id);
    if (!restarted) {
      LOG_WARN("restart plugin {} after proxy change failed: {}", id,
               restarted.error().message());
      failures.push_back(fmt::format("{}: {}", id, restarted.error().message()));
    }
  }
  if (failures.empty()) return std::nullopt;
  return fmt::format("restart plugins after proxy change: {}", fmt::join(failures, "; "));
}

json::OrderedValue network_proxy_info(const NetworkProxySettings& choice,
                                      const std::optional<std::string>& plugin_restart_error) {
  auto [mode, url] = proxy_settings_to_wire(choice);
  // The page never gets the password back; a URL that cannot be masked is
  // not shown at all.
  std::optional<std::string> shown;
  if (url) shown = masked_proxy_url(*url);
  json::OrderedValue out = json::OrderedValue::object();
  out["mode"] = mode;
  out["url"] = shown ? json::OrderedValue(*shown) : json::OrderedValue(nullptr);
  out["plugin_restart_error"] = plugin_restart_error
                                    ? json::OrderedValue(*plugin_restart_error)
                                    : json::OrderedValue(nullptr);
  return out;
}

void register_network_proxy_commands(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "get_network_proxy", .mode = commands::Mode::Sync, .run = &get_network_proxy});
  registry.add(commands::Command{
      .name = "set_network_proxy", .mode = commands::Mode::Async, .run = &set_network_proxy});
}

}  // namespace quillery::network
