/*
 * Checks TMDB and OMDb keys by sending one live request with the key, and registers these checks
 * as commands for a typed key and for the saved one. A command first obtains the key, then the
 * settings store, and then runs the service's validate function with a client built from that
 * store. An empty outcome means that the key was accepted and is answered with null, while a text
 * gives the reason it was not. Failing to obtain the key or the store is an error reply instead,
 * and no request is sent.
 */
#include "app/metadata/providers/key_tests/key_tests.h"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/net/api_keys/api_keys.h"
#include "app/core/commands/state.h"
#include "app/core/runtime/runtime.h"
#include "app/core/settings/settings.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/network/http_client.h"
#include "app/net/network_commands/network_commands.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/metadata/providers/omdb/omdb.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::providers::key_tests {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

constexpr std::chrono::milliseconds kTestTimeout{15000};

using Outcome = std::optional<std::string>;

// Builds the client from the stored network settings. Unusable settings and a failed build are
// reported with the same prefix followed by the cause.
Result<network::HttpClient> test_client(const settings::SettingsStore* store) {
  auto builder = network::provider_client_builder_from_store(kTestTimeout, store);
  if (!builder) {
    return make_error(http::redact_secrets_in_url_error(
        fmt::format("{}: {}", network::kClientBuildFailure, builder.error().message())));
  }
  // The same cap as the provider fetchers use, so an oversized answer cannot fill memory during a
  // key test.
  builder->max_body_bytes(http::kMaxProviderBodyBytes);
  auto client = builder->build();
  if (!client) {
    return make_error(http::redact_secrets_in_url_error(
        fmt::format("{}: {}", network::kClientBuildFailure, client.error().message())));
  }
  return client;
}

// The key is part of the request's address, so an error that quotes the address would show it; the
// text is redacted after it has been classified.
std::string network_error(const network::HttpError& error) {
  return "network error: " +
         http::redact_secrets_in_url_error(network::classify_http_client_error(error));
}

// The key is percent-encoded, so that no key text can change the query.
std::string encoded(std::string_view key) { return url::percent_encode_component(key); }

}  // namespace

// Returns none when the key is accepted, otherwise a sentence for the user. A client that cannot
// be built and a failed request come back as such a sentence too, so a text does not always mean a
// bad key.
std::optional<std::string> validate_tmdb_api_key(std::string_view key, std::string_view host,
                                                 const settings::SettingsStore* store) {
  const std::string target =
      fmt::format("{}/configuration?api_key={}", network::tmdb_api_url_base(host), encoded(key));
  auto client = test_client(store);
  if (!client) return client.error().message();
  network::Request request;
  request.url = target;
  request.read_body = false;  // the status decides
  auto response = client->send(request);
  if (!response) return network_error(response.error());
  const int status = response->status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 429) return "TMDB returned 429 — rate limited; try again in a minute.";
  if (status == 401) return "TMDB returned 401 Unauthorized — the key is invalid or revoked.";
  return fmt::format("TMDB returned HTTP {}", status);
}

// Follows the same return rule as the TMDB check, but the status is not enough here: a 2xx answer
// counts as accepted only if its JSON has the string "true", in any letter case, under "Response".
std::optional<std::string> validate_omdb_api_key(std::string_view key,
                                                 const settings::SettingsStore* store) {
  const std::string target = fmt::format("{}/?apikey={}&i=tt1375666&type=movie&r=json",
                                         endpoints::current().omdb_api, encoded(key));
  auto client = test_client(store);
  if (!client) return client.error().message();
  auto response = client->get(target);
  if (!response) return network_error(response.error());
  const int status = response->status;
  if (status == 401 || status == 403) {
    // The daily limit comes as 401 too; only its body tells it from a bad key.
    if (omdb::request_limit_text(response->body)) {
      return "OMDb daily request limit reached";
    }
    return "OMDb returned unauthorized — the key is invalid or revoked.";
  }
  if (status == 429) return "OMDb returned 429 — rate limited; try again later.";
  if (status < 200 || status > 299) return fmt::format("OMDb returned HTTP {}", status);
  // Bytes that are not valid UTF-8 are replaced first, so one stray byte in a text does not make
  // the parser refuse the whole answer.
  auto body = json::parse(text::lossy_utf8(response->body));
  if (!body) return "OMDb JSON parse failed: " + body.error().message();
  // Stays null when the answer is no object or lacks the field, so an array or a bare number ends
  // in "unknown response" below. The pointer refers into `body`, which must stay alive while it is
  // used.
  const json::Value* answer =
      body->is_object() && body->contains("Response") ? &(*body)["Response"] : nullptr;
  if (answer != nullptr && answer->is_string()) {
    std::string text = answer->get<std::string>();
    // Lowers ASCII letters only, so "True" and "TRUE" both compare equal to "true".
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == "true") return std::nullopt;
  }
  // An answer with "Response" set to "False" and an "Error" text ends here, and the service's own
  // text is passed on after the prefix.
  const json::Value* error =
      body->is_object() && body->contains("Error") ? &(*body)["Error"] : nullptr;
  return "OMDb rejected the key: " + (error != nullptr && error->is_string()
                                          ? error->get<std::string>()
                                          : std::string("unknown response"));
}

