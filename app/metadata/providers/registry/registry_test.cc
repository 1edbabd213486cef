/*
 * Runs the provider commands through a headless app and checks their JSON replies, with a local
 * HTTP server answering for TVMaze. The fixture registers four providers in a fixed order that the
 * expectations depend on: OMDb without a key, TVMaze, then two test providers that accept every
 * query. It shares the registry as application state, registers the commands, and sends each call
 * through them, so lookup, argument reading and error replies are tested together. A separate test
 * builds the default provider set over a temporary folder and a memory secret store, and checks
 * which source supplies the OMDb key.
 */
#include "app/metadata/providers/registry/registry.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/metadata/providers/omdb/omdb.h"
#include "app/metadata/providers/tvmaze/tvmaze.h"
#include "tests/support_http/test_server.h"

namespace quillery::providers {
namespace {

using namespace std::chrono_literals;
using commands::testing::call_command;
using commands::testing::HeadlessApp;
using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::ProviderResult;

// A provider that accepts every typed query and answers searches with one
// candidate named after itself.
class EagerProvider final : public MetadataProvider {
 public:
  // The one text serves as id and display name. Both getters return views into it, which stay
  // valid as long as the provider lives.
  explicit EagerProvider(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::string_view display_name() const override { return id_; }
  // Accepting everything makes the choice between two such providers depend on their registry
  // order alone.
  bool matches_query(const DetectedQuery&) const override { return true; }
  std::vector<std::string> supported_kinds() const override { return {"movie", "anime"}; }
  std::vector<plugin_api::ExternalIdKind> supported_external_ids() const override { return {}; }
  ProviderResult<std::vector<Candidate>> search(const DetectedQuery&) const override {
    Candidate c;
    c.id = id_ + ":1";
    c.provider_id = id_;
    return std::vector<Candidate>{c};
  }
  bool accepts_image_url(std::string_view) const override { return true; }
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path&,
                                                 const std::vector<std::string>&,
                                                 const Candidate&) const override {
    return {};
  }

 private:
  std::string id_;
};

class ProviderCommands : public ::testing::Test {
 protected:
  // The routes are set before the server starts, and its url is read after the start.
  void SetUp() override {
    tvmaze_server_.routes().Get(
        "/search/shows", [](const httplib::Request&, httplib::Response& res) {
          // This hit and the episode route below together give the candidate id the search test
          // expects: show 1, episode record 5, S01E01.
          res.set_content(R"([{"score":0.9,"show":{"id":1,"name":"Lost"}}])", "application/json");
        });
    tvmaze_server_.routes().Get(
        "/shows/1/episodebynumber", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"id":5,"name":"Pilot","season":1,"number":1})", "application/json");
        });
    ASSERT_TRUE(tvmaze_server_.start());
    auto fetch = providers::http::HttpClientFetch::for_provider(nullptr, 5s).value();
    // The key callback yields none, so an OMDb search must end with the missing-key error and not
    // with a connection error from its local address.
    registry_ = ProviderRegistry({
        std::make_shared<omdb::OmdbProvider>(
            fetch, [] { return std::optional<std::string>(); },
            omdb::OmdbService{"http://127.0.0.1:1/", "https://img.test"}),
        std::make_shared<tvmaze::TvMazeProvider>(
            fetch, tvmaze::TvMazeService{tvmaze_server_.url(""), "https://img.test"}),
    });
    // Both come after the built-in kinds and accept the same queries, so a suggestion of "second"
    // would show that the order was not kept.
    registry_.append(std::make_shared<EagerProvider>("first"));
    registry_.append(std::make_shared<EagerProvider>("second"));
    // The app gets a copy of the registry that shares the same provider objects. A provider
    // appended to registry_ after this line would not be seen by the commands.
    app_.manage(std::make_shared<ProviderRegistry>(registry_));
    register_provider_commands(commands_);
  }
  // Replies with compact text, so successes and failures compare alike. A failure is a JSON string
  // that starts with "error: ", which is why the error objects below appear with escaped quotes.
  std::string call(std::string_view name, const json::Value& args) {
    return json::write_compact(call_command(app_, commands_, name, args));
  }

  // Declared first, so it is set up before the other members and undone after them. A key in the
  // developer's environment would otherwise change the OMDb results.
  commands::testing::ClearedEnv env_{"OMDB_API_KEY"};
  testing::HttpServer tvmaze_server_;
  ProviderRegistry registry_;
  HeadlessApp app_;
  commands::Registry commands_;
};

