/*
 * Tests the shared TV sidecar code directly, below the command layer. The placement test works on
 * path strings alone; the fixture tests use a temporary library, a local image server that records
 * its requests, and a provider that points at it. Most of the failure tests follow one pattern:
 * take a snapshot of the tree, run a refresh that must fail, check the message, and compare the
 * tree with the snapshot. The last test widens this to faults injected into the file operations,
 * with an undo journal as part of the tree.
 */
#include "app/organise/replace/tv_shared.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app/metadata/images/codec.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/replace/test_provider.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::replace {
namespace {

using plugin_api::MediaKind;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;

// The video and sidecar templates begin with the same "TV Shows/{show_title}" folders, which
// cancel out when the relative path is taken. That is why "TV Shows" appears in none of the
// expected targets. The ":02" pads with zeros, so season 2 renders as "02".
constexpr std::string_view kVideoTemplate =
    "TV Shows/{show_title}/Season {season:02}/{show_title} - S{season:02}E{episode:02}";
constexpr std::string_view kShowNfo = "TV Shows/{show_title}/tvshow.nfo";
constexpr std::string_view kSeasonNfo = "TV Shows/{show_title}/Season {season:02}/season.nfo";

// Sets neither a cover nor a poster URL, so an episode has artwork targets only where a test adds
// one. The provider id has to match the test provider for downloads to work.
Candidate episode(std::string title, std::uint8_t number) {
  Candidate c;
  c.provider_id = "fake";
  c.title = std::move(title);
  c.media_kind = MediaKind::tv_episode();
  c.show_title = std::string("Show");
  c.season = 2;
  c.episode = number;
  c.plot = std::string("A plot.");
  return c;
}

// Gives five targets for an episode with a cover: two NFO files, the show's poster and fanart, and
// a season poster. The season poster's template places it in the show folder, not in the season
// folder.
Profile profile_with_both() {
  Profile p;
  p.display_name = "Test layout";
  p.naming.tv_episode_video = std::string(kVideoTemplate);
  p.sidecars.tv_show_nfo = std::string(kShowNfo);
  p.sidecars.season_nfo = std::string(kSeasonNfo);
  p.sidecars.show_artwork = {{ArtworkKind::Poster, "TV Shows/{show_title}/poster.jpg"},
                             {ArtworkKind::Fanart, "TV Shows/{show_title}/fanart.jpg"}};
  p.sidecars.season_artwork = {
      {ArtworkKind::Poster, "TV Shows/{show_title}/season{season:02}-poster.jpg"}};
  for (plugin_api::profile::NfoField f : plugin_api::profile::all_nfo_fields()) {
    p.nfo.included.insert(f);
  }
  p.nfo.emit_show_nfo = true;
  p.nfo.emit_season_nfo = true;
  return p;
}

TEST(TvSharedPlacement, AnchorsOnTheRealFoldersAndRefusesEscapes) {
  struct Case {
    std::string video;
    std::string_view sidecar_template;
    std::string expected;  // the target path, or the failure message
    bool ok;
  };
  // Lies one level above the show folder in the layout, so from a season folder it comes out as
  // "../../tvshow.nfo".
  const std::string climb_two = "TV Shows/tvshow.nfo";
  // The first three rows show that the real folder names win over the rendered ones. "Specials" is
  // refused only when the path climbs: season.nfo stays in the video's own folder and is accepted
  // there. The two climb_two rows fail at different checks, since "/lib/x/Season 2" has room for
  // two steps up and "/Season 2" does not.
  const Case cases[] = {
      {"/lib/My Show/Season 2/e.mkv", kShowNfo, "/lib/My Show/tvshow.nfo", true},
      {"/lib/Other/season2/e.mkv", kShowNfo, "/lib/Other/tvshow.nfo", true},
      {"/lib/x/SEASON 02/e.mkv", kShowNfo, "/lib/x/tvshow.nfo", true},
      {"/lib/x/Specials/e.mkv", kShowNfo,
       "refusing parent-relative TV shared sidecar from non-season dir: /lib/x/Specials/e.mkv",
       false},
      {"/lib/x/Specials/e.mkv", kSeasonNfo, "/lib/x/Specials/season.nfo", true},
      {"/lib/x/Season 2/e.mkv", climb_two,
       "refusing TV shared sidecar outside scoped root: /lib/tvshow.nfo", false},
      {"/Season 2/e.mkv", climb_two, "invalid TV shared sidecar path: ../../tvshow.nfo", false},
      {"e.mkv", kShowNfo, "TV shared refresh source has no parent: e.mkv", false},
  };
  // None of these videos exists; placement doesn't look at the disk, and the check for missing
  // videos belongs to the derivation.
  for (const Case& test : cases) {
    TvSharedTargetMap map;
    Status status = push_tv_shared_template_target(
        map, 0, test.video, episode("E1", 1), std::string(kVideoTemplate),
        std::string(test.sidecar_template), SidecarKind::TvShowNfo);
    if (test.ok) {
      ASSERT_TRUE(status) << test.video << ": " << status.error().chain();
      ASSERT_EQ(map.size(), 1u) << test.video;
      EXPECT_EQ(map.begin()->first, test.expected);
    } else {
      ASSERT_FALSE(status) << test.video;
      EXPECT_EQ(status.error().message(), test.expected);
      // A refused placement must not leave a half-made entry behind.
      EXPECT_TRUE(map.empty());
    }
  }
  TvSharedTargetMap map;
  // The placeholder is unknown to the renderer. Only the prefix is compared, as the rest is the
  // template engine's own wording.
  Status bad =
      push_tv_shared_template_target(map, 0, "/lib/x/Season 2/e.mkv", episode("E", 1), "{nope}",
                                     std::string(kShowNfo), SidecarKind::TvShowNfo);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("TV video template: ")) << bad.error().message();
}

class TvSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cover_ = testing::generated_jpeg(200, 100);
    server_.routes().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test thread reads the list, so the lock
      // covers both the requests and the flaky counter.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.path);
      // The counter moves only when the path is /flaky.jpg, because && stops earlier for other
      // paths. Its first request gets the cover and each later one falls through to the 500.
      if (req.path == "/cover.jpg" || (req.path == "/flaky.jpg" && ++flaky_ == 1)) {
        res.set_content(cover_, "image/jpeg");
      } else if (req.path == "/garbage.jpg") {
        // Labelled as a JPEG so that the failure comes from decoding the bytes and not from the
        // content type.
        res.set_content("not an image at all", "image/jpeg");
      } else {
        res.status = 500;
      }
    });
    ASSERT_TRUE(server_.start());
    providers_.push_back(std::make_shared<testing::TestProvider>(server_.url("/")));
    umask_ = ::umask(022);
    put_file(e1_, "video 1");
    put_file(e2_, "video 2");
  }
  void TearDown() override { ::umask(umask_); }

  // Both videos lie in one season folder, so the two items lead to the same paths. The second
  // item's different show title changes its rendered folders but not the relative path between
  // them, as the title is in both templates.
  std::vector<TvSharedRefreshItem> items(std::string cover) const {
    Candidate one = episode("First", 1);
    one.cover_url = cover;
    Candidate two = episode("Second", 2);
    two.cover_url = cover;
    two.show_title = std::string("Renamed Show");  // never used: the first item's targets win
    return {{{e1_}, one}, {{e2_}, two}};
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::string lib(std::string_view name) const { return dir_.path("lib/" + std::string(name)); }

  // Stays first among the members: the video paths and the settings store below are initialised
  // from it.
  ScopedTempDir dir_{"tv-shared"};
  std::string e1_ = lib("Show (2001)/Season 02/Show - S02E01.mkv");
  std::string e2_ = lib("Show (2001)/Season 02/Show - S02E02.mkv");
  settings::SettingsStore store_{dir_.path("data")};
  quillery::testing::HttpServer server_;
  Providers providers_;
  std::string cover_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  int flaky_ = 0;
  mode_t umask_ = 0;
};

