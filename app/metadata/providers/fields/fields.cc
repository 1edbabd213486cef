/*
 * Reads numbers and years from service texts and prepares JSON bodies for decoding. decode_body in
 * the header passes a body through without_control_escapes before parsing, and quotes the
 * untouched body with body_head when parsing fails. Bad input gives an empty result or stays in
 * place for the parser to refuse.
 */
#include "app/metadata/providers/fields/fields.h"

#include "base/text/text.h"

namespace quillery::providers::fields {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the product cannot pass the limit first. With max 65535 and
    // value 6553, digit 5 gives a bound of 6553 and passes, while digit 6 gives 6552 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> leading_year(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  // A continuation byte at the fifth position would cut a character in two.
  if (text.size() > 4 && (static_cast<unsigned char>(text[4]) & 0xC0) == 0x80) return std::nullopt;
  // Four characters make 9999 at most, so the cast loses nothing. A leading plus counts as one of
  // them: "+201" gives 201.
  auto year = parse_unsigned(text.substr(0, 4), 0xFFFF);
  if (!year) return std::nullopt;
  return static_cast<std::uint16_t>(*year);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string without_control_escapes(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < json_text.size()) {
    const char c = json_text[i];
    if (!in_string || (c != '\\' && c != '"')) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    // An escape: a backslash and what follows it.
    if (i + 1 >= json_text.size()) {
      out.push_back(c);
      break;
    }
    const char kind = json_text[i + 1];
    std::size_t length = 2;
    bool drop = kind == 'b' || kind == 'f' || kind == 'r';
    if (kind == 'u') {
      // Fewer than four hex digits give -1; the broken escape is then copied for the parser to
      // refuse.
      const int value = hex4(json_text, i + 2);
      if (value >= 0) {
        length = 6;
        drop = value < 0x20 && value != 0x09 && value != 0x0A;
      }
    }
    if (!drop) out.append(json_text.substr(i, length));
    i += length;
  }
  return out;
}

std::string body_head(std::string_view body) {
  return text::debug_quote(text::first_chars(body, 200));
}

}  // namespace quillery::providers::fields
