/*
 * Checks the path helpers in two ways: a table of spellings with hand-written answers, then a
 * generated set of odd spellings compared with the path module. The second test covers the name
 * and the parent; stems and extensions are checked by the table alone.
 */
#include "app/library/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/fs.h"

namespace quillery::library {
namespace {

TEST(Names, SplitsPathsIntoFolderNameStemAndExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> name, parent, stem, ext;
  } cases[] = {
      {"/m/Film (2001)/Film (2001).mkv", "Film (2001).mkv", "/m/Film (2001)", "Film (2001)", "mkv"},
      {"/a.b.mkv", "a.b.mkv", "/", "a.b", "mkv"},
      {"a.mkv", "a.mkv", "", "a", "mkv"},
      {"a.mkv/", "a.mkv", ".", "a", "mkv"},
      {"./a", "a", ".", "a", std::nullopt},
      {"/x//y/./.mkv", ".mkv", "/x/y", ".mkv", std::nullopt},
      {"/x/a./.", "a.", "/x", "a", ""},
      {"/x/..", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(file_stem_of(c.path), c.stem) << c.path;
    EXPECT_EQ(extension_of(c.path), c.ext) << c.path;
  }
}

// The helpers read paths in place; they must agree with the path module's
// component rules (doubled separators, "." components, a final "..") on
// every spelling.
TEST(Names, AgreeWithThePathModuleOnOddSpellings) {
  const std::vector<std::string> pieces = {"", ".", "..", "a", "b.c", ".d", "e."};
  std::vector<std::string> paths = {""};
  // Each round adds every path so far extended by each of the seven pieces, so the list grows
  // eightfold: 1, 8, 64, 512. Repeated spellings are kept and do no harm.
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      for (const std::string& piece : pieces) longer.push_back(p.empty() ? piece : p + "/" + piece);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  // The count is fixed before the loop because the loop grows the list; with both variants added
  // it ends at 1536 paths.
  const std::size_t relative = paths.size();
  for (std::size_t i = 0; i < relative; ++i) {
    paths.push_back("/" + paths[i]);
    paths.push_back(paths[i] + "/");
  }
  auto expected_name = [](const std::string& p) -> std::optional<std::string> {
    std::string name = fs::file_name(p);
    if (name.empty() || name == "..") return std::nullopt;
    return name;
  };
  for (const std::string& p : paths) {
    const auto name = expected_name(p);
    ASSERT_EQ(file_name_of(p), name) << p;
    std::optional<std::string> parent;
    if (name) {
      parent = fs::parent_path(p);
      // The one intended difference from the path module: a bare "a" has the parent "", while
      // "./a" and "a/" keep ".".
      if (*parent == "." && p.find('/') == std::string::npos) parent = "";
    }
    ASSERT_EQ(parent_of(p), parent) << p;
  }
}

}  // namespace
}  // namespace quillery::library
