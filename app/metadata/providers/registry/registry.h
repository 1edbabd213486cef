// The one ordered list of every metadata provider the application knows: the
// built-in ones first, then the providers of loaded plugins. Built once by
// the set-up, shared as application state, and only read afterwards, so any
// thread may use it without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/core/settings/settings_store.h"
#include "app/net/secrets/bounded_store.h"
#include "app/net/secrets/secret_store.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers {

using plugin_api::provider::MetadataProvider;
using plugin_api::provider::SharedProvider;

// One provider as the page lists it.
struct ProviderInfo {
  std::string id;
  std::string display_name;
  std::vector<std::string> supported_kinds;
  std::vector<plugin_api::ExternalIdKind> supported_external_ids;
};

ProviderInfo provider_info(const MetadataProvider& provider);
// {"id", "display_name", "supported_kinds", "supported_external_ids"}, always all four.
json::OrderedValue to_json(const ProviderInfo& info);

class ProviderRegistry {
 public:
  ProviderRegistry() = default;
  // The providers in registry order.
  explicit ProviderRegistry(std::vector<SharedProvider> providers);

  // The built-in providers, each reading its settings through `store` (null
  // without a data directory) and its API key through `secrets`, bounded:
  // a read that waits on the keyring gives up after its limit (a
  // BoundedSecretStore is used as given, another store is wrapped in one).
  static ProviderRegistry default_set_with_settings(std::shared_ptr<settings::SettingsStore> store,
                                                    std::shared_ptr<secrets::SecretStore> secrets);

  // Adds a provider after every one registered before (set-up only).
  void append(SharedProvider provider);

  // One row per provider, in registry order.
  std::vector<ProviderInfo> list() const;
  // The first provider whose id is exactly `id`, or null.
  SharedProvider get(std::string_view id) const;
  const std::vector<SharedProvider>& providers() const { return providers_; }

  // Reads the key provider `id` will read, on the keyring's thread, and calls
  // `ready` (from any thread) with the wrapper that hands the answer to the
  // provider's use; at once with none for a provider that reads no key.
  void read_key_ahead(std::string_view id,
                      const std::function<void(commands::Wrapper)>& ready) const;

 private:
  std::vector<SharedProvider> providers_;
  // The store the built-in providers read their keys through, and which
  // entry each provider id reads.
  std::shared_ptr<secrets::BoundedSecretStore> keyring_;
  std::vector<std::pair<std::string, std::string>> key_entries_;
};

// The registry shared in the application state; an empty one when the
// set-up shared none.
std::shared_ptr<const ProviderRegistry> shared_registry(const commands::AppHandle& app);

// list_providers, search_provider, enrich_candidate, suggest_provider and
// lookup_provider_by_id: pool tasks on the provider pool, except
// list_providers, which only lists and runs on the general pool; a provider
// that reads its key from the keyring has it read before its task takes a
// provider thread. The provider failures of search_provider,
// enrich_candidate and lookup_provider_by_id reply with the
// {"kind", "message"} object.
void register_provider_commands(commands::Registry& registry);

}  // namespace quillery::providers
