/*
 * Pins down how a candidate record is read from JSON, written back and refused, with the exact
 * error texts. Most tests take the minimal valid record, change one thing and run it through
 * read_candidate, then compare either the error message or the rewritten text. The rest cover the
 * positional array form, the free-form value, non-finite numbers and the local image reference
 * helpers. Tables of cases drive the two broad tests, and each case works on its own freshly
 * parsed record.
 */
#include "plugin-api/types/candidate.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::plugin_api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Bad JSON marks the test as failed without stopping it, and a default value is returned, so the
// caller never dereferences a result that holds an error.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message());
  return value ? *value : json::Value();
}

// Turns the status and out-parameter of read_into into a single result, so a test can assert on
// either the candidate or the error. Whatever was stored before a failure is dropped with the
// local.
Result<Candidate> read_candidate(const json::Value& v) {
  Candidate out;
  auto status = read_into(v, out);
  if (!status) return tl::unexpected(status.error());
  return out;
}

// The 18 members that a candidate must carry, in declaration order.
constexpr std::string_view kRequiredOnly =
    R"({"id":"tmdb:movie:949","provider_id":"tmdb","provider_name":"TMDB","external_id":"imdb:tt0113277",)"
    R"("title":"Heat","premiered":"1995-12-15","runtime":"170","director":"Michael Mann",)"
    R"("studio":"Forward Pass","maker":"","label":"","actors":["Al Pacino","Robert De Niro"],)"
    R"("tags":["Crime"],"cover_url":"https://img.example/heat.jpg","sample_urls":[],)"
    R"("confidence":0.75,"poster_hue":210,"media_kind":"movie"})";

// Parses the text anew on every call, so a test may alter the value it gets without affecting
// other cases.
json::Value required_only() { return parse(kRequiredOnly); }

// Sets all 31 members, several to values that are easy to lose: an empty but present poster_url, a
// year of 0, a hue of 720, a quote and a newline that need escaping, and a custom media kind. The
// round-trip test depends on each of them surviving.
Candidate full_candidate() {
  Candidate c;
  c.id = "tmdb:tv:1399:1:2";
  c.provider_id = "tmdb";
  c.provider_name = "TMDB";
  c.external_id = "imdb:tt1480055";
  c.title = "The Kingsroad";
  c.premiered = "2011-04-24";
  c.runtime = "56";
  c.director = "Tim Van Patten";
  c.studio = "HBO";
  c.maker = "maker \"quoted\"";
  c.label = "label\nline";
  c.actors = {"A", "B"};
  c.tags = {"Drama", "Fantasy"};
  c.cover_url = "https://img.example/fanart.jpg";
  c.poster_url = "";
  c.sample_urls = {"https://img.example/s1.jpg"};
  c.confidence = 0.8f;
  c.poster_hue = 720;
  c.media_kind = MediaKind::custom("anime");
  c.plot = "Plot.";
  c.mpaa_rating = "TV-MA";
  c.year = 0;
  c.season = 1;
  c.episode = 2;
  c.show_title = "Game of Thrones";
  c.episode_title = "The Kingsroad";
  c.tmdb_id = 63057;
  c.show_tmdb_id = 1399;
  c.imdb_id = "tt1480055";
  c.show_imdb_id = "tt0944947";
  c.episodes = {{1, "Winter Is Coming"}, {1000, "Later"}};
  return c;
}

TEST(CandidateTest, RequiredMembersOnlyReadAndWriteBackExactly) {
  auto c = read_candidate(required_only());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "tmdb:movie:949");
  EXPECT_EQ(c->actors, (std::vector<std::string>{"Al Pacino", "Robert De Niro"}));
  EXPECT_EQ(c->confidence, 0.75f);
  EXPECT_EQ(c->media_kind, MediaKind::movie());
  EXPECT_FALSE(c->poster_url);
  EXPECT_FALSE(c->plot);
  EXPECT_FALSE(c->year);
  EXPECT_FALSE(c->season);
  EXPECT_FALSE(c->tmdb_id);
  EXPECT_FALSE(c->show_imdb_id);
  EXPECT_TRUE(c->episodes.empty());
  EXPECT_EQ(json::write_compact(to_json(*c)), kRequiredOnly);
}

// One refused input: change is applied to a fresh minimal record, and message must equal the whole
// error text, not just part of it. The name only labels a failing case in the test output.
struct ReadFailure {
  std::string name;
  std::function<void(json::Value&)> change;
  std::string message;
};