TEST_F(ProviderCommands, ListAndLookupInRegistryOrder) {
  EXPECT_EQ(
      call("list_providers", json::Value::object()),
      R"([{"id":"omdb","display_name":"OMDb","supported_kinds":["movie"],"supported_external_ids":["imdb"]},)"
      R"({"id":"tvmaze","display_name":"TVMaze","supported_kinds":["tv_episode"],"supported_external_ids":[]},)"
      R"({"id":"first","display_name":"first","supported_kinds":["movie","anime"],"supported_external_ids":[]},)"
      R"({"id":"second","display_name":"second","supported_kinds":["movie","anime"],"supported_external_ids":[]}])");
  // The id must match exactly: neither a different letter case nor a leading blank finds the
  // provider.
  EXPECT_EQ(registry_.get("tvmaze")->display_name(), "TVMaze");
  EXPECT_EQ(registry_.get("TVMAZE"), nullptr);
  EXPECT_EQ(registry_.get(" tvmaze"), nullptr);

  // Without a shared registry the list is empty rather than a failure.
  HeadlessApp bare;
  EXPECT_EQ(json::write_compact(call_command(bare, commands_, "list_providers")), "[]");
}

TEST_F(ProviderCommands, FailuresAreProviderErrorObjects) {
  const json::Value tv = {{"kind", "tv"}, {"show", "Lost"}, {"season", 1}, {"episode", 1}};
  // The display name is not accepted in place of the id "tvmaze".
  EXPECT_EQ(call("search_provider", {{"providerId", "TVMaze"}, {"query", tv}}),
            R"("error: {\"kind\":\"Other\",\"message\":\"unknown provider: TVMaze\"}")");
  // OMDb lists movies only, yet the reply to this TV query is about the key, so the missing key is
  // reported ahead of the query kind.
  EXPECT_EQ(
      call("search_provider", {{"providerId", "omdb"}, {"query", tv}}),
      R"("error: {\"kind\":\"Forbidden\",\"message\":\"OMDb API key not configured — please configure it in Settings, or set OMDB_API_KEY env var (dev). Hint marker: omdb_key_missing\"}")");
  // The command takes no provider id of its own and goes by the candidate's provider_id. Writing
  // the candidate with to_json and parsing it again gives the argument the keys of a real one.
  EXPECT_EQ(call("enrich_candidate",
                 {{"candidate", json::Value::parse(json::write_compact(plugin_api::to_json([] {
                     Candidate c;
                     c.provider_id = "gone";
                     return c;
                   }())))}}),
            R"("error: {\"kind\":\"Other\",\"message\":\"unknown provider: gone\"}")");
  const json::Value lookup = {{"id_kind", "imdb"},
                              {"id", "tt1"},
                              {"target_kind", "tv_episode"},
                              {"active_tab_kind_id", "tv_episode"}};
  // An unknown provider is worded differently here than in search_provider, so the two texts are
  // pinned separately.
  EXPECT_EQ(
      call("lookup_provider_by_id", {{"providerId", "nope"}, {"request", lookup}}),
      R"("error: {\"kind\":\"Other\",\"message\":\"provider `nope` not found in registry\"}")");
  // OMDb has no key here either, but for a lookup the wrong media kind is what gets reported.
  EXPECT_EQ(
      call("lookup_provider_by_id", {{"providerId", "omdb"}, {"request", lookup}}),
      R"("error: {\"kind\":\"WrongMediaKind\",\"message\":\"OMDb is registered as a movie provider only\"}")");
  EXPECT_EQ(
      call("lookup_provider_by_id", {{"providerId", "tvmaze"}, {"request", lookup}}),
      R"("error: {\"kind\":\"UnsupportedIdKind\",\"message\":\"this provider does not support by-id lookup\"}")");
  // Argument errors stay message strings.
  EXPECT_EQ(
      call("search_provider", {{"providerId", "omdb"}}),
      R"("error: invalid args `query` for command `search_provider`: command search_provider missing required key query")");
}

TEST_F(ProviderCommands, SearchEnrichAndSuggest) {
  const json::Value tv = {{"kind", "tv"}, {"show", "Lost"}, {"season", 1}, {"episode", 1}};
  auto found =
      call_command(app_, commands_, "search_provider", {{"providerId", "tvmaze"}, {"query", tv}});
  ASSERT_TRUE(found.is_array()) << found.dump();
  ASSERT_EQ(found.size(), 1u);
  // The id joins the show id of the first route, the episode id of the second and the requested
  // season and episode in two digits.
  EXPECT_EQ(found[0]["id"], "tvmaze:show:1:episode:5:S01E01");

  // Enrichment goes to the candidate's own provider; TVMaze's leaves it as it is.
  auto enriched = call_command(app_, commands_, "enrich_candidate",
                               {{"candidate", json::Value::parse(found[0].dump())}});
  EXPECT_EQ(enriched, found[0]);

  // Position 1 is just after the opening brace, so the reply is a single object whose first member
  // is this id. TVMaze wins because it stands before the two providers that also accept the query.
  EXPECT_EQ(call("suggest_provider", {{"query", tv}}).find(R"("id":"tvmaze")"), 1u);
  // OMDb never suggests itself; the first provider that accepts wins.
  EXPECT_EQ(
      call("suggest_provider", {{"query", {{"kind", "movie"}, {"title", "Heat"}, {"year", 1995}}}}),
      R"({"id":"first","display_name":"first","supported_kinds":["movie","anime"],"supported_external_ids":[]})");
  // Both test providers would accept this query, so the null shows that an untyped query gets no
  // suggestion whatever the providers say.
  EXPECT_EQ(call("suggest_provider", {{"query", {{"kind", "untyped"}, {"query", "Heat"}}}}),
            "null");
}

// The OMDb key of the built-in set, read as TMDB reads its own.
TEST(DefaultSet, OmdbKeyComesFromTheSecretStoreEvenWhenSettingsAreUnreadable) {
  commands::testing::ClearedEnv env{"OMDB_API_KEY"};
  testing::TempDir dir;
  auto store = std::make_shared<settings::SettingsStore>(dir.path());
  auto secrets = std::make_shared<secrets::MemorySecretStore>();
  // Builds a new registry on each call. The returned shared pointer keeps the provider alive after
  // that registry is gone, and is null if the set has no OMDb provider.
  auto omdb_of = [&](std::shared_ptr<secrets::SecretStore> with) {
    auto registry = ProviderRegistry::default_set_with_settings(store, std::move(with));
    return std::dynamic_pointer_cast<const omdb::OmdbProvider>(registry.get("omdb"));
  };
  ASSERT_TRUE(omdb_of(secrets));

  // An older settings.json still holding the key, with or without a secret store.
  { std::ofstream(dir.path() / "settings.json") << R"({"omdb_api_key":" legacy "})"; }
  // The blanks around the key in the settings file are trimmed away.
  EXPECT_EQ(omdb_of(secrets)->resolve_api_key(), "legacy");
  EXPECT_EQ(omdb_of(nullptr)->resolve_api_key(), "legacy");
  // The secret store's entry wins, and counts when settings.json is unreadable.
  ASSERT_TRUE(secrets->set(secrets::kOmdbApiKeyEntry, "from-secrets"));
  EXPECT_EQ(omdb_of(secrets)->resolve_api_key(), "from-secrets");
  { std::ofstream(dir.path() / "settings.json") << "{ not json"; }
  EXPECT_EQ(omdb_of(secrets)->resolve_api_key(), "from-secrets");
  // No source is left: no secret store, an unreadable settings file and a cleared environment
  // variable.
  EXPECT_EQ(omdb_of(nullptr)->resolve_api_key(), std::nullopt);
}

}  // namespace
}  // namespace quillery::providers
