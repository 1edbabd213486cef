/*
 * These tests pin the text that the NFO writer renders, first against stored golden files and
 * small inline documents, then by a randomised round trip through the NFO reader. Two fixed
 * candidates, a movie and a TV episode, feed most of the exact comparisons; their values are
 * chosen so that trimming, escaping and mixed-up ids show in the output. The round trip draws
 * candidates and field selections from a seeded generator, writes them, checks the text with the
 * strict tokenizer, parses it and compares the result with an independently computed expectation.
 * That expectation restates the rules of writer and reader, so a deliberate change to either has
 * to be made here too.
 */
#include "app/organise/apply/nfo_writer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/library/nfo_reader.h"
#include "base/fs/fs.h"
#include "base/text/text.h"
#include "base/xml/xml.h"

namespace quillery::nfo {
namespace {

using plugin_api::MediaKind;
using plugin_api::profile::all_nfo_fields;
using ::testing::ElementsAre;

// An unreadable file records a failure and yields empty text, so the calling test runs on and its
// own comparison fails as well.
std::string golden(std::string_view name) {
  auto text = fs::read_file(
      std::string(QUILLERY_SOURCE_DIR) + "/tests/golden/nfo/" + std::string(name), 1 << 20);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Each entry keeps its line feed, so joining entries gives the original bytes back: "a\nb\n"
// becomes "a\n" and "b\n". Text after the last line feed would be lost, hence the check that the
// scan ended exactly at the end.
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
  // A number outside 1 to the line count makes at() throw, so a golden file that became too short
  // stops the test instead of comparing against garbage.
  const auto lines = lines_of(text);
  std::string out;
  for (int n : numbers) out += lines.at(n - 1);
  return out;
}

// This is a selection holding every field, as opposed to no selection at all; the two take
// different paths in the writer yet should render the same elements.
NfoFieldList every_field() { return {all_nfo_fields().begin(), all_nfo_fields().end()}; }

// The blank actor has to vanish and "Mystery " has to lose its trailing space, while the
// apostrophe in the title and the ampersand in the plot have to be escaped. Changing a value here
// means changing the golden movie file.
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

// The title differs from the episode title, and the show ids (7, tt7) differ from the episode's
// own (99, tt9), so an element filled from the wrong member shows up in the golden comparison.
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
  // The media kind stays TV episode; clearing the number alone is enough to make the candidate
  // count as a show's record, because the writer leaves out plot, date and year when both
  // conditions hold.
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

// With an empty candidate, no selection and an empty selection must give the same bare document.
// The artwork references depend on the base name alone, so they appear in both cases for "B" and
// in neither for an empty name.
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

// A title of three spaces is not empty, so it is written untrimmed. Plot and imdb id are optionals
// that are present but empty and give empty elements, while the plain studio string gives none
// when empty. Season 0 is a real number and must not be taken for an absent one.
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
  // A set year wins over the date. "200" is too short, "04-03-2012" has a dash among its first
  // four characters, and the last case starts with bytes outside ASCII, so these three give no
  // year.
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

// An episode's own ids must not pass for those of its show, so without show ids the show document
// carries no uniqueid at all. Once the kind is movie, the same candidate's ids 99 and tt9 are used
// instead.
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

// Escaping is not idempotent: text that already reads "&amp;" is taken literally and its ampersand
// is escaped again. Some literals below are split after a hex escape because the next letter (b, c
// or d) is itself a hex digit and would be read as part of the escape.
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
  // The control character is dropped and the ampersand escaped in one value, which shows that the
  // element builders pass their values through the same escaping.
  c.title = "Bell\x07 & Book";
  EXPECT_THAT(movie_nfo_with_fields(c, "", NfoFieldList{NfoField::Title}),
              ::testing::HasSubstr("  <title>Bell &amp; Book</title>\n"));
}

// Both entry points have to return an error rather than fall back to a movie or episode document.
// The messages are compared whole, so rewording either one breaks this test.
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

// What the reader gives for a document with no fields: the constant part of
// every read-back candidate.
plugin_api::Candidate empty_read_back(bool episode) {
  plugin_api::Candidate c;
  // This must equal the stem that parse() hands to the reader, since the comparison covers the
  // external id.
  c.external_id = "stem";
  c.confidence = 1.0f;
  c.media_kind = episode ? MediaKind::tv_episode() : MediaKind::movie();
  // A parsed episode has an episode title that is present and empty, not absent; the two are
  // unequal in the final comparison.
  if (episode) c.episode_title = "";
  return c;
}

// Both a failed read and its error detail collapse into an empty result; the round trip then stops
// at its has_value check, where the trace still shows the written text.
std::optional<plugin_api::Candidate> parse(bool episode, std::string_view doc) {
  auto parsed = episode ? nfo_parse::parse_tv_episode(doc, "stem")
                        : nfo_parse::parse_movie(doc, "stem");
  if (!parsed) return std::nullopt;
  return parsed->candidate;
}

// Generated candidates for the writer-to-reader round trip.
class CandidateGenerator {
 public:
  // The seed determines the whole sequence of draws, so adding, removing or reordering draws
  // anywhere in this class changes what a previously printed seed reproduces.
  explicit CandidateGenerator(std::uint32_t seed) : rng_(seed) {}

