/*
 * Pins the wire texts, families and root elements of the sidecar kinds, and the JSON form of a
 * sidecar plan. The kinds go through one table that runs in step with all_sidecar_kinds(), so it
 * fixes the listing order as well as the spellings. Plans are checked one direction at a time:
 * writing against an exact string, reading against expected structs, and bad input against exact
 * error texts.
 */
#include "plugin-api/profile/sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::plugin_api::naming {
namespace {

// A failed parse is recorded without stopping the test, and a null value stands in for the missing
// one, so the caller meets a reader error instead of dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value());
  return value ? *value : json::Value();
}

// A new kind needs a row at the same position as in all_sidecar_kinds(); otherwise the size or
// order check fails.
TEST(SidecarKind, TextsFamiliesAndRoots) {
  struct Row {
    SidecarKind kind;
    std::string_view text;
    std::string_view display;
    bool nfo;
    bool poster;
    bool fanart;
    std::string_view root;
  };
  const Row rows[] = {
      {SidecarKind::MovieNfo, "movie_nfo", "MovieNfo", true, false, false, "movie"},
      {SidecarKind::TvShowNfo, "tv_show_nfo", "TvShowNfo", true, false, false, "tvshow"},
      {SidecarKind::TvEpisodeNfo, "tv_episode_nfo", "TvEpisodeNfo", true, false, false,
       "episodedetails"},
      {SidecarKind::Poster, "poster", "Poster", false, true, false, ""},
      {SidecarKind::Fanart, "fanart", "Fanart", false, false, true, ""},
      {SidecarKind::ShowPoster, "show_poster", "ShowPoster", false, true, false, ""},
      {SidecarKind::ShowFanart, "show_fanart", "ShowFanart", false, false, true, ""},
      {SidecarKind::SeasonNfo, "season_nfo", "SeasonNfo", true, false, false, "season"},
      {SidecarKind::SeasonPoster, "season_poster", "SeasonPoster", false, true, false, ""},
      {SidecarKind::SeasonFanart, "season_fanart", "SeasonFanart", false, false, true, ""},
  };
  // Has to be an ASSERT: the loop indexes the span by row number, and a shorter span would be read
  // past its end.
  ASSERT_EQ(all_sidecar_kinds().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(all_sidecar_kinds()[i], r.kind);
    EXPECT_EQ(to_string(r.kind), r.text);
    EXPECT_EQ(sidecar_kind_from_string(r.text), r.kind);
    EXPECT_EQ(display_name(r.kind), r.display);
    EXPECT_EQ(is_nfo(r.kind), r.nfo) << r.text;
    // is_image has no column because it must be the exact complement of is_nfo; a kind in both
    // families or in neither fails here.
    EXPECT_EQ(is_image(r.kind), !r.nfo) << r.text;
    EXPECT_EQ(is_poster(r.kind), r.poster) << r.text;
    EXPECT_EQ(is_fanart(r.kind), r.fanart) << r.text;
    EXPECT_EQ(nfo_root_element(r.kind), r.root) << r.text;
  }
}

TEST(SidecarPlanJson, WritesThreeKeysInOrder) {
  const SidecarPlan plan{"/Library/TV Shows/X/Season 01/poster.jpg", SidecarKind::SeasonPoster,
                         WritePolicy::SkipIfExists};
  // The exact text also shows that a single plan in a vector is still written as an array.
  EXPECT_EQ(json::write_compact(to_json(std::vector<SidecarPlan>{plan})),
            R"([{"path":"/Library/TV Shows/X/Season 01/poster.jpg","kind":"season_poster",)"
            R"("write_policy":"skip_if_exists"}])");
}

TEST(SidecarPlanJson, Reads) {
  std::vector<SidecarPlan> plans;
  // The first object carries an unknown key x, which is ignored; the second lists its keys in
  // reverse, which changes nothing.
  auto ok = json::read_into(
      parsed(R"([{"path":"/a.nfo","kind":"movie_nfo","write_policy":"create_new","x":[1]},
                 {"write_policy":"skip_if_exists","kind":"show_fanart","path":"/b.jpg"}])"),
      plans);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], (SidecarPlan{"/a.nfo", SidecarKind::MovieNfo, WritePolicy::CreateNew}));
  EXPECT_EQ(plans[1], (SidecarPlan{"/b.jpg", SidecarKind::ShowFanart, WritePolicy::SkipIfExists}));

  // Starts as MovieNfo, the enumerator with value 0, so reading Poster proves that the output was
  // written.
  SidecarKind kind{};
  ASSERT_TRUE(read_into(json::Value("poster"), kind));
  EXPECT_EQ(kind, SidecarKind::Poster);
}

TEST(SidecarPlanJson, ReadFailures) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Matching is case-sensitive: `Poster` is the display name and not the wire text `poster`, so it
  // is refused.
  const Case cases[] = {
      {R"({"path":"/a","kind":"poster"})", "missing field `write_policy`"},
      {R"({"kind":"poster"})", "missing field `path`"},
      {R"({"path":"/a","kind":"Poster","write_policy":"create_new"})",
       "unknown variant `Poster`, expected one of `movie_nfo`, `tv_show_nfo`, `tv_episode_nfo`, "
       "`poster`, `fanart`, `show_poster`, `show_fanart`, `season_nfo`, `season_poster`, "
       "`season_fanart`"},
      {R"({"path":"/a","kind":"poster","write_policy":"overwrite"})",
       "unknown variant `overwrite`, expected `create_new` or `skip_if_exists`"},
      {R"({"path":null,"kind":"poster","write_policy":"create_new"})",
       "invalid type: null, expected a string"},
      {R"("poster")", "invalid type: string \"poster\", expected struct SidecarPlan"},
  };
  for (const Case& c : cases) {
    SidecarPlan plan;
    auto status = read_into(parsed(c.text), plan);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quillery::plugin_api::naming
