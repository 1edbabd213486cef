/*
 * Exercises the Regex wrapper over RE2 through its public calls: compiling, searching, reading
 * groups, replacing and escaping. must_compile serves the tests that expect a valid pattern, while
 * the error test calls Regex::compile directly and reads the message. Match positions are byte
 * offsets into the searched text.
 */
#include "base/regex/regex.h"

#include <thread>

#include <gtest/gtest.h>

namespace quillery::regex {
namespace {

Regex must_compile(std::string_view pattern, CompileOptions options = {}) {
  Result<Regex> re = Regex::compile(pattern, options);
  if (!re) ADD_FAILURE() << pattern << ": " << re.error().message();
  return *std::move(re);
}

TEST(Regex, CompileErrorsCarryTheCompilerText) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"(a", "missing ): (a"},
      {"a)", "unexpected ): a)"},
      {"[z-a]", "invalid character class range: z-a"},
      {"a**", "bad repetition operator: **"},
      // This RE2 would take a name twice; a name must find one group.
      {"(?P<n>a)(?P<n>b)", "duplicate capture group name: n"},
      // Back-references would need backtracking: RE2 refuses them.
      {"(a)\\1", "invalid escape sequence: \\1"},
  };
  for (const Case& c : cases) {
    Result<Regex> re = Regex::compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error().message(), c.error) << c.pattern;
  }
}

TEST(Regex, NamedAndNumberedGroups) {
  Regex re =
      must_compile(R"((?P<show>.+?)[. ]S(?P<season>\d{1,2})E(?P<episode>\d{2})(?:-E(\d{2}))?)");
  // Four groups: show, season, episode and the unnamed one inside the optional tail. The whole
  // match is group 0 and is not counted, yet it has its own empty entry in group_names(), which
  // therefore holds five.
  EXPECT_EQ(re.group_count(), 4u);
  EXPECT_EQ(re.group_index("season"), 2u);
  EXPECT_EQ(re.group_index("nope"), std::nullopt);
  EXPECT_EQ(re.group_names(), (std::vector<std::string>{"", "show", "season", "episode", ""}));

  // The lazy show group takes the shortest text after which the rest fits. "The" is too short,
  // because the S of ".Show" is not followed by a digit, so it becomes "The.Show".
  std::optional<Match> m = re.find("The.Show.S02E05.720p.mkv");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->str(), "The.Show.S02E05");
  EXPECT_EQ(m->group("show"), "The.Show");
  EXPECT_EQ(m->group("season"), "02");
  EXPECT_EQ(m->group(3), "05");
  // A byte offset into the searched text: "The.Show." fills 0 to 8 and "S02E" 9 to 12, so the
  // episode begins at 13.
  EXPECT_EQ(m->group_start(3), 13u);
  // An optional group that took no part, a missing name and an index past the end.
  EXPECT_EQ(m->group(4), std::nullopt);
  EXPECT_EQ(m->group("nope"), std::nullopt);
  EXPECT_EQ(m->group(9), std::nullopt);
  // A group that matched the empty string is present, not none.
  std::optional<Match> e = must_compile("a(b*)c").find("xac");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->group(1), "");
}

TEST(Regex, CaseInsensitiveByOptionOrInlineFlag) {
  EXPECT_FALSE(must_compile("s01e02").is_match("Show S01E02"));
  EXPECT_TRUE(must_compile("s01e02", {.case_insensitive = true}).is_match("Show S01E02"));
  EXPECT_TRUE(must_compile("(?i)s01e02").is_match("Show S01E02"));
  EXPECT_TRUE(must_compile("(?i)émile").is_match("ÉMILE"));
}

TEST(Regex, FindFromAnOffsetSeesTheTextBefore) {
  Regex word = must_compile(R"(\bcat\b)");
  const std::string text = "xcat cat";
  // From offset 1 the "cat" of "xcat" is not a word: the 'x' before the
  // offset still counts. The next one is.
  std::optional<Match> m = word.find(text, 1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 5u);
  // ^ stands for the start of the text, not for the offset, so a search from 1 cannot satisfy it.
  EXPECT_FALSE(must_compile("^cat").find(text, 1).has_value());
  EXPECT_TRUE(must_compile("^cat").find("cat", 0).has_value());
  EXPECT_FALSE(word.find(text, text.size() + 1).has_value());
  EXPECT_EQ(word.find(text, 6), std::nullopt);
  // Leftmost-first, not leftmost-longest.
  EXPECT_EQ(must_compile("a|ab").find("ab")->str(), "a");
}

