#include "app/plugin/capabilities.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin-api/framing/framing.h"
#include "plugin-api/protocol/protocol.h"

#include "app/core/runtime/runtime.h"
#include "app/core/settings/settings.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"
#include "tests/support_log/captured_log.h"
#include "tests/timing/deadline.h"

namespace quillery::plugin::capabilities {
namespace {

namespace stdfs = std::filesystem;
using quillery::testing::HttpServer;
using quillery::testing::TempDir;
using namespace std::chrono_literals;

// Two loopback servers reached as "localhost" (plain http allowed for it),
// each recording the requests it saw with their headers.
class Servers : public ::testing::Test {
 protected:
  struct Seen {
    std::string path;
    std::string auth;
    std::string accept;
  };

  void SetUp() override {
    // Direct connections, whatever the environment names.
    ASSERT_TRUE(store_->modify([](settings::Settings& s) {
      s.network_proxy.mode = network::NetworkProxySettings::Mode::None;
    }));
    for (auto* server : {&a_, &b_}) {
      auto& r = server->routes();
      const bool is_a = server == &a_;
      r.Get(R"(/.*)", [this, is_a](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mutex_);
          (is_a ? seen_a_ : seen_b_)
              .push_back({req.path, req.get_header_value("X-Key"), req.get_header_value("Accept")});
        }
        const std::string& p = req.path;
        if (p.rfind("/hop/", 0) == 0) {
          const int n = std::stoi(p.substr(5));
          res.status = 302;
          res.set_header("Location", n == 0 ? "/ok" : "/hop/" + std::to_string(n - 1));
        } else if (p == "/to-b") {
          res.status = 302;
          res.set_header("Location", "http://localhost:" + std::to_string(b_.port()) + "/ok");
        } else if (p == "/to-userinfo") {
          res.status = 302;
          res.set_header("Location",
                         "http://user:secret@localhost:" + std::to_string(a_.port()) + "/ok");
        } else if (p == "/slow") {
          // Stalls until the test releases it (or gives up on it).
          std::unique_lock lock(mutex_);
          ++slow_waiting_;
          slow_cv_.notify_all();
          slow_cv_.wait_for(lock, quillery::testing::scaled(60s), [this] { return slow_open_; });
          res.set_content("slow body", "text/plain");
        } else if (p.rfind("/control/", 0) == 0) {
          res.set_content(std::string(std::stoul(p.substr(9)), '\x01'), "text/plain");
        } else if (p == "/to-outside") {
          res.status = 302;
          res.set_header("Location", "http://outside.invalid/ok");
        } else if (p == "/no-location") {
          res.status = 302;
          res.set_content("moved body", "text/plain");
        } else if (p == "/304") {
          res.status = 304;
        } else if (p == "/404") {
          res.status = 404;
          res.set_content("missing", "text/plain");
        } else if (p == "/500") {
          res.status = 500;
          res.set_content("broken", "text/plain");
        } else if (p == "/latin1") {
          res.set_content(std::string("caf\xe9"), "text/plain");
        } else if (p.rfind("/bytes/", 0) == 0) {
          res.set_content(std::string(std::stoul(p.substr(7)), 'x'), "text/plain");
        } else {
          res.set_content("ok body", "text/plain");
        }
      });
      // Room for every stalled fetch of the pool test at once.
      server->routes().new_task_queue = [] { return new httplib::ThreadPool(64); };
      ASSERT_TRUE(server->start());
    }
  }

  void TearDown() override { release_slow(); }

  void release_slow() {
    std::lock_guard lock(mutex_);
    slow_open_ = true;
    slow_cv_.notify_all();
  }
  int slow_waiting() {
    std::lock_guard lock(mutex_);
    return slow_waiting_;
  }

  std::string url_a(const std::string& path) const {
    return "http://localhost:" + std::to_string(a_.port()) + path;
  }

