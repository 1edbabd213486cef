#include "app/net/probes/probes.h"


#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/net/endpoints/endpoints.h"
#include "app/core/settings/settings_store.h"
#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::network {
namespace {

using commands::testing::HeadlessApp;
using commands::testing::UnavailableDataDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace qt = quillery::testing;

// A stand-in for every remote service: answers any GET after an optional
// delay, counting the requests in flight at once.
class FakeServices {
 public:
  FakeServices() {
    server_.routes().new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.routes().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      track(400ms);
      res.set_content("slow", "text/plain");
    });
    server_.routes().Get("/busy/.*", [this](const httplib::Request&, httplib::Response& res) {
      // Held until four are in flight at once (or a deadline passes), and
      // then a moment more, so a fifth would be seen if it were let through.
      track(250ms, 4);
      res.status = 204;
    });
    server_.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/landing", 302);
    });
    server_.routes().Get("/landing", [this](const httplib::Request&, httplib::Response& res) {
      landing_hits_++;
      res.set_content("landed", "text/plain");
    });
    server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    server_.routes().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
    });
    // Everything else, including the built-in probe paths, answers 200 with
    // a body the probes never read.
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.target);
      user_agents_.push_back(req.get_header_value("User-Agent"));
      res.set_content(std::string(1 << 20, 'x'), "image/jpeg");
    });
    EXPECT_TRUE(server_.start());
  }

  std::string url(std::string_view path) const { return server_.url(path); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  int max_in_flight() const { return max_in_flight_; }
  int landing_hits() const { return landing_hits_; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard lock(mutex_);
    return user_agents_;
  }

 private:
  void track(std::chrono::milliseconds delay, int until_in_flight = 0) {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    if (until_in_flight > 0) {
      (void)qt::eventually([&] { return max_in_flight_ >= until_in_flight; }, qt::scaled(5s));
    }
    std::this_thread::sleep_for(delay);
    --in_flight_;
  }

  qt::HttpServer server_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> landing_hits_{0};
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::string> user_agents_;
};

ReachabilityTarget target(std::string id, std::string url, std::string source = "test") {
  return ReachabilityTarget{.id = id, .label = "Label " + id, .url = std::move(url),
                            .source = std::move(source)};
}

std::vector<std::string> ids_of(const std::vector<ReachabilityResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

// A settings store in a temporary folder whose proxy choice is None, so that
// a developer's own proxy variables never carry a probe.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    EXPECT_TRUE(store_.modify([](settings::Settings& s) {
      s.network_proxy = NetworkProxySettings::none();
    }));
  }
  qt::TempDir dir_;
  settings::SettingsStore store_{dir_.path()};
  FakeServices services_;
};

TEST_F(ProbeTest, AnyAnswerIsReachableAndResultsKeepTargetOrder) {
  qt::SilentListener silent;
  const int dead = qt::free_loopback_port();
  std::vector<ReachabilityTarget> targets{
      target("slow", services_.url("/slow")),
      target("fast", services_.url("/fast.jpg")),
      target("moved", services_.url("/moved")),
      target("missing", services_.url("/missing")),
      target("broken", services_.url("/broken")),
      target("silent", fmt::format("http://127.0.0.1:{}/", silent.port())),
      target("refused", fmt::format("http://127.0.0.1:{}/", dead)),
      target("garbage", "not a url"),
  };
  auto results = probe_targets_with_store(&store_, targets, qt::scaled(5s));
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_THAT(ids_of(*results), ElementsAre("slow", "fast", "moved", "missing", "broken",
                                            "silent", "refused", "garbage"));

  const std::pair<std::size_t, int> answered[] = {{0, 200}, {1, 200}, {2, 302}, {3, 404},
                                                  {4, 500}};
  for (const auto& [i, status] : answered) {
    const ReachabilityResult& r = (*results)[i];
    EXPECT_TRUE(r.reachable) << r.id;
    EXPECT_EQ(r.status, status) << r.id;
    EXPECT_EQ(r.error, std::nullopt) << r.id;
  }
  // The redirect answer is the probe's response; it is not followed.
  EXPECT_EQ(services_.landing_hits(), 0);

  for (std::size_t i = 5; i < results->size(); ++i) {
    const ReachabilityResult& r = (*results)[i];
    EXPECT_FALSE(r.reachable) << r.id;
    EXPECT_EQ(r.status, std::nullopt) << r.id;
    EXPECT_TRUE(r.error.has_value()) << r.id;
  }
  EXPECT_THAT((*results)[5].error.value_or(""), StartsWith("timeout: "));
  EXPECT_THAT((*results)[6].error.value_or(""), StartsWith("connect: "));

  // Label, URL and source are the target's own.
  EXPECT_EQ((*results)[1].label, "Label fast");
  EXPECT_EQ((*results)[1].url, targets[1].url);
  EXPECT_EQ((*results)[1].source, "test");
  EXPECT_EQ(to_json((*results)[2]).dump(),
            json::OrderedValue({{"id", "moved"},
                                {"label", "Label moved"},
                                {"url", targets[2].url},
                                {"source", "test"},
                                {"reachable", true},
                                {"status", 302},
                                {"error", nullptr}})
                .dump());
  EXPECT_EQ(to_json((*results)[7])["status"], nullptr);
  EXPECT_TRUE(to_json((*results)[7])["error"].is_string());
}

