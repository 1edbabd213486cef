/*
 * Tests the profile JSON form and the enumeration texts through the public functions. Most JSON
 * tests parse one shared profile text, may alter the parsed value, and run it through
 * read_profile. Good input is judged by the exact text written back, bad input by its error
 * message. The shared text is parsed afresh for each use, so one case's edits do not reach the
 * next.
 */
#include "plugin-api/profile/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::plugin_api::profile {
namespace {

// A small but complete profile as the page or settings.json would hold it.
constexpr std::string_view kProfileText = R"({
  "id": "kodi-first",
  "display_name": "Kodi-first",
  "naming": {
    "movie_video": "Movies/{title}/{title}",
    "tv_episode_video": "TV/{show_title}/{season}/{episode}",
    "plugin_kind_overrides": {"zeta": "Z/{title}", "alpha": "A/{title}"}
  },
  "sidecars": {
    "movie_nfo": "Movies/{title}/movie.nfo",
    "tv_episode_nfo": "TV/{show_title}/{season}/{episode}.nfo",
    "season_nfo": null,
    "movie_artwork": {"fanart": "Movies/{title}/fanart.jpg", "poster": "Movies/{title}/poster.jpg"},
    "show_artwork": {},
    "season_artwork": {},
    "episode_artwork": {"thumb": "TV/{show_title}/{season}/{episode}.jpg"}
  },
  "nfo": {"included": ["year", "title", "title"], "emit_season_nfo": false, "emit_show_nfo": true},
  "artwork": {"item": ["thumb", "poster"], "show": [], "season": [], "episode": ["thumb"]}
})";

// Parses test input and reports a failure without stopping. EXPECT_TRUE is used because the ASSERT
// macros need a function that returns void; after a parse error the caller gets a default Value
// and carries on.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message());
  return value ? *value : json::Value();
}

// Turns the out-parameter form of read_into into a Result, so that a failed read yields only the
// error and never a partly filled Profile.
Result<Profile> read_profile(const json::Value& v) {
  Profile p;
  auto status = read_into(v, p);
  if (!status) return tl::unexpected(status.error());
  return p;
}

// The shared text lists "fanart" before "poster", "year" before "title", "thumb" before "poster"
// and "zeta" before "alpha". The expected output has each pair the other way round, which shows
// that order comes from the enumerations and map keys and not from the input.
TEST(ProfileJson, ReadsAndWritesInDeclaredAndEnumerationOrder) {
  auto profile = read_profile(parsed(kProfileText));
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->id, ProfileId::KodiFirst);
  EXPECT_FALSE(profile->sidecars.tv_show_nfo.has_value());  // absent
  EXPECT_FALSE(profile->sidecars.season_nfo.has_value());   // null
  // "title" occurs twice in the text and counts once. Set equality says nothing about input order;
  // that is settled by the written form below.
  EXPECT_EQ(profile->nfo.included, (NfoFieldList{NfoField::Title, NfoField::Year}));

  // Comparing the full text pins key order, null for both unset NFO templates, and {} or [] for
  // empty levels. The adjacent raw strings join into one line without breaks, as write_compact
  // produces it.
  EXPECT_EQ(
      json::write_compact(to_json(*profile)),
      R"({"id":"kodi-first","display_name":"Kodi-first",)"
      R"("naming":{"movie_video":"Movies/{title}/{title}","tv_episode_video":"TV/{show_title}/{season}/{episode}",)"
      R"("plugin_kind_overrides":{"alpha":"A/{title}","zeta":"Z/{title}"}},)"
      R"("sidecars":{"movie_nfo":"Movies/{title}/movie.nfo","tv_episode_nfo":"TV/{show_title}/{season}/{episode}.nfo",)"
      R"("tv_show_nfo":null,"season_nfo":null,)"
      R"("movie_artwork":{"poster":"Movies/{title}/poster.jpg","fanart":"Movies/{title}/fanart.jpg"},)"
      R"("show_artwork":{},"season_artwork":{},"episode_artwork":{"thumb":"TV/{show_title}/{season}/{episode}.jpg"}},)"
      R"("nfo":{"included":["title","year"],"emit_season_nfo":false,"emit_show_nfo":true},)"
      R"("artwork":{"item":["poster","thumb"],"show":[],"season":[],"episode":["thumb"]}})");

  // Reading the written form gives the same record back.
  auto again = read_profile(parsed(json::write_compact(to_json(*profile))));
  ASSERT_TRUE(again);
  // Uses the defaulted operator==, which compares member by member, so a field lost by either the
  // writer or the reader would show here.
  EXPECT_EQ(*again, *profile);
}

