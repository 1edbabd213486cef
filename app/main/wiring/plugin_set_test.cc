/*
 * Runs the real loader on sample plugins installed in a temporary data folder and checks what the
 * set-up makes of them. The first tests cover which plugins are kept, what they add to providers,
 * kinds and detection, and when their processes end. The later ones send searches through the
 * command layer while plugins, the keyring or the provider threads are stuck, and check that
 * unrelated calls still get an answer. A plugin's process is known by the pid file it writes in
 * its folder. Endpoints and environment variables belong to the whole process, so the tests that
 * change them put them back.
 */
#include "app/main/wiring/plugin_set.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/core/runtime/runtime.h"
#include "app/library/detection.h"
#include "app/main/wiring/testing/real_setup.h"
#include "app/metadata/media_kinds/media_kinds.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/secrets/bounded_store.h"
#include "app/net/secrets/testing/holding_store.h"
#include "app/plugin/manager.h"
#include "app/plugin/process.h"
#include "app/plugin/proxy.h"
#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::wiring {
namespace {

using namespace quillery::plugin;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text, on which the callers' std::stoi throws, so a
// missing pid file fails the test.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tells whether a process can be opened by its id. A failure to open counts as not running.
bool running(int pid) {
  const int fd = connection::open_pidfd(pid);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Installs the sample program as a plugin with one kind, one provider and one pattern. The
// defaults can be overridden one by one, so that a test can make two plugins clash on a chosen id;
// args are passed on to the program.
void install_sample(const stdfs::path& dir, const std::string& id,
                    const std::string& provider = "sample_p",
                    const std::string& kind = "sample_kind",
                    const std::string& regex = "^SMP-(\\d+)$",
                    const std::vector<std::string>& args = {}) {
  stdfs::create_directories(dir);
  stdfs::create_symlink(SAMPLE_PLUGIN_PATH, dir / "run");
  json::Value manifest = {
      {"schema_version", 1},
      {"id", id},
      {"version", "1.0"},
      {"display_name", "Sample"},
      {"binary", "run"},
      {"args", args},
      {"media_kinds",
       {{{"id", kind}, {"display_name", "Sample"}, {"default_provider_id", provider}}}},
      {"providers", {{{"id", provider}, {"display_name", "P"}, {"supported_kinds", {kind}}}}},
      {"detection_patterns",
       {{{"kind_id", kind}, {"regex", regex}, {"canonical_id_capture", "${1}"}}}},
      {"grouping", {{"default_view", "show-then-season"}}},
  };
  std::ofstream(dir / "manifest.json") << manifest.dump();
}

// Replies collected from pool threads. The responders share it: calls still
// waiting when a test ends answer while its app goes away.
struct Collected {
  std::mutex mutex;
  std::vector<commands::Reply> replies;

  static commands::Responder into(const std::shared_ptr<Collected>& collected) {
    return [collected](commands::Reply reply) {
      std::lock_guard lock(collected->mutex);
      collected->replies.push_back(std::move(reply));
    };
  }
  // A copy, so that the caller can go through the replies while later ones still arrive.
  std::vector<commands::Reply> copy() {
    std::lock_guard lock(mutex);
    return replies;
  }
};

// Two folders hold the same plugin id. Both children are started, because the id is compared only
// among started plugins, and the second to be offered is stopped again.
TEST(PluginSet, TheFirstCopyOfAnIdRunsUntilTheApplicationEnds) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<int> pids;
  {
    commands::testing::HeadlessApp app;
    const stdfs::path plugins = *app.app_data_dir() / "plugins";
    install_sample(plugins / "one", "sample");
    install_sample(plugins / "two", "sample");

    // Built from the defaults with just the plugin set and the kind registry made real. The empty
    // share_secret_store keeps the set-up from sharing a secret store.
    setup::SetupCollaborators c = setup::SetupCollaborators::defaults();
    c.share_secret_store = [](commands::AppHandle&) {};
    c.make_plugin_set = make_plugin_set;
    c.make_media_kind_registry = media_kind_registry_builder;
    setup::setup_app(app, c);

    auto kept = app.try_state<RunningPlugins>();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->plugins().size(), 1u);
    const setup::StartedPlugin& plugin = *kept->plugins()[0];
    ASSERT_NE(plugin.manifest(), nullptr);
    EXPECT_EQ(plugin.manifest()->id, "sample");
    const stdfs::path kept_dir = plugin.directory();
    // Which folder is taken first is not fixed, so the test finds the other one from the one that
    // was kept.
    const stdfs::path other_dir = kept_dir.filename() == "one" ? plugins / "two" : plugins / "one";
    const int kept_pid = std::stoi(read_text(kept_dir / "sample_plugin.pid"));
    const int other_pid = std::stoi(read_text(other_dir / "sample_plugin.pid"));
    // Kept outside the block, because the last check comes after the application has gone.
    pids = {kept_pid, other_pid};
    EXPECT_TRUE(running(kept_pid));
    // The child not kept ends on its own time, hence a wait and not a single look.
    EXPECT_TRUE(connection::wait_until_gone(other_pid, quillery::testing::scaled(20s)));
    // The plugin runs with its own folder as working directory; the pid file and the other files
    // it uses lie there.
    EXPECT_EQ(stdfs::read_symlink(stdfs::path("/proc") / std::to_string(kept_pid) / "cwd"),
              kept_dir);

    auto registry = app.try_state<detection::DetectionRegistry>();
    ASSERT_TRUE(registry);
    // The pattern is anchored with $, yet the name has an extension: detection matches the name
    // without ".mkv".
    auto match = registry->detect("SMP-42.mkv");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->kind_id, "sample_kind");
    EXPECT_EQ(match->canonical_id, "42");

