#include "app/net/api_keys/api_keys.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/net/endpoints/endpoints.h"
#include "app/core/settings/settings_store.h"
#include "tests/timing/deadline.h"

namespace quillery::api_keys {
namespace {

using commands::testing::HeadlessApp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kUnavailable = "error: " + std::string(settings::kSettingsUnavailable);

// An app with a settings store and an in-memory secret store; the two key
// variables of the environment are cleared for each test and put back after.
class ApiKeyCommands : public ::testing::Test {
 protected:
  ApiKeyCommands() {
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage<secrets::SecretStore>(secrets_);
    register_api_key_commands(registry_);
  }
  void SetUp() override {
    env_.emplace({"TMDB_API_KEY", "OMDB_API_KEY"});
    saved_endpoints_ = endpoints::current();
    endpoints::Endpoints e = endpoints::defaults();
    e.tmdb_api = "https://api.primary.test";
    e.tmdb_api_alt = "https://api.alt.test";
    endpoints::set_for_testing(e);
  }
  void TearDown() override {
    env_.reset();
    endpoints::set_for_testing(saved_endpoints_);
  }

  // The reply value, or the error text prefixed with "error: ".
  json::OrderedValue call_on(HeadlessApp& app, std::string_view name,
                             const json::Value& args = json::Value::object()) {
    return commands::testing::call_command(app, registry_, name, args);
  }
  json::OrderedValue call(std::string_view name, const json::Value& args = json::Value::object()) {
    return call_on(app_, name, args);
  }

