/*
 * Runs the apply planner on real temporary folders and compares the plan with exact paths,
 * conflict texts and order. A test builds a candidate, picks the layout source (a profile, or the
 * test provider when there is none), prepares the disk state it cares about and then asks for a
 * plan. Disk state must be set up before the call, because folders, existing files and devices are
 * judged at that moment. The last test leaves the planner aside and checks the plan's JSON form,
 * both what is written and which keys reading insists on.
 */
#include "app/organise/apply/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/profiles/built_in.h"
#include "app/metadata/providers/naming/naming.h"
#include "tests/support_http/test_server.h"

namespace quillery::apply {
namespace {

namespace stdfs = std::filesystem;
using plugin_api::DetectedQuery;
using plugin_api::ExternalIdKind;
using plugin_api::MediaKind;
using plugin_api::ProviderResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A built-in-like provider: its own layout is the built-in movie or TV
// layout unless a test hands it a fixed one; it accepts images from hosts
// under "https://img.test/".
class TestProvider : public MetadataProvider {
 public:
  // This id, not the display name, is what the conflict texts quote, as in "tmdb provider produced
  // 1 video destinations for 2 inputs".
  std::string_view id() const override { return "tmdb"; }
  std::string_view display_name() const override { return "TMDB"; }
  bool matches_query(const DetectedQuery&) const override { return true; }
  std::vector<std::string> supported_kinds() const override { return {"movie", "tv_episode"}; }
  std::vector<ExternalIdKind> supported_external_ids() const override { return {}; }
  ProviderResult<std::vector<Candidate>> search(const DetectedQuery&) const override {
    return std::vector<Candidate>{};
  }
  // The prefix covers scheme and host together, so both elsewhere.test URLs in RefusedImageHosts
  // are refused.
  bool accepts_image_url(std::string_view url) const override {
    return url.starts_with("https://img.test/");
  }
  NamingPlan naming_template(const stdfs::path& out_root, const std::vector<std::string>& srcs,
                             const Candidate& c) const override {
    // A fixed plan is returned as it is, ignoring sources and candidate. That lets a test hand the
    // planner layouts the built-in ones are not asked for here, such as one destination for two
    // sources.
    if (fixed) return *fixed;
    return c.media_kind == MediaKind::tv_episode()
               ? providers::naming::tv_template(out_root, srcs, c)
               : providers::naming::movie_template(out_root, srcs, c);
  }

  // Must be set before plan() is called, and together with a std::nullopt profile: while a profile
  // renders, the provider's layout is not used and this value would have no effect.
  std::optional<NamingPlan> fixed;
};

// A candidate that plans without conflicts: it has a title, and both artwork URLs lie under the
// prefix TestProvider accepts. Tests change one field at a time, so a conflict can be traced to
// that change.
Candidate movie() {
  Candidate c;
  c.provider_id = "tmdb";
  c.title = "The Lantern's Edge";
  c.year = 2004;
  c.media_kind = MediaKind::movie();
  c.cover_url = "https://img.test/cover.jpg";
  c.poster_url = "https://img.test/poster.jpg";
  return c;
}

// Starts from movie(), so the year and both accepted artwork URLs carry over. Season 1 and episode
// 2 give the "S01E02" and "Season 01" seen in the expected paths.
Candidate episode() {
  Candidate c = movie();
  c.media_kind = MediaKind::tv_episode();
  c.title = "Pilot";
  c.show_title = "Night Desk";
  c.season = 1;
  c.episode = 2;
  return c;
}

// Creates the parent folders too, so every folder above a touched file also exists when the plan
// is built.
void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Sources lie under "in" and destinations under "out" of one temporary folder. Most tests never
// create their sources: a missing source is no conflict, only its path text and, where it exists,
// its device matter to the plan.
class PlanTest : public ::testing::Test {
 protected:
  stdfs::path out() const { return tmp_.path() / "out"; }
  std::string at(std::string_view relative) const { return (out() / relative).string(); }
  std::string src(std::string_view name) const { return (tmp_.path() / "in" / name).string(); }

  // Plans with the Plex-first profile unless told otherwise. Passing std::nullopt selects the
  // provider's own layout instead.
  ApplyPlan plan(const std::vector<std::string>& srcs, const Candidate& c,
                 const std::optional<Profile>& profile = profiles::plex_first_profile()) const {
    return build_plan_with_profile(out(), srcs, c, provider_, profile);
  }

