/*
 * Default behaviour for the optional operations of a provider. Two defaults build on other
 * operations: lookup calls search, and make_nfo_with_context calls make_nfo, so overriding the
 * inner one changes the outer one too. The others return a neutral value or a ProviderError, and
 * none of them keeps state.
 */
#include "plugin-api/provider/provider.h"

#include <fmt/format.h>

namespace quillery::plugin_api::provider {

ProviderResult<Candidate> MetadataProvider::lookup_by_id(const IdLookupRequest& /*request*/) const {
  return provider_failure(
      ProviderError::unsupported_id_kind("this provider does not support by-id lookup"));
}

ProviderResult<Candidate> MetadataProvider::lookup(const DetectedQuery& query) const {
  auto found = search(query);
  // The search error passes through as it is, so a caller can still tell a rate limit from an
  // empty result.
  if (!found) return provider_failure(std::move(found).error());
  if (found->empty()) return provider_failure(ProviderError::not_found("no results"));
  // Needs the emptiness check above, as front() of an empty vector is undefined; `found` is local,
  // so its first element can be moved out.
  return std::move(found->front());
}

ProviderResult<Candidate> MetadataProvider::enrich(Candidate candidate) const { return candidate; }

HeaderList MetadataProvider::image_request_headers() const { return {}; }

bool MetadataProvider::supports_in_process_apply() const { return true; }

ProviderResult<protocol::LayoutIntent> MetadataProvider::make_layout_intent(
    const Candidate& /*candidate*/, const std::vector<std::string>& /*src_paths*/,
    const std::filesystem::path& /*out_root*/) const {
  // id() is virtual, so the message names the concrete provider.
  return provider_failure(ProviderError::other(
      fmt::format("make_layout_intent not implemented for provider `{}`; apply pipeline should "
                  "branch on supports_in_process_apply",
                  id())));
}

ProviderResult<Bytes> MetadataProvider::make_nfo(const Candidate& /*candidate*/,
                                                 naming::SidecarKind /*kind*/) const {
  return provider_failure(ProviderError::other(
      fmt::format("make_nfo not implemented for provider `{}`; only subprocess plugins should be "
                  "routed here via RenderViaRpc",
                  id())));
}

ProviderResult<Bytes> MetadataProvider::make_nfo_with_context(
    const Candidate& candidate, naming::SidecarKind kind,
    const std::optional<protocol::FinalSidecarContext>& /*context*/) const {
  // The call is virtual, so a provider that overrides only make_nfo is served here too.
  return make_nfo(candidate, kind);
}

}  // namespace quillery::plugin_api::provider
