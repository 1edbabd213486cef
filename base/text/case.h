// Case mapping: Unicode (full mappings, locale-independent, through ICU) and
// plain ASCII, for protocol text such as header names, schemes and hosts.
#pragma once

#include <string>
#include <string_view>

namespace quillery::text {

// The text with every character mapped by the Unicode upper-case (or
// lower-case) mapping, including the mappings that change the length
// ("ß" becomes "SS"). Invalid UTF-8 is decoded lossily first.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// ASCII case mapping: only A-Z and a-z change; every other byte (including
// the bytes of multi-byte UTF-8) is kept as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view s);

// True when the two texts are equal once ASCII letters are lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);
// True when `s` begins with `prefix`, ASCII letters compared without case.
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

}  // namespace quillery::text