  // The output folder exists before each test, so dirs_to_create starts below it. The test for
  // missing ancestors therefore uses a folder of its own.
  void SetUp() override { stdfs::create_directories(out()); }

  testing::TempDir tmp_;
  TestProvider provider_;
};

TEST_F(PlanTest, MovieFromProfile) {
  const ApplyPlan p = plan({src("lantern.mkv")}, movie());
  EXPECT_EQ(p.provider_id, "tmdb");
  EXPECT_EQ(p.provider_name, "TMDB");
  EXPECT_EQ(p.base_name, "The Lantern's Edge (2004)");
  const std::string folder = "Movies/The Lantern's Edge (2004)/";
  EXPECT_THAT(
      p.video_renames,
      ElementsAre(std::pair(src("lantern.mkv"), at(folder + "The Lantern's Edge (2004).mkv"))));
  // Sorted by path; the clearlogo of the profile's map is not planned here.
  ASSERT_EQ(p.sidecars.size(), 3u);
  // Byte order puts capitals before small letters: "The Lantern's Edge (2004).nfo" starts with T
  // (0x54), ahead of "fanart.jpg" (0x66) and "poster.jpg" (0x70).
  EXPECT_EQ(p.sidecars[0], (SidecarPlan{at(folder + "The Lantern's Edge (2004).nfo"),
                                        SidecarKind::MovieNfo, WritePolicy::CreateNew}));
  EXPECT_EQ(p.sidecars[1],
            (SidecarPlan{at(folder + "fanart.jpg"), SidecarKind::Fanart, WritePolicy::CreateNew}));
  EXPECT_EQ(p.sidecars[2],
            (SidecarPlan{at(folder + "poster.jpg"), SidecarKind::Poster, WritePolicy::CreateNew}));
  // "Movies" is missing as well, so it is listed before the folder that needs it.
  EXPECT_THAT(p.dirs_to_create, ElementsAre(at("Movies"), at("Movies/The Lantern's Edge (2004)")));
  EXPECT_TRUE(p.has_cover);
  EXPECT_EQ(p.cover_url, "https://img.test/cover.jpg");
  EXPECT_FALSE(p.cross_volume);
  EXPECT_THAT(p.conflicts, IsEmpty());
  EXPECT_FALSE(p.preview.has_value());
}

TEST_F(PlanTest, EpisodeFoldersOutermostFirstAndExistingFoldersStay) {
  stdfs::create_directories(out() / "TV Shows");
  const ApplyPlan p = plan({src("nd.s01e02.mkv")}, episode());
  EXPECT_EQ(p.base_name, "Night Desk - S01E02");
  // The show folder (tvshow.nfo, show artwork) comes before the season
  // folder; "TV Shows" exists and is not a planned parent, so it is absent.
  EXPECT_THAT(p.dirs_to_create,
              ElementsAre(at("TV Shows/Night Desk"), at("TV Shows/Night Desk/Season 01")));
  // The kinds follow the path order: the two files in "Season 01" come first because S sorts
  // before the small letters, then fanart.jpg, poster.jpg and tvshow.nfo in the show folder.
  std::vector<SidecarKind> kinds;
  for (const auto& s : p.sidecars) kinds.push_back(s.kind);
  EXPECT_THAT(
      kinds, ElementsAre(SidecarKind::TvEpisodeNfo, SidecarKind::SeasonPoster,
                         SidecarKind::ShowFanart, SidecarKind::ShowPoster, SidecarKind::TvShowNfo));

  // A planned folder that already exists stays in the list.
  stdfs::create_directories(out() / "TV Shows/Night Desk/Season 01");
  EXPECT_THAT(plan({src("nd.s01e02.mkv")}, episode()).dirs_to_create,
              ElementsAre(at("TV Shows/Night Desk"), at("TV Shows/Night Desk/Season 01")));
}

TEST_F(PlanTest, EveryMissingAncestorOfTheOutputFolderIsListed) {
  // Neither "new" nor "library" exists, but the temporary folder above them does, so the list has
  // to begin at "new" and stop climbing there.
  const stdfs::path deep = tmp_.path() / "new" / "library";
  const ApplyPlan p = build_plan_with_profile(deep, {src("a.mkv")}, movie(), provider_,
                                              profiles::plex_first_profile());
  const std::string root = tmp_.path().string();
  EXPECT_THAT(p.dirs_to_create,
              ElementsAre(root + "/new", root + "/new/library", root + "/new/library/Movies",
                          root + "/new/library/Movies/The Lantern's Edge (2004)"));
}

TEST_F(PlanTest, EmptyTitleIsTheFirstConflictAndPlanningGoesOn) {
  Candidate c = movie();
  c.title.clear();
  const ApplyPlan p = plan({src("a.mkv")}, c);
  // A fatal check, since the next line reads conflicts[0]. Only the first entry is compared; the
  // test leaves open whether others follow.
  ASSERT_FALSE(p.conflicts.empty());
  EXPECT_EQ(p.conflicts[0], "Candidate has no title — refuse to apply");
  EXPECT_EQ(p.video_renames.size(), 1u);
  EXPECT_FALSE(p.sidecars.empty());
}

TEST(VideoExtension, Rules) {
  EXPECT_EQ(video_extension("/a/Film.mkv"), "mkv");
  EXPECT_EQ(video_extension("/a/Film.tar.MP4"), "MP4");
  EXPECT_EQ(video_extension("/a/Film"), "mp4");
  EXPECT_EQ(video_extension("/a/.hidden"), "mp4");
  EXPECT_EQ(video_extension("/a/Film."), "");
  // The byte 0xFF can't occur in valid UTF-8, so the text after the dot is rejected and the
  // fallback applies.
  EXPECT_EQ(video_extension("/a/Film.\xff"), "mp4");
  // The dot belongs to a folder. Searching the whole path for the last dot would give "dir/Film"
  // as the extension.
  EXPECT_EQ(video_extension("/a.dir/Film"), "mp4");
}

TEST_F(PlanTest, PartSuffixesAndDuplicates) {
  const std::string dest = "Movies/The Lantern's Edge (2004)/The Lantern's Edge (2004)";
  struct Case {
    std::vector<std::string> srcs;
    std::vector<std::string> dests;  // relative to the output folder
    bool duplicate;
  };
  // A single source gets no part suffix even when its name has one. With several, the digits are
  // kept as written (PART01 gives "-part01", Part1 gives "-part1"), and the parent folder supplies
  // the number when the file name has none, as for /in/Part3/a.mkv. With no part number anywhere,
  // a.mkv and b.mkv end at the same path. "Film part02" has no dot, hence mp4.
  const std::vector<Case> cases = {
      {{"/in/Film.Part2.mkv"}, {dest + ".mkv"}, false},
      {{"/in/Film.Part1.mkv", "/in/Film.Part2.mkv"},
       {dest + "-part1.mkv", dest + "-part2.mkv"},
       false},
      {{"/in/Film.PART01.avi", "/in/Film part02"},
       {dest + "-part01.avi", dest + "-part02.mp4"},
       false},
      {{"/in/Part3/a.mkv", "/in/Part4/a.mkv"}, {dest + "-part3.mkv", dest + "-part4.mkv"}, false},
      {{"/in/a.mkv", "/in/b.mkv"}, {dest + ".mkv", dest + ".mkv"}, true},
  };
  for (const Case& c : cases) {
    const ApplyPlan p = plan(c.srcs, movie());
    std::vector<std::string> got;
    for (const auto& [from, to] : p.video_renames) got.push_back(to);
    std::vector<std::string> want;
    for (const auto& d : c.dests) want.push_back(at(d));
    EXPECT_EQ(got, want) << c.srcs[0];
    if (c.duplicate) {
      EXPECT_THAT(
          p.conflicts,
          ElementsAre("Two source files would resolve to the same destination: " + want[1]));
    } else {
      EXPECT_THAT(p.conflicts, IsEmpty()) << c.srcs[0];
    }
  }
}

TEST_F(PlanTest, DuplicatesIgnoreOnlyAsciiCase) {
  NamingPlan fixed;
  // The first two names differ only in ASCII case and collide; the last two differ in É against é,
  // which is not folded, and stay distinct. The conflict names the later path of the pair. A hex
  // escape runs on through following hex digits, so a letter from a to f placed directly after one
  // would change the byte.
  fixed.video_paths = {out() / "Film.mkv", out() / "FILM.mkv", out() / "\xC3\x89t\xC3\xA9.mkv",
                       out() / "\xC3\xA9t\xC3\xA9.mkv"};
  provider_.fixed = fixed;
  const ApplyPlan p = plan({"/in/1", "/in/2", "/in/3", "/in/4"}, movie(), std::nullopt);
  EXPECT_THAT(p.conflicts, ElementsAre("Two source files would resolve to the same destination: " +
                                       at("FILM.mkv")));
}

TEST_F(PlanTest, ProviderWithTooFewDestinations) {
  NamingPlan fixed;
  fixed.base_name = "Film";
  fixed.video_paths = {out() / "Film.mkv"};
  provider_.fixed = fixed;
  // Pairing stops at the shorter list: b.mkv gets no rename, and the count conflict is what
  // reports it.
  const ApplyPlan p = plan({"/in/a.mkv", "/in/b.mkv"}, movie(), std::nullopt);
  EXPECT_THAT(p.conflicts, ElementsAre("tmdb provider produced 1 video destinations for 2 inputs"));
  EXPECT_THAT(p.video_renames,
              ElementsAre(std::pair<std::string, std::string>("/in/a.mkv", at("Film.mkv"))));
}

TEST_F(PlanTest, ExistingFiles) {
  const std::string folder = "TV Shows/Night Desk/";
  touch(out() / folder / "Season 01/Night Desk - S01E02.mkv");  // the video destination
  touch(out() / folder / "Season 01/Night Desk - S01E02.nfo");  // create_new: a conflict
  touch(out() / folder / "tvshow.nfo");                         // skip_if_exists: dropped
  // A dangling symbolic link is in the way just as much as a file.
  ASSERT_EQ(symlink("/nonexistent/target", (out() / folder / "poster.jpg").c_str()), 0);

  // std::filesystem::exists follows links and would call the dangling poster.jpg missing. Its
  // absence from the sidecars below shows that the link itself is looked at.
  const ApplyPlan p = plan({src("e.mkv")}, episode());
  const std::string video = at(folder + "Season 01/Night Desk - S01E02.mkv");
  const std::string nfo = at(folder + "Season 01/Night Desk - S01E02.nfo");
  // The video destination is reported ahead of the sidecar.
  EXPECT_THAT(p.conflicts, ElementsAre("Destination already exists: " + video,
                                       "Destination already exists: " + nfo));
  // The policies part ways here: the blocked create_new NFO stays in the list beside its conflict,
  // while tvshow.nfo and poster.jpg are dropped without one.
  std::vector<std::string> paths;
  for (const auto& s : p.sidecars) paths.push_back(s.path);
  EXPECT_THAT(paths,
              ElementsAre(nfo, at(folder + "Season 01/Season01.jpg"), at(folder + "fanart.jpg")));

  // The same layout for a movie: its NFO is create_new too.
  touch(out() / "Movies/The Lantern's Edge (2004)/The Lantern's Edge (2004).nfo");
  const ApplyPlan m = plan({src("m.mkv")}, movie());
  EXPECT_THAT(m.conflicts,
              ElementsAre("Destination already exists: " +
                          at("Movies/The Lantern's Edge (2004)/The Lantern's Edge (2004).nfo")));
}

TEST_F(PlanTest, ArtworkFollowsTheImageUrls) {
  auto kinds_of = [](const ApplyPlan& p) {
    std::vector<SidecarKind> kinds;
    for (const auto& s : p.sidecars) kinds.push_back(s.kind);
    return kinds;
  };
  Candidate poster_only = episode();
  // Without a cover, show fanart has no image and disappears, while both poster kinds still have
  // the poster URL.
  poster_only.cover_url.clear();
  const ApplyPlan p = plan({src("e.mkv")}, poster_only);
  EXPECT_FALSE(p.has_cover);
  EXPECT_EQ(p.cover_url, "");
  EXPECT_THAT(kinds_of(p), ElementsAre(SidecarKind::TvEpisodeNfo, SidecarKind::SeasonPoster,
                                       SidecarKind::ShowPoster, SidecarKind::TvShowNfo));

  Candidate none = poster_only;
  // The poster URL is optional, and a present but empty text must count the same as no URL.
  none.poster_url = "";
  EXPECT_THAT(kinds_of(plan({src("e.mkv")}, none)),
              ElementsAre(SidecarKind::TvEpisodeNfo, SidecarKind::TvShowNfo));
  // The provider's own layout is filtered by the same rule.
  none.media_kind = MediaKind::movie();
  EXPECT_THAT(kinds_of(plan({src("m.mkv")}, none, std::nullopt)),
              ElementsAre(SidecarKind::MovieNfo));
}

TEST_F(PlanTest, KodiSpecialsSeasonArt) {
  // Keeps the plan's path order, so "-fanart" comes before "-poster" in the expectations.
  auto season_art = [](const ApplyPlan& p) {
    std::vector<std::string> paths;
    for (const auto& s : p.sidecars) {
      if (s.kind == SidecarKind::SeasonPoster || s.kind == SidecarKind::SeasonFanart) {
        paths.push_back(s.path);
      }
    }
    return paths;
  };
  Candidate special = episode();
  // Season 0 holds the specials. The Kodi profile writes "season-specials" in place of the number,
  // while the Plex profile keeps two digits: "Season 00/Season00.jpg".
  special.season = 0;
  const Profile kodi = profiles::kodi_first_profile();
  EXPECT_THAT(season_art(plan({src("e.mkv")}, special, kodi)),
              ElementsAre(at("TV Shows/Night Desk/season-specials-fanart.jpg"),
                          at("TV Shows/Night Desk/season-specials-poster.jpg")));
  EXPECT_THAT(season_art(plan({src("e.mkv")}, episode(), kodi)),
              ElementsAre(at("TV Shows/Night Desk/season01-fanart.jpg"),
                          at("TV Shows/Night Desk/season01-poster.jpg")));
  EXPECT_THAT(season_art(plan({src("e.mkv")}, special)),
              ElementsAre(at("TV Shows/Night Desk/Season 00/Season00.jpg")));
}

TEST_F(PlanTest, RefusedImageHosts) {
  Candidate c = movie();
  c.cover_url = "https://elsewhere.test/c.jpg";
  c.poster_url = "http://elsewhere.test/p.jpg";
  // Each refused URL gives its own conflict, cover first.
  EXPECT_THAT(plan({src("m.mkv")}, c).conflicts,
              ElementsAre("Cover URL is not in tmdb provider's image-host allowlist: "
                          "https://elsewhere.test/c.jpg",
                          "Poster URL is not in tmdb provider's image-host allowlist: "
                          "http://elsewhere.test/p.jpg"));
  // The cover URL may now stand in for the poster, yet it is still reported once, not a second
  // time as a poster.
  c.poster_url.reset();
  EXPECT_EQ(plan({src("m.mkv")}, c).conflicts.size(), 1u);
}

TEST_F(PlanTest, ProfileRenderFailureFallsBackToTheProviderLayout) {
  Profile profile = profiles::plex_first_profile();
  // One bad sidecar template fails the whole render: the video destination and base name come from
  // the provider's layout too, not only the NFO.
  profile.sidecars.tv_episode_nfo = "TV Shows/{nonsense}.nfo";
  const ApplyPlan p = plan({src("e.mkv")}, episode(), profile);
  EXPECT_THAT(
      p.conflicts,
      ElementsAre("Output profile render failed: sidecar template `TV Shows/{nonsense}.nfo`: "
                  "unknown template token {nonsense}"));
  const NamingPlan built_in = providers::naming::tv_template(out(), {src("e.mkv")}, episode());
  ASSERT_EQ(p.video_renames.size(), 1u);
  EXPECT_EQ(p.video_renames[0].second, built_in.video_paths[0].string());
  EXPECT_EQ(p.base_name, built_in.base_name);

  // Starts again from an unbroken profile, so that the video template is the one fault left. Its
  // message doesn't quote the template, unlike the sidecar message.
  profile = profiles::plex_first_profile();
  profile.naming.movie_video = "Movies/{title";
  EXPECT_THAT(plan({src("m.mkv")}, movie(), profile).conflicts,
              ElementsAre("Output profile render failed: video template: unclosed template token"));
}

TEST_F(PlanTest, CrossVolume) {
  // An output folder that does not exist yet is compared through its parent.
  const stdfs::path later = tmp_.path() / "not-yet";
  // The source has to exist to have a device to compare. The missing b.mkv beside it has none and
  // must not count as a crossing.
  touch(src("a.mkv"));
  EXPECT_FALSE(build_plan_with_profile(later, {src("a.mkv"), "/missing/b.mkv"}, movie(), provider_,
                                       std::nullopt)
                   .cross_volume);
  struct stat shm {
  }, here{};
  // The positive half needs two devices. Where /dev/shm is absent or shares the temporary folder's
  // device, nothing would cross and the expectation would fail, so the test is skipped.
  if (stat("/dev/shm", &shm) != 0 || stat(tmp_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test processes running at the same time from sharing one file.
  const std::string other = "/dev/shm/quillery-plan-" + std::to_string(getpid()) + ".mkv";
  std::ofstream(other) << "x";
  // The foreign file is listed second, after a missing one: a single source on another device is
  // enough, wherever it stands in the list.
  EXPECT_TRUE(
      build_plan_with_profile(later, {"/missing/b.mkv", other}, movie(), provider_, std::nullopt)
          .cross_volume);
  // The file lies outside the temporary folder and needs its own removal. The check above is an
  // EXPECT, which doesn't return on failure, so this line is still reached.
  stdfs::remove(other);
}

TEST(ApplyPlanJson, RoundTripAndStrictKeys) {
  ApplyPlan p;
  p.provider_id = "tmdb";
  p.provider_name = "TMDB";
  p.base_name = "Film";
  p.video_renames = {{"/in/a.mkv", "/out/Film.mkv"}};
  p.sidecars = {{"/out/Film.nfo", SidecarKind::MovieNfo, WritePolicy::CreateNew}};
  p.dirs_to_create = {"/out"};
  p.has_cover = true;
  p.cover_url = "https://img.test/c.jpg";
  p.conflicts = {"Destination already exists: /out/Film.mkv"};
  const std::string text = json::write_compact(to_json(p));
  // The first 60 characters, cut inside the value "Film", pin the key order, which a comparison of
  // parsed values would not notice.
  EXPECT_EQ(text.substr(0, 60), R"({"provider_id":"tmdb","provider_name":"TMDB","base_name":"Fi)");
  EXPECT_EQ(text.find("preview"), std::string::npos);
  auto back = json::read_text<ApplyPlan>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  // A plugin plan's preview travels along.
  plugin_api::protocol::TvLikeEpisodePreview preview{
      "Show", 2, {{"/in/x.mkv", 3, "Three", "S02E03"}}, "note"};
  p.preview = preview;
  const std::string with_preview = json::write_compact(to_json(p));
  EXPECT_NE(
      with_preview.find(R"("preview":{"kind":"tv_like_episodes","show_title":"Show","season":2,)"
                        R"("entries":[{"src_path":"/in/x.mkv","episode":3,"title":"Three",)"
                        R"("destination_hint":"S02E03"}],"note":"note"})"),
      std::string::npos);
  back = json::read_text<ApplyPlan>(with_preview);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  json::Value v = json::parse(text).value();
  // Reading must accept an explicit null as well as an absent preview, and pass over the
  // undeclared "extra".
  v["preview"] = nullptr;
  v["extra"] = 1;
  ASSERT_TRUE(json::read_text<ApplyPlan>(json::write_compact(v)));
  for (const char* key : {"provider_id", "video_renames", "sidecars", "dirs_to_create", "has_cover",
                          "cover_url", "cross_volume", "conflicts"}) {
    // Parsed afresh each round, so exactly one key is missing and the error must name that one.
    json::Value missing = json::parse(text).value();
    missing.erase(key);
    auto read = json::read_text<ApplyPlan>(json::write_compact(missing));
    ASSERT_FALSE(read) << key;
    EXPECT_THAT(read.error().message(), ::testing::HasSubstr(std::string("missing field `") + key));
  }
  json::Value bad_pair = json::parse(text).value();
  // A rename needs both source and destination; an array of one text must be refused, not filled
  // up with an empty one.
  bad_pair["video_renames"] = json::Value::array({json::Value::array({"/a"})});
  EXPECT_FALSE(json::read_text<ApplyPlan>(json::write_compact(bad_pair)));
}

}  // namespace
}  // namespace quillery::apply