TEST_F(ProbeTest, AtMostFourProbesAreInFlight) {
  std::vector<ReachabilityTarget> targets;
  for (int i = 0; i < 10; ++i) targets.push_back(target(fmt::format("t{}", i),
                                                        services_.url(fmt::format("/busy/{}", i))));
  auto results = probe_targets_with_store(&store_, targets, qt::scaled(20s));
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 10u);
  for (const auto& r : *results) EXPECT_EQ(r.status, 204) << r.id;
  EXPECT_EQ(services_.max_in_flight(), 4);
}

TEST_F(ProbeTest, TheClientComesFromTheStoredChoice) {
  // Made even for no targets, so a broken settings file still shows.
  auto empty = probe_targets_with_store(&store_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::ofstream(dir_.path() / "settings.json") << "{ broken";
  auto unreadable = probe_targets_with_store(&store_, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read network proxy settings: parse settings.json");
}

// The commands, through the handler, with every service pointed at the fake.
class ProbeCommands : public ::testing::Test {
 protected:
  ProbeCommands() {
    saved_ = endpoints::current();
    endpoints::Endpoints e = endpoints::defaults();
    for (std::string* base : {&e.tmdb_api, &e.tmdb_api_alt, &e.tmdb_images, &e.tvmaze_api,
                              &e.tvmaze_images, &e.omdb_api, &e.omdb_posters}) {
      *base = services_.base();
    }
    endpoints::set_for_testing(e);
    auto store = std::make_shared<settings::SettingsStore>(app_.data_dir());
    EXPECT_TRUE(store->modify([](settings::Settings& s) {
      s.network_proxy = NetworkProxySettings::none();
    }));
    app_.manage(store);
    register_probe_commands(registry_);
  }
  ~ProbeCommands() override { endpoints::set_for_testing(saved_); }

  json::OrderedValue call_on(HeadlessApp& app, std::string_view name, const json::Value& args) {
    return commands::testing::call_command(app, registry_, name, args);
  }
  json::OrderedValue call(std::string_view name, const json::Value& args = json::Value::object()) {
    return call_on(app_, name, args);
  }

  FakeServices services_;
  endpoints::Endpoints saved_;
  HeadlessApp app_;
  commands::Registry registry_;
};

TEST_F(ProbeCommands, ProviderReportProbesTheSevenServicesInTableOrder) {
  const json::OrderedValue report = call("provider_reachability_report");
  ASSERT_TRUE(report.is_array()) << report.dump();
  ASSERT_EQ(report.size(), 7u);
  const std::string host = "127.0.0.1";
  const std::tuple<std::string, std::string, std::string, std::string> expected[] = {
      {"tmdb-api-primary", "TMDB API (" + host + ")", "/3/configuration", "tmdb"},
      {"tmdb-api-fallback", "TMDB API fallback (" + host + ")", "/3/configuration", "tmdb"},
      {"tmdb-images", "TMDB images (" + host + ")", "/t/p/w92/1.jpg", "tmdb"},
      {"tvmaze-api", "TVMaze API (" + host + ")", "/search/shows?q=breaking%20bad", "tvmaze"},
      {"tvmaze-images", "TVMaze images (" + host + ")",
       "/uploads/images/medium_portrait/0/2400.jpg", "tvmaze"},
      {"omdb-api", "OMDb API (" + host + ")", "/?i=tt1375666&type=movie&r=json", "omdb"},
      {"omdb-posters", "OMDb posters (" + host + ")", "/images/tt1375666.jpg", "omdb"},
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& [id, label, path, source] = expected[i];
    const json::OrderedValue& r = report[i];
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["label"], label);
    EXPECT_EQ(r["url"], services_.base() + path);
    EXPECT_EQ(r["source"], source);
    EXPECT_EQ(r["reachable"], true) << r.dump();
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["error"], nullptr);
    paths.push_back(path);
  }
  // Each path was requested once, with the application user agent.
  std::vector<std::string> seen = services_.paths();
  std::sort(seen.begin(), seen.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(seen, paths);
  for (const std::string& agent : services_.user_agents()) {
    EXPECT_EQ(agent, kApplicationUserAgent);
  }

  HeadlessApp no_store;
  EXPECT_EQ(call_on(no_store, "provider_reachability_report", json::Value::object()),
            json::OrderedValue("error: " + std::string(settings::kSettingsUnavailable)));
}

// Declared targets of one fake plugin, recording what it was asked.
class FakePluginTargets final : public PluginReachabilityTargets {
 public:
  explicit FakePluginTargets(std::vector<ReachabilityTarget> targets)
      : targets_(std::move(targets)) {}
  Result<std::vector<ReachabilityTarget>> targets_for_installed(
      const std::filesystem::path& plugins_dir, std::string_view plugin_id) override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(plugins_dir, std::string(plugin_id));
    if (plugin_id != "acme") return make_error(fmt::format("{}: plugin is not installed", plugin_id));
    return targets_;
  }
  std::vector<std::pair<std::filesystem::path, std::string>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::vector<ReachabilityTarget> targets_;
  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::string>> asked_;
};

