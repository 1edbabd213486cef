// The checks a well-formed manifest must pass, in their fixed order: ids
// usable as folder names and keys, an executable path inside the plugin
// folder, declarations that refer only to each other, consistent and bounded
// network permissions, bounded time-outs, and expressions that compile and
// refer only to the groups they define.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "app/plugin/allowlist.h"
#include "app/plugin/manifest.h"
#include "base/regex/regex.h"
#include "base/text/text.h"

namespace quillery::plugin::manifest {

namespace {

using K = ManifestErrorKind;

// The message quotes the manifest's own text: its control bytes are shown
// escaped.
tl::unexpected<ManifestError> fail(ManifestErrorKind kind, std::string message) {
  return tl::unexpected(ManifestError{kind, allowlist::escape_control_bytes(message)});
}

// Shared by plugin, media kind and provider ids, so the text says "plugin id" for all three.
tl::unexpected<ManifestError> invalid_id(std::string_view id) {
  return fail(
      K::InvalidId,
      fmt::format("invalid plugin id `{}`: must be non-empty alphanumeric / `-` / `_`", id));
}

bool is_valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // Explicit ranges keep the test independent of the locale and limit it to ASCII: the bytes of
    // a UTF-8 "é" fall outside them, so "café" is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Relative, and every component a plain name: no "..", no leading ".";
// empty pieces and a "." after the first piece do not count. No control
// byte and no backslash either: the path is joined to the install folder
// and run, and such a name would read as another path (or none) there.
bool is_valid_binary_path(std::string_view path) {
  // An absolute path has to be caught here, because the loop below would see only an empty first
  // piece and let it pass.
  if (path.empty() || path.front() == '/') return false;
  for (char ch : path) {
    // Plain char may be signed. Without the cast a byte from 0x80 up could be negative, compare as
    // less than 0x20 and make a UTF-8 file name fail.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  bool first = true;
  std::size_t start = 0;
  // The bound includes path.size() so that the empty piece after a trailing slash is visited too;
  // substr accepts that position. "bin/./anidb/" yields "bin", ".", "anidb" and "", and passes.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "..") return false;
    // Only the first piece may not be ".": "./plugin" fails while "bin/./plugin" passes.
    if (piece == "." && first) return false;
    first = false;
    // Steps over the slash. After the last piece, end equals the size, so start becomes size + 1
    // and the loop ends.
    start = end + 1;
  }
  return true;
}

// A token of RFC 7230, at most 65,535 bytes.
bool is_valid_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return false;
  // Being a string_view, this does not include the literal's terminating NUL, so a NUL byte in a
  // name is not found here and is refused.
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kSymbols.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Any byte but the control characters (horizontal tab allowed) and DEL.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    // The cast keeps bytes from 0x80 up out of the control range, so UTF-8 text is accepted in a
    // value. An empty value passes as well, since the loop finds nothing to refuse.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Stops at the first bad header and tests its name before its value. The error for a bad value
// names the header but does not show the value. It serves both the common headers and the
// per-provider ones.
ManifestResult<void> check_headers(const std::vector<HeaderPair>& headers) {
  for (const HeaderPair& header : headers) {
    if (!is_valid_header_name(header.name)) {
      return fail(K::InvalidStaticHeaderName,
                  fmt::format("invalid static header name `{}`", header.name));
    }
    if (!is_valid_header_value(header.value)) {
      return fail(K::InvalidStaticHeaderValue,
                  fmt::format("invalid static header value for `{}`: {}", header.name,
                              "failed to parse header value"));
    }
  }
  return {};
}

// The result points into m.providers and is valid only while that vector is left unchanged. With
// equal ids the first would win, but validate_manifest has already refused duplicates when it
// calls this.
const ProviderDecl* find_provider(const Manifest& m, std::string_view id) {
  for (const ProviderDecl& p : m.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The order of these checks decides which fault is reported: body limit, host patterns,
// reachability hosts, plain-http hosts, common headers, provider headers.
ManifestResult<void> check_network(const Manifest& m) {
  const HostCapabilities& caps = m.host_capabilities;
  // Without http_fetch there is no allowlist to compare with, so a single plain-http host is
  // already a fault and the first one is reported. Reachability hosts are not checked in this
  // case; the conversion to probe targets yields none without http_fetch.
  if (!caps.http_fetch) {
    if (!caps.allow_http_hosts.empty()) {
      return fail(
          K::HttpHostNotAllowed,
          fmt::format("allow_http_hosts entry `{}` is not present in http_fetch.allowed_hosts",
                      caps.allow_http_hosts.front()));
    }
    return {};
  }
  const HttpFetchCapability& fetch = *caps.http_fetch;
  // The ceiling itself is allowed, and a limit that is not given passes.
  if (fetch.max_body_bytes && *fetch.max_body_bytes > kMaxBodyBytesCeiling) {
    return fail(K::MaxBodyTooLarge,
                fmt::format("max_body_bytes {} exceeds host ceiling of {} bytes",
                            *fetch.max_body_bytes, kMaxBodyBytesCeiling));
  }
  // The matcher has to exist before the reachability loop, so a malformed pattern is reported
  // ahead of a host that the patterns do not cover.
  auto matcher = allowlist::HostMatcher::create(fetch.allowed_hosts, caps.allow_http_hosts);
  if (!matcher) {
    return fail(K::InvalidHostPattern,
                fmt::format("invalid host allowlist pattern: {}", matcher.error().message()));
  }
  for (const ProviderDecl& provider : m.providers) {
    for (const std::string& entry : provider.reachability_hosts) {
      std::string_view host = text::trim(entry);
      while (!host.empty() && host.front() == '.') host.remove_prefix(1);
      // The URL uses https even for hosts listed in allow_http_hosts; that list is checked on its
      // own below.
      if (!matcher->check(fmt::format("https://{}/", host))) {
        return fail(K::ReachabilityHostNotAllowed,
                    fmt::format("provider `{}` declares reachability_host `{}` outside "
                                "http_fetch.allowed_hosts",
                                provider.id, entry));
      }
    }
  }
  // Entries are compared as exact text, not through the matcher: "API.anidb.net" is refused when
  // the allowlist says "api.anidb.net", and a host covered only by a wildcard must be listed
  // itself.
  for (const std::string& entry : caps.allow_http_hosts) {
    if (std::ranges::find(fetch.allowed_hosts, entry) == fetch.allowed_hosts.end()) {
      return fail(
          K::HttpHostNotAllowed,
          fmt::format("allow_http_hosts entry `{}` is not present in http_fetch.allowed_hosts",
                      entry));
    }
  }
  if (auto headers = check_headers(fetch.static_headers); !headers) return headers;
  for (const auto& [provider_id, headers] : fetch.provider_static_headers) {
    // An undeclared provider is a fault even if its header list is empty, so this comes before
    // looking at the headers.
    if (find_provider(m, provider_id) == nullptr) {
      return fail(
          K::UnknownHeaderProvider,
          fmt::format("provider_static_headers references undeclared provider `{}`", provider_id));
    }
    if (auto checked = check_headers(headers); !checked) return checked;
  }
  return {};
}

// A decimal reference ("1", "+2") that fits in 64 bits.
std::optional<std::uint64_t> reference_number(std::string_view ref) {
  // At most one plus sign is dropped. In "++1" the second one is not a digit, so the text is no
  // number and the caller tries it as a group name.
  if (!ref.empty() && ref.front() == '+') ref.remove_prefix(1);
  if (ref.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : ref) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a final digit 5 gives exactly UINT64_MAX and passes; with 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The first "${...}" of `capture` that the expression does not define, as
// the text to report; none when every reference resolves.
std::optional<std::string> undefined_capture(const regex::Regex& re, std::string_view capture) {
  std::size_t at = 0;
  // Written as at + 1 rather than size() - 1, which would wrap for an empty capture. A lone "$" at
  // the end is never a reference.
  while (at + 1 < capture.size()) {
    // Only the braced form is checked. Text such as "$1" or "$id" is stepped over one byte at a
    // time and accepted whether or not the group exists.
    if (capture[at] != '$' || capture[at + 1] != '{') {
      ++at;
      continue;
    }
    // An unclosed reference is reported from its "$" to the end of the text: "prefix-${id" gives
    // "${id (unterminated)".
    const std::size_t close = capture.find('}', at + 2);
    if (close == std::string_view::npos) {
      return std::string(capture.substr(at)) + " (unterminated)";
    }
    // The name without its braces: in "x${id}" at is 1 and close is 5, so two bytes from position
    // 3 give "id".
    const std::string_view ref = capture.substr(at + 2, close - at - 2);
    bool defined = false;
    // Text that is not a number, or one too large for 64 bits, is looked up as a group name
    // instead and is reported if no group has that name.
    if (auto number = reference_number(ref)) {
      // Group 0, the whole match, does not count as defined by the expression, so "${0}" is
      // refused.
      defined = *number >= 1 && *number <= re.group_count();
    } else {
      defined = re.group_index(ref).has_value();
    }
    if (!defined) return std::string(ref);
    at = close + 1;
  }
  return std::nullopt;
}

// Takes the set of declared kind ids that validate_manifest has filled. For each pattern the order
// is built-in kind, declared kind, expression, capture; the capture comes last because it needs
// the compiled expression's groups.
ManifestResult<void> check_detection(const Manifest& m, const std::set<std::string>& kinds) {
  for (const DetectionPatternDecl& pattern : m.detection_patterns) {
    // Comes before the lookup in kinds, so declaring "movie" as a media kind does not make it
    // usable here. The comparison is case-sensitive: "Movie" is an ordinary plugin kind.
    if (pattern.kind_id == "movie" || pattern.kind_id == "tv_episode") {
      return fail(
          K::DetectionBuiltinKind,
          fmt::format("detection_pattern can't claim built-in kind `{}` \u2014 built-in scanner "
                      "detectors own movie / tv_episode filename patterns. Capturing the typed "
                      "payload (title/year for movie, show/season/episode for tv) from a manifest "
                      "regex isn't expressible in v1's canonical_id_capture; until that schema "
                      "lands, plugin patterns must target plugin-declared custom kinds.",
                      pattern.kind_id));
    }
    if (kinds.count(pattern.kind_id) == 0) {
      return fail(K::DetectionKindUndeclared,
                  fmt::format("detection_pattern's kind_id `{}` is not declared in media_kinds",
                              pattern.kind_id));
    }
    auto compiled = regex::Regex::compile(pattern.regex);
    if (!compiled) {
      return fail(K::DetectionRegexInvalid,
                  fmt::format("detection_pattern regex for kind `{}` is invalid: {}",
                              pattern.kind_id, compiled.error().message()));
    }
    if (auto ref = undefined_capture(*compiled, pattern.canonical_id_capture)) {
      return fail(K::DetectionCaptureUndefined,
                  fmt::format("detection_pattern for kind `{}` references capture `{}` which the "
                              "regex does not define",
                              pattern.kind_id, *ref));
    }
  }
  return {};
}

// An absent part_regex is valid. One that is present must compile before its groups can be
// counted.
ManifestResult<void> check_part_regex(const Manifest& m) {
  if (!m.grouping.part_regex) return {};
  auto compiled = regex::Regex::compile(*m.grouping.part_regex);
  if (!compiled) {
    return fail(K::PartRegexInvalid,
                fmt::format("grouping.part_regex is invalid: {}", compiled.error().message()));
  }
  // Named groups count as well, so "(?P<n>\d)" is enough, while "part\d+" has none and is refused.
  if (compiled->group_count() == 0) {
    return fail(K::PartRegexNoGroup,
                "grouping.part_regex must declare at least one capture group \u2014 the scanner "
                "reads `${1}` to derive each file's part number for sorting");
  }
  return {};
}

}  // namespace

// GoogleTest finds this function through the namespace of ManifestError and uses it to show the
// kind, as a number, and the message when a comparison fails.
void PrintTo(const ManifestError& error, std::ostream* out) {
  *out << "ManifestError{" << static_cast<int>(error.kind) << ", \"" << error.message << "\"}";
}

// Returns at the first fault, so the order of the checks is visible to callers and covered by
// tests. Later steps also rely on earlier ones: the sets of ids must be complete before references
// to them are checked.
ManifestResult<void> validate_manifest(const Manifest& m) {
  if (m.schema_version != kSupportedSchemaVersion) {
    return fail(K::UnsupportedSchemaVersion,
                fmt::format("unsupported schema_version {}; host supports {}", m.schema_version,
                            kSupportedSchemaVersion));
  }
  if (!is_valid_id(m.id)) return invalid_id(m.id);
  if (!is_valid_binary_path(m.binary)) {
    return fail(K::InvalidBinaryPath,
                fmt::format("invalid binary path `{}`: must be a relative path with no `..` "
                            "components",
                            m.binary));
  }
  if (m.media_kinds.empty()) {
    return fail(K::NoMediaKinds, "plugin must declare at least one media kind");
  }
  if (m.providers.empty()) return fail(K::NoProviders, "plugin must declare at least one provider");

  // Filled completely before the providers are looked at, so a provider may support a kind
  // declared anywhere in the list. Later it also serves the detection patterns.
  std::set<std::string> kinds;
  for (const MediaKindDecl& kind : m.media_kinds) {
    // The form of an id is checked before its uniqueness, so two kinds both called "a b" are
    // reported as an invalid id, not as a duplicate.
    if (!is_valid_id(kind.id)) return invalid_id(kind.id);
    if (!kinds.insert(kind.id).second) {
      return fail(K::DuplicateMediaKind, fmt::format("duplicate media kind id `{}`", kind.id));
    }
  }
  std::set<std::string> providers;
  for (const ProviderDecl& provider : m.providers) {
    if (!is_valid_id(provider.id)) return invalid_id(provider.id);
    if (!providers.insert(provider.id).second) {
      return fail(K::DuplicateProvider, fmt::format("duplicate provider id `{}`", provider.id));
    }
    for (const std::string& kind : provider.supported_kinds) {
      if (kinds.count(kind) == 0) {
        return fail(K::UnknownSupportedKind,
                    fmt::format("provider `{}` declares supported_kind `{}` which is not declared",
                                provider.id, kind));
      }
    }
  }
  // Needs a second pass over the kinds, after all provider ids and their supported kinds have been
  // accepted.
  for (const MediaKindDecl& kind : m.media_kinds) {
    const ProviderDecl* provider = find_provider(m, kind.default_provider_id);
    if (provider == nullptr) {
      return fail(K::UnknownDefaultProvider,
                  fmt::format("media kind `{}` declares default_provider_id `{}` which is not "
                              "declared",
                              kind.id, kind.default_provider_id));
    }
    // The link must hold in both directions: a kind "Movie" whose default provider lists only
    // "anime" is refused, even though that provider exists.
    if (std::ranges::find(provider->supported_kinds, kind.id) == provider->supported_kinds.end()) {
      return fail(K::DefaultProviderLacksKind,
                  fmt::format("media kind `{0}` declares default_provider_id `{1}`, but that "
                              "provider does not list `{0}` in its supported_kinds",
                              kind.id, kind.default_provider_id));
    }
  }
  if (auto network = check_network(m); !network) return network;
  // Both ends of the range are allowed, from 1 second up to the ceiling. The method name itself is
  // not checked, only quoted in the error.
  for (const auto& [method, seconds] : m.method_timeouts) {
    if (seconds == 0) {
      return fail(
          K::TimeoutZero,
          fmt::format("method timeout for `{}` is zero \u2014 must be at least 1 second", method));
    }
    if (seconds > kMethodTimeoutCeilingSecs) {
      return fail(K::TimeoutTooLong,
                  fmt::format("method timeout for `{}` is {}s, exceeds host ceiling of {}s", method,
                              seconds, kMethodTimeoutCeilingSecs));
    }
  }
  if (auto detection = check_detection(m, kinds); !detection) return detection;
  return check_part_regex(m);
}

}  // namespace quillery::plugin::manifest
