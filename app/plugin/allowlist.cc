/*
 * Decides whether a URL may be fetched under a manifest's host allowlist, and builds the errors
 * that explain a refusal. HostMatcher::create compiles the written entries once, passing each host
 * through normalize_host. HostMatcher::check then parses a URL, lower-cases its host and compares
 * it with those compiled forms, so both sides must keep the same normal form for plain string
 * equality to work. Being listed for http only lifts the scheme refusal; the host and port must
 * still match a pattern.
 */
#include "app/plugin/allowlist.h"

#include <fmt/format.h>

#include <utility>

#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::plugin::allowlist {

AllowlistError AllowlistError::url_parse(std::string message) {
  return AllowlistError(AllowlistErrorKind::UrlParse, std::move(message));
}
AllowlistError AllowlistError::scheme_not_allowed(std::string scheme) {
  return AllowlistError(AllowlistErrorKind::SchemeNotAllowed, std::move(scheme));
}
AllowlistError AllowlistError::no_host() { return AllowlistError(AllowlistErrorKind::NoHost, {}); }
AllowlistError AllowlistError::ip_literal_not_supported() {
  return AllowlistError(AllowlistErrorKind::IpLiteralNotSupported, {});
}
AllowlistError AllowlistError::host_not_allowed(std::string host) {
  return AllowlistError(AllowlistErrorKind::HostNotAllowed, std::move(host));
}
AllowlistError AllowlistError::port_not_allowed(std::string host, std::uint16_t got) {
  return AllowlistError(AllowlistErrorKind::PortNotAllowed, std::move(host), got);
}
AllowlistError AllowlistError::invalid_pattern(std::string text) {
  return AllowlistError(AllowlistErrorKind::InvalidPattern, std::move(text));
}

std::string escape_control_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte would compare as negative and be taken for a control byte
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string AllowlistError::message() const {
  // The local hides the member on purpose, so every case below prints the escaped text. The this->
  // is required, since a bare text_ here would name the local being initialised.
  const std::string text_ = escape_control_bytes(this->text_);
  switch (kind_) {
    case AllowlistErrorKind::UrlParse:
      return fmt::format("URL parse failed: {}", text_);
    case AllowlistErrorKind::SchemeNotAllowed:
      return fmt::format(
          "scheme `{}` is not allowed (https-only by default; opt-in http via allow_http_hosts)",
          text_);
    case AllowlistErrorKind::NoHost:
      return "URL has no host";
    case AllowlistErrorKind::IpLiteralNotSupported:
      return "only domain hosts are supported (got IP literal)";
    case AllowlistErrorKind::HostNotAllowed:
      return fmt::format("host `{}` is not in the manifest's allowed_hosts", text_);
    case AllowlistErrorKind::PortNotAllowed:
      return fmt::format("host `{}` matched but port {} is not in the manifest's allowed list",
                         text_, got_);
    case AllowlistErrorKind::InvalidPattern:
      return fmt::format("invalid allowlist pattern `{}`", text_);
  }
  return {};
}

// Quotes the raw member through debug_quote rather than the escaped copy that message() prints.
// Kinds that carry no text print their bare name.
std::string AllowlistError::debug() const {
  switch (kind_) {
    case AllowlistErrorKind::UrlParse:
      return fmt::format("UrlParse({})", text::debug_quote(text_));
    case AllowlistErrorKind::SchemeNotAllowed:
      return fmt::format("SchemeNotAllowed({})", text::debug_quote(text_));
    case AllowlistErrorKind::NoHost:
      return "NoHost";
    case AllowlistErrorKind::IpLiteralNotSupported:
      return "IpLiteralNotSupported";
    case AllowlistErrorKind::HostNotAllowed:
      return fmt::format("HostNotAllowed({})", text::debug_quote(text_));
    case AllowlistErrorKind::PortNotAllowed:
      return fmt::format("PortNotAllowed {{ host: {}, got: {} }}", text::debug_quote(text_), got_);
    case AllowlistErrorKind::InvalidPattern:
      return fmt::format("InvalidPattern({})", text::debug_quote(text_));
  }
  return {};
}