// Besides the wording, the table fixes which problem wins when there are several. A bad value that
// is present is reported before a missing member, and among several bad values the key that sorts
// first is reported.
TEST(CandidateTest, ReadFailuresNameTheRightProblem) {
  const std::vector<ReadFailure> cases = {
      {"missing confidence", [](json::Value& v) { v.erase("confidence"); },
       "missing field `confidence`"},
      {"earliest missing key is named",
       [](json::Value& v) {
         // Title is erased first, yet id is the one reported, so the order of removal plays no
         // part.
         v.erase("title");
         v.erase("id");
       },
       "missing field `id`"},
      {"wrong type beats missing key",
       [](json::Value& v) {
         // With title gone and year holding a string, the year error is expected: the values
         // present are checked before the gaps are.
         v.erase("title");
         v["year"] = "2020";
       },
       "invalid type: string \"2020\", expected u16"},
      {"several bad values: first key in byte order",
       [](json::Value& v) {
         // Three values are bad at once; "actors" sorts before "confidence" and "year", so only
         // its error appears, although it was set last.
         v["year"] = "x";
         v["confidence"] = nullptr;
         v["actors"] = 1;
       },
       "invalid type: integer `1`, expected a sequence"},
      {"key differing in case is not the key",
       [](json::Value& v) {
         // The value survives under "ID", but keys are compared with case, so that entry counts as
         // undeclared and id is still missing.
         v["ID"] = v["id"];
         v.erase("id");
       },
       "missing field `id`"},
      {"null for a required text", [](json::Value& v) { v["id"] = nullptr; },
       "invalid type: null, expected a string"},
      {"runtime as a number", [](json::Value& v) { v["runtime"] = 120; },
       "invalid type: integer `120`, expected a string"},
      {"premiered as a number", [](json::Value& v) { v["premiered"] = 1999; },
       "invalid type: integer `1999`, expected a string"},
      {"list element not a string", [](json::Value& v) { v["tags"] = parse(R"(["a", 1])"); },
       "invalid type: integer `1`, expected a string"},
      {"list as a string", [](json::Value& v) { v["sample_urls"] = "x"; },
       "invalid type: string \"x\", expected a sequence"},
      {"year as float", [](json::Value& v) { v["year"] = parse("2020.0"); },
       "invalid type: floating point `2020.0`, expected u16"},
      {"year negative", [](json::Value& v) { v["year"] = -1; },
       "invalid value: integer `-1`, expected u16"},
      {"year above u16", [](json::Value& v) { v["year"] = 65536; },
       "invalid value: integer `65536`, expected u16"},
      {"season above u8", [](json::Value& v) { v["season"] = 256; },
       "invalid value: integer `256`, expected u8"},
      {"tmdb_id above u32", [](json::Value& v) { v["tmdb_id"] = 4294967296LL; },
       "invalid value: integer `4294967296`, expected u32"},
      {"confidence null", [](json::Value& v) { v["confidence"] = nullptr; },
       "invalid type: null, expected f32"},
      {"confidence string", [](json::Value& v) { v["confidence"] = "0.5"; },
       "invalid type: string \"0.5\", expected f32"},
      {"poster_hue null", [](json::Value& v) { v["poster_hue"] = nullptr; },
       "invalid type: null, expected u32"},
      {"optional text of the wrong type", [](json::Value& v) { v["plot"] = 5; },
       "invalid type: integer `5`, expected a string"},
      {"episodes null", [](json::Value& v) { v["episodes"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"episode without title", [](json::Value& v) { v["episodes"] = parse(R"([{"number":1}])"); },
       "missing field `title`"},
      {"episode without both keys names number",
       [](json::Value& v) { v["episodes"] = parse(R"([{}])"); }, "missing field `number`"},
      {"episode number above u16",
       [](json::Value& v) { v["episodes"] = parse(R"([{"number":70000,"title":"x"}])"); },
       "invalid value: integer `70000`, expected u16"},
      {"episode neither object nor array",
       [](json::Value& v) { v["episodes"] = parse(R"(["x"])"); },
       "invalid type: string \"x\", expected struct CandidateEpisode"},
      {"media kind failure ends the read", [](json::Value& v) { v["media_kind"] = "Movie"; },
       "unknown variant `Movie`, expected one of `movie`, `tv_episode`, `custom`"},
  };
  // ASSERT_FALSE leaves the test at the first case that reads successfully, because asking such a
  // result for its error would not be valid. Later cases then do not run, so fix the named case
  // before judging the rest.
  for (const auto& c : cases) {
    json::Value v = required_only();
    c.change(v);
    auto result = read_candidate(v);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

// 2e3 equals 2000 and would fit a u16, but a number written with an exponent is parsed as floating
// point, and the refusal depends on that type, not on the value. Only the start and end of the
// message are checked, which leaves the printed form of the number open.
TEST(CandidateTest, IntegersGivenWithAnExponentAreRefused) {
  json::Value v = required_only();
  v["year"] = parse("2e3");
  auto result = read_candidate(v);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), StartsWith("invalid type: floating point"));
  EXPECT_THAT(result.error().message(), HasSubstr("expected u16"));
}

// A candidate may come as an object or as an array; any other JSON type has to be refused at the
// top level, with the struct named in the message.
TEST(CandidateTest, NeitherObjectNorArrayIsRefused) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"5", "invalid type: integer `5`, expected struct Candidate"},
           {"null", "invalid type: null, expected struct Candidate"},
           {R"("x")", "invalid type: string \"x\", expected struct Candidate"},
       }) {
    auto result = read_candidate(parse(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), message);
  }
}