  // Pieces that escaping, trimming and the reader's own rules could get
  // wrong: the XML specials, a CDATA end, things that look like references
  // or markup, XML and Unicode white space, non-ASCII, C0 controls (the
  // list separator U+001F among them).
  std::string text() {
    static const char* const kPieces[] = {
        "a",      "Tom",       " ",      "  ",        "\t",          "\n",
        "\r\n",   "&",         "&amp;",  "&nbsp;",    "&#233;",      "<",
        ">",      "<b>",       "]]>",    "<![CDATA[", "\"",          "'",
        ";",      "<!--",      "-->",    "\xC3\xA9",  "\xE6\x97\xA5", "\xF0\x9F\x8E\xAC",
        "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\x01", "\x1F",       "tt0133093",
        "2004",   "uniqueid",  "</title>"};
    std::string out;
    // Zero pieces is a deliberate outcome, about one in six, so that empty values are common.
    // Joined pieces can also form new sequences that no single piece contains.
    const std::uint64_t pieces = pick(0, 5);
    for (std::uint64_t i = 0; i < pieces; ++i) out += kPieces[pick(0, std::size(kPieces) - 1)];
    return out;
  }
  // One in four is absent. A present value can still be empty, which the writer treats differently
  // from an absent one.
  std::optional<std::string> maybe_text() {
    if (pick(0, 3) == 0) return std::nullopt;
    return text();
  }
  std::vector<std::string> list() {
    std::vector<std::string> out(pick(0, 3));
    for (std::string& entry : out) entry = text();
    return out;
  }
  template <typename T>
  std::optional<T> maybe_number() {
    // Zero and the largest value get a case of their own because a uniform draw over a 32-bit type
    // would almost never hit them. The cast in the default case loses nothing, as the draw is
    // bounded by the maximum of T.
    switch (pick(0, 3)) {
      case 0:
        return std::nullopt;
      case 1:
        return T{0};
      case 2:
        return std::numeric_limits<T>::max();
      default:
        return static_cast<T>(pick(0, std::numeric_limits<T>::max()));
    }
  }
  // The fixed dates make the year fallback frequent: the first yields 2004, and "0999" yields 999
  // with its leading zero gone. Random text mostly yields no year.
  std::string premiered() {
    switch (pick(0, 2)) {
      case 0:
        return "2004-03-12";
      case 1:
        return "0999";
      default:
        return text();
    }
  }

  // Members not set here, such as the show ids, keep their defaults, and expected_read_back does
  // not predict them. A member added here needs a matching line there.
  plugin_api::Candidate candidate(bool episode) {
    plugin_api::Candidate c;
    c.media_kind = episode ? plugin_api::MediaKind::tv_episode() : plugin_api::MediaKind::movie();
    c.title = text();
    c.premiered = premiered();
    c.runtime = text();
    c.director = text();
    c.studio = text();
    c.actors = list();
    c.tags = list();
    c.plot = maybe_text();
    c.mpaa_rating = maybe_text();
    c.show_title = maybe_text();
    c.episode_title = maybe_text();
    c.year = maybe_number<std::uint16_t>();
    c.season = maybe_number<std::uint8_t>();
    c.episode = maybe_number<std::uint8_t>();
    c.tmdb_id = maybe_number<std::uint32_t>();
    c.imdb_id = maybe_text();
    return c;
  }

