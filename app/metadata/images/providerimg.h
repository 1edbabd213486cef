// The providerimg scheme: the page asks for provider artwork, and the core
// fetches it over the user's network settings, only from hosts that a
// registered provider claims, following redirects by hand so that every hop
// is vetted again, optionally cutting a poster out of a wide cover.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/core/commands/app_handle.h"
#include "app/core/schemes/schemes.h"
#include "app/core/settings/settings_store.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/net/network/http_client.h"
#include "plugin-api/provider/provider.h"

namespace quillery::imgproxy {

using plugin_api::provider::HeaderList;

inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

struct Limits {
  // The total time of one request, every redirect hop included.
  std::chrono::milliseconds request_timeout{30000};
  // A larger upstream body is refused (502) rather than held in memory.
  std::size_t max_body_bytes = std::size_t{50} * 1024 * 1024;
  // What the bodies of all requests hold at once; a request waits for room
  // within its time-out.
  network::BodyBudget* body_budget = &network::image_body_budget();
};

// The three query values the handler reads; any other key is ignored.
struct ImageQuery {
  std::optional<std::string> u;            // percent-decoded; absent when not UTF-8
  std::optional<std::string> crop;         // as written
  std::optional<std::string> provider_id;  // percent-decoded; absent when not UTF-8
};

ImageQuery extract_query(std::string_view uri);

// The absolute URL a Location value names, relative to the current URL; or
// "base URL parse: {}" / "Location resolve: {}".
tl::expected<std::string, std::string> resolve_redirect(std::string_view current,
                                                        std::string_view location);

// The provider's image headers for one hop: all of them when no provider was
// named (the provider was chosen for this hop's URL); with a named provider
// only while the hop has the first URL's scheme, host and port.
HeaderList image_headers_for_hop(const HeaderList& provider_headers, std::string_view first_url,
                                 std::string_view current_url, bool provider_named);

// The poster part of a cover as JPEG, or the bytes unchanged when they
// cannot be decoded or encoded.
std::string crop_poster(std::string_view bytes);

// The whole answer to one request. Blocking: it fetches every hop.
schemes::SchemeResponse respond(std::string_view uri, const providers::ProviderRegistry& registry,
                                const settings::SettingsStore* store, const Limits& limits = {});

// The scheme handler: answers from a task on the runtime and returns at once.
void handle(commands::AppHandle& app, std::string uri, schemes::SchemeResponder respond);

// Installs handle() for the providerimg scheme (before the shell starts).
void install_provider_image_scheme();

}  // namespace quillery::imgproxy