  std::shared_ptr<CapabilityRouter> router(std::optional<std::uint64_t> cap = std::nullopt,
                                           bool with_fetch = true, bool log = true) {
    manifest::Manifest m;
    m.id = "sample";
    m.providers = {{"p1", "P1", {"movie"}, {}}, {"p2", "P2", {"movie"}, {}}};
    m.host_capabilities.log = log;
    if (with_fetch) {
      manifest::HttpFetchCapability fetch;
      fetch.allowed_hosts = {"localhost:" + std::to_string(a_.port()),
                             "localhost:" + std::to_string(b_.port())};
      fetch.max_body_bytes = cap;
      fetch.static_headers = {{"X-Key", "wide"}};
      fetch.provider_static_headers = {{"p1", {{"X-Key", "p1-only"}}}};
      m.host_capabilities.http_fetch = fetch;
      m.host_capabilities.allow_http_hosts = {"localhost"};
    }
    auto built = CapabilityRouter::from_manifest_with_store(m, store_);
    EXPECT_TRUE(built);
    return *built;
  }

  json::Value fetch_params(const std::string& url, std::optional<std::string> provider = {}) {
    json::Value p = {{"url", url}};
    if (provider) p["provider_id"] = *provider;
    return p;
  }

  std::vector<Seen> seen_a() {
    std::lock_guard lock(mutex_);
    return seen_a_;
  }
  std::vector<Seen> seen_b() {
    std::lock_guard lock(mutex_);
    return seen_b_;
  }

  TempDir dir_;
  std::shared_ptr<settings::SettingsStore> store_ =
      std::make_shared<settings::SettingsStore>(dir_.path());
  HttpServer a_, b_;
  std::mutex mutex_;
  std::vector<Seen> seen_a_, seen_b_;
  std::condition_variable slow_cv_;
  int slow_waiting_ = 0;
  bool slow_open_ = false;
};

TEST_F(Servers, FetchFollowsRedirectsItselfUpToFive) {
  auto r = router();
  auto five = r->dispatch("host.http_fetch", fetch_params(url_a("/hop/4")));
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ((*five)["status"], 200);
  EXPECT_EQ((*five)["body"], "ok body");
  EXPECT_EQ((*five)["truncated"], false);
  EXPECT_EQ(seen_a().size(), 6u);  // five 302s answered by the host, then the 200

  auto six = r->dispatch("host.http_fetch", fetch_params(url_a("/hop/5")));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().code, -32603);
  EXPECT_EQ(six.error().message, "host.http_fetch redirect cap exceeded (5)");

  auto bare = r->dispatch("host.http_fetch", fetch_params(url_a("/no-location")));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["status"], 302);
  EXPECT_EQ((*bare)["body"], "moved body");
}

TEST_F(Servers, StaticHeadersStayWithinTheRequestedOrigin) {
  auto r = router();
  json::Value p = fetch_params(url_a("/to-b"), "p1");
  p["headers"] = json::Value::array({json::Value::array({"ACCEPT", "text/plain"})});
  ASSERT_TRUE(r->dispatch("host.http_fetch", p));
  ASSERT_EQ(seen_a().size(), 1u);
  EXPECT_EQ(seen_a()[0].auth, "p1-only");  // the provider's list, never merged
  EXPECT_EQ(seen_a()[0].accept, "text/plain");
  ASSERT_EQ(seen_b().size(), 1u);
  EXPECT_EQ(seen_b()[0].auth, "");  // another port: dropped
  EXPECT_EQ(seen_b()[0].accept, "text/plain");

  ASSERT_TRUE(r->dispatch("host.http_fetch", fetch_params(url_a("/hop/1"), "unknown")));
  for (const Seen& s : seen_a()) EXPECT_EQ(s.auth, s.path == "/to-b" ? "p1-only" : "wide");
}

TEST_F(Servers, ARedirectOutsideTheAllowlistReachesNoServer) {
  auto r = router();
  auto out = r->dispatch("host.http_fetch", fetch_params(url_a("/to-outside")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32603);
  EXPECT_EQ(out.error().message.rfind("host.http_fetch blocked: ", 0), 0u) << out.error().message;
  EXPECT_EQ(seen_a().size(), 1u);
  EXPECT_TRUE(seen_b().empty());

  auto ip = r->dispatch("host.http_fetch", fetch_params(a_.url("/ok")));
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().message.rfind("host.http_fetch blocked: ", 0), 0u);
  EXPECT_EQ(seen_a().size(), 1u);
}

