/*
 * Builds the ordered set of metadata providers and finds them by id. The default set connects
 * TMDB, OMDb and TVMaze to the settings and secret stores, and notes which ids have a keyring
 * entry. Before a command runs, read_key_ahead uses those notes to fetch the key and passes back a
 * wrapper that holds the answer around the command's body. Provider order is kept throughout, and
 * it decides which of two equal ids is found.
 */
#include "app/metadata/providers/registry/registry.h"

#include <chrono>
#include <utility>

#include "app/net/api_keys/api_keys.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/metadata/providers/omdb/omdb.h"
#include "app/metadata/providers/tmdb/tmdb.h"
#include "app/metadata/providers/tvmaze/tvmaze.h"
#include "app/core/settings/settings.h"
#include "base/log/log.h"

namespace quillery::providers {

namespace {

// The total time-out of one OMDb or TVMaze request.
constexpr std::chrono::seconds kProviderRequestTimeout{20};
// OMDb: 1 s between request starts; TVMaze: 250 ms. Both pause 60 s after a
// 429 and 30 s after a time-out.
constexpr http::RateLimits kOmdbRateLimits{std::chrono::seconds(1), std::chrono::seconds(60),
                                           std::chrono::seconds(30)};
constexpr http::RateLimits kTvMazeRateLimits{std::chrono::milliseconds(250),
                                             std::chrono::seconds(60), std::chrono::seconds(30)};

}  // namespace

ProviderInfo provider_info(const MetadataProvider& provider) {
  return ProviderInfo{std::string(provider.id()), std::string(provider.display_name()),
                      provider.supported_kinds(), provider.supported_external_ids()};
}

json::OrderedValue to_json(const ProviderInfo& info) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = info.id;
  out["display_name"] = info.display_name;
  // Both lists are created before their loops, so a provider that supports nothing still yields []
  // and not a missing field.
  out["supported_kinds"] = json::OrderedValue::array();
  for (const std::string& kind : info.supported_kinds) out["supported_kinds"].push_back(kind);
  out["supported_external_ids"] = json::OrderedValue::array();
  for (plugin_api::ExternalIdKind kind : info.supported_external_ids) {
    out["supported_external_ids"].push_back(plugin_api::to_json(kind));
  }
  return out;
}

ProviderRegistry::ProviderRegistry(std::vector<SharedProvider> providers)
    : providers_(std::move(providers)) {}

ProviderRegistry ProviderRegistry::default_set_with_settings(
    std::shared_ptr<settings::SettingsStore> store, std::shared_ptr<secrets::SecretStore> given) {
  // A store that is already bounded is shared as it is; any other is wrapped once, and null stays
  // null. TMDB, the OMDb key reader and the registry then all use the same instance.
  std::shared_ptr<secrets::BoundedSecretStore> secrets =
      std::dynamic_pointer_cast<secrets::BoundedSecretStore>(given);
  if (!secrets && given) secrets = std::make_shared<secrets::BoundedSecretStore>(std::move(given));
  // As TMDB reads its key: the secret store's entry first, which counts even
  // when settings.json cannot be read; then the value an older settings.json
  // still holds.
  omdb::StoredKeyReader omdb_key = [store, secrets]() -> secrets::StoredKeyRead {
    // The reader owns copies of both pointers, so it can be called long after this function has
    // returned.
    if (!store) return {};
    secrets::StoredKeyRead out;
    if (secrets) {
      auto entry = secrets->get(secrets::kOmdbApiKeyEntry);
      // Two levels are tested: whether the read succeeded, then whether an entry exists. A found
      // entry ends the search before settings are loaded.
      if (entry && *entry) return {**entry};
      // A time-out is noted but does not stop the fallback, so the result can carry both this
      // message and a key from settings. Other read errors are treated like an absent entry.
      if (!entry && secrets::is_keyring_timeout(entry.error())) {
        out.keyring_timeout = entry.error().message();
      }
    }
    if (auto loaded = settings::load_settings(store->app_data_dir()))
      out.key = loaded->omdb_api_key;
    return out;
  };
  std::vector<SharedProvider> built_in;
  // Pass copies of `store` and `secrets` here, since both are still needed below.
  built_in.push_back(tmdb::TmdbProvider::with_settings(store, secrets));
  built_in.push_back(std::make_shared<omdb::OmdbProvider>(
      http::paced_provider_fetch(store, kProviderRequestTimeout, kOmdbRateLimits, "OMDb"),
      std::move(omdb_key)));
  built_in.push_back(std::make_shared<tvmaze::TvMazeProvider>(
      http::paced_provider_fetch(store, kProviderRequestTimeout, kTvMazeRateLimits, "TVMaze")));
  ProviderRegistry registry(std::move(built_in));
  // Without a data directory the providers read no stored key.
  if (secrets && store) {
    // The keyring and the entry table are set together, which lets read_key_ahead use keyring_
    // without a null check once it has found a row.
    registry.keyring_ = std::move(secrets);
    // The first strings must equal the ids that commands send; a mismatch would skip the early
    // read without an error.
    registry.key_entries_ = {{"tmdb", std::string(secrets::kTmdbApiKeyEntry)},
                             {"omdb", std::string(secrets::kOmdbApiKeyEntry)}};
  }
  return registry;
}

void ProviderRegistry::read_key_ahead(std::string_view id,
                                      const std::function<void(commands::Wrapper)>& ready) const {
  for (const auto& [provider, entry] : key_entries_) {
    if (provider != id) continue;
    // `ready` and `entry` are captured as copies because the callback may run after this call has
    // returned.
    keyring_->read_async(entry, [ready, entry = entry](secrets::BoundedSecretStore::Answer answer) {
      ready([entry, answer = std::move(answer)](const std::function<void()>& body) {
        // The answer must be a named local: a temporary would be destroyed before body() runs.
        const secrets::BoundedSecretStore::HandedAnswer handed(entry, answer);
        body();
      });
    });
    return;
  }
  // Reached for ids without a key entry, such as "tvmaze" or an empty id. Without this call the
  // waiting command would never start.
  ready(nullptr);
}

// Duplicate ids are not rejected. A later provider with a used id appears in list(), but get()
// keeps returning the earlier one.
void ProviderRegistry::append(SharedProvider provider) {
  providers_.push_back(std::move(provider));
}

std::vector<ProviderInfo> ProviderRegistry::list() const {
  std::vector<ProviderInfo> out;
  out.reserve(providers_.size());
  for (const SharedProvider& p : providers_) out.push_back(provider_info(*p));
  return out;
}

// Returns null for an unknown id, so callers must test the result.
SharedProvider ProviderRegistry::get(std::string_view id) const {
  for (const SharedProvider& p : providers_) {
    if (p->id() == id) return p;
  }
  return nullptr;
}

std::shared_ptr<const ProviderRegistry> shared_registry(const commands::AppHandle& app) {
  if (auto shared = app.try_state<ProviderRegistry>()) return shared;
  // One empty registry, created on first use, serves all apps without their own, so callers can
  // dereference the result directly.
  static const auto empty = std::make_shared<const ProviderRegistry>();
  return empty;
}

}  // namespace quillery::providers
