#include "app/net/urls/urls.h"

#include "base/text/case.h"
#include "base/url/url.h"

namespace quillery::urls {

bool host_in_allowlist(std::string_view url, const std::vector<std::string>& allowed_hosts) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
  if (!parsed->has_host() || parsed->host().empty()) return false;
  const std::string host = text::ascii_lower(parsed->host());
  const std::string_view h(host);
  for (const std::string& entry : allowed_hosts) {
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() >= entry.size() + 1 && h.ends_with(entry) &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace quillery::urls
