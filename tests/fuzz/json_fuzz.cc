// The JSON parser, the writers and the record reader on arbitrary text.
//
// Properties: nothing crashes; whatever parses is written back as text that
// parses to the same value; a record reads from text exactly when it reads
// from the parsed value; every finite float is written as a number that reads
// back as the same float; whatever the writers are handed (keys and strings
// of raw bytes included) comes out as text that parses, one member per key.
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

struct Record {
  std::string title;
  std::optional<std::uint16_t> year;
  float score = 0;
  std::vector<std::int64_t> ids;
  std::map<std::string, bool> flags;
  std::optional<std::string> note;
  std::map<std::string, json::Value> extra;
};

Status read_into(const json::Value& v, Record& out) {
  static const json::RecordReader<Record> reader =
      json::RecordReader<Record>("Record")
          .field("title", &Record::title)
          .field("year", &Record::year, json::Presence::Optional)
          .field("score", &Record::score, json::Presence::Defaulted)
          .field("ids", &Record::ids, json::Presence::Defaulted)
          .field("flags", &Record::flags, json::Presence::Defaulted)
          .field("note", &Record::note, json::Presence::Defaulted)
          .extra(&Record::extra);
  return reader.read(v, out);
}

// The same members, also accepted as an array in declared order.
struct Row {
  std::string title;
  std::optional<std::uint16_t> year;
  double weight = 0;
  std::vector<std::string> tags;
};

Status read_into(const json::Value& v, Row& out) {
  static const json::RecordReader<Row> reader =
      json::RecordReader<Row>("Row", true)
          .field("title", &Row::title)
          .field("year", &Row::year, json::Presence::Optional)
          .field("weight", &Row::weight, json::Presence::Defaulted)
          .field("tags", &Row::tags, json::Presence::Defaulted);
  return reader.read(v, out);
}

void round_trip(std::string_view text) {
  if (auto value = json::parse(text)) {
    auto compact = json::parse(json::write_compact(*value));
    FUZZ_CHECK(compact && *compact == *value,
               "compact text of a parsed value reads back differently");
    auto pretty = json::parse(json::write_pretty(*value));
    FUZZ_CHECK(pretty && *pretty == *value, "pretty text of a parsed value reads back differently");
  }
  if (auto ordered = json::parse_ordered(text)) {
    auto again = json::parse_ordered(json::write_compact(*ordered));
    FUZZ_CHECK(again && *again == *ordered, "ordered text reads back differently");
  }
}

template <typename T>
void record_agrees(std::string_view text) {
  // Without repeated keys, reading from text and from the parsed value must
  // agree (read_text refuses a repeated declared key, parse keeps the last).
  json::ParseOptions strict;
  strict.refuse_duplicate_keys = true;
  auto value = json::parse(text, strict);
  auto from_text = json::read_text<T>(text);
  if (!value) return;
  T from_value;
  const bool ok = static_cast<bool>(read_into(*value, from_value));
  FUZZ_CHECK(ok == static_cast<bool>(from_text),
             "record reads from text and from its value disagree");
}

// A float made from four input bytes, written the way records write floats.
void float_round_trip(std::string_view text) {
  if (text.size() < 4) return;
  float f;
  std::memcpy(&f, text.data(), sizeof f);
  if (!std::isfinite(f)) return;
  json::Value written = json::f32_number(f);
  auto parsed = json::parse(json::write_compact(written));
  FUZZ_CHECK(parsed.has_value(), "a written float does not parse");
  float back = 0;
  FUZZ_CHECK(static_cast<bool>(json::read_into(*parsed, back)),
             "a written float does not read as f32");
  FUZZ_CHECK(back == f, "a written float reads back as another float");
}

// Lines of raw bytes as keys and values: the writers must never produce text
// that fails to parse or that repeats a key.
void writers_on_raw_bytes(std::string_view text) {
  json::Value object = json::Value::object();
  std::size_t count = 0;
  while (count < 16) {
    const std::size_t cut = text.find('\n');
    const std::string_view line = text.substr(0, cut);
    object[std::string(line)] = std::string(line);
    ++count;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  json::ParseOptions strict;
  strict.refuse_duplicate_keys = true;
  for (const std::string& written : {json::write_compact(object), json::write_pretty(object)}) {
    auto parsed = json::parse(written, strict);
    FUZZ_CHECK(parsed.has_value(), "written text does not parse (or repeats a key)");
    FUZZ_CHECK(parsed->size() == object.size(), "written text has another number of members");
  }
}

}  // namespace
}  // namespace quillery::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery::fuzz;
  const std::string_view text = as_text(data, size);
  round_trip(text);
  record_agrees<Record>(text);
  record_agrees<Row>(text);
  float_round_trip(text);
  writers_on_raw_bytes(text);
  return 0;
}
