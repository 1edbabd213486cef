#include "base/text/case.h"

#include <gtest/gtest.h>

namespace quillery::text {
namespace {

TEST(TextCase, FullUnicodeMappings) {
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

}  // namespace
}  // namespace quillery::text
