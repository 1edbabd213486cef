/*
 * Checks the plugin proxies mostly against a real child process: a fixture links the sample plugin
 * into a temporary folder, spawns it, and compares what a proxy returns with the requests the
 * process recorded. A test shapes its run through manifest fields set before start(), answer files
 * put in the plugin's folder, settings written to the store, and titles such as "hold",
 * "sleep:800" or "fork" that steer the process. The last tests put a plugin manager over the
 * connection slot the proxies already hold, so a restart reaches them without their being rebuilt.
 */
#include "app/plugin/proxy.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/plugin/capabilities.h"
#include "app/plugin/manager.h"
#include "app/plugin/process.h"
#include "app/core/settings/settings.h"
#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::plugin::proxy {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using api::ProviderError;

// A file that does not exist yet reads as empty text, not as an error. The polling loops and the
// checks for "no requests" can therefore run before the plugin has written anything.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The requests the sample plugin read, other than describe.
std::vector<json::Value> requests(const stdfs::path& dir) {
  std::vector<json::Value> out;
  std::istringstream lines(read_text(dir / "sample_plugin.requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    // start() performs the describe handshake, so without this filter each count of requests would
    // be one too high. A line that does not parse is skipped.
    if (v && (*v)["method"] != "describe") out.push_back(*v);
  }
  return out;
}

api::DetectedQuery movie(const std::string& title) {
  return api::DetectedQuery{api::MovieQuery{title, 1995}};
}

// A plugin folder running the sample plugin, with a manifest as the proxies
// read it, and its entry loaded as the loader makes it.
class SamplePlugin : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has ended raises SIGPIPE, which by default kills the whole test
  // program. Ignored, the signal leaves the write to fail with EPIPE.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Only prepares the folder and the manifest; nothing runs until start(), so a test can still
  // change manifest_ in between. The order of the providers fixes the indexes used below:
  // proxies_[0] is sp_movie with two kinds, proxies_[1] is sp_tv with tv_episode alone.
  void SetUp() override {
    dir_ = tmp_.path() / "plugin";
    stdfs::create_directories(dir_);
    stdfs::create_symlink(SAMPLE_PLUGIN_PATH, dir_ / "run");
    manifest_.id = "sample";
    manifest_.display_name = "Sample";
    manifest_.binary = "run";
    manifest_.providers = {{"sp_movie", "Sample movies", {"movie", "tv_episode"}, {}},
                           {"sp_tv", "Sample TV", {"tv_episode"}, {}}};
  }

  // Spawns the process, completes the handshake, and only then fills the slot and builds the
  // proxies. The manifest is copied into entry_ here, so later changes to manifest_ do not reach
  // it.
  void start(std::vector<std::string> args = {}) {
    manifest_.args = std::move(args);
    auto router = *capabilities::CapabilityRouter::from_manifest_with_store(manifest_, store_);
    auto conn = connection::PluginConnection::spawn(manifest_.id, dir_ / "run", manifest_.args, {},
                                                    dir_, router);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(loader::do_describe_handshake(**conn, quillery::testing::scaled(20s)));
    slot_ = std::make_shared<loader::ConnectionSlot>();
    // Set without a lock, since no proxy or manager has been given the slot yet.
    slot_->connection = *conn;
    entry_ = loader::PluginManagerEntry{manifest_, dir_, router, store_, slot_};
    proxies_ = PluginProviderProxy::from_manifest_with_settings(manifest_, slot_, store_);
    ASSERT_EQ(proxies_.size(), 2u);
  }

  // The file is named after the method, so "search" becomes search.json. The stream is a
  // temporary, closed and flushed when the statement ends, so the text is complete before the next
  // request goes out.
  void answer(const std::string& method, const json::Value& value) {
    std::ofstream(dir_ / (method + ".json")) << value.dump();
  }

  // Replaces the plugin's whole entry, so nothing of an earlier call stays behind. The key must
  // equal manifest_.id.
  void write_settings(const json::Value& plugin_entry) {
    ASSERT_TRUE(
        store_->modify([&](settings::Settings& s) { s.plugin_settings["sample"] = plugin_entry; }));
  }

  // Declared first because the initializer of store_ reads its path. Members are destroyed in
  // reverse order, so it also outlives the proxies, the slot and the store.
  quillery::testing::TempDir tmp_;
  stdfs::path dir_;
  manifest::Manifest manifest_;
  std::shared_ptr<settings::SettingsStore> store_ =
      std::make_shared<settings::SettingsStore>(tmp_.path());
  // One slot shared by the proxies and entry_, and through entry_ by any manager a test builds.
  std::shared_ptr<loader::ConnectionSlot> slot_;
  loader::PluginManagerEntry entry_;
  std::vector<std::shared_ptr<PluginProviderProxy>> proxies_;
};