TEST_F(TvSharedTest, TwoEpisodesShareTheirTargetsAndTheFirstItemWins) {
  auto plan = preview_tv_shared_sidecars(items(server_.url("/cover.jpg")), profile_with_both());
  ASSERT_TRUE(plan) << plan.error().chain();
  // Ascending path order puts "Season 02" ahead of the lowercase file names.
  const std::vector<std::string> expected{
      lib("Show (2001)/Season 02/season.nfo"), lib("Show (2001)/fanart.jpg"),
      lib("Show (2001)/poster.jpg"), lib("Show (2001)/season02-poster.jpg"),
      lib("Show (2001)/tvshow.nfo")};
  EXPECT_EQ(plan->targets, expected);
  EXPECT_EQ(plan->profile_name, "Test layout");
  // A preview must plan artwork from the URLs alone, without fetching them.
  EXPECT_TRUE(requests().empty());

  put_file(lib("Show (2001)/tvshow.nfo"), "old show nfo");
  auto report = apply_tv_shared_sidecars_with_settings(items(server_.url("/cover.jpg")),
                                                       profile_with_both(), providers_, &store_);
  ASSERT_TRUE(report) << report.error().chain();
  // All five paths are reported although only tvshow.nfo existed before.
  EXPECT_EQ(report->overwritten, expected);
  const std::string show = file_contents(lib("Show (2001)/tvshow.nfo"));
  EXPECT_NE(show.find("<tvshow>"), std::string::npos);
  EXPECT_NE(show.find("<title>Show</title>"), std::string::npos) << show;
  // The second item's title would show up here if a later item could replace an earlier one's
  // target.
  EXPECT_EQ(show.find("Renamed Show"), std::string::npos);
  EXPECT_NE(file_contents(lib("Show (2001)/Season 02/season.nfo")).find("<season>"),
            std::string::npos);
  EXPECT_EQ(file_contents(lib("Show (2001)/fanart.jpg")), cover_);
  auto poster = images::probe_dimensions(file_contents(lib("Show (2001)/poster.jpg")));
  ASSERT_TRUE(poster);
  // The cut keeps the full height and a width of 200 - 106 = 94, so the poster is 94 by 100.
  EXPECT_EQ(*poster, (images::Dimensions{200 - 200 * 53 / 100, 100}));
  // Every artwork target fetches its own image.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(TvSharedTest, AvailabilityAndEmitFlags) {
  Profile profile = profile_with_both();
  // Read back from an NFO: NFO targets only.
  auto from_nfo = items(server_.url("/cover.jpg"));
  // The cover stays remote, so it is the provider id alone that rules out artwork here.
  from_nfo[0].candidate.provider_id = "nfo";
  from_nfo.pop_back();
  auto nfo_only = derive_tv_shared_targets(from_nfo, profile);
  ASSERT_TRUE(nfo_only);
  ASSERT_EQ(nfo_only->size(), 2u);
  EXPECT_EQ((*nfo_only)[0].kind, SidecarKind::SeasonNfo);
  EXPECT_EQ((*nfo_only)[1].kind, SidecarKind::TvShowNfo);

  // Emit flags off: no NFO targets; no cover: no artwork; a movie, a
  // missing video and an item without paths are skipped.
  profile.nfo.emit_season_nfo = false;
  profile.nfo.emit_show_nfo = false;
  // The two regular items stay in the list with an empty cover, so with the flags off they pass
  // the checks on the video and still add no target.
  auto list = items("");
  list.push_back({{lib("gone.mkv")}, episode("Gone", 3)});
  list.push_back({{}, episode("None", 4)});
  Candidate movie = episode("Film", 1);
  // Uses a video that does exist, so only the media kind can be the reason it is skipped.
  movie.media_kind = MediaKind::movie();
  list.push_back({{e1_}, movie});
  auto empty = derive_tv_shared_targets(list, profile);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});
  // An empty plan is a success that writes nothing, not an error.
  auto report = apply_tv_shared_sidecars_with_settings(list, profile, providers_, &store_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->overwritten.empty());
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_.dir()})),
      "");

  // A poster URL only (remote) plans posters but no fanart.
  auto posters = items("");
  // The emit flags are still off, so the two posters are the only targets that can appear.
  posters[0].candidate.poster_url = server_.url("/cover.jpg");
  posters.pop_back();
  auto poster_targets = derive_tv_shared_targets(posters, profile);
  ASSERT_TRUE(poster_targets);
  ASSERT_EQ(poster_targets->size(), 2u);
  EXPECT_EQ((*poster_targets)[0].kind, SidecarKind::ShowPoster);
  EXPECT_EQ((*poster_targets)[1].kind, SidecarKind::SeasonPoster);
}

