/*
 * Checks the movie and TV layouts as pure computations: candidates and source paths go in, and the
 * proposed names, folders and sidecars are compared as text, with no file touched. The two helpers
 * at the top build candidates whose fallback fields have known values, so a test shows by the name
 * it gets which field was used. The cleaning and cutting functions are tested by themselves first,
 * then through the templates, where the byte budgets for base names and path components meet.
 */
#include "app/metadata/providers/naming/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::providers::naming {
namespace {

using plugin_api::Candidate;
using plugin_api::MediaKind;
using plugin_api::naming::NamingPlan;
using plugin_api::naming::SidecarKind;
using plugin_api::naming::SidecarPlan;
using plugin_api::naming::WritePolicy;
using ::testing::ElementsAre;

// The external id matters here: it cleans to "tmdb1", the name expected wherever the title is
// unusable.
Candidate movie(std::string title, std::optional<std::uint16_t> year) {
  Candidate c;
  c.id = "tmdb:movie:1";
  c.provider_id = "tmdb";
  c.external_id = "tmdb:1";
  c.title = std::move(title);
  c.year = year;
  c.media_kind = MediaKind::movie();
  return c;
}

// The title "Pilot" shows up in a name only when the show title is missing or cleans away to
// nothing.
Candidate episode(std::optional<std::string> show, std::optional<std::uint8_t> season,
                  std::optional<std::uint8_t> number) {
  Candidate c;
  c.provider_id = "tvmaze";
  c.title = "Pilot";
  c.show_title = std::move(show);
  c.season = season;
  c.episode = number;
  c.media_kind = MediaKind::tv_episode();
  return c;
}

std::vector<std::string> texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Illegal characters and controls go first, then white space is collapsed, and the device-name
// guard comes last. So " C:O:N " becomes "CON" and only then "CON_"; with the guard first, the
// reserved name would get through.
TEST(SanitizePathSegment, Cases) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  // The guard looks at the text before the first dot: "aux.Special" is caught, while ".CON" has an
  // empty stem and stays. COM and LPT are reserved with 1 to 9 only, so COM0 stays too. Literals
  // such as "\x7F" "bor" are split because a hex escape would take the following "b" as another
  // digit, and the NUL case gives its length because the text would otherwise end at the NUL.
  const Case cases[] = {
      {"a/b:c*d?e<f>g|h", "abcdefgh"},
      {"a\\b\"c", "abc"},
      {"  Two   words ", "Two words"},
      {"a\t\xE2\x80\x83"
       "b",
       "a b"},  // tab and U+2003 EM SPACE
      {"nul", "nul_"},
      {"CON", "CON_"},
      {"aux.Special", "aux_.Special"},
      {"Com1.Extra", "Com1_.Extra"},
      {"lpt9", "lpt9_"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {".CON", ".CON"},
      {" C:O:N ", "CON_"},  // the guard sees the cleaned text
      {std::string_view("Har\0bor", 7), "Harbor"},
      // Control characters go; the white-space ones become a space.
      {"Har\x1F\x01\x7F" "bor", "Harbor"},
      {"Har\xC2\x80\xC2\x9F" "bor\xC2\xA0x", "Harbor x"},  // C1 controls, then NBSP
      {"a\nb\rc\x0B" "d\xC2\x85" "e", "a b c d e"},
      {"\x1B[31mRed", "[31mRed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_path_segment(c.in), c.out) << c.in;
  }
}

TEST(TruncateToBytes, NeverSplitsACharacter) {
  const std::string three = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three 3-byte characters
  // Byte 7 lies inside the third character, so the cut falls back to 6.
  EXPECT_EQ(truncate_to_bytes(three, 7), three.substr(0, 6));
  EXPECT_EQ(truncate_to_bytes(three, 6), three.substr(0, 6));
  // The first character needs 3 bytes, so nothing fits and the result is empty rather than a
  // fragment.
  EXPECT_EQ(truncate_to_bytes(three, 2), "");
  EXPECT_EQ(truncate_to_bytes(three, 9), three);
  EXPECT_EQ(truncate_to_bytes(three, 50), three);
  // The text has 5 bytes; a budget of 4 would leave 3 of the character's 4, so it goes whole.
  EXPECT_EQ(truncate_to_bytes("a\xF0\x9F\x8E\xAC", 4), "a");  // a 4-byte character
  EXPECT_EQ(truncate_to_bytes("abc", 0), "");
}

TEST(MovieTemplate, HarborNorth) {
  // The colon is dropped and the space after it kept, which gives "Harbor North".
  const NamingPlan plan =
      movie_template("/Library", {"/in/harbor.mkv"}, movie("Harbor: North", 2024));
  const std::string dir = "/Library/Movies/Harbor North (2024)";
  EXPECT_EQ(plan.base_name, "Harbor North (2024)");
  EXPECT_THAT(texts(plan.video_paths), ElementsAre(dir + "/Harbor North (2024).mkv"));
  EXPECT_THAT(plan.sidecars, ElementsAre(SidecarPlan{dir + "/Harbor North (2024).nfo",
                                                     SidecarKind::MovieNfo, WritePolicy::CreateNew},
                                         SidecarPlan{dir + "/Harbor North (2024)-fanart.jpg",
                                                     SidecarKind::Fanart, WritePolicy::CreateNew},
                                         SidecarPlan{dir + "/Harbor North (2024)-poster.jpg",
                                                     SidecarKind::Poster, WritePolicy::CreateNew}));
  // Parents come before children, so the folders can be created in list order.
  EXPECT_THAT(texts(plan.dirs), ElementsAre("/Library/Movies", dir));
}

TEST(MovieTemplate, PartSuffixesAndExtensions) {
  struct Case {
    std::vector<std::string> sources;
    std::vector<std::string> names;
  };
  // The part number is copied as written, so "01" keeps its zero, and it is looked for in the
  // whole source path: "/in/Part3/film.mkv" gets "-part3" from its folder. The extension keeps its
  // case. ".hidden" counts as a name without an extension, so it gets the default "mp4" like
  // "film".
  const Case cases[] = {
      {{"/in/harbor.Part1.avi", "/in/harbor.Part2.avi"},
       {"H (2024)-part1.avi", "H (2024)-part2.avi"}},
      {{"/in/film.PART01.mkv", "/in/film.PART02.mkv"},
       {"H (2024)-part01.mkv", "H (2024)-part02.mkv"}},
      {{"/in/film.part2.mkv"}, {"H (2024).mkv"}},                      // one source: no suffix
      {{"/in/a.mkv", "/in/b.mkv"}, {"H (2024).mkv", "H (2024).mkv"}},  // apply reports the clash
      {{"/in/Part3/film.mkv", "/in/film.part4.mkv"}, {"H (2024)-part3.mkv", "H (2024)-part4.mkv"}},
      {{"/in/film"}, {"H (2024).mp4"}},
      {{"/in/.hidden"}, {"H (2024).mp4"}},
      {{"/in/Film.M2TS"}, {"H (2024).M2TS"}},
  };
  for (const Case& c : cases) {
    const NamingPlan plan = movie_template("/L", c.sources, movie("H", 2024));
    std::vector<std::string> names;
    for (const auto& p : plan.video_paths) {
      EXPECT_EQ(p.parent_path().string(), "/L/Movies/H (2024)");
      names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, c.names) << c.sources.front();
  }
}

TEST(MovieTemplate, FileNamesFitOnePathComponent) {
  // A part number as long as a path allows, and a long extension: the file
  // name is cut to 255 bytes on a character boundary, the extension kept.
  const std::string digits(240, '7');
  const std::string ext(20, 'e');
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xE6\x97\xA5";
  // The title's 240 bytes are cut to 213, and " (2024)" makes a base name of 220. With a 20-byte
  // extension and its dot, 234 bytes are left for the stem: the base name, "-part" and 9 of the
  // 240 digits. The name comes to exactly 255.
  const NamingPlan plan = movie_template(
      "/L", {"/in/a.part" + digits + "." + ext, "/in/b.part2.mkv"}, movie(wide, 2024));
  const std::string name = plan.video_paths[0].filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("." + ext)) << name;
  EXPECT_TRUE(name.starts_with(plan.base_name + "-part7")) << name;
  // The second source needs no cut: 220 bytes, 6 for "-part2" and 4 for ".mkv" make 230.
  EXPECT_EQ(plan.video_paths[1].filename().string(), plan.base_name + "-part2.mkv");
  for (const auto& path : plan.video_paths) {
    // Iterating a path yields its components, so the folders are held to the limit as well as the
    // file name.
    for (const auto& part : path) EXPECT_LE(part.string().size(), 255u);
  }
  // Cut on a character boundary: the name is still valid UTF-8.
  const NamingPlan cut =
      movie_template("/L", {"/in/a.part" + digits + ".mkv", "/in/b.part2.mkv"}, movie(wide, 1));
  const std::string cut_name = cut.video_paths[0].filename().string();
  // The year 1 takes 4 bytes, " (1)", so 216 bytes of title fit and the base name is again 220.
  // The extension and its dot take 4, which leaves 31 bytes of the part suffix.
  EXPECT_EQ(cut_name.size(), 255u);
  EXPECT_EQ(truncate_to_bytes(cut_name, 255), cut_name);
}

TEST(MovieTemplate, NamesAndBudget) {
  struct Case {
    std::string title;
    std::optional<std::uint16_t> year;
    std::string base_name;
  };
  // The title is judged after cleaning and before the year is added: " .. " becomes ".." and is
  // given up for the external id, though ".. (2024)" would have been a possible folder name.
  const Case cases[] = {
      {"", 2024, "tmdb1 (2024)"},  // external id "tmdb:1", cleaned
      {"Quiet Field", std::nullopt, "Quiet Field"},
      {"???", std::nullopt, "tmdb1"},
      // "." or ".." would put the files one folder off.
      {".", std::nullopt, "tmdb1"},
      {" .. ", 2024, "tmdb1 (2024)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(movie_template("/L", {"/in/a.mkv"}, movie(c.title, c.year)).base_name, c.base_name)
        << c.title;
  }

  Candidate nothing = movie("", std::nullopt);
  // Neither the empty title nor this id is usable, which leaves the fixed name.
  nothing.external_id = "..";
  const NamingPlan fallback = movie_template("/L", {"/in/a.mkv"}, nothing);
  EXPECT_EQ(fallback.base_name, "Unknown Movie");
  EXPECT_EQ(fallback.video_paths[0].string(), "/L/Movies/Unknown Movie/Unknown Movie.mkv");

  const NamingPlan long_title =
      movie_template("/L", {"/in/a.mkv"}, movie(std::string(300, 'x'), 2024));
  EXPECT_EQ(long_title.base_name.size(), 220u);
  // " (2024)" takes 7 of the 220 bytes, so 213 are left for the title.
  EXPECT_EQ(long_title.base_name, std::string(213, 'x') + " (2024)");

  // Multi-byte titles are cut on a character boundary, the year kept whole.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xE6\x97\xA5";
  const NamingPlan cut = movie_template("/L", {"/in/a.mkv"}, movie(wide, 2024));
  // 213 is a multiple of 3, so 71 whole characters fit and the base name fills the budget of 220.
  EXPECT_EQ(cut.base_name, wide.substr(0, 213 - 213 % 3) + " (2024)");
  EXPECT_LE(cut.base_name.size(), 220u);
}

TEST(TvTemplate, BlueLantern) {
  const NamingPlan plan = tv_template("/Library", {"/in/bl.mkv"}, episode("Blue Lantern", 1, 2));
  const std::string show = "/Library/TV Shows/Blue Lantern";
  const std::string season = show + "/Season 01";
  EXPECT_EQ(plan.base_name, "Blue Lantern - S01E02");
  EXPECT_THAT(texts(plan.video_paths), ElementsAre(season + "/Blue Lantern - S01E02.mkv"));
  // The show's files have the same paths for every episode of the show, so they are skipped when
  // present; the episode's NFO has a name of its own and is created new.
  EXPECT_THAT(
      plan.sidecars,
      ElementsAre(
          SidecarPlan{season + "/Blue Lantern - S01E02.nfo", SidecarKind::TvEpisodeNfo,
                      WritePolicy::CreateNew},
          SidecarPlan{show + "/tvshow.nfo", SidecarKind::TvShowNfo, WritePolicy::SkipIfExists},
          SidecarPlan{show + "/fanart.jpg", SidecarKind::ShowFanart, WritePolicy::SkipIfExists},
          SidecarPlan{show + "/poster.jpg", SidecarKind::ShowPoster, WritePolicy::SkipIfExists}));
  // The show folder stands between the root and the season, again parents first.
  EXPECT_THAT(texts(plan.dirs), ElementsAre("/Library/TV Shows", show, season));
}

TEST(TvTemplate, ShowNamesAndNumbers) {
  struct Case {
    Candidate candidate;
    std::string base_name;
    std::string season_dir;
  };
  Candidate no_show_no_title = episode(std::nullopt, 1, 2);
  no_show_no_title.title = "";
  Candidate title_only = episode(std::nullopt, 1, 2);
  title_only.title = "Harbor: North";
  // Both titles are dot segments, so the choice falls through to the fixed show name.
  Candidate dots = episode("..", 1, 2);
  dots.title = ".";
  // A missing season or episode counts as 0. Two digits are a minimum width and not a limit, so
  // season 100 and episode 250 are written in full. The cleaned show name serves both the folder
  // and the base name, as "aux_" shows.
  const Case cases[] = {
      {no_show_no_title, "Unknown Show - S01E02", "/L/TV Shows/Unknown Show/Season 01"},
      {title_only, "Harbor North - S01E02", "/L/TV Shows/Harbor North/Season 01"},
      {episode("S", std::nullopt, std::nullopt), "S - S00E00", "/L/TV Shows/S/Season 00"},
      {episode("S", 100, 250), "S - S100E250", "/L/TV Shows/S/Season 100"},
      // A show title that cleans to nothing falls back on the title.
      {episode("???", 3, 4), "Pilot - S03E04", "/L/TV Shows/Pilot/Season 03"},
      {dots, "Unknown Show - S01E02", "/L/TV Shows/Unknown Show/Season 01"},
      {episode("aux", 1, 1), "aux_ - S01E01", "/L/TV Shows/aux_/Season 01"},
  };
  for (const Case& c : cases) {
    const NamingPlan plan = tv_template("/L", {"/in/x.mkv"}, c.candidate);
    EXPECT_EQ(plan.base_name, c.base_name);
    // The season folder is the last entry of the list.
    EXPECT_EQ(plan.dirs.back().string(), c.season_dir);
  }
}

TEST(TvTemplate, LongShowNameKeepsTheCodeAndMoreOfTheFolder) {
  const std::string name(300, 's');
  const NamingPlan plan =
      tv_template("/L", {"/in/a.part1.mkv", "/in/a.part2.mkv"}, episode(name, 1, 2));
  // " - S01E02" takes 9 bytes, so the show name is cut to 211 and the code stays whole.
  EXPECT_EQ(plan.base_name, std::string(220 - 9, 's') + " - S01E02");
  // The folder carries no code, so it is cut by itself and keeps 220 bytes of the name, 9 more
  // than the file does.
  EXPECT_EQ(plan.dirs[1].filename().string(), std::string(220, 's'));
  // The part suffix is added after the base name's budget is applied; at 230 bytes the file name
  // is still within 255.
  EXPECT_EQ(plan.video_paths[1].filename().string(), plan.base_name + "-part2.mkv");
}

}  // namespace
}  // namespace quillery::providers::naming
