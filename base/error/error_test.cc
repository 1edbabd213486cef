/*
 * Exercises Error and its macros through three small functions that call one another, each adding
 * a phrase on the way up. The failing input shows the order of the phrases, the good input that
 * values pass unchanged.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

namespace quillery {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return make_error(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_digits(std::string_view text) {
  int total = 0;
  for (char c : text) {
    ASSIGN_OR_RETURN(int d, context(parse_digit(c), "read digit"));
    total += d;
  }
  return total;
}

Status check_sum(std::string_view text) {
  RETURN_IF_ERROR(context(sum_digits(text), "sum digits"));
  return {};
}

TEST(Error, OutermostMessageAndChain) {
  // '1' and '2' are added, then 'x' fails in parse_digit; sum_digits and check_sum return early
  // with that error.
  auto r = check_sum("12x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sum digits");
  EXPECT_EQ(r.error().root(), "not a digit: x");
  EXPECT_EQ(r.error().chain(), "sum digits: read digit: not a digit: x");
}

TEST(Error, WithoutContextTheRootIsTheMessage) {
  Error e("settings unavailable");
  EXPECT_EQ(e.message(), "settings unavailable");
  EXPECT_EQ(e.chain(), "settings unavailable");
}

TEST(Error, SuccessPassesThrough) {
  auto r = sum_digits("123");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 6);
  EXPECT_TRUE(check_sum("9"));
}

}  // namespace
}  // namespace quillery