TEST_F(TvSharedTest, KodiNamesTheSpecialsSeasonArtApart) {
  // The refresh names season art as an apply does: Kodi reads the specials'
  // art only as season-specials-*.
  const Profile kodi = profiles::kodi_first_profile();
  // Season 0 holds the specials. Both rounds use the video in "Season 02", since the season's
  // artwork name comes from the candidate and not from the folder.
  for (const auto& [season, name] :
       {std::pair{std::uint8_t{0}, "season-specials-poster.jpg"}, {std::uint8_t{2}, "season02-poster.jpg"}}) {
    auto list = items(server_.url("/cover.jpg"));
    list.pop_back();
    list[0].candidate.season = season;
    auto targets = derive_tv_shared_targets(list, kodi);
    ASSERT_TRUE(targets) << targets.error().chain();
    std::vector<std::string> season_art;
    for (const TvSharedTarget& t : *targets) {
      if (t.kind == SidecarKind::SeasonPoster) season_art.push_back(fs::file_name(t.path));
    }
    // Comparing whole lists also catches a second season poster. The season is cast to int because
    // a uint8_t would print as a character.
    EXPECT_EQ(season_art, std::vector<std::string>{name}) << int(season);
  }
}

TEST_F(TvSharedTest, ALocalPosterIsCutFromTheRemoteCover) {
  // Everything but the show poster is taken out of the profile, so the one request checked below
  // can only be for that file.
  Profile profile = profile_with_both();
  profile.sidecars.show_artwork.erase(ArtworkKind::Fanart);
  profile.sidecars.season_artwork.clear();
  profile.nfo.emit_season_nfo = false;
  profile.nfo.emit_show_nfo = false;
  auto list = items(server_.url("/cover.jpg"));
  // A local reference is set but is not remote, so planning has to rely on the cover, and the
  // apply has to cut the poster from it and not try to fetch this string.
  list[0].candidate.poster_url = "local-applied:" + lib("Show (2001)/poster.jpg");
  list.pop_back();
  put_file(lib("Show (2001)/poster.jpg"), "the old poster");
  auto report = apply_tv_shared_sidecars_with_settings(list, profile, providers_, &store_);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_EQ(report->overwritten, (std::vector<std::string>{lib("Show (2001)/poster.jpg")}));
  // The single cover request shows that the poster reference was never fetched.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/cover.jpg"}));
  auto poster = images::probe_dimensions(file_contents(lib("Show (2001)/poster.jpg")));
  ASSERT_TRUE(poster);
  EXPECT_EQ(*poster, (images::Dimensions{200 - 200 * 53 / 100, 100}));
}