    // The plugin's kind groups by its manifest's default view.
    auto kinds = app.try_state<media_kinds::MediaKindRegistry>();
    ASSERT_TRUE(kinds);
    ASSERT_TRUE(kinds->get("sample_kind"));
    EXPECT_EQ(kinds->get("sample_kind")->default_grouping_strategy,
              media_kinds::QueueDefaultGroupingStrategy::ShowThenSeason);
    // Gives up the test's own share of the plugins, so that the application holds the last one and
    // ending it releases them.
    kept.reset();
  }
  // No waiting here: the release has already waited for the children, and a process still running
  // now is a failure.
  for (const int pid : pids) EXPECT_FALSE(running(pid)) << pid;
}

TEST(PluginSet, KeptPluginsListTheirProvidersAfterTheBuiltIns) {
  std::signal(SIGPIPE, SIG_IGN);
  commands::testing::HeadlessApp app;
  const stdfs::path plugins = *app.app_data_dir() / "plugins";
  install_sample(plugins / "one", "one", "one_p", "one_kind");
  install_sample(plugins / "two", "two", "two_p", "two_kind");
  // Claims the provider id "tmdb", which a built-in provider holds, so the plugin is turned away
  // and its child stopped.
  install_sample(plugins / "three", "three", "tmdb", "three_kind");

  setup::setup_app(app, testing::real_plugin_setup());

  auto registry = app.try_state<providers::ProviderRegistry>();
  ASSERT_TRUE(registry);
  std::vector<std::string> ids;
  for (const auto& info : registry->list()) ids.push_back(info.id);
  // Three built-in providers and the two kept plugins' own.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"tmdb", "omdb", "tvmaze"}));
  std::vector<std::string> plugin_ids(ids.begin() + 3, ids.end());
  // The plugins' own order depends on how the folder is listed, so only the place after the
  // built-ins is checked as such.
  std::sort(plugin_ids.begin(), plugin_ids.end());
  EXPECT_EQ(plugin_ids, (std::vector<std::string>{"one_p", "two_p"}));
  const int third = std::stoi(read_text(plugins / "three" / "sample_plugin.pid"));
  EXPECT_TRUE(connection::wait_until_gone(third, quillery::testing::scaled(20s)));

  // The manager holds the kept plugins; a proxy change restarts them.
  auto manager = app.try_state<manager::PluginManager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->ids(), (std::vector<std::string>{"one", "two"}));
  // The pid file is written anew by each child, so a different number after the restart shows that
  // a new process runs.
  const int before = std::stoi(read_text(plugins / "one" / "sample_plugin.pid"));
  auto restarter = app.try_state<network::PluginRestarter>();
  ASSERT_TRUE(restarter);
  // No value means that the restart had nothing to report.
  EXPECT_EQ(network::restart_plugins_after_proxy_change(restarter.get()), std::nullopt);
  EXPECT_NE(std::stoi(read_text(plugins / "one" / "sample_plugin.pid")), before);
  EXPECT_TRUE(connection::wait_until_gone(before, quillery::testing::scaled(20s)));
}

