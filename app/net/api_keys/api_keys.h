// The API keys of TMDB and OMDb and the choice of the TMDB API host.
//
// A key in effect comes from, in this order: the key the user stored (in the
// platform's secret store, or one that an existing settings.json still
// holds), the service's environment variable, or nowhere. Setting or
// clearing a key writes only the secret store and nulls the service's key in
// settings.json; no key is ever written to that file, logged, or put into an
// error text. Nothing is cached: every call reads the secret store, the
// settings file and the environment afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/net/secrets/secret_store.h"
#include "app/core/settings/settings.h"
#include "base/error/error.h"

namespace quillery::settings {

// The stored key of entry `name` (secrets::kTmdbApiKeyEntry or
// kOmdbApiKeyEntry): the secret store's entry when there is one, else the
// settings key of that name (none when null or absent). Neither trims nor
// tests for emptiness; the callers apply their service's rule.
[[nodiscard]] Result<std::optional<std::string>> stored_api_key(secrets::SecretStore& store,
                                                                const Settings& settings,
                                                                std::string_view name);

}  // namespace quillery::settings

namespace quillery::api_keys {

// Given when no secret store was shared at start-up.
inline constexpr std::string_view kSecretStoreUnavailable =
    "secret store unavailable: no secret service was set up at startup";

// The secret store shared in the application state, or kSecretStoreUnavailable.
[[nodiscard]] Result<std::shared_ptr<secrets::SecretStore>> require_secret_store(
    const commands::AppHandle& app);

// The TMDB key in effect, exactly as stored or set (a text of spaces counts),
// or "No TMDB API key is configured.".
[[nodiscard]] Result<std::string> current_tmdb_api_key(const commands::AppHandle& app);
// The OMDb key in effect, trimmed (a blank text does not count), or
// "No OMDb API key is configured.".
[[nodiscard]] Result<std::string> current_omdb_api_key(const commands::AppHandle& app);
// The name of the TMDB API host in effect.
[[nodiscard]] Result<std::string> current_tmdb_api_base(const commands::AppHandle& app);

// Whether the user has stored a TMDB (OMDb) key: exactly when
// tmdb_api_key_status (omdb_api_key_status) answers "settings" for these
// settings. A key only in the environment does not count, and a secret store
// that is missing or cannot be read counts as none stored. The key itself is
// not handed out.
bool tmdb_key_stored(const commands::AppHandle& app, const settings::Settings& settings);
bool omdb_key_stored(const commands::AppHandle& app, const settings::Settings& settings);

// set_tmdb_api_key, clear_tmdb_api_key, tmdb_api_key_status and the same
// three for OMDb, as tasks of the keyring pool (one at a time, in the order
// sent); get_tmdb_api_base and set_tmdb_api_base on the main thread.
void register_api_key_commands(commands::Registry& registry);

}  // namespace quillery::api_keys
