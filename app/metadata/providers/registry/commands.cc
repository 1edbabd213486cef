// The five provider commands.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/metadata/providers/registry/registry.h"

namespace quillery::providers {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;
using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::IdLookupRequest;
using plugin_api::ProviderError;

Reply provider_failure_reply(const ProviderError& error) {
  return Reply::error_object(plugin_api::to_json(error));
}

template <typename T>
Reply provider_reply(const plugin_api::ProviderResult<T>& result) {
  if (!result) return provider_failure_reply(result.error());
  return Reply::value(plugin_api::to_json(*result));
}

Reply list_providers(AppHandle& app, const Args&) {
  json::OrderedValue rows = json::OrderedValue::array();
  for (const ProviderInfo& info : shared_registry(app)->list()) rows.push_back(to_json(info));
  return Reply::value(std::move(rows));
}

Reply search_provider(AppHandle& app, const Args& args) {
  auto provider_id = args.required<std::string>("providerId");
  if (!provider_id) return commands::error_reply(provider_id.error());
  auto query = args.required<DetectedQuery>("query");
  if (!query) return commands::error_reply(query.error());
  SharedProvider provider = shared_registry(app)->get(*provider_id);
  if (!provider) {
    return provider_failure_reply(
        ProviderError::other(fmt::format("unknown provider: {}", *provider_id)));
  }
  return provider_reply(provider->search(*query));
}

Reply enrich_candidate(AppHandle& app, const Args& args) {
  auto candidate = args.required<Candidate>("candidate");
  if (!candidate) return commands::error_reply(candidate.error());
  SharedProvider provider = shared_registry(app)->get(candidate->provider_id);
  if (!provider) {
    return provider_failure_reply(
        ProviderError::other(fmt::format("unknown provider: {}", candidate->provider_id)));
  }
  return provider_reply(provider->enrich(std::move(*candidate)));
}

Reply suggest_provider(AppHandle& app, const Args& args) {
  auto query = args.required<DetectedQuery>("query");
  if (!query) return commands::error_reply(query.error());
  if (std::holds_alternative<DetectedQuery::Untyped>(query->value)) {
    return Reply::value(json::OrderedValue());
  }
  for (const SharedProvider& provider : shared_registry(app)->providers()) {
    if (provider->matches_query(*query)) return Reply::value(to_json(provider_info(*provider)));
  }
  return Reply::value(json::OrderedValue());
}

Reply lookup_provider_by_id(AppHandle& app, const Args& args) {
  auto provider_id = args.required<std::string>("providerId");
  if (!provider_id) return commands::error_reply(provider_id.error());
  auto request = args.required<IdLookupRequest>("request");
  if (!request) return commands::error_reply(request.error());
  SharedProvider provider = shared_registry(app)->get(*provider_id);
  if (!provider) {
    return provider_failure_reply(
        ProviderError::other(fmt::format("provider `{}` not found in registry", *provider_id)));
  }
  return provider_reply(provider->lookup_by_id(*request));
}

}  // namespace

void register_provider_commands(commands::Registry& registry) {
  const std::pair<const char*, Reply (*)(AppHandle&, const Args&)> rows[] = {
      {"list_providers", &list_providers},
      {"search_provider", &search_provider},
      {"enrich_candidate", &enrich_candidate},
      {"suggest_provider", &suggest_provider},
      {"lookup_provider_by_id", &lookup_provider_by_id},
  };
  for (const auto& [name, run] : rows) {
    registry.add(commands::Command{
        .name = name, .mode = commands::Mode::Async, .run = run, .pool = commands::Pool::Provider});
  }
}

}  // namespace quillery::providers