TEST_F(Servers, BodyCapTruncatesAndStatusesAreResults) {
  struct Case {
    std::uint64_t cap;
    std::string path;
    std::string body;
    bool truncated;
  };
  // The cap counts the body as the reply carries it: a control byte as
  // \u0001 (six bytes), an invalid byte as U+FFFD (three).
  for (const Case& c : std::vector<Case>{{10, "/bytes/10", std::string(10, 'x'), false},
                                         {10, "/bytes/11", std::string(10, 'x'), true},
                                         {0, "/bytes/3", "", true},
                                         {0, "/bytes/0", "", false},
                                         {60, "/control/10", std::string(10, '\x01'), false},
                                         {59, "/control/10", std::string(9, '\x01'), true},
                                         {5, "/latin1", "caf", true},
                                         {6, "/latin1", "caf\xef\xbf\xbd", false}}) {
    auto out = router(c.cap)->dispatch("host.http_fetch", fetch_params(url_a(c.path)));
    ASSERT_TRUE(out) << c.path;
    EXPECT_EQ((*out)["body"], c.body) << c.path << " cap " << c.cap;
    EXPECT_EQ((*out)["truncated"], c.truncated) << c.path << " cap " << c.cap;
  }
  // At the highest cap a manifest may set, a full body still leaves room for
  // the reply's envelope in one frame.
  {
    const std::uint64_t ceiling = manifest::kMaxBodyBytesCeiling;
    auto out = router(ceiling)->dispatch("host.http_fetch",
                                         fetch_params(url_a("/bytes/" + std::to_string(ceiling))));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["truncated"], true);
    EXPECT_EQ((*out)["body"].get<std::string>().size(), kMaxReplyBody);
    const auto frame = plugin_api::framing::encode_frame_checked(plugin_api::protocol::write_response(
        plugin_api::protocol::Response::success(UINT64_MAX, std::move(*out))));
    EXPECT_TRUE(frame.has_value());
  }
  auto r = router();
  for (const auto& [path, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/404", 404, "missing"},
           {"/500", 500, "broken"},
           {"/latin1", 200, "caf\xef\xbf\xbd"}}) {
    auto out = r->dispatch("host.http_fetch", fetch_params(url_a(path)));
    ASSERT_TRUE(out) << path;
    EXPECT_EQ((*out)["status"], status);
    EXPECT_EQ((*out)["body"], body);
  }
}

TEST_F(Servers, RequestErrorsAreRpcErrors) {
  auto with = router();
  auto without = router(std::nullopt, false, false);
  struct Case {
    std::shared_ptr<CapabilityRouter> r;
    std::string method;
    json::Value params;
    int code;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {with, "host.nope", json::Value::object(), -32601, "method not found: host.nope"},
      {without,
       "host.log",
       {{"level", "info"}, {"message", "m"}},
       -32601,
       "host.log not enabled in manifest.host_capabilities"},
      {with, "host.log", nullptr, -32602, "invalid params for host.log: "},
      {with,
       "host.log",
       {{"level", "loud"}, {"message", "m"}},
       -32602,
       "invalid level for host.log: loud"},
      {with, "host.get_setting", 3, -32602, "invalid params for host.get_setting: "},
      {with, "host.set_setting", {{"key", "k"}}, -32602, "invalid params for host.set_setting: "},
      {without, "host.http_fetch", nullptr, -32602, "invalid params for host.http_fetch: "},
      {without,
       "host.http_fetch",
       {{"url", "http://localhost/"}},
       -32601,
       "host.http_fetch not enabled (manifest declares no http_fetch capability)"},
      {with,
       "host.http_fetch",
       {{"url", "http://localhost/"},
        {"headers", json::Value::array({json::Value::array({"Authorization", "x"})})}},
       -32602,
       "header `Authorization` not allowed inline"},
  };
  for (const Case& c : cases) {
    auto out = c.r->dispatch(c.method, c.params);
    ASSERT_FALSE(out) << c.method << " " << c.params.dump();
    EXPECT_EQ(out.error().code, c.code) << c.method;
    EXPECT_EQ(out.error().message.rfind(c.prefix, 0), 0u) << out.error().message;
  }
  EXPECT_FALSE(with->dispatch("host.log", {{"level", "INFO"}, {"message", "m"}}));
  EXPECT_TRUE(with->dispatch("host.log", {{"level", "info"}, {"message", "m"}}));
}

