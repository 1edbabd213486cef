// Text helpers shared by every module: Unicode White_Space trimming and
// splitting, UTF-8 validation and lossy decoding, the debug-quoted form that
// messages use, and cutting text on character boundaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::text {

// True for the code points with the Unicode White_Space property:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Strip leading and/or trailing White_Space. Bytes that are not valid UTF-8
// count as ordinary (non-space) characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The non-empty pieces of `s` between runs of White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

// Runs of White_Space become one space; none is left at either end.
std::string collapse_white_space(std::string_view s);

// Where a byte string stops being valid UTF-8.
struct Utf8Error {
  // Bytes before the fault, all valid.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3 bytes), or none when the input
  // ends in the middle of a sequence that was valid so far.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};

// None when `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF); otherwise the first fault.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subpart by one U+FFFD (the
// Unicode recommended practice). Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

// The debug-quoted form of a text: wrapped in double quotes, with `\"`, `\\`,
// `\n`, `\t`, `\r`, `\0` escaped and other control characters (U+0000..U+001F,
// U+007F..U+009F) written as `\u{1b}`. Invalid UTF-8 is decoded lossily first.
std::string debug_quote(std::string_view s);

// Number of code points (an invalid byte counts as one).
std::size_t char_count(std::string_view s);

// The first `n` code points of `s` (all of it when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a multi-byte character.
std::string_view cut_to_byte_budget(std::string_view s, std::size_t max_bytes);

}  // namespace quillery::text
