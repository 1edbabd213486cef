/*
 * Checks that part_number returns the leftmost match's digits unchanged and that PART_RE is one
 * shared object.
 */
#include "app/library/part.h"

#include <gtest/gtest.h>

namespace quillery::library {
namespace {

TEST(PartNumber, FirstMatchDigitsAsWritten) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> part;
  };
  // Folders count too: Part3 wins over the later part7. No digit follows "part" in partx, so the
  // search goes on to part12.
  const Case cases[] = {
      {"/in/harbor.Part1.avi", "1"},
      {"/in/film.PART01.mkv", "01"},
      {"/in/Part3/film.part7.mkv", "3"},
      {"/in/partx/film.part12.mkv", "12"},
      {"/in/film.mkv", std::nullopt},
      {"/in/part.mkv", std::nullopt},
      // Any Unicode decimal digit counts, kept as written (U+0663, U+FF12).
      {"/in/film.part\xD9\xA3.mkv", "\xD9\xA3"},
      {"/in/film.Part1\xEF\xBC\x92.mkv", "1\xEF\xBC\x92"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(part_number(c.path), c.part) << c.path;
  }
}

TEST(PartNumber, SharedCompiledPattern) {
  EXPECT_EQ(&PART_RE(), &PART_RE());
  EXPECT_EQ(PART_RE().pattern(), R"((?i)part(\p{Nd}+))");
}

}  // namespace
}  // namespace quillery::library