TEST_F(Servers, AUserNameOrPasswordInTheUrlIsNeverSent) {
  auto r = router();
  for (const std::string& url :
       {"http://user:secret@localhost:" + std::to_string(a_.port()) + "/ok",
        "http://user@localhost:" + std::to_string(a_.port()) + "/ok"}) {
    auto out = r->dispatch("host.http_fetch", fetch_params(url));
    ASSERT_FALSE(out) << url;
    EXPECT_EQ(out.error().code, -32602);
    EXPECT_EQ(out.error().message, kCredentialsInUrl);
    auto download = r->fetch_bytes_for_apply(url, "p1");
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().message, "download blocked: URL with a user name or password");
  }
  EXPECT_TRUE(seen_a().empty());

  auto redirected = r->dispatch("host.http_fetch", fetch_params(url_a("/to-userinfo")));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().code, -32603);
  EXPECT_EQ(redirected.error().message,
            "host.http_fetch blocked: redirect to a URL with a user name or password");
  ASSERT_EQ(seen_a().size(), 1u);  // only the redirecting request
}

TEST_F(Servers, PluginLogTextIsCut) {
  auto& log = quillery::testing::CapturedLog::get();
  log.clear();
  auto r = router();
  ASSERT_TRUE(r->dispatch("host.log", {{"level", "warn"}, {"message", std::string(1 << 20, 'x')}}));
  r->dispatch_notification("host.log", {{"level", "info"}, {"message", "short"}});
  EXPECT_EQ(log.take(kLogTarget),
            (std::vector<std::string>{"WARN [plugin sample] " + std::string(4096, 'x') +
                                          "\u2026 <truncated 1044480 bytes>",
                                      "INFO [plugin sample] short"}));
}

// Each plugin asks for 64 fetches at once from a host that stalls: only the
// plugin's limit of them run, on the plugin pool, the others are refused at
// once, and the general pool stays free throughout, even with more stalled
// fetches than it has threads.
TEST_F(Servers, SlowHostFetchesOfPluginsNeitherPassTheirLimitNorHoldGeneralThreads) {
  std::signal(SIGPIPE, SIG_IGN);
  const int limit = connection::ConnectionOptions{}.max_host_requests_in_flight;
  const int plugins = static_cast<int>(runtime::general_pool_size()) / limit + 1;
  // Each plugin tells every reply it gets in its log (see below).
  auto& log = quillery::testing::CapturedLog::get();
  log.clear();
  struct Plugin {
    TempDir dir;
    std::shared_ptr<connection::PluginConnection> conn;
    tl::expected<connection::RpcOutcome, connection::ConnectionError> reply;
    std::thread search;
  };
  std::vector<std::unique_ptr<Plugin>> running;
  for (int i = 0; i < plugins; ++i) {
    auto plugin = std::make_unique<Plugin>();
    auto spawned = connection::PluginConnection::spawn("sample", SAMPLE_PLUGIN_PATH, {}, {},
                                                       plugin->dir.path(), router());
    ASSERT_TRUE(spawned) << spawned.error().display();
    plugin->conn = *spawned;
    running.push_back(std::move(plugin));
  }
  for (auto& plugin : running) {
    plugin->search = std::thread([&p = *plugin, this] {
      p.reply = p.conn->send_request_with_timeout(
          "search", {{"query", "fetch-many:64:" + url_a("/slow")}}, quillery::testing::scaled(60s));
    });
  }
  const int stalled = std::min(plugins * limit, static_cast<int>(runtime::plugin_pool_size()));
  EXPECT_TRUE(quillery::testing::eventually([&] { return slow_waiting() == stalled; }))
      << slow_waiting() << " fetches reached the host";

  std::atomic<int> ran{0};
  const int tasks = static_cast<int>(runtime::general_pool_size()) * 2;
  for (int i = 0; i < tasks; ++i) runtime::spawn([&ran] { ran.fetch_add(1); });
  EXPECT_TRUE(quillery::testing::eventually([&] { return ran.load() == tasks; }))
      << ran.load() << " of " << tasks << " general tasks ran while the fetches stalled";
  EXPECT_EQ(slow_waiting(), stalled);
  // The host has answered every request past each plugin's limit before
  // the slow host lets go: a request read only after some fetches ended
  // would find a place free. (On a busy machine the host may not have read
  // them all by the time the first fetches stall.)
  int replies_told = 0;
  EXPECT_TRUE(quillery::testing::eventually([&] {
    for (const std::string& line : log.take(kLogTarget))
      replies_told += line.find("fetch-many: reply") != std::string::npos ? 1 : 0;
    return replies_told >= plugins * (64 - limit);
  })) << replies_told << " refusals reached the plugins";

  release_slow();
  for (auto& plugin : running) plugin->search.join();
  for (auto& plugin : running) {
    const auto& reply = plugin->reply;
    ASSERT_TRUE(reply && reply->has_value())
        << (reply ? reply->error().message : reply.error().display());
    const json::Value& replies = (**reply)["host_replies"];
    ASSERT_EQ(replies.size(), 64u);
    int fetched = 0;
    int refused = 0;
    for (const json::Value& one : replies) {
      if (one.contains("result")) {
        EXPECT_EQ(one["result"]["body"], "slow body");
        ++fetched;
      } else {
        EXPECT_EQ(one["error"], json::Value({{"code", -32603},
                                             {"message", "too many concurrent host requests"}}));
        ++refused;
      }
    }
    EXPECT_EQ(fetched, limit);
    EXPECT_EQ(refused, 64 - limit);
  }
}

