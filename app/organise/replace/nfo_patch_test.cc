/*
 * Checks the patch by comparing whole output texts, so a misplaced space or line break fails as
 * surely as a wrong value. One fixed candidate is patched into small NFO strings from a table and
 * into a golden file. Cases that must succeed go through patch(), while the failure tests call
 * patch_nfo_fields themselves to read the error. A last test runs each field once to prove that
 * its patterns compile.
 */
#include "app/organise/replace/nfo_patch.h"

#include <gtest/gtest.h>

#include "base/fs/fs.h"

namespace quillery::replace {
namespace {

using plugin_api::MediaKind;

// An unreadable file fails the test here by name, and the empty string lets the test run on to its
// end.
std::string golden(std::string_view name) {
  auto text = fs::read_file(
      std::string(QUILLERY_SOURCE_DIR) + "/tests/golden/replace/" + std::string(name), 1 << 20);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Some values are there to test the rendering: the "&" in the plot must come out as "&amp;", and
// the blank second actor must be dropped, so three names give two actor elements. Fields such as
// the director are left unset.
Candidate working(MediaKind kind = MediaKind::movie()) {
  Candidate c;
  c.title = "Heat";
  c.media_kind = kind;
  c.year = 1995;
  c.premiered = "1995-12-15";
  c.plot = std::string("A crew & a cop.");
  c.actors = {"Al Pacino", " ", "Robert De Niro"};
  c.tags = {"Crime", "Drama"};
  c.tmdb_id = 949;
  c.imdb_id = std::string("tt0113277");
  return c;
}

// The message after EXPECT_TRUE is evaluated only when the check fails, so error() is not called
// on a success. value_or then gives the comparison in the caller something to work with.
std::string patch(std::string_view text, NfoFieldSet fields, const Candidate& c = working()) {
  auto out = patch_nfo_fields(text, c, fields);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Only the plot is patched, so the rest of the golden pair has to come through byte for byte.
TEST(NfoPatch, WorkedExampleIsByteExact) {
  EXPECT_EQ(patch(golden("plot_patch_before.nfo"), {NfoField::Plot}),
            golden("plot_patch_after.nfo"));
}

// The candidate is a movie and the text an episode, so with even one field in the set this would
// be refused for want of "</movie>".
TEST(NfoPatch, EmptyPatchSetKeepsTheTextEvenWithAnotherRoot) {
  const std::string text = "<episodedetails><plot>x</plot></episodedetails>";
  EXPECT_EQ(patch(text, {}), text);
}

TEST(NfoPatch, ReplacesEveryElementOfTheField) {
  // The kind belongs to the candidate and decides which root tag is looked for, so it has to agree
  // with the root of the input.
  struct Case {
    const char* name;
    std::string input;
    NfoFieldSet fields;
    MediaKind kind;
    std::string expected;
  };
  // Two effects explain the odd-looking white space. A cut takes the white space after the
  // element, so in the first case the studio lands on the first actor's indentation. When the cut
  // element was the last one, its own two spaces remain with no line break after them; the patch
  // adds one, which leaves a line of two spaces, as in the tags case.
  const Case cases[] = {
      {"three actors with children",
       "<movie>\n  <title>Heat</title>\n  <actor>\n    <name>A</name>\n    <role>R</role>\n  "
       "</actor>\n  <actor><name>B</name><thumb>t.jpg</thumb></actor>\n  <actor><name>C</name>"
       "</actor>\n  <studio>S</studio>\n</movie>\n",
       {NfoField::Actors},
       MediaKind::movie(),
       "<movie>\n  <title>Heat</title>\n  <studio>S</studio>\n  <actor><name>Al "
       "Pacino</name></actor>\n  <actor><name>Robert De Niro</name></actor>\n</movie>\n"},
      {"tags then genres",
       "<movie>\n  <genre>Old</genre>\n  <title>Heat</title>\n  <tag>t</tag>\n</movie>\n",
       {NfoField::Tags},
       MediaKind::movie(),
       // The tag was last: its indentation stays before the closing tag.
       "<movie>\n  <title>Heat</title>\n  \n  <tag>Crime</tag>\n  <tag>Drama</tag>\n  "
       "<genre>Crime</genre>\n  <genre>Drama</genre>\n</movie>\n"},
      {"premiered on a movie",
       "<movie>\n  <premiered>1</premiered>\n  <aired>2</aired>\n  <title>Heat</title>\n</movie>\n",
       {NfoField::Premiered},
       MediaKind::movie(),
       "<movie>\n  <title>Heat</title>\n  <premiered>1995-12-15</premiered>\n</movie>\n"},
      {"premiered on an episode",
       "<episodedetails>\n  <aired>2</aired>\n  <title>Heat</title>\n</episodedetails>\n",
       {NfoField::Premiered},
       MediaKind::tv_episode(),
       "<episodedetails>\n  <title>Heat</title>\n  <aired>1995-12-15</aired>\n  "
       "<premiered>1995-12-15</premiered>\n</episodedetails>\n"},
      {"element names ignore case",
       "<movie>\n  <Plot>Old</PLOT>\n  <title>Heat</title>\n</movie>\n",
       {NfoField::Plot},
       MediaKind::movie(),
       "<movie>\n  <title>Heat</title>\n  <plot>A crew &amp; a cop.</plot>\n</movie>\n"},
      {"uniqueid quoting",
       "<movie>\n  <uniqueid type='TMDB'>1</uniqueid>\n  <uniqueid default=\"true\" type = "
       "\"tmdb\">2</uniqueid>\n  <uniqueid type=\"imdb\">tt1</uniqueid>\n</movie>\n",
       {NfoField::TmdbId},
       MediaKind::movie(),
       "<movie>\n  <uniqueid type=\"imdb\">tt1</uniqueid>\n  <uniqueid type=\"tmdb\" "
       "default=\"true\">949</uniqueid>\n</movie>\n"},
      {"text after the root stays",
       "<movie>\n  <title>Old</title>\n</movie>\n<!-- written by another tool -->\n\n",
       {NfoField::Title},
       MediaKind::movie(),
       "<movie>\n  \n  <title>Heat</title>\n</movie>\n<!-- written by another tool -->\n\n"},
      {"the last element leaves its indentation",
       "<movie>\n  <title>Heat</title>\n  <plot>x</plot></movie>",
       {NfoField::Plot},
       MediaKind::movie(),
       "<movie>\n  <title>Heat</title>\n  \n  <plot>A crew &amp; a cop.</plot>\n</movie>"},
      // A self-closing element is removed whole instead of eating everything
      // up to a later closing tag.
      {"self-closing plot",
       "<movie>\n  <plot/>\n  <title>Heat</title>\n  <set><plot>inner</plot></set>\n</movie>\n",
       {NfoField::Plot},
       MediaKind::movie(),
       "<movie>\n  <title>Heat</title>\n  <set></set>\n  <plot>A crew &amp; a cop.</plot>\n"
       "</movie>\n"},
      {"self-closing uniqueid",
       "<movie>\n  <uniqueid type=\"tmdb\" />\n  <title>Heat</title>\n</movie>\n",
       {NfoField::TmdbId},
       MediaKind::movie(),
       "<movie>\n  <title>Heat</title>\n  <uniqueid type=\"tmdb\" "
       "default=\"true\">949</uniqueid>\n</movie>\n"},
      // An element whose name only begins with the field's name stays.
      {"title-sort is kept",
       "<movie>\n  <title-sort>Heat, The</title-sort>\n  <title>Old</title>\n  "
       "<titlex/>\n</movie>\n",
       {NfoField::Title},
       MediaKind::movie(),
       "<movie>\n  <title-sort>Heat, The</title-sort>\n  <titlex/>\n  "
       "<title>Heat</title>\n</movie>\n"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the others; the name tells which
  // row it was.
  for (const Case& test : cases) {
    EXPECT_EQ(patch(test.input, test.fields, working(test.kind)), test.expected) << test.name;
  }
}

TEST(NfoPatch, RootMismatchAndPluginKindsFail) {
  // The start tag fits but the closing tag is in capitals, and the search for the closing tag
  // heeds case even though element removal does not.
  auto upper = patch_nfo_fields(std::string(kHead) + "<movie>\n  <plot>x</plot>\n</MOVIE>\n",
                                working(), {NfoField::Plot});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "replace blocked: on-disk NFO root changed; reopen Compare");

  // A movie candidate against an episode's NFO: there is no "</movie>" to insert before.
  auto other =
      patch_nfo_fields("<episodedetails>\n</episodedetails>\n", working(), {NfoField::Plot});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "replace blocked: on-disk NFO root changed; reopen Compare");

  // The root here would fit a movie, so the error comes from the candidate's kind alone.
  auto custom =
      patch_nfo_fields("<movie></movie>", working(MediaKind::custom("x")), {NfoField::Plot});
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error().message(),
            "replace blocked: selective Replace is not supported for this media kind yet");
}

TEST(NfoPatch, EveryFieldPatternCompiles) {
  // Counts from 0 to ImdbId, which works while the enumerators run without gaps and ImdbId is the
  // last. A field added after it needs a new bound here, or it goes untested.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(NfoField::ImdbId); ++i) {
    const NfoField field = static_cast<NfoField>(i);
    // Each field removes its own element and keeps an unrelated one.
    auto out = patch_nfo_fields("<movie>\n  <keep>k</keep>\n</movie>\n", working(), {field});
    // Stops the test on a failure, because the next line dereferences the result. Fields the
    // candidate leaves unset must pass too.
    ASSERT_TRUE(out) << enumerator_name(field) << ": " << out.error().message();
    EXPECT_NE(out->find("<keep>k</keep>"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillery::replace
