/*
 * Performs one GET with a newly built client and translates the outcome into the provider API's
 * terms. Failures to make the builder, to build the client and to complete the exchange each
 * return early; only the last kind is classified, redacted and split into time-out and other.
 */
#include "app/providers/fields/plain_fetch.h"

#include <utility>

#include <fmt/format.h>

#include "app/network_commands/network_commands.h"

namespace quillery::providers {

using plugin_api::provider_failure;
using plugin_api::ProviderError;
using plugin_api::provider::HttpResponse;

namespace {

// The client's texts name the request URL; the values of its key parameters
// never reach an error message.
std::string redact_api_keys(std::string text) {
  for (std::string_view name : {"apikey=", "api_key="}) {
    std::size_t at = 0;
    while ((at = text.find(name, at)) != std::string::npos) {
      // Stepping past the name, and later past the three asterisks, keeps the search moving
      // forward so the loop ends. "?apikey=abc&x=1" becomes "?apikey=***&x=1"; a value with no
      // delimiter after it is replaced up to the end of the text.
      at += name.size();
      const std::size_t end = text.find_first_of("&# \t\n)'\"", at);
      text.replace(at, (end == std::string::npos ? text.size() : end) - at, "***");
      at += 3;
    }
  }
  return text;
}

}  // namespace

PlainHttpFetch::PlainHttpFetch(std::shared_ptr<settings::SettingsStore> store,
                               std::chrono::milliseconds timeout)
    : store_(std::move(store)), timeout_(timeout) {}

plugin_api::ProviderResult<HttpResponse> PlainHttpFetch::get(
    std::string_view url, const plugin_api::provider::HeaderList& headers) const {
  auto builder = network::provider_client_builder_from_store(timeout_, store_.get());
  if (!builder) return provider_failure(ProviderError::other(builder.error().message()));
  auto client = builder->build();
  if (!client) {
    return provider_failure(ProviderError::other(
        fmt::format("{}: {}", network::kClientBuildFailure, client.error().message())));
  }
  network::Headers sent(headers.begin(), headers.end());
  auto response = client->get(url, std::move(sent));
  if (!response) {
    std::string text = redact_api_keys(network::classify_http_client_error(response.error()));
    if (response.error().kind == network::HttpErrorKind::Timeout) {
      return provider_failure(ProviderError::network_timeout(std::move(text)));
    }
    return provider_failure(ProviderError::other(std::move(text)));
  }
  // The status is passed on unjudged, so callers must check it themselves before using the body.
  return HttpResponse{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

}  // namespace quillery::providers
