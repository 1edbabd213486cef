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
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> leading_year(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  // A continuation byte at the fifth position would cut a character in two.
  if (text.size() > 4 && (static_cast<unsigned char>(text[4]) & 0xC0) == 0x80) return std::nullopt;
  auto year = parse_unsigned(text.substr(0, 4), 0xFFFF);
  if (!year) return std::nullopt;
  return static_cast<std::uint16_t>(*year);
}

std::string body_head(std::string_view body) {
  return text::debug_quote(text::first_chars(body, 200));
}

}  // namespace quillery::providers::fields
