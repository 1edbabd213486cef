// Small URL rules shared by the providers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillery::urls {

// Whether `url` is an absolute http or https URL whose host (ASCII letters in
// lower case; an IPv6 address in brackets) equals one of `allowed_hosts` or is
// a subdomain of one ("cdn.img.test" for "img.test"). Entries are compared as
// listed; the port and the path play no part. Anything that does not parse is
// refused.
bool host_in_allowlist(std::string_view url, const std::vector<std::string>& allowed_hosts);

}  // namespace quillery::urls