TEST_F(ProbeCommands, PluginReportKeepsTheTrimmedProvidersTargets) {
  const json::Value args{{"pluginId", "acme"}, {"providerId", " films "}};
  EXPECT_EQ(call("plugin_reachability_report", args),
            json::OrderedValue("error: acme: plugin not installed"));

  auto fake = std::make_shared<FakePluginTargets>(std::vector<ReachabilityTarget>{
      target("plugin:acme:films:a", services_.url("/missing"), "films"),
      target("plugin:acme:shows:b", services_.url("/b"), "shows"),
      target("plugin:acme:films:c", services_.url("/c"), "films"),
      target("plugin:acme:Films:d", services_.url("/d"), "Films"),
  });
  app_.manage<PluginReachabilityTargets>(fake);

  const json::OrderedValue report = call("plugin_reachability_report", args);
  ASSERT_TRUE(report.is_array()) << report.dump();
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0]["id"], "plugin:acme:films:a");
  EXPECT_EQ(report[0]["status"], 404);
  EXPECT_EQ(report[1]["id"], "plugin:acme:films:c");
  EXPECT_EQ(report[1]["reachable"], true);
  ASSERT_FALSE(fake->asked().empty());
  EXPECT_EQ(fake->asked().back().first, app_.data_dir() / "plugins");

  EXPECT_EQ(call("plugin_reachability_report", {{"pluginId", "acme"}, {"providerId", "music"}}),
            json::OrderedValue::array());
  // The plugin id is passed on untrimmed; the source's error is the reply.
  EXPECT_EQ(call("plugin_reachability_report", {{"pluginId", " acme"}, {"providerId", "films"}}),
            json::OrderedValue("error:  acme: plugin is not installed"));
}

