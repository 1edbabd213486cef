/*
 * Maps letter case in two ways: whole texts through ICU, by way of UTF-16 and back to UTF-8, and
 * single ASCII bytes without ICU. The ASCII comparisons build on the per-character ascii_lower
 * from the header.
 */
#include "base/text/case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text/text.h"

namespace quillery::text {

namespace {

std::string map_case(std::string_view s, bool upper) {
  // Invalid bytes become U+FFFD before ICU sees the text, so the case mapping works on valid
  // UTF-8.
  const std::string valid = lossy_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale: no language-specific rules (no Turkish dotless i).
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_upper(std::string_view s) { return map_case(s, true); }
std::string to_lower(std::string_view s) { return map_case(s, false); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal sizes make a[i] and b[i] both valid in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace quillery::text
