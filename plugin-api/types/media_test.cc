/*
 * Checks the JSON forms, labels and error texts of the media records by running short JSON texts
 * through the readers and comparing the results with whole expected values. A text goes through
 * parse, then the read_into overload chosen by the template argument of read, and comes back as
 * either the value or the reader's error. Failure tables go through expect_failures, which
 * compares complete messages, so a reworded error breaks a test here. Writers are checked by their
 * compact text, where member order counts as well as content. The tests share no state.
 */
#include "plugin-api/types/media.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::plugin_api {
namespace {

using ::testing::StartsWith;

// A text that does not parse marks the test as failed without stopping it, and a default
// json::Value stands in so that an empty result is not dereferenced. ASSERT_TRUE cannot be used in
// a function that returns a value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// T appears only in the return type, so callers must name it; the type of out then selects the
// read_into overload. When the reader fails, a partly filled out is dropped and only the error is
// returned.
template <typename T>
Result<T> read(std::string_view text) {
  T out{};
  auto status = read_into(parse(text), out);
  if (!status) return tl::unexpected(status.error());
  return out;
}

// One row of a failure table: a text that is valid JSON but that the reader must refuse, and the
// exact message of the refusal.
struct Failure {
  std::string text;
  std::string message;
};

// An accepted text has no error to compare, so ASSERT_FALSE leaves this function there and the
// later rows go unchecked. A wrong message is only recorded and the loop goes on. Both print the
// row's text, which tells the rows apart.
template <typename T>
void expect_failures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    auto result = read<T>(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
}

// ---------------------------------------------------------------------------
// MediaKind

TEST(MediaKindTest, ReadsTheThreeForms) {
  EXPECT_EQ(read<MediaKind>(R"("movie")"), MediaKind::movie());
  EXPECT_EQ(read<MediaKind>(R"("tv_episode")"), MediaKind::tv_episode());
  // The member extra is ignored, and the next line shows that an empty kind_id is accepted too.
  EXPECT_EQ(read<MediaKind>(R"({"custom":{"kind_id":"jav","extra":1}})"), MediaKind::custom("jav"));
  EXPECT_EQ(read<MediaKind>(R"({"custom":{"kind_id":""}})"), MediaKind::custom(""));
  // The map form of a unit variant carries null.
  EXPECT_EQ(read<MediaKind>(R"({"tv_episode":null})"), MediaKind::tv_episode());
}

TEST(MediaKindTest, RefusesOtherForms) {
  const std::string listed = "expected one of `movie`, `tv_episode`, `custom`";
  // Names match by exact case, so "Movie" is unknown, while "custom" is known but needs its object
  // and therefore gets another message. An object must hold exactly one key: the empty one and the
  // one with two keys fail alike, even though each of the two would be valid alone.
  expect_failures<MediaKind>({
      {R"("custom")", "invalid type: unit variant, expected struct variant"},
      {R"("Movie")", "unknown variant `Movie`, " + listed},
      {R"("tv")", "unknown variant `tv`, " + listed},
      {R"({"anime":{"kind_id":"x"}})", "unknown variant `anime`, " + listed},
      {R"({"custom":{}})", "missing field `kind_id`"},
      {R"({"custom":{"kind_id":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"custom":"jav"})",
       "invalid type: string \"jav\", expected struct variant MediaKind::Custom"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"custom":{"kind_id":"a"},"movie":null})",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"movie":{}})", "invalid type: map, expected unit variant"},
      {"null", "invalid type: null, expected string or map"},
  });
}

