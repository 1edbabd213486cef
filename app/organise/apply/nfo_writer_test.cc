#include "app/organise/apply/nfo_writer.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"

namespace quillery::nfo {
namespace {

using plugin_api::MediaKind;
using plugin_api::profile::all_nfo_fields;
using ::testing::ElementsAre;

std::string golden(std::string_view name) {
  auto text = fs::read_file(
      std::string(QUILLERY_SOURCE_DIR) + "/tests/golden/nfo/" + std::string(name), 1 << 20);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start + 1));
  }
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return lines;
}

// The given lines (1-based) of a text, joined again.
std::string pick(const std::string& text, std::vector<int> numbers) {
  const auto lines = lines_of(text);
  std::string out;
  for (int n : numbers) out += lines.at(n - 1);
  return out;
}

NfoFieldList every_field() { return {all_nfo_fields().begin(), all_nfo_fields().end()}; }

Candidate lantern() {
  Candidate c;
  c.title = "The Lantern's Edge";
  c.year = 2004;
  c.premiered = "2004-03-12";
  c.runtime = "98";
  c.plot = "A keeper & his light.";
  c.director = "Director One";
  c.actors = {"Actor A", " ", "Actor B"};
  c.tags = {"Drama", "Mystery "};
  c.tmdb_id = 4242;
  c.imdb_id = "tt0000042";
  c.media_kind = MediaKind::movie();
  return c;
}

Candidate night_desk() {
  Candidate c;
  c.title = "Pilot";
  c.episode_title = "The Night Shift & Co";
  c.show_title = "Night Desk";
  c.season = 1;
  c.episode = 2;
  c.year = 2010;
  c.premiered = "2010-05-06";
  c.runtime = "42";
  c.plot = "Late.";
  c.mpaa_rating = "TV-14";
  c.director = "Dir";
  c.studio = "Net";
  c.actors = {"A"};
  c.tags = {"Crime"};
  c.tmdb_id = 99;
  c.show_tmdb_id = 7;
  c.imdb_id = "tt9";
  c.show_imdb_id = "tt7";
  c.media_kind = MediaKind::tv_episode();
  return c;
}

TEST(NfoWriter, WorkedExampleGolden) {
  const std::string expected = golden("movie_worked_example.nfo");
  ASSERT_EQ(lines_of(expected).size(), 20u);
  EXPECT_EQ(write_nfo(lantern(), "The Lantern's Edge (2004)").value(), expected);

  // The profile form carries no artwork references.
  EXPECT_EQ(write_nfo_for_profile_apply_with_fields(lantern(), every_field()).value(),
            pick(expected, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20}));
  EXPECT_EQ(write_nfo_for_profile_apply_with_fields(lantern(), {NfoField::TmdbId, NfoField::Title})
                .value(),
            pick(expected, {1, 2, 3, 11, 20}));
}

TEST(NfoWriter, TvKindsGolden) {
  const Candidate c = night_desk();
  EXPECT_EQ(write_nfo(c, "ignored base name").value(), golden("episode_full.nfo"));
  EXPECT_EQ(tv_episode_nfo_with_fields(c, every_field()), golden("episode_full.nfo"));
  EXPECT_EQ(tvshow_nfo_with_fields(c, std::nullopt), golden("tvshow_full.nfo"));
  EXPECT_EQ(season_nfo_with_fields(c, std::nullopt), golden("season_full.nfo"));

  // A show's own record, not one of its episodes, keeps its plot, date and year.
  Candidate show = c;
  show.episode.reset();
  const std::string own = tvshow_nfo_with_fields(show, std::nullopt);
  EXPECT_THAT(own, ::testing::HasSubstr("  <year>2010</year>\n  <premiered>2010-05-06</premiered>\n"
                                        "  <plot>Late.</plot>\n"));
  EXPECT_THAT(season_nfo_with_fields(show, std::nullopt),
              ::testing::HasSubstr("  <plot>Late.</plot>\n  <premiered>2010-05-06</premiered>\n"));

  // The premiered field gates both date lines of an episode.
  EXPECT_EQ(tv_episode_nfo_with_fields(c, NfoFieldList{NfoField::Premiered}),
            pick(golden("episode_full.nfo"), {1, 2, 7, 8, 19}));
}

TEST(NfoWriter, EmptyCandidateAndEmptySelection) {
  Candidate empty;
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  const std::string refs =
      "  <poster>B-poster.jpg</poster>\n  <thumb>B-poster.jpg</thumb>\n"
      "  <fanart>B-fanart.jpg</fanart>\n";
  for (const FieldSelection& fields : {FieldSelection(), FieldSelection(NfoFieldList{})}) {
    EXPECT_EQ(movie_nfo_with_fields(empty, "", fields), decl + "<movie>\n</movie>\n");
    EXPECT_EQ(movie_nfo_with_fields(empty, "B", fields), decl + "<movie>\n" + refs + "</movie>\n");
    EXPECT_EQ(tvshow_nfo_with_fields(empty, fields), decl + "<tvshow>\n</tvshow>\n");
    EXPECT_EQ(season_nfo_with_fields(empty, fields), decl + "<season>\n</season>\n");
    EXPECT_EQ(tv_episode_nfo_with_fields(empty, fields),
              decl + "<episodedetails>\n</episodedetails>\n");
  }
  // A full candidate with an empty selection keeps only the references.
  EXPECT_EQ(movie_nfo_with_fields(lantern(), "B", NfoFieldList{}),
            decl + "<movie>\n" + refs + "</movie>\n");
}

