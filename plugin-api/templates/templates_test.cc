/*
 * Templates are rendered or validated here and the outcome is compared as one string, either a
 * path or an error message. Two builders fill the token values and two wrappers fold result and
 * error into that string, so one table can hold successes and failures alike. The rendering tests
 * cover the cleaning of values, faults in reading order and the byte budgets. The validation tests
 * cover the required tokens and the different order in which faults win there. The last test calls
 * the sanitizers directly.
 */
#include "plugin-api/templates/templates.h"

#include <gtest/gtest.h>

namespace quillery::plugin_api::profile {
namespace {

// The same text makes the folder and the file name, so one long title meets both budgets: 255
// bytes for the folder and 220 for the name.
constexpr std::string_view kMovieVideo = "Movies/{title} ({year})/{title} ({year})";
constexpr std::string_view kEpisodeVideo =
    "TV Shows/{show_title}/Season {season:02}/{show_title} - S{season:02}E{episode:02}";

// Season, episode, show and the TMDB and IMDb ids stay absent, so their tokens render as empty
// text. A `year` of nullopt does the same to {year}.
TemplateValues movie(std::string title, std::optional<std::uint16_t> year) {
  TemplateValues v;
  v.title = std::move(title);
  v.year = year;
  v.kind = "movie";
  v.provider_id = "tmdb";
  return v;
}

// The title is fixed and the year stays unset. An absent `show` is passed through as absent, which
// empties {show_title}.
TemplateValues episode(std::optional<std::string> show, std::optional<std::uint8_t> season,
                       std::optional<std::uint8_t> number) {
  TemplateValues v;
  v.title = "Pilot";
  v.kind = "tv_episode";
  v.show_title = std::move(show);
  v.season = season;
  v.episode = number;
  v.provider_id = "tvmaze";
  return v;
}

// The "error: " prefix keeps a failure apart from a path that happens to read like a message. The
// error is read only when `out` holds no value, as tl::expected requires.
std::string rendered(std::string_view text, const TemplateValues& values) {
  auto out = render_template(text, values);
  return out ? *out : "error: " + out.error().message();
}

// Validation yields no value on success, so "ok" stands for it; messages carry no prefix here.
std::string validated(std::string_view text, TemplateKind kind) {
  auto out = validate_template(text, kind);
  return out ? "ok" : out.error().message();
}

TEST(RenderTemplate, VideoTemplatesOfTheBuiltInProfiles) {
  EXPECT_EQ(rendered(kMovieVideo, movie("Harbor: North", 2024)),
            "Movies/Harbor North (2024)/Harbor North (2024)");
  // Only the token turns empty for an absent year; the literal brackets around it stay.
  EXPECT_EQ(rendered(kMovieVideo, movie("Quiet Field", std::nullopt)),
            "Movies/Quiet Field ()/Quiet Field ()");
  // The double and trailing spaces go before the value is joined to its neighbours, and 2 and 5
  // are padded to 02 and 05.
  EXPECT_EQ(rendered(kEpisodeVideo, episode("Blue  Lantern ", 2, 5)),
            "TV Shows/Blue Lantern/Season 02/Blue Lantern - S02E05");
  // The absent show leaves nothing between "TV Shows/" and "/Season 02". Such a gap is an error
  // and is not collapsed.
  EXPECT_EQ(rendered(kEpisodeVideo, episode(std::nullopt, 2, 5)),
            "error: template rendered an empty path segment");
}

TEST(RenderTemplate, TokenValuesAndCleaning) {
  struct Case {
    std::string_view text;
    TemplateValues values;
    std::string expected;
  };
  // Episode 123 is wider than {episode:02} asks for. The width pads but does not cut, so both
  // forms give 123.
  TemplateValues all = episode("Show", 7, 123);
  all.year = 1999;
  // The largest 32-bit value, to show that the id is printed unsigned and in full.
  all.tmdb_id = 4294967295u;
  all.imdb_id = "tt0111161";
  all.episode_title = "The End";
  TemplateValues plugin = movie("Clip", std::nullopt);
  plugin.kind = "custom";
  // Season 0 is a present value and gives "00-0", unlike an absent season, which gives nothing.
  // The "x" in the cases with absent values keeps the path from being empty, which would be an
  // error. A closing brace without an opening one is literal text, a segment that merely starts
  // with a dot passes, and "Movies / {title}" shows that whole segments are trimmed too.
  const Case cases[] = {
      {"{title}", movie("AC/DC", std::nullopt), "ACDC"},
      {"{title}", movie("What? Why: Now", std::nullopt), "What Why Now"},
      {"{title}", movie("  a \t b  ", std::nullopt), "a b"},
      {"{title}",
       movie("a\xE3\x80\x80\xE2\x80\xA8"
             "b",
             std::nullopt),
       "a b"},  // U+3000, U+2028
      {"{title}", movie("x\\y\"z*<>|", std::nullopt), "xyz"},
      {"{title}", movie("{year}", 2024), "{year}"},  // values are never re-read for tokens
      {"Movies/. (2024)/{title}", movie("A", std::nullopt), "Movies/. (2024)/A"},
      {"Movies / {title}", movie("Quiet Field", std::nullopt), "Movies/Quiet Field"},
      {"Movies/title}", movie("A", std::nullopt), "Movies/title}"},
      {"{kind}", movie("A", std::nullopt), "movie"},
      {"{kind}", episode("S", 1, 1), "tv_episode"},
      {"{kind}", plugin, "custom"},
      {"{season:02}-{season}", episode("S", 0, 1), "00-0"},
      {"x{season:02}{season}{episode}{episode:02}", episode("S", std::nullopt, std::nullopt), "x"},
      {"{season:02}/{episode:02}/{episode}", all, "07/123/123"},
      {"{year}/{tmdb_id}/{imdb_id}/{provider_id}/{episode_title}/{show_title}", all,
       "1999/4294967295/tt0111161/tvmaze/The End/Show"},
      {"{tmdb_id}{imdb_id}{episode_title}{show_title}{year}x", movie("A", std::nullopt), "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(c.text, c.values), c.expected) << c.text;
  }
}

TEST(RenderTemplate, Errors) {
  struct Case {
    // Owned text and not a view: one case is joined from temporaries, and a view of it would
    // dangle once the table is initialised.
    std::string text;
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"", "A", "template rendered an empty path"},
      {" / /", "A", "template rendered an empty path"},
      {"{title}", "??? ", "template rendered an empty path"},
      {"Movies/{title}/x", " :: ", "template rendered an empty path segment"},
      {"/Movies/{title}", "A", "template rendered an empty path segment"},
      {"Movies/{title}/", "A", "template rendered an empty path segment"},
      {"Movies//{title}", "A", "template rendered an empty path segment"},
      {"{title}", ".", "template rendered a dot path segment"},
      {"Movies/{title}", " .. ", "template rendered a dot path segment"},
      {"Movies/../{title}", "A", "template rendered a dot path segment"},
      {"Movies/{title", "A", "unclosed template token"},
      {"{Title}", "A", "unknown template token {Title}"},
      {"{ title }", "A", "unknown template token { title }"},
      {"{year:04}", "A", "unknown template token {year:04}"},
      {"{}", "A", "unknown template token {}"},
      {"{{title}}", "A", "unknown template token {{title}"},
      {"Movies: {title}", "A", "unsafe literal character `:`"},
      {"Movies/{title}?", "A", "unsafe literal character `?`"},
      // Reading order: a literal fault before a token fault, a token fault before a later one.
      {"a|{nope}", "A", "unsafe literal character `|`"},
      {"{nope}a|", "A", "unknown template token {nope}"},
      // A NUL would cut the path short where it reaches the operating system.
      {"Movies/{title}", std::string("Harbor\0../../etc", 16), "template rendered a NUL character"},
      {std::string("Movies/\0/{title}", 16), "A", "template rendered a NUL character"},
      // Control characters in the template's own text, shown escaped.
      {"Movies\x1b[2J/{title}", "A", "unsafe literal character `\\u{1b}`"},
      {"Movies/{title}\t", "A", "unsafe literal character `\\u{9}`"},
      {"Movies/" + std::string(221, 'x') + "{title}", "A",
       "template text takes more than 255 bytes in a folder name or 220 in the file name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(c.text, movie(c.title, 2024)), "error: " + c.expected) << c.text;
  }
}

// The rules of the built-in layouts hold for rendered templates too: values
// lose their control characters, and a segment over its budget has its
// longest values cut on character boundaries.
TEST(RenderTemplate, ValuesFollowTheBuiltInNamingRules) {
  // ESC, DEL and U+0090 vanish, while "[31m" is ordinary text and stays. U+0085 counts as white
  // space, so it becomes the space before "xy".
  EXPECT_EQ(rendered(kMovieVideo, movie("Ha\x1b[31mrbor\x7f\u0085x\u0090y", 2024)),
            "Movies/Ha[31mrbor xy (2024)/Ha[31mrbor xy (2024)");
  // 250 + 2 + 100 = 352 bytes, which is over both budgets.
  const std::string long_title = std::string(250, 'a') + "\u00e9" + std::string(100, 'b');
  const std::string path = rendered(kMovieVideo, movie(long_title, 2024));
  const std::size_t slash = path.rfind('/');
  // 7 is the length of "Movies/", so this takes what lies between the two slashes.
  const std::string folder = path.substr(7, slash - 7);
  const std::string name = path.substr(slash + 1);
  // " (2024)" takes 7 bytes, which leaves 255 - 7 = 248 for the title. The title is the longest
  // value, so it is cut and the year survives.
  EXPECT_EQ(folder, std::string(248, 'a') + " (2024)");
  // The same title keeps only 220 - 7 = 213 bytes in the file name.
  EXPECT_EQ(name.size(), kMaxNameBytes);
  EXPECT_TRUE(name.ends_with(" (2024)")) << name;
  // Cut on a character boundary: the 2-byte character would not fit whole.
  EXPECT_EQ(rendered("{title}", movie(std::string(219, 'a') + "\u00e9", 2024)),
            std::string(219, 'a'));
  // Literal text alone over the budget can never render: refused on saving.
  EXPECT_EQ(validated("Movies/" + std::string(256, 'x') + "/{title}", TemplateKind::Movie),
            "template text takes more than 255 bytes in a folder name or 220 in the file name");
  // 255 is the last length a folder may have. The token adds no literal bytes to the file name, so
  // that segment passes too.
  EXPECT_EQ(validated(std::string(255, 'x') + "/{title}", TemplateKind::Movie), "ok");
  EXPECT_EQ(validated("Movies\x01/{title}", TemplateKind::Movie),
            "unsafe literal character `\\u{1}`");
}

TEST(RenderTemplate, FromCandidate) {
  Candidate c;
  c.provider_id = "tmdb";
  c.title = "Quiet Field";
  c.year = 2024;
  // The name "clip" does not reach the path; {kind} gives "custom" for it.
  c.media_kind = MediaKind::custom("clip");
  auto out = render_template("{kind}/{title} ({year}) [{provider_id}]", c);
  // This has to stop the test, since reading `*out` without a value is undefined.
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "custom/Quiet Field (2024) [tmdb]");
}

TEST(ValidateTemplate, RequiredTokensPerKind) {
  struct Case {
    std::string_view text;
    TemplateKind kind;
    std::string expected;
  };
  // A required token is met by its plain or its padded form, as {season} and {season:02} show.
  // When an episode template lacks all its required tokens, {show_title} is the one reported.
  // "a:{title}" fails on the missing token although the colon comes first, whereas rendering
  // reports whichever fault it reads first.
  const Case cases[] = {
      {kMovieVideo, TemplateKind::Movie, "ok"},
      {kEpisodeVideo, TemplateKind::TvEpisode, "ok"},
      {"TV/{show_title}/tvshow.nfo", TemplateKind::TvShow, "ok"},
      {"TV/{show_title}/season{season}.nfo", TemplateKind::TvSeason, "ok"},
      {"/{title}//", TemplateKind::Movie, "ok"},  // segments are only checked when rendering
      {"", TemplateKind::Movie, "missing required token {title} for Movie"},
      {"Films/{year}", TemplateKind::Movie, "missing required token {title} for Movie"},
      {"TV/{title}", TemplateKind::TvShow, "missing required token {show_title} for TvShow"},
      {"TV/{show_title}", TemplateKind::TvSeason, "missing required token {season} for TvSeason"},
      {"S{season:02}E{episode}", TemplateKind::TvEpisode,
       "missing required token {show_title} for TvEpisode"},
      {"{show_title} E{episode:02}", TemplateKind::TvEpisode,
       "missing required token {season} for TvEpisode"},
      {"{show_title} S{season}", TemplateKind::TvEpisode,
       "missing required token {episode} for TvEpisode"},
      {"Movies: {title}", TemplateKind::Movie, "unsafe literal character `:`"},
      {"{title}\\x", TemplateKind::Movie, "unsafe literal character `\\`"},
      {"{title}\"", TemplateKind::Movie, "unsafe literal character `\"`"},
      {"Movies/{title", TemplateKind::Movie, "unclosed template token"},
      // Refused here as rendering always would.
      {std::string_view("Movies/\0/{title}", 16), TemplateKind::Movie,
       "template rendered a NUL character"},
      // A token fault in reading order first, then a missing token, then literals.
      {"a:{nope}", TemplateKind::TvEpisode, "unknown template token {nope}"},
      {"a:{title}", TemplateKind::TvEpisode, "missing required token {show_title} for TvEpisode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validated(c.text, c.kind), c.expected) << c.text;
  }
}

TEST(Sanitizers, LiteralAndSegment) {
  EXPECT_EQ(sanitize_literal("Movies/x}"), "Movies/x}");
  auto bad = sanitize_literal("a<b>c");
  ASSERT_FALSE(bad);
  // Only the first offender is named; the later ">" does not show up.
  EXPECT_EQ(bad.error().message(), "unsafe literal character `<`");
  // Dots and non-ASCII text stay; the nine ASCII characters and the control
  // characters go.
  EXPECT_EQ(sanitize_path_segment("a/b\x01..é"), "ab..é");
  // A value of white space alone is no error at this level. It becomes empty, and rendering
  // decides whether the path can still stand.
  EXPECT_EQ(sanitize_path_segment(" \t\n "), "");
  EXPECT_EQ(to_string(TemplateKind::TvSeason), "TvSeason");
}

}  // namespace
}  // namespace quillery::plugin_api::profile