// A plugin kind may not take a built-in kind's place; the kept plugin's kind
// is listed with its default provider and grouping; a skipped plugin's
// patterns take no part in detection.
TEST(PluginSet, PluginKindsAndPatternsAtSetUp) {
  std::signal(SIGPIPE, SIG_IGN);
  commands::testing::HeadlessApp app;
  const stdfs::path plugins = *app.app_data_dir() / "plugins";
  // Three plugins, of which one fits: "a" claims the built-in kind "movie", "c" the built-in
  // provider "tmdb", and "b" clashes with nothing.
  install_sample(plugins / "a", "a", "a_p", "movie", "^MOV-(\\d+)$");
  install_sample(plugins / "b", "b", "b_p", "b_kind", "^BEE-(\\d+)$");
  install_sample(plugins / "c", "c", "tmdb", "c_kind", "^SEE-(\\d+)$");

  setup::setup_app(app, testing::real_plugin_setup());
  commands::Registry registry;
  media_kinds::register_media_kind_commands(registry);

  const json::OrderedValue kinds =
      commands::testing::call_command(app, registry, "list_media_kinds", json::Value::object());
  EXPECT_EQ(
      kinds.dump(),
      R"([{"id":"movie","display_name":"Movie","default_provider_id":"tmdb","default_grouping_strategy":"folder"},)"
      R"({"id":"tv_episode","display_name":"TV","default_provider_id":"tvmaze","default_grouping_strategy":"show-then-season"},)"
      R"({"id":"b_kind","display_name":"Sample","default_provider_id":"b_p","default_grouping_strategy":"show-then-season"}])");

  auto detection = app.try_state<detection::DetectionRegistry>();
  ASSERT_TRUE(detection);
  ASSERT_TRUE(detection->detect("BEE-7.mkv").has_value());
  EXPECT_EQ(detection->detect("BEE-7.mkv")->kind_id, "b_kind");
  // The pattern of "c" would match this name, so an empty answer shows that it was left out along
  // with its plugin.
  EXPECT_FALSE(detection->detect("SEE-7.mkv").has_value());
}

// Plugins whose calls never end, each within its own limits and each telling
// the host it is alive, hold at most a part of the provider threads: a TMDB
// search still answers at its usual pace.
TEST(PluginSet, PluginsThatNeverAnswerLeaveTheBuiltInProvidersTheirThreads) {
  std::signal(SIGPIPE, SIG_IGN);
  quillery::testing::HttpServer tmdb;
  tmdb.routes().Get("/3/search/movie", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"page":1,"results":[],"total_pages":0,"total_results":0})",
                    "application/json");
  });
  ASSERT_TRUE(tmdb.start());
  // The endpoints are shared by the whole process. The old ones are kept and set again at the end,
  // so that later tests do not ask this test's server.
  const endpoints::Endpoints saved = endpoints::current();
  endpoints::Endpoints pointed = saved;
  pointed.tmdb_api = tmdb.url("");
  endpoints::set_for_testing(pointed);
  ::setenv("TMDB_API_KEY", "test-key", 1);

  commands::testing::HeadlessApp app;
  const stdfs::path plugins = *app.app_data_dir() / "plugins";
  const std::vector<std::string> ids = {"p1", "p2", "p3", "p4"};
  for (const std::string& id : ids) {
    // With --describe-only the plugin answers the loader, so it is accepted, and then leaves
    // searches unanswered. The notifications keep it looking alive meanwhile.
    install_sample(plugins / id, id, id + "_p", id + "_kind", "^" + id + "-(\\d+)$",
                   {"--describe-only", "--notify-every=100"});
  }
  setup::setup_app(app, testing::real_plugin_setup());
  commands::Registry registry;
  providers::register_provider_commands(registry);

  // Four calls to each plugin: as many as each may have waiting.
  auto refused = std::make_shared<Collected>();
  for (const std::string& id : ids) {
    // A custom query has to name the kind of the plugin it goes to; both ids are built from the
    // same prefix as in install_sample.
    const json::Value args = {
        {"providerId", id + "_p"},
        {"query", {{"kind", "custom"}, {"kind_id", id + "_kind"}, {"fields", {{"id", "1"}}}}}};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(commands::handle_invoke(app, registry, "search_provider", args,
                                          Collected::into(refused)));
    }
  }
  // The calls past the shared budget fail at once; the others wait.
  const std::size_t budget = runtime::plugin_provider_call_budget();
  // The budget has to be smaller than the pool, or waiting plugin calls could take the last
  // thread.
  ASSERT_LT(budget, runtime::provider_pool_size());
  EXPECT_TRUE(
      quillery::testing::eventually([&] { return refused->copy().size() == 16 - budget; }));
  for (const commands::Reply& reply : refused->copy()) {
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.payload.dump(), ::testing::HasSubstr("are already waiting"));
  }

  std::promise<commands::Reply> searched;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(commands::handle_invoke(
      app, registry, "search_provider",
      {{"providerId", "tmdb"}, {"query", {{"kind", "movie"}, {"title", "Heat"}, {"year", 1995}}}},
      [&](commands::Reply reply) { searched.set_value(std::move(reply)); }));
  // The future is taken after the call was sent, which is fine: the promise keeps an answer that
  // came earlier.
  auto answer = searched.get_future();
  ASSERT_EQ(answer.wait_for(quillery::testing::scaled(10s)), std::future_status::ready)
      << "the TMDB search got no thread";
  const commands::Reply reply = answer.get();
  EXPECT_TRUE(reply.ok) << reply.payload.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, quillery::testing::scaled(10s));

  ::unsetenv("TMDB_API_KEY");
  endpoints::set_for_testing(saved);
}