TEST_F(TvSharedTest, AFailingDownloadOrUnknownProviderWritesNothing) {
  put_file(lib("Show (2001)/tvshow.nfo"), "old show nfo");
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});
  // The first image answers, the second gets a 500.
  auto flaky = apply_tv_shared_sidecars_with_settings(items(server_.url("/flaky.jpg")),
                                                      profile_with_both(), providers_, &store_);
  ASSERT_FALSE(flaky);
  EXPECT_EQ(flaky.error().message(),
            "download " + server_.url("/flaky.jpg") + " returned 500 Internal Server Error");
  auto other = items(server_.url("/cover.jpg"));
  // Changing the first item is enough, as its candidate stands behind all the shared targets.
  other[0].candidate.provider_id = "elsewhere";
  auto unknown =
      apply_tv_shared_sidecars_with_settings(other, profile_with_both(), providers_, &store_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown provider: elsewhere");
  // The provider turns the URL down before any request, so the host does not have to exist.
  auto refused = items("http://elsewhere.test/c.jpg");
  auto host =
      apply_tv_shared_sidecars_with_settings(refused, profile_with_both(), providers_, &store_);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message(), "image host not allowed: http://elsewhere.test/c.jpg");
  // A cover that cannot be decoded: the apply's message, not the codec's.
  auto garbage = apply_tv_shared_sidecars_with_settings(items(server_.url("/garbage.jpg")),
                                                        profile_with_both(), providers_, &store_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "decode cover image");
  // Checked once at the end, which covers all four failures, with the old tvshow.nfo as the file
  // that must have survived.
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_.dir()})),
      "");
}

// A FIFO with no writer or a folder where the refresh snapshots a show or
// season sidecar: refused at once, nothing written, and the refresh runs
// once a file is back.
TEST_F(TvSharedTest, SidecarsThatAreNotFilesAreRefusedAtOnce) {
  // One NFO and one artwork target, so that both ways of producing bytes reach the snapshot.
  for (const std::string name : {"Show (2001)/tvshow.nfo", "Show (2001)/poster.jpg"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(name + (fifo ? " as a FIFO" : " as a folder"));
      const std::string odd = lib(name);
      // Clears the file that the previous round's successful refresh left under this name; in the
      // first round there is nothing to remove.
      std::filesystem::remove(odd);
      if (fifo) {
        // Opening a FIFO for reading normally blocks until a writer appears, so a refresh that
        // simply opened it would hang here instead of failing.
        ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
      } else {
        std::filesystem::create_directory(odd);
      }
      const auto before = quillery::testing::snapshot_tree({dir_.dir()});
      auto refused = apply_tv_shared_sidecars_with_settings(
          items(server_.url("/cover.jpg")), profile_with_both(), providers_, &store_);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "snapshot shared TV sidecar before replace: " + odd);
      // The message names the step and the root names the cause, so both levels of the error are
      // checked.
      EXPECT_EQ(refused.error().root(), "not a regular file: " + odd);
      EXPECT_EQ(quillery::testing::describe_tree_diff(
                    before, quillery::testing::snapshot_tree({dir_.dir()})),
                "");
      // With the odd entry gone, the same refresh has to succeed and create the file anew.
      std::filesystem::remove(odd);
      auto again = apply_tv_shared_sidecars_with_settings(
          items(server_.url("/cover.jpg")), profile_with_both(), providers_, &store_);
      EXPECT_TRUE(again) << again.error().chain();
    }
  }
}

// A video whose status cannot be read is no missing one: the refresh fails
// with the system's text and writes nothing (a missing video is passed over).
TEST_F(TvSharedTest, AnUnreadableVideoFailsTheRefresh) {
  put_file(lib("Show (2001)/tvshow.nfo"), "old show nfo");
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});
  // None of the three is ENOENT or ENOTDIR, the two codes that count as a missing video.
  for (int err : {EIO, EACCES, ELOOP}) {
    SCOPED_TRACE(std::strerror(err));
    Result<TvSharedRefreshReport> refreshed;
    {
      // Aimed at the first episode's file name only. The inner block ends the fault before the
      // tree is read again for the comparison.
      fs::ScopedSyscallFault fault(fs::Op::Stat, err, 1, -1, "S02E01.mkv");
      refreshed = apply_tv_shared_sidecars_with_settings(items(server_.url("/cover.jpg")),
                                                         profile_with_both(), providers_, &store_);
    }
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(),
              "cannot read TV shared refresh source: stat " + e1_ + ": " + std::strerror(err));
    EXPECT_EQ(quillery::testing::describe_tree_diff(before,
                                                    quillery::testing::snapshot_tree({dir_.dir()})),
              "");
  }
}

