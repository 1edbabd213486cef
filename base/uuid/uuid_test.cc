#include "base/uuid/uuid.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::uuid {
namespace {

TEST(Uuid, NewV4HasTheVersionVariantAndCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> text = new_v4_string();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_THAT(*text, ::testing::MatchesRegex(
                           "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    std::optional<Uuid> parsed = parse(*text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->is_v4());
    EXPECT_EQ(parsed->to_string(), *text);
    seen.insert(*text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesTheUsualFormsInAnyCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E5504410B1426F9247BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    std::optional<Uuid> id = parse(form);
    ASSERT_TRUE(id.has_value()) << form;
    EXPECT_EQ(id->to_string(), canonical) << form;
    EXPECT_EQ(id->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
    EXPECT_EQ(id->version(), 4);
  }
}

TEST(Uuid, RefusesOtherText) {
  const char* bad[] = {
      "",
      "{}",
      "67e55044-10b1-426f-9247-bb680e5fe0c",        // a digit short
      "67e55044-10b1-426f-9247-bb680e5fe0c81",      // a digit over
      "67e55044-10b1-426f-9247-bb680e5fe0cg",       // not hex
      "67e5504-410b1-426f-9247-bb680e5fe0c8",       // hyphen misplaced
      "67e55044_10b1_426f_9247_bb680e5fe0c8",       // other separators
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",      // white space
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",      // unclosed brace
      "67e55044-10b1-426f-9247-bb680e5fe0c8}",      // stray brace
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",  // URN takes the hyphenated form
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : bad) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(Uuid, VersionCheckAndOrdering) {
  // Version 1 and a nil UUID parse, but are not version 4.
  std::optional<Uuid> v1 = parse("c232ab00-9414-11ec-b3c8-9f6bdeced846");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->version(), 1);
  EXPECT_FALSE(v1->is_v4());
  std::optional<Uuid> nil = parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->is_nil());
  EXPECT_EQ(*nil, Uuid());
  EXPECT_LT(*nil, *v1);
  // Version nibble 4 without the RFC 4122 variant bits is not a v4 UUID.
  std::optional<Uuid> odd = parse("67e55044-10b1-426f-c247-bb680e5fe0c8");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->version(), 4);
  EXPECT_FALSE(odd->is_v4());
}

}  // namespace
}  // namespace quillery::uuid