// One accepted input, tested in both directions: change edits the minimal record, check looks at
// the candidate that was read, then key and written describe the output. With an empty key the
// whole output must equal the minimal record.
struct Accepted {
  std::string name;
  std::function<void(json::Value&)> change;
  // Runs only after the read has succeeded, so it may use the candidate directly.
  std::function<void(const Candidate&)> check;
  // What the writer emits for the changed key; empty when it leaves it out.
  std::string key;
  // Compact JSON of that one value, not of the whole record; a text therefore includes its quotes,
  // as in R"("")" for an empty string.
  std::string written;
};

// The cases separate absent from empty. Null in plot or poster_url reads as none and is not
// written, while season 0 and an empty plot are present and are written. Numbers are range-checked
// by type only: a confidence of 7.5 or a hue of 720 passes through unchanged.
TEST(CandidateTest, AcceptedValuesReadAsGivenAndWriteBackByPresence) {
  const std::vector<Accepted> cases = {
      {"year as integer", [](json::Value& v) { v["year"] = 2020; },
       [](const Candidate& c) { EXPECT_EQ(c.year, std::uint16_t{2020}); }, "year", "2020"},
      {"season 0 is present", [](json::Value& v) { v["season"] = 0; },
       [](const Candidate& c) { EXPECT_EQ(c.season, std::uint8_t{0}); }, "season", "0"},
      {"season 255", [](json::Value& v) { v["season"] = 255; },
       [](const Candidate& c) { EXPECT_EQ(c.season, std::uint8_t{255}); }, "season", "255"},
      {"confidence integer", [](json::Value& v) { v["confidence"] = 1; },
       [](const Candidate& c) { EXPECT_EQ(c.confidence, 1.0f); }, "confidence", "1.0"},
      {"confidence above 1 not clamped", [](json::Value& v) { v["confidence"] = 7.5; },
       [](const Candidate& c) { EXPECT_EQ(c.confidence, 7.5f); }, "confidence", "7.5"},
      {"confidence negative", [](json::Value& v) { v["confidence"] = -3; },
       [](const Candidate& c) { EXPECT_EQ(c.confidence, -3.0f); }, "confidence", "-3.0"},
      {"poster_hue not reduced", [](json::Value& v) { v["poster_hue"] = 720; },
       [](const Candidate& c) { EXPECT_EQ(c.poster_hue, 720u); }, "poster_hue", "720"},
      {"empty id", [](json::Value& v) { v["id"] = ""; },
       [](const Candidate& c) { EXPECT_EQ(c.id, ""); }, "id", R"("")"},
      {"empty cover_url", [](json::Value& v) { v["cover_url"] = ""; },
       [](const Candidate& c) { EXPECT_EQ(c.cover_url, ""); }, "cover_url", R"("")"},
      {"plot null is none", [](json::Value& v) { v["plot"] = nullptr; },
       [](const Candidate& c) { EXPECT_FALSE(c.plot); }, "", ""},
      {"plot empty is present", [](json::Value& v) { v["plot"] = ""; },
       [](const Candidate& c) { EXPECT_EQ(c.plot, std::string()); }, "plot", R"("")"},
      {"poster_url null is none", [](json::Value& v) { v["poster_url"] = nullptr; },
       [](const Candidate& c) { EXPECT_FALSE(c.poster_url); }, "", ""},
      {"episodes empty", [](json::Value& v) { v["episodes"] = json::Value::array(); },
       [](const Candidate& c) { EXPECT_TRUE(c.episodes.empty()); }, "", ""},
      {"episode 1000",
       [](json::Value& v) { v["episodes"] = parse(R"([{"number":1000,"title":"T"}])"); },
       [](const Candidate& c) {
         EXPECT_EQ(c.episodes, (std::vector<CandidateEpisode>{{1000, "T"}}));
       },
       "episodes", R"([{"number":1000,"title":"T"}])"},
      {"episode in positional form",
       [](json::Value& v) { v["episodes"] = parse(R"([[2,"Two"]])"); },
       [](const Candidate& c) {
         // The pair [2,"Two"] is taken as number, then title. Writing does not remember the input
         // form, so the episode comes out as an object.
         EXPECT_EQ(c.episodes, (std::vector<CandidateEpisode>{{2, "Two"}}));
       },
       "episodes", R"([{"number":2,"title":"Two"}])"},
      {"undeclared key skipped", [](json::Value& v) { v["rating"] = parse(R"({"x":[1,2]})"); },
       [](const Candidate&) {}, "", ""},
      {"texts are not trimmed", [](json::Value& v) { v["title"] = "  Heat  "; },
       [](const Candidate& c) { EXPECT_EQ(c.title, "  Heat  "); }, "title", R"("  Heat  ")"},
  };
  for (const auto& c : cases) {
    json::Value v = required_only();
    c.change(v);
    auto result = read_candidate(v);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    c.check(*result);
    const json::OrderedValue written = to_json(*result);
    // Comparing the whole record catches stray output as well, for example if the undeclared
    // "rating" key were carried through.
    if (c.key.empty()) {
      EXPECT_EQ(json::write_compact(written), kRequiredOnly) << c.name;
    } else {
      // The presence check has to come before the lookup below: written is const, so indexing
      // cannot add a missing key.
      ASSERT_TRUE(written.contains(c.key)) << c.name;
      EXPECT_EQ(json::write_compact(written[c.key]), c.written) << c.name;
    }
  }
}

