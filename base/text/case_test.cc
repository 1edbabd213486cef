/*
 * Checks the ICU-backed mappings against tables of UTF-8 byte strings, and the ASCII helpers for
 * leaving everything outside A-Z and a-z alone.
 */
#include "base/text/case.h"

#include <gtest/gtest.h>

namespace quillery::text {
namespace {

TEST(TextCase, FullUnicodeMappings) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x9Fe" would
  // be read as one escape. The ΣΙΣ row shows that lower-casing depends on position: only the last
  // sigma becomes ς.
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"abc-123", "ABC-123", "abc-123"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE",
       "stra\xC3\x9F"
       "e"},                                                            // ß grows to SS
      {"\xC3\x89T\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTé
      {"\xCE\xA3\xCE\x99\xCE\xA3", "\xCE\xA3\xCE\x99\xCE\xA3",
       "\xCF\x83\xCE\xB9\xCF\x82"},                            // ΣΙΣ → σις
      {"\xE7\x95\xAA-7", "\xE7\x95\xAA-7", "\xE7\x95\xAA-7"},  // CJK unchanged
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(to_upper("I"), "I");
  EXPECT_EQ(to_lower("I"), "i");  // no Turkish dotless i
  EXPECT_EQ(to_upper("a\xFF"
                     "b"),
            "A\xEF\xBF\xBD"
            "B");
}

TEST(TextCase, AsciiMappingLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9 [Z@]"),
            "content-type: \xC3\x89t\xC3\xA9 [z@]");
  EXPECT_EQ(ascii_upper('q'), 'Q');
  EXPECT_EQ(ascii_upper('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  // The unequal pairs É/é and [/{ differ by just the bit that separates ASCII cases (0x5B against
  // 0x7B), so a comparison that masked that bit would wrongly accept them.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"User-Agent", "user-agent", true}, {"abc", "abcd", false}, {"", "", true},
      {"\xC3\x89", "\xC3\xA9", false},    {"a[", "A{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(ascii_istarts_with("URN:UUID:1234", "urn:uuid:"));
  EXPECT_TRUE(ascii_istarts_with("anything", ""));
  EXPECT_FALSE(ascii_istarts_with("urn", "urn:"));
  EXPECT_FALSE(ascii_istarts_with("urx:uuid:", "urn:"));
}

}  // namespace
}  // namespace quillery::text