TEST(MediaKindTest, WritesAndDescribesEachVariant) {
  EXPECT_EQ(json::write_compact(to_json(MediaKind::movie())), R"("movie")");
  EXPECT_EQ(json::write_compact(to_json(MediaKind::tv_episode())), R"("tv_episode")");
  EXPECT_EQ(json::write_compact(to_json(MediaKind::custom("jav"))),
            R"({"custom":{"kind_id":"jav"}})");

  EXPECT_EQ(MediaKind::movie().debug_text(), "Movie");
  EXPECT_EQ(MediaKind::tv_episode().debug_text(), "TvEpisode");
  EXPECT_EQ(MediaKind::custom("jav").debug_text(), R"(Custom { kind_id: "jav" })");
  EXPECT_EQ(MediaKind::custom("a\"b\\c\n\x01").debug_text(),
            R"(Custom { kind_id: "a\"b\\c\n\u{1}" })");

  EXPECT_EQ(MediaKind::custom("jav").kind_id(), "jav");
  EXPECT_EQ(MediaKind::tv_episode().kind_id(), "tv_episode");
  EXPECT_EQ(MediaKind::from_kind_id("movie"), MediaKind::movie());
  EXPECT_EQ(MediaKind::from_kind_id("tv_episode"), MediaKind::tv_episode());
  // An id that differs from a built-in one only in case becomes a plugin kind without an error,
  // whereas the JSON reader refuses the bare text "Movie".
  EXPECT_EQ(MediaKind::from_kind_id("Movie"), MediaKind::custom("Movie"));
}

// ---------------------------------------------------------------------------
// DetectedQuery

TEST(DetectedQueryTest, Labels) {
  // Season and episode are padded to two digits but never cut: 1 and 2 give S01E02, 100 and 255
  // give S100E255. A year of 0 is printed like any other. A custom label needs a field named
  // exactly "id"; with "ID", or with no fields, it falls back to the kind id.
  const std::vector<std::pair<DetectedQuery, std::string>> cases = {
      {{DetectedQuery::Movie{"Heat", 1995}}, "Heat (1995)"},
      {{DetectedQuery::Movie{"Zero", 0}}, "Zero (0)"},
      {{DetectedQuery::Tv{"Show", 1, 2}}, "Show S01E02"},
      {{DetectedQuery::Tv{"Show", 100, 255}}, "Show S100E255"},
      {{DetectedQuery::Untyped{""}}, ""},
      {{DetectedQuery::Untyped{"free text"}}, "free text"},
      {{DetectedQuery::Custom{"jav", {{"id", "ABC-123"}, {"part", "2"}}}}, "ABC-123"},
      {{DetectedQuery::Custom{"jav", {{"ID", "ABC-123"}}}}, "jav"},
      {{DetectedQuery::Custom{"jav", {}}}, "jav"},
  };
  for (const auto& [query, label] : cases) EXPECT_EQ(query.label(), label);
}

TEST(DetectedQueryTest, ReadsEachVariantWhereverKindStands) {
  EXPECT_EQ(read<DetectedQuery>(R"({"kind":"movie","title":"Heat","year":1995})"),
            (DetectedQuery{DetectedQuery::Movie{"Heat", 1995}}));
  // The tag stands after the members whose meaning it decides, so the reader must not depend on
  // meeting it first.
  EXPECT_EQ(read<DetectedQuery>(R"({"title":"Heat","year":1995,"kind":"movie","extra":[1]})"),
            (DetectedQuery{DetectedQuery::Movie{"Heat", 1995}}));
  // 0 and 255 are the two ends of the 8-bit range, and both are accepted.
  EXPECT_EQ(read<DetectedQuery>(R"({"kind":"tv","show":"Show","season":0,"episode":255})"),
            (DetectedQuery{DetectedQuery::Tv{"Show", 0, 255}}));
  EXPECT_EQ(read<DetectedQuery>(R"({"query":"","kind":"untyped"})"),
            (DetectedQuery{DetectedQuery::Untyped{""}}));
  EXPECT_EQ(read<DetectedQuery>(R"({"kind":"custom","kind_id":"jav","fields":{"id":"A-1"}})"),
            (DetectedQuery{DetectedQuery::Custom{"jav", {{"id", "A-1"}}}}));
}