TEST(ProfileJson, UndeclaredKeysDoNotSurvive) {
  json::Value v = parsed(kProfileText);
  // One unknown key goes in at the top and one inside "nfo", so both the Profile and the
  // NfoFieldSet readers have to pass over theirs.
  v["extra"] = 1;
  v["nfo"]["also_extra"] = {{"deep", true}};
  auto profile = read_profile(v);
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string written = json::write_compact(to_json(*profile));
  // A single search covers both additions, since "also_extra" contains "extra" and the shared text
  // does not.
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr("extra")));
}

TEST(ProfileJson, ReadFailures) {
  struct Case {
    std::string name;
    // Edits a freshly parsed copy of the valid profile in place, so the expected message follows
    // from this change alone.
    std::function<void(json::Value&)> change;
    std::string message;
  };
  // Messages are compared whole. Those for unknown texts spell out the accepted names in table
  // order, so adding or moving a row in the name tables of ProfileId, NfoField or ArtworkKind
  // changes the expected text here as well.
  const Case cases[] = {
      {"unknown artwork key",
       [](json::Value& v) { v["sidecars"]["movie_artwork"]["disc"] = "x.jpg"; },
       "unknown variant `disc`, expected one of `poster`, `fanart`, `clearlogo`, `banner`, "
       "`thumb`"},
      {"display name as id", [](json::Value& v) { v["id"] = "Plex-first"; },
       "unknown variant `Plex-first`, expected one of `plex-first`, `jellyfin-first`, "
       "`kodi-first`, `emby-first`, `custom`"},
      {"unknown nfo field", [](json::Value& v) { v["nfo"]["included"].push_back("rating"); },
       "unknown variant `rating`, expected one of `title`, `year`, `premiered`, `runtime`, "
       "`plot`, `mpaa`, `director`, `studio`, `actors`, `tags`, `season`, `episode`, "
       "`show_title`, `tmdb_id`, `imdb_id`"},
      {"unknown artwork set element", [](json::Value& v) { v["artwork"]["show"] = {"disc"}; },
       "unknown variant `disc`, expected one of `poster`, `fanart`, `clearlogo`, `banner`, "
       "`thumb`"},
      {"boolean as string", [](json::Value& v) { v["nfo"]["emit_show_nfo"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
      {"null display name", [](json::Value& v) { v["display_name"] = nullptr; },
       "invalid type: null, expected a string"},
      {"null required map", [](json::Value& v) { v["sidecars"]["show_artwork"] = nullptr; },
       "invalid type: null, expected a map"},
      {"set as string", [](json::Value& v) { v["nfo"]["included"] = "title"; },
       "invalid type: string \"title\", expected a sequence"},
      {"record as string", [](json::Value& v) { v["naming"] = "Movies"; },
       "invalid type: string \"Movies\", expected struct NamingTemplateSpec"},
      {"sidecars as array", [](json::Value& v) { v["sidecars"] = 3; },
       "invalid type: integer `3`, expected struct SidecarTemplateSpec"},
      {"nfo as bool", [](json::Value& v) { v["nfo"] = true; },
       "invalid type: boolean `true`, expected struct NfoFieldSet"},
      {"artwork as string", [](json::Value& v) { v["artwork"] = "x"; },
       "invalid type: string \"x\", expected struct ArtworkSet"},
      {"first missing key in declaration order",
       [](json::Value& v) {
         // "artwork" is erased first but is registered last in the reader, and "display_name"
         // second. The message names "display_name", so it follows registration order and not the
         // order of removal.
         v.erase("artwork");
         v.erase("display_name");
       },
       "missing field `display_name`"},
      {"missing override map", [](json::Value& v) { v["naming"].erase("plugin_kind_overrides"); },
       "missing field `plugin_kind_overrides`"},
      {"missing episode nfo", [](json::Value& v) { v["sidecars"].erase("tv_episode_nfo"); },
       "missing field `tv_episode_nfo`"},
  };
  for (const Case& c : cases) {
    // Parsed again on each pass; reusing one value would pile up the changes of earlier cases.
    json::Value v = parsed(kProfileText);
    c.change(v);
    auto profile = read_profile(v);
    // Stops the whole test if a case reads successfully, because there would be no error to
    // inspect on the next line. A wrong message is only recorded, and the remaining cases still
    // run.
    ASSERT_FALSE(profile) << c.name;
    EXPECT_EQ(profile.error().message(), c.message) << c.name;
  }

  // A value that is no object at all is refused at the outermost level. The text of a built-in id
  // does not stand in for a full profile.
  json::Value not_a_profile = json::Value("plex-first");
  auto profile = read_profile(not_a_profile);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(),
            "invalid type: string \"plex-first\", expected struct Profile");
}

TEST(ProfileJson, StoredOverrideReadsWithAllThreeKeys) {
  NamingTemplateSpec spec;
  // Calls the NamingTemplateSpec overload directly, without a surrounding Profile. The templates
  // are stored as given: "T" has no placeholder and is still read.
  auto ok = read_into(parsed(R"({"movie_video":"M/{title}","tv_episode_video":"T",)"
                             R"("plugin_kind_overrides":{}})"),
                      spec);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(spec.movie_video, "M/{title}");
  EXPECT_TRUE(spec.plugin_kind_overrides.empty());

  // settings.json holds the overrides as a map of these records, written pretty.
  EXPECT_EQ(json::write_pretty(to_json(spec)),
            "{\n  \"movie_video\": \"M/{title}\",\n  \"tv_episode_video\": \"T\",\n"
            "  \"plugin_kind_overrides\": {}\n}");
}

TEST(ProfileJson, RepeatedKeyInTextIsRefusedWhenAsked) {
  json::ParseOptions options;
  // By default a repeated key keeps its last value; this option turns the repeat into an error.
  options.refuse_duplicate_keys = true;
  auto profile =
      json::read_text<Profile>(R"({"id":"custom","id":"custom","display_name":"x"})", options);
  ASSERT_FALSE(profile);
  // Only the start of the message is fixed, so whatever follows the field name is left open.
  EXPECT_THAT(profile.error().message(), ::testing::StartsWith("duplicate field `id`"));
}

TEST(ProfileEnums, TextsAndDisplayNames) {
  std::vector<std::string> ids;
  for (ProfileId id : all_profile_ids()) {
    ids.emplace_back(to_string(id));
    // Round trip for each id: the text from the table must lead back to the same value, which
    // fails if a row is out of step with the enumeration.
    EXPECT_EQ(profile_id_from_string(to_string(id)), id);
  }
  // ElementsAre checks length and order together, so an additional id would fail here too.
  EXPECT_THAT(ids, ::testing::ElementsAre("plex-first", "jellyfin-first", "kodi-first",
                                          "emby-first", "custom"));
  EXPECT_EQ(display_name(ProfileId::EmbyFirst), "Emby-first");
  EXPECT_EQ(display_name(ProfileId::Custom), "Custom");
  EXPECT_EQ(display_name(ArtworkKind::Clearlogo), "Clearlogo");
  EXPECT_EQ(all_nfo_fields().size(), 15u);
  EXPECT_EQ(to_string(NfoField::ShowTitle), "show_title");
  // The display form is not accepted as input; only the lower-case "poster" is.
  EXPECT_FALSE(artwork_kind_from_string("Poster").has_value());
}

}  // namespace
}  // namespace quillery::plugin_api::profile