// On the work disk, and with the show on a second file system (its
// temporaries and backups stay beside the targets there).
TEST_F(TvSharedTest, EveryFileFaultLeavesTheTreeAsItWas) {
  // The body runs both ways, with a null pointer for the single-volume round. Counters and lists
  // declared inside it start afresh each time.
  quillery::testing::on_one_volume_and_across(
      dir_.dir(), [&](const quillery::testing::SecondVolume* second) {
        SCOPED_TRACE(second ? "across volumes" : "one volume");
        const bool across = second != nullptr;
        const std::string root = across ? second->dir() + "/lib" : dir_.path("lib");
        auto at = [&](std::string_view name) { return root + "/" + std::string(name); };
        // The fixture's paths are redirected because items() reads them; the list below must
        // therefore be built after this point.
        e1_ = at("Show (2001)/Season 02/Show - S02E01.mkv");
        e2_ = at("Show (2001)/Season 02/Show - S02E02.mkv");
        // The journal is part of the tree: the apply's record that lists
        // the show files gets their new identities in the same step.
        const std::string journal = dir_.path("data/undo");
        quillery::testing::FaultCampaign campaign;
        // Only these two trees are compared, so the journal's records are held to the same rule as
        // the sidecars.
        campaign.roots = {root, journal};
        campaign.prepare = [&] {
          put_file(e1_, "video 1");
          put_file(e2_, "video 2");
          put_file(at("Show (2001)/tvshow.nfo"), "old show nfo");
          put_file(at("Show (2001)/poster.jpg"), "old poster");
          // The record lists two of the five targets, so a successful refresh also has to update
          // the journal. Without it the journal failures counted below could not occur.
          testing::write_owning_record(
              journal, e1_, {at("Show (2001)/tvshow.nfo"), at("Show (2001)/poster.jpg")});
        };
        std::vector<std::string> bad;
        int journal_failures = 0;
        const auto list = items(server_.url("/cover.jpg"));
        // Returns whether the refresh succeeded. A failure in the journal step or in replacing a
        // sidecar must say in its message that the earlier writes were rolled back; messages that
        // don't are collected and reported at the end.
        campaign.operation = [&] {
          auto report = apply_tv_shared_sidecars_with_settings(list, profile_with_both(),
                                                               providers_, &store_, journal);
          if (report) return true;
          const std::string& m = report.error().message();
          const bool journaling = m.starts_with("record rewritten sidecars in undo journal");
          journal_failures += journaling ? 1 : 0;
          if ((journaling && !m.ends_with("(rolled back the rewrite)")) ||
              (m.starts_with("replace sidecar ") && !m.ends_with("(rolled back prior writes)"))) {
            bad.push_back(m);
          }
          return false;
        };
        // One run without faults, starting from empty roots, records what the tree looks like
        // after a success. It has to come before the campaign, which is given that tree as its
        // expected result.
        quillery::testing::empty_roots(campaign.roots);
        campaign.prepare();
        ASSERT_TRUE(campaign.operation());
        campaign.expected = quillery::testing::snapshot_tree(campaign.roots);

        const auto report = quillery::testing::run_fault_campaign(campaign);
        EXPECT_TRUE(report.problems.empty()) << report.summary();
        // The lower bounds guard against an empty pass: had hardly any fault struck, or none in
        // the journal step, the lack of problems would prove little.
        EXPECT_GT(report.failed_runs, 10);
        EXPECT_GT(journal_failures, 3);
        // The streamed part is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(bad.empty()) << bad.front();
      });
}

}  // namespace
}  // namespace quillery::replace