TEST(Regex, FullMatch) {
  Regex year = must_compile(R"((19|20)\d{2})");
  EXPECT_TRUE(year.full_match("1999"));
  // A search would find 1999 inside both of these; full_match demands that the pattern span the
  // whole text.
  EXPECT_FALSE(year.full_match("19999"));
  EXPECT_FALSE(year.full_match("x1999"));
  std::optional<Match> m = year.full_captures("2024");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "20");
  EXPECT_FALSE(year.full_captures("2024 ").has_value());
}

// In "baaab", a* matches empty at 0, then from 1 to 4. The empty match at 4 touches the end of
// that one and is dropped, so the next span is at 5.
TEST(Regex, FindAllAndEmptyMatches) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Case cases[] = {
      {R"(\d+)", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      {"a*", "baaab", {{0, 0}, {1, 4}, {5, 5}}},
      {"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      // Empty matches step over whole characters, never into one.
      {"x*", "é", {{0, 0}, {2, 2}}},
      {"z", "abc", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const Match& m : must_compile(c.pattern).find_all(c.text))
      spans.emplace_back(m.start(), m.end());
    EXPECT_EQ(spans, c.spans) << c.pattern << " over " << c.text;
  }
}

// An unbraced name runs over as many name characters as it can, which is why braces are needed to
// put text right after a group. A missing group expands to nothing, $$ gives one dollar sign, and
// a dollar that starts no valid reference stays as written.
TEST(Regex, ReplaceWithTemplates) {
  Regex re = must_compile(R"((?P<y>\d{4})-(?P<m>\d{2}))");
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case cases[] = {
      {"$2/$1", "on 05/2024 and 12/1999."},
      {"${m}.${y}", "on 05.2024 and 12.1999."},
      {"$m$y", "on 052024 and 121999."},
      {"${1}x", "on 2024x and 1999x."},
      {"$1x", "on  and ."},  // "$1x" names a group "1x", which does not exist
      {"$$1", "on $1 and $1."},
      {"[$9]", "on [] and []."},
      {"$", "on $ and $."},
      {"${", "on ${ and ${."},
      {"$-", "on $- and $-."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(re.replace_all("on 2024-05 and 1999-12.", c.tmpl), c.expected) << c.tmpl;
}

TEST(Regex, ReplaceWithCallback) {
  Regex re = must_compile(R"(\d+)");
  const std::string out = re.replace_all(
      "a1b22c", [](const Match& m) { return "<" + std::to_string(m.str().size()) + ">"; });
  EXPECT_EQ(out, "a<1>b<2>c");
  // An empty pattern matches before a, between the letters and at the end, giving three
  // insertions.
  EXPECT_EQ(must_compile("").replace_all("ab", "-"), "-a-b-");
}

TEST(Regex, EscapeQuotesMetacharacters) {
  const std::string literal = "a.b*(c)[d]$";
  Regex re = must_compile(escape(literal));
  EXPECT_TRUE(re.full_match(literal));
  EXPECT_FALSE(re.is_match("aXb*(c)[d]$"));
}

TEST(Regex, PathologicalPatternsStayLinear) {
  // Catastrophic for a backtracking engine; RE2 answers at once.
  Regex re = must_compile("(a+)+$");
  const std::string text = std::string(100000, 'a') + "!";
  EXPECT_FALSE(re.is_match(text));
}

TEST(Regex, SharedAcrossThreads) {
  Regex re = must_compile(R"((?P<n>\d+))");
  Regex copy = re;
  std::vector<std::thread> threads;
  // One slot per thread: each thread writes only found[t], so the counters need no lock.
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running; the rest is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (copy.find("x" + std::to_string(i * t) + "y")->group("n") == std::to_string(i * t))
          ++found[t];
    });
  }
  for (std::thread& th : threads) th.join();
  for (int n : found) EXPECT_EQ(n, 200);
  EXPECT_EQ(re.pattern(), copy.pattern());
}

}  // namespace
}  // namespace quillery::regex
