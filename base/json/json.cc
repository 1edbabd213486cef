/*
 * Turns JSON text into nlohmann values and back, and words the errors met on the way with a line
 * and column. One recursive parser serves two uses: a plain parse that yields a value alone, and
 * TextDocument, which also records the byte range of each node and indexes those ranges by the
 * address of the parsed value. While a TextScope is alive, a thread-local pointer names the
 * current document, and the readers further down look nodes up in it to place their errors;
 * without one they return the same messages unplaced. Writing goes through dump, which first
 * repairs object keys that are not valid UTF-8.
 */
#include "base/json/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text/text.h"

namespace quillery::json {
namespace {

// ---------------------------------------------------------------------------
// Positions.

struct LineColumn {
  std::size_t line;
  std::size_t column;
};

// Line (1-based) and column (bytes since the last line break) of the point
// just before byte `offset`: an error there is reported "at line L column C".
LineColumn position_of(std::string_view text, std::size_t offset) {
  // Callers may pass one past the byte they mean, so an offset beyond the text is taken as its
  // end.
  if (offset > text.size()) offset = text.size();
  LineColumn position{1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = offset - line_start;
  return position;
}

// The wording and order of this suffix are what has_position recognises; change the two together,
// or errors will be given a second position.
std::string with_position(std::string message, std::string_view text, std::size_t offset) {
  const LineColumn position = position_of(text, offset);
  message += " at line ";
  message += std::to_string(position.line);
  message += " column ";
  message += std::to_string(position.column);
  return message;
}

bool has_position(std::string_view message) {
  // The search runs from the back because the message may quote user text that itself contains "
  // at line ".
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = message.substr(at + 9);
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == 0 || rest.substr(i, 8) != " column ") return false;
  rest = rest.substr(i + 8);
  if (rest.empty()) return false;
  // The digits must reach the end of the message; a position followed by other words does not
  // count as one.
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Where each node of a parsed text stood.
struct PosNode;
// One occurrence of a key in the source text. A key written twice has two of these, while the
// parsed object has one member.
struct PosMember {
  std::string key;
  // Offset of the `:` itself, so an error placed here is reported just after the key and any white
  // space behind it.
  std::size_t colon = 0;
  // Held through a pointer because PosNode is still incomplete at this point.
  std::unique_ptr<PosNode> value;
  // The value of this occurrence when a later one of the same key replaced
  // it in the parsed object.
  std::unique_ptr<Value> shadowed;
};
// The source range of one value, from its first byte to one past its last. The tree has the shape
// of the text, so it can hold more members than the parsed object when keys repeat.
struct PosNode {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<PosMember> members;  // objects, in document order
  std::vector<PosNode> elements;   // arrays
};

// ---------------------------------------------------------------------------
// The strict parser: one JSON value, white space (space, tab, line feed,
// carriage return) around it, strings valid UTF-8, nesting bounded.

template <typename J, bool kPositions>
class Parser {
 public:
  // Both the text and the options are kept by reference, so they must outlive the parser. A parser
  // reads one text once, since i_ is not reset.
  Parser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  // On failure returns false and leaves the message in `failure_`.
  bool parse(J& out, PosNode* pos) {
    if (!value(out, pos, 0)) return false;
    // After the value only white space may remain; whitespace() hands back the next byte without
    // consuming it, so the error can point at that byte.
    if (whitespace() != kEof) return fail_peek("trailing characters");
    return true;
  }

  const std::string& failure() const { return failure_; }

 private:
  // Bytes are widened through unsigned char to 0..255, so -1 cannot be mistaken for one of them.
  static constexpr int kEof = -1;

  int whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    // The end of the text, never a NUL byte: a NUL is a character like any
    // other and an error wherever it stands.
    return kEof;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof; }

  // An error where reading stopped, or one that includes the byte looked at.
  bool fail(std::string_view message) { return fail_at(message, i_); }
  // Counts the unread byte as included, which makes the column the 1-based position of that byte:
  // in `[1 2]` the `2` is at index 3 and is reported at column 4. At the end of the text the
  // offset stays at the text size.
  bool fail_peek(std::string_view message) { return fail_at(message, std::min(s_.size(), i_ + 1)); }
  // Returns false in every case, so a caller can record the message and leave in one return
  // statement.
  bool fail_at(std::string_view message, std::size_t offset) {
    failure_ = with_position(std::string(message), s_, offset);
    return false;
  }

  // Reads one value into `out`. `depth` is the number of containers already open around it; `pos`
  // is null and left alone unless kPositions is set.
  bool value(J& out, PosNode* pos, int depth) {
    const int c = whitespace();
    if (c == kEof) return fail_peek("EOF while parsing a value");
    // Taken after the white space is skipped, so the range starts on the value's own first byte.
    if constexpr (kPositions) pos->begin = i_;
    bool ok = false;
    switch (c) {
      case 'n':
        ++i_;
        ok = ident("ull");
        out = nullptr;
        break;
      case 't':
        ++i_;
        ok = ident("rue");
        out = true;
        break;
      case 'f':
        ++i_;
        ok = ident("alse");
        out = false;
        break;
      case '-':
        // The sign is consumed here, and number() steps back one byte to include it in the text it
        // converts.
        ++i_;
        ok = number(out, false);
        break;
      case '"': {
        ++i_;
        std::string text;
        ok = string(text);
        out = std::move(text);
        break;
      }
      case '[':
        // The check comes before descending, so nesting is refused before it can use more stack.
        // With max_depth 1, `[]` passes (0 + 1 is not above 1) and `[[]]` fails at the inner
        // bracket (1 + 1 is).
        if (depth + 1 > options_.max_depth) return fail_peek("recursion limit exceeded");
        ++i_;
        ok = array(out, pos, depth + 1);
        break;
      case '{':
        if (depth + 1 > options_.max_depth) return fail_peek("recursion limit exceeded");
        ++i_;
        ok = object(out, pos, depth + 1);
        break;
      default:
        if (c >= '0' && c <= '9') {
          ok = number(out, true);
        } else {
          return fail_peek("expected value");
        }
    }
    // The cursor now stands one past the value's last byte, before any white space that follows.
    if constexpr (kPositions) pos->end = i_;
    return ok;
  }

  // Matches the rest of a literal whose first letter value() has consumed. The byte is consumed
  // before it is compared, so an error position includes the wrong byte.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[i_++] != expected) return fail("expected ident");
    }
    return true;
  }