// Goes from struct to text, back to a struct and to text again. Comparing both the structs and the
// texts shows that nothing is lost on reading and that a second write gives identical output.
TEST(CandidateTest, FullCandidateRoundTripsInDeclarationOrder) {
  const Candidate original = full_candidate();
  const std::string text = json::write_compact(to_json(original));
  // The literal fixes the key order, which is that of the declaration and not of the alphabet:
  // poster_url stands between cover_url and sample_urls, and the optional members from plot
  // onwards follow media_kind. The zero year and the empty poster_url must both show up.
  EXPECT_EQ(
      text,
      R"({"id":"tmdb:tv:1399:1:2","provider_id":"tmdb","provider_name":"TMDB",)"
      R"("external_id":"imdb:tt1480055","title":"The Kingsroad","premiered":"2011-04-24",)"
      R"("runtime":"56","director":"Tim Van Patten","studio":"HBO",)"
      R"("maker":"maker \"quoted\"","label":"label\nline","actors":["A","B"],)"
      R"("tags":["Drama","Fantasy"],"cover_url":"https://img.example/fanart.jpg",)"
      R"("poster_url":"","sample_urls":["https://img.example/s1.jpg"],"confidence":0.8,)"
      R"("poster_hue":720,"media_kind":{"custom":{"kind_id":"anime"}},"plot":"Plot.",)"
      R"("mpaa_rating":"TV-MA","year":0,"season":1,"episode":2,)"
      R"("show_title":"Game of Thrones","episode_title":"The Kingsroad","tmdb_id":63057,)"
      R"("show_tmdb_id":1399,"imdb_id":"tt1480055","show_imdb_id":"tt0944947",)"
      R"("episodes":[{"number":1,"title":"Winter Is Coming"},{"number":1000,"title":"Later"}]})");
  auto back = read_candidate(parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, original);
  EXPECT_EQ(json::write_compact(to_json(*back)), text);

  // The free-form value reads back to the same candidate too.
  auto from_free = read_candidate(to_free_json(original));
  ASSERT_TRUE(from_free) << from_free.error().message();
  EXPECT_EQ(*from_free, original);
}

