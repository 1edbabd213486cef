// The host allowlist of a plugin: the compiled form of its manifest's
// `allowed_hosts` patterns and `allow_http_hosts` entries, which decides
// whether the host may fetch a URL for that plugin. HTTPS only by default,
// plain HTTP only for the listed hosts that a pattern also allows, and never
// an IP literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/url/url.h"

namespace quillery::plugin::allowlist {

enum class AllowlistErrorKind {
  UrlParse,               // the parser's message
  SchemeNotAllowed,       // the scheme
  NoHost,                 //
  IpLiteralNotSupported,  //
  HostNotAllowed,         // the normalised host
  PortNotAllowed,         // the host and the URL's effective port
  InvalidPattern,         // the offending pattern text
};

// Why a pattern does not compile or a URL is refused. Building uses only
// InvalidPattern; checking uses the six others.
class AllowlistError {
 public:
  static AllowlistError url_parse(std::string message);
  static AllowlistError scheme_not_allowed(std::string scheme);
  static AllowlistError no_host();
  static AllowlistError ip_literal_not_supported();
  static AllowlistError host_not_allowed(std::string host);
  static AllowlistError port_not_allowed(std::string host, std::uint16_t got);
  static AllowlistError invalid_pattern(std::string text);

  AllowlistErrorKind kind() const { return kind_; }
  // The carried text (parser message, scheme, host or pattern); empty for
  // NoHost and IpLiteralNotSupported.
  const std::string& text() const { return text_; }
  // PortNotAllowed only: the effective port of the refused URL.
  std::uint16_t got() const { return got_; }

  // The display text, e.g. "host `a.example` is not in the manifest's allowed_hosts".
  std::string message() const;
  // The variant with its fields: `PortNotAllowed { host: "a", got: 8443 }`,
  // `NoHost`, `HostNotAllowed("a")`.
  std::string debug() const;

  friend bool operator==(const AllowlistError&, const AllowlistError&) = default;

 private:
  AllowlistError(AllowlistErrorKind kind, std::string text, std::uint16_t got = 0)
      : kind_(kind), text_(std::move(text)), got_(got) {}
  AllowlistErrorKind kind_;
  std::string text_;
  std::uint16_t got_ = 0;
};

template <typename T>
using AllowlistResult = tl::expected<T, AllowlistError>;

// One compiled `allowed_hosts` entry.
struct HostPattern {
  std::string host;                   // normalised, never empty
  std::optional<std::uint16_t> port;  // the port the pattern names
  bool wildcard = false;              // the pattern began with "*."

  friend bool operator==(const HostPattern&, const HostPattern&) = default;
};

// `text` with each control byte (below 0x20, and 0x7F) written as \u{XX}:
// what a refusal quotes of a manifest's text, so that a refused line break
// or escape sequence is shown, not acted on.
std::string escape_control_bytes(std::string_view text);

// The host of `host` as a URL parser sees it in "https://{host}/": IDNA to
// ASCII, percent-decoded, lower case, a trailing dot kept. Empty text, text
// that does not parse and IP addresses fail with InvalidPattern carrying
// `host` as given.
[[nodiscard]] AllowlistResult<std::string> normalize_host(std::string_view host);

// Immutable once built; share it freely between threads.
class HostMatcher {
 public:
  // Compiles every pattern, then every plain-http host, in order; the first
  // bad entry fails the build. Both lists may be empty.
  [[nodiscard]] static AllowlistResult<HostMatcher> create(
      const std::vector<std::string>& patterns, const std::vector<std::string>& http_hosts);

  // Accepts or refuses one URL (the first failure wins: parse, host, scheme,
  // then the patterns).
  [[nodiscard]] AllowlistResult<void> check(std::string_view url) const;
  // The same for a URL already parsed, so a caller can fetch exactly the
  // `href()` that was checked.
  [[nodiscard]] AllowlistResult<void> check(const url::Url& url) const;

  const std::vector<HostPattern>& patterns() const { return patterns_; }
  const std::vector<std::string>& http_hosts() const { return http_hosts_; }

 private:
  std::vector<HostPattern> patterns_;
  std::vector<std::string> http_hosts_;
};

}  // namespace quillery::plugin::allowlist
