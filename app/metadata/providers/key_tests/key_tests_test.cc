/*
 * Drives the four key-test commands through a headless app against local HTTP servers, and checks
 * both the reply and the exact request target the service saw. The fixture swaps the endpoints for
 * its fake services before each test and puts the old ones back afterwards, so tests may change
 * them further without undoing it. Keys arrive in three ways: typed as an argument, stored in an
 * in-memory secret store, or set as an environment variable. Most tests wait for each reply; the
 * one about ordering sends commands without waiting and holds the service's answer back.
 */
#include "app/metadata/providers/key_tests/key_tests.h"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/net/endpoints/endpoints.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/net/api_keys/api_keys.h"
#include "app/net/secrets/secret_store.h"
#include "tests/timing/deadline.h"
#include "tests/fake_services/fake_service.h"
#include "tests/support_http/test_server.h"

namespace quillery::providers::key_tests {
namespace {

using commands::testing::HeadlessApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace qt = quillery::testing;

// The null reply of a key that passed.
const json::OrderedValue kOk = nullptr;
// The form in which a failed command is compared: one string, so a message "key must not be empty"
// is expected as "error: key must not be empty".
std::string error(std::string_view text) { return fmt::format("error: {}", text); }

class KeyTestCommands : public ::testing::Test {
 protected:
  // The environment is cleared first, so that a key or proxy set on the developer's machine can't
  // change which key is used or where requests go. The services start before their addresses are
  // read into the endpoints.
  void SetUp() override {
    env_.emplace({"TMDB_API_KEY", "OMDB_API_KEY", "http_proxy", "https_proxy", "all_proxy"});
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage<secrets::SecretStore>(secrets_);
    register_key_test_commands(registry_);
    ASSERT_TRUE(tmdb_.start());
    ASSERT_TRUE(alt_.start());
    ASSERT_TRUE(omdb_.start());
    saved_ = endpoints::current();
    endpoints::Endpoints e = saved_;
    e.tmdb_api = tmdb_.base_url();
    // The alternate host goes by the name "localhost" because a test selects it by writing that
    // name into the settings.
    e.tmdb_api_alt = fmt::format("http://localhost:{}", alt_.port());
    e.omdb_api = omdb_.base_url();
    endpoints::set_for_testing(e);
  }
  // The endpoints outlive the fixture object, so the next test would otherwise inherit addresses
  // of servers that are gone.
  void TearDown() override {
    endpoints::set_for_testing(saved_);
    env_.reset();
  }
  // A null `app` means the fixture's own; passing another runs the same registered commands
  // against an app in a different state.
  json::OrderedValue call(std::string_view name, const json::Value& args = json::Value::object(),
                          HeadlessApp* app = nullptr) {
    return commands::testing::call_command(app ? *app : app_, registry_, name, args);
  }
  json::OrderedValue typed(std::string_view name, std::string key) {
    return call(name, json::Value{{"key", std::move(key)}});
  }