// The same float has two written forms. Ordered output gives the shortest text that identifies the
// float, 0.8, while the free value holds a double, and widening 0.8f to a double exposes its
// rounding error as 0.800000011920929.
TEST(CandidateTest, ConfidenceIsShortestInTextAndExactlyWidenedInFreeValues) {
  Candidate c = *read_candidate(required_only());
  c.confidence = 0.8f;
  EXPECT_EQ(json::write_compact(to_json(c)["confidence"]), "0.8");

  const json::Value free = to_free_json(c);
  // Compared with the widened float and not with 0.8, since the double 0.8 is a different number
  // and equality would fail.
  EXPECT_EQ(free["confidence"].get<double>(), static_cast<double>(0.8f));
  const std::string free_text = json::write_compact(free);
  EXPECT_THAT(free_text, HasSubstr(R"("confidence":0.800000011920929)"));
  // Free values come out with their keys sorted.
  EXPECT_THAT(free_text, StartsWith(R"({"actors":)"));
  // A built-in media kind is a bare string in the free form too, with no wrapping object.
  EXPECT_EQ(free["media_kind"], json::Value("movie"));
}

// JSON has no literal for NaN or infinity, and null is refused for confidence, so a writer that
// fell back to null would produce a record that cannot be read again. Zero keeps it readable, at
// the price of losing the original value.
TEST(CandidateTest, NonFiniteConfidenceIsWrittenAsZeroSoTheRecordReadsBack) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Candidate c = *read_candidate(required_only());
    c.confidence = bad;
    const std::string text = json::write_compact(to_json(c));
    // The trailing comma belongs to the pattern: it ensures that the number ends there and is not
    // the start of a longer one such as 0.01.
    EXPECT_THAT(text, HasSubstr(R"("confidence":0.0,)"));
    auto back = read_candidate(parse(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->confidence, 0.0f);

    // The free-form path is checked separately, because it too must replace the value before a
    // reader sees it.
    auto from_free = read_candidate(to_free_json(c));
    ASSERT_TRUE(from_free) << from_free.error().message();
    EXPECT_EQ(from_free->confidence, 0.0f);
  }
}

TEST(CandidateTest, RepeatedKeyKeepsTheLastValue) {
  std::string text(kRequiredOnly);
  // Position 1 is just after the opening brace, so "First" precedes the record's own title. "Heat"
  // comes later in the text and must win.
  text.insert(1, R"("title":"First",)");
  auto lenient = read_candidate(parse(text));
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->title, "Heat");
}

// Reading straight from text adds the line and column to the message, which the reads from a
// parsed value above do not have. The match stops at the word "column", so the exact column stays
// open. The bad id is reported even though the other required members are missing.
TEST(CandidateTest, ReadFromTextCarriesThePosition) {
  auto result = json::read_text<Candidate>(R"({"id": 5})");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              StartsWith("invalid type: integer `5`, expected a string at line 1 column"));
}

// The 19 leading values, in declaration order.
json::Value positional(std::size_t extra_nulls = 0) {
  // An array has no keys, so each value is identified by its place alone. The null is poster_url:
  // being optional does not allow it to be skipped in the middle, as that would shift everything
  // after it.
  json::Value v = parse(
      R"(["id","p","P","ext","T","2000-01-01","90","D","S","M","L",["a"],["t"],"cover",null,[],)"
      R"(0.5,10,"tv_episode"])");
  // The nulls fill the optional members that follow media_kind, starting with plot. Eleven of them
  // bring the length to 30, leaving episodes as the next place.
  for (std::size_t i = 0; i < extra_nulls; ++i) v.push_back(nullptr);
  return v;
}

