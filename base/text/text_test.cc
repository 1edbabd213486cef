/*
 * Checks the white-space, UTF-8, quoting and cutting helpers, largely with tables of inputs and
 * expected results. Malformed bytes appear throughout: trimming, collapsing and cutting keep them,
 * the quoted and lossy forms replace them, and validation reports the first.
 */
#include "base/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::text {
namespace {

TEST(WhiteSpace, TrimUsesTheUnicodeWhiteSpaceSet) {
  // In the last row A0 stands alone. The no-break space U+00A0 is the two bytes C2 A0 in UTF-8, so
  // a bare A0 is a malformed byte and survives the trim.
  struct Case {
    std::string in, trimmed, start, end;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\ra\r\n", "a", "a\r\n", "\t\n\v\f\ra"},
      // U+00A0, U+3000, U+2009 (thin space), U+0085 (next line), U+205F
      {"\u00A0\u3000x\u2009\u0085\u205F", "x", "x\u2009\u0085\u205F", "\u00A0\u3000x"},
      // U+200B (zero width space) and U+FEFF are not White_Space.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"\u2028\u2029\u202F\u1680", "", "", ""},
      {"", "", "", ""},
      // An invalid byte is an ordinary character, never space.
      {" \xA0 ", "\xA0", "\xA0 ", " \xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
}

// A sample, not the whole set: of U+2000 to U+200A it tries both ends and one in the middle, and
// the others include direct neighbours such as 0x08, 0x0E, 0x1FFF and 0x200B, which would catch a
// range that is one too wide.
TEST(WhiteSpace, EveryListedCodePointAndNoOther) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                        0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes a failure print the code point as a number.
  for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << static_cast<int>(c);
  const std::vector<char32_t> others = {0x08,   0x0E,   0x1F,   0x21,   0x84,
                                        0x86,   0x9F,   0x180E, 0x1FFF, 0x200B,
                                        0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << static_cast<int>(c);
}

TEST(WhiteSpace, SplitDropsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a  b\u3000c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("one"), (V{"one"}));
  // Nothing but spaces gives no pieces, not one empty piece.
  EXPECT_EQ(split_white_space(" \u00A0 "), V{});
  EXPECT_EQ(split_white_space("x\u2003\u2003y"), (V{"x", "y"}));
}

TEST(WhiteSpace, CollapseJoinsPiecesWithOneSpace) {
  EXPECT_EQ(collapse_white_space("  The \t Show\u00A0\u00A0Name \n"), "The Show Name");
  EXPECT_EQ(collapse_white_space(" \u3000 "), "");
  EXPECT_EQ(collapse_white_space("a\xFF  b"), "a\xFF b");  // invalid bytes are kept
}

TEST(Utf8, StrictValidationDescribesTheFirstFault) {
  // The index is where the bad sequence begins. "ab\xE2\x82z" gives length 2, as E2 82 could still
  // have become a character, whereas E0 80 gives 1, since E0 does not allow 80 after it.
  struct Case {
    std::string in;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"plain ascii", ""},
      {"h\u00e9llo \u65e5\u672c \U0001F600", ""},
      {"abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abc\x80z", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"abcde\xE2\x82", "incomplete utf-8 byte sequence from index 5"},
      {"ab\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
      {"x\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto error = validate_utf8(c.in);
    if (c.message.empty()) {
      EXPECT_FALSE(error.has_value()) << c.in;
      EXPECT_TRUE(is_valid_utf8(c.in));
    } else {
      // Must stop here on failure, because the next line dereferences error.
      ASSERT_TRUE(error.has_value()) << c.message;
      EXPECT_EQ(error->message(), c.message);
      EXPECT_FALSE(is_valid_utf8(c.in));
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // In the longest row F1 80 80, E1 80 and C2 are three cut-short sequences and give one mark
  // each; the lone 80 after b gives one, and 80 BF after c gives two.
  const std::vector<Case> cases = {
      {"ok \u00e9", "ok \u00e9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},                          // truncated 3-byte sequence: one
      {"\xE2\x82", r},                          // truncated at the end: one
      {"\xF0\x80\x80", r + r + r},              // F0 80 is never valid: each byte
      {"\xC0\xAF", r + r},                      // overlong lead bytes
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF1\x80\x80\xE1\x80\xC2", r + r + r},  // the Unicode standard's example
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(DebugQuote, EscapesLikeTheMessageForm) {
  EXPECT_EQ(debug_quote("2020"), "\"2020\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length keeps the final NUL, at which a plain C string would end.
  EXPECT_EQ(debug_quote(std::string("\n\t\r\0", 4)), "\"\\n\\t\\r\\0\"");
  EXPECT_EQ(debug_quote("\x1b[0m"), "\"\\u{1b}[0m\"");
  EXPECT_EQ(debug_quote("\x7f\u0085"), "\"\\u{7f}\\u{85}\"");
  EXPECT_EQ(debug_quote("it's \u00e9"), "\"it's \u00e9\"");
  EXPECT_EQ(debug_quote("bad\xFF"), "\"bad\xEF\xBF\xBD\"");
}

TEST(Cutting, FirstCharsCountsCodePoints) {
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(first_chars("\U0001F600\U0001F601x", 2), "\U0001F600\U0001F601");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
  EXPECT_EQ(char_count("h\u00e9\U0001F600"), 3u);
  // FF counts as one character, just as it does in first_chars.
  EXPECT_EQ(char_count("a\xFF"), 2u);
}

TEST(Cutting, ByteBudgetNeverSplitsACharacter) {
  const std::string s = "ab\u00e9\u65e5";  // 2 + 2 + 3 bytes
  // Budgets 4, 5 and 6 below give the same cut: é fits from 4 bytes on, and the three-byte
  // character after it needs all 7.
  EXPECT_EQ(cut_to_byte_budget(s, 100), s);
  EXPECT_EQ(cut_to_byte_budget(s, 7), s);
  EXPECT_EQ(cut_to_byte_budget(s, 6), "ab\u00e9");
  EXPECT_EQ(cut_to_byte_budget(s, 5), "ab\u00e9");
  EXPECT_EQ(cut_to_byte_budget(s, 4), "ab\u00e9");
  EXPECT_EQ(cut_to_byte_budget(s, 3), "ab");
  EXPECT_EQ(cut_to_byte_budget(s, 0), "");
  // An invalid byte is a character of its own and may end the cut.
  EXPECT_EQ(cut_to_byte_budget("a\x80\x80"
                               "b",
                               2),
            "a\x80");
}

}  // namespace
}  // namespace quillery::text