TEST(NfoWriter, ValuesAreWrittenAsGiven) {
  Candidate c;
  c.title = "   ";
  c.plot = "";
  c.imdb_id = "";
  c.studio = "";
  c.season = 0;
  const std::string movie = movie_nfo_with_fields(c, "", std::nullopt);
  EXPECT_THAT(lines_of(movie),
              ElementsAre(::testing::_, "<movie>\n", "  <title>   </title>\n", "  <plot></plot>\n",
                          "  <uniqueid type=\"imdb\"></uniqueid>\n", "</movie>\n"));
  EXPECT_THAT(lines_of(season_nfo_with_fields(c, std::nullopt)),
              ElementsAre(::testing::_, "<season>\n", "  <title>Season 0</title>\n",
                          "  <season>0</season>\n", "  <plot></plot>\n", "</season>\n"));
  c.media_kind = MediaKind::tv_episode();
  EXPECT_THAT(tv_episode_nfo_with_fields(c, NfoFieldList{NfoField::Season}),
              ::testing::HasSubstr("  <season>0</season>\n"));
}

TEST(NfoWriter, YearFallsBackToTheDate) {
  struct Case {
    std::optional<std::uint16_t> year;
    std::string premiered;
    std::string expected;
  };
  for (const Case& c :
       std::vector<Case>{{1999, "2004-03-12", "1999"},
                         {std::nullopt, "2004-03-12", "2004"},
                         {std::nullopt, "2004", "2004"},
                         {std::nullopt, "200", ""},
                         {std::nullopt, "04-03-2012", ""},
                         {std::nullopt, "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x94", ""}}) {
    Candidate candidate;
    candidate.year = c.year;
    candidate.premiered = c.premiered;
    EXPECT_EQ(year_string(candidate), c.expected) << c.premiered;
  }
}

TEST(NfoWriter, ShowFallbacks) {
  Candidate c = night_desk();
  c.show_tmdb_id.reset();
  c.show_imdb_id.reset();
  const std::string episode_show = tvshow_nfo_with_fields(c, std::nullopt);
  EXPECT_THAT(episode_show, ::testing::Not(::testing::HasSubstr("uniqueid")));
  c.media_kind = MediaKind::movie();
  const std::string movie_show = tvshow_nfo_with_fields(c, std::nullopt);
  EXPECT_THAT(movie_show, ::testing::HasSubstr("<uniqueid type=\"tmdb\" default=\"true\">99<"));
  EXPECT_THAT(movie_show, ::testing::HasSubstr("<uniqueid type=\"imdb\">tt9<"));

  // A present but empty show or episode title wins and is then left out.
  c.show_title = "";
  c.episode_title = "";
  EXPECT_THAT(tvshow_nfo_with_fields(c, std::nullopt),
              ::testing::Not(::testing::HasSubstr("<title>")));
  EXPECT_THAT(tv_episode_nfo_with_fields(c, std::nullopt),
              ::testing::Not(::testing::HasSubstr("<title>")));
}

TEST(NfoWriter, Escaping) {
  EXPECT_EQ(xml_escape("<>&\"'"), "&lt;&gt;&amp;&quot;&apos;");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  // Valid text, line breaks and tabs included, passes unchanged.
  EXPECT_EQ(xml_escape("Caf\xC3\xA9 \xF0\x9F\x8E\xAC\ta\nb\rc"),
            "Caf\xC3\xA9 \xF0\x9F\x8E\xAC\ta\nb\rc");
  // What XML 1.0 forbids is dropped, so the file stays readable.
  EXPECT_EQ(xml_escape(std::string("a\x01"
                                   "b\x0b"
                                   "c\x1f"
                                   "d",
                                   7) +
                       std::string(1, '\0') + "e"),
            "abcde");
  EXPECT_EQ(xml_escape("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "xyz");
  // Bytes that are not UTF-8 become the replacement character.
  EXPECT_EQ(xml_escape("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");

  Candidate c = lantern();
  c.title = "Bell\x07 & Book";
  EXPECT_THAT(movie_nfo_with_fields(c, "", NfoFieldList{NfoField::Title}),
              ::testing::HasSubstr("  <title>Bell &amp; Book</title>\n"));
}

TEST(NfoWriter, PluginKindsHaveNoHostNfo) {
  Candidate c = lantern();
  c.media_kind = MediaKind::custom("comic");
  auto legacy = write_nfo(c, "B");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(
      legacy.error().message(),
      "host write_nfo reached for plugin-declared kind `comic` — plugin candidates must route "
      "through `apply_via_plugin` → `make_nfo` JSON-RPC, not the host's NFO writer");
  auto profile = write_nfo_for_profile_apply_with_fields(c, every_field());
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(),
            "host profile NFO writer reached for plugin-declared kind `comic`");
}

}  // namespace
}  // namespace quillery::nfo