  HeadlessApp app_;
  // Held by its concrete type so that tests can put keys in directly, while the app shares the
  // same object as a SecretStore.
  std::shared_ptr<secrets::MemorySecretStore> secrets_ =
      std::make_shared<secrets::MemorySecretStore>();
  commands::Registry registry_;
  qt::FakeService tmdb_, alt_, omdb_;
  endpoints::Endpoints saved_;
  std::optional<commands::testing::ClearedEnv> env_;
};

// Any success status counts, here 204 as well as 200. Only 401 and 429 have a sentence of their
// own; 403 is a plain "HTTP 403" here, unlike at OMDb.
TEST_F(KeyTestCommands, TmdbStatusesBecomeSentences) {
  struct Case {
    int status;
    json::OrderedValue reply;
  };
  const std::vector<Case> cases = {
      {200, kOk},
      {204, kOk},
      {401, error("TMDB returned 401 Unauthorized — the key is invalid or revoked.")},
      {429, error("TMDB returned 429 — rate limited; try again in a minute.")},
      {403, error("TMDB returned HTTP 403")},
      {404, error("TMDB returned HTTP 404")},
      {500, error("TMDB returned HTTP 500")},
  };
  for (const Case& c : cases) {
    // The answer for the path is set anew in each round, so that the next request meets this
    // round's status.
    tmdb_.json("/3/configuration", "{}", c.status);
    EXPECT_EQ(typed("test_tmdb_api_key", "  good  "), c.reply) << c.status;
  }
  for (const auto& target : tmdb_.requests()) {
    EXPECT_EQ(target, "/3/configuration?api_key=good");  // trimmed
  }

  // A key with "&" stays one value.
  tmdb_.json("/3/configuration", "{}");
  // Sent unescaped, the service would read api_key=a and a second parameter b=c.
  EXPECT_EQ(typed("test_tmdb_api_key", "a&b=c"), kOk);
  EXPECT_EQ(tmdb_.requests().back(), "/3/configuration?api_key=a%26b%3Dc");
}

TEST_F(KeyTestCommands, TypedKeysOfSpacesOrTooLongAreRefusedBeforeAnyRequest) {
  EXPECT_EQ(typed("test_tmdb_api_key", " \t "), error("key must not be empty"));
  EXPECT_EQ(typed("test_omdb_api_key", ""), error("key must not be empty"));
  // As long as a save accepts, and one byte more.
  tmdb_.json("/3/configuration", "{}");
  // The limit applies after trimming: 1026 bytes are typed, 1024 remain and pass.
  EXPECT_EQ(typed("test_tmdb_api_key", " " + std::string(1024, 'k') + " "), kOk);
  // Counted after the accepted key, so that an unchanged count below shows that no overlong key
  // was sent.
  const std::size_t sent = tmdb_.requests().size();
  for (const char* command : {"test_tmdb_api_key", "test_omdb_api_key"}) {
    EXPECT_EQ(typed(command, std::string(1025, 'k')),
              error("API key too long: 1025 bytes, at most 1024 are accepted"))
        << command;
  }
  EXPECT_EQ(tmdb_.requests().size(), sent);
  EXPECT_THAT(omdb_.requests(), IsEmpty());
}

TEST_F(KeyTestCommands, TheAlternateHostIsTestedWhenSelected) {
  alt_.json("/3/configuration", "{}");
  { std::ofstream(app_.data_dir() / "settings.json") << R"({"tmdb_api_base": "  localhost "})"; }
  // The spaces around the host name in the settings file must not keep it from matching the
  // alternate host.
  EXPECT_EQ(typed("test_tmdb_api_key", "k"), kOk);
  EXPECT_THAT(alt_.requests(), ElementsAre("/3/configuration?api_key=k"));
  EXPECT_THAT(tmdb_.requests(), IsEmpty());
}

TEST_F(KeyTestCommands, CurrentKeysComeFromTheStoreOrTheEnvironment) {
  tmdb_.route({"/3/configuration", "api_key=stored%20key", 200, "{}"});
  tmdb_.route({"/3/configuration", "api_key=env", 200, "{}"});
  omdb_.json("/", R"({"Response":"True"})");
  // With neither a stored key nor a variable, the reply comes without a request; the request lists
  // at the end would show one.
  EXPECT_EQ(call("test_current_tmdb_api_key"), error("No TMDB API key is configured."));
  EXPECT_EQ(call("test_current_omdb_api_key"), error("No OMDb API key is configured."));
  setenv("TMDB_API_KEY", "env", 1);
  EXPECT_EQ(call("test_current_tmdb_api_key"), kOk);
  // From here on the variable and the stored key both exist, and the stored one must win.
  ASSERT_TRUE(secrets_->set(secrets::kTmdbApiKeyEntry, "stored key"));
  ASSERT_TRUE(secrets_->set(secrets::kOmdbApiKeyEntry, "om"));
  EXPECT_EQ(call("test_current_tmdb_api_key"), kOk);
  EXPECT_EQ(call("test_current_omdb_api_key"), kOk);
  // The order shows the precedence: the variable's key in the first request, the stored key, its
  // space escaped as %20, in the second.
  EXPECT_THAT(tmdb_.requests(),
              ElementsAre("/3/configuration?api_key=env", "/3/configuration?api_key=stored%20key"));
  EXPECT_THAT(omdb_.requests(), ElementsAre("/?apikey=om&i=tt1375666&type=movie&r=json"));
}

TEST_F(KeyTestCommands, ASavedKeyTestWaitsForTheSaveBeforeItButHoldsUpNoKeyCommandAfterIt) {
  // A TMDB that answers only when the test lets it.
  std::mutex mutex;
  // Signals both ways: the handler announces a request, and the test announces that it may be
  // answered.
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool answer = false;
  // Declared after the state its handler captures by reference, so it is destroyed before that
  // state.
  qt::HttpServer slow;
  slow.routes().Get("/3/configuration", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    seen.push_back(req.get_param_value("api_key"));
    changed.notify_all();
    // Waiting releases the mutex, which lets the test read `seen` and set `answer`. The time limit
    // keeps a failed assertion from leaving the handler stuck for good.
    changed.wait_for(lock, qt::scaled(std::chrono::seconds(20)), [&] { return answer; });
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(slow.start());
  endpoints::Endpoints e = endpoints::current();
  e.tmdb_api = slow.url("");
  endpoints::set_for_testing(e);
  api_keys::register_api_key_commands(registry_);

  // Returns a future at once; a blocking call would never get to the lines that release the
  // answer.
  auto send = [&](std::string_view name, json::Value args = json::Value::object()) {
    return commands::testing::send_command(app_, registry_, name, args);
  };
  // Both are sent without waiting for the first reply, so only the order in which the commands run
  // can give the test the new key.
  auto saved = send("set_tmdb_api_key", json::Value{{"key", "saved-now"}});
  auto tested = send("test_current_tmdb_api_key");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, qt::scaled(std::chrono::seconds(20)),
                                 [&] { return !seen.empty(); }));
  }
  // The request went out with the key saved just before the test, and
  // while it waits on the service the key commands still answer.
  EXPECT_THAT(seen, ElementsAre("saved-now"));
  ASSERT_EQ(saved.wait_for(qt::scaled(std::chrono::seconds(20))), std::future_status::ready);
  EXPECT_TRUE(saved.get().ok);
  auto status = send("tmdb_api_key_status");
  ASSERT_EQ(status.wait_for(qt::scaled(std::chrono::seconds(20))), std::future_status::ready);
  EXPECT_EQ(status.get().payload, "settings");
  // A zero wait only polls. The test is still pending, so the status reply above did come while it
  // was held, not after it.
  EXPECT_EQ(tested.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    // Set under the mutex, so the change can't slip in between the handler's check of the
    // condition and its going to sleep.
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();
  ASSERT_EQ(tested.wait_for(qt::scaled(std::chrono::seconds(20))), std::future_status::ready);
  // A future gives its value once, so the reply is kept for both checks.
  const commands::Reply reply = tested.get();
  EXPECT_TRUE(reply.ok) << json::write_compact(reply.payload);
  EXPECT_EQ(reply.payload, kOk);
}

TEST_F(KeyTestCommands, WithoutDataDirectoryEveryTestIsRefused) {
  HeadlessApp bare(commands::testing::UnavailableDataDir{"no home"});
  bare.manage<secrets::SecretStore>(secrets_);
  // Keys are present for both services, which leaves the missing data directory as the reason for
  // each refusal.
  setenv("TMDB_API_KEY", "env", 1);
  setenv("OMDB_API_KEY", "env", 1);
  const std::string refused = error(settings::kSettingsUnavailable);
  EXPECT_EQ(call("test_tmdb_api_key", {{"key", "k"}}, &bare), refused);
  EXPECT_EQ(call("test_current_tmdb_api_key", json::Value::object(), &bare), refused);
  EXPECT_EQ(call("test_omdb_api_key", {{"key", "k"}}, &bare), refused);
  EXPECT_EQ(call("test_current_omdb_api_key", json::Value::object(), &bare), refused);
  EXPECT_THAT(tmdb_.requests(), IsEmpty());
}

TEST_F(KeyTestCommands, OmdbAnswersBecomeSentences) {
  struct Case {
    int status;
    std::string body;
    json::OrderedValue reply;
  };
  // "Response" is compared without regard to case but must be a string: "tRUE" passes, the JSON
  // value true doesn't. A 401 has its body read as well, since an exhausted daily limit comes with
  // the same status as a bad key.
  const std::vector<Case> cases = {
      {200, R"({"Response":"True","Title":"Inception"})", kOk},
      {200, R"({"Response":"tRUE"})", kOk},
      {200, R"({"Response":"False","Error":"Invalid API key!"})",
       error("OMDb rejected the key: Invalid API key!")},
      {200, R"({"Response":"False"})", error("OMDb rejected the key: unknown response")},
      {200, R"({"Response":true})", error("OMDb rejected the key: unknown response")},
      {200, R"([1])", error("OMDb rejected the key: unknown response")},
      {401, "{}", error("OMDb returned unauthorized — the key is invalid or revoked.")},
      {403, "{}", error("OMDb returned unauthorized — the key is invalid or revoked.")},
      {401, R"({"Response":"False","Error":"Invalid API key!"})",
       error("OMDb returned unauthorized — the key is invalid or revoked.")},
      {401, R"({"Response":"False","Error":"Request limit reached!"})",
       error("OMDb daily request limit reached")},
      {429, "{}", error("OMDb returned 429 — rate limited; try again later.")},
      {503, "{}", error("OMDb returned HTTP 503")},
  };
  for (const Case& c : cases) {
    omdb_.json("/", c.body, c.status);
    EXPECT_EQ(typed("test_omdb_api_key", "k&y"), c.reply) << c.body;
  }
  omdb_.json("/", "<html>");
  auto parse = typed("test_omdb_api_key", "k");
  ASSERT_TRUE(parse.is_string());
  // Only the start is fixed; the rest is the JSON parser's own text.
  EXPECT_THAT(parse.get<std::string>(), StartsWith("error: OMDb JSON parse failed: "));
  // The first request is from the table above, where the key was "k&y".
  EXPECT_EQ(omdb_.requests().front(), "/?apikey=k%26y&i=tt1375666&type=movie&r=json");

  // A body beyond the providers' cap is not read into memory.
  omdb_.route({"/", std::nullopt, 200, std::string(providers::http::kMaxProviderBodyBytes + 1, ' '),
               "application/octet-stream"});
  // The body is one byte over the cap, and the reply is a network error rather than a JSON parse
  // failure.
  auto huge = typed("test_omdb_api_key", "k");
  ASSERT_TRUE(huge.is_string());
  EXPECT_THAT(huge.get<std::string>(), StartsWith("error: network error: "));
  EXPECT_THAT(huge.get<std::string>(), HasSubstr("exceeds the limit of 16777216 bytes"));
}

TEST_F(KeyTestCommands, NetworkErrorsHoldNoKey) {
  endpoints::Endpoints e = endpoints::current();
  // Nothing listens on this port, so the connection fails.
  const int dead = qt::free_loopback_port();
  e.tmdb_api = fmt::format("http://127.0.0.1:{}", dead);
  e.omdb_api = e.tmdb_api;
  endpoints::set_for_testing(e);
  for (const char* command : {"test_tmdb_api_key", "test_omdb_api_key"}) {
    auto reply = typed(command, "s3cret");
    ASSERT_TRUE(reply.is_string());
    EXPECT_THAT(reply.get<std::string>(), StartsWith("error: network error: "));
    // The key travels in the query string, so an error text that quoted the whole URL would show
    // it on the page.
    EXPECT_THAT(reply.get<std::string>(), Not(HasSubstr("s3cret")));
  }
}

TEST_F(KeyTestCommands, UnreadableNetworkSettingsNameTheClient) {
  { std::ofstream(app_.data_dir() / "settings.json") << "{ broken"; }
  // Calls the function directly with a store over the broken file; the temporary store lives until
  // the full expression ends. rfind with position 0 tests for a prefix, and a success, turned into
  // "", gives npos and fails the check.
  EXPECT_EQ(
      validate_omdb_api_key("k", std::make_shared<settings::SettingsStore>(app_.data_dir()).get())
          .value_or("")
          .rfind("build HTTP client: read network proxy settings", 0),
      0u);
}

}  // namespace
}  // namespace quillery::providers::key_tests
