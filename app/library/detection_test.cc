/*
 * Tests for the registry that compiles the filename patterns of plugin manifests and reports what
 * a filename matches. Each test builds a registry from small manifests, passes filenames to detect
 * and checks the match that comes back. Warnings are part of the tested behaviour: they are read
 * back from the shared captured log and compared as whole lines, so a changed wording fails here.
 */
#include "app/library/detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support_log/captured_log.h"

namespace quillery::detection {
namespace {

using N = CanonicalIdNormalize;

DetectionManifest manifest(std::string id, std::vector<DetectionPatternDecl> patterns,
                           GroupingStrategy strategy = GroupingStrategy::PerFile,
                           std::optional<std::string> part_regex = std::nullopt) {
  return DetectionManifest{std::move(id), std::move(patterns), strategy, std::move(part_regex)};
}

// Exactly one captured line must equal the text, so a missing warning and one logged twice both
// fail.
bool logged(const std::string& line) {
  auto lines = quillery::testing::CapturedLog::get().messages();
  return std::count(lines.begin(), lines.end(), "WARN " + line) == 1;
}

class Detection : public ::testing::Test {
 protected:
  // Fetches the capture before the first test, so that it is in place when the registries start to
  // log.
  static void SetUpTestSuite() { (void)quillery::testing::CapturedLog::get(); }
};

TEST_F(Detection, TemplatesAndNormalisation) {
  // An id of none means the filename must not match. Only the braced form is substituted: "$1"
  // stays as written, while the unknown group ${9}, an empty ${} or an unclosed "${1" yields
  // nothing. Upper-casing works on Unicode text and may lengthen it, as the sharp s that becomes
  // SS shows.
  struct Case {
    const char* regex;
    const char* tmpl;
    std::optional<N> normalize;
    const char* file;
    std::optional<std::string> id;
  } cases[] = {
      {"([a-z]+)-(\\d+)", "${1}-${2}", N::Upper, "abc-123.mkv", "ABC-123"},
      {"(?P<code>[A-Z]+)(\\d+)", "${code}", N::Lower, "XYZ9.mp4", "xyz"},
      {"([a-z]+)-(\\d+)", "${9}|${0}|${+2}", std::nullopt, "abc-123.mkv", "|abc-123|123"},
      {"([a-z]+)-(\\d+)", "id-${1", std::nullopt, "abc-123.mkv", "id-"},
      {"([a-z]+)-(\\d+)", "id-${", std::nullopt, "abc-123.mkv", "id-"},
      {"([a-z]+)-(\\d+)", "$1 ${}${nope} $", std::nullopt, "abc-123.mkv", "$1  $"},
      {"(\\d)", "\xE7\x95\xAA\xE5\x8F\xB7-${1}", N::Upper, "x7.avi", "\xE7\x95\xAA\xE5\x8F\xB7-7"},
      {"stra\xC3\x9F"
       "e",
       "${0}", N::Upper,
       "die stra\xC3\x9F"
       "e.mkv",
       "STRASSE"},
      {"^noext$", "${0}", std::nullopt, "noext", "noext"},
      {"mkv", "${0}", std::nullopt, "film.mkv", std::nullopt},  // the extension is not searched
      {"^b$", "${0}", std::nullopt, "a.b.mkv", std::nullopt},
  };
  for (const Case& c : cases) {
    auto registry =
        DetectionRegistry::from_manifests({manifest("p", {{"k", c.regex, c.tmpl, c.normalize}})});
    auto m = registry.detect(c.file);
    // Fatal on a mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(m.has_value(), c.id.has_value()) << c.regex << " " << c.file;
    if (!m) continue;
    EXPECT_EQ(m->canonical_id, *c.id) << c.tmpl;
    EXPECT_EQ(m->kind_id, "k");
    EXPECT_EQ(m->query, (plugin_api::DetectedQuery{plugin_api::CustomQuery{"k", {{"id", *c.id}}}}));
  }
}

TEST_F(Detection, FirstPluginWinsLaterMatchesAreLogged) {
  auto registry = DetectionRegistry::from_manifests({
      manifest("first", {{"alpha", "^(ABC)-\\d+", "${1}", std::nullopt}},
               GroupingStrategy::CanonicalIdPerFolder, "(?i)cd(\\d)"),
      manifest("second",
               {{"beta", "ABC", "${0}", std::nullopt}, {"gamma", "zzz", "${0}", std::nullopt}}),
  });
  ASSERT_EQ(registry.patterns().size(), 3u);
  // Both alpha and beta match this name and gamma does not. Manifest order decides, so alpha
  // supplies the result together with its plugin's strategy and part expression, and beta appears
  // only in the log.
  auto m = registry.detect("ABC-123.part1.mkv");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind_id, "alpha");
  EXPECT_EQ(m->strategy, GroupingStrategy::CanonicalIdPerFolder);
  ASSERT_TRUE(m->part_expression.has_value());
  EXPECT_EQ(m->part_expression->pattern(), "(?i)cd(\\d)");
  EXPECT_TRUE(logged(
      "plugin `second` pattern (kind `beta`) also matches `ABC-123.part1.mkv` — plugin `first` "
      "claimed it first; consider uninstalling one of the conflicting plugins."));
  EXPECT_FALSE(DetectionRegistry().detect("ABC-1.mkv").has_value());
}

TEST_F(Detection, PatternsThatDoNotCompileAreSkipped) {
  auto registry = DetectionRegistry::from_manifests({
      manifest("broken",
               {{"k1", "(unclosed", "${0}", std::nullopt}, {"k2", "^ok", "${0}", std::nullopt}},
               GroupingStrategy::CanonicalIdPerFolder, "part(("),
  });
  // Only k1 is dropped; k2 of the same plugin still detects. The bad part_regex likewise leaves
  // part_expression empty without costing the plugin its patterns.
  ASSERT_EQ(registry.patterns().size(), 1u);
  auto m = registry.detect("ok.mkv");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind_id, "k2");
  EXPECT_FALSE(m->part_expression.has_value());
  EXPECT_TRUE(logged(
      "plugin `broken` detection_pattern (kind `k1`) failed to compile post-install: missing ): "
      "(unclosed — skipping this pattern. Other patterns from this and other plugins still work."));
  EXPECT_TRUE(logged(
      "plugin `broken` grouping.part_regex failed to compile post-install: missing ): part(( — "
      "falling back to host's built-in part regex for this plugin's grouped rows."));
}

}  // namespace
}  // namespace quillery::detection