namespace {

// A refused key is a normal message and not an error reply, which is kept for tests that could not
// be run.
Reply outcome_reply(const Outcome& outcome) {
  if (outcome) return Reply::message(*outcome);
  return Reply::value(nullptr);
}

// The typed key, trimmed; empty is refused, and so is one longer than any
// key a save accepts (each test would put it into a request's address).
Result<std::string> typed_key(const Args& args) {
  ASSIGN_OR_RETURN(std::string key, args.required<std::string>("key"));
  std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return make_error("key must not be empty");
  // The length is measured after trimming, so surrounding spaces do not count against the limit.
  if (trimmed.size() > settings::kMaxApiKeyBytes) {
    return make_error(fmt::format("API key too long: {} bytes, at most {} are accepted",
                                  trimmed.size(), settings::kMaxApiKeyBytes));
  }
  // `trimmed` only views the local `key`, so the text is copied out before that goes away.
  return std::string(trimmed);
}

// Takes the key as a Result so that typed and saved keys share one path; a failure in getting the
// key is answered before host and store are looked up.
Reply test_tmdb(const AppHandle& app, Result<std::string> key) {
  if (!key) return commands::error_reply(key.error());
  auto host = api_keys::current_tmdb_api_base(app);
  if (!host) return commands::error_reply(host.error());
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  // The validator borrows a raw pointer to the store; the local `store` keeps hold of it until the
  // request is done.
  return outcome_reply(validate_tmdb_api_key(*key, *host, store->get()));
}

Reply test_omdb(const AppHandle& app, Result<std::string> key) {
  if (!key) return commands::error_reply(key.error());
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  return outcome_reply(validate_omdb_api_key(*key, store->get()));
}

// The saved key, read on the keyring pool, so the read queues behind the key
// commands sent before the test (a test sent right after a save sees the
// saved key). The request itself runs on the caller's pool: a slow service
// does not hold up the key commands sent after the test.
Result<std::string> saved_key(const AppHandle& app,
                              Result<std::string> (*read)(const AppHandle&)) {
  // Shared by this function and the task, because get() may return while the task is still
  // finishing set_value, and the promise must last until both are done with it.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> key = answer->get_future();
  // Capturing `app` by reference works because this function waits below until the task has read
  // the key and answered.
  runtime::spawn(runtime::PoolKind::Keyring, [&app, read, answer] {
    try {
      answer->set_value(read(app));
    } catch (const std::exception& e) {
      // An exception from the read becomes an ordinary error result, so the waiting command gets
      // an answer with the cause.
      answer->set_value(make_error(fmt::format("read the saved key: {}", e.what())));
    }
  });
  // Blocks the calling thread until the keyring task has answered. A caller on the keyring pool
  // itself could end up waiting for work queued behind it, so the commands below run on the
  // provider pool.
  return key.get();
}

}  // namespace

void register_key_test_commands(commands::Registry& registry) {
  // Registers each command as asynchronous, since the tests wait for the network.
  auto add = [&](std::string name, commands::CommandFn run, commands::Pool pool) {
    registry.add(commands::Command{
        .name = std::move(name), .mode = commands::Mode::Async, .run = std::move(run), .pool = pool});
  };
  using commands::Pool;
  add("test_tmdb_api_key",
      [](AppHandle& app, const Args& args) { return test_tmdb(app, typed_key(args)); },
      Pool::Provider);
  // The tests of the saved keys read the secret store on the keyring pool
  // (saved_key), queued with the other key commands.
  add("test_current_tmdb_api_key",
      [](AppHandle& app, const Args&) {
        // The argument is evaluated before test_tmdb starts, so the keyring read is over by the
        // time the request is sent.
        return test_tmdb(app, saved_key(app, &api_keys::current_tmdb_api_key));
      },
      Pool::Provider);
  add("test_omdb_api_key",
      [](AppHandle& app, const Args& args) { return test_omdb(app, typed_key(args)); },
      Pool::Provider);
  add("test_current_omdb_api_key",
      [](AppHandle& app, const Args&) {
        return test_omdb(app, saved_key(app, &api_keys::current_omdb_api_key));
      },
      Pool::Provider);
}

}  // namespace quillery::providers::key_tests
