#include "app/metadata/providers/fields/fields.h"

#include <chrono>

#include <gtest/gtest.h>


namespace quillery::providers {
namespace {

using namespace std::chrono_literals;

TEST(ProviderFields, UnsignedNumbersAndLeadingYears) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u16;
  };
  for (const Case& c :
       {Case{"142", 142}, Case{"+090", 90}, Case{"65535", 65535}, Case{"65536", std::nullopt},
        Case{"70000", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
        Case{"-1", std::nullopt}, Case{" 1", std::nullopt}, Case{"1.5", std::nullopt}}) {
    EXPECT_EQ(fields::parse_unsigned(c.text, 0xFFFF), c.u16) << c.text;
  }
  struct YearCase {
    const char* text;
    std::optional<std::uint16_t> year;
  };
  for (const YearCase& c :
       {YearCase{"2010", 2010}, YearCase{"2010-07-16", 2010}, YearCase{"2010\u20132014", 2010},
        YearCase{"+201", 201}, YearCase{"201", std::nullopt}, YearCase{"N/A", std::nullopt},
        YearCase{" 2010", std::nullopt}, YearCase{"16 Jul 2010", std::nullopt},
        // The fifth byte continues the character begun by the fourth.
        YearCase{"201\xC3\xA9", std::nullopt}}) {
    EXPECT_EQ(fields::leading_year(c.text), c.year) << c.text;
  }
  EXPECT_EQ(fields::body_head(std::string(300, 'x') + "\""), "\"" + std::string(200, 'x') + "\"");
  EXPECT_EQ(fields::body_head("say \"hi\"\n"), R"("say \"hi\"\n")");
}

// Escaped C0 controls in a service's texts are dropped where the answer is
// decoded, tab and line feed kept; escaped backslashes and other escapes
// stand.
TEST(ProviderFields, DecodedAnswersLoseTheirControlCharacters) {
  struct Case {
    std::string_view body;
    std::string_view text;  // the decoded "t"
  };
  const Case cases[] = {
      {R"({"t":"Heat\u0000"})", "Heat"},
      {R"({"t":"a\u0001b\u001Fc\u001fd"})", "abcd"},
      {R"({"t":"a\tb\u0009c\nd\u000Ae"})", "a\tb\tc\nd\ne"},
      {R"({"t":"a\bb\fc\rd\r\ne"})", "abcd\ne"},
      {R"({"t":"a\u0020b\u00e9\u007f\"\\\/"})", "a b\u00e9\x7f\"\\/"},
      // An escaped backslash before "u0000" is text, not an escape.
      {R"({"t":"a\\u0000b"})", "a\\u0000b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = fields::decode_body<json::Value>("TMDB", c.body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)["t"], c.text);
  }
  // Text that is no JSON is still refused, with the body as the service sent it.
  auto broken = fields::decode_body<json::Value>("OMDb", "{\"t\":\"a\\u00");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("body head: \"{\\\"t\\\":\\\"a\\\\u00\""),
            std::string::npos)
      << broken.error().message;
}

}  // namespace
}  // namespace quillery::providers
