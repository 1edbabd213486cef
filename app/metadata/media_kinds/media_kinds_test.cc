/*
 * Tests the media kind registry directly, then the kind commands through a headless application.
 * The fixture puts the settings store, the providers and the default kinds into the application
 * state, where the handlers look for them, and each test calls commands by name and compares the
 * JSON text. Stored settings are also changed behind the commands' back, to show how values that
 * no longer fit are read. Plugin manifests come from an in-memory table that the plugin test adds
 * midway.
 */
#include "app/metadata/media_kinds/media_kinds.h"

#include <chrono>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/metadata/providers/omdb/omdb.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/metadata/providers/tvmaze/tvmaze.h"
#include "app/core/settings/settings_store.h"

namespace quillery::media_kinds {
namespace {

using namespace std::chrono_literals;
using commands::testing::call_command;
using commands::testing::HeadlessApp;

// There is no tmdb provider among these, though tmdb is the movie kind's own default. A reply of
// "tmdb" below therefore shows that a kind's own default is given without checking that such a
// provider is registered.
std::vector<plugin_api::provider::SharedProvider> built_in_providers() {
  auto fetch = providers::http::HttpClientFetch::for_provider(nullptr, 1s).value();
  return {std::make_shared<providers::omdb::OmdbProvider>(fetch, nullptr),
          std::make_shared<providers::tvmaze::TvMazeProvider>(fetch)};
}

TEST(MediaKindRegistry, OrderReplacementAndRefusal) {
  MediaKindRegistry r = MediaKindRegistry::default_set();
  std::vector<std::string> json;
  for (const MediaKindInfo& k : r.list()) json.push_back(json::write_compact(to_json(k)));
  EXPECT_EQ(
      json,
      (std::vector<std::string>{
          R"({"id":"movie","display_name":"Movie","default_provider_id":"tmdb","default_grouping_strategy":"folder"})",
          R"({"id":"tv_episode","display_name":"TV","default_provider_id":"tvmaze","default_grouping_strategy":"show-then-season"})"}));

  // The refused kind differs from the built-in one in every field but the id, so the unchanged
  // display name proves that nothing was overwritten.
  EXPECT_FALSE(r.try_register({"movie", "Plugin movie", "p", QueueDefaultGroupingStrategy::Flat}));
  EXPECT_EQ(r.get("movie")->display_name, "Movie");
  EXPECT_TRUE(r.try_register({"anime", "Anime", std::nullopt, QueueDefaultGroupingStrategy::Flat}));
  // Replaces movie after anime was added. The id list below still starts with movie, so a
  // replacement keeps its old place in the order.
  r.register_kind({"movie", "Films", std::nullopt, QueueDefaultGroupingStrategy::Flat});
  std::vector<std::string> ids;
  for (const MediaKindInfo& k : r.list()) ids.push_back(k.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"movie", "tv_episode", "anime"}));
  // The absent provider is written as null, so the key is there for every kind.
  EXPECT_EQ(
      json::write_compact(to_json(*r.get("movie"))),
      R"({"id":"movie","display_name":"Films","default_provider_id":null,"default_grouping_strategy":"flat"})");
  // Ids are matched exactly, case included.
  EXPECT_FALSE(r.get("Movie"));

  const auto providers = built_in_providers();
  EXPECT_TRUE(builtin_provider_supports_kind(providers, "omdb", "movie"));
  EXPECT_FALSE(builtin_provider_supports_kind(providers, "omdb", "tv_episode"));
  // The provider id is matched exactly as well: "OMDB" finds no provider, although "omdb" exists.
  EXPECT_FALSE(builtin_provider_supports_kind(providers, "OMDB", "movie"));
  // No provider has this id, which gives false and not an error.
  EXPECT_FALSE(builtin_provider_supports_kind(providers, "tmdb", "movie"));
}

// Gives each test its own application, store and command registry. No plugin manifest reader is
// managed here, so plugins count as not installed until a test adds one.
class KindCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<settings::SettingsStore>(app_.data_dir());
    app_.manage(store_);
    app_.manage(std::make_shared<providers::ProviderRegistry>(built_in_providers()));
    app_.manage(std::make_shared<MediaKindRegistry>(MediaKindRegistry::default_set()));
    register_media_kind_commands(commands_);
  }
  // Returns the reply as compact JSON, so a plain string reply, errors included, is compared with
  // its quotes.
  std::string call(std::string_view name, const json::Value& args = json::Value::object()) {
    return json::write_compact(call_command(app_, commands_, name, args));
  }

  HeadlessApp app_;
  std::shared_ptr<settings::SettingsStore> store_;
  commands::Registry commands_;
};