// Two plugins that never answer, each sent more calls than it may hold, keep
// a place free for the third: its search answers at once.
TEST(PluginSet, TwoStuckPluginsLeaveAPlaceForEachOtherPlugin) {
  // The budget of waiting plugin calls is counted for the whole process, so this test needs it
  // empty at the start and checks that before it sends anything.
  std::signal(SIGPIPE, SIG_IGN);
  commands::testing::HeadlessApp app;
  const stdfs::path plugins = *app.app_data_dir() / "plugins";
  for (const std::string id : {"stuck1", "stuck2"}) {
    install_sample(plugins / id, id, id + "_p", id + "_kind", "^" + id + "-(\\d+)$",
                   {"--describe-only"});
  }
  install_sample(plugins / "fine", "fine", "fine_p", "fine_kind", "^fine-(\\d+)$");
  setup::setup_app(app, testing::real_plugin_setup());
  commands::Registry registry;
  providers::register_provider_commands(registry);
  auto args_for = [](const std::string& id) {
    return json::Value{
        {"providerId", id + "_p"},
        {"query", {{"kind", "custom"}, {"kind_id", id + "_kind"}, {"fields", {{"id", "1"}}}}}};
  };

  // The calls of earlier tests have ended.
  ASSERT_TRUE(quillery::testing::eventually([] { return proxy::plugin_calls_waiting() == 0; }));
  auto refused = std::make_shared<Collected>();
  const std::size_t budget = runtime::plugin_provider_call_budget();
  for (const std::string id : {"stuck1", "stuck2"}) {
    // Each stuck plugin is sent as many calls as the whole budget, so it would fill the budget
    // alone if nothing limited a single plugin.
    for (std::size_t i = 0; i < budget; ++i) {
      ASSERT_TRUE(commands::handle_invoke(app, registry, "search_provider", args_for(id),
                                          Collected::into(refused)));
    }
  }
  // At most four calls each, and one place is kept for the third plugin.
  const std::size_t held = std::min(2 * proxy::kMostCallsPerPlugin, budget - 1);
  EXPECT_TRUE(
      quillery::testing::eventually([&] { return refused->copy().size() == 2 * budget - held; }));
  for (const commands::Reply& reply : refused->copy()) {
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.payload.dump(), ::testing::HasSubstr("are already waiting"));
  }

  std::promise<commands::Reply> searched;
  ASSERT_TRUE(commands::handle_invoke(
      app, registry, "search_provider", args_for("fine"),
      [&](commands::Reply reply) { searched.set_value(std::move(reply)); }));
  auto answer = searched.get_future();
  ASSERT_EQ(answer.wait_for(quillery::testing::scaled(10s)), std::future_status::ready);
  const commands::Reply reply = answer.get();
  EXPECT_TRUE(reply.ok) << reply.payload.dump();
  // An empty list is the plugin's real answer, not a refusal, so the search did get through to it.
  EXPECT_EQ(reply.payload.dump(), "[]");
}

