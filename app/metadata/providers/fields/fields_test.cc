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

}  // namespace
}  // namespace quillery::providers
