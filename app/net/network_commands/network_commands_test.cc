#include "app/net/network_commands/network_commands.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/net/endpoints/endpoints.h"
#include "app/core/settings/settings.h"
#include "base/fs/fs.h"
#include "tests/support_http/test_server.h"

namespace quillery::network {
namespace {

using commands::testing::HeadlessApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace qt = quillery::testing;

json::OrderedValue info(std::string mode, std::optional<std::string> url,
                        std::optional<std::string> restart_error = std::nullopt) {
  return network_proxy_info(
      mode == "custom" ? NetworkProxySettings::custom(url.value_or(""))
      : mode == "none" ? NetworkProxySettings::none()
                       : NetworkProxySettings::system(),
      restart_error);
}

// Restarts by recording the order; the ids listed in `failing` fail.
class FakeRestarter final : public PluginRestarter {
 public:
  FakeRestarter(std::vector<std::string> loaded, std::vector<std::string> failing)
      : loaded_(std::move(loaded)), failing_(std::move(failing)) {}
  std::vector<std::string> ids() override { return loaded_; }
  Status restart(std::string_view id) override {
    std::lock_guard lock(mutex_);
    restarted_.emplace_back(id);
    if (std::find(failing_.begin(), failing_.end(), id) != failing_.end()) {
      return make_error(fmt::format("spawn {} failed", id));
    }
    return {};
  }
  std::vector<std::string> restarted() {
    std::lock_guard lock(mutex_);
    return restarted_;
  }

 private:
  std::vector<std::string> loaded_, failing_;
  std::mutex mutex_;
  std::vector<std::string> restarted_;
};

class NetworkProxyCommands : public ::testing::Test {
 protected:
  NetworkProxyCommands() {
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    register_network_proxy_commands(registry_);
  }

  // The reply value, or the error text prefixed with "error: ".
  json::OrderedValue call_on(HeadlessApp& app, std::string_view name, const json::Value& args) {
    return commands::testing::call_command(app, registry_, name, args);
  }
  json::OrderedValue call(std::string_view name, const json::Value& args = json::Value::object()) {
    return call_on(app_, name, args);
  }
  NetworkProxySettings stored() { return commands::testing::stored_settings(app_).network_proxy; }