  static bool digit(int c) { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand and leaves the conversion to from_chars, which alone would
  // accept forms JSON forbids, such as `01`. `positive` is false when a minus sign has been
  // consumed.
  bool number(J& out, bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    const int first = static_cast<unsigned char>(s_[i_++]);
    if (first == '0') {
      // A leading zero must stand alone before the fraction or exponent: `0.5` goes on, `05` stops
      // here.
      if (digit(peek())) return fail_peek("invalid number");
    } else if (digit(first)) {
      while (digit(peek())) ++i_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
      ++i_;
      if (!digit(peek())) {
        return fail_peek(peek() == kEof ? "EOF while parsing a value" : "invalid number");
      }
      while (digit(peek())) ++i_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!digit(static_cast<unsigned char>(s_[i_++]))) return fail("invalid number");
      while (digit(peek())) ++i_;
      is_float = true;
    }
    const std::string_view lexeme = s_.substr(start, i_ - start);
    // Numbers without fraction or exponent keep their exact value when they fit: non-negative ones
    // as unsigned, negative ones as signed. 18446744073709551615 stays an integer;
    // 18446744073709551616 is one too many and becomes the double 1.8446744073709552e19.
    if (!is_float) {
      if (positive) {
        std::uint64_t u = 0;
        const auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u);
        if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
          out = u;
          return true;
        }
      } else {
        std::int64_t n = 0;
        const auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n);
        // -0 reads as the floating-point negative zero, as it has no integer form.
        if (ec == std::errc() && p == lexeme.data() + lexeme.size() && n != 0) {
          out = n;
          return true;
        }
      }
      // Integers beyond 64 bits fall through to floating point.
    }
    double d = 0;
    const auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    // from_chars gives the same error code for too large and too small and leaves `d` unset, so
    // the direction is worked out from the digits. Too small becomes a zero that keeps its sign;
    // too large is an error.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(lexeme)) return fail("number out of range");
      d = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || p != lexeme.data() + lexeme.size() || !std::isfinite(d)) {
      return fail("number out of range");
    }
    out = d;
    return true;
  }

  // Whether an out-of-range decimal is too large (rather than too small).
  static bool overflows(std::string_view lexeme) {
    std::size_t k = 0;
    if (k < lexeme.size() && lexeme[k] == '-') ++k;
    long long magnitude = 0;  // decimal exponent of the first significant digit
    bool found = false;
    long long int_digits = 0;
    long long leading_fraction_zeros = 0;
    bool in_fraction = false;
    for (; k < lexeme.size() && lexeme[k] != 'e' && lexeme[k] != 'E'; ++k) {
      const char c = lexeme[k];
      if (c == '.') {
        in_fraction = true;
        continue;
      }
      // Zeros before the first significant digit don't count as integer digits; those after the
      // point shift the magnitude down instead.
      if (!found && c == '0') {
        if (in_fraction) ++leading_fraction_zeros;
        continue;
      }
      if (!found) found = true;
      if (!in_fraction) ++int_digits;
    }
    // With no digit other than zero the value is zero, whatever the exponent says.
    if (!found) return false;
    magnitude = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
    long long exponent = 0;
    bool negative = false;
    if (k < lexeme.size()) {
      ++k;
      if (k < lexeme.size() && (lexeme[k] == '+' || lexeme[k] == '-'))
        negative = lexeme[k++] == '-';
      for (; k < lexeme.size(); ++k) {
        // Further digits are dropped once the exponent reaches a thousand million, so a very long
        // exponent can't overflow the counter and the sign of the sum is still decided by it.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (lexeme[k] - '0');
      }
    }
    return magnitude + (negative ? -exponent : exponent) > 0;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex_escape(unsigned& value) {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) return fail("invalid escape");
      value = (value << 4) | static_cast<unsigned>(h);
    }
    return true;
  }

  bool unicode_escape(std::string& out) {
    unsigned n = 0;
    if (!hex_escape(n)) return false;
    // A trailing surrogate can't come first, and no surrogate can be encoded in UTF-8 by itself.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      text::append_utf8(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    unsigned n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    text::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Entered after the opening quote, and leaves the cursor after the closing one. `out` must be
  // empty on entry, because text is appended to it and the UTF-8 check covers the whole of it.
  bool string(std::string& out) {
    std::size_t start = i_;
    while (true) {
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        // Ordinary bytes are passed over and copied as one run. Bytes of 0x80 and above go through
        // unexamined here and are judged at the closing quote.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checked once on the finished string rather than byte by byte, so a bad sequence is
        // reported at the end of the string that holds it.
        if (!text::is_valid_utf8(out)) return fail("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (i_ >= s_.size()) return fail("EOF while parsing a string");
        const char e = s_[i_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default:
            return fail("invalid escape");
        }
        // The next run starts after the escape; otherwise its source characters would be copied as
        // well as its meaning.
        start = i_;
        continue;
      }
      // Step over the control character so that the reported position includes it.
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // Entered after the opening bracket, with `depth` already counting this array. `first` tells a
  // missing comma from the start of the list: `[1 2]` is refused for want of a comma, while `[,`
  // falls through to value() and fails as an expected value.
  bool array(J& out, PosNode* pos, int depth) {
    out = J::array();
    bool first = true;
    while (true) {
      int c = whitespace();
      if (c == ']') break;
      if (c == ',' && !first) {
        ++i_;
        c = whitespace();
      } else if (c != kEof) {
        if (!first) return fail_peek("expected `,` or `]`");
        first = false;
      } else {
        return fail_peek("EOF while parsing a list");
      }
      // Reached with a closing bracket only after a comma, since a bracket in its normal place has
      // left the loop above.
      if (c == ']') return fail_peek("trailing comma");
      if (c == kEof) return fail_peek("EOF while parsing a value");
      // The element is added as null and then parsed in place, which spares a move. The reference
      // and `child` stay valid because neither container grows again until value() returns.
      out.push_back(J());
      PosNode* child = nullptr;
      if constexpr (kPositions) child = &pos->elements.emplace_back();
      if (!value(out.back(), child, depth)) return false;
    }
    ++i_;  // the closing bracket
    return true;
  }

  // Entered after the opening brace. Members go straight into the object's own container, so that
  // one emplace both inserts the key and tells whether it was there before.
  bool object(J& out, PosNode* pos, int depth) {
    out = J::object();
    auto& members = out.template get_ref<typename J::object_t&>();
    bool first = true;
    while (true) {
      int c = whitespace();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++i_;
        c = whitespace();
      } else if (c != kEof) {
        if (!first) return fail_peek("expected `,` or `}`");
        first = false;
      } else {
        return fail_peek("EOF while parsing an object");
      }
      if (c == '}') return fail_peek("trailing comma");
      if (c == kEof) return fail_peek("EOF while parsing a value");
      if (c != '"') return fail_peek("key must be a string");
      ++i_;
      std::string key;
      if (!string(key)) return false;
      c = whitespace();
      // The cursor is on the colon if there is one; the offset is kept for duplicate errors and
      // for the position record.
      const std::size_t colon = i_;
      if (c == kEof) return fail_peek("EOF while parsing an object");
      if (c != ':') return fail_peek("expected `:`");
      auto [it, inserted] = members.emplace(key, J());
      if (!inserted) {
        // Refused before the second value is read, so a duplicate key is reported even when that
        // value is malformed.
        if (options_.refuse_duplicate_keys) return fail_at(duplicate_field(key), colon);
        if constexpr (kPositions) {
          // The latest occurrence still without a shadowed value owns what the object holds now.
          // For `{"a":1,"a":2,"a":3}` the first record receives 1, then the second receives 2, and
          // the object ends with 3, which the third record describes.
          for (auto m = pos->members.rbegin(); m != pos->members.rend(); ++m) {
            if (m->key == key && !m->shadowed) {
              m->shadowed = std::make_unique<Value>(std::move(it->second));
              break;
            }
          }
        }
        it->second = J();
      }
      ++i_;  // the colon
      PosNode* child = nullptr;
      if constexpr (kPositions) {
        PosMember& member = pos->members.emplace_back();
        member.key = key;
        member.colon = colon;
        member.value = std::make_unique<PosNode>();
        child = member.value.get();
      }
      // `it` stays valid during this call: nested values have containers of their own, and this
      // object gains no member until the next turn of the loop.
      if (!value(it->second, child, depth)) return false;
    }
    ++i_;  // the closing brace
    return true;
  }

  std::string_view s_;
  const ParseOptions& options_;
  // Index of the next unread byte.
  std::size_t i_ = 0;
  std::string failure_;
};

template <typename J>
Result<J> parse_plain(std::string_view text, const ParseOptions& options) {
  // Without positions the parser builds no PosNode tree, yet its own errors still carry line and
  // column, because they come from the cursor. A partly filled value is dropped on failure.
  Parser<J, false> parser(text, options);
  J out;
  if (!parser.parse(out, nullptr)) return make_error(parser.failure());
  return out;
}

// ---------------------------------------------------------------------------
// Describing values.

// A double as the reader messages show it: every digit of its shortest
// round-trip form in positional notation, with ".0" when it has no fraction.
std::string float_text(double d) {
  // JSON text can't produce these, but values built in code can hold them.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form; they are then placed
  // positionally, padded with zeros (1.8446744073709552e19 shows as
  // 18446744073709552000.0).
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(d);
  const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // For 1.5e-03 the digits are "15" and the point is -2, giving "0." + "00" + "15"; for 1.2345e+02
  // the point is 3, giving "123.45"; for 1e+02 the single digit is padded to "100" and ".0" is
  // added.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The two integer kinds are fetched separately, as an unsigned value above the int64 range would
// print as a negative number if read as signed.
std::string integer_text(const Value& v) {
  return "integer `" +
         (v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                 : std::to_string(v.get<std::int64_t>())) +
         "`";
}

template <typename I>
Status read_integer(const Value& v, I& out, std::string_view name) {
  // Must be tested first: nlohmann's is_number_integer is true for unsigned values too, and the
  // branch below would read them as signed.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return make_error(error_at(v, invalid_value(integer_text(v), name)));
    }
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    const bool below = n < 0 ? (!std::numeric_limits<I>::is_signed ||
                                n < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                             : false;
    // Compared as unsigned, since the maximum of a 64-bit unsigned target would turn into -1 if
    // cast to signed. The test n > 0 makes the cast of `n` exact.
    const bool above = n > 0 && static_cast<std::uint64_t>(n) >
                                    static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    if (below || above) return make_error(error_at(v, invalid_value(integer_text(v), name)));
    out = static_cast<I>(n);
    return {};
  }
  return make_error(error_at(v, invalid_type(v, name)));
}

// ---------------------------------------------------------------------------
// Writers.

// Whether some key of `v`, at any depth, is not valid UTF-8.
template <typename J>
bool has_invalid_key(const J& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!text::is_valid_utf8(it.key()) || has_invalid_key(it.value())) return true;
    }
  } else if (v.is_array()) {
    for (const auto& element : v) {
      if (has_invalid_key(element)) return true;
    }
  }
  return false;
}

