/*
 * Checks how NFO XML becomes metadata, from the lowest step up: the paths tried for a video, the
 * field map a document gives, the id picked from that map, and the candidate the movie and episode
 * parsers build. The ReadFields tests mostly go through fields_of and the ParseNfo table through
 * parse and empty_read_back; both compare whole results, so a field too many fails like a missing
 * one. The ParseAppliedNfo tests write files into a TempTree and pass just the video path, so what
 * lies in the tree at the moment of the call decides the result.
 */
#include "app/library/nfo_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/library/test_tree.h"

namespace quillery::nfo_parse {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

using library::testing::TempTree;

// A reader error is recorded as a failure and an empty map returned, so the caller's own
// comparison still runs. ASSERT_TRUE is no option here: it returns without a value, which a
// function with a result does not allow.
FieldMap fields_of(std::string_view doc, std::string_view root = "movie") {
  auto map = read_fields(doc, root);
  EXPECT_TRUE(map.has_value()) << (map ? "" : map.error().message());
  return map ? *map : FieldMap{};
}

// The order is the priority. Duplicates stay: movie.mkv lists movie.nfo twice. The third path
// appears when cutting "-part" and its digits leaves a name, so "-part1" alone gets none, and
// neither does "Film.Part2", where a dot stands in place of the hyphen. A path without a file
// name, or one that is not valid UTF-8, gives an empty list.
TEST(CandidateNfoPaths, StemNfoThenMovieNfoThenTheWholeTitleOfAPart) {
  struct Case {
    const char* video;
    std::vector<std::string> paths;
  } cases[] = {
      {"/m/Film.mkv", {"/m/Film.nfo", "/m/movie.nfo"}},
      {"/m/movie.mkv", {"/m/movie.nfo", "/m/movie.nfo"}},
      {"/m/Film", {"/m/Film.nfo", "/m/movie.nfo"}},
      {"/m/Name (2024)-part2.mkv",
       {"/m/Name (2024)-part2.nfo", "/m/movie.nfo", "/m/Name (2024).nfo"}},
      {"/m/Show - S01E02-part01.avi",
       {"/m/Show - S01E02-part01.nfo", "/m/movie.nfo", "/m/Show - S01E02.nfo"}},
      {"/m/-part1.mkv", {"/m/-part1.nfo", "/m/movie.nfo"}},
      {"/m/Film.Part2.mkv", {"/m/Film.Part2.nfo", "/m/movie.nfo"}},
      {"/m/bad\xff.mkv", {}},
      {"/", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_nfo_paths(c.video), c.paths) << c.video;
}

// The first title with text wins, so the empty one is passed over and "Second" is ignored. Text
// around a comment is joined ("A" and "B" give "AB"), CDATA is taken literally, and &nbsp;, which
// XML does not define, stays as written. A name counts only inside an actor: "Nobody" and the name
// in the set leave no trace, while the overview in that same set is kept.
TEST(ReadFields, TextReferencesListsAndFirstValues) {
  const FieldMap map = fields_of(
      "<?xml version=\"1.0\"?>\n<!-- before -->\n<movie>\n"
      "  <title></title>\n  <title> Tom &amp; Jerry </title>\n  <title>Second</title>\n"
      "  <plot>A<!-- gap -->B<![CDATA[ <i>&amp;</i> ]]>C</plot>\n"
      "  <studio>caf&#233; caf&#xE9; &nbsp;</studio>\n"
      "  <actor>\n    <name>  Ana  </name>\n    <role>Lead</role>\n  </actor>\n"
      "  <name>Nobody</name>\n"
      "  <genre>Drama</genre><genre>  </genre><genre>War</genre>\n"
      "  <set><name>ignored</name><overview>deep</overview></set>\n"
      "  <empty/>\n"
      "</movie>\n<title>after the root</title>\n");
  // ElementsAre fixes the key order and also that nothing else is in the map, so the empty element
  // must leave no entry. The blank genre is dropped before joining; otherwise two separators would
  // stand between Drama and War.
  EXPECT_THAT(map, ElementsAre(Pair("actors", "Ana"), Pair("genres", "Drama\x1fWar"),
                               Pair("overview", "deep"), Pair("plot", "AB <i>&amp;</i> C"),
                               Pair("role", "Lead"),
                               Pair("studio", "caf\xC3\xA9 caf\xC3\xA9 &nbsp;"),
                               Pair("title", "Tom & Jerry")));
}

// Some literals are split, as in "Sci\x1F" "Fi", because a hex escape takes every hex digit after
// it and would swallow the F. The filter covers attributes as well: the type "a\x1Fb" ends up in
// the key "uniqueid:ab". Tab is a control character XML allows, so it survives in the title.
TEST(ReadFields, CharactersXmlForbidsAreDropped) {
  // A raw unit separator would split one entry in two; other C0 controls and
  // U+FFFE/U+FFFF mean nothing in a value either.
  const FieldMap map = fields_of(
      "<movie><genre>Sci\x1F" "Fi</genre><genre>War</genre>"
      "<actor><name>A\x1F" "B\x01</name></actor><title>T\x0B\xEF\xBF\xBEx\tz</title>"
      "<uniqueid type=\"a\x1F" "b\">7</uniqueid></movie>");
  EXPECT_THAT(map, ElementsAre(Pair("actors", "AB"), Pair("genres", "SciFi\x1fWar"),
                               Pair("title", "Tx\tz"), Pair("uniqueid:ab", "7")));
}

// Unlike titles, a repeated type keeps its last value: tvdb ends as 8, not 7. An entry needs both
// a type and text. The default mark needs no text, though: the empty imdb element leaves no
// "uniqueid:imdb" but still takes "_default" over from tmdb, so "_default" can name a type the map
// does not hold.
TEST(ReadFields, UniqueIdTypesAndDefaults) {
  const FieldMap map = fields_of(
      "<movie>"
      "<uniqueid type=\"tmdb\" default=\"true\">42</uniqueid>"
      "<uniqueid type=\"tvdb\" default=\"TRUE\">7</uniqueid>"
      "<uniqueid type=\"tvdb\">8</uniqueid>"
      "<uniqueid>no type</uniqueid>"
      "<uniqueid type=\"imdb\" default=\"1\"></uniqueid>"
      "<uniqueid type=\"x\"/>"
      "</movie>");
  EXPECT_THAT(map, ElementsAre(Pair("uniqueid:_default", "imdb"), Pair("uniqueid:tmdb", "42"),
                               Pair("uniqueid:tvdb", "8")));
}

// A different root is not an error but an empty map. Input that ends within text is tolerated, and
// the unfinished plot is left out. Input that ends within markup is an error, and so are a wrong
// end tag and a reference to a character XML forbids, even when a complete title came before.
TEST(ReadFields, RootRulesAndReaderErrors) {
  EXPECT_TRUE(fields_of("<tvshow><title>T</title></tvshow>").empty());
  // A nested element named like the root ends the reading.
  EXPECT_THAT(fields_of("<movie><a><movie><b>1</b></movie></a><c>2</c></movie>"),
              ElementsAre(Pair("b", "1")));
  // Truncated after some text: what was read so far.
  EXPECT_THAT(fields_of("<movie><title>T</title><plot>cut of"), ElementsAre(Pair("title", "T")));
  for (const char* bad : {"<movie><title>Tom &#1; Jerry</title></movie>",
                          "<movie><title>T</plot></movie>", "<movie><title>T</title><pl",
                          "<movie><plot><![CDATA[never closed</plot></movie>"}) {
    // Calls read_fields directly, since fields_of would record the expected error as a test
    // failure.
    EXPECT_FALSE(read_fields(bad, "movie").has_value()) << bad;
  }
}

// Types tmdb and imdb are passed over, even as the default. A default naming another type with a
// value decides; if it names tmdb or a type that is not in the map, the choice falls back to
// counting the other types: none gives None, one gives Found, more give Several. The "_default"
// entry itself must not be counted, or the last case would be Several instead of Found.
TEST(PickPluginUniqueId, DefaultThenTheOnlyOtherType) {
  using K = PluginUniqueId::Kind;
  struct Case {
    FieldMap map;
    K kind;
    const char* value;
  } cases[] = {
      {{{"uniqueid:tvdb", "7"}, {"uniqueid:tmdb", "1"}}, K::Found, "7"},
      {{{"uniqueid:tvdb", "7"}, {"uniqueid:anidb", "9"}}, K::Several, ""},
      {{{"uniqueid:tvdb", "7"}, {"uniqueid:anidb", "9"}, {"uniqueid:_default", "anidb"}},
       K::Found,
       "9"},
      {{{"uniqueid:tvdb", "7"}, {"uniqueid:anidb", "9"}, {"uniqueid:_default", "tmdb"}},
       K::Several,
       ""},
      {{{"uniqueid:tmdb", "1"}, {"uniqueid:imdb", "tt1"}}, K::None, ""},
      {{{"uniqueid:_default", "gone"}, {"uniqueid:tvdb", "7"}}, K::Found, "7"},
  };
  for (const Case& c : cases) {
    PluginUniqueId got = pick_plugin_uniqueid(c.map);
    EXPECT_EQ(got.kind, c.kind);
    // The value is filled for Found alone; None and Several leave it empty.
    EXPECT_EQ(got.value, c.value);
  }
}

// The whole text must be a number in range, with at most one plus sign. 70000 is above 65535, the
// most 16 bits hold, and "2004-05" is refused instead of being cut to 2004. A bad number costs its
// own field, not the document: parsing still succeeds.
TEST(ParseMovie, NumbersAndExternalId) {
  struct Case {
    const char* year;
    std::optional<std::uint16_t> expected;
  } cases[] = {{"2004", 2004},       {"+2004", 2004},         {"2004-05", std::nullopt},
               {"-1", std::nullopt}, {"70000", std::nullopt}, {"++1", std::nullopt}};
  for (const Case& c : cases) {
    auto parsed = parse_movie(std::string("<movie><year>") + c.year + "</year></movie>", "stem");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->candidate.year, c.expected) << c.year;
    // Without a uniqueid the stem passed by the caller becomes the external id.
    EXPECT_EQ(parsed->candidate.external_id, "stem");
  }
  auto episode = parse_tv_episode(
      "<episodedetails><title>Pilot</title><season>256</season><episode>3</episode>"
      "<genre>Drama</genre><director>D</director><uniqueid type=\"tvdb\">99</uniqueid>"
      "</episodedetails>",
      "stem");
  ASSERT_TRUE(episode.has_value());
  // 256 is out of range for a season, so the field stays unset, while the episode number beside it
  // is kept.
  EXPECT_EQ(episode->candidate.season, std::nullopt);
  EXPECT_EQ(episode->candidate.episode, 3);
  EXPECT_EQ(episode->candidate.episode_title, "Pilot");
  EXPECT_THAT(episode->candidate.tags, ElementsAre("Drama"));
  EXPECT_EQ(episode->candidate.director, "D");
  // The tvdb id is the one type besides tmdb and imdb, so it takes the place of the stem.
  EXPECT_EQ(episode->candidate.external_id, "99");
  EXPECT_EQ(episode->candidate.media_kind, plugin_api::MediaKind::tv_episode());
  // The keys tell what the document held, not what could be converted: "season" is listed although
  // 256 gave no value.
  EXPECT_THAT(episode->keys,
              ElementsAre("director", "episode", "genres", "season", "title", "uniqueid:tvdb"));
}

// What the parsers give for a document with no fields: the constant part of
// every read-back candidate.
plugin_api::Candidate empty_read_back(bool episode) {
  plugin_api::Candidate c;
  c.external_id = "stem";
  c.confidence = 1.0f;
  c.media_kind = episode ? plugin_api::MediaKind::tv_episode() : plugin_api::MediaKind::movie();
  // An episode without a title carries an empty string here, not an absent value; a movie leaves
  // the member unset. The two compare unequal.
  if (episode) c.episode_title = "";
  return c;
}

// Uses the same stem that empty_read_back puts in external_id. A parse failure becomes nullopt,
// which is unequal to any expected candidate, so the table needs no separate check for success.
std::optional<plugin_api::Candidate> parse(bool episode, std::string_view doc) {
  auto parsed = episode ? parse_tv_episode(doc, "stem") : parse_movie(doc, "stem");
  if (!parsed) return std::nullopt;
  return parsed->candidate;
}

// Files as media servers, TV managers, scrapers and people write them.
TEST(ParseNfo, FilesOtherProgramsAndPeopleWrite) {
  using plugin_api::Candidate;
  // Each case states just its difference from an empty read-back, so a parser that sets one more
  // member than `expect` does fails the comparison.
  struct Case {
    const char* what;
    bool episode;
    // Several documents sit on a boundary. 4294967296 is one more than 32 bits hold, and the bad
    // tmdbid is not replaced by the tmdbId of 7 after it. An id counts as an IMDb id with "tt" and
    // seven digits, but not with six digits or with a letter after them. "& Aunty Donna;" has an
    // ampersand and a semicolon like a reference, yet stays as text, while &amp; in the same plot
    // is decoded.
    std::string doc;
    std::function<void(Candidate&)> expect;  // applied to empty_read_back()
  } cases[] = {
      {"a title in CDATA", false, "<movie><title><![CDATA[Up]]></title></movie>",
       [](Candidate& c) { c.title = "Up"; }},
      {"a plot in CDATA, as written", false,
       "<movie>\n  <plot>\n    <![CDATA[ Carl & <i>Russell</i> fly &amp; land. ]]>\n  </plot>\n"
       "  <outline><![CDATA[Short]]></outline>\n</movie>",
       [](Candidate& c) { c.plot = "Carl & <i>Russell</i> fly &amp; land."; }},
      {"an episode with its people, genres and only an air date", true,
       "<episodedetails><title>Pilot</title><aired>2008-01-20</aired>"
       "<director>Vince</director><studio>AMC</studio>"
       "<genre>Drama</genre><genre>Crime</genre></episodedetails>",
       [](Candidate& c) {
         // The title of an episode fills two members, title and episode_title. The air date serves
         // as premiered because no premiered element is present.
         c.title = "Pilot";
         c.episode_title = "Pilot";
         c.premiered = "2008-01-20";
         c.director = "Vince";
         c.studio = "AMC";
         c.tags = {"Drama", "Crime"};
       }},
      {"an episode's premiered wins over its air date", true,
       "<episodedetails><aired>2008-01-21</aired><premiered>2008-01-20</premiered>"
       "</episodedetails>",
       [](Candidate& c) { c.premiered = "2008-01-20"; }},
      {"a movie is not dated by aired", false, "<movie><aired>2008-01-20</aired></movie>",
       [](Candidate&) {}},
      {"tmdbid", false, "<movie><tmdbid>603</tmdbid></movie>",
       [](Candidate& c) { c.tmdb_id = 603; }},
      {"tmdbId in an episode", true, "<episodedetails><tmdbId> 62085 </tmdbId></episodedetails>",
       [](Candidate& c) { c.tmdb_id = 62085; }},
      {"a tmdbid that is no 32-bit number", false,
       "<movie><tmdbid>4294967296</tmdbid><tmdbId>7</tmdbId></movie>", [](Candidate&) {}},
      {"imdbid", false, "<movie><imdbid>tt0133093</imdbid></movie>",
       [](Candidate& c) { c.imdb_id = "tt0133093"; }},
      {"imdbId", true, "<episodedetails><imdbId>tt0959621</imdbId></episodedetails>",
       [](Candidate& c) { c.imdb_id = "tt0959621"; }},
      {"an id of the IMDb form", false, "<movie><id>tt0133093</id></movie>",
       [](Candidate& c) { c.imdb_id = "tt0133093"; }},
      {"a number id", false, "<movie><id>603</id></movie>", [](Candidate&) {}},
      {"an id of six digits", true, "<episodedetails><id>tt013309</id></episodedetails>",
       [](Candidate&) {}},
      {"an id with a letter after the digits", false, "<movie><id>tt0133093x</id></movie>",
       [](Candidate&) {}},
      {"uniqueids win over the older elements", false,
       "<movie><tmdbid>2</tmdbid><id>tt2222222</id><imdbid>tt3333333</imdbid>"
       "<uniqueid type=\"tmdb\">1</uniqueid><uniqueid type=\"imdb\">tt1111111</uniqueid></movie>",
       [](Candidate& c) {
         // Position does not decide: the uniqueids come last in the document and still beat
         // tmdbid, id and imdbid.
         c.tmdb_id = 1;
         c.imdb_id = "tt1111111";
       }},
      {"a uniqueid of one type leaves the other to the older element", false,
       "<movie><uniqueid type=\"imdb\">tt1111111</uniqueid><tmdbid>2</tmdbid></movie>",
       [](Candidate& c) {
         // The fallback works for each id on its own, so an imdb uniqueid does not stop tmdbid
         // from being used.
         c.tmdb_id = 2;
         c.imdb_id = "tt1111111";
       }},
      {"a bare ampersand in a plot", false,
       "<movie><plot>In Films & Aunty Donna; R&D &amp; more</plot></movie>",
       [](Candidate& c) { c.plot = "In Films & Aunty Donna; R&D & more"; }},
      {"a bare ampersand in a title", true,
       "<episodedetails><title>Law & Order</title></episodedetails>",
       [](Candidate& c) {
         c.title = "Law & Order";
         c.episode_title = "Law & Order";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Candidate want = empty_read_back(c.episode);
    c.expect(want);
    // The hue follows from the title, so it has to be computed after `expect` has set it; computed
    // earlier, it would be 341, the hue of an empty title, in every case.
    want.poster_hue = title_hue(want.title);
    EXPECT_EQ(parse(c.episode, c.doc), want);
  }
}

// Compares the full candidate, the raw text and the field names for one complete movie. The
// apostrophe in the name is on purpose: it is plain in the file names but written as &apos; in the
// XML, so a missed decoding shows up in the title.
TEST(ParseAppliedNfo, WrittenMovieReadsBackExactly) {
  TempTree tree;
  const std::string base = "The Lantern's Edge (2004)";
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<movie>\n"
      "  <title>The Lantern&apos;s Edge</title>\n  <year>2004</year>\n"
      "  <premiered>2004-03-12</premiered>\n  <runtime>98</runtime>\n"
      "  <plot>A keeper &amp; his light.</plot>\n  <director>Director One</director>\n"
      "  <actor><name>Actor A</name></actor>\n  <actor><name>Actor B</name></actor>\n"
      "  <uniqueid type=\"tmdb\" default=\"true\">4242</uniqueid>\n"
      "  <uniqueid type=\"imdb\">tt0000042</uniqueid>\n"
      "  <poster>The Lantern&apos;s Edge (2004)-poster.jpg</poster>\n"
      "  <thumb>The Lantern&apos;s Edge (2004)-poster.jpg</thumb>\n"
      "  <fanart>The Lantern&apos;s Edge (2004)-fanart.jpg</fanart>\n"
      "  <tag>Drama</tag>\n  <tag>Mystery</tag>\n  <genre>Drama</genre>\n  <genre>Mystery</genre>\n"
      "</movie>\n";
  tree.write("Movies/" + base + "/" + base + ".nfo", text);
  const std::string poster = tree.write("Movies/" + base + "/" + base + "-poster.jpg");
  const std::string fanart = tree.write("Movies/" + base + "/" + base + "-fanart.jpg");
  const std::string video = tree.write("Movies/" + base + "/" + base + ".mkv");

  auto applied = parse_applied_nfo_with_fields(video);
  ASSERT_TRUE(applied.has_value());
  plugin_api::Candidate expected;
  expected.id = "nfo:" + base;
  expected.provider_id = "nfo";
  expected.provider_name = "Applied (from .nfo)";
  // The document has only tmdb and imdb ids, which go to their own members, so external_id falls
  // back to the stem.
  expected.external_id = base;
  expected.title = "The Lantern's Edge";
  expected.premiered = "2004-03-12";
  expected.runtime = "98";
  expected.director = "Director One";
  expected.actors = {"Actor A", "Actor B"};
  // Both values stand in the document twice, as tag and as genre, but are expected once.
  expected.tags = {"Drama", "Mystery"};
  expected.cover_url = "local-applied:" + fanart;
  expected.poster_url = "local-applied:" + poster;
  expected.confidence = 1.0f;
  expected.poster_hue = title_hue("The Lantern's Edge");
  expected.media_kind = plugin_api::MediaKind::movie();
  expected.plot = "A keeper & his light.";
  expected.year = 2004;
  expected.tmdb_id = 4242;
  expected.imdb_id = "tt0000042";
  EXPECT_EQ(applied->candidate, expected);
  EXPECT_EQ(applied->raw_text, text);
  // Names are those of the field map, so actor and genre appear as "actors" and "genres" while tag
  // keeps its name, and the default mark is listed like a field.
  EXPECT_THAT(applied->present_fields,
              ElementsAre("actors", "director", "fanart", "genres", "plot", "poster", "premiered",
                          "runtime", "tag", "thumb", "title", "uniqueid:_default", "uniqueid:imdb",
                          "uniqueid:tmdb", "year"));
}

TEST(ParseAppliedNfo, WhichFileAndWhichKind) {
  TempTree tree;
  const std::string film = tree.write("a/Film.mkv");
  tree.write("a/Film.nfo", "<movie><title>own</title></movie>");
  tree.write("a/movie.nfo", "<movie><title>shared</title></movie>");
  // Both files exist, so this shows that the NFO named after the video is preferred to movie.nfo.
  EXPECT_EQ(parse_applied_nfo(film)->title, "own");

  // Only movie.nfo: read, and its root decides the kind.
  const std::string ep = tree.write("b/Show S01E02.mkv");
  tree.write("b/movie.nfo", "<episodedetails><title>Pilot</title></episodedetails>");
  auto episode = parse_applied_nfo(ep);
  ASSERT_TRUE(episode.has_value());
  EXPECT_EQ(episode->media_kind, plugin_api::MediaKind::tv_episode());
  EXPECT_EQ(episode->episode_title, "Pilot");
  // The id comes from the video's stem, not from the name of the NFO that was read.
  EXPECT_EQ(episode->id, "nfo:Show S01E02");

  // A part of a multi-part title finds the NFO written for the whole title.
  const std::string part = tree.write("c/Name (2024)-part2.mkv");
  tree.write("c/Name (2024).nfo", "<movie><title>Name</title></movie>");
  auto whole = parse_applied_nfo(part);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->title, "Name");
  // The part suffix stays in the id although the NFO found has none, so the parts of one title
  // keep different ids.
  EXPECT_EQ(whole->id, "nfo:Name (2024)-part2");

  // No fields, a foreign root, no root at all, a forbidden character reference and a byte that is
  // not UTF-8 all end the same way: no candidate.
  struct Case {
    const char* nfo;
  } nothing[] = {{"<movie/>"},
                 {"<tvshow><title>T</title></tvshow>"},
                 {"<?xml version=\"1.0\"?><!-- only a comment -->"},
                 {"<movie><title>A &#0; B</title></movie>"},
                 {"<movie><title>bad \xff byte</title></movie>"}};
  for (const Case& c : nothing) {
    // Each round writes to the same two paths, so the NFO from the round before is replaced and
    // cannot affect this one.
    const std::string video = tree.write("d/Film.mkv");
    tree.write("d/Film.nfo", c.nfo);
    EXPECT_FALSE(parse_applied_nfo(video).has_value()) << c.nfo;
  }
  EXPECT_FALSE(parse_applied_nfo(tree.path("e/none.mkv")).has_value());
}

TEST(ParseAppliedNfo, ArtworkSearchOrder) {
  TempTree tree;
  // An episode: the show's poster wins over its own thumbnail, and stands in
  // for the missing fanart.
  const std::string ep = tree.write("Show/Season 01/Show - S01E02.mkv");
  tree.write("Show/Season 01/Show - S01E02.nfo",
             "<episodedetails><title>P</title></episodedetails>");
  const std::string show_poster = tree.write("Show/poster.jpg");
  tree.write("Show/Season 01/Show - S01E02-thumb.jpg");
  auto episode = parse_applied_nfo(ep);
  ASSERT_TRUE(episode.has_value());
  EXPECT_EQ(episode->poster_url, "local-applied:" + show_poster);
  // With no fanart the cover takes the poster that was found, here the one a folder above the
  // season.
  EXPECT_EQ(episode->cover_url, "local-applied:" + show_poster);

  // A movie with only folder.png; then its own stem poster takes over.
  const std::string movie = tree.write("M/Film.mkv");
  tree.write("M/Film.nfo", "<movie><title>F</title></movie>");
  const std::string folder_png = tree.write("M/folder.png");
  auto m1 = parse_applied_nfo(movie);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(m1->poster_url, "local-applied:" + folder_png);
  EXPECT_EQ(m1->cover_url, "local-applied:" + folder_png);
  // These files are added after the first call on purpose: the second call must look at the disk
  // again and prefer them to folder.png.
  const std::string own = tree.write("M/Film-poster.webp");
  const std::string fanart = tree.write("M/fanart.png");
  auto m2 = parse_applied_nfo(movie);
  EXPECT_EQ(m2->poster_url, "local-applied:" + own);
  EXPECT_EQ(m2->cover_url, "local-applied:" + fanart);

  // Nothing found: no references at all.
  const std::string bare = tree.write("N/Bare.mkv");
  tree.write("N/Bare.nfo", "<movie><title>B</title></movie>");
  auto m3 = parse_applied_nfo(bare);
  // The two members say "nothing" differently: the poster is absent, the cover an empty string.
  EXPECT_EQ(m3->poster_url, std::nullopt);
  EXPECT_EQ(m3->cover_url, "");
}

TEST(TitleHue, Djb2ModuloThreeSixty) {
  // No character is mixed in, so this is the start value alone: 5381 - 14 * 360 = 341. For "a" the
  // sum is 177670, which gives 190.
  EXPECT_EQ(title_hue(""), 341u);
  EXPECT_EQ(title_hue("a"), (5381u * 33u + 97u) % 360u);
  // The 32-bit type matters: the product passes 2^32 by the fourth character and wraps, and the
  // remainder is taken once at the end. A wider type, or a remainder at each step, would give
  // another hue.
  std::uint32_t h = 5381;
  for (unsigned char b : std::string("The Lantern's Edge")) h = h * 33 + b;
  EXPECT_EQ(title_hue("The Lantern's Edge"), h % 360);
}

}  // namespace
}  // namespace quillery::nfo_parse