  HeadlessApp app_;
  commands::Registry registry_;
};

TEST_F(NetworkProxyCommands, SetStoresTheNormalisedChoiceAndGetReadsItBack) {
  EXPECT_EQ(call("get_network_proxy"), info("system", std::nullopt));

  struct Case {
    json::Value args;
    json::OrderedValue reply;
    NetworkProxySettings stored;
  };
  const Case cases[] = {
      {{{"mode", "none"}, {"url", "http://ignored.test:1"}}, info("none", std::nullopt),
       NetworkProxySettings::none()},
      {{{"mode", ""}, {"url", nullptr}}, info("system", std::nullopt),
       NetworkProxySettings::system()},
      {{{"mode", " custom "}, {"url", "  socks5h://alice:pw@proxy.test:1080  "}},
       info("custom", "socks5h://alice:pw@proxy.test:1080"),
       NetworkProxySettings::custom("socks5h://alice:pw@proxy.test:1080")},
      {{{"mode", "   "}}, info("system", std::nullopt), NetworkProxySettings::system()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("set_network_proxy", c.args), c.reply) << c.args.dump();
    EXPECT_EQ(stored(), c.stored) << c.args.dump();
    EXPECT_EQ(call("get_network_proxy"), json::OrderedValue(c.reply)) << c.args.dump();
  }
}

TEST_F(NetworkProxyCommands, ThePasswordIsStoredButNeverGoesBackToThePage) {
  const std::string full = "http://alice:s3cret@proxy.test:8080";
  const json::OrderedValue masked = json::OrderedValue::parse(
      R"({"mode":"custom","url":"http://alice:***@proxy.test:8080/","plugin_restart_error":null})");
  EXPECT_EQ(call("set_network_proxy", {{"mode", "custom"}, {"url", full}}), masked);
  EXPECT_EQ(stored(), NetworkProxySettings::custom(full));
  EXPECT_EQ(call("get_network_proxy"), masked);
  std::ifstream file(app_.data_dir() / "settings.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr(R"("url": "http://alice:s3cret@proxy.test:8080")"));

  // The masked form sent back keeps the stored password.
  EXPECT_EQ(call("set_network_proxy", {{"mode", "custom"}, {"url", masked["url"]}}), masked);
  EXPECT_EQ(stored(), NetworkProxySettings::custom("http://alice:s3cret@proxy.test:8080/"));
  // Stars for another proxy are refused, and nothing is stored; a new
  // password replaces the old.
  EXPECT_EQ(call("set_network_proxy", {{"mode", "custom"}, {"url", "http://alice:***@other.test"}}),
            json::OrderedValue("error: " + std::string(kMaskedPasswordElsewhere)));
  EXPECT_EQ(stored(), NetworkProxySettings::custom("http://alice:s3cret@proxy.test:8080/"));
  EXPECT_EQ(
      call("set_network_proxy", {{"mode", "custom"}, {"url", "http://alice:n3w@proxy.test:8080"}}),
      masked);
  EXPECT_EQ(stored(), NetworkProxySettings::custom("http://alice:n3w@proxy.test:8080"));
}

TEST_F(NetworkProxyCommands, AStoredProxyThatFailsValidationIsNotShown) {
  std::ofstream(app_.data_dir() / "settings.json")
      << R"({"network_proxy": {"mode": "custom", "url": "ftp://u:secretpw@proxy.test"}})";
  EXPECT_EQ(call("get_network_proxy"),
            json::OrderedValue(
                "error: unsupported proxy scheme `ftp`; use http, https, socks5, or socks5h"));
}

TEST_F(NetworkProxyCommands, RefusedChoicesStoreNothing) {
  ASSERT_EQ(call("set_network_proxy", {{"mode", "none"}}), info("none", std::nullopt));
  struct Case {
    json::Value args;
    std::string error;
  };
  const Case cases[] = {
      {{{"mode", "custom"}}, "error: custom proxy URL is required"},
      {{{"mode", "custom"}, {"url", "  "}}, "error: custom proxy URL is required"},
      {{{"mode", "custom"}, {"url", "ftp://proxy.test"}},
       "error: unsupported proxy scheme `ftp`; use http, https, socks5, or socks5h"},
      {{{"mode", "System"}}, "error: unknown proxy mode: System"},
      {{{"url", "http://proxy.test"}},
       "error: invalid args `mode` for command `set_network_proxy`: command set_network_proxy "
       "missing required key mode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("set_network_proxy", c.args), json::OrderedValue(c.error)) << c.args.dump();
  }
  EXPECT_EQ(stored(), NetworkProxySettings::none());
}

TEST_F(NetworkProxyCommands, WithoutAStoreOrWithAnUnreadableFile) {
  HeadlessApp bare;
  const std::string unavailable = "error: " + std::string(settings::kSettingsUnavailable);
  EXPECT_EQ(call_on(bare, "get_network_proxy", json::Value::object()),
            json::OrderedValue(unavailable));
  EXPECT_EQ(call_on(bare, "set_network_proxy", {{"mode", "none"}}),
            json::OrderedValue(unavailable));
  // The choice is checked before the store is looked up.
  EXPECT_EQ(call_on(bare, "set_network_proxy", {{"mode", "bogus"}}),
            json::OrderedValue("error: unknown proxy mode: bogus"));

  std::ofstream(app_.data_dir() / "settings.json") << R"({"network_proxy": {"mode": "custom"}})";
  EXPECT_EQ(call("get_network_proxy"), json::OrderedValue("error: parse settings.json"));
}

TEST_F(NetworkProxyCommands, PluginsRestartInIdOrderAndFailuresAreJoined) {
  auto restarter = std::make_shared<FakeRestarter>(std::vector<std::string>{"b", "c", "a"},
                                                   std::vector<std::string>{"b", "a"});
  app_.manage<PluginRestarter>(restarter);
  EXPECT_EQ(call("set_network_proxy", {{"mode", "none"}}),
            info("none", std::nullopt,
                 "restart plugins after proxy change: a: spawn a failed; b: spawn b failed"));
  EXPECT_THAT(restarter->restarted(), ElementsAre("a", "b", "c"));
  // A failed restart leaves the choice stored.
  EXPECT_EQ(stored(), NetworkProxySettings::none());

  // A failed settings write restarts nothing.
  {
    fs::ScopedSyscallFault blocked(fs::Op::Open, EACCES, 1, 1,
                                   std::string(settings::kSettingsTempPrefix));
    EXPECT_THAT(call("set_network_proxy", {{"mode", "system"}}).get<std::string>(),
                StartsWith("error: "));
  }
  EXPECT_EQ(restarter->restarted().size(), 3u);
  EXPECT_EQ(stored(), NetworkProxySettings::none());
}

TEST(RestartPlugins, AllRestartedOrNoneLoaded) {
  EXPECT_EQ(restart_plugins_after_proxy_change(nullptr), std::nullopt);
  FakeRestarter fine({"x", "y"}, {});
  EXPECT_EQ(restart_plugins_after_proxy_change(&fine), std::nullopt);
  EXPECT_THAT(fine.restarted(), ElementsAre("x", "y"));
}

// Proxy variables are cleared for the test and put back afterwards.
class BuilderFromStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace({"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                  "ALL_PROXY", "no_proxy", "NO_PROXY"});
    origin_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    ASSERT_TRUE(origin_.start());
  }
  void TearDown() override { env_.reset(); }
  void store(const NetworkProxySettings& choice) {
    ASSERT_TRUE(store_.modify([&](settings::Settings& s) { s.network_proxy = choice; }));
  }
  HttpResult<Response> fetch(const settings::SettingsStore* store, const std::string& url) {
    auto builder = provider_client_builder_from_store(5s, store);
    EXPECT_TRUE(builder) << builder.error().message();
    if (!builder) return tl::unexpected(HttpError{HttpErrorKind::Other, "no builder"});
    auto client = builder->build();
    EXPECT_TRUE(client);
    return client->get(url);
  }

  qt::TempDir dir_;
  settings::SettingsStore store_{dir_.path()};
  qt::HttpServer origin_;
  std::optional<commands::testing::ClearedEnv> env_;
};

TEST_F(BuilderFromStore, FollowsTheStoredChoiceOnEveryCall) {
  qt::Socks5Proxy socks;
  socks.allow_host("origin.test");
  ASSERT_TRUE(socks.start());
  const std::string by_name = fmt::format("http://origin.test:{}/hello", origin_.port());

  store(NetworkProxySettings::custom(fmt::format("socks5h://127.0.0.1:{}", socks.port())));
  auto proxied = fetch(&store_, by_name);
  ASSERT_TRUE(proxied) << proxied.error().text;
  EXPECT_EQ(proxied->body, "hello");
  ASSERT_EQ(socks.seen().size(), 1u);
  EXPECT_TRUE(socks.seen()[0].by_name);

  // A proxy variable naming a dead port: stored None ignores it, System
  // (also with no store at all) follows it.
  setenv("http_proxy", fmt::format("http://127.0.0.1:{}", qt::free_loopback_port()).c_str(), 1);
  store(NetworkProxySettings::none());
  auto direct = fetch(&store_, origin_.url("/hello"));
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(socks.seen().size(), 1u);
  store(NetworkProxySettings::system());
  EXPECT_FALSE(fetch(&store_, origin_.url("/hello")));
  EXPECT_FALSE(fetch(nullptr, origin_.url("/hello")));
}

TEST_F(BuilderFromStore, UnreadableSettingsAndUnusableStoredProxies) {
  std::ofstream(dir_.path() / "settings.json") << "{ not json";
  auto unreadable = provider_client_builder_from_store(5s, &store_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read network proxy settings: parse settings.json");

  // A hand-edited file with a URL that fails validation: the validation text.
  std::ofstream(dir_.path() / "settings.json")
      << R"({"network_proxy": {"mode": "custom", "url": "ftp://u:secretpw@proxy.test"}})";
  auto invalid = provider_client_builder_from_store(5s, &store_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "unsupported proxy scheme `ftp`; use http, https, socks5, or socks5h");
}

TEST(TmdbApiUrlBase, FollowsTheHostRule) {
  const endpoints::Endpoints saved = endpoints::current();
  endpoints::Endpoints e = endpoints::defaults();
  e.tmdb_api = "https://api.primary.test";
  e.tmdb_api_alt = "https://api.alt.test";
  endpoints::set_for_testing(e);
  struct Case {
    std::string_view setting;
    std::string_view base;
  };
  const Case cases[] = {
      {"api.alt.test", "https://api.alt.test/3"},
      {"  api.alt.test\t", "https://api.alt.test/3"},
      {"API.ALT.TEST", "https://api.primary.test/3"},
      {"api.primary.test", "https://api.primary.test/3"},
      {"", "https://api.primary.test/3"},
      {"elsewhere.test", "https://api.primary.test/3"},
      {"https://api.alt.test", "https://api.primary.test/3"},
  };
  for (const Case& c : cases) EXPECT_EQ(tmdb_api_url_base(c.setting), c.base) << c.setting;
  EXPECT_EQ(tmdb_api_host_for(std::nullopt), "api.primary.test");
  EXPECT_EQ(tmdb_api_host_for(" api.alt.test "), "api.alt.test");

  // The compiled-in hosts.
  endpoints::set_for_testing(endpoints::defaults());
  EXPECT_EQ(tmdb_api_url_base(""), "https://api.themoviedb.org/3");
  EXPECT_EQ(tmdb_api_url_base("api.tmdb.org"), "https://api.tmdb.org/3");
  endpoints::set_for_testing(saved);
}

}  // namespace
}  // namespace quillery::network
