// Artwork download for an apply and for the other callers that write image
// sidecars: one image URL fetched whole into memory, through the user's
// proxy setting, with the provider's image headers. Nothing is cached and no
// file is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "app/core/settings/settings_store.h"
#include "app/net/network/http_client.h"
#include "base/error/error.h"
#include "plugin-api/provider/provider.h"

namespace quillery::apply {

using plugin_api::provider::HeaderList;

// The user agent of image downloads (some image hosts refuse other agents).
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::chrono::seconds kArtworkTimeout{60};
// Redirects followed at the most; one more fails the download.
inline constexpr int kArtworkMaxRedirects = 5;
// The largest image body accepted (posters and fanart are a few MiB).
inline constexpr std::size_t kArtworkMaxBodyBytes = 32u * 1024 * 1024;

// Whether an image URL may be fetched: the provider's accepts_image_url.
using ImageUrlCheck = std::function<bool(std::string_view url)>;

struct ArtworkLimits {
  std::size_t max_body_bytes = kArtworkMaxBodyBytes;
  std::chrono::milliseconds timeout = kArtworkTimeout;  // for all hops together
  // Shared with every other image download of the process.
  network::BodyBudget* body_budget = &network::image_body_budget();
};

// GETs `url` and returns the body of a 2xx answer. The client follows the
// proxy choice stored in settings.json (read on this call; no store: the
// system proxy) with the browser user agent. Redirects are followed here, at
// most kArtworkMaxRedirects, and every URL — the first and each redirect
// target — must pass `accepts_image_url`; `headers` go only to URLs of the
// first request's origin (scheme, host, port).
//
// Failures: the client builder's text ("read network proxy settings: {}",
// "invalid custom proxy URL: {}"); the HTTP client's text for a transport
// failure or the time-out; "download blocked: {url}" for a refused URL;
// "download {url}: {status} response without Location";
// "download {url}: redirect cap exceeded ({cap})";
// "download {url}: invalid redirect target {location}";
// "download {url} returned {status}" (e.g. "404 Not Found") for another
// status; "download {url} exceeds body cap of {n} bytes" for a larger body.
[[nodiscard]] Result<std::vector<std::uint8_t>> http_get_bytes_with_store(
    std::string_view url, const HeaderList& headers, const settings::SettingsStore* store,
    const ImageUrlCheck& accepts_image_url, const ArtworkLimits& limits = {});

// "404 Not Found": the code and its reason phrase (the code alone for a code
// without a registered phrase).
std::string status_with_reason(int status);

}  // namespace quillery::apply