  // None (every element), or a random set of fields.
  std::optional<plugin_api::profile::NfoFieldList> fields() {
    if (pick(0, 1) == 0) return std::nullopt;
    plugin_api::profile::NfoFieldList set;
    for (auto f : plugin_api::profile::all_nfo_fields()) {
      // Each field is kept with a chance of two in three, so sets of any size can occur, the empty
      // one included.
      if (pick(0, 2) != 0) set.insert(f);
    }
    return set;
  }

  // Both ends are inclusive and lo must not exceed hi, which is why the index into kPieces is
  // bounded by its size less one.
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }

 private:
  std::mt19937 rng_;
};

// A value as it can come back: XML has no way to carry C0 controls (the
// writer drops them) and the reader trims white space.
std::string carried(std::string_view v) {
  std::string kept;
  for (char ch : v) {
    // Plain char may be signed, and then the bytes of non-ASCII characters would compare as
    // negative and be dropped with the controls.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r') kept.push_back(ch);
  }
  // Trimming has to come after the controls are dropped: in "\x01 a" the space becomes leading
  // white space only once the control is gone.
  return std::string(text::trim(kept));
}
// Absent, empty and blank all come back as absent. The writer does emit an empty element for a
// present empty text, but the reader is expected to give no value for it.
std::optional<std::string> carried_non_empty(const std::optional<std::string>& v) {
  if (!v || carried(*v).empty()) return std::nullopt;
  return carried(*v);
}
std::vector<std::string> carried_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (!carried(e).empty()) out.push_back(carried(e));
  }
  return out;
}

// What the reader must give back for what the writer wrote from `c` with
// `fields` (none: every element).
plugin_api::Candidate expected_read_back(const plugin_api::Candidate& c, bool episode,
                                         const std::optional<plugin_api::profile::NfoFieldList>& fields) {
  using F = plugin_api::profile::NfoField;
  auto on = [&](F f) { return !fields || fields->contains(f); };
  plugin_api::Candidate want = empty_read_back(episode);
  // For an episode a present episode title replaces the title even when it is empty; the plain
  // title serves when the episode title is absent.
  const std::string& title = episode && c.episode_title ? *c.episode_title : c.title;
  if (on(F::Title)) want.title = carried(title);
  if (on(F::Premiered)) want.premiered = carried(c.premiered);
  if (on(F::Runtime)) want.runtime = carried(c.runtime);
  if (on(F::Director)) want.director = carried(c.director);
  if (on(F::Studio)) want.studio = carried(c.studio);
  if (on(F::Actors)) want.actors = carried_entries(c.actors);
  if (on(F::Tags)) want.tags = carried_entries(c.tags);
  if (on(F::Plot)) want.plot = carried_non_empty(c.plot);
  if (on(F::Mpaa)) want.mpaa_rating = carried_non_empty(c.mpaa_rating);
  if (on(F::TmdbId)) want.tmdb_id = c.tmdb_id;
  if (on(F::ImdbId)) want.imdb_id = carried_non_empty(c.imdb_id);
  if (episode) {
    // This copies the expected title whether or not the title field was selected, so an episode
    // written without a title comes back with an empty episode title. The year is expected for
    // movies alone, hence the else branch.
    want.episode_title = want.title;
    if (on(F::ShowTitle)) want.show_title = carried_non_empty(c.show_title);
    if (on(F::Season)) want.season = c.season;
    if (on(F::Episode)) want.episode = c.episode;
  } else if (on(F::Year)) {
    // Without a year the writer takes the premiere date's first four digits.
    want.year = c.year;
    const std::string& p = c.premiered;
    // The size test must come first, because begin() + 4 is invalid for a shorter string.
    if (!want.year && p.size() >= 4 &&
        std::all_of(p.begin(), p.begin() + 4, [](char d) { return d >= '0' && d <= '9'; })) {
      // Four decimal digits give at most 9999, which fits 16 bits. The conversion is decimal, so
      // "0999" becomes 999.
      want.year = static_cast<std::uint16_t>(std::stoi(p.substr(0, 4)));
    }
  }
  // The hue is derived from the title as read back, so this has to follow the title assignment and
  // use the trimmed text, not the candidate's own.
  want.poster_hue = nfo_parse::title_hue(want.title);
  return want;
}

