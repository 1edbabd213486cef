/*
 * Runs the set-up routine against a headless application with fake collaborators, and checks its
 * order and its plugin rules. The fakes write each step to one journal, while the registries they
 * share stay readable through the application's state afterwards. Tests queue plugins on the
 * fixture, call setup_app, then compare the journal, the log ring and the shared lists with exact
 * expectations. A last, separate test checks how one command is registered by the app's wiring.
 */
#include "app/main/setup/setup.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/state.h"
#include "app/core/commands/testing/headless_app.h"
#include "app/support/diagnostics/ring_logger.h"
#include "app/net/probes/probes.h"
#include "app/net/secrets/secret_store.h"
#include "app/main/wiring/wiring.h"

namespace quillery::setup {
namespace {

using commands::testing::HeadlessApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the fake collaborators saw, in order.
struct Journal {
  // Needed because the fake loader adds its step from a runtime thread, while the other steps come
  // from the thread running the set-up.
  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::string> stopped;  // manifest ids of plugins whose process ended
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

class FakePlugin final : public StartedPlugin {
 public:
  FakePlugin(std::shared_ptr<Journal> journal, std::string id, std::string dir,
             std::vector<std::string> providers, std::vector<PluginKindDecl> kinds)
      : journal_(std::move(journal)),
        id_(std::move(id)),
        dir_(std::move(dir)),
        providers_(std::move(providers)),
        kinds_(std::move(kinds)) {}
  // Destruction stands for the plugin process ending. The folder is what gets recorded, which
  // tells apart two plugins that share a manifest id.
  ~FakePlugin() override {
    std::lock_guard lock(journal_->mutex);
    journal_->stopped.push_back(dir_);
  }
  std::string manifest_id() const override { return id_; }
  std::filesystem::path directory() const override { return dir_; }
  std::vector<std::string> provider_ids() const override { return providers_; }
  std::vector<PluginKindDecl> media_kinds() const override { return kinds_; }

 private:
  // Shared ownership keeps the journal alive for as long as any plugin may still write to it from
  // its destructor.
  std::shared_ptr<Journal> journal_;
  std::string id_, dir_;
  std::vector<std::string> providers_;
  std::vector<PluginKindDecl> kinds_;
};

// Shared by the fakes so the test can see what each registry ended with.
struct ProviderList {
  std::vector<std::string> ids;
};
struct KindList {
  std::vector<std::string> ids;
};
// Lets a test see which plugins passed the walk, in order, by their folders.
struct AcceptedPlugins {
  std::vector<std::string> dirs;
  // Holding the plugins here keeps them alive after accept; otherwise they would be destroyed at
  // once and show up as stopped.
  std::vector<std::unique_ptr<StartedPlugin>> kept;  // as the plugin manager keeps them
};

class FakeProviders final : public ProviderRegistryBuilder {
 public:
  // Construction itself is a journal step, which shows when the registry was built and whether a
  // settings store reached it.
  FakeProviders(std::shared_ptr<Journal> journal, bool with_store) : journal_(std::move(journal)) {
    journal_->add(with_store ? "providers:with-store" : "providers:no-store");
  }
  std::vector<std::string> list() const override { return list_->ids; }
  void append_plugin_providers(StartedPlugin& plugin) override {
    for (auto& id : plugin.provider_ids()) list_->ids.push_back(id);
  }
  void share(commands::AppHandle& app) override {
    journal_->add("share:providers");
    // The application gets the same list object the builder fills, so a test can read it after
    // set-up has destroyed the builder.
    app.manage(list_);
  }