namespace {

bool is_ip(const url::Url& u) {
  return u.host_kind() == url::HostKind::Ipv4 || u.host_kind() == url::HostKind::Ipv6;
}

using text::ascii_lower;

// A port after the last ':' of a pattern: one optional '+', then decimal
// digits up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after every digit, so value is at most 65535 before this step and 655359
    // after it, and a long run of digits cannot wrap round.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Splits an entry into wildcard flag, host and optional port: "*.example.com:8443" gives wildcard,
// "example.com" and 8443. A pattern without a port keeps none, and check() then fills in the
// default of the URL's scheme.
AllowlistResult<HostPattern> compile_pattern(const std::string& entry) {
  std::string_view rest = entry;
  bool wildcard = false;
  // Only a leading "*." is a wildcard. A second star, as in "*.*.example.com", gets past this
  // branch but is refused by is_host_name, which does not accept '*'.
  if (entry.size() >= 2 && entry.starts_with("*.")) {
    wildcard = true;
    rest.remove_prefix(2);
  } else if (entry.find('*') != std::string::npos) {
    return tl::unexpected(AllowlistError::invalid_pattern(entry));
  }
  std::optional<std::uint16_t> port;
  std::string_view host = rest;
  // Cuts at the last colon, so "a:80:90" leaves "a:80" as the host, which is_bare_host then
  // refuses. A colon with nothing after it is an invalid pattern, not a missing port.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    port = parse_port(rest.substr(colon + 1));
    if (!port) return tl::unexpected(AllowlistError::invalid_pattern(entry));
    host = rest.substr(0, colon);
  }
  auto normalized = normalize_host(host);
  if (!normalized) return tl::unexpected(std::move(normalized).error());
  return HostPattern{std::move(*normalized), port, wildcard};
}

bool host_matches(const HostPattern& pattern, std::string_view host) {
  if (!pattern.wildcard) return host == pattern.host;
  // Exactly one more, non-empty label in front of the pattern's host.
  if (host.size() <= pattern.host.size() + 1) return false;
  // Index where the dot before the pattern's host must stand. For "example.com" (11) and
  // "api.example.com" (15) it is 3; "notexample.com" gives 2, which holds 't', so it does not
  // match. The size test above keeps the subtraction from wrapping.
  const std::size_t dot = host.size() - pattern.host.size() - 1;
  if (host[dot] != '.' || host.substr(dot + 1) != pattern.host) return false;
  // A dot in the front part means more than one extra label, so "a.b.example.com" does not match
  // "*.example.com".
  return host.substr(0, dot).find('.') == std::string_view::npos;
}

// A host written bare: nothing a URL parser would read as user information,
// a port, a path, a query or a fragment, no percent-escape and no control
// byte or space (which a URL parser drops or refuses). An entry is shown to
// the user as written before it is granted, so it must not name one host
// and grant another ("api.good.example@evil.example" grants evil.example).
bool is_bare_host(std::string_view host) {
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
    if (std::string_view("@/\\?#:%").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A host name as the parser leaves it: dot-separated labels of ASCII
// letters, digits, '-' and '_', none empty (a single trailing dot aside),
// none longer than 63 bytes. What else a URL parser takes for a host ("..",
// "~", "a..b") names nothing the plugin could mean.
bool is_host_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count goes up only for an allowed character, and the 64th in one label fails.
    if (!allowed || ++label > 63) return false;
  }
  // Zero here means the text ended in a dot even after one was removed, as in "a..".
  return label > 0;
}

}  // namespace