json::Value candidate_json(const std::string& title, const std::string& kind = "movie") {
  api::Candidate c;
  c.provider_id = "sp_movie";
  c.title = title;
  c.media_kind = api::MediaKind::from_kind_id(kind);
  return json::to_free(api::to_json(c));
}

TEST_F(SamplePlugin, SearchSendsSortedParamsWithTheKindsSettings) {
  // The keys are given out of order on purpose: z before a, and y before b inside a. They must be
  // sent as a:{b:3,y:2}, then z:1.
  write_settings({{"kind_settings", {{"movie", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}}}});
  start();
  answer("search", json::Value::array({candidate_json("Heat"), candidate_json("Heat 2")}));
  auto found = proxies_[0]->search(movie("Heat"));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].title, "Heat");

  auto seen = requests(dir_);
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& params = seen[0]["params"];
  EXPECT_EQ(params["kind_id"], "movie");
  EXPECT_EQ(params["provider_id"], "sp_movie");
  EXPECT_EQ(params["query"]["title"], "Heat");
  EXPECT_EQ(params["settings"], json::Value({{"a", {{"b", 3}, {"y", 2}}}, {"z", 1}}));
  // Keys go out in byte order at every depth.
  const std::string raw = read_text(dir_ / "sample_plugin.requests.jsonl");
  // Searches the recorded text itself, since this is about the order of the keys as sent. The
  // patterns contain no spaces, so they also require the compact form.
  EXPECT_NE(raw.find(R"("params":{"kind_id":"movie","provider_id":"sp_movie","query":{)"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find(R"("settings":{"a":{"b":3,"y":2},"z":1})"), std::string::npos) << raw;

  // Only "search" has an answer file, holding Heat and Heat 2; lookup returns the first of the
  // two.
  auto first = proxies_[0]->lookup(movie("Heat"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Heat");
}

TEST_F(SamplePlugin, SettingsShapes) {
  start();
  // The entry stored for the plugin, the kind asked for, and the settings value expected for that
  // pair.
  struct Case {
    json::Value entry;
    std::string kind;
    json::Value sent;
  };
  // Only a kind found under an object kind_settings yields its value, and that value is passed on
  // whatever its type, as the 7 shows. A missing kind, a kind_settings that is text, or an entry
  // that is no object gives an empty object. The proxies were built before these writes, so
  // settings are read at each call, not kept from construction.
  for (const Case& c : std::vector<Case>{
           {{{"kind_settings", {{"movie", {{"k", 1}}}}}}, "movie", {{"k", 1}}},
           {{{"kind_settings", {{"movie", {{"k", 1}}}}}}, "tv_episode", json::Value::object()},
           {{{"kind_settings", "text"}}, "movie", json::Value::object()},
           {{{"kind_settings", {{"movie", 7}}}}, "movie", 7},
           {"not an object", "movie", json::Value::object()},
       }) {
    write_settings(c.entry);
    EXPECT_EQ(proxies_[0]->search_settings(c.kind), c.sent) << c.entry.dump();
  }
  // Written past the store, so the next read meets text that is not JSON. The result is an empty
  // object, and a search need not fail over damaged settings.
  std::ofstream(tmp_.path() / "settings.json") << "{broken";
  EXPECT_EQ(proxies_[0]->search_settings("movie"), json::Value::object());
  PluginProviderProxy no_store(slot_, "x", "X", {"movie"}, {}, nullptr, {}, "sample", nullptr);
  EXPECT_EQ(no_store.search_settings("movie"), json::Value::object());
}

TEST_F(SamplePlugin, KindsAreCheckedBeforeAnythingIsSent) {
  start();
  api::DetectedQuery untyped{api::UntypedQuery{"free text"}};
  // matches_query turns an untyped query down, yet a direct search further down accepts the same
  // query.
  EXPECT_FALSE(proxies_[1]->matches_query(untyped));
  EXPECT_FALSE(proxies_[1]->matches_query(movie("Heat")));
  EXPECT_TRUE(proxies_[1]->matches_query(api::DetectedQuery{api::TvQuery{"Show", 1, 2}}));

  auto refused = proxies_[1]->search(movie("Heat"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderError::Kind::NotFound);
  EXPECT_EQ(refused.error().message,
            "provider `sp_tv` does not support this query's kind (declares: [\"tv_episode\"])");
  // Differs from the declared "movie" only in its capital letter and is still refused.
  api::DetectedQuery custom{api::CustomQuery{"Movie", {}}};
  EXPECT_FALSE(proxies_[0]->search(custom));
  api::Candidate film;
  film.media_kind = api::MediaKind::from_kind_id("movie");
  EXPECT_FALSE(proxies_[1]->make_nfo(film, api::naming::SidecarKind::MovieNfo));
  EXPECT_EQ(proxies_[1]->lookup_by_id(api::IdLookupRequest{}).error().kind,
            ProviderError::Kind::UnsupportedIdKind);
  // Covers all the refusals above at once: each was decided in the proxy, and the running process
  // saw none of them.
  EXPECT_TRUE(requests(dir_).empty());

  // An untyped query goes out under the first declared kind.
  ASSERT_TRUE(proxies_[1]->search(untyped));
  auto seen = requests(dir_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["kind_id"], "tv_episode");
  // With no declared kind there is no first one to fall back on, so even an untyped query is
  // refused, although the slot holds a live connection.
  PluginProviderProxy none(slot_, "empty", "E", {}, {}, nullptr, {}, "sample", nullptr);
  EXPECT_EQ(none.search(untyped).error().message,
            "provider `empty` does not support this query's kind (declares: [])");
}

TEST_F(SamplePlugin, NfoKindTextAndFinalSidecars) {
  start();
  api::Candidate custom;
  custom.media_kind = api::MediaKind::custom("anime");
  auto refused = proxies_[0]->make_nfo(custom, api::naming::SidecarKind::MovieNfo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "provider `sp_movie` does not declare a manifest kind for candidate's media_kind "
            "(Custom { kind_id: \"anime\" }); declares [\"movie\", \"tv_episode\"]");
  EXPECT_TRUE(requests(dir_).empty());

  // The bytes travel as a JSON array of numbers; 60 and 62 are the characters < and >.
  answer("make_nfo", {{"bytes", {60, 62}}});
  api::Candidate film;
  film.media_kind = api::MediaKind::from_kind_id("movie");
  auto plain = proxies_[0]->make_nfo(film, api::naming::SidecarKind::MovieNfo);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, (api::provider::Bytes{60, 62}));
  // The context is empty but present, and presence is what counts: the key is sent here, while the
  // plain make_nfo call leaves it out altogether.
  auto with = proxies_[0]->make_nfo_with_context(film, api::naming::SidecarKind::MovieNfo,
                                                 api::protocol::FinalSidecarContext{});
  ASSERT_TRUE(with);
  auto seen = requests(dir_);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]["params"].contains("final_sidecars"));
  EXPECT_TRUE(seen[1]["params"].contains("final_sidecars"));
  EXPECT_EQ(seen[1]["params"]["kind_id"], "movie");
}

