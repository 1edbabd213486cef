/*
 * Finds the TMDB or OMDb key in effect, stores and clears keys, and registers the commands for
 * them. Both services share one path: a constant record holds what differs between them, and the
 * common functions take it as a parameter. Reading tries the stored key and then the environment,
 * putting each text through the same test of whether it counts. Writing changes the secret store
 * first and the settings file second. The TMDB host choice is separate and lives in the settings
 * alone.
 */
#include "app/net/api_keys/api_keys.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/net/network_commands/network_commands.h"
#include "app/core/settings/settings_store.h"
#include "base/text/text.h"

namespace quillery::settings {

Result<std::optional<std::string>> stored_api_key(secrets::SecretStore& store,
                                                  const Settings& settings,
                                                  std::string_view name) {
  // A failed read returns here, so a secret store that cannot answer is not mistaken for one
  // without a key.
  ASSIGN_OR_RETURN(std::optional<std::string> entry, store.get(name));
  // An entry hides the settings key even when its text is empty; whether the text counts is
  // decided later.
  if (entry) return entry;
  if (name == secrets::kTmdbApiKeyEntry) return settings.tmdb_api_key;
  if (name == secrets::kOmdbApiKeyEntry) return settings.omdb_api_key;
  return std::optional<std::string>();
}

}  // namespace quillery::settings

