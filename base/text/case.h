// Unicode case mapping (full mappings, locale-independent), through ICU.
#pragma once

#include <string>
#include <string_view>

namespace quillery::text {

// The text with every character mapped by the Unicode upper-case (or
// lower-case) mapping, including the mappings that change the length
// ("ß" becomes "SS"). Invalid UTF-8 is decoded lossily first.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

}  // namespace quillery::text