TEST_F(KindCommands, StoredDefaultsShowOnlyWhenTheProviderServesTheKind) {
  // Three cases in one map: omdb serves movie, omdb does not serve tv_episode, and anime is no
  // registered kind.
  ASSERT_TRUE(store_->modify([](settings::Settings& s) {
    s.media_kind_default_providers = {
        {"movie", "omdb"}, {"tv_episode", "omdb"}, {"anime", "tvmaze"}};
  }));
  // Only movie takes its stored provider. tv_episode falls back to tvmaze, and the anime entry
  // adds no kind to the list.
  EXPECT_EQ(
      call("list_media_kinds"),
      R"([{"id":"movie","display_name":"Movie","default_provider_id":"omdb","default_grouping_strategy":"folder"},)"
      R"({"id":"tv_episode","display_name":"TV","default_provider_id":"tvmaze","default_grouping_strategy":"show-then-season"}])");
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", " movie "}}), R"("omdb")");
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", "tv_episode"}}), R"("tvmaze")");
  // A stored provider does not make a kind known: the registry decides, although the map has an
  // entry for anime.
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", "anime"}}),
            R"("error: unknown media kind `anime`")");
  // The stored map is left as it was.
  EXPECT_EQ(commands::testing::stored_settings(app_).media_kind_default_providers.at("tv_episode"),
            "omdb");

  // An unreadable settings file: the kinds keep their own defaults.
  std::ofstream(app_.data_dir() / "settings.json") << "{broken";
  // The movie entry said omdb before the file was broken, so "tmdb" here means the list went on
  // without the stored choices.
  EXPECT_NE(call("list_media_kinds").find(R"("default_provider_id":"tmdb")"), std::string::npos);
  // The single-kind command reports the read error where the list hides it. Searching with rfind
  // from position 0 tests for a prefix, which leaves the parser's own wording out of the test.
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", "movie"}})
                .rfind(R"("error: parse settings.json)", 0),
            0u);
}

TEST_F(KindCommands, SetDefaultProviderChecksInOrder) {
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", "movie"}}), R"("tmdb")");
  struct Case {
    const char* kind;
    const char* provider;
    const char* reply;
  };
  // The rows follow the order of the checks: blank kind, blank provider, unknown kind, unsupported
  // pair. The first row has a blank provider too, yet the kind's message comes back. The last row
  // is the one that succeeds, with both ids trimmed.
  for (const Case& c :
       {Case{"", " ", R"("error: kind_id must not be empty")"},
        Case{"movie", "  ", R"("error: provider_id must not be empty")"},
        Case{"anime", "omdb", R"("error: unknown media kind `anime`")"},
        Case{"movie", "tvmaze",
             R"("error: provider `tvmaze` does not support media kind `movie`")"},
        Case{"movie", "OMDb", R"("error: provider `OMDb` does not support media kind `movie`")"},
        Case{" movie", " omdb ", R"("omdb")"}}) {
    EXPECT_EQ(
        call("set_media_kind_default_provider", {{"kindId", c.kind}, {"providerId", c.provider}}),
        c.reply)
        << c.kind << "/" << c.provider;
  }
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", "movie"}}), R"("omdb")");
  // Comparing the whole map shows that the five refused rows stored nothing and that " movie" was
  // saved under the trimmed key.
  EXPECT_EQ(commands::testing::stored_settings(app_).media_kind_default_providers,
            (std::map<std::string, std::string>{{"movie", "omdb"}}));

  // A stored provider that does not serve the kind gives the kind's own default.
  ASSERT_TRUE(store_->modify(
      [](settings::Settings& s) { s.media_kind_default_providers["movie"] = "tvmaze"; }));
  EXPECT_EQ(call("get_media_kind_default_provider", {{"kindId", "movie"}}), R"("tmdb")");

  // Has the kinds and providers but no store. The pair movie and omdb is valid, so only the
  // missing store can cause the refusal.
  HeadlessApp no_store;
  no_store.manage(std::make_shared<MediaKindRegistry>(MediaKindRegistry::default_set()));
  no_store.manage(std::make_shared<providers::ProviderRegistry>(built_in_providers()));
  EXPECT_EQ(json::write_compact(call_command(no_store, commands_, "set_media_kind_default_provider",
                                             {{"kindId", "movie"}, {"providerId", "omdb"}})),
            R"("error: settings unavailable: app data dir was not resolved at startup")");
  // The position equals the length of the text before movie's provider, so "tmdb" is the first
  // kind's default. Listing thus works without a store, where setting a default fails.
  EXPECT_EQ(
      json::write_compact(call_command(no_store, commands_, "list_media_kinds")).find("\"tmdb\""),
      std::string("[{\"id\":\"movie\",\"display_name\":\"Movie\",\"default_provider_id\":").size());
}