// A keyring that holds its answers (its prompt up, or its service silent):
// the TMDB searches wait for it without holding provider threads, so a
// TVMaze search and a plugin search answer meanwhile; every TMDB search
// ends at the keyring's limit with its text, and once the keyring answers
// again the next search finds its results. (The keyring is an in-process
// stand-in behind the secret store's interface.)
TEST(PluginSet, ASilentKeyringHoldsUpOnlyTheSearchesThatNeedIt) {
  std::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("TMDB_API_KEY");
  // One server plays both services; their paths differ, so the two routes cannot mix.
  quillery::testing::HttpServer services;
  std::mutex seen_mutex;
  std::vector<std::string> tmdb_keys;
  services.routes().Get("/3/search/movie", [&](const httplib::Request& req,
                                               httplib::Response& res) {
    {
      std::lock_guard lock(seen_mutex);
      // Notes the key of each search that arrives. The list shows at the end both that the right
      // key was used and that the failed searches sent nothing.
      tmdb_keys.push_back(req.get_param_value("api_key"));
    }
    res.set_content(
        R"({"page":1,"results":[{"id":949,"title":"Heat","release_date":"1995-12-15","vote_average":7.9}],"total_pages":1,"total_results":1})",
        "application/json");
  });
  services.routes().Get("/search/shows", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  ASSERT_TRUE(services.start());
  const endpoints::Endpoints saved = endpoints::current();
  endpoints::Endpoints pointed = saved;
  pointed.tmdb_api = services.url("");
  pointed.tvmaze_api = services.url("");
  endpoints::set_for_testing(pointed);

  auto keyring = std::make_shared<secrets::testing::HoldingSecretStore>();
  // The key is stored up front. What the keyring holds back is the reading, until release() is
  // called.
  ASSERT_TRUE(keyring->set(secrets::kTmdbApiKeyEntry, "held-key"));
  const auto limit = quillery::testing::scaled(6s);
  // Puts a time limit on the keyring's answers. The providers get this wrapper, while the test
  // keeps the inner store to count its reads and to release it.
  auto bounded = std::make_shared<secrets::BoundedSecretStore>(keyring, limit);

  commands::testing::HeadlessApp app;
  install_sample(*app.app_data_dir() / "plugins" / "fine", "fine", "fine_p", "fine_kind",
                 "^fine-(\\d+)$");
  setup::SetupCollaborators c = testing::real_plugin_setup();
  // Replaces just the provider registry's source, so that the built-in providers read their keys
  // through the bounded store; the plugins come in through the usual builder.
  c.make_provider_registry = [bounded](std::shared_ptr<settings::SettingsStore> store,
                                       commands::AppHandle&) {
    return provider_registry_builder(
        providers::ProviderRegistry::default_set_with_settings(std::move(store), bounded));
  };
  setup::setup_app(app, c);
  commands::Registry registry;
  providers::register_provider_commands(registry);
  ASSERT_TRUE(quillery::testing::eventually([] { return proxy::plugin_calls_waiting() == 0; }));

  struct Ended {
    commands::Reply reply;
    std::chrono::steady_clock::duration took;
  };
  std::mutex mutex;
  std::vector<Ended> tmdb_ended;
  const json::Value tmdb_args = {{"providerId", "tmdb"},
                                 {"query", {{"kind", "movie"}, {"title", "Heat"}, {"year", 1995}}}};
  for (int i = 0; i < 20; ++i) {
    // Taken for each search and captured by value, so that the time measured is that search's own
    // and not the loop's.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(commands::handle_invoke(
        app, registry, "search_provider", tmdb_args, [&, sent](commands::Reply reply) {
          std::lock_guard lock(mutex);
          tmdb_ended.push_back({std::move(reply), std::chrono::steady_clock::now() - sent});
        }));
  }
  // Waits until the keyring has really been asked, so that the searches below start while it is
  // silent. The count of one also shows that overlapping searches share a lookup.
  ASSERT_TRUE(quillery::testing::eventually([&] { return keyring->reads() == 1; }));

  auto ask = [&](const json::Value& args) {
    // The responder shares the promise, so a reply that comes after the test has given up still
    // has somewhere to go.
    auto answered = std::make_shared<std::promise<commands::Reply>>();
    EXPECT_TRUE(commands::handle_invoke(
        app, registry, "search_provider", args,
        [answered](commands::Reply reply) { answered->set_value(std::move(reply)); }));
    return answered->get_future();
  };
  auto tvmaze =
      ask({{"providerId", "tvmaze"},
           {"query", {{"kind", "tv"}, {"show", "Nowhere"}, {"season", 1}, {"episode", 1}}}});
  auto plugin =
      ask({{"providerId", "fine_p"},
           {"query", {{"kind", "custom"}, {"kind_id", "fine_kind"}, {"fields", {{"id", "1"}}}}}});
  // The wait is as long as the keyring's limit: an answer that had to wait for the keyring would
  // come too late.
  ASSERT_EQ(tvmaze.wait_for(limit), std::future_status::ready)
      << "TVMaze waited behind the keyring";
  ASSERT_EQ(plugin.wait_for(limit), std::future_status::ready)
      << "the plugin waited behind the keyring";
  {
    std::lock_guard lock(mutex);
    // Shows that the two answers above came while the TMDB searches were still waiting, not after
    // they had failed.
    EXPECT_TRUE(tmdb_ended.empty()) << "a TMDB search ended before the keyring's limit";
  }
  EXPECT_THAT(tvmaze.get().payload.dump(), ::testing::HasSubstr("TVMaze found no shows matching"));
  const commands::Reply plugin_reply = plugin.get();
  EXPECT_TRUE(plugin_reply.ok) << plugin_reply.payload.dump();

  ASSERT_TRUE(quillery::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return tmdb_ended.size() == 20;
  }));
  // The expected text is made from the same entry and limit, so it follows the time scaling of the
  // test run.
  const std::string text = secrets::keyring_timeout_text(secrets::kTmdbApiKeyEntry, limit);
  EXPECT_EQ(text.rfind("the keyring did not answer within ", 0), 0u);
  {
    std::lock_guard lock(mutex);
    for (const Ended& ended : tmdb_ended) {
      EXPECT_FALSE(ended.reply.ok);
      EXPECT_EQ(ended.reply.payload.dump(),
                json::OrderedValue({{"kind", "Other"}, {"message", text}}).dump());
      // The limit runs for the searches side by side. One after another, twenty of them would need
      // up to twenty limits, far beyond this bound.
      EXPECT_LT(ended.took, limit + quillery::testing::scaled(10s));
    }
  }
  EXPECT_EQ(keyring->reads(), 1) << "the overlapping reads made lookups of their own";

  keyring->release();
  // The earlier timeout must not stick: with the keyring answering, the same arguments now find
  // the film.
  auto found = ask(tmdb_args);
  ASSERT_EQ(found.wait_for(quillery::testing::scaled(20s)), std::future_status::ready);
  const commands::Reply reply = found.get();
  EXPECT_TRUE(reply.ok) << reply.payload.dump();
  EXPECT_THAT(reply.payload.dump(), ::testing::HasSubstr("Heat"));
  {
    std::lock_guard lock(seen_mutex);
    // One request in all, from the last search. The twenty that timed out ended without asking the
    // service.
    EXPECT_EQ(tmdb_keys, (std::vector<std::string>{"held-key"}));
  }
  endpoints::set_for_testing(saved);
}

