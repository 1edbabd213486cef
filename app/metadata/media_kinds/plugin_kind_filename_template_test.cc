/*
 * Checks the template functions from the bottom up: normalisation of settings, token values,
 * sanitising, folder and sidecar names, and last the rewriting of a whole intent. The early tests
 * call one or two functions with literal input, while the ApplyToIntent fixture supplies a
 * candidate, an intent and a template map that each test adjusts. Expected error texts are spelled
 * out, so changing a message in the implementation means changing it here too.
 */
#include "app/metadata/media_kinds/plugin_kind_filename_template.h"

#include <gtest/gtest.h>

#include <string>

namespace quillery::plugin_kind_filename_template {
namespace {

using plugin_api::Candidate;
using plugin_api::MediaKind;
using plugin_api::protocol::FileMoveIntent;
using plugin_api::protocol::InlineContent;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::SidecarIntent;

// Reduces a result to one string, so a failed expectation prints the message instead of an opaque
// object.
std::string error_of(const TemplateResult<std::optional<PluginKindFilenameTemplateSettings>>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(PluginKindTemplate, NormalizeTable) {
  struct Case {
    std::string folder, base, want;
  };
  // Each row gives folder, base name and expected outcome. "none" means success without a
  // template, which differs from the empty-filename error when only the folder is set. The rows
  // also fix that token names are case-sensitive, that spaces inside the braces are ignored, and
  // that a stray "}" is plain text.
  const Case cases[] = {
      {"", "   ", "none"},
      {"{id}", "", "Plugin filename template produced an empty filename"},
      {"", "{title}", "Plugin filename template must include {id} in the folder or filename"},
      {"{id}", "{title}", "ok"},
      {"", "{ id } - {title}", "ok"},
      {"", "{ID}", "Plugin filename template has unknown token `{ID}`"},
      {"", "{id}{}", "Plugin filename template has unknown token `{}`"},
      {"", "x {id", "Plugin filename template contains an unclosed token"},
      {"", "{id} } x", "ok"},
      {"{nope}", "{id}", "Plugin filename template has unknown token `{nope}`"},
  };
  for (const auto& c : cases) {
    auto r = normalize_settings({c.folder, c.base});
    std::string got = r ? (*r ? "ok" : "none") : r.error().message();
    EXPECT_EQ(got, c.want) << c.folder << " | " << c.base;
  }
  auto trimmed = normalize_settings({"  {id} ", " {title} "});
  ASSERT_TRUE(trimmed && *trimmed);
  // The stored form must be the trimmed one, not merely accepted.
  EXPECT_EQ(**trimmed, (PluginKindFilenameTemplateSettings{"{id}", "{title}"}));
  EXPECT_EQ(error_of(normalize_settings({"{id}", "{title}"})), "ok");
}

TEST(PluginKindTemplate, TokenValuesFromTheCandidate) {
  Candidate c;
  c.external_id = "X-1";
  c.premiered = "2001-05-04";
  c.actors = {"A", "B"};
  auto v = token_values(c);
  EXPECT_EQ(v["year"], "2001");
  EXPECT_EQ(v["actors"], "A, B");
  EXPECT_EQ(v["actor"], "A");
  // `premiered` still says 2001, so this shows that the explicit year takes precedence.
  c.year = 1999;
  EXPECT_EQ(token_values(c)["year"], "1999");
  c.year.reset();
  // Three bytes are too few for a year, so the token is empty rather than "200".
  c.premiered = "200";
  c.actors.clear();
  v = token_values(c);
  EXPECT_EQ(v["year"], "");
  EXPECT_EQ(v["actors"], "");
  EXPECT_EQ(v["actor"], "");
  // A character ending at the fourth byte counts; one split by it does not.
  c.premiered = "ab\xC3\xA9x";
  EXPECT_EQ(token_values(c)["year"], "ab\xC3\xA9");
  c.premiered = "abc\xC3\xA9";
  EXPECT_EQ(token_values(c)["year"], "");
}

TEST(PluginKindTemplate, SanitizeComponent) {
  EXPECT_EQ(*sanitize_component("a/b: c\t\t?d"), "a b c d");
  // Spaces surround the dots, so both have to be removed in turn to reach the name.
  EXPECT_EQ(*sanitize_component("  ..name.. "), "name");
  // Input made only of control characters collapses to one space and is trimmed away; the empty
  // result is a success, and callers decide what it means.
  EXPECT_EQ(*sanitize_component("\x01\x7F"), "");
  EXPECT_EQ(*sanitize_component(""), "");
  // Dots are trimmed before the last white-space trim, so a dot behind a
  // space still leads: ". .x" becomes ".x".
  auto dotted = sanitize_component(". .x");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message(),
            "Plugin filename template produced an unsafe path component `.x`");
  EXPECT_EQ(sanitize_component(std::string(300, 'a'))->size(), 220u);
  // 219 ASCII bytes then a two-byte character: the cut keeps it whole or drops it.
  EXPECT_EQ(*sanitize_component(std::string(219, 'a') + "\xC3\xA9"), std::string(219, 'a'));
}

TEST(PluginKindTemplate, RenderSubdirAndSidecarNames) {
  TokenValues values{{"id", "X1"}, {"maker", ""}};
  // The empty maker leaves no blank component in front of the id.
  EXPECT_EQ(*render_subdir("{maker}/{id}", values), (std::vector<std::string>{"X1"}));
  // Three empty pieces give an empty list, not an error.
  EXPECT_TRUE(render_subdir("{maker}//", values)->empty());
  // Passes one sidecar name through the rewrite with the base "B" and returns the new name.
  auto rebased = [](const char* name) {
    return rewrite_sidecar(SidecarIntent{name, {"s"}, std::nullopt, InlineContent{}}, "B").name;
  };
  // The ending matches in any letter case, but the new name gets the lower-case form.
  EXPECT_EQ(rebased("Movie.NFO"), "B.nfo");
  EXPECT_EQ(rebased("x-Poster.JPG"), "B-poster.jpg");
  EXPECT_EQ(rebased("x-fanart.jpg"), "B-fanart.jpg");
  EXPECT_EQ(rebased("folder.jpg"), "folder.jpg");
}

// The base state has one custom kind with a template. The candidate's maker stays unset, so
// "{maker}/{id}" renders to a single folder, and the title holds ":" and "/" to exercise the
// sanitiser.
class ApplyToIntent : public ::testing::Test {
 protected:
  ApplyToIntent() {
    candidate.media_kind = MediaKind::custom("comic");
    candidate.external_id = "C-7";
    candidate.title = "Dawn: Part/One";
    intent.base_name = "plugin-name";
    intent.subdir = {"Plugin", "Dir"};
    intent.sidecars = {SidecarIntent{"plugin-name.nfo", {}, std::nullopt, InlineContent{{'x'}}},
                       SidecarIntent{"folder.jpg", {"extra"}, std::nullopt, InlineContent{}}};
    templates["comic"] = {"{maker}/{id}", "{title} [{id}]"};
  }
  Candidate candidate;
  LayoutIntent intent;
  TemplatesByKind templates;
};

TEST_F(ApplyToIntent, RewritesNamesFolderAndSidecars) {
  auto out = apply_template_to_intent(intent, candidate, templates);
  ASSERT_TRUE(out) << out.error().message();
  // The colon and the space after it form one run, so only one space remains.
  EXPECT_EQ(out->base_name, "Dawn Part One [C-7]");
  EXPECT_EQ(out->subdir, (std::vector<std::string>{"C-7"}));
  EXPECT_EQ(out->sidecars[0].name, "Dawn Part One [C-7].nfo");
  // Renaming must leave the content alone.
  EXPECT_EQ(out->sidecars[0].content, intent.sidecars[0].content);
  EXPECT_EQ(out->sidecars[1].name, "folder.jpg");
  EXPECT_EQ(out->sidecars[1].subdir, (std::vector<std::string>{"extra"}));

  // With no maker this folder template renders to nothing, so the plugin's folders must survive.
  templates["comic"].folder_template = "{maker}";
  EXPECT_EQ(apply_template_to_intent(intent, candidate, templates)->subdir, intent.subdir);
}

TEST_F(ApplyToIntent, UnchangedWhenNoTemplateApplies) {
  auto with_moves = intent;
  // One file move is enough to bypass the template, although the kind has one.
  with_moves.file_moves = {FileMoveIntent{"/a/x.mkv", {"y.mkv"}}};
  EXPECT_EQ(*apply_template_to_intent(with_moves, candidate, templates), with_moves);
  EXPECT_EQ(*apply_template_to_intent(intent, candidate, {}), intent);
  // Built-in kinds return before the map is searched.
  for (auto kind : {MediaKind::movie(), MediaKind::tv_episode()}) {
    Candidate c = candidate;
    c.media_kind = kind;
    EXPECT_EQ(*apply_template_to_intent(intent, c, templates), intent);
  }
}

TEST_F(ApplyToIntent, RenderFailures) {
  candidate.title = "   ";
  // The id in the folder template satisfies validation, so the failure comes from the blank title
  // at render time.
  templates["comic"] = {"{id}", "{title}"};
  auto empty = apply_template_to_intent(intent, candidate, templates);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, TemplateErrorKind::EmptyFilename);
  candidate.title = "..";
  // This renders to "... .C-7". Trimming the dots leaves " .C-7" and trimming the space leaves
  // ".C-7", which is refused for its leading dot.
  templates["comic"] = {"", "{title}. .{id}"};
  auto unsafe = apply_template_to_intent(intent, candidate, templates);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, TemplateErrorKind::UnsafePathComponent);
}

}  // namespace
}  // namespace quillery::plugin_kind_filename_template