 private:
  std::shared_ptr<Journal> journal_;
  // Starts with the ids of the built-in providers, so a plugin offering "tmdb" collides just as it
  // would with the default registry.
  std::shared_ptr<ProviderList> list_ =
      std::make_shared<ProviderList>(ProviderList{{"tmdb", "omdb", "tvmaze"}});
};

class FakeKinds final : public MediaKindRegistryBuilder {
 public:
  explicit FakeKinds(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  bool try_register(const StartedPlugin&, const PluginKindDecl& kind) override {
    // Refuses a taken id and changes nothing, as the walk expects from try_register.
    if (std::find(list_->ids.begin(), list_->ids.end(), kind.id) != list_->ids.end()) return false;
    list_->ids.push_back(kind.id);
    return true;
  }
  void share(commands::AppHandle& app) override {
    journal_->add("share:kinds");
    app.manage(list_);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<KindList> list_ = std::make_shared<KindList>(KindList{{"movie", "tv_episode"}});
};

// Hands over plugins queued by the test instead of starting processes. It holds a plain pointer to
// the fixture's queue, which outlives the set-up call.
class FakePluginSet final : public PluginSet {
 public:
  FakePluginSet(std::shared_ptr<Journal> journal,
                std::vector<std::unique_ptr<StartedPlugin>>* to_load, std::thread::id main)
      : journal_(std::move(journal)), to_load_(to_load), main_(main) {}
  std::vector<std::unique_ptr<StartedPlugin>> load(
      const std::filesystem::path& dir,
      const std::shared_ptr<settings::SettingsStore>& store) override {
    // One step records both the thread and the store. "load:runtime:store-for-dir" means the
    // loader ran off the set-up thread, with a store opened on the directory it was given.
    journal_->add(std::string("load:") +
                  (std::this_thread::get_id() == main_ ? "main" : "runtime") +
                  (store && store->app_data_dir() == dir ? ":store-for-dir" : ":no-store"));
    // Moving empties the fixture's queue, so a second set-up in the same test would load no
    // plugins.
    return std::move(*to_load_);
  }
  void accept(std::unique_ptr<StartedPlugin> plugin) override {
    // The folder is read before the plugin is moved into the kept list, since the pointer is null
    // afterwards.
    accepted_->dirs.push_back(plugin->directory().string());
    accepted_->kept.push_back(std::move(plugin));
  }
  void share_plugin_manager(commands::AppHandle& app) override {
    journal_->add("share:plugin-manager");
    app.manage(accepted_);
  }
  void share_detection_registry(commands::AppHandle&) override { journal_->add("share:detection"); }

 private:
  std::shared_ptr<Journal> journal_;
  std::vector<std::unique_ptr<StartedPlugin>>* to_load_;
  std::thread::id main_;
  std::shared_ptr<AcceptedPlugins> accepted_ = std::make_shared<AcceptedPlugins>();
};

// Matches a whole line, level prefix included, so a test must spell out the full message.
bool ring_has(const std::string& line) {
  const auto lines = diagnostics::LOG_RING().snapshot();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SetupTest : public ::testing::Test {
 protected:
  // Leaves the secret store and the reachability targets unset, so the set-up takes those two from
  // its defaults.
  SetupCollaborators collaborators() {
    SetupCollaborators c;
    c.cleanup_stale_preservation_handles = [j = journal_](commands::AppHandle&) {
      j->add("cleanup");
    };
    c.make_provider_registry = [j = journal_](std::shared_ptr<settings::SettingsStore> store,
                                              commands::AppHandle&) {
      return std::make_unique<FakeProviders>(j, store != nullptr);
    };
    c.make_media_kind_registry = [j = journal_] { return std::make_unique<FakeKinds>(j); };
    c.make_plugin_set = [this] {
      // The thread id is taken when the factory is called, so it is that of the thread running
      // setup_app, against which load compares its own.
      return std::make_unique<FakePluginSet>(journal_, &to_load_, std::this_thread::get_id());
    };
    c.share_install_staging = [j = journal_](commands::AppHandle&) { j->add("share:staging"); };
    c.share_local_image_access = [j = journal_](commands::AppHandle&) {
      j->add("share:local-images");
    };
    return c;
  }
  // Queues a plugin; the order of calls is the load order, which decides who wins a collision.
  // Kinds are given by id alone and get a derived display name and no default provider.
  void plugin(std::string id, std::string dir, std::vector<std::string> providers,
              std::vector<std::string> kinds = {}) {
    std::vector<PluginKindDecl> decls;
    for (auto& k : kinds) decls.push_back({k, k + " display", std::nullopt});
    to_load_.push_back(std::make_unique<FakePlugin>(journal_, std::move(id), std::move(dir),
                                                    std::move(providers), std::move(decls)));
  }
  // Returns a copy taken under the lock, so a comparison does not touch the live list.
  std::vector<std::string> stopped() {
    std::lock_guard lock(journal_->mutex);
    return journal_->stopped;
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::vector<std::unique_ptr<StartedPlugin>> to_load_;
};

TEST_F(SetupTest, WithoutDataDirectoryEverythingButTheStoreIsSharedAndCommandsDegrade) {
  // The text given here is expected again in the start-up warning and in the reply about the
  // directory.
  HeadlessApp app(commands::testing::UnavailableDataDir{"$HOME is not set (setup test)"});
  // Queued only to show that it stays unloaded: no load step appears below, and the accepted list
  // is empty.
  plugin("never.loaded", "/plugins/never", {"never"});
  setup_app(app, collaborators());

  EXPECT_TRUE(
      ring_has("[WARN] app_data_dir unavailable ($HOME is not set (setup test)); persistence + "
               "plugin loading "
               "disabled"));
  EXPECT_EQ(app.try_state<settings::SettingsStore>(), nullptr);
  EXPECT_THAT(journal_->steps, ElementsAre("cleanup", "providers:no-store", "share:providers",
                                           "share:kinds", "share:plugin-manager", "share:detection",
                                           "share:staging", "share:local-images"));
  EXPECT_THAT(app.try_state<ProviderList>()->ids, ElementsAre("tmdb", "omdb", "tvmaze"));
  EXPECT_THAT(app.try_state<KindList>()->ids, ElementsAre("movie", "tv_episode"));
  EXPECT_THAT(app.try_state<AcceptedPlugins>()->dirs, IsEmpty());

  // The two replies of commands that need what is missing.
  commands::Registry registry;
  // The two commands differ in what they report: the missing store yields a fixed message, while
  // the missing directory passes on the resolver's own reason.
  registry.add(commands::Command{
      .name = "needs_store",
      .mode = commands::Mode::Sync,
      .run = [](commands::AppHandle& a, const commands::Args&) -> commands::Reply {
        auto store = commands::require_settings_store(a);
        if (!store) return commands::error_reply(store.error());
        return commands::Reply::value(nullptr);
      },
  });
  registry.add(commands::Command{
      .name = "needs_dir",
      .mode = commands::Mode::Async,
      .run = [](commands::AppHandle& a, const commands::Args&) -> commands::Reply {
        auto dir = commands::require_app_data_dir(a);
        if (!dir) return commands::error_reply(dir.error());
        return commands::Reply::value(dir->string());
      },
  });
  auto store_reply = commands::testing::invoke(app, registry, "needs_store", json::Value::object());
  // Stops the test when there is no reply, since the next check dereferences it.
  ASSERT_TRUE(store_reply.reply);
  EXPECT_EQ(store_reply.reply->payload,
            "settings unavailable: app data dir was not resolved at startup");
  auto dir_reply = commands::testing::invoke(app, registry, "needs_dir", json::Value::object());
  ASSERT_TRUE(dir_reply.reply);
  EXPECT_EQ(dir_reply.reply->payload, "app data dir unavailable: $HOME is not set (setup test)");
}

TEST_F(SetupTest, TheProviderRegistryIsBuiltWithTheSharedSecretStoreInReach) {
  HeadlessApp app;
  SetupCollaborators c = collaborators();
  auto shared = std::make_shared<secrets::MemorySecretStore>();
  c.share_secret_store = [shared](commands::AppHandle& a) {
    a.manage<secrets::SecretStore>(shared);
  };
  std::shared_ptr<secrets::SecretStore> seen;
  // Replaces the fixture's factory with one that looks the secret store up while the registry is
  // being built, which is the moment that matters here.
  c.make_provider_registry = [&seen, j = journal_](std::shared_ptr<settings::SettingsStore> store,
                                                   commands::AppHandle& a) {
    seen = a.try_state<secrets::SecretStore>();
    return std::make_unique<FakeProviders>(j, store != nullptr);
  };
  setup_app(app, c);
  // Compares pointers, so it must be the very object that was shared and not an equivalent one.
  EXPECT_EQ(seen, shared);
}

TEST_F(SetupTest, WithDataDirectoryTheStoreIsSharedAndPluginsLoadOnTheRuntime) {
  HeadlessApp app;
  setup_app(app, collaborators());
  auto store = app.try_state<settings::SettingsStore>();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->app_data_dir(), app.data_dir());
  // Compared with the run without a data directory, the registry gets a store and one load step
  // appears, after the registry is built and before anything is shared.
  EXPECT_THAT(journal_->steps,
              ElementsAre("cleanup", "providers:with-store", "load:runtime:store-for-dir",
                          "share:providers", "share:kinds", "share:plugin-manager",
                          "share:detection", "share:staging", "share:local-images"));
  // The fixture does not set this collaborator, so finding the object also shows that unset
  // entries are filled from the defaults.
  EXPECT_NE(app.try_state<network::PluginReachabilityTargets>(), nullptr);
  // The store works: a change reaches settings.json in the data directory.
  ASSERT_TRUE(store->modify([](settings::Settings& s) { s.skip_apply_confirm = true; }));
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "settings.json"));
}

TEST_F(SetupTest, PluginWalkSkipRules) {
  // Accepted: both providers and "anime" are registered, while "movie" is already taken and only
  // that declaration is dropped.
  plugin("com.a", "/plugins/a", {"a.one", "a.two"}, {"anime", "movie"});
  // Neither its provider nor its kind is taken, so the repeated manifest id alone gets it skipped.
  plugin("com.a", "/plugins/a-copy", {"a.copy"}, {"copy_kind"});
  // The free id comes first and the taken one second, which shows that nothing is registered
  // before the whole list has been checked.
  plugin("com.tmdb", "/plugins/tmdb", {"fine", "tmdb"}, {"tmdb_kind"});
  // Collides with a provider of the first plugin, not with a built-in one.
  plugin("com.b", "/plugins/b", {"a.two"}, {"b_kind"});
  // Accepted although "anime" already belongs to the first plugin; "c_kind" is still added.
  plugin("com.c", "/plugins/c", {"c.one"}, {"anime", "c_kind"});
  HeadlessApp app;
  setup_app(app, collaborators());

  EXPECT_TRUE(
      ring_has("[WARN] duplicate plugin manifest id `com.a`; skipping the whole plugin (the first "
               "one with this id "
               "wins). Rename `/plugins/a-copy/manifest.json`'s id field."));
  EXPECT_TRUE(
      ring_has("[WARN] plugin `com.tmdb` provider id `tmdb` collides with an existing provider; "
               "skipping the whole "
               "plugin. Rename in its manifest, or wait for `replaces` (post-v1)."));
  EXPECT_TRUE(
      ring_has("[WARN] plugin `com.b` provider id `a.two` collides with an existing provider; "
               "skipping the whole "
               "plugin. Rename in its manifest, or wait for `replaces` (post-v1)."));
  EXPECT_TRUE(ring_has(
      "[WARN] plugin `com.a` declares media_kind `movie` but it's already registered; skipping the "
      "plugin's declaration to keep the host tab in place."));
  EXPECT_TRUE(ring_has(
      "[WARN] plugin `com.c` declares media_kind `anime` but it's already registered; skipping the "
      "plugin's declaration to keep the host tab in place."));

  // "fine" and "a.copy" are absent, because a skipped plugin contributes none of its providers.
  EXPECT_THAT(app.try_state<ProviderList>()->ids,
              ElementsAre("tmdb", "omdb", "tvmaze", "a.one", "a.two", "c.one"));
  // "copy_kind", "tmdb_kind" and "b_kind" are absent: skipping a plugin drops its kinds too.
  EXPECT_THAT(app.try_state<KindList>()->ids,
              ElementsAre("movie", "tv_episode", "anime", "c_kind"));
  // The application state still holds these two plugins, so their folders are not among the
  // stopped ones checked next.
  EXPECT_THAT(app.try_state<AcceptedPlugins>()->dirs, ElementsAre("/plugins/a", "/plugins/c"));
  // The skipped plugins were dropped (their processes stopped) during set-up.
  EXPECT_THAT(stopped(), ElementsAre("/plugins/a-copy", "/plugins/tmdb", "/plugins/b"));
}

// Looks only at the registration; the command is not run.
TEST(WiringTest, RegistersRestartAppAsASyncCommand) {
  commands::Registry registry;
  wiring::register_all_commands(registry);
  const commands::Command* restart = registry.find("restart_app");
  // Must stop the test on null, as the next line reads the command through this pointer.
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->mode, commands::Mode::Sync);
}

}  // namespace
}  // namespace quillery::setup