// Listing the providers asks none of them: it answers while every provider
// thread is taken.
TEST(PluginSet, ListingProvidersNeedsNoProviderThread) {
  commands::testing::HeadlessApp app;
  setup::setup_app(app, testing::real_plugin_setup());
  commands::Registry registry;
  providers::register_provider_commands(registry);
  std::promise<void> free_threads;
  std::shared_future<void> freed = free_threads.get_future().share();
  std::atomic<std::size_t> busy{0};
  // One blocking task for each thread of the pool, so none is left for a call that needs one.
  for (std::size_t i = 0; i < runtime::provider_pool_size(); ++i) {
    // The shared future is copied into each task, and one set_value wakes them together.
    runtime::spawn(runtime::PoolKind::Provider, [freed, &busy] {
      ++busy;
      freed.wait();
    });
  }
  // Queued tasks are not enough: the count rises when a task runs, so reaching the pool's size
  // proves that the threads are taken.
  ASSERT_TRUE(quillery::testing::eventually([&] { return busy == runtime::provider_pool_size(); }));
  std::promise<commands::Reply> listed;
  ASSERT_TRUE(
      commands::handle_invoke(app, registry, "list_providers", json::Value::object(),
                              [&](commands::Reply reply) { listed.set_value(std::move(reply)); }));
  auto answer = listed.get_future();
  // The outcome is kept and the threads are freed before it is checked, so that a failure here
  // does not leave the pool blocked for the tests that follow.
  const bool ready = answer.wait_for(quillery::testing::scaled(20s)) == std::future_status::ready;
  free_threads.set_value();
  ASSERT_TRUE(ready) << "list_providers waited for a provider thread";
  EXPECT_THAT(answer.get().payload.dump(), ::testing::HasSubstr(R"("id":"tvmaze")"));
}

}  // namespace
}  // namespace quillery::wiring
