/*
 * Decides whether a URL lies on one of the given image origins, comparing scheme, then port, then
 * host, until one origin fits.
 */
#include "app/net/urls/urls.h"

#include "base/text/case.h"
#include "base/url/url.h"

namespace quillery::urls {

namespace {

// `host` is `allowed` itself or one of its subdomains.
bool host_matches(std::string_view host, std::string_view allowed) {
  // Every string ends with the empty one, so without this an empty origin host would match any
  // host ending in a dot.
  if (allowed.empty()) return false;
  if (host == allowed) return true;
  // The byte before the suffix must be a dot: for "img.test", "cdn.img.test" has one at index 3,
  // while "badimg.test" has "d" at index 2.
  return host.size() >= allowed.size() + 1 && host.ends_with(allowed) &&
         host[host.size() - allowed.size() - 1] == '.';
}

}  // namespace

bool on_image_origin(std::string_view url, const std::vector<std::string>& origins) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
  if (!parsed->has_host() || parsed->host().empty()) return false;
  const std::string host = text::ascii_lower(parsed->host());
  for (const std::string& entry : origins) {
    auto origin = url::parse(entry);
    // An unusable entry is skipped, so later origins still count.
    if (!origin || !origin->has_host()) continue;
    if (origin->scheme() != parsed->scheme()) continue;
    if (origin->port_or_default() != parsed->port_or_default()) continue;
    if (host_matches(host, text::ascii_lower(origin->host()))) return true;
  }
  return false;
}

}  // namespace quillery::urls