AllowlistResult<std::string> normalize_host(std::string_view host) {
  if (host.empty()) return tl::unexpected(AllowlistError::invalid_pattern({}));
  if (!is_bare_host(host)) return tl::unexpected(AllowlistError::invalid_pattern(std::string(host)));
  // Uses the same parser that check() applies to URLs, so an entry and a URL naming the same host
  // reach the same spelling. The bare-host test must come first, as the text is pasted into a URL
  // here.
  auto parsed = url::parse("https://" + std::string(host) + "/");
  if (!parsed || is_ip(*parsed) || parsed->host_kind() != url::HostKind::Domain ||
      !is_host_name(parsed->host())) {
    return tl::unexpected(AllowlistError::invalid_pattern(std::string(host)));
  }
  return ascii_lower(parsed->host());
}

namespace {

// An allow_http_hosts entry names a host. A ":port" written after it has
// always been accepted and has no effect on the match (plugins write the
// host as their reachability entries do, port included), so the bare-host
// rule applies to what stands before it.
std::string_view without_port(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return entry;
  const std::string_view port = entry.substr(colon + 1);
  // Only one to five digits count as a port, with no range check because the number is discarded.
  // Otherwise the colon stays and normalize_host refuses the entry.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return entry;
  }
  return entry.substr(0, colon);
}

}  // namespace

// Stops at the first bad entry in either list and returns its error, so no partly filled matcher
// gets out. With no patterns, every host is refused.
AllowlistResult<HostMatcher> HostMatcher::create(const std::vector<std::string>& patterns,
                                                 const std::vector<std::string>& http_hosts) {
  HostMatcher matcher;
  matcher.patterns_.reserve(patterns.size());
  for (const std::string& entry : patterns) {
    auto pattern = compile_pattern(entry);
    if (!pattern) return tl::unexpected(std::move(pattern).error());
    matcher.patterns_.push_back(std::move(*pattern));
  }
  matcher.http_hosts_.reserve(http_hosts.size());
  for (const std::string& entry : http_hosts) {
    auto host = normalize_host(without_port(entry));
    // Reports the entry as written, since the error from normalize_host would show it without its
    // port.
    if (!host) return tl::unexpected(AllowlistError::invalid_pattern(entry));
    matcher.http_hosts_.push_back(std::move(*host));
  }
  return matcher;
}

AllowlistResult<void> HostMatcher::check(std::string_view text) const {
  auto parsed = url::parse(text);
  if (!parsed) return tl::unexpected(AllowlistError::url_parse(parsed.error().message()));
  return check(*parsed);
}

// Tests in the order host present, IP literal, scheme, then host and port; the first failure
// decides the error.
AllowlistResult<void> HostMatcher::check(const url::Url& u) const {
  if (u.host_kind() == url::HostKind::None || u.host_kind() == url::HostKind::Empty) {
    return tl::unexpected(AllowlistError::no_host());
  }
  if (is_ip(u)) return tl::unexpected(AllowlistError::ip_literal_not_supported());
  const std::string host = ascii_lower(u.host());

  std::uint16_t scheme_port = 443;
  if (u.scheme() == "http") {
    bool listed = false;
    // Exact comparison: a listed host does not cover its subdomains.
    for (const std::string& h : http_hosts_) listed = listed || h == host;
    if (!listed) return tl::unexpected(AllowlistError::scheme_not_allowed("http"));
    scheme_port = 80;
  } else if (u.scheme() != "https") {
    return tl::unexpected(AllowlistError::scheme_not_allowed(u.scheme()));
  }
  const std::uint16_t effective = u.port().value_or(scheme_port);

  bool host_matched = false;
  for (const HostPattern& pattern : patterns_) {
    if (!host_matches(pattern, host)) continue;
    // Without a port of its own, a pattern allows only the scheme's default: "example.com" accepts
    // https on 443 but not on 8443. A mismatch does not end the loop, as a later pattern may name
    // the same host with the right port.
    if (pattern.port.value_or(scheme_port) == effective) return {};
    host_matched = true;
  }
  if (host_matched) return tl::unexpected(AllowlistError::port_not_allowed(host, effective));
  return tl::unexpected(AllowlistError::host_not_allowed(host));
}

}  // namespace quillery::plugin::allowlist
