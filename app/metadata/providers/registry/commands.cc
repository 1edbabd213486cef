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

// Every command here reports a provider's own failure, and an id with no provider, through this
// one function. Argument errors take another route, commands::error_reply.
Reply provider_failure_reply(const ProviderError& error) {
  return Reply::error_object(plugin_api::to_json(error));
}

// Serves any provider call whose success type has a plugin_api::to_json overload. The error has to
// be tested first, as the value exists only on success.
template <typename T>
Reply provider_reply(const plugin_api::ProviderResult<T>& result) {
  if (!result) return provider_failure_reply(result.error());
  return Reply::value(plugin_api::to_json(*result));
}

Reply list_providers(AppHandle& app, const Args&) {
  json::OrderedValue rows = json::OrderedValue::array();
  // Rows keep registry order. An app without a registry gets an empty array, since shared_registry
  // then hands out an empty one.
  for (const ProviderInfo& info : shared_registry(app)->list()) rows.push_back(to_json(info));
  return Reply::value(std::move(rows));
}

Reply search_provider(AppHandle& app, const Args& args) {
  // Arguments are checked one at a time, so when both are missing only "providerId" is reported.
  auto provider_id = args.required<std::string>("providerId");
  if (!provider_id) return commands::error_reply(provider_id.error());
  auto query = args.required<DetectedQuery>("query");
  if (!query) return commands::error_reply(query.error());
  // The returned handle shares ownership, so the provider outlives the temporary registry pointer,
  // which is gone by the end of this statement.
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
  // The provider comes from the candidate itself; a separate "providerId" argument is not read
  // here.
  SharedProvider provider = shared_registry(app)->get(candidate->provider_id);
  if (!provider) {
    return provider_failure_reply(
        ProviderError::other(fmt::format("unknown provider: {}", candidate->provider_id)));
  }
  // The candidate is given away here, so anything that needs its provider_id must come before this
  // line.
  return provider_reply(provider->enrich(std::move(*candidate)));
}

Reply suggest_provider(AppHandle& app, const Args& args) {
  auto query = args.required<DetectedQuery>("query");
  if (!query) return commands::error_reply(query.error());
  // An untyped query gets the same empty value as one that no provider matches, and no provider is
  // asked.
  if (std::holds_alternative<DetectedQuery::Untyped>(query->value)) {
    return Reply::value(json::OrderedValue());
  }
  for (const SharedProvider& provider : shared_registry(app)->providers()) {
    // The first match in registry order wins. If both TMDB and TVMaze match, TMDB is suggested,
    // because the default set places it earlier.
    if (provider->matches_query(*query)) return Reply::value(to_json(provider_info(*provider)));
  }
  return Reply::value(json::OrderedValue());
}

Reply lookup_provider_by_id(AppHandle& app, const Args& args) {
  auto provider_id = args.required<std::string>("providerId");
  if (!provider_id) return commands::error_reply(provider_id.error());
  auto request = args.required<IdLookupRequest>("request");
  if (!request) return commands::error_reply(request.error());
  // An unregistered id is answered before the request reaches any provider.
  SharedProvider provider = shared_registry(app)->get(*provider_id);
  if (!provider) {
    return provider_failure_reply(
        ProviderError::other(fmt::format("provider `{}` not found in registry", *provider_id)));
  }
  return provider_reply(provider->lookup_by_id(*request));
}

// The provider a command's arguments name: "providerId", or the candidate's
// "provider_id"; empty when neither is a text (the command itself then
// reports the argument).
std::string named_provider(const json::Value& args) {
  const json::Value* id = commands::detail::find_member(args, "providerId");
  // The candidate is consulted only when "providerId" is absent. With {"providerId": 5,
  // "candidate": {"provider_id": "omdb"}} the result is empty, not "omdb".
  if (id == nullptr) {
    if (const json::Value* candidate = commands::detail::find_member(args, "candidate")) {
      id = commands::detail::find_member(*candidate, "provider_id");
    }
  }
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

// The provider's key is read from the keyring before the command takes a
// provider thread: a keyring that takes its time holds no thread of the
// pool the other providers' searches need.
void read_key_first(AppHandle& app, const json::Value& args,
                    std::function<void(commands::Wrapper)> go) {
  // The command goes on only when `go` is called: at once for a provider with no key entry,
  // otherwise when the keyring answers. The temporary id string lasts just for this call, so
  // read_key_ahead must not keep a view of it.
  shared_registry(app)->read_key_ahead(named_provider(args), go);
}

}  // namespace

void register_provider_commands(commands::Registry& registry) {
  struct Row {
    const char* name;
    // A plain function pointer holds no state, so a command gets everything it needs from the app
    // handle and its arguments.
    Reply (*run)(AppHandle&, const Args&);
    commands::Pool pool;
    // Null for a command whose arguments name no provider, as there is then no key to read ahead.
    commands::Prelude prelude;
  };
  const Row rows[] = {
      // Only lists: no provider is asked, so no provider thread is needed.
      {"list_providers", &list_providers, commands::Pool::General, nullptr},
      {"search_provider", &search_provider, commands::Pool::Provider, &read_key_first},
      {"enrich_candidate", &enrich_candidate, commands::Pool::Provider, &read_key_first},
      {"suggest_provider", &suggest_provider, commands::Pool::Provider, nullptr},
      {"lookup_provider_by_id", &lookup_provider_by_id, commands::Pool::Provider, &read_key_first},
  };
  for (const Row& row : rows) {
    // Designated initializers must follow the order in which Command declares its fields.
    registry.add(commands::Command{.name = row.name,
                                   .mode = commands::Mode::Async,
                                   .run = row.run,
                                   .pool = row.pool,
                                   .prelude = row.prelude});
  }
}

}  // namespace quillery::providers