namespace quillery::api_keys {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;
using settings::Settings;

// How one service keeps and judges its key.
struct Service {
  std::string_view entry;
  const char* env_var;
  // OMDb trims a key before judging it and hands it out trimmed; TMDB takes
  // the text exactly as it stands.
  bool trims;
  // A pointer to member, so that store_key can null the right field without knowing which service
  // it serves.
  std::optional<std::string> Settings::*settings_key;
  std::string_view none_configured;
};

const Service kTmdb{secrets::kTmdbApiKeyEntry, "TMDB_API_KEY", false, &Settings::tmdb_api_key,
                    "No TMDB API key is configured."};
const Service kOmdb{secrets::kOmdbApiKeyEntry, "OMDB_API_KEY", true, &Settings::omdb_api_key,
                    "No OMDb API key is configured."};

// The key handed out for a text, when the text counts under the service's rule.
std::optional<std::string> counting_key(const Service& service,
                                        const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // " abc " becomes "abc" for OMDb but stays as it is for TMDB, and a text of two spaces is no key
  // for OMDb but is one for TMDB.
  if (service.trims) {
    std::string_view trimmed = text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (text->empty()) return std::nullopt;
  return *text;
}

// The environment variable, read anew; unset or not valid UTF-8 is absent.
std::optional<std::string> env_key(const Service& service) {
  // The text is copied before returning, since a later change to the environment may invalidate
  // the pointer. A variable set to nothing comes back as an empty text, which counting_key turns
  // down.
  const char* value = std::getenv(service.env_var);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Settings stands for any key the user stored, in the secret store as well as in settings.json.
enum class Source { Settings, Env, None };

// `key` holds a value exactly when `source` is not None; current_key relies on this and tests only
// the key.
struct KeyInEffect {
  Source source = Source::None;
  std::optional<std::string> key;
};

// Any failure to reach or read the settings or the secret store ends the lookup with that error,
// even if the environment variable holds a usable key.
Result<KeyInEffect> key_in_effect(const AppHandle& app, const Service& service) {
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  ASSIGN_OR_RETURN(Settings s, settings::load_settings(store->app_data_dir()));
  ASSIGN_OR_RETURN(auto secrets, require_secret_store(app));
  ASSIGN_OR_RETURN(std::optional<std::string> stored,
                   settings::stored_api_key(*secrets, s, service.entry));
  // A stored text that does not count falls through to the environment: with a blank OMDb entry
  // and OMDB_API_KEY set to "abc", the result is Env with "abc".
  if (auto key = counting_key(service, stored)) return KeyInEffect{Source::Settings, key};
  if (auto key = counting_key(service, env_key(service))) return KeyInEffect{Source::Env, key};
  return KeyInEffect{};
}

// Writes (or removes) the secret-store entry, then nulls the service's key in
// settings.json. The file is left alone when the secret store fails.
Status store_key(const AppHandle& app, const Service& service, std::optional<std::string> key) {
  // Both stores are obtained before anything is written, so when either is missing neither has
  // been changed.
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  ASSIGN_OR_RETURN(auto secrets, require_secret_store(app));
  if (key) {
    RETURN_IF_ERROR(secrets->set(service.entry, *key));
  } else {
    RETURN_IF_ERROR(secrets->clear(service.entry));
  }
  // Needed after a clear as well: stored_api_key falls back to this field when the entry is gone,
  // so a key left here would come back into effect.
  return store->modify([&](Settings& s) { s.*service.settings_key = std::nullopt; });
}

// Answers true when a key was stored and false when a blank text removed it.
Reply set_key(AppHandle& app, const Args& args, const Service& service) {
  auto key = args.required<std::string>("key");
  if (!key) return commands::error_reply(key.error());
  // The store is checked before anything else, as a missing data directory
  // is what the page should hear about first.
  if (auto store = commands::require_settings_store(app); !store) {
    return commands::error_reply(store.error());
  }
  // Trimmed for both services, unlike on reading, so a text of spaces clears the TMDB key too. The
  // view points into `key`, which must outlive its use below.
  std::string_view trimmed = text::trim(*key);
  // The limit applies to bytes after trimming, so blanks around the key do not count. The message
  // gives only the sizes, never the key.
  if (trimmed.size() > settings::kMaxApiKeyBytes) {
    return Reply::message(fmt::format("API key too long: {} bytes, at most {} are accepted",
                                      trimmed.size(), settings::kMaxApiKeyBytes));
  }
  const bool stored_now = !trimmed.empty();
  Status status = store_key(
      app, service, stored_now ? std::optional<std::string>(trimmed) : std::nullopt);
  if (!status) return commands::error_reply(status.error());
  return Reply::value(stored_now);
}

Reply clear_key(AppHandle& app, const Service& service) {
  Status status = store_key(app, service, std::nullopt);
  if (!status) return commands::error_reply(status.error());
  return Reply::value(nullptr);
}

// Names the source and leaves the key out of the reply. A lookup that fails is an error reply, not
// "none".
Reply key_status(AppHandle& app, const Service& service) {
  auto effect = key_in_effect(app, service);
  if (!effect) return commands::error_reply(effect.error());
  switch (effect->source) {
    case Source::Settings:
      return Reply::value("settings");
    case Source::Env:
      return Reply::value("env");
    case Source::None:
      break;
  }
  return Reply::value("none");
}

// Uses the caller's settings instead of loading the file, and turns every failure into false. It
// applies the same two steps as key_in_effect, which keeps it in line with a status of "settings".
bool key_stored(const AppHandle& app, const Settings& settings, const Service& service) {
  auto secrets = require_secret_store(app);
  if (!secrets) return false;
  auto stored = settings::stored_api_key(**secrets, settings, service.entry);
  // The first test is whether the read succeeded, the second whether there is a text that counts.
  return stored && counting_key(service, *stored).has_value();
}

Reply get_tmdb_api_base(AppHandle& app, const Args&) {
  auto host = current_tmdb_api_base(app);
  if (!host) return commands::error_reply(host.error());
  return Reply::value(*host);
}

Reply set_tmdb_api_base(AppHandle& app, const Args& args) {
  auto requested = args.required<std::string>("apiBase");
  if (!requested) return commands::error_reply(requested.error());
  // Both values come from the same requested text. Only the alternate host is saved; any other
  // choice is kept as null, which current_tmdb_api_base resolves again on each call.
  const bool alternate = network::selects_alternate_tmdb_host(*requested);
  const std::string host = network::tmdb_api_host_for(*requested);
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  Status saved = (*store)->modify([&](Settings& s) {
    s.tmdb_api_base = alternate ? std::optional<std::string>(host) : std::nullopt;
  });
  if (!saved) return commands::error_reply(saved.error());
  // The reply is the resolved host name, which need not equal the text the page sent.
  return Reply::value(host);
}

// Turns "no key anywhere" into the service's own error text, so callers get either a key that
// counts or an error.
Result<std::string> current_key(const AppHandle& app, const Service& service) {
  ASSIGN_OR_RETURN(KeyInEffect effect, key_in_effect(app, service));
  if (!effect.key) return make_error(std::string(service.none_configured));
  return std::move(*effect.key);
}

}  // namespace

bool tmdb_key_stored(const AppHandle& app, const Settings& settings) {
  return key_stored(app, settings, kTmdb);
}

bool omdb_key_stored(const AppHandle& app, const Settings& settings) {
  return key_stored(app, settings, kOmdb);
}

// The shared pointer keeps the store alive for as long as the caller holds it.
Result<std::shared_ptr<secrets::SecretStore>> require_secret_store(const AppHandle& app) {
  auto store = app.try_state<secrets::SecretStore>();
  if (!store) return make_error(std::string(kSecretStoreUnavailable));
  return store;
}

Result<std::string> current_tmdb_api_key(const AppHandle& app) { return current_key(app, kTmdb); }

Result<std::string> current_omdb_api_key(const AppHandle& app) { return current_key(app, kOmdb); }

Result<std::string> current_tmdb_api_base(const AppHandle& app) {
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  ASSIGN_OR_RETURN(Settings s, settings::load_settings(store->app_data_dir()));
  // A view into `s`, so `s` has to stay in scope until the host name has been worked out.
  const std::optional<std::string_view> setting =
      s.tmdb_api_base ? std::optional<std::string_view>(*s.tmdb_api_base) : std::nullopt;
  return network::tmdb_api_host_for(setting);
}

void register_api_key_commands(commands::Registry& registry) {
  using commands::Command;
  using commands::Mode;
  // For the two host commands, which touch the settings but not the secret store.
  auto add = [&](std::string name, commands::CommandFn run) {
    registry.add(Command{.name = std::move(name), .mode = Mode::Sync, .run = std::move(run)});
  };
  // The commands that reach the secret store answer over D-Bus: tens of
  // milliseconds, or minutes while the desktop asks the user to create or
  // unlock a keyring. They run on the keyring pool, one at a time and in the
  // order the page sent them, so the window keeps answering meanwhile.
  auto add_keyring = [&](std::string name, commands::CommandFn run) {
    registry.add(Command{.name = std::move(name),
                         .mode = Mode::Async,
                         .run = std::move(run),
                         .pool = commands::Pool::Keyring});
  };
  // The handlers keep this pointer after the function has returned, which works because kTmdb and
  // kOmdb last as long as the program. A Service local to this function would leave them dangling.
  for (const Service* service : {&kTmdb, &kOmdb}) {
    // The prefix forms the command names, such as set_tmdb_api_key and tmdb_api_key_status, so
    // changing it changes what callers must send.
    const std::string prefix = service == &kTmdb ? "tmdb" : "omdb";
    add_keyring("set_" + prefix + "_api_key",
                [service](AppHandle& app, const Args& args) { return set_key(app, args, *service); });
    add_keyring("clear_" + prefix + "_api_key",
                [service](AppHandle& app, const Args&) { return clear_key(app, *service); });
    add_keyring(prefix + "_api_key_status",
                [service](AppHandle& app, const Args&) { return key_status(app, *service); });
  }
  add("get_tmdb_api_base", &get_tmdb_api_base);
  add("set_tmdb_api_base", &set_tmdb_api_base);
}

}  // namespace quillery::api_keys