// The text each key of one object is written as: valid keys as they are;
// a key with invalid UTF-8 gets U+FFFD for each invalid sequence, and one
// more U+FFFD as often as needed to differ from every other key of the
// object, so two keys that differ only in invalid bytes both survive a
// write and a re-read (valid keys keep their names). In the object's order.
template <typename J>
std::vector<std::string> distinct_lossy_keys(const J& object) {
  // Valid keys are claimed before any repaired one is chosen, so a repaired key can't take the
  // name of a valid key that comes later in the object.
  std::set<std::string> taken;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (text::is_valid_utf8(it.key())) taken.insert(it.key());
  }
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (text::is_valid_utf8(it.key())) {
      out.push_back(it.key());
      continue;
    }
    // With the invalid keys "a\xFF" and "a\xFE", both repair to "a" plus one U+FFFD; the second
    // finds that taken and gets a second U+FFFD.
    std::string key = lossy(it.key());
    while (!taken.insert(key).second) key += "\xEF\xBF\xBD";
    out.push_back(std::move(key));
  }
  return out;
}

template <typename To, typename From>
To convert(const From& v);

template <typename J>
std::string dump(const J& v, int indent) {
  // The replace handler treats each string alone and could write two different keys as the same
  // text, so keys are made distinct on a copy first. The copy has only valid keys, so the inner
  // call goes straight to the write below.
  if (has_invalid_key(v)) return dump(convert<J>(v), indent);
  // Non-ASCII characters are written as they are, and invalid bytes in string values become U+FFFD
  // instead of throwing. A negative indent gives a single line.
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <typename To, typename From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      const std::vector<std::string> keys = distinct_lossy_keys(v);
      std::size_t i = 0;
      // `keys` was built by the same walk over `v`, so the index and the iterator stay in step.
      // Because the keys are distinct, no assignment overwrites an earlier one.
      for (auto it = v.begin(); it != v.end(); ++it) out[keys[i++]] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& element : v) out.push_back(convert<To>(element));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(v.template get<double>());
    case nlohmann::json::value_t::binary:
      return To::binary(v.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    default:
      return To();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading with positions.

namespace detail {

// The parsed value, its position tree and the map that joins them by address. `text` is a view, so
// the caller's text must stay alive as long as errors are placed in it. The map is good only while
// `root` and `positions` stay unchanged, and a copy of a node is not in it.
struct TextDocument::Impl {
  std::string_view text;
  Value root;
  PosNode positions;
  std::unordered_map<const Value*, const PosNode*> nodes;

  // Walks both trees in parallel. A replaced duplicate is indexed under its shadowed value, so an
  // error in an earlier occurrence is placed where that occurrence stood.
  void index(const Value& value, const PosNode& pos) {
    nodes.emplace(&value, &pos);
    if (value.is_object()) {
      for (const auto& member : pos.members) {
        const Value& v = member.shadowed ? *member.shadowed : value.at(member.key);
        index(v, *member.value);
      }
    } else if (value.is_array()) {
      for (std::size_t k = 0; k < pos.elements.size() && k < value.size(); ++k) {
        index(value[k], pos.elements[k]);
      }
    }
  }

  const PosNode* find(const Value& v) const {
    const auto it = nodes.find(&v);
    return it == nodes.end() ? nullptr : it->second;
  }
};

namespace {
// Null when no text is being read on this thread; lookups then give up and errors keep their bare
// message.
thread_local const TextDocument::Impl* current_document = nullptr;

// Where reading stopped at `node`: before a map or sequence that was of the
// wrong type (it was never entered), after the node otherwise.
std::size_t stop_offset(const Value& node, const PosNode& pos, std::string_view message) {
  // In `{"a": [1]}`, a wrong type for the array is reported at its bracket, column 6, while a
  // complaint about its contents is reported after the closing bracket. The prefix must match the
  // text invalid_type() writes.
  if ((node.is_object() || node.is_array()) && message.starts_with("invalid type: "))
    return pos.begin;
  return pos.end;
}
}  // namespace

TextDocument::TextDocument() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as the owning pointer needs that to destroy it.
TextDocument::~TextDocument() = default;

// Meant to be called once per document: neither the position tree nor the index is cleared first.
Status TextDocument::parse(std::string_view text, const ParseOptions& options) {
  impl_->text = text;
  Parser<Value, true> parser(text, options);
  if (!parser.parse(impl_->root, &impl_->positions)) return make_error(parser.failure());
  // Indexed only after the parse has finished, because values move while it runs: a replaced
  // duplicate goes to its shadowed slot and arrays reallocate as they grow.
  impl_->index(impl_->root, impl_->positions);
  return {};
}

const Value& TextDocument::root() const { return impl_->root; }

// Remembers the scope outside this one, so scopes can nest on a thread; they must end in reverse
// order. The document is held by a bare pointer and must outlive the scope.
TextScope::TextScope(const TextDocument& document) : previous_(current_document) {
  current_document = document.impl_.get();
}
TextScope::~TextScope() { current_document = previous_; }

bool reading_text() { return current_document != nullptr; }

// Lists the members as written, repeats included, which the parsed object no longer shows. Returns
// false, leaving `out` untouched, when the object doesn't belong to the current document; callers
// then fall back to the object itself. The value pointers lead into the document.
bool document_members(const Value& object, std::vector<Occurrence>& out) {
  if (current_document == nullptr || !object.is_object()) return false;
  const PosNode* pos = current_document->find(object);
  if (pos == nullptr) return false;
  out.clear();
  out.reserve(pos->members.size());
  for (const auto& member : pos->members) {
    const Value* value = member.shadowed ? member.shadowed.get() : &object.at(member.key);
    out.push_back(Occurrence{member.key, value, member.colon});
  }
  return true;
}

Error error_at_offset(std::size_t offset, std::string message) {
  if (current_document == nullptr) return Error(std::move(message));
  return Error(with_position(std::move(message), current_document->text, offset));
}

Error trailing_element(const Value& element) {
  const PosNode* pos = current_document ? current_document->find(element) : nullptr;
  if (pos == nullptr) return Error("trailing characters");
  // One past the element's first byte, so the column names the byte where the unexpected element
  // starts.
  return Error(with_position("trailing characters", current_document->text, pos->begin + 1));
}

void ensure_position(Error& error, const Value& node) {
  // A position set nearer to the problem is more exact than one derived from `node`, so it is
  // kept.
  if (current_document == nullptr || has_position(error.root())) return;
  const PosNode* pos = current_document->find(node);
  if (pos == nullptr) return;
  // The position belongs to the root message, so the error is rebuilt around the new root and the
  // context phrases are added again.
  Error placed(
      with_position(error.root(), current_document->text, stop_offset(node, *pos, error.root())));
  for (const auto& phrase : error.contexts()) placed.add_context(phrase);
  error = std::move(placed);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Parsing.

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  return parse_plain<Value>(text, options);
}

Result<OrderedValue> parse_ordered(std::string_view text, const ParseOptions& options) {
  return parse_plain<OrderedValue>(text, options);
}

// ---------------------------------------------------------------------------
// Messages.

namespace {

// The most of a value's own text an error message quotes: messages end up
// in replies, logs and diagnostic exports, whatever size the value had.
constexpr std::size_t kQuotedValueLimit = 200;

// `text` quoted and escaped; past the limit, its start (whole characters)
// followed by "…".
std::string quote_clipped(std::string_view text) {
  if (text.size() <= kQuotedValueLimit) return text::debug_quote(text);
  std::size_t cut = kQuotedValueLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text::debug_quote(text.substr(0, cut)) + "\u2026";
}

}  // namespace

// Containers are named by kind alone, so a message stays short however much they hold; strings are
// quoted up to the limit.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return integer_text(value);
    case Value::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + quote_clipped(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// The opening words "invalid type: " decide in stop_offset whether a container's error is placed
// before or after it, so rewording them moves reported positions.
std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The list of names is worded by its length: "expected `a`", "expected `a` or `b`", or "expected
// one of `a`, `b`, `c`", in the order given.
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  // A long name, or one with control bytes, is quoted escaped and clipped.
  const bool plain =
      variant.size() <= kQuotedValueLimit && std::none_of(variant.begin(), variant.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
      });
  std::string out = plain ? "unknown variant `" + std::string(variant) + "`, "
                          : "unknown variant " + quote_clipped(variant) + ", ";
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

Error error_at(const Value& node, std::string message) {
  const detail::TextDocument::Impl* document = detail::current_document;
  const PosNode* pos = document ? document->find(node) : nullptr;
  if (pos == nullptr) return Error(std::move(message));
  // Worked out before the message is moved away, because the wording decides the offset.
  const std::size_t offset = detail::stop_offset(node, *pos, message);
  return Error(with_position(std::move(message), document->text, offset));
}

// ---------------------------------------------------------------------------
// Scalar readers.

Status read_into(const Value& v, std::string& out) {
  // This reader and the other scalar ones leave `out` unchanged when they fail.
  if (!v.is_string()) return make_error(error_at(v, invalid_type(v, "a string")));
  out = v.get_ref<const std::string&>();
  return {};
}

Status read_into(const Value& v, bool& out) {
  if (!v.is_boolean()) return make_error(error_at(v, invalid_type(v, "a boolean")));
  out = v.get<bool>();
  return {};
}

// The integer readers differ just in the range, taken from the type of `out`, and in the name
// shown to the user.
Status read_into(const Value& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
Status read_into(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Status read_into(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Status read_into(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Status read_into(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Status read_into(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Status read_into(const Value& v, float& out) {
  // Integers are accepted for a float as well; is_number covers the three number kinds.
  if (!v.is_number()) return make_error(error_at(v, invalid_type(v, "f32")));
  const double d = v.get<double>();
  // Numbers round to the nearest float; converting one beyond the float
  // range directly would be undefined.
  // The limit is the largest float plus half a step: anything below rounds
  // to it (so the written form of the largest float, 3.4028235e+38, reads
  // back as that float), anything from there on to an infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;  // half the step between floats at the top
  const double magnitude = std::fabs(d);
  // Exactly halfway counts as infinity, which is how rounding to even would settle that tie. A NaN
  // fails both comparisons and goes through the plain cast.
  if (magnitude >= kOverflow) {
    out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
  } else if (magnitude > kMax) {
    out = std::copysign(std::numeric_limits<float>::max(), static_cast<float>(d > 0 ? 1 : -1));
  } else {
    out = static_cast<float>(d);
  }
  return {};
}

Status read_into(const Value& v, double& out) {
  if (!v.is_number()) return make_error(error_at(v, invalid_type(v, "f64")));
  // An integer beyond 2^53 may be rounded here, as a double can't hold each of them.
  out = v.get<double>();
  return {};
}

Status read_into(const Value& v, Value& out) {
  // The copy's nodes have new addresses, so errors raised against the copy find no position in the
  // current document.
  out = v;
  return {};
}

// ---------------------------------------------------------------------------
// Tagged enumerations.

Result<ExternalVariant> read_external_tag(const Value& v,
                                          std::span<const std::string_view> variants) {
  // Accepts a bare string "A", which gives its index and null content, or a one-member object
  // {"A": x}, which gives the index and a pointer to x. The pointer leads into `v`, which must
  // outlive the result.
  const std::string* name = nullptr;
  const Value* content = nullptr;
  if (v.is_object()) {
    if (v.size() != 1)
      return make_error(error_at(v, invalid_value("map", "map with a single key")));
    name = &v.begin().key();
    content = &v.begin().value();
  } else if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else {
    return make_error(error_at(v, invalid_type(v, "string or map")));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *name) return ExternalVariant{i, content};
  }
  if (content != nullptr) {
    // The name of an object variant is a key: from text, report just after it.
    std::vector<detail::Occurrence> occurrences;
    // An unknown key is reported at its colon, not after the whole object, which is where error_at
    // below would put it.
    if (detail::document_members(v, occurrences) && !occurrences.empty()) {
      return make_error(
          detail::error_at_offset(occurrences.front().colon, unknown_variant(*name, variants)));
    }
  }
  return make_error(error_at(v, unknown_variant(*name, variants)));
}

// A variant without data may be written as a bare name or with null as its content.
Status read_unit_content(const ExternalVariant& variant) {
  if (variant.content == nullptr || variant.content->is_null()) return {};
  return make_error(error_at(*variant.content, invalid_type(*variant.content, "unit")));
}

// The content may be an object or an array; which one it is, the caller has to tell. A bare name
// is refused because there is nothing to read the fields from.
Result<const Value*> struct_content(const Value& v, const ExternalVariant& variant) {
  if (variant.content == nullptr) {
    return make_error(error_at(v, "invalid type: unit variant, expected struct variant"));
  }
  if (!variant.content->is_object() && !variant.content->is_array()) {
    return make_error(error_at(*variant.content, invalid_type(*variant.content, "struct variant")));
  }
  return variant.content;
}

// Finds which variant a value names through its tag: the member `tag_key` of an object, or the
// first element of an array. Returns the index into `variants`, or an error, and leaves the other
// members unread.
Result<std::size_t> read_internal_tag(const Value& v, std::string_view tag_key,
                                      std::span<const std::string_view> variants,
                                      std::string_view expecting) {
  const auto read_tag = [&](const Value& tag) -> Result<std::size_t> {
    if (!tag.is_string()) return make_error(error_at(tag, invalid_type(tag, "variant identifier")));
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return make_error(error_at(tag, unknown_variant(name, variants)));
  };
  if (v.is_object()) {
    std::vector<detail::Occurrence> occurrences;
    // From text, the occurrences are walked instead of the object, because the object has already
    // collapsed repeated keys. `{"t":"a","t":"b"}` is thus refused at the second colon, provided
    // "a" was a known variant; otherwise that error comes first.
    if (detail::document_members(v, occurrences)) {
      std::optional<std::size_t> found;
      for (const auto& occurrence : occurrences) {
        if (occurrence.key != tag_key) continue;
        if (found)
          return make_error(detail::error_at_offset(occurrence.colon, duplicate_field(tag_key)));
        ASSIGN_OR_RETURN(found, read_tag(*occurrence.value));
      }
      if (found) return *found;
      return make_error(error_at(v, missing_field(tag_key)));
    }
    // Without a text there are no repeats to detect, so a plain lookup is enough.
    const auto it = v.find(std::string(tag_key));
    if (it == v.end()) return make_error(error_at(v, missing_field(tag_key)));
    return read_tag(*it);
  }
  if (v.is_array()) {
    if (v.empty()) return make_error(error_at(v, missing_field(tag_key)));
    return read_tag(v[0]);
  }
  return make_error(error_at(v, invalid_type(v, expecting)));
}

// ---------------------------------------------------------------------------
// Writing.

std::string write_compact(const OrderedValue& v) { return dump(v, -1); }

OrderedValue ordered_object(std::size_t members) {
  OrderedValue out = OrderedValue::object();
  // The ordered object keeps its members in a vector, so reserving saves reallocations, and
  // references to members hold while no more than `members` are added.
  out.get_ref<OrderedValue::object_t&>().reserve(members);
  return out;
}
std::string write_compact(const Value& v) { return dump(v, -1); }
std::string write_pretty(const OrderedValue& v) { return dump(v, 2); }
std::string write_pretty(const Value& v) { return dump(v, 2); }

// Gives the double whose decimal form is the float's own shortest one. Widening 0.1f directly
// would be written as 0.10000000149011612; going through the text "0.1" gives the double 0.1.
// Infinities and NaN are only widened.
double f32_number(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double out = static_cast<double>(value);
  if (ec == std::errc()) std::from_chars(buffer, end, out);
  return out;
}

// Members come out in the order the source iterates them, which for Value is sorted by key, not
// the order of the original text. Invalid keys are repaired on the way.
OrderedValue to_ordered(const Value& v) { return convert<OrderedValue>(v); }
// The original member order is lost, as Value keeps its members sorted by key.
Value to_free(const OrderedValue& v) { return convert<Value>(v); }

std::string lossy(std::string_view text) { return text::lossy_utf8(text); }

}  // namespace quillery::json