TEST(DetectedQueryTest, ReadFailures) {
  const std::string listed = "expected one of `movie`, `tv`, `untyped`, `custom`";
  // When title and year are both absent, title is named, the one declared first. Numbers must be
  // written as integers, so 1995.0 has the wrong type although it has no fraction. An integer out
  // of range is an invalid value instead: 256 and -1 both lie outside the 0 to 255 of a u8. An
  // array holding the right values in order is refused as well.
  expect_failures<DetectedQuery>({
      {R"({"kind":"movie","title":"Heat"})", "missing field `year`"},
      {R"({"kind":"movie"})", "missing field `title`"},
      {R"({"title":"Heat","year":1995})", "missing field `kind`"},
      {R"({"kind":"Movie","title":"Heat","year":1995})", "unknown variant `Movie`, " + listed},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"movie","title":"Heat","year":"1995"})",
       "invalid type: string \"1995\", expected u16"},
      {R"({"kind":"movie","title":"Heat","year":1995.0})",
       "invalid type: floating point `1995.0`, expected u16"},
      {R"({"kind":"movie","title":null,"year":1995})", "invalid type: null, expected a string"},
      {R"({"kind":"tv","show":"S","season":256,"episode":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"tv","show":"S","season":1,"episode":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"custom","kind_id":"jav","fields":{"part":2}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"kind":"custom","kind_id":"jav","fields":null})", "invalid type: null, expected a map"},
      {R"({"kind":"custom","kind_id":"jav"})", "missing field `fields`"},
      {R"(["movie","Heat",1995])",
       "invalid type: sequence, expected internally tagged enum DetectedQuery"},
      {R"("movie")",
       "invalid type: string \"movie\", expected internally tagged enum DetectedQuery"},
  });
}

TEST(DetectedQueryTest, WritesKindFirstAndFieldsInKeyOrder) {
  EXPECT_EQ(json::write_compact(to_json(DetectedQuery{DetectedQuery::Movie{"Heat", 1995}})),
            R"({"kind":"movie","title":"Heat","year":1995})");
  EXPECT_EQ(json::write_compact(to_json(DetectedQuery{DetectedQuery::Tv{"Show", 1, 2}})),
            R"({"kind":"tv","show":"Show","season":1,"episode":2})");
  EXPECT_EQ(json::write_compact(to_json(DetectedQuery{DetectedQuery::Untyped{"q"}})),
            R"({"kind":"untyped","query":"q"})");
  // The fields are given as b, a, but std::map keeps them sorted, so both writers emit a, b. In
  // the free form the outer keys are sorted too, which puts "kind" after "fields" and before
  // "kind_id".
  const DetectedQuery custom{DetectedQuery::Custom{"jav", {{"b", "2"}, {"a", "1"}}}};
  EXPECT_EQ(json::write_compact(to_json(custom)),
            R"({"kind":"custom","kind_id":"jav","fields":{"a":"1","b":"2"}})");
  // Inside plugin parameters every key is sorted.
  EXPECT_EQ(json::write_compact(to_free_json(custom)),
            R"({"fields":{"a":"1","b":"2"},"kind":"custom","kind_id":"jav"})");
}

TEST(DetectedQueryTest, RoundTrips) {
  // The numbers sit at the limits of their types, 65535 for the 16-bit year and 255 for the 8-bit
  // season, and the quotes in the untyped query must survive escaping.
  const std::vector<DetectedQuery> queries = {
      {DetectedQuery::Movie{"Heat", 65535}},
      {DetectedQuery::Tv{"Show", 255, 0}},
      {DetectedQuery::Untyped{"q \"x\""}},
      {DetectedQuery::Custom{"jav", {{"id", "ABC-123"}, {"part", "2"}}}},
  };
  for (const auto& q : queries) {
    const std::string text = json::write_compact(to_json(q));
    auto back = read<DetectedQuery>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, q);
    // Writing the value again must give the same text, which also covers member order, something
    // that comparing the values cannot show.
    EXPECT_EQ(json::write_compact(to_json(*back)), text);
    // The free form orders its keys differently, yet the same reader must give back an equal
    // query.
    auto from_free = read<DetectedQuery>(json::write_compact(to_free_json(q)));
    ASSERT_TRUE(from_free);
    EXPECT_EQ(*from_free, q);
  }
}

TEST(DetectedQueryTest, RepeatedKeyKeepsTheLastValue) {
  const std::string text = R"({"kind":"untyped","query":"a","query":"b"})";
  EXPECT_EQ(read<DetectedQuery>(text), (DetectedQuery{DetectedQuery::Untyped{"b"}}));
}

// ---------------------------------------------------------------------------
// ExternalIdKind and IdLookupRequest

