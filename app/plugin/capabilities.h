// The host services a running plugin may call (host.http_fetch, host.log,
// host.get_setting, host.set_setting), and the host-side download that
// plugin-driven apply uses for the sidecar bytes a plugin's layout intent
// names. One router per loaded plugin, shared by its connection (every
// request and notification of the plugin), the plugin manager and an apply
// in progress; it holds nothing that changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/net/network/http_client.h"
#include "app/plugin/allowlist.h"
#include "app/plugin/connection.h"
#include "app/plugin/manifest.h"
#include "app/core/settings/settings_store.h"
#include "base/json/json.h"
#include "plugin-api/types/provider_error.h"

namespace quillery::plugin::capabilities {

inline constexpr std::string_view kLogTarget = "quillery_lib::plugin::capabilities";
// The body cap when the manifest names none.
inline constexpr std::uint64_t kDefaultBodyCap = 8388608;
// The most body (as JSON text) one host.http_fetch reply carries whatever
// the manifest's cap: the reply's envelope (ids, status, flags) must still
// fit in one frame beside it.
inline constexpr std::uint64_t kReplyEnvelopeRoom = 4096;
inline constexpr std::uint64_t kMaxReplyBody = 16'777'216 - kReplyEnvelopeRoom;
// The time budget of one host.http_fetch call and of one download, every
// redirect hop included.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The -32602 message of a host.http_fetch URL with a user name or password.
inline constexpr std::string_view kCredentialsInUrl =
    "invalid params for host.http_fetch: a user name or password in the URL is not allowed; "
    "credentials must be declared in manifest.host_capabilities.http_fetch.static_headers";
// Redirects followed by the host: hops 0 to 5.
inline constexpr int kMaxRedirects = 5;
// host.set_setting: the deepest value a plugin may store (arrays and objects
// nested; a scalar is 0 levels), and the bytes that all of one plugin's
// settings may take in settings.json.
inline constexpr int kMaxSettingValueDepth = 32;
inline constexpr std::size_t kMaxPluginSettingsBytes = 1048576;

using connection::RpcError;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The params of host.http_fetch.
struct FetchRequest {
  std::string url;
  HeaderList headers;
  std::optional<std::string> provider_id;
};

// One GET as the download backend answers it.
struct FetchOnce {
  int status = 0;
  // The Location value, when present and made of tab or visible ASCII only.
  std::optional<std::string> location;
  std::vector<std::uint8_t> body;
};

// One GET of one URL for a download, with a byte limit and what is left of
// the download's time budget.
class CapabilityHttpBackend {
 public:
  virtual ~CapabilityHttpBackend() = default;
  [[nodiscard]] virtual plugin_api::ProviderResult<FetchOnce> get_once(
      const std::string& url, const HeaderList& headers, std::uint64_t limit,
      std::chrono::milliseconds timeout) const = 0;
};

// The backend over the HTTP client: a client per call from the stored proxy
// choice (the fixed client without a settings store), redirects off.
class HttpClientBackend final : public CapabilityHttpBackend {
 public:
  HttpClientBackend(network::HttpClient fixed, std::shared_ptr<settings::SettingsStore> settings)
      : fixed_(std::move(fixed)), settings_(std::move(settings)) {}
  [[nodiscard]] plugin_api::ProviderResult<FetchOnce> get_once(
      const std::string& url, const HeaderList& headers, std::uint64_t limit,
      std::chrono::milliseconds timeout) const override;

 private:
  network::HttpClient fixed_;
  std::shared_ptr<settings::SettingsStore> settings_;
};

class CapabilityRouter final : public connection::CapabilityRouter {
 public:
  // Fails only when the manifest's host patterns do not compile.
  [[nodiscard]] static allowlist::AllowlistResult<std::shared_ptr<CapabilityRouter>>
  from_manifest_with_store(const manifest::Manifest& manifest,
                           std::shared_ptr<settings::SettingsStore> settings);

  tl::expected<json::Value, RpcError> dispatch(const std::string& method,
                                               const json::Value& params) override;
  void dispatch_notification(const std::string& method, const json::Value& params) override;

  tl::expected<json::Value, RpcError> handle_log(const json::Value& params) const;
  tl::expected<json::Value, RpcError> handle_get_setting(const json::Value& params) const;
  tl::expected<json::Value, RpcError> handle_set_setting(const json::Value& params) const;
  tl::expected<json::Value, RpcError> handle_http_fetch(const json::Value& params) const;
  // The client for one hop of host.http_fetch.
  tl::expected<network::HttpClient, RpcError> http_fetch_client() const;

  // The bytes of one sidecar download for plugin-driven apply: `url` under
  // the plugin's allowlist (every hop), the static headers chosen for
  // `provider_id`, never truncated (a body over the cap fails).
  [[nodiscard]] plugin_api::ProviderResult<std::vector<std::uint8_t>> fetch_bytes_for_apply(
      std::string_view url, std::string_view provider_id) const;

  const std::string& plugin_id() const { return plugin_id_; }
  std::uint64_t body_cap() const { return body_cap_; }
  // Tests: replaces the download backend.
  void set_backend_for_testing(std::shared_ptr<const CapabilityHttpBackend> backend) {
    backend_ = std::move(backend);
  }

 private:
  CapabilityRouter() = default;
  const HeaderList& static_headers_for(const std::optional<std::string>& provider_id) const;

  std::string plugin_id_;
  std::optional<allowlist::HostMatcher> matcher_;
  HeaderList static_headers_;
  std::map<std::string, HeaderList> provider_static_headers_;
  std::uint64_t body_cap_ = kDefaultBodyCap;
  std::optional<network::HttpClient> fixed_client_;
  std::shared_ptr<const CapabilityHttpBackend> backend_;
  std::shared_ptr<settings::SettingsStore> settings_;
  bool log_enabled_ = false;
};

// The params of host.http_fetch, or -32602 "invalid params for host.http_fetch: {}".
[[nodiscard]] tl::expected<FetchRequest, RpcError> parse_fetch_request(const json::Value& params);
// Inline headers may only be accept and accept-language (any letter case).
[[nodiscard]] tl::expected<void, RpcError> validate_plugin_headers(const HeaderList& headers);
// `headers` when `requested` and `current` share scheme, host and port
// (default ports counted), otherwise none.
HeaderList static_headers_for_hop(const HeaderList& headers, std::string_view requested,
                                  std::string_view current);
// The absolute URL a Location value names from `current`, or the error text.
[[nodiscard]] tl::expected<std::string, std::string> resolve_redirect(std::string_view current,
                                                                      std::string_view location);

}  // namespace quillery::plugin::capabilities