// Covers the array form at its limits: 19 values are the least accepted and 31 the most, and
// whatever is missing at the end reads as absent or empty.
TEST(CandidateTest, PositionalForm) {
  auto c = read_candidate(positional());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "id");
  EXPECT_EQ(c->actors, std::vector<std::string>{"a"});
  EXPECT_FALSE(c->poster_url);
  EXPECT_EQ(c->confidence, 0.5f);
  EXPECT_EQ(c->poster_hue, 10u);
  EXPECT_EQ(c->media_kind, MediaKind::tv_episode());
  EXPECT_FALSE(c->plot);
  EXPECT_TRUE(c->episodes.empty());

  // All 31 values, the optional ones given.
  json::Value all = positional();
  // Twelve values, from plot to episodes, raise the 19 to the full 31. The two TMDB ids differ, 7
  // and 8, as do the two IMDb ids, so swapped neighbours would be noticed.
  for (const char* text : {R"("plot")", R"("PG")", "1999", "1", "2", R"("Show")", R"("Ep")", "7",
                           "8", R"("tt1")", R"("tt2")", R"([[3,"Three"]])"}) {
    all.push_back(parse(text));
  }
  auto full = read_candidate(all);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->year, std::uint16_t{1999});
  EXPECT_EQ(full->show_tmdb_id, 8u);
  EXPECT_EQ(full->show_imdb_id, "tt2");
  EXPECT_EQ(full->episodes, (std::vector<CandidateEpisode>{{3, "Three"}}));

  json::Value short_array = positional();
  // Removing the last value leaves 18 and takes away media_kind, which is required. The message
  // gives the length found and the full count of 31, not the minimum of 19.
  short_array.erase(short_array.size() - 1);
  auto too_short = read_candidate(short_array);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(),
            "invalid length 18, expected struct Candidate with 31 elements");

  json::Value long_array = positional(11);
  // Episodes is given as an empty array because null is refused there. This makes 19 + 11 + 1 = 31
  // values, so the next push is the first one too many and the reported length is 32.
  long_array.push_back(json::Value::array());
  long_array.push_back("extra");
  auto too_long = read_candidate(long_array);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid length 32, expected fewer elements in array");

  json::Value bad_type = positional();
  // Counting from zero, index 17 is poster_hue. The text "10" is not converted to a number.
  bad_type[17] = "10";
  auto wrong = read_candidate(bad_type);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: string \"10\", expected u32");

  json::Value bad_episode = positional(11);
  // This is value 31, a list holding one positional episode that has a number but no title. The
  // error must speak of the episode's two elements, not of the candidate's 31.
  bad_episode.push_back(parse(R"([[1]])"));
  auto episode = read_candidate(bad_episode);
  ASSERT_FALSE(episode);
  EXPECT_EQ(episode.error().message(),
            "invalid length 1, expected struct CandidateEpisode with 2 elements");
}

// A reference is recognised by its prefix, at the very start and in exact case. The bare prefix
// counts as a reference but has no path, so a true answer from is_local_image_ref does not
// guarantee that local_image_path returns one.
TEST(CandidateTest, LocalImageReferences) {
  EXPECT_TRUE(is_local_image_ref("local-applied:/media/Movies/Heat (1995)/poster.jpg"));
  EXPECT_TRUE(is_local_image_ref("local-applied:"));
  EXPECT_FALSE(is_local_image_ref("https://img.example/local-applied:x"));
  EXPECT_FALSE(is_local_image_ref("Local-Applied:/x"));
  EXPECT_FALSE(is_local_image_ref(""));

  EXPECT_EQ(local_image_path("local-applied:/a/b.jpg"), std::string_view("/a/b.jpg"));
  EXPECT_EQ(local_image_path("local-applied:"), std::nullopt);
  EXPECT_EQ(local_image_path("https://img.example/a.jpg"), std::nullopt);
  EXPECT_EQ(make_local_image_ref("/a/b.jpg"), "local-applied:/a/b.jpg");

  Candidate c = *read_candidate(required_only());
  EXPECT_FALSE(carries_local_image_ref(c));
  // The local reference is the second sample, so a check of the first entry alone would not find
  // it.
  c.sample_urls = {"https://x/1.jpg", "local-applied:/etc/passwd"};
  EXPECT_TRUE(carries_local_image_ref(c));
  // Each place is emptied before the next is filled, so every true answer comes from exactly one
  // member: the samples, then the poster, then the cover.
  c.sample_urls.clear();
  c.poster_url = "local-applied:/p.jpg";
  EXPECT_TRUE(carries_local_image_ref(c));
  c.poster_url.reset();
  c.cover_url = "local-applied:/c.jpg";
  EXPECT_TRUE(carries_local_image_ref(c));
}

// Reading must neither move a local cover into poster_url nor alter its path, with its spaces and
// parentheses.
TEST(CandidateTest, LocalCoverReferenceIsKeptAsWritten) {
  json::Value v = required_only();
  v["cover_url"] = "local-applied:/media/Movies/Heat (1995)/Heat (1995)-fanart.jpg";
  auto c = read_candidate(v);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->poster_url);
  EXPECT_EQ(local_image_path(c->cover_url),
            std::string_view("/media/Movies/Heat (1995)/Heat (1995)-fanart.jpg"));
  // Both sides are free values, so key order cannot affect the comparison, and the 0.75 confidence
  // widens without error.
  EXPECT_EQ(json::to_free(to_json(*c)), v);
}

}  // namespace
}  // namespace quillery::plugin_api
