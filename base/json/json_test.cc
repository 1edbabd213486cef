/*
 * Exercises the JSON reader, parser and writer on small sample records and on tables of input with
 * the exact message expected. The sample namespace plugs its types in through read_into overloads,
 * which the library's templates find by argument-dependent lookup when they reach a nested record,
 * list element or optional. Tests then feed these types along two routes. An already parsed Value
 * has its keys in byte order with repeats merged, and its errors carry no position; read_text
 * works from the text itself, so errors follow document order and end in a line and column. Later
 * tests cover the parser's own errors, the compact and pretty writers, invalid UTF-8 and the
 * limits of f32.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <limits>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace sample {

using quillery::Status;
namespace json = quillery::json;

// Accepts both {"number": 1, "title": "x"} and [1, "x"], because its reader is built with the
// array form switched on.
struct Episode {
  std::uint16_t number = 0;
  std::string title;
};

// A record with a string, an optional string, a u16, an optional u8, a list,
// an f32, a nested record and a defaulted list of nested records.
struct Movie {
  std::string title;
  // JSON null gives an empty optional, while "" gives an optional that holds an empty string.
  std::optional<std::string> plot;
  std::uint16_t year = 0;
  // An absent key and null both end as an empty optional; in the array form this position may also
  // be missing at the end.
  std::optional<std::uint8_t> season;
  std::vector<std::string> tags;
  float confidence = 0;
  Episode first;
  std::vector<Episode> episodes;
};

// Must stay in the same namespace as Episode: the templates for vector and for record fields call
// read_into unqualified and find this overload through its argument type.
Status read_into(const json::Value& v, Episode& out) {
  // A function-local static is built once, on the first call, and shared by later calls; reading
  // goes through const methods, so the reader itself does not change.
  static const json::RecordReader<Episode> reader = json::RecordReader<Episode>("Episode", true)
                                                        .field("number", &Episode::number)
                                                        .field("title", &Episode::title);
  return reader.read(v, out);
}

// The order of the field calls is part of the format. It gives each member its index in the array
// form, and it decides which missing key is reported first. Optional and Defaulted members may
// both be absent from an object, but only Defaulted ones may be left off the end of an array.
Status read_into(const json::Value& v, Movie& out) {
  static const json::RecordReader<Movie> reader =
      json::RecordReader<Movie>("Movie", true)
          .field("title", &Movie::title)
          .field("plot", &Movie::plot, json::Presence::Optional)
          .field("year", &Movie::year)
          .field("season", &Movie::season, json::Presence::Defaulted)
          .field("tags", &Movie::tags)
          .field("confidence", &Movie::confidence)
          .field("first", &Movie::first)
          .field("episodes", &Movie::episodes, json::Presence::Defaulted);
  return reader.read(v, out);
}

// A record whose undeclared keys are carried through.
struct Prefs {
  bool flag = false;
  // Keys that no field call declares, with their values; replaced as a whole by a successful read.
  std::map<std::string, json::Value> extra;
};

// Without the extra call the reader would drop undeclared keys silently; with it they are
// collected during the read and moved into the member at the end.
Status read_into(const json::Value& v, Prefs& out) {
  static const json::RecordReader<Prefs> reader =
      json::RecordReader<Prefs>("Prefs")
          .field("flag", &Prefs::flag, json::Presence::Defaulted)
          .extra(&Prefs::extra);
  return reader.read(v, out);
}

enum class Normalize { Upper, Lower };
// Names match byte for byte, so "Upper" is refused. The table order is also the order in which an
// unknown variant message lists the choices.
constexpr std::array<std::pair<std::string_view, Normalize>, 2> kNormalize{{
    {"upper", Normalize::Upper},
    {"lower", Normalize::Lower},
}};

// Wraps the enumeration in an optional so that null can be read as "no value" before the variant
// names are tried.
struct Holder {
  std::optional<Normalize> normalize;
};

// The template for std::optional calls this overload for a value that is not null; a value that is
// not a string is reported with the "enum Normalize" wording.
Status read_into(const json::Value& v, Normalize& out) {
  return json::read_variant<Normalize>(v, out, std::span(kNormalize), "enum Normalize");
}

Status read_into(const json::Value& v, Holder& out) {
  static const json::RecordReader<Holder> reader = json::RecordReader<Holder>("Holder").field(
      "normalize", &Holder::normalize, json::Presence::Optional);
  return reader.read(v, out);
}

// Externally tagged: "movie" or {"custom": {"kind_id": "..."}}.
struct Kind {
  std::string custom_id;  // empty for a movie
};
struct CustomKind {
  std::string kind_id;
};
// The order matters: read_into treats indexes 0 and 1 as variants without content and index 2 as
// the one with a record.
constexpr std::array<std::string_view, 3> kKindNames{"movie", "tv_episode", "custom"};

// First the tag is resolved to an index, then the content is checked against what that variant
// allows. The target is written only once the content has been accepted.
Status read_into(const json::Value& v, Kind& out) {
  ASSIGN_OR_RETURN(const json::ExternalVariant variant, json::read_external_tag(v, kKindNames));
  // Covers both "movie" and {"movie": null}; content such as 5 is refused with "expected unit".
  if (variant.index < 2) {
    RETURN_IF_ERROR(json::read_unit_content(variant));
    out.custom_id.clear();
    return {};
  }
  // Refuses a bare "custom" and content such as 5 before the record reader runs, which is why
  // those cases say "expected struct variant" without the variant's name.
  ASSIGN_OR_RETURN(const json::Value* content, json::struct_content(v, variant));
  // The array form is not requested here, so {"custom": ["jav"]} fails as a sequence even though
  // its single element would fit kind_id.
  static const json::RecordReader<CustomKind> reader =
      json::RecordReader<CustomKind>("variant Kind::Custom").field("kind_id", &CustomKind::kind_id);
  ASSIGN_OR_RETURN(CustomKind custom, reader.read(*content));
  out.custom_id = custom.kind_id;
  return {};
}

// Internally tagged: {"kind": "movie", "title": ..., "year": ...} or {"kind": "untyped", "query":
// ...}.
struct MovieQuery {
  std::string title;
  std::uint16_t year = 0;
};
// Only the part that belongs to the kind is filled: movie for "movie", text for "untyped". The
// other part keeps its default value.
struct Query {
  std::string kind;
  MovieQuery movie;
  std::string text;
};
constexpr std::array<std::string_view, 2> kQueryKinds{"movie", "untyped"};

// The tag is read first and selects how the rest of the same value is read; unlike the external
// form, there is no separate content value.
Status read_into(const json::Value& v, Query& out) {
  ASSIGN_OR_RETURN(std::size_t index,
                   json::read_internal_tag(v, "kind", kQueryKinds, "internally tagged enum Query"));
  // Filled separately and moved out at the end, so an error halfway leaves the caller's object as
  // it was.
  Query result;
  result.kind = kQueryKinds[index];
  if (index == 0) {
    static const json::RecordReader<MovieQuery> reader =
        json::RecordReader<MovieQuery>("variant Query::Movie", true)
            .field("title", &MovieQuery::title)
            .field("year", &MovieQuery::year);
    if (v.is_array()) {
      // Element 0 is the tag, so members start at 1: in ["movie", "Heat", 1995] the title is
      // element 1 and the year element 2. Lengths in errors leave the tag out.
      RETURN_IF_ERROR(reader.read_positional(v, 1, result.movie));
    } else {
      // The object still contains "kind", which this reader does not declare and therefore skips.
      RETURN_IF_ERROR(reader.read(v, result.movie));
    }
  } else {
    // Checked by hand because this variant has no record reader; the message is built by the same
    // helper, so it reads the same as a reader's. The check also has to precede the at call below,
    // which needs the key to exist.
    if (!v.contains("query"))
      return quillery::make_error(json::error_at(v, json::missing_field("query")));
    RETURN_IF_ERROR(json::read_into(v.at("query"), result.text));
  }
  out = std::move(result);
  return {};
}

}  // namespace sample

namespace quillery::json {
namespace {

// Holds every declared key of Movie, one of them null, plus the undeclared "rating", so tests
// built on it also show that unknown keys are ignored. The first episode uses the object form and
// the list entry the array form.
const char* const kFull = R"({"title": "Heat", "plot": null, "year": 1995, "season": 0,
  "tags": ["crime"], "confidence": 0.75, "first": {"number": 1, "title": "Pilot"},
  "episodes": [[2, "Two"]], "rating": 9})";

// Sets one key of the full record, replacing its value if the key exists. The parse result is
// dereferenced unchecked, so kFull has to remain valid JSON.
Value with(std::string_view key, Value v) {
  Value base = *parse(kFull);
  base[std::string(key)] = std::move(v);
  return base;
}
// Erasing several keys at once lets a test show which of them is reported as missing.
Value without(std::initializer_list<std::string_view> keys) {
  Value base = *parse(kFull);
  for (auto key : keys) base.erase(std::string(key));
  return base;
}

// Returns "ok" or the bare message. The value was parsed beforehand, so no line and column are
// appended.
std::string read_failure(const Value& v) {
  sample::Movie movie;
  const Status status = read_into(v, movie);
  return status ? std::string("ok") : status.error().message();
}

TEST(RecordReader, ReadsEveryMemberKind) {
  sample::Movie movie;
  ASSERT_TRUE(read_into(*parse(kFull), movie));
  EXPECT_EQ(movie.title, "Heat");
  EXPECT_FALSE(movie.plot.has_value());
  EXPECT_EQ(movie.year, 1995);
  ASSERT_TRUE(movie.season.has_value());
  EXPECT_EQ(*movie.season, 0);
  EXPECT_EQ(movie.tags, std::vector<std::string>{"crime"});
  EXPECT_FLOAT_EQ(movie.confidence, 0.75f);
  EXPECT_EQ(movie.first.title, "Pilot");
  ASSERT_EQ(movie.episodes.size(), 1u);
  EXPECT_EQ(movie.episodes[0].number, 2);

  // The same movie object is reused on purpose: season was 0 and episodes had one entry, and both
  // must be gone because each read starts from a fresh record.
  ASSERT_TRUE(read_into(without({"plot", "season", "episodes"}), movie));
  EXPECT_FALSE(movie.season.has_value());
  EXPECT_TRUE(movie.episodes.empty());
  ASSERT_TRUE(read_into(with("plot", ""), movie));
  EXPECT_EQ(movie.plot, std::optional<std::string>(""));
  // Integers, unsigned and negative alike, are accepted where an f32 is expected; the reverse,
  // 2020.0 for a u16, is refused in the next test.
  ASSERT_TRUE(read_into(with("confidence", 1), movie));
  EXPECT_FLOAT_EQ(movie.confidence, 1.0f);
  ASSERT_TRUE(read_into(with("confidence", -3), movie));
  EXPECT_FLOAT_EQ(movie.confidence, -3.0f);
}

// Pins the exact wording, and also which error wins when a value has several faults.
TEST(RecordReader, MessagesFromAParsedValue) {
  struct Case {
    Value input;
    std::string message;
  };
  // Missing keys are looked for in declaration order, so with both "confidence" and "title" absent
  // the title is named. "Invalid type" means the wrong kind of value, "invalid value" an integer
  // outside the range: 65536 is the first one too large for u16, 256 for u8.
  const std::vector<Case> cases = {
      {without({"title"}), "missing field `title`"},
      {without({"confidence", "title"}), "missing field `title`"},
      {without({"confidence"}), "missing field `confidence`"},
      // A wrong type is reported before a missing key.
      {[] {
         // Two faults in one value: the year is read in the pass over the keys present, and absent
         // members are only checked after that pass, so the type error comes out first.
         Value v = without({"title"});
         v["year"] = "2020";
         return v;
       }(),
       "invalid type: string \"2020\", expected u16"},
      // Keys are read in ascending byte order: "confidence" before "year".
      {[] {
         Value v = with("year", "x");
         v["confidence"] = "y";
         return v;
       }(),
       "invalid type: string \"y\", expected f32"},
      {with("title", nullptr), "invalid type: null, expected a string"},
      {with("title", 5), "invalid type: integer `5`, expected a string"},
      {with("title", true), "invalid type: boolean `true`, expected a string"},
      {with("title", Value::array()), "invalid type: sequence, expected a string"},
      {with("title", Value::object()), "invalid type: map, expected a string"},
      {with("plot", 1.5), "invalid type: floating point `1.5`, expected a string"},
      {with("year", 2020.0), "invalid type: floating point `2020.0`, expected u16"},
      {with("year", *parse("2e3")), "invalid type: floating point `2000.0`, expected u16"},
      {with("year", "2020"), "invalid type: string \"2020\", expected u16"},
      {with("year", 70000), "invalid value: integer `70000`, expected u16"},
      {with("year", 65536), "invalid value: integer `65536`, expected u16"},
      {with("year", -1), "invalid value: integer `-1`, expected u16"},
      {with("year", nullptr), "invalid type: null, expected u16"},
      {with("season", 256), "invalid value: integer `256`, expected u8"},
      {with("season", -1), "invalid value: integer `-1`, expected u8"},
      {with("season", "1"), "invalid type: string \"1\", expected u8"},
      {with("tags", "crime"), "invalid type: string \"crime\", expected a sequence"},
      {with("tags", nullptr), "invalid type: null, expected a sequence"},
      {with("tags", *parse("[\"a\", 1]")), "invalid type: integer `1`, expected a string"},
      {with("confidence", nullptr), "invalid type: null, expected f32"},
      {with("confidence", "0.5"), "invalid type: string \"0.5\", expected f32"},
      {with("first", "x"), "invalid type: string \"x\", expected struct Episode"},
      {with("first", *parse(R"({"number": 1})")), "missing field `title`"},
      {with("first", *parse(R"({"title": "t"})")), "missing field `number`"},
      {with("first", *parse(R"({"number": 70000, "title": "t"})")),
       "invalid value: integer `70000`, expected u16"},
      {with("first", *parse("[1]")), "invalid length 1, expected struct Episode with 2 elements"},
      {with("first", *parse("[1, \"t\", 3]")),
       "invalid length 3, expected fewer elements in array"},
      {with("episodes", nullptr), "invalid type: null, expected a sequence"},
      {with("title", "a\"b\n"), "ok"},
      {Value(5), "invalid type: integer `5`, expected struct Movie"},
      {Value("x\ty"), "invalid type: string \"x\\ty\", expected struct Movie"},
      {Value(nullptr), "invalid type: null, expected struct Movie"},
      // Case matters: "Title" is an undeclared key.
      {[] {
         // The misspelt key matches no member and is skipped, which leaves "title" unseen when the
         // required members are checked.
         Value v = without({"title"});
         v["Title"] = "Heat";
         return v;
       }(),
       "missing field `title`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.input), c.message) << c.input.dump();
}

TEST(RecordReader, ArrayForm) {
  // Three elements: title, plot and year. Reading passes over index 3, the defaulted season, and
  // stops at index 4, tags, which is required; hence "invalid length 4" although the array holds
  // only three.
  const std::string head = R"("Heat", null, 1995)";
  // Seven elements, everything up to "first"; the eighth member, episodes, is defaulted and may be
  // left off.
  const std::string required = R"("Heat", null, 1995, 3, ["a"], 0.5, [1, "x"])";
  struct Case {
    std::string text;
    std::string message;
  };
  // With eight members, a ninth element gives "invalid length 9". Element errors are found on the
  // way and come before this check, which runs only after the members have been read.
  const std::vector<Case> cases = {
      {"[" + required + "]", "ok"},
      {"[" + required + ", [[2, \"y\"]]]", "ok"},
      // The defaulted `season` may be left off; `tags` after it may not.
      {"[" + head + "]", "invalid length 4, expected struct Movie with 8 elements"},
      // An optional member still takes its position in the array form.
      {R"(["Heat"])", "invalid length 1, expected struct Movie with 8 elements"},
      {"[" + required + ", [], 9]", "invalid length 9, expected fewer elements in array"},
      {R"(["Heat", null, "1995", 3, [], 0.5, [1, "x"]])",
       "invalid type: string \"1995\", expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure(*parse(c.text)), c.message) << c.text;
}

TEST(RecordReader, FailureLeavesTheTargetUnchanged) {
  sample::Movie movie;
  movie.title = "before";
  // The input also has a valid title, and "title" sorts before "year", so it has already been read
  // when the year fails. Reading straight into the target would leave "Heat" there.
  EXPECT_FALSE(read_into(with("year", "x"), movie));
  EXPECT_EQ(movie.title, "before");
}

TEST(RecordReader, ExtraCarriesUndeclaredKeys) {
  sample::Prefs prefs;
  ASSERT_TRUE(read_into(*parse(R"({"z": {"b": 1, "a": 2}, "flag": true, "m": null})"), prefs));
  EXPECT_TRUE(prefs.flag);
  // Only "z" and "m" are undeclared. The null is kept as an entry of its own instead of being
  // treated as absent.
  ASSERT_EQ(prefs.extra.size(), 2u);
  EXPECT_EQ(write_compact(prefs.extra.at("z")), R"({"a":2,"b":1})");
  EXPECT_TRUE(prefs.extra.at("m").is_null());
}

TEST(Scalars, IntegerWidths) {
  struct Case {
    std::string text;
    std::function<Status(const Value&)> read;
    std::string message;
  };
  // The type of the argument selects the read_into overload under test. The lambda is mutable
  // because the read writes into its captured copy, whose result is then discarded.
  auto as = [](auto value) {
    return [value](const Value& v) mutable { return read_into(v, value); };
  };
  // Widths are tested at the last value that fits and the first that does not.
  // 18446744073709551616 is 2^64 and fits no integer type, so it is parsed as floating point and
  // fails as a wrong type, whereas 9223372036854775808 still fits an unsigned 64-bit integer and
  // fails i64 as a wrong value. "-0" is floating point too, which keeps its sign.
  const std::vector<Case> cases = {
      {"255", as(std::uint8_t{}), "ok"},
      {"4294967295", as(std::uint32_t{}), "ok"},
      {"4294967296", as(std::uint32_t{}), "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", as(std::uint64_t{}), "ok"},
      {"18446744073709551616", as(std::uint64_t{}),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"-1", as(std::uint64_t{}), "invalid value: integer `-1`, expected u64"},
      {"2147483647", as(std::int32_t{}), "ok"},
      {"-2147483648", as(std::int32_t{}), "ok"},
      {"2147483648", as(std::int32_t{}), "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", as(std::int32_t{}), "invalid value: integer `-2147483649`, expected i32"},
      {"9223372036854775807", as(std::int64_t{}), "ok"},
      {"9223372036854775808", as(std::int64_t{}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", as(std::int64_t{}), "ok"},
      {"1.0", as(std::int64_t{}), "invalid type: floating point `1.0`, expected i64"},
      {"-0", as(std::uint8_t{}), "invalid type: floating point `-0.0`, expected u8"},
      {"1e-7", as(std::uint8_t{}), "invalid type: floating point `0.0000001`, expected u8"},
      {"true", as(std::uint16_t{}), "invalid type: boolean `true`, expected u16"},
      {"[1]", as(std::uint16_t{}), "invalid type: sequence, expected u16"},
      {"{}", as(std::uint16_t{}), "invalid type: map, expected u16"},
      {"\"x\"", as(false), "invalid type: string \"x\", expected a boolean"},
      {"1", as(0.0), "ok"},
      {"null", as(0.0), "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    const Status status = c.read(*parse(c.text));
    EXPECT_EQ(status ? std::string("ok") : status.error().message(), c.message) << c.text;
  }
}

// Out of range is not an error for floats: 1e300 is a finite double but far above the largest f32,
// so it becomes infinity with the sign kept.
TEST(Scalars, FloatsBeyondTheF32RangeReadAsInfinity) {
  const std::pair<const char*, float> cases[] = {
      {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      {"7.5", 7.5f},
      {"-3", -3.0f},
  };
  for (const auto& [text, expected] : cases) {
    float out = 0;
    ASSERT_TRUE(read_into(*parse(text), out)) << text;
    // Exact comparison is fine here, since 7.5, -3 and the infinities are represented exactly.
    EXPECT_EQ(out, expected) << text;
  }
}

TEST(Variants, UnitEnumeration) {
  sample::Holder holder;
  ASSERT_TRUE(read_into(*parse(R"({"normalize": "upper"})"), holder));
  EXPECT_EQ(holder.normalize, sample::Normalize::Upper);
  // The holder still contains Upper from the read above, so this also shows that null clears an
  // earlier value.
  ASSERT_TRUE(read_into(*parse(R"({"normalize": null})"), holder));
  EXPECT_FALSE(holder.normalize.has_value());
  const Status status = read_into(*parse(R"({"normalize": "Upper"})"), holder);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "unknown variant `Upper`, expected `upper` or `lower`");
  const Status wrong = read_into(*parse(R"({"normalize": 1})"), holder);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `1`, expected enum Normalize");

  // The wording depends on the number of names: one stands alone, two are joined by "or", three or
  // more follow "one of", and an empty list has a sentence of its own.
  const std::array<std::string_view, 1> one{"a"};
  const std::array<std::string_view, 3> three{"folder", "show-then-season", "flat"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", three),
            "unknown variant `x`, expected one of `folder`, `show-then-season`, `flat`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

// A value quoted in an error text is escaped, and clipped when long: a
// message never grows with the value it refuses.
TEST(Messages, QuotedValuesAreEscapedAndClipped) {
  const std::array<std::string_view, 1> one{"a"};
  // A name with a control character is shown in double quotes with the character escaped, instead
  // of between backticks.
  EXPECT_EQ(unknown_variant("x\x01y", one), R"(unknown variant "x\u{1}y", expected `a`)");
  // 10 << 20 is 10,485,760 NUL bytes, each of which would grow further when escaped; the messages
  // below must still stay under 2000 bytes.
  const std::string nuls(10u << 20, '\0');
  for (const std::string& message :
       {describe(Value(nuls)), invalid_type(Value(nuls), "u32"), unknown_variant(nuls, one)}) {
    EXPECT_LT(message.size(), 2000u);
    EXPECT_NE(message.find("\u2026"), std::string::npos) << message.substr(0, 100);
  }
  // 200 bytes are still quoted whole, with no ellipsis. In the next check 199 letters plus a
  // two-byte character make 201, one too many; the cut falls before that character, so 199 letters
  // remain and the ellipsis follows the closing quote.
  EXPECT_EQ(describe(Value(std::string(200, 'a'))), "string \"" + std::string(200, 'a') + "\"");
  // Cut at a character boundary.
  EXPECT_EQ(describe(Value(std::string(199, 'a') + "\u00e9")),
            "string \"" + std::string(199, 'a') + "\"\u2026");
}

TEST(Variants, ExternallyTagged) {
  struct Case {
    std::string text;
    std::string message;  // "ok:<custom id>" on success
  };
  // A variant without content may be a bare string or a map with null; one with a record needs the
  // map. The map must have exactly one key, so both {} and a map with two tags are refused before
  // any name is looked up.
  const std::vector<Case> cases = {
      {R"("movie")", "ok:"},
      {R"({"movie": null})", "ok:"},
      {R"({"custom": {"kind_id": "jav", "other": 1}})", "ok:jav"},
      {R"({"custom": ["jav"]})", "invalid type: sequence, expected struct variant Kind::Custom"},
      {R"("custom")", "invalid type: unit variant, expected struct variant"},
      {R"({"custom": 5})", "invalid type: integer `5`, expected struct variant"},
      {R"({"custom": {}})", "missing field `kind_id`"},
      {R"({"movie": 5})", "invalid type: integer `5`, expected unit"},
      {R"("film")", "unknown variant `film`, expected one of `movie`, `tv_episode`, `custom`"},
      {R"({"film": {}})",
       "unknown variant `film`, expected one of `movie`, `tv_episode`, `custom`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"movie": null, "custom": {}})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an id from one case cannot show up in the next.
    sample::Kind kind;
    const Status status = read_into(*parse(c.text), kind);
    EXPECT_EQ(status ? "ok:" + kind.custom_id : status.error().message(), c.message) << c.text;
  }
}

TEST(Variants, InternallyTagged) {
  struct Case {
    std::string text;
    std::string message;  // "ok:<kind>" on success
  };
  // The tag may stand anywhere in an object but must come first in an array. ["movie", "Heat"]
  // reports length 1: two elements less the tag leave one, and the year at index 1 is not there.
  const std::vector<Case> cases = {
      {R"({"title": "Heat", "year": 1995, "kind": "movie"})", "ok:movie"},
      {R"({"kind": "untyped", "query": "x", "extra": 1})", "ok:untyped"},
      {R"(["movie", "Heat", 1995])", "ok:movie"},
      {R"(["movie", "Heat"])",
       "invalid length 1, expected struct variant Query::Movie with 2 elements"},
      {R"({"title": "Heat", "year": 1995})", "missing field `kind`"},
      {R"({"kind": "Movie"})", "unknown variant `Movie`, expected `movie` or `untyped`"},
      {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind": "movie", "title": "Heat"})", "missing field `year`"},
      {R"({"kind": "movie", "title": "Heat", "year": 256.5})",
       "invalid type: floating point `256.5`, expected u16"},
      {R"([])", "missing field `kind`"},
      {R"("movie")", "invalid type: string \"movie\", expected internally tagged enum Query"},
  };
  for (const auto& c : cases) {
    sample::Query query;
    const Status status = read_into(*parse(c.text), query);
    EXPECT_EQ(status ? "ok:" + query.kind : status.error().message(), c.message) << c.text;
  }
}

// Counterpart of read_failure that starts from text, so messages end in a position.
std::string text_failure(std::string_view text, const ParseOptions& options = {}) {
  const auto result = read_text<sample::Movie>(text, options);
  return result ? std::string("ok") : result.error().message();
}

TEST(ReadText, FailuresCarryTheirPosition) {
  // Every required member except title and year, which the cases add or leave out to provoke a
  // particular error.
  const std::string good = R"("tags": [], "confidence": 1, "first": [1, "x"])";
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and name the last byte read: in {"title": 5} the 5 is byte 11. A repeated
  // key is reported at its closing quote, column 22 in the case here. One element too many reads
  // "trailing characters" where that element begins, unlike the "invalid length" given for a
  // parsed value.
  const std::vector<Case> cases = {
      {"{" + good + R"(, "title": "a", "year": 1})", "ok"},
      // After the value for a type error.
      {R"({"title": 5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\n  \"year\": 2020.0\n}",
       "invalid type: floating point `2020.0`, expected u16 at line 2 column 16"},
      {R"({"year": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      // Before a map or sequence of the wrong type.
      {R"({"title": [1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      // After the closing brace for a missing field.
      {"{\n  \"title\": \"x\"\n}", "missing field `year` at line 3 column 1"},
      // In document order, not key order.
      {R"({"year": "x", "confidence": "y"})",
       "invalid type: string \"x\", expected u16 at line 1 column 12"},
      // A declared key given twice; an undeclared one may repeat.
      {R"({"title": "a", "title": "b"})", "duplicate field `title` at line 1 column 22"},
      {R"({"title": 1, "title": "b"})",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{" + good + R"(, "x": 1, "x": 2, "title": "a", "year": 1})", "ok"},
      // Nested records keep their own positions.
      {R"({"first": {"number": 1}})", "missing field `title` at line 1 column 23"},
      {R"({"first": [1, "x", 3]})", "trailing characters at line 1 column 20"},
      {R"({"first": [1]})",
       "invalid length 1, expected struct Episode with 2 elements at line 1 column 13"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"("movie")", "invalid type: string \"movie\", expected struct Movie at line 1 column 7"},
      // Syntax errors.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"title": "a",})", "trailing comma at line 1 column 15"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  // One mismatch does not stop the loop; the input is printed to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(text_failure(c.text), c.message) << c.text;
}

TEST(ReadText, MapsKeepTheLastRepeatedKey) {
  const auto result =
      read_text<std::map<std::string, std::uint16_t>>(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("b"), 3);
  // Each occurrence is read, so the bad first "b" fails even though the later one, which would
  // win, is valid.
  const auto bad = read_text<std::map<std::string, std::uint16_t>>(R"({"b": "x", "b": 3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"x\", expected u16 at line 1 column 9");
  // The option makes the parser refuse the repeat before the map reader, which would have accepted
  // it, gets to run.
  const auto refused = read_text<std::map<std::string, std::uint16_t>>(
      R"({"b": 1, "b": 3})", ParseOptions{.refuse_duplicate_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "duplicate field `b` at line 1 column 12");
}

TEST(ReadText, TaggedEnumerationsFromText) {
  const auto kind = read_text<sample::Kind>(R"({"film": {}})");
  ASSERT_FALSE(kind);
  EXPECT_EQ(
      kind.error().message(),
      "unknown variant `film`, expected one of `movie`, `tv_episode`, `custom` at line 1 column 7");
  // The repeated tag is reported ahead of the missing title and year, at the end of the second
  // "kind".
  const auto query = read_text<sample::Query>(R"({"kind": "movie", "kind": "untyped"})");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "duplicate field `kind` at line 1 column 24");
}

// A declared key given twice: a parsed value keeps the last one (the parser
// has already merged them), while a record read straight from text refuses the
// repeat, with or without the parser's own duplicate check.
TEST(ReadText, ADeclaredKeyGivenTwiceIsRefused) {
  const std::string movie_tail = R"("year": 1, "tags": [], "confidence": 1, "first": [1, "x"]})";
  struct Case {
    std::string text;
    std::string key;
    std::string last;  // the value the lenient read keeps
  };
  // "last" is compared with the title in each case. In the second one the repeated key is "tags",
  // so the title stays "Heat" while the empty list replaces ["a"].
  const std::vector<Case> movies = {
      {R"({"title": "First", "title": "Heat", )" + movie_tail, "title", "Heat"},
      {R"({"title": "Heat", "tags": ["a"], )" + movie_tail, "tags", "Heat"},
  };
  // In the second text the merged value keeps the later kind, "movie", so the lenient read takes
  // it as a movie and ignores "query".
  const std::vector<Case> queries = {
      {R"({"kind": "movie", "title": "A", "year": 1, "title": "B"})", "title", "B"},
      {R"({"kind": "untyped", "query": "a", "kind": "movie", "title": "B", "year": 1})", "kind",
       "B"},
  };
  const ParseOptions strict{.refuse_duplicate_keys = true};
  // T appears in no parameter and cannot be deduced, hence the explicit operator() calls below. A
  // failed ASSERT returns from this lambda only, so the remaining cases still run.
  auto check = [&]<typename T>(const Case& c, auto title_of) {
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    T lenient;
    const Status read = read_into(*parsed, lenient);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(title_of(lenient), c.last) << c.text;
    // With default options the record reader finds the repeat, with strict ones the parser does;
    // both must start with the same words.
    for (const ParseOptions& options : {ParseOptions{}, strict}) {
      const auto from_text = read_text<T>(c.text, options);
      ASSERT_FALSE(from_text) << c.text;
      // rfind with position 0 tests for a prefix, which leaves the line and column at the end out
      // of the comparison.
      EXPECT_EQ(from_text.error().message().rfind("duplicate field `" + c.key + "`", 0), 0u)
          << c.text << ": " << from_text.error().message();
    }
  };
  for (const Case& c : movies) {
    check.operator()<sample::Movie>(c, [](const sample::Movie& m) { return m.title; });
  }
  for (const Case& c : queries) {
    check.operator()<sample::Query>(c, [](const sample::Query& q) { return q.movie.title; });
  }
}

TEST(ReadText, ErrorsOutsideTextHaveNoPosition) {
  // A reader used after read_text returned must not see the old document.
  ASSERT_FALSE(read_text<sample::Movie>("{}"));
  // The scope inside read_text ended with that call, so this message has no line and column.
  EXPECT_EQ(read_failure(Value::object()), "missing field `title`");
}

TEST(Parse, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // At the end of the text the column is the number of bytes read on that line, hence 0 for empty
  // input and 3 for three spaces. Cases with a NUL byte pass an explicit length, because building
  // a std::string from a plain literal would stop at the first NUL and test a shorter text.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\n\"a\": 1\n ", "EOF while parsing an object at line 3 column 1"},
      {"{\n\"a\": 1,\n ", "EOF while parsing a value at line 3 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"{\"k\": 1, \"k\": 2}", "ok"},
      // A NUL byte is a character, never the end of the text.
      {std::string("0\0", 2), "trailing characters at line 1 column 2"},
      {std::string("{\"a\":1}\0{\"evil\":2}", 19), "trailing characters at line 1 column 8"},
      {std::string("[1 \0]", 6), "expected `,` or `]` at line 1 column 4"},
      {std::string("[1,\0]", 6), "expected value at line 1 column 4"},
      {std::string("{\"a\"\0:1}", 8), "expected `:` at line 1 column 5"},
      {std::string("{\0}", 3), "key must be a string at line 1 column 2"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.text);
    EXPECT_EQ(result ? std::string("ok") : result.error().message(), c.message) << c.text;
  }
  // 128 nested arrays are the most the default limit allows; the table above shows 129 failing at
  // the 129th bracket.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse("[[[1]]]", ParseOptions{.max_depth = 2}));
  const auto dup = parse("{\"k\": 1,\n \"k\": 2}", ParseOptions{.refuse_duplicate_keys = true});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `k` at line 2 column 4");
}

TEST(Parse, Values) {
  // The raw literal hands the escapes to the parser undecoded. The surrogate pair must combine
  // into the single character U+1F600, and 1e-400, too small for a double, becomes 0.0, whereas
  // 1e400 is an error.
  const auto v = parse(
      R"( {"s": "\u00e9\ud83d\ude00\n", "n": -5, "u": 7, "f": 0.5, "big": 1e-400, "b": [true, null]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("s"), "\u00e9\U0001F600\n");
  // Negative integers are stored as signed and others as unsigned, so 7 below is checked as
  // unsigned.
  EXPECT_TRUE(v->at("n").is_number_integer());
  EXPECT_TRUE(v->at("u").is_number_unsigned());
  EXPECT_TRUE(v->at("f").is_number_float());
  EXPECT_EQ(v->at("big").get<double>(), 0.0);
  const auto last = parse(R"({"k": 1, "k": 2})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("k"), 2);
  // Key order survives at both levels; a plain Value would have sorted them.
  const auto ordered = parse_ordered(R"({"b": 1, "a": {"d": 1, "c": 2}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(write_compact(*ordered), R"({"b":1,"a":{"d":1,"c":2}})");
}

TEST(Write, ThreeForms) {
  // Keys are added out of alphabetical order so that the ordered and the sorted output differ.
  OrderedValue record = OrderedValue::object();
  record["id"] = "x";
  record["list"] = OrderedValue::array({1, 2});
  record["empty_list"] = OrderedValue::array();
  record["empty_map"] = OrderedValue::object();
  record["nested"] = OrderedValue::object({{"z", nullptr}, {"a", false}});
  record["quote"] = "a\"b\\c\n\x01\u00e9";
  EXPECT_EQ(
      write_compact(record),
      R"({"id":"x","list":[1,2],"empty_list":[],"empty_map":{},"nested":{"z":null,"a":false},)"
      R"("quote":"a\"b\\c\n\u0001)"
      "\u00e9"
      R"("})");
  // Converting to a free value sorts the keys by bytes, in the nested map as well.
  EXPECT_EQ(
      write_compact(to_free(record)),
      R"({"empty_list":[],"empty_map":{},"id":"x","list":[1,2],"nested":{"a":false,"z":null},)"
      R"("quote":"a\"b\\c\n\u0001)"
      "\u00e9"
      R"("})");
  // Two spaces per level, and empty lists and maps stay on one line.
  EXPECT_EQ(write_pretty(record),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"z\": null,\n"
            "    \"a\": false\n"
            "  },\n"
            "  \"quote\": \"a\\\"b\\\\c\\n\\u0001\u00e9\"\n"
            "}");
  Value free = *parse(R"({"b": {"d": [], "c": 1}, "a": 2})");
  EXPECT_EQ(write_pretty(free), "{\n  \"a\": 2,\n  \"b\": {\n    \"c\": 1,\n    \"d\": []\n  }\n}");
  // Conversion cannot bring back the order of the source text: "b" came first there, but the free
  // value had already sorted it.
  EXPECT_EQ(write_compact(to_ordered(free)), R"({"a":2,"b":{"c":1,"d":[]}})");
}

TEST(Write, FloatsInShortestForm) {
  struct Case {
    float value;
    std::string text;
  };
  // f32_number yields a double that prints with the digits of the float, 0.8 instead of the
  // widened 0.800000011920929. Whole numbers keep ".0", so they read back as floating point.
  const std::vector<Case> cases = {
      {0.72f, "0.72"},
      {0.8f, "0.8"},
      {7.5f, "7.5"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-3.0f, "-3.0"},
      {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(Value(f32_number(c.value))), c.text);
  // JSON has no notation for NaN, so it is written as null.
  EXPECT_EQ(write_compact(Value(f32_number(std::nanf("")))), "null");
  // Shortening the digits must not lose the value: narrowing gives the same float again.
  EXPECT_EQ(static_cast<float>(f32_number(0.72f)), 0.72f);
  // The exact widening stays available for free values.
  EXPECT_EQ(write_compact(Value(static_cast<double>(0.8f))), "0.800000011920929");
}

TEST(Write, InvalidUtf8BecomesReplacementCharacters) {
  OrderedValue v = OrderedValue::object();
  // E2 82 is the start of a three-byte character and becomes one replacement character, not two.
  // The literal is split because "b" is a hex digit and would otherwise be taken into the escape
  // before it.
  v["ok\xFF"] =
      "a\xE2\x82"
      "b\xC0";
  EXPECT_EQ(write_compact(v),
            "{\"ok\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"}");
  EXPECT_EQ(write_pretty(to_free(v)),
            "{\n  \"ok\xEF\xBF\xBD\": \"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"\n}");
  // Three bytes of an unfinished four-byte character also collapse into one replacement.
  EXPECT_EQ(lossy("x\xF0\x9F\x98"), "x\xEF\xBF\xBD");
}

// Replacing bytes naively would turn the first three keys into the same text, and reading the
// output back would merge them into one.
TEST(Write, KeysThatDifferOnlyInInvalidBytesStayApart) {
  Value v = Value::object();
  v["k\xFF"] = 1;
  v["k\xFE"] = 2;
  v["k\xEF\xBF\xBD"] = 3;  // a valid key spelled like the lossy form keeps its name
  v["nested"] = Value::object();
  v["nested"]["\xC0"] = true;
  v["nested"]["\xC1"] = false;
  // Sorted, indented and ordered output are each checked, since every one of them has to keep the
  // keys distinct.
  for (const std::string& text :
       {write_compact(v), write_pretty(v), write_compact(to_ordered(v))}) {
    SCOPED_TRACE(text);
    auto back = read_text<Value>(text);
    ASSERT_TRUE(back) << back.error().message();
    // Three "k" keys plus "nested"; a smaller count would mean that two names had collided.
    EXPECT_EQ(back->size(), 4u);
    EXPECT_EQ(back->at("k\xEF\xBF\xBD"), 3);
    EXPECT_EQ(back->at("nested").size(), 2u);
  }
  // The conversions between the two value types must keep the keys apart as well.
  EXPECT_EQ(to_free(to_ordered(v)).size(), 4u);
}

TEST(Read, LargestFloatsRoundTripAndOverflowStartsHalfAStepAbove) {
  const float max = std::numeric_limits<float>::max();
  struct Case {
    const char* text;
    float expected;
  };
  // The first text is slightly above the largest f32 but rounds to it. Overflow begins at the
  // midpoint between that value and the next step, 2^128, so a reader that simply compared with
  // max would wrongly give infinity here.
  const Case cases[] = {
      {"3.4028235e+38", max},
      {"-3.4028235e+38", -max},
      {"3.4028235677973362e+38", max},  // just below the midpoint
      {"3.4028235677973366e+38", std::numeric_limits<float>::infinity()},  // the midpoint
      {"-3.5e38", -std::numeric_limits<float>::infinity()},
      {"1e39", std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float out = 0;
    // Uses the value type's own parse, so that only the conversion to f32 is under test.
    ASSERT_TRUE(read_into(Value::parse(c.text), out));
    EXPECT_EQ(out, c.expected);
  }
  float back = 0;
  // The full round trip: the largest float, written in its short form, must come back as itself
  // and not as infinity.
  ASSERT_TRUE(read_into(Value::parse(write_compact(Value(f32_number(max)))), back));
  EXPECT_EQ(back, max);
}

}  // namespace
}  // namespace quillery::json
