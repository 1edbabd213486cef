// Small URL rules shared by the providers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillery::urls {

// Whether `url` is an absolute http or https URL on one of `origins`, each
// written as a base URL: "https://image.tmdb.org", or a test endpoint such as
// "http://127.0.0.1:8080". The URL must have the origin's scheme and port (a
// missing port counts as the scheme's default one), and its host (ASCII
// letters in lower case; an IPv6 address in brackets) must equal the
// origin's host or be a subdomain of it ("cdn.img.test" for "img.test"). So
// an https image host is never fetched over plain http or on another port.
// The path plays no part; anything that does not parse is refused, and so
// is an origin that does not parse.
bool on_image_origin(std::string_view url, const std::vector<std::string>& origins);

}  // namespace quillery::urls