// The separate checks exist to name the member that differs; the whole-object comparison at the
// end covers the members not listed. None of them is fatal, so one run reports all differences of
// a round.
void expect_field_for_field(const plugin_api::Candidate& got, const plugin_api::Candidate& want) {
  EXPECT_EQ(got.title, want.title) << "title";
  EXPECT_EQ(got.premiered, want.premiered) << "premiered";
  EXPECT_EQ(got.runtime, want.runtime) << "runtime";
  EXPECT_EQ(got.director, want.director) << "director";
  EXPECT_EQ(got.studio, want.studio) << "studio";
  EXPECT_EQ(got.actors, want.actors) << "actors";
  EXPECT_EQ(got.tags, want.tags) << "tags";
  EXPECT_EQ(got.plot, want.plot) << "plot";
  EXPECT_EQ(got.mpaa_rating, want.mpaa_rating) << "mpaa";
  EXPECT_EQ(got.year, want.year) << "year";
  EXPECT_EQ(got.season, want.season) << "season";
  EXPECT_EQ(got.episode, want.episode) << "episode";
  EXPECT_EQ(got.show_title, want.show_title) << "show title";
  EXPECT_EQ(got.episode_title, want.episode_title) << "episode title";
  EXPECT_EQ(got.tmdb_id, want.tmdb_id) << "tmdb id";
  EXPECT_EQ(got.imdb_id, want.imdb_id) << "imdb id";
  EXPECT_EQ(got.external_id, want.external_id) << "external id";
  // Everything else (kind, confidence, hue, the members the reader leaves
  // alone) at once.
  EXPECT_TRUE(got == want) << "another member differs";
}

// What the writer writes, the reader reads back, field for field. Rerun a
// failure with QUILLERY_TEST_SEED set to the seed it prints.
TEST(NfoRoundTrip, WhatTheWriterWritesReadsBack) {
  std::uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("QUILLERY_TEST_SEED")) {
    // Text that does not start with a number parses as 0, which is still a valid, repeatable seed.
    seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
  }
  SCOPED_TRACE("seed " + std::to_string(seed));
  CandidateGenerator gen(seed);
  // The loop ends after the first failing round, so the output holds the trace of one document
  // rather than hundreds.
  for (int round = 0; round < 400 && !::testing::Test::HasFailure(); ++round) {
    // Even rounds are movies and odd rounds episodes, 200 of each in a full run.
    const bool episode = round % 2 == 1;
    const plugin_api::Candidate c = gen.candidate(episode);
    const auto fields = gen.fields();
    std::string written;
    if (fields) {
      auto text = nfo::write_nfo_for_profile_apply_with_fields(c, *fields);
      ASSERT_TRUE(text.has_value());
      written = *text;
    } else {
      // A random base name puts awkward characters into a movie's artwork references. The
      // expectation has no counterpart for them, so they must neither break the XML nor change
      // what is read back.
      auto text = nfo::write_nfo(c, gen.text());
      ASSERT_TRUE(text.has_value());
      written = *text;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", written:\n" + written);
    // The text is well-formed XML by the strict reader too.
    xml::StrictTokenizer strict(written);
    // The tokenizer reports errors as it goes, so the whole document must be consumed to the end
    // event before it counts as well-formed.
    for (;;) {
      auto event = strict.next();
      ASSERT_TRUE(event.has_value()) << event.error().message();
      if (event->kind == xml::EventKind::Eof) break;
    }
    const auto got = parse(episode, written);
    ASSERT_TRUE(got.has_value());
    expect_field_for_field(*got, expected_read_back(c, episode, fields));
  }
}

}  // namespace
}  // namespace quillery::nfo
