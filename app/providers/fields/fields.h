// Small reading rules that the built-in providers share: numbers and years
// read from the services' texts, and the quoted body head of a decoding error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillery::providers::fields {

// An unsigned decimal number: digits only, with at most one leading "+", not
// above `max`. Anything else (empty, a sign alone, spaces, a larger value)
// gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The year at the start of `text`: at least four bytes, the fifth (when
// there is one) begins a character, and the first four bytes read as an
// unsigned decimal number ("2010", "2010–2014", "2010-07-16"). The text is
// taken as it is, not trimmed.
std::optional<std::uint16_t> leading_year(std::string_view text);

// The first 200 characters of a response body written as a quoted, escaped
// string, for decoding error messages.
std::string body_head(std::string_view body);

}  // namespace quillery::providers::fields