TEST_F(SamplePlugin, AnswersThatDoNotReadAreParseErrors) {
  start();
  // An object where a list of candidates is expected.
  answer("search", {{"not", "a list"}});
  auto search = proxies_[0]->search(movie("Heat"));
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().kind, ProviderError::Kind::ParseError);
  // rfind with position 0 can only match at the very start, so this tests for a prefix.
  EXPECT_EQ(search.error().message.rfind("plugin search: ", 0), 0u);
  answer("make_nfo", json::Value::object());
  api::Candidate film;
  film.media_kind = api::MediaKind::from_kind_id("movie");
  auto nfo = proxies_[0]->make_nfo(film, api::naming::SidecarKind::MovieNfo);
  ASSERT_FALSE(nfo);
  EXPECT_EQ(nfo.error().kind, ProviderError::Kind::ParseError);
  EXPECT_NE(nfo.error().message.find("plugin make_nfo: "), std::string::npos);
  EXPECT_NE(nfo.error().message.find("bytes"), std::string::npos);
  // Overwrites the earlier answer, which the running plugin picks up on its next call. An empty
  // list reads correctly, so the error now comes from lookup having no first candidate to return.
  answer("search", json::Value::array());
  EXPECT_EQ(proxies_[0]->lookup(movie("Heat")).error().message, "no results");
}

TEST(PluginProviderProxy, KeepsItsOwnCopyOfTheImageHeaders) {
  // The list given is a temporary that is gone once the proxy is built.
  const std::string value(64, 'k');
  // The null slot is enough because reading the headers back needs no connection.
  PluginProviderProxy proxy(nullptr, "x", "X", {"movie"}, {}, nullptr,
                            HeaderList{{"X-Key", value}, {"X-Other", "o"}}, "sample", nullptr);
  EXPECT_EQ(proxy.image_request_headers(), (HeaderList{{"X-Key", value}, {"X-Other", "o"}}));
}

