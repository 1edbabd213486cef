/*
 * Runs tables of inputs through the shared reading rules and compares each row with the result it
 * carries, printing the input on a mismatch. The second test drives the plain fetch over loopback:
 * a server that answers, a listener that stays silent and a port chosen as free.
 */
#include "app/providers/fields/fields.h"

#include <chrono>

#include <gtest/gtest.h>

#include "app/providers/fields/plain_fetch.h"
#include "tests/support_http/test_server.h"

namespace quillery::providers {
namespace {

using namespace std::chrono_literals;

TEST(ProviderFields, UnsignedNumbersAndLeadingYears) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u16;
  };
  // The limit passed below is 65535, so 65536 is the first value refused; "+090" shows that
  // leading zeros are accepted.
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
  // The quote is character 301 and falls beyond the cut, so no escape shows up in the result.
  EXPECT_EQ(fields::body_head(std::string(300, 'x') + "\""), "\"" + std::string(200, 'x') + "\"");
  EXPECT_EQ(fields::body_head("say \"hi\"\n"), R"("say \"hi\"\n")");
}

TEST(PlainHttpFetch, PassesStatusBodyAndHeadersAndNamesTimeouts) {
  testing::HttpServer server;
  server.routes().Get("/x", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 418;
    res.set_content("teapot:" + req.get_header_value("X-Test"), "text/plain");
  });
  ASSERT_TRUE(server.start());
  PlainHttpFetch fetch(nullptr, 5s);
  auto answer = fetch.get(server.url("/x"), {{"X-Test", "yes"}});
  ASSERT_TRUE(answer) << answer.error().message;
  // An error status is still an answer; only a failed exchange takes the error path.
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->body, "teapot:yes");

  testing::SilentListener silent;
  PlainHttpFetch quick(nullptr, 300ms);
  auto timed_out = quick.get("http://127.0.0.1:" + std::to_string(silent.port()) + "/", {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, plugin_api::ProviderError::Kind::NetworkTimeout);

  auto refused =
      fetch.get("http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, plugin_api::ProviderError::Kind::Other);
}

}  // namespace
}  // namespace quillery::providers
