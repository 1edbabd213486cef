// URL parsing and serialisation after the WHATWG URL standard (the subset the
// application relies on), plus percent-encoding helpers.
//
// One parser serves every check and every fetch: code that validates a URL
// and then requests it hands the HTTP client `href()` of the parsed value, so
// the request goes exactly where the check looked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace quillery::url {

enum class HostKind {
  None,    // no host at all ("mailto:x", "socks5:word")
  Empty,   // an empty host ("file:///p")
  Domain,  // a domain after IDNA, lower case ("example.com", "xn--...")
  Ipv4,    // a dotted IPv4 address
  Ipv6,    // an IPv6 address; host() holds it in brackets
  Opaque,  // the percent-encoded host of a non-special scheme ("socks5://Proxy:1")
};

class Url {
 public:
  Url() = default;

  // The whole serialised URL.
  const std::string& href() const { return href_; }

  // Lower case, without the trailing ':' ("https").
  const std::string& scheme() const { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;

  // User information as serialised (percent-encoded); empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when
  // there is none.
  const std::string& host() const { return host_; }
  // The host without IPv6 brackets ("::1").
  std::string hostname() const;

  // The port written in the URL; none when absent or equal to the scheme's
  // default port (which the parser drops).
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_default() const;

  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  const std::string& path() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading '?' / '#'; none when absent (an empty query "?" is
  // present and empty).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialised origin: "https://example.com", "http://h:8080", or "null"
  // for opaque origins (file, non-special schemes).
  std::string origin() const;
  // Tuple origins compare by scheme, host and port; opaque origins are never
  // the same as anything.
  bool same_origin(const Url& other) const;

  // href() with the password replaced by "***" (and "user:***@" when only a
  // user name is present), for error texts and log lines.
  std::string href_masked() const;
  // href() for error texts and log lines that may leave the process: the
  // user name and password each become "***", and so does the value of every
  // query parameter named api_key or apikey (in any letter case).
  std::string href_for_message() const;

  // Replaces the query (given without '?', already encoded as the caller
  // wants it; bytes outside the query set are percent-encoded). None removes it.
  void set_query(std::optional<std::string_view> query);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  void rebuild_href();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::vector<std::string> path_segments_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL, or relative to `base` when one is given.
// Errors are short lower-case phrases ("invalid host", "invalid port",
// "relative URL without a base", ...).
[[nodiscard]] Result<Url> parse(std::string_view input);
[[nodiscard]] Result<Url> parse(std::string_view input, const Url& base);

// The default port of a special scheme (80, 443, 21); none for file and for
// non-special schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-encodes every byte except the RFC 3986 unreserved ones
// (ALPHA DIGIT - . _ ~), writing "%XX" with upper-case hex digits. Suitable for
// one path segment or one query value.
std::string percent_encode_component(std::string_view bytes);

// Decodes "%XX" sequences into bytes; a '%' not followed by two hex digits is
// kept as it stands. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded serialisation of name/value pairs:
// "a=1&b=x+y"; ALPHA DIGIT * - . _ stay, a space becomes '+', everything else
// is "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quillery::url