TEST_F(SamplePlugin, TimeoutKeysAndImageHeaders) {
  // Must be set before start(), which builds the proxies from the manifest. The numbers are
  // seconds; enrich has no entry and so gets kDefaultMethodTimeout, 30 s.
  manifest_.method_timeouts = {{"search", 1}, {"make_nfo", 1}};
  manifest::HttpFetchCapability fetch;
  fetch.allowed_hosts = {"img.example"};
  fetch.static_headers = {{"X-Wide", "w"}};
  // An entry for a provider replaces the general headers even when it is empty. sp_movie therefore
  // sends none, while sp_tv, which has no entry, gets X-Wide.
  fetch.provider_static_headers = {{"sp_movie", {}}};
  manifest_.host_capabilities.http_fetch = fetch;
  start();
  EXPECT_EQ(proxies_[0]->timeout_for("search"), 1s);
  EXPECT_EQ(proxies_[0]->timeout_for("enrich"), 30s);
  EXPECT_TRUE(proxies_[0]->image_request_headers().empty());  // an empty entry: no fallback
  EXPECT_EQ(proxies_[1]->image_request_headers(), (HeaderList{{"X-Wide", "w"}}));
  EXPECT_TRUE(proxies_[0]->accepts_image_url("https://img.example/a.jpg"));
  EXPECT_FALSE(proxies_[0]->accepts_image_url("https://other.example/a.jpg"));
  // The id and display name are the proxies' own texts, not views into the
  // manifest they were built from.
  manifest_.providers[0].id = "changed";
  manifest_.providers[0].display_name = "Changed";
  EXPECT_EQ(proxies_[0]->id(), "sp_movie");
  EXPECT_EQ(proxies_[0]->display_name(), "Sample movies");

  // The plugin never answers this title, so the call ends through the 1 s set above.
  auto slow = proxies_[0]->search(movie("hold"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ProviderError::Kind::NetworkTimeout);
  EXPECT_EQ(slow.error().message, "plugin did not respond within 1s");
  api::Candidate film;
  // The title steers the plugin in the same way when it arrives inside a candidate.
  film.title = "hold";
  film.media_kind = api::MediaKind::from_kind_id("movie");
  auto nfo =
      proxies_[0]->make_nfo_with_context(film, api::naming::SidecarKind::MovieNfo, std::nullopt);
  ASSERT_FALSE(nfo);
  EXPECT_EQ(nfo.error().kind, ProviderError::Kind::NetworkTimeout);
}

TEST_F(SamplePlugin, WithoutHttpFetchNoImageIsAccepted) {
  start();
  // The previous test accepts this same address; without the http_fetch capability there is no
  // list of allowed hosts, and the proxy refuses it.
  EXPECT_FALSE(proxies_[0]->accepts_image_url("https://img.example/a.jpg"));
  EXPECT_TRUE(proxies_[0]->image_request_headers().empty());
}

// Each process started in the folder overwrites this file, so it names the one started last,
// including one whose handshake failed.
int recorded_pid(const stdfs::path& dir) { return std::stoi(read_text(dir / "sample_plugin.pid")); }

// Polls until the pid no longer exists. An ended child that has not been reaped can still be
// opened, so true means it was reaped as well. Errors other than ESRCH count as "still there", and
// a limit of zero returns false without looking.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = connection::open_pidfd(pid);
    if (fd < 0 && errno == ESRCH) return true;
    // Without this a 20 s wait, polling every 20 ms, could leave about 1000 descriptors open.
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(SamplePlugin, ARestartLetsTheCallInFlightFinishOnTheOldProcess) {
  start();
  const int old_pid = slot_->current()->child_pid();
  // The manager gets a copy of entry_, but the copy points to the same slot, so its restarts
  // change what proxies_ and slot_ see.
  manager::PluginManager manager({entry_});

  answer("search", json::Value::array({candidate_json("from file")}));
  auto in_flight =
      std::async(std::launch::async, [&] { return proxies_[0]->search(movie("sleep:800")); });
  // The call is in flight once the old process has read it.
  EXPECT_TRUE(quillery::testing::eventually([&] {
    // Without this wait the restart could come first and the search would go to the new process,
    // proving nothing about a call in flight.
    return read_text(dir_ / "sample_plugin.requests.jsonl").find("sleep:800") != std::string::npos;
  })) << "the search never reached the plugin";
  ASSERT_TRUE(manager.restart("sample"));
  const int new_pid = slot_->current()->child_pid();
  EXPECT_NE(new_pid, old_pid);
  EXPECT_EQ(recorded_pid(dir_), new_pid);

  // The slot already holds the new connection; the answer still arrives because the call stays
  // with the connection it started on.
  auto old_answer = in_flight.get();
  ASSERT_TRUE(old_answer) << old_answer.error().message;
  EXPECT_TRUE(gone_within(old_pid, quillery::testing::scaled(20s)));  // reaped once its last call ended
  ASSERT_TRUE(proxies_[0]->search(movie("next")));
  EXPECT_EQ(slot_->current()->child_pid(), new_pid);

  EXPECT_EQ(manager.restart("nope").error(), "unknown plugin: nope");
  EXPECT_EQ(manager.capabilities_for_provider("tmdb"), nullptr);
  // Compares pointers: after the restart the plugin still has the router object it was loaded
  // with.
  EXPECT_EQ(manager.capabilities_for_provider("sp_tv"), entry_.router);
  ASSERT_EQ(manager.list().size(), 1u);
  EXPECT_EQ(manager::to_json(manager.list()[0]).dump(),
            R"({"plugin_id":"sample","display_name":"Sample"})");
}

TEST_F(SamplePlugin, ARestartEndsTheOldProcessOnceItsGraceIsOver) {
  start();
  const int old_pid = slot_->current()->child_pid();
  manager::PluginManager manager({entry_});
  // Taken from the default options, so the time bounds below follow any change to the default
  // grace.
  const auto grace = loader::LoaderOptions{}.connection.exit_grace;
  // A process the old plugin started, in its group.
  ASSERT_TRUE(proxies_[0]->search(movie("fork")));
  const int forked = std::stoi(read_text(dir_ / "sample_plugin.forked.pid"));

  // A call the old process holds and never answers.
  auto in_flight =
      std::async(std::launch::async, [&] { return proxies_[0]->search(movie("hold")); });
  EXPECT_TRUE(quillery::testing::eventually([&] {
    return read_text(dir_ / "sample_plugin.requests.jsonl").find("hold") != std::string::npos;
  })) << "the search never reached the plugin";
  // Read before restart() is called, so the measured time includes the whole grace. Read
  // afterwards, it could come out slightly short and break the lower bound.
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager.restart("sample"));
  EXPECT_NE(slot_->current()->child_pid(), old_pid);

  // Bounds the wait, since get() alone would block for as long as the call does.
  ASSERT_EQ(in_flight.wait_for(quillery::testing::scaled(20s)), std::future_status::ready);
  auto failed = in_flight.get();
  const auto waited = std::chrono::steady_clock::now() - restarted;
  ASSERT_FALSE(failed);
  // The call ends with the restart's own error, not with the time-out of its method.
  EXPECT_EQ(failed.error(), ProviderError::other("plugin restarted"));
  EXPECT_GE(waited, grace);
  EXPECT_LT(waited, grace + quillery::testing::scaled(10s));
  EXPECT_TRUE(connection::wait_until_gone(old_pid, 0ms));  // ended before its calls failed
  // Ending the old plugin takes its process group along, so the process it forked must go too.
  EXPECT_TRUE(gone_within(forked, quillery::testing::scaled(20s)));
  EXPECT_TRUE(proxies_[0]->search(movie("next")));
}

