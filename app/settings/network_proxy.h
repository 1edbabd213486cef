// The network proxy choice: how every outbound HTTP client reaches the
// network, its JSON form under `network_proxy` in settings.json, and the
// turning of the page's two fields (mode, URL) into a validated choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::network {

struct NetworkProxySettings {
  enum class Mode {
    System,  // the platform's proxy configuration (the default)
    None,    // connect directly
    Custom,  // every request through `url`
  };

  Mode mode = Mode::System;
  // The proxy URL; set for Custom only. As stored, it has passed
  // validate_proxy_url and has no white space at either end.
  std::string url;

  static NetworkProxySettings system() { return {}; }
  static NetworkProxySettings none() { return {Mode::None, {}}; }
  static NetworkProxySettings custom(std::string url) { return {Mode::Custom, std::move(url)}; }

  friend bool operator==(const NetworkProxySettings&, const NetworkProxySettings&) = default;
};

// Turns the page's mode and URL into a choice. The mode is trimmed; empty or
// "system" gives System and "none" gives None (the URL is then ignored, not
// validated); "custom" needs a URL that, trimmed, is non-empty ("custom proxy
// URL is required") and passes validate_proxy_url. Any other mode fails with
// "unknown proxy mode: {mode}" (letter case counts).
[[nodiscard]] Result<NetworkProxySettings> normalize_proxy_settings(
    std::string_view mode, const std::optional<std::string>& url);

// An absolute URL ("invalid proxy URL: {parser error}") of the scheme http,
// https, socks5 or socks5h ("unsupported proxy scheme `{scheme}`; use http,
// https, socks5, or socks5h") with a host ("proxy URL must include a host").
// Port, path and user information are allowed. No message repeats the URL.
[[nodiscard]] Status validate_proxy_url(std::string_view url);

// The pair the page receives: ("system", none), ("none", none) or
// ("custom", url).
std::pair<std::string, std::optional<std::string>> proxy_settings_to_wire(
    const NetworkProxySettings& settings);

// "system", "none" or "custom".
std::string_view mode_name(NetworkProxySettings::Mode mode);

// {"mode": "system"} / {"mode": "none"} / {"mode": "custom", "url": "..."}.
json::OrderedValue to_json(const NetworkProxySettings& settings);

// Reads the JSON form: "mode" anywhere in the object, exactly one of the
// three names; "url" required (a string) for "custom"; other keys ignored.
[[nodiscard]] Status read_into(const json::Value& value, NetworkProxySettings& out);

}  // namespace quillery::network