  std::optional<std::string> secret(std::string_view name) {
    auto v = secrets_->get(name);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  settings::Settings stored() { return commands::testing::stored_settings(app_); }
  std::string settings_text() {
    std::ifstream in(app_.data_dir() / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_settings(std::string_view text) {
    std::ofstream(app_.data_dir() / "settings.json") << text;
  }
  static std::string text_of(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().message();
  }

  HeadlessApp app_;
  std::shared_ptr<secrets::MemorySecretStore> secrets_ =
      std::make_shared<secrets::MemorySecretStore>();
  commands::Registry registry_;
  std::optional<commands::testing::ClearedEnv> env_;
  endpoints::Endpoints saved_endpoints_;
};

TEST_F(ApiKeyCommands, SetStoresTheTrimmedKeyInTheSecretStoreOnly) {
  EXPECT_EQ(call("tmdb_api_key_status"), "none");
  EXPECT_EQ(call("set_tmdb_api_key", {{"key", "  tmdb-secret-1  "}}), true);
  EXPECT_EQ(secret("tmdb_api_key"), "tmdb-secret-1");
  EXPECT_EQ(call("tmdb_api_key_status"), "settings");
  EXPECT_EQ(text_of(current_tmdb_api_key(app_)), "tmdb-secret-1");
  EXPECT_THAT(settings_text(), Not(HasSubstr("tmdb-secret-1")));
  EXPECT_EQ(stored().tmdb_api_key, std::nullopt);

  // A stored key wins over the environment.
  setenv("TMDB_API_KEY", "from-env", 1);
  EXPECT_EQ(text_of(current_tmdb_api_key(app_)), "tmdb-secret-1");

  // Blank: the entry is removed and the environment takes over.
  EXPECT_EQ(call("set_tmdb_api_key", {{"key", " \t "}}), false);
  EXPECT_EQ(secret("tmdb_api_key"), std::nullopt);
  EXPECT_EQ(call("tmdb_api_key_status"), "env");
  EXPECT_EQ(text_of(current_tmdb_api_key(app_)), "from-env");

  // A key past the bound is refused, and the stored one stays.
  EXPECT_EQ(call("set_tmdb_api_key", {{"key", "keep"}}), true);
  for (const char* command : {"set_tmdb_api_key", "set_omdb_api_key"}) {
    EXPECT_EQ(call(command, {{"key", std::string(10u << 20, 'k')}}),
              "error: API key too long: 10485760 bytes, at most 1024 are accepted");
  }
  EXPECT_EQ(secret("tmdb_api_key"), "keep");
  EXPECT_EQ(call("set_tmdb_api_key", {{"key", std::string(1024, 'k')}}), true);

  // The OMDb entry is its own.
  EXPECT_EQ(call("set_omdb_api_key", {{"key", " omdb-1 "}}), true);
  EXPECT_EQ(secret("omdb_api_key"), "omdb-1");
  EXPECT_EQ(call("clear_omdb_api_key"), nullptr);
  EXPECT_EQ(secret("omdb_api_key"), std::nullopt);
  EXPECT_EQ(call("clear_omdb_api_key"), nullptr);  // nothing to clear is fine
  EXPECT_EQ(call("omdb_api_key_status"), "none");
}

TEST_F(ApiKeyCommands, EnvironmentFallBackFollowsEachServicesRule) {
  setenv("TMDB_API_KEY", "   ", 1);
  setenv("OMDB_API_KEY", "   ", 1);
  EXPECT_EQ(call("tmdb_api_key_status"), "env");
  EXPECT_EQ(text_of(current_tmdb_api_key(app_)), "   ");
  EXPECT_EQ(call("omdb_api_key_status"), "none");
  EXPECT_EQ(text_of(current_omdb_api_key(app_)), "error: No OMDb API key is configured.");

  setenv("OMDB_API_KEY", "  omdb-env  ", 1);
  EXPECT_EQ(call("omdb_api_key_status"), "env");
  EXPECT_EQ(text_of(current_omdb_api_key(app_)), "omdb-env");

  // An empty variable, or one that is not valid UTF-8, is absent.
  setenv("TMDB_API_KEY", "", 1);
  EXPECT_EQ(call("tmdb_api_key_status"), "none");
  EXPECT_EQ(text_of(current_tmdb_api_key(app_)), "error: No TMDB API key is configured.");
  setenv("TMDB_API_KEY", "bad\xff", 1);
  EXPECT_EQ(call("tmdb_api_key_status"), "none");
}

TEST_F(ApiKeyCommands, KeysInAnExistingSettingsFileAreReadUntilSetOrCleared) {
  write_settings(R"({"tmdb_api_key": "  legacy-tmdb  ", "omdb_api_key": "  legacy-omdb  "})");
  EXPECT_EQ(call("tmdb_api_key_status"), "settings");
  EXPECT_EQ(call("omdb_api_key_status"), "settings");
  EXPECT_EQ(text_of(current_tmdb_api_key(app_)), "  legacy-tmdb  ");
  EXPECT_EQ(text_of(current_omdb_api_key(app_)), "legacy-omdb");

  // Any other change writes the keys back as they were read.
  EXPECT_EQ(call("set_tmdb_api_base", {{"apiBase", "api.alt.test"}}), "api.alt.test");
  EXPECT_EQ(stored().tmdb_api_key, "  legacy-tmdb  ");

  // A secret-store entry wins over the file.
  ASSERT_TRUE(secrets_->set("omdb_api_key", "from-keyring"));
  EXPECT_EQ(text_of(current_omdb_api_key(app_)), "from-keyring");

  setenv("TMDB_API_KEY", "env-tmdb", 1);
  EXPECT_EQ(call("clear_tmdb_api_key"), nullptr);
  EXPECT_EQ(stored().tmdb_api_key, std::nullopt);
  EXPECT_EQ(stored().omdb_api_key, "  legacy-omdb  ");
  EXPECT_EQ(call("tmdb_api_key_status"), "env");

  EXPECT_EQ(call("set_omdb_api_key", {{"key", "new-omdb"}}), true);
  EXPECT_EQ(stored().omdb_api_key, std::nullopt);
  EXPECT_THAT(settings_text(), Not(HasSubstr("legacy")));
  EXPECT_THAT(settings_text(), Not(HasSubstr("new-omdb")));
  EXPECT_EQ(text_of(current_omdb_api_key(app_)), "new-omdb");
}

TEST_F(ApiKeyCommands, FailuresOfTheStoresAndTheFile) {
  setenv("TMDB_API_KEY", "env-tmdb", 1);
  HeadlessApp no_settings;
  no_settings.manage<secrets::SecretStore>(secrets_);
  for (const char* name :
       {"tmdb_api_key_status", "omdb_api_key_status", "clear_tmdb_api_key", "get_tmdb_api_base"}) {
    EXPECT_EQ(call_on(no_settings, name), json::OrderedValue(kUnavailable)) << name;
  }
  EXPECT_EQ(call_on(no_settings, "set_tmdb_api_key", {{"key", "k"}}),
            json::OrderedValue(kUnavailable));
  EXPECT_EQ(call_on(no_settings, "set_tmdb_api_base", {{"apiBase", "x"}}),
            json::OrderedValue(kUnavailable));
  EXPECT_EQ(text_of(current_tmdb_api_key(no_settings)), kUnavailable);
  EXPECT_EQ(text_of(current_tmdb_api_base(no_settings)), kUnavailable);
  EXPECT_EQ(secret("tmdb_api_key"), std::nullopt);

  // No secret store shared: setting fails, and nothing falls back to a file.
  write_settings(R"({"tmdb_api_key": "legacy"})");
  HeadlessApp no_secrets(app_.data_dir());
  no_secrets.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
  const std::string secrets_missing = "error: " + std::string(kSecretStoreUnavailable);
  EXPECT_EQ(call_on(no_secrets, "set_tmdb_api_key", {{"key", "typed-key"}}),
            json::OrderedValue(secrets_missing));
  EXPECT_EQ(call_on(no_secrets, "tmdb_api_key_status"), json::OrderedValue(secrets_missing));
  EXPECT_EQ(stored().tmdb_api_key, "legacy");

  // A secret store that fails: the settings file stays untouched, and the
  // error never carries the key.
  secrets_->make_unavailable("secret store unavailable: the keyring is locked");
  const std::string before = settings_text();
  auto reply = call("set_omdb_api_key", {{"key", "typed-omdb-key"}});
  EXPECT_EQ(reply, "error: secret store unavailable: the keyring is locked");
  EXPECT_EQ(settings_text(), before);
  EXPECT_THAT(call("omdb_api_key_status").get<std::string>(), StartsWith("error: secret store"));

  // An unreadable settings file replies the reader's message.
  write_settings("{ broken");
  EXPECT_EQ(call("tmdb_api_key_status"), "error: parse settings.json");
  EXPECT_EQ(call("get_tmdb_api_base"), "error: parse settings.json");
}

TEST_F(ApiKeyCommands, TmdbApiBaseHostRule) {
  EXPECT_EQ(call("get_tmdb_api_base"), "api.primary.test");
  struct Case {
    std::string requested;
    std::string reply;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"  api.alt.test  ", "api.alt.test", "api.alt.test"},
      {"api.primary.test", "api.primary.test", std::nullopt},
      {"api.alt.test", "api.alt.test", "api.alt.test"},
      {"", "api.primary.test", std::nullopt},
      {"API.ALT.TEST", "api.primary.test", std::nullopt},
      {"somewhere.else", "api.primary.test", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("set_tmdb_api_base", {{"apiBase", c.requested}}), json::OrderedValue(c.reply))
        << c.requested;
    EXPECT_EQ(stored().tmdb_api_base, c.stored) << c.requested;
    EXPECT_EQ(call("get_tmdb_api_base"), json::OrderedValue(c.reply)) << c.requested;
    EXPECT_EQ(text_of(current_tmdb_api_base(app_)), c.reply);
  }
  // A stored text that is not the alternate host's name reads as the primary.
  write_settings(R"({"tmdb_api_base": "https://api.alt.test/3"})");
  EXPECT_EQ(call("get_tmdb_api_base"), "api.primary.test");
  write_settings(R"({"tmdb_api_base": " api.alt.test "})");
  EXPECT_EQ(call("get_tmdb_api_base"), "api.alt.test");
}

// A secret store whose calls wait until the test lets them go (at most a few
// seconds, so that a call made on the caller's thread shows as a failure
// rather than a hang). It records the calls in the order they began and the
// most that were ever under way at once.
class HeldSecretStore final : public secrets::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override {
    hold("get " + std::string(name));
    return std::optional<std::string>();
  }
  Status set(std::string_view name, std::string_view value) override {
    hold("set " + std::string(name) + " " + std::string(value));
    return {};
  }
  Status clear(std::string_view name) override {
    hold("clear " + std::string(name));
    return {};
  }
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    changed_.notify_all();
  }
  // Waits until `n` calls have begun.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, quillery::testing::scaled(std::chrono::seconds(20)),
                             [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  void hold(std::string call) {
    std::unique_lock lock(mutex_);
    calls_.push_back(std::move(call));
    most_at_once_ = std::max(most_at_once_, ++under_way_);
    changed_.notify_all();
    changed_.wait_for(lock, quillery::testing::scaled(std::chrono::seconds(20)), [&] { return release_; });
    --under_way_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool release_ = false;
  std::vector<std::string> calls_;
  int under_way_ = 0;
  int most_at_once_ = 0;
};

TEST_F(ApiKeyCommands, StatusReadsOfTheSecretStoreNeverHoldUpTheCaller) {
  for (const char* name : {"tmdb_api_key_status", "omdb_api_key_status"}) {
    SCOPED_TRACE(name);
    auto held = std::make_shared<HeldSecretStore>();
    HeadlessApp app(app_.data_dir());
    app.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app.manage<secrets::SecretStore>(held);
    auto replied = std::make_shared<std::promise<commands::Reply>>();
    auto reply = replied->get_future();
    ASSERT_TRUE(commands::handle_invoke(
        app, registry_, name, json::Value::object(),
        [replied](commands::Reply r) { replied->set_value(std::move(r)); }));
    // The command returned to its caller while the store is still reading.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held->release();
    ASSERT_EQ(reply.wait_for(quillery::testing::scaled(std::chrono::seconds(20))), std::future_status::ready);
    const commands::Reply r = reply.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.payload, "none");
  }
}

// The commands that reach the secret store return to their caller at once,
// while the store is still busy (a keyring prompt), and run one at a time in
// the order they were sent, each with the reply it has always had.
TEST_F(ApiKeyCommands, KeyCommandsWaitOnTheSecretStoreOffTheCallerOneAtATimeInOrder) {
  auto held = std::make_shared<HeldSecretStore>();
  HeadlessApp app(app_.data_dir());
  app.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
  app.manage<secrets::SecretStore>(held);
  const std::vector<std::pair<std::string, json::Value>> sent = {
      {"set_tmdb_api_key", {{"key", " typed-1 "}}},
      {"omdb_api_key_status", json::Value::object()},
      {"clear_omdb_api_key", json::Value::object()},
      {"set_omdb_api_key", {{"key", "  "}}},
      {"tmdb_api_key_status", json::Value::object()},
  };
  std::vector<std::future<commands::Reply>> replies;
  for (const auto& [name, args] : sent) {
    replies.push_back(commands::testing::send_command(app, registry_, name, args));
  }
  // The first call is held; nothing has answered and nothing else has begun.
  ASSERT_TRUE(held->wait_for_calls(1));
  for (auto& reply : replies) {
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(held->calls().size(), 1u);
  held->release();

  std::vector<json::OrderedValue> values;
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(quillery::testing::scaled(std::chrono::seconds(20))),
              std::future_status::ready);
    const commands::Reply r = reply.get();
    EXPECT_TRUE(r.ok) << json::write_compact(r.payload);
    values.push_back(r.payload);
  }
  EXPECT_EQ(values, (std::vector<json::OrderedValue>{true, "none", nullptr, false, "none"}));
  EXPECT_EQ(held->calls(),
            (std::vector<std::string>{"set tmdb_api_key typed-1", "get omdb_api_key",
                                      "clear omdb_api_key", "clear omdb_api_key",
                                      "get tmdb_api_key"}));
  EXPECT_EQ(held->most_at_once(), 1);
}

}  // namespace
}  // namespace quillery::api_keys
