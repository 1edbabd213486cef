// The JSON parser, the writers and the record reader on arbitrary text.
//
// Properties: nothing crashes; the parser accepts exactly the JSON texts of
// RFC 8259 (checked against a small recogniser written here), bar the limits
// it sets on purpose; whatever parses is written back as text that parses to
// the same value, bit for bit (an integer stays an integer of the same kind,
// a float the same double); a record reads from text exactly when it reads
// from the parsed value; every finite float is written as a number that reads
// back as the same float; whatever the writers are handed (keys and strings
// of raw bytes included) comes out as text that parses, one member per key.
#include <cmath>
#include <cstdlib>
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

// Equality that tells 1 from 1.0 and 1.0 from -0.0 apart, and an unsigned
// integer from a signed one: nlohmann's == compares numbers by value.
template <typename J>
bool same(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case J::value_t::number_float: {
      const double x = a.template get<double>();
      const double y = b.template get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case J::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case J::value_t::object: {
      if (a.size() != b.size()) return false;
      auto x = a.begin();
      auto y = b.begin();
      for (; x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !same(x.value(), y.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// A recogniser of RFC 8259 JSON text, written from the grammar and kept
// apart from the parser. It also notes where a text goes beyond the limits
// the parser sets on purpose: nesting deeper than 128, a "\u" escape of half
// a surrogate pair, a number too large for a double.
class Rfc8259 {
 public:
  enum class Verdict { Invalid, Valid, BeyondLimits };

  static Verdict check(std::string_view text) {
    Rfc8259 r(text);
    r.ws();
    if (!r.value(1)) return Verdict::Invalid;
    r.ws();
    if (r.i_ != text.size()) return Verdict::Invalid;
    return r.beyond_ ? Verdict::BeyondLimits : Verdict::Valid;
  }

 private:
  explicit Rfc8259(std::string_view s) : s_(s) {}

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool eat(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  void ws() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool value(int depth) {
    if (depth > 128) beyond_ = true;
    if (at('{')) return object(depth);
    if (at('[')) return array(depth);
    if (at('"')) return string();
    if (at('-') || digit()) return number();
    return eat("true") || eat("false") || eat("null");
  }
  bool object(int depth) {
    ++i_;
    ws();
    if (eat('}')) return true;
    while (true) {
      ws();
      if (!at('"') || !string()) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }
  bool array(int depth) {
    ++i_;
    ws();
    if (eat(']')) return true;
    while (true) {
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  bool number() {
    const std::size_t start = i_;
    eat('-');
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const std::string token(s_.substr(start, i_ - start));
    if (std::isinf(std::strtod(token.c_str(), nullptr))) beyond_ = true;
    return true;
  }
  int hex4() {
    if (i_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v *= 16;
      if (c >= '0' && c <= '9') v += c - '0';
      else if (c >= 'a' && c <= 'f') v += c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v += c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  // One UTF-8 sequence of a scalar value (RFC 3629), the first byte at i_.
  bool utf8() {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    int len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) return ++i_, true;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
    else return false;
    if (i_ + len > s_.size()) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i_ += len;
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!utf8()) return false;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        const int v = hex4();
        if (v < 0) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          // A leading half: the trailing half must follow as an escape.
          if (s_.substr(i_, 2) != "\\u") {
            beyond_ = true;
            continue;
          }
          const std::size_t back = i_;
          i_ += 2;
          const int w = hex4();
          if (w < 0) return false;
          if (w < 0xDC00 || w > 0xDFFF) {
            beyond_ = true;
            i_ = back;
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          beyond_ = true;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool beyond_ = false;
};

void accepts_exactly_json(std::string_view text) {
  const auto verdict = Rfc8259::check(text);
  const bool parsed = static_cast<bool>(json::parse(text));
  const bool parsed_ordered = static_cast<bool>(json::parse_ordered(text));
  FUZZ_CHECK(parsed == parsed_ordered, "the two parsers disagree on a text");
  FUZZ_CHECK(!parsed || verdict != Rfc8259::Verdict::Invalid, "the parser accepts a text that is no JSON");
  FUZZ_CHECK(parsed || verdict != Rfc8259::Verdict::Valid, "the parser refuses a JSON text");
}

void round_trip(std::string_view text) {
  if (auto value = json::parse(text)) {
    auto compact = json::parse(json::write_compact(*value));
    FUZZ_CHECK(compact && same(*compact, *value),
               "compact text of a parsed value reads back differently");
    auto pretty = json::parse(json::write_pretty(*value));
    FUZZ_CHECK(pretty && same(*pretty, *value), "pretty text of a parsed value reads back differently");
  }
  if (auto ordered = json::parse_ordered(text)) {
    auto again = json::parse_ordered(json::write_compact(*ordered));
    FUZZ_CHECK(again && same(*again, *ordered), "ordered text reads back differently");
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
  accepts_exactly_json(text);
  round_trip(text);
  record_agrees<Record>(text);
  record_agrees<Row>(text);
  float_round_trip(text);
  writers_on_raw_bytes(text);
  return 0;
}