TEST_F(Servers, SettingsReachOnlyThePluginsEntry) {
  auto r = router();
  auto get = [&](const std::string& key) {
    auto out = r->dispatch("host.get_setting", {{"key", key}});
    EXPECT_TRUE(out);
    return (*out)["value"];
  };
  EXPECT_TRUE(get("k").is_null());
  ASSERT_TRUE(r->dispatch("host.set_setting", {{"key", "k"}, {"value", {{"n", 1}}}}));
  EXPECT_EQ(get("k"), json::Value({{"n", 1}}));
  ASSERT_TRUE(r->dispatch("host.set_setting", {{"key", "k"}, {"value", nullptr}}));
  EXPECT_TRUE(get("k").is_null());
  auto loaded = settings::load_settings(dir_.path());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->plugin_settings.at("sample").contains("k"));
  EXPECT_TRUE(loaded->plugin_settings.at("sample")["k"].is_null());

  // An entry that is not an object becomes a one-key object.
  ASSERT_TRUE(store_->modify([](settings::Settings& s) { s.plugin_settings["sample"] = "text"; }));
  ASSERT_TRUE(r->dispatch("host.set_setting", {{"key", "a"}, {"value", 2}}));
  loaded = settings::load_settings(dir_.path());
  EXPECT_EQ(loaded->plugin_settings.at("sample"), json::Value({{"a", 2}}));

  manifest::Manifest m;
  m.id = "sample";
  auto no_store = *CapabilityRouter::from_manifest_with_store(m, nullptr);
  auto out = no_store->dispatch("host.get_setting", {{"key", "k"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32601);
}

// A value nested `levels` deep: [[…[0]…]].
json::Value nested(int levels) {
  json::Value v = 0;
  for (int i = 0; i < levels; ++i) v = json::Value::array({v});
  return v;
}

TEST_F(Servers, SetSettingRefusesValuesTooDeepOrOverThePluginsBudget) {
  auto r = router();
  const std::string file = dir_.path() / "settings.json";
  // In settings.json the entry {"k": "<text>"} reads
  // {\n      "k": "<text>"\n    }: 21 bytes besides the text.
  const std::size_t text_at_budget = kMaxPluginSettingsBytes - 21;
  struct Case {
    const char* name;
    json::Value value;
    std::string refusal;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"depth cap", nested(32), ""},
      {"depth cap + 1", nested(33),
       "invalid params for host.set_setting: value nests deeper than 32 levels"},
      {"budget", std::string(text_at_budget, 'x'), ""},
      {"budget + 1", std::string(text_at_budget + 1, 'x'),
       "invalid params for host.set_setting: the settings of plugin sample would take 1048577 "
       "bytes in settings.json, over the limit of 1048576 bytes"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->modify([](settings::Settings& s) { s.plugin_settings.erase("sample"); }));
    const std::string before = quillery::testing::file_contents(file);
    auto out = r->dispatch("host.set_setting", {{"key", "k"}, {"value", c.value}});
    auto loaded = settings::load_settings(dir_.path());
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().chain();
    if (c.refusal.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message;
      EXPECT_EQ(loaded->plugin_settings.at("sample"), json::Value({{"k", c.value}})) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().code, -32602) << c.name;
      EXPECT_EQ(out.error().message, c.refusal);
      EXPECT_EQ(quillery::testing::file_contents(file), before) << c.name;
    }
  }

  // The entry at the budget, as the file holds it.
  ASSERT_TRUE(
      r->dispatch("host.set_setting", {{"key", "k"}, {"value", std::string(text_at_budget, 'x')}}));
  const std::string text = quillery::testing::file_contents(file);
  const std::size_t begin = text.find("\"sample\": ") + 10;
  const std::size_t end = text.find("\n    }", begin) + 6;
  EXPECT_EQ(end - begin, kMaxPluginSettingsBytes);

  // An entry stored over the budget before may shrink, but not grow.
  ASSERT_TRUE(store_->modify([&](settings::Settings& s) {
    s.plugin_settings["sample"] = {{"big", std::string(2 * kMaxPluginSettingsBytes, 'x')}};
  }));
  auto grow = r->dispatch("host.set_setting", {{"key", "more"}, {"value", 1}});
  ASSERT_FALSE(grow);
  EXPECT_EQ(grow.error().code, -32602);
  ASSERT_TRUE(r->dispatch("host.set_setting", {{"key", "big"}, {"value", nullptr}}));
  EXPECT_TRUE(settings::load_settings(dir_.path())->plugin_settings.at("sample")["big"].is_null());
}