TEST(ExternalIdKindTest, ReadsExactNames) {
  EXPECT_EQ(read<ExternalIdKind>(R"("imdb")"), ExternalIdKind::Imdb);
  EXPECT_EQ(read<ExternalIdKind>(R"("tmdb")"), ExternalIdKind::Tmdb);
  EXPECT_EQ(read<ExternalIdKind>(R"("tvdb")"), ExternalIdKind::Tvdb);
  expect_failures<ExternalIdKind>({
      {R"("IMDB")", "unknown variant `IMDB`, expected one of `imdb`, `tmdb`, `tvdb`"},
      {R"("")", "unknown variant ``, expected one of `imdb`, `tmdb`, `tvdb`"},
  });
  // Kept out of the table because only the start of this message is compared, while
  // expect_failures wants all of it.
  auto number = read<ExternalIdKind>("1");
  ASSERT_FALSE(number);
  EXPECT_THAT(number.error().message(), StartsWith("invalid type: integer `1`, expected"));
  // Ties the spellings together: the name from to_string must lead back to the same kind and, in
  // quotes, be its JSON text. A new enumerator is covered only once it is added to this list.
  for (ExternalIdKind kind : {ExternalIdKind::Imdb, ExternalIdKind::Tmdb, ExternalIdKind::Tvdb}) {
    EXPECT_EQ(external_id_kind_from_string(to_string(kind)), kind);
    EXPECT_EQ(json::write_compact(to_json(kind)), "\"" + std::string(to_string(kind)) + "\"");
  }
}

TEST(IdLookupRequestTest, Reads) {
  auto full = read<IdLookupRequest>(
      R"({"id_kind":"imdb","id":"tt0944947","target_kind":"tv_episode",)"
      R"("detected_query":{"kind":"tv","show":"Show","season":1,"episode":2},)"
      R"("active_tab_kind_id":"tv_episode","unknown":true})");
  // Stops the test on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->id_kind, ExternalIdKind::Imdb);
  EXPECT_EQ(full->id, "tt0944947");
  EXPECT_EQ(full->target_kind, MediaKind::tv_episode());
  EXPECT_EQ(full->detected_query, (DetectedQuery{DetectedQuery::Tv{"Show", 1, 2}}));
  EXPECT_EQ(full->active_tab_kind_id, "tv_episode");

  // A null detected_query and a missing one both read as no query, while an empty
  // active_tab_kind_id is kept as a value.
  for (
      const char* text :
      {R"({"id_kind":"tmdb","id":"1","target_kind":"movie","detected_query":null,"active_tab_kind_id":""})",
       R"({"id_kind":"tmdb","id":"1","target_kind":"movie","active_tab_kind_id":""})"}) {
    auto request = read<IdLookupRequest>(text);
    ASSERT_TRUE(request) << text << ": " << request.error().message();
    EXPECT_FALSE(request->detected_query);
    EXPECT_EQ(request->active_tab_kind_id, "");
  }
}

TEST(IdLookupRequestTest, ReadFailures) {
  // active_tab_kind_id may be empty but not absent. The second row lacks both id_kind and
  // target_kind, and id_kind, declared first, is reported. Errors from nested records keep their
  // inner message: a detected_query without a year gives the same text as reading that query by
  // itself.
  expect_failures<IdLookupRequest>({
      {R"({"id_kind":"tmdb","id":"1","target_kind":"movie"})",
       "missing field `active_tab_kind_id`"},
      {R"({"id":"1","active_tab_kind_id":""})", "missing field `id_kind`"},
      {R"({"id_kind":"TMDB","id":"1","target_kind":"movie","active_tab_kind_id":""})",
       "unknown variant `TMDB`, expected one of `imdb`, `tmdb`, `tvdb`"},
      {R"({"id_kind":"tmdb","id":1,"target_kind":"movie","active_tab_kind_id":""})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id_kind":"tmdb","id":"1","target_kind":"custom","active_tab_kind_id":""})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"id_kind":"tmdb","id":"1","target_kind":"movie","active_tab_kind_id":"",)"
       R"("detected_query":{"kind":"movie","title":"x"}})",
       "missing field `year`"},
      {R"("tt1")", "invalid type: string \"tt1\", expected struct IdLookupRequest"},
  });
}

}  // namespace
}  // namespace quillery::plugin_api
