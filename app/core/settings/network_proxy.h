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

// A stored choice checked as a saved one is: a custom URL must pass
// validate_proxy_url as it stands in the file (a hand-edited file may hold
// anything); its text is the validation text.
[[nodiscard]] Status validate_stored_proxy(const NetworkProxySettings& stored);

// What stands in the page for a proxy password.
inline constexpr std::string_view kMaskedProxyPassword = "***";

// The proxy URL as the page may see it: a URL with a password in its normal
// written form with the password replaced by "***"
// ("http://user:***@proxy.test:8080/"); a URL without a password as it
// stands. None for a text that does not parse, whose password cannot be told
// apart from the rest.
std::optional<std::string> masked_proxy_url(std::string_view url);

// The URL the page sent, with the stored password put back where the page
// holds "***": only when the password is exactly "***" and the URL names the
// same proxy as the stored custom one (scheme, user name, host and port), so
// a password never goes to another proxy. "***" for any other proxy, or with
// no password stored, is refused (kMaskedPasswordElsewhere): the page only
// ever shows it for the saved one. Otherwise `sent` unchanged.
[[nodiscard]] Result<std::string> restore_masked_proxy_password(
    std::string_view sent, const NetworkProxySettings& stored);

inline constexpr std::string_view kMaskedPasswordElsewhere =
    "the proxy password shows as *** only for the saved proxy: type the password for this proxy";

// The pair the page receives: ("system", none), ("none", none) or
// ("custom", url). The url is the stored one in full: callers that answer
// the page mask it (masked_proxy_url).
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