TEST_F(Servers, DownloadsForApplyNeverTruncate) {
  auto r = router(16);
  auto ok = r->fetch_bytes_for_apply(url_a("/hop/4"), "p2");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "ok body");
  for (const Seen& s : seen_a()) EXPECT_EQ(s.auth, "wide");

  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"/hop/5", "download " + url_a("/hop/5") + ": redirect cap exceeded (5)"},
           {"/304", "download " + url_a("/304") + ": 304 response without Location"},
           {"/404", "download " + url_a("/404") + " returned 404"},
           {"/bytes/17", "download " + url_a("/bytes/17") + " exceeds host body cap of 16 bytes"},
       }) {
    auto out = r->fetch_bytes_for_apply(url_a(c.path), "p1");
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().message, c.message);
  }
  EXPECT_TRUE(r->fetch_bytes_for_apply(url_a("/bytes/16"), "p1"));
  auto blocked = r->fetch_bytes_for_apply(url_a("/to-outside"), "p1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message.rfind("download blocked: ", 0), 0u);
  auto none = router(std::nullopt, false)->fetch_bytes_for_apply(url_a("/ok"), "p1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "plugin sidecar download: manifest declares no http_fetch capability");
}

TEST(Capabilities, ResolveRedirectAndHopHeaders) {
  EXPECT_EQ(*resolve_redirect("https://a.test/x/y", "z"), "https://a.test/x/z");
  EXPECT_EQ(*resolve_redirect("https://a.test/x", "//b.test/q"), "https://b.test/q");
  EXPECT_EQ(resolve_redirect("nope", "/x").error().rfind("base URL parse: ", 0), 0u);
  const HeaderList h = {{"X-Key", "v"}};
  EXPECT_EQ(static_headers_for_hop(h, "https://a.test/1", "https://a.test:443/2"), h);
  EXPECT_TRUE(static_headers_for_hop(h, "https://a.test/1", "http://a.test/2").empty());
  EXPECT_TRUE(static_headers_for_hop(h, "https://a.test/1", "https://b.test/2").empty());
  EXPECT_TRUE(static_headers_for_hop(h, "https://a.test/1", "https://a.test:8443/2").empty());
}

}  // namespace
}  // namespace quillery::plugin::capabilities
