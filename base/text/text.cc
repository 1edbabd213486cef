/*
 * Reads UTF-8 one character at a time through decode, which the trimming, splitting, validating,
 * quoting and cutting functions all share. Each loop moves on by the length decode reports, which
 * is at least 1 even for a bad byte, so it ends and never lands inside a valid character.
 * Functions that return string_view give slices of the caller's text, so that text must outlive
 * them.
 */
#include "base/text/text.h"

#include <fmt/format.h>

namespace quillery::text {
namespace {

// One step of UTF-8 decoding at `i`: the code point and its length, or, for an
// invalid sequence, `valid == false` with `len` the length of its maximal
// invalid subpart (at least 1) and `incomplete` set when the input ended while
// the sequence was still valid.
struct Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = true;
  bool incomplete = false;
};

// Needs i < s.size(). The lead byte fixes how many continuation bytes follow and supplies the top
// bits; each continuation byte adds six more. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
Step decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  Step step;
  if (b0 < 0x80) {
    step.cp = b0;
    return step;
  }
  std::size_t need = 0;
  // Only the second byte has a narrowed range: after E0 and F0 the low end would be an overlong
  // form, after ED the high end a surrogate, after F4 the high end a value above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    step.cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    step.cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    step.cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character; the default length
    // of 1 skips just that byte.
    step.valid = false;
    return step;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      step.valid = false;
      step.incomplete = true;
      step.len = k;
      return step;
    }
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      step.valid = false;
      // The k bytes before this one were acceptable, so they form the invalid part. The offending
      // byte is left for the next step: in E2 82 7A the length is 2 and z is read normally.
      step.len = k;
      return step;
    }
    step.cp = (step.cp << 6) | (b & 0x3F);
  }
  step.len = need + 1;
  return step;
}


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const Step step = decode(s, i);
  len = step.len;
  return step.valid && is_white_space(step.cp);
}

}  // namespace

// U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!space_at(s, i, len)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so that multi-byte spaces are recognised; remember where the
  // last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    const bool space = space_at(s, i, len);
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // npos means that no piece is open; otherwise start is where the current one began.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 0;
    const bool space = space_at(s, i, len);
    if (space && start != std::string_view::npos) {
      pieces.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A piece that runs to the end has no space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  for (std::string_view piece : split_white_space(s)) {
    // Pieces are never empty, so an empty out means this is the first piece.
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode(bytes, i);
    if (!step.valid) {
      Utf8Error error;
      error.valid_up_to = i;
      // A sequence cut off by the end gets no length, which lets a caller tell a truncated input
      // from a wrong one.
      if (!step.incomplete) error.error_len = step.len;
      return error;
    }
    i += step.len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !validate_utf8(bytes).has_value(); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.len));
    } else {
      out.append(kReplacement);
    }
    i += step.len;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const Step step = decode(s, i);
    const char32_t cp = step.valid ? step.cp : 0xFFFD;
    // Advances before the switch, because its continue statements jump straight to the next round
    // of the loop.
    i += step.len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).len) ++count;
  return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) i += decode(s, i).len;
  return s.substr(0, i);
}

std::string_view cut_to_byte_budget(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Walk whole characters so that an invalid byte is never mistaken for the
  // middle of a character and the cut never splits a valid one.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = decode(s, i).len;
    // For "abé日" (1 + 1 + 2 + 3 bytes) and a budget of 6, i stops at 4, because 4 + 3 exceeds 6.
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace quillery::text