TEST_F(SamplePlugin, AFailedRestartKeepsTheOldProcess) {
  start();
  const int old_pid = slot_->current()->child_pid();
  // Both entries are copies that share slot_ with the proxies. The argument makes the new child
  // report a schema version the host does not support, so its handshake fails after the process
  // has started.
  loader::PluginManagerEntry bad = entry_;
  bad.manifest.args = {"--describe-schema=2"};
  loader::PluginManagerEntry other = entry_;
  other.manifest.id = "aaa";
  other.manifest.args = {"--describe-schema=3"};
  manager::PluginManager manager({bad, other});
  // One failure does not stop the other restart: both errors are reported, joined by "; " and
  // ordered by plugin id, so aaa comes first although it was given second.
  auto failed = manager.restart_all();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "aaa: schema_version mismatch: plugin reports 3, host supports 1; "
            "sample: schema_version mismatch: plugin reports 2, host supports 1");
  const int failed_child = recorded_pid(dir_);
  EXPECT_NE(failed_child, old_pid);
  // A child that fails its handshake is ended and reaped, not left running beside the old one.
  EXPECT_TRUE(gone_within(failed_child, quillery::testing::scaled(20s)));
  // The slot still holds the old connection, so a failed restart costs the proxies nothing and the
  // next search succeeds.
  EXPECT_EQ(slot_->current()->child_pid(), old_pid);
  EXPECT_TRUE(proxies_[0]->search(movie("still here")));
}

}  // namespace
}  // namespace quillery::plugin::proxy
