/*
 * Answers requests for provider artwork by fetching the image named in the URI and returning its
 * bytes as a scheme response. install_provider_image_scheme registers handle, which runs respond
 * in a background task and passes the result to the responder. respond reads the query, then for
 * each hop picks a provider, builds a client, sends one GET and either resolves a redirect or
 * stops. The hops of one request share the deadline, the redirect count and the first URL.
 * Failures on the way become plain-text 400, 403 or 502 answers.
 */
#include "app/metadata/images/providerimg.h"

#include <utility>

#include <fmt/format.h>

#include "app/metadata/images/codec.h"
#include "app/net/network/http_client.h"
#include "app/net/network_commands/network_commands.h"
#include "app/core/runtime/runtime.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/url/url.h"
#include "plugin-api/provider/connection_error.h"

namespace quillery::imgproxy {

namespace {

using schemes::SchemeResponse;

SchemeResponse refusal(int status, std::string message) {
  SchemeResponse r;
  r.status = status;
  r.mime = "text/plain";
  r.body = std::move(message);
  return r;
}

// Tabs and visible ASCII only.
bool is_visible_ascii(std::string_view value) {
  // Rejects CR, LF and other control bytes, and everything from 0x7F up. An empty value passes.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Empty text gives an empty string, not nullopt, so a value that is present but empty stays
// distinct from one that is not UTF-8.
std::optional<std::string> decoded_utf8(std::string_view encoded) {
  std::string decoded = url::percent_decode(encoded);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

// The provider for this hop: the named one when it claims the URL, else the
// first in registry order that claims it.
plugin_api::provider::SharedProvider choose_provider(const providers::ProviderRegistry& registry,
                                                     const std::optional<std::string>& named,
                                                     const std::string& url) {
  // A named provider that is not found or does not claim the URL ends the search; the other
  // providers are not tried in its place.
  if (named) {
    auto provider = registry.get(*named);
    return provider && provider->accepts_image_url(url) ? provider : nullptr;
  }
  for (const auto& provider : registry.providers()) {
    if (provider->accepts_image_url(url)) return provider;
  }
  return nullptr;
}

Result<network::HttpClient> hop_client(const settings::SettingsStore* store, const Limits& limits) {
  auto builder = network::provider_client_builder_from_store(limits.request_timeout, store);
  if (!builder) return tl::unexpected(std::move(builder).error());
  // Automatic redirects are off so that a 3xx answer comes back to respond, which checks the next
  // URL against the providers before fetching it.
  builder->user_agent(std::string(kBrowserUserAgent))
      .timeout(limits.request_timeout)
      .redirects(network::RedirectPolicy::none())
      .max_body_bytes(limits.max_body_bytes);
  if (limits.body_budget != nullptr) builder->body_budget(*limits.body_budget);
  auto client = builder->build();
  if (!client) {
    return make_error(
        fmt::format("{}: {}", network::kClientBuildFailure, client.error().message()));
  }
  return std::move(*client);
}

}  // namespace

// Splits at '&' before decoding, so an encoded ampersand stays inside its value:
// ?u=a%26b&crop=poster gives u = a&b and crop = poster. A repeated key replaces the earlier value,
// and a later one that is not UTF-8 clears it.
ImageQuery extract_query(std::string_view uri) {
  ImageQuery q;
  const std::size_t mark = uri.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = uri.substr(mark + 1);
  while (true) {
    const std::size_t amp = rest.find('&');
    // When amp is npos this takes the whole remainder, so the last piece is handled before the
    // loop ends.
    const std::string_view piece = rest.substr(0, amp);
    if (piece.size() >= 2) {
      if (piece.starts_with("u=")) {
        q.u = decoded_utf8(piece.substr(2));
      } else if (piece.size() > 4 && piece.starts_with("crop=")) {
        q.crop = std::string(piece.substr(5));
      } else if (piece.size() > 11 && piece.starts_with("provider_id=")) {
        q.provider_id = decoded_utf8(piece.substr(12));
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

tl::expected<std::string, std::string> resolve_redirect(std::string_view current,
                                                        std::string_view location) {
  auto base = url::parse(current);
  if (!base) return tl::unexpected(fmt::format("base URL parse: {}", base.error().message()));
  // Parsing against the base lets a relative Location such as /b.jpg keep the current scheme and
  // host, while an absolute one replaces them.
  auto next = url::parse(location, *base);
  if (!next) return tl::unexpected(fmt::format("Location resolve: {}", next.error().message()));
  return next->href();
}

HeaderList image_headers_for_hop(const HeaderList& provider_headers, std::string_view first_url,
                                 std::string_view current_url, bool provider_named) {
  if (!provider_named) return provider_headers;
  auto first = url::parse(first_url);
  auto current = url::parse(current_url);
  // A URL that cannot be parsed gets no headers. The comparison is with the first URL and not the
  // previous hop, so a chain that leaves the first origin and returns to it gets the headers
  // again.
  if (!first || !current) return {};
  const bool same = first->scheme() == current->scheme() && first->host() == current->host() &&
                    first->port_or_default() == current->port_or_default();
  return same ? provider_headers : HeaderList{};
}

std::string crop_poster(std::string_view bytes) {
  auto poster = images::cut_poster(bytes);
  if (!poster) return std::string(bytes);
  return std::move(*poster);
}

SchemeResponse respond(std::string_view uri, const providers::ProviderRegistry& registry,
                       const settings::SettingsStore* store, const Limits& limits) {
  ImageQuery query = extract_query(uri);
  // This also catches a u that is present but not UTF-8. An empty ?u= gets past it and is left to
  // the provider check.
  if (!query.u) return refusal(400, "missing ?u=");
  const std::string first = *query.u;
  std::optional<std::string> named = query.provider_id;
  // An empty provider_id counts as no name, so any registered provider may claim a hop.
  if (named && named->empty()) named.reset();

  std::string current = first;
  int redirects = 0;
  network::Response response;
  // One time budget for the whole request: a redirect chain shares it.
  const auto deadline = std::chrono::steady_clock::now() + limits.request_timeout;
  while (true) {
    // Chosen again on every hop, since a redirect can lead to a URL that a different provider
    // claims, or that none does.
    auto provider = choose_provider(registry, named, current);
    if (!provider) return refusal(403, fmt::format("no provider claims host: {}", current));
    auto client = hop_client(store, limits);
    if (!client) return refusal(502, fmt::format("upstream client: {}", client.error().message()));
    // Rounded up so that a remainder under one millisecond counts as 1 ms and not 0; only a
    // deadline already reached stops the request. With a 30 s limit and 12 s used, this hop gets
    // 18 s.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return refusal(
          502, fmt::format("upstream: timeout: the request's {} ran out after {} "
                           "redirects",
                           plugin_api::provider::duration_text(limits.request_timeout), redirects));
    }

    network::Request request;
    request.url = current;
    request.timeout = left;
    for (auto& header : image_headers_for_hop(provider->image_request_headers(), first, current,
                                              named.has_value())) {
      request.headers.push_back(std::move(header));
    }
    // One GET per hop; a redirect's body (bounded like any other) is dropped.
    auto answer = client->send(request);
    if (!answer) {
      // Told apart from other transport failures so that the message can name the limit.
      if (answer.error().kind == network::HttpErrorKind::BodyTooLarge) {
        return refusal(502, fmt::format("upstream body exceeds {} bytes", limits.max_body_bytes));
      }
      return refusal(
          502, fmt::format("upstream: {}", network::classify_http_client_error(answer.error())));
    }
    // The whole 3xx range is handled as a redirect, so even a 304 without a Location ends in a
    // 502.
    if (answer->status >= 300 && answer->status <= 399) {
      // Tested before the count goes up: with a cap of 5, five redirects are followed and at most
      // six GETs are sent, and a sixth redirect is refused.
      if (redirects == kMaxRedirects) {
        return refusal(502, fmt::format("redirect cap exceeded ({})", kMaxRedirects));
      }
      auto location = answer->header("location");
      if (!location || !is_visible_ascii(*location)) {
        return refusal(502, fmt::format("{} redirect without Location", current));
      }
      // Resolved against the URL that just answered, not the first one, because a relative
      // Location refers to the hop that sent it.
      auto next = resolve_redirect(current, *location);
      if (!next) return refusal(502, fmt::format("bad redirect: {}", next.error()));
      ++redirects;
      current = std::move(*next);
      continue;
    }
    response = std::move(*answer);
    break;
  }

  SchemeResponse r;
  // An upstream error status such as 404 is passed on with its body and is not turned into a
  // refusal.
  r.status = response.status;
  auto content_type = response.header("content-type");
  r.mime = content_type && is_visible_ascii(*content_type) ? *content_type : "image/jpeg";
  r.body = std::move(response.body);
  // Only the exact value poster asks for a cut; other values are ignored. The status test keeps an
  // upstream error page as it came.
  if (query.crop == "poster" && r.status == 200 && !r.body.empty()) {
    r.body = crop_poster(r.body);
    r.mime = "image/jpeg";
  }
  r.headers = {{"Cache-Control", "max-age=86400"},
               {"Access-Control-Allow-Origin", "*"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

void handle(commands::AppHandle& app, std::string uri, schemes::SchemeResponder respond_with) {
  auto registry = providers::shared_registry(app);
  auto store = app.try_state<settings::SettingsStore>();
  // On the image pool: a slow image host must not hold general threads.
  runtime::spawn(runtime::PoolKind::Image,
                 [registry, store, uri = std::move(uri), respond_with = std::move(respond_with)] {
                   SchemeResponse r;
                   // A standard exception must not leave the page without an answer: it is logged
                   // and becomes a 502, and respond_with below still runs once.
                   try {
                     r = respond(uri, *registry, store.get());
                   } catch (const std::exception& e) {
                     LOG_ERROR("providerimg request failed: {}", e.what());
                     r = refusal(502, fmt::format("upstream: {}", e.what()));
                   }
                   respond_with(std::move(r));
                 });
}

void install_provider_image_scheme() {
  schemes::set_scheme_handler(schemes::kProviderImageScheme, &handle);
}

}  // namespace quillery::imgproxy