TEST_F(ProbeCommands, PluginReportRefusals) {
  EXPECT_EQ(call("plugin_reachability_report", {{"pluginId", "acme"}, {"providerId", "  "}}),
            json::OrderedValue("error: provider_id is required for plugin reachability checks"));
  HeadlessApp no_dir(UnavailableDataDir{"HOME is not set"});
  EXPECT_EQ(call_on(no_dir, "plugin_reachability_report",
                    {{"pluginId", "acme"}, {"providerId", "films"}}),
            json::OrderedValue("error: app data dir unavailable: HOME is not set"));
  HeadlessApp no_store;
  EXPECT_EQ(call_on(no_store, "plugin_reachability_report",
                    {{"pluginId", "acme"}, {"providerId", "films"}}),
            json::OrderedValue("error: " + std::string(settings::kSettingsUnavailable)));
}

TEST_F(ProbeCommands, ProxyTestTriesAnUnstoredChoiceWithoutAStore) {
  HeadlessApp no_store;
  EXPECT_EQ(call_on(no_store, "test_network_proxy", {{"mode", "custom"}, {"url", nullptr}}),
            json::OrderedValue("error: custom proxy URL is required"));
  EXPECT_EQ(call_on(no_store, "test_network_proxy", {{"mode", "socks"}}),
            json::OrderedValue("error: unknown proxy mode: socks"));

  const json::OrderedValue direct = call_on(no_store, "test_network_proxy", {{"mode", "none"}});
  EXPECT_EQ(direct.dump(), json::OrderedValue({{"id", "network-proxy-test"},
                                               {"label", "Network proxy test"},
                                               {"url", services_.base() + "/3/configuration"},
                                               {"source", "network_proxy"},
                                               {"reachable", true},
                                               {"status", 200},
                                               {"error", nullptr}})
                               .dump());

  // A custom proxy carries the probe: the host name only the proxy resolves.
  qt::Socks5Proxy socks;
  socks.allow_host("tmdb.proxy-only.test");
  ASSERT_TRUE(socks.start());
  endpoints::Endpoints e = endpoints::current();
  e.tmdb_api = fmt::format("http://tmdb.proxy-only.test:{}",
                           services_.base().substr(services_.base().rfind(':') + 1));
  endpoints::set_for_testing(e);
  const json::OrderedValue proxied = call_on(
      no_store, "test_network_proxy",
      {{"mode", "custom"}, {"url", fmt::format(" socks5h://127.0.0.1:{} ", socks.port())}});
  EXPECT_EQ(proxied["reachable"], true) << proxied.dump();
  EXPECT_EQ(proxied["status"], 200);
  ASSERT_EQ(socks.seen().size(), 1u);
  EXPECT_EQ(socks.seen()[0].host, "tmdb.proxy-only.test");
  // The stored choice (None) plays no part and is left as it was.
  auto s = settings::load_settings(app_.data_dir());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->network_proxy, NetworkProxySettings::none());
}

TEST_F(ProbeCommands, ProxyTestOfTheMaskedStoredProxyUsesTheStoredPassword) {
  // An HTTP proxy that answers every request itself and records the
  // credentials it was given.
  qt::HttpServer proxy;
  std::mutex mutex;
  std::vector<std::string> credentials;
  proxy.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    credentials.push_back(req.get_header_value("Proxy-Authorization"));
    res.status = 204;
  });
  ASSERT_TRUE(proxy.start());
  const std::string stored = fmt::format("http://alice:s3cret@127.0.0.1:{}", proxy.port());
  auto store = app_.try_state<settings::SettingsStore>();
  ASSERT_TRUE(store->modify(
      [&](settings::Settings& s) { s.network_proxy = NetworkProxySettings::custom(stored); }));

  // What the page holds after reading the setting, tested unsaved.
  const std::string shown = *masked_proxy_url(stored);
  const json::OrderedValue result = call("test_network_proxy", {{"mode", "custom"}, {"url", shown}});
  EXPECT_EQ(result["status"], 204) << result.dump();
  // The stars for another host stand for no password: refused, nothing sent.
  EXPECT_EQ(call("test_network_proxy",
                 {{"mode", "custom"}, {"url", fmt::format("http://alice:***@localhost:{}", proxy.port())}}),
            json::OrderedValue("error: " + std::string(kMaskedPasswordElsewhere)));
  std::lock_guard lock(mutex);
  EXPECT_THAT(credentials, ElementsAre("Basic YWxpY2U6czNjcmV0"));
}

}  // namespace
}  // namespace quillery::network