// Installed plugins from a table, as the installer would read their manifests.
class TablePlugins final : public InstalledPluginManifests {
 public:
  // Public, so that a test can fill the table before it is shared.
  std::map<std::string, InstalledPlugin> plugins;
  Result<InstalledPlugin> read_installed(const std::filesystem::path& dir,
                                         std::string_view id) const override {
    // Checks that the caller passes the plugins folder. It has to be an EXPECT, since a fatal
    // ASSERT returns no value and cannot be used in a function that returns a Result.
    EXPECT_EQ(dir.filename(), "plugins");
    // The map's default comparison takes only std::string keys, so the view is copied into one.
    auto it = plugins.find(std::string(id));
    if (it == plugins.end()) return make_error(fmt::format("no manifest for `{}`", id));
    return it->second;
  }
};

// A manifest made to reach each check: kitsu serves both kinds, other serves only manga, and the
// anime settings hold one usable entry, title_lang, beside entries that each bend one rule.
InstalledPlugin anime_plugin() {
  InstalledPlugin p;
  p.plugin_id = "animedb";
  p.providers = {{"anidb", {"anime"}}, {"kitsu", {"anime", "manga"}}, {"other", {"manga"}}};
  p.media_kinds = {{"anime", "anidb"}, {"manga", "other"}};
  // title_lang also carries a number and a blank among its options; neither stops the setting from
  // working. The spaces around its default and around "ja" are there to be trimmed.
  p.settings_schema = json::Value::parse(R"({"kind_settings":{"anime":[
      {"id":"title_lang","default":" en ","options":[{"value":"en"},{"value":" ja "},{"value":7},{"value":"  "}]},
      {"id":"typed","type":"bool","options":[{"value":"x"}],"default":"x"},
      {"id":"odd_type","type":5,"options":[{"value":"x"}],"default":"x"},
      {"id":"blank","options":[{"value":" "}],"default":" "},
      {"id":"no_options","default":"x"},
      {"id":"no_default","options":[{"value":"x"}]}]}})");
  return p;
}

