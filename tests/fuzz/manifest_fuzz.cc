// Plugin manifests and their host allowlist on arbitrary text.
//
// Properties: nothing crashes; a manifest that validates compiles into an
// allowlist, and what its entries show is what it grants: each host entry,
// written bare, names exactly the host the allowlist then accepts (in lower
// case, or in its ASCII form for an internationalised name), and an HTTPS URL
// on that host and port passes the check.
#include <string>
#include <vector>

#include "app/plugin/allowlist.h"
#include "app/plugin/manifest.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/url/url.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

namespace manifest = plugin::manifest;
namespace allowlist = plugin::allowlist;

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host part of an entry as the user reads it in the review. A pattern
// may start with "*." and end with ":port"; a plain-http entry may end with
// ":port" (one to five digits), which names no other host.
std::string_view written_host(std::string_view entry, bool pattern) {
  if (!pattern) {
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return entry;
    const std::string_view port = entry.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? entry.substr(0, colon) : entry;
  }
  if (entry.size() >= 2 && entry.starts_with("*.")) entry.remove_prefix(2);
  if (auto colon = entry.rfind(':'); colon != std::string_view::npos) entry = entry.substr(0, colon);
  return entry;
}

void shown_is_granted(std::string_view written, const std::string& granted) {
  FUZZ_CHECK(!granted.empty(), "an entry grants an empty host");
  if (is_ascii(written)) {
    FUZZ_CHECK(lower(written) == granted, "an entry grants another host than it shows");
  } else {
    // An internationalised name: the grant is its ASCII form, which a URL
    // written with the name as shown reaches.
    auto parsed = url::parse("https://" + std::string(written) + "/");
    FUZZ_CHECK(parsed && lower(parsed->host()) == granted,
               "an internationalised entry grants another host than it shows");
    FUZZ_CHECK(parsed->username().empty() && parsed->password().empty() && !parsed->port() &&
                   parsed->path() == "/" && !parsed->query() && !parsed->fragment(),
               "an internationalised entry holds more than a host");
  }
}

void check_hosts(const std::vector<std::string>& patterns, const std::vector<std::string>& http) {
  auto matcher = allowlist::HostMatcher::create(patterns, http);
  if (!matcher) return;
  FUZZ_CHECK(matcher->patterns().size() == patterns.size() && matcher->http_hosts().size() == http.size(),
             "an entry is lost in the allowlist");
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const allowlist::HostPattern& p = matcher->patterns()[i];
    shown_is_granted(written_host(patterns[i], true), p.host);
    std::string url = "https://" + std::string(p.wildcard ? "x." : "") + p.host;
    if (p.port) url += ":" + std::to_string(*p.port);
    const auto checked = matcher->check(url + "/");
    FUZZ_CHECK(checked.has_value(), "a URL on a granted host and port is refused");
  }
  for (std::size_t i = 0; i < http.size(); ++i) {
    shown_is_granted(written_host(http[i], false), matcher->http_hosts()[i]);
  }
}

void whole_manifest(std::string_view text) {
  auto parsed = manifest::parse_manifest(text);
  if (!parsed) return;
  FUZZ_CHECK(static_cast<bool>(manifest::validate_manifest(*parsed)),
             "a parsed manifest does not validate again");
  std::vector<std::string> patterns;
  if (parsed->host_capabilities.http_fetch) {
    patterns = parsed->host_capabilities.http_fetch->allowed_hosts;
  }
  auto matcher = allowlist::HostMatcher::create(patterns, parsed->host_capabilities.allow_http_hosts);
  FUZZ_CHECK(matcher.has_value(), "a valid manifest's hosts do not compile");
  check_hosts(patterns, parsed->host_capabilities.allow_http_hosts);
}

// A valid manifest around host entries taken from the input.
std::string manifest_with(const std::vector<std::string>& patterns,
                          const std::vector<std::string>& http) {
  json::OrderedValue m = json::OrderedValue::parse(R"({
    "schema_version": 1, "id": "fuzz", "version": "1", "display_name": "Fuzz", "binary": "run",
    "media_kinds": [{"id": "anime", "display_name": "Anime", "default_provider_id": "p"}],
    "providers": [{"id": "p", "display_name": "P", "supported_kinds": ["anime"]}],
    "host_capabilities": {"http_fetch": {"allowed_hosts": []}, "allow_http_hosts": []}
  })");
  for (const auto& p : patterns) m["host_capabilities"]["http_fetch"]["allowed_hosts"].push_back(p);
  for (const auto& h : http) m["host_capabilities"]["allow_http_hosts"].push_back(h);
  return json::write_compact(m);
}

}  // namespace
}  // namespace quillery::fuzz

// Input: a whole manifest text; and, cut at 0xFF, host entries (the first
// field says how many of the rest are patterns) put into a valid manifest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery;
  using namespace quillery::fuzz;
  const std::string_view input = as_text(data, size);
  whole_manifest(input);

  const auto f = fields(input, 9);
  const std::size_t pattern_count = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]) % 9;
  std::vector<std::string> patterns;
  std::vector<std::string> http;
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (f[i].empty() && i > pattern_count) continue;
    // Entries are JSON strings: the writer makes any bytes valid UTF-8.
    const std::string entry = text::lossy_utf8(f[i]);
    (i <= pattern_count ? patterns : http).push_back(entry);
  }
  const std::string text = manifest_with(patterns, http);
  whole_manifest(text);
  check_hosts(patterns, http);
  return 0;
}