TEST_F(KindCommands, PluginDefaultProviderAndKindSettings) {
  auto both = [](const char* p, const char* k) {
    return json::Value{{"pluginId", p}, {"kindId", k}};
  };
  EXPECT_EQ(call("get_plugin_default_provider", both(" ", " ")),
            R"("error: plugin_id must not be empty")");
  EXPECT_EQ(call("get_plugin_default_provider", both("animedb", " ")),
            R"("error: kind_id must not be empty")");
  // Without an installer reader no plugin counts as installed.
  EXPECT_EQ(call("get_plugin_default_provider", both("animedb", "anime"))
                .rfind(R"("error: plugin `animedb` is not installed: )", 0),
            0u);

  // The same ids are used again from here on, now with a reader in place, so the replies change
  // only because of the table.
  auto table = std::make_shared<TablePlugins>();
  table->plugins["animedb"] = anime_plugin();
  // The interface is named explicitly because deduction from the pointer would give TablePlugins,
  // while the handlers know only InstalledPluginManifests.
  app_.manage<InstalledPluginManifests>(table);
  EXPECT_EQ(call("get_plugin_default_provider", both("ghost", "anime")),
            R"("error: plugin `ghost` is not installed: no manifest for `ghost`")");
  // The plugin is found this time, so the check moves on to the kinds that its manifest declares.
  EXPECT_EQ(call("get_plugin_default_provider", both("animedb", "drama")),
            R"("error: plugin `animedb` does not declare media kind `drama`")");
  // Nothing is stored for the plugin yet, so the reply is the default provider from the manifest's
  // anime declaration.
  EXPECT_EQ(call("get_plugin_default_provider", both(" animedb ", "anime")), R"("anidb")");

  // A plugin entry that is not an object is replaced; other keys of an object stay.
  ASSERT_TRUE(store_->modify([](settings::Settings& s) { s.plugin_settings["animedb"] = "junk"; }));
  auto set = [&](const char* provider) {
    json::Value args = both("animedb", "anime");
    args["providerId"] = provider;
    return call("set_plugin_default_provider", args);
  };
  // The plugin does declare the provider other, but for manga alone; the provider has to serve the
  // kind in question.
  EXPECT_EQ(set("other"),
            R"("error: provider `other` is not declared by plugin `animedb` for kind `anime`")");
  EXPECT_EQ(set(""),
            R"("error: provider `` is not declared by plugin `animedb` for kind `anime`")");
  EXPECT_EQ(set(" kitsu "), R"("kitsu")");
  EXPECT_EQ(call("get_plugin_default_provider", both("animedb", "anime")), R"("kitsu")");
  // Adds a key that no kind command writes. This relies on the call above having turned the "junk"
  // text into an object; the final comparison shows whether later writes keep the key.
  ASSERT_TRUE(store_->modify(
      [](settings::Settings& s) { s.plugin_settings["animedb"]["token"] = "keep"; }));

  // Leaves out "value", so the same arguments serve the get command as they are and the set
  // command once a value is added.
  auto setting = [&](const char* id) {
    json::Value args = both("animedb", "anime");
    args["settingId"] = id;
    return args;
  };
  // Nothing is stored for this setting yet, so the declared default " en " comes back trimmed.
  EXPECT_EQ(call("get_plugin_kind_setting", setting("title_lang")), R"("en")");
  json::Value value = setting(" title_lang ");
  value["value"] = "  ja ";
  // Both sides are trimmed before they are compared: "  ja " is accepted against the declared
  // option " ja ", and the reply is "ja".
  EXPECT_EQ(call("set_plugin_kind_setting", value), R"("ja")");
  EXPECT_EQ(call("get_plugin_kind_setting", setting("title_lang")), R"("ja")");
  value["value"] = "fr";
  EXPECT_EQ(call("set_plugin_kind_setting", value),
            R"("error: setting `title_lang` does not accept value `fr`")");
  const json::Value stored = commands::testing::stored_settings(app_).plugin_settings.at("animedb");
  // Compares the whole entry: the provider choice and the setting sit side by side under their own
  // keys, "token" has survived, and the refused "fr" has left "ja" in place.
  EXPECT_EQ(
      stored.dump(),
      R"({"default_provider_id_by_kind":{"anime":"kitsu"},"kind_settings":{"anime":{"title_lang":"ja"}},"token":"keep"})");

  // Stored values read back trimmed when they match an option, else the default.
  ASSERT_TRUE(store_->modify([](settings::Settings& s) {
    s.plugin_settings["animedb"]["kind_settings"]["anime"]["title_lang"] = "  ja  ";
  }));
  EXPECT_EQ(call("get_plugin_kind_setting", setting("title_lang")), R"("ja")");
  ASSERT_TRUE(store_->modify([](settings::Settings& s) {
    s.plugin_settings["animedb"]["kind_settings"]["anime"]["title_lang"] = 3;
  }));
  // A stored number matches no option, so it is passed over in favour of the default and raises no
  // error.
  EXPECT_EQ(call("get_plugin_kind_setting", setting("title_lang")), R"("en")");

  struct Refusal {
    const char* id;
    const char* reply;
  };
  // Each row fails on the declaration itself. "typed" would otherwise be valid, the only option of
  // "blank" trims to nothing, and "no_default" has an option but no default that matches it.
  for (const Refusal& r :
       {Refusal{"missing",
                R"("error: plugin `animedb` does not declare setting `missing` for kind `anime`")"},
        Refusal{"typed", R"("error: plugin setting `typed` has unsupported type `bool`")"},
        Refusal{"blank", R"("error: plugin setting `blank` must declare non-empty options")"},
        Refusal{"no_options", R"("error: plugin setting `no_options` must declare options")"},
        Refusal{"no_default",
                R"("error: plugin setting `no_default` default `` is not one of its options")"}}) {
    EXPECT_EQ(call("get_plugin_kind_setting", setting(r.id)), r.reply);
    json::Value args = setting(r.id);
    // "x" is a declared option of "typed" and "no_default", so the set command refuses them for
    // their declaration and not for the value. Get and set must give the same message for every
    // row.
    args["value"] = "x";
    EXPECT_EQ(call("set_plugin_kind_setting", args), r.reply);
  }
  // A "type" that is not a string counts as "enum".
  EXPECT_EQ(call("get_plugin_kind_setting", setting("odd_type")), R"("x")");
  // manga is a kind the plugin declares, so the plugin and kind checks pass. The lookup then fails
  // because title_lang is declared under anime only: settings are not shared between the kinds of
  // a plugin.
  json::Value manga = both("animedb", "manga");
  manga["settingId"] = "title_lang";
  EXPECT_EQ(call("get_plugin_kind_setting", manga),
            R"("error: plugin `animedb` does not declare setting `title_lang` for kind `manga`")");
}

}  // namespace
}  // namespace quillery::media_kinds
