#include "app/organise/apply/transaction.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/apply/test_provider.h"
#include "app/metadata/images/codec.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "app/organise/profiles/built_in.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::apply {
namespace {

namespace qt = quillery::testing;
namespace stdfs = std::filesystem;
using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::ExternalIdKind;
using plugin_api::MediaKind;
using plugin_api::ProviderResult;
using plugin_api::naming::NamingPlan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string jpeg(std::uint32_t width, std::uint32_t height) {
  images::Image image{width, height, 3, std::vector<std::uint8_t>(width * height * 3, 120)};
  return images::encode_jpeg(image, 90).value();
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cover_ = jpeg(200, 100);
    server_.routes().Get("/cover.jpg", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content(cover_, "image/jpeg");
    });
    server_.routes().Get("/poster.jpg", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content("poster-bytes", "image/jpeg");
    });
    ASSERT_TRUE(server_.start());
    provider_ = testing::ImageHostProvider("tmdb", server_.url("/"));
    ::mkdir(in().c_str(), 0755);
    ::mkdir(out().c_str(), 0755);
    ::mkdir(journal().c_str(), 0755);
  }

  std::string in() const { return tmp_.path("in"); }
  std::string out() const { return tmp_.path("out"); }
  std::string journal() const { return tmp_.path("journal"); }
  std::vector<std::string> roots() const { return {in(), out()}; }

  Candidate movie() const {
    Candidate c;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.title = "Harbour Lights";
    c.year = 1999;
    c.media_kind = MediaKind::movie();
    c.cover_url = server_.url("/cover.jpg");
    return c;
  }
  Candidate episode(int number) const {
    Candidate c = movie();
    c.media_kind = MediaKind::tv_episode();
    c.title = fmt::format("Episode {}", number);
    c.show_title = "Night Desk";
    c.season = 1;
    c.episode = static_cast<std::uint8_t>(number);
    c.poster_url = server_.url("/poster.jpg");
    return c;
  }

  Result<AppliedReport> apply(const std::vector<std::string>& srcs, const Candidate& c,
                              const plugin_api::profile::Profile& profile, ApplyOptions options,
                              const std::string& out_dir = {}) {
    return apply_candidate_with_profile_and_settings(out_dir.empty() ? out() : out_dir, srcs, c,
                                                     provider_, profile, options);
  }
  ApplyOptions journaled(bool require_undoable = true) const {
    ApplyOptions o;
    o.journal_dir = journal();
    o.require_undoable = require_undoable;
    return o;
  }
  std::vector<journal::UndoRecord> records() const {
    return journal::list_records(journal()).value();
  }

  qt::ScopedTempDir tmp_{"apply-tx"};
  qt::HttpServer server_;
  testing::ImageHostProvider provider_{"tmdb", ""};
  std::string cover_;
  std::atomic<int> downloads_{0};
};

TEST_F(TransactionTest, MovieIsAppliedJournaledAndUndoneExactly) {
  qt::put_file(in() + "/harbour.mkv", "video-bytes", 0640);
  const qt::Tree before = qt::snapshot_tree(roots());

  auto report =
      apply({in() + "/harbour.mkv"}, movie(), profiles::kodi_first_profile(), journaled());
  ASSERT_TRUE(report) << report.error().chain();
  const std::string folder = out() + "/Movies/Harbour Lights (1999)";
  const std::string base = folder + "/Harbour Lights (1999)";
  EXPECT_EQ(report->base_name, "Harbour Lights (1999)");
  EXPECT_EQ(report->nfo_path, base + ".nfo");
  EXPECT_THAT(report->renamed, ElementsAre(base + ".mkv"));
  // Write order is the plan's (by path); the NFO is not an image.
  EXPECT_THAT(report->images, ElementsAre(base + "-fanart.jpg", base + "-poster.jpg"));
  EXPECT_FALSE(report->journal_warning);
  ASSERT_TRUE(report->record_id);

  EXPECT_EQ(qt::file_contents(base + ".mkv"), "video-bytes");
  EXPECT_FALSE(qt::path_exists(in() + "/harbour.mkv"));
  EXPECT_EQ(qt::file_contents(base + "-fanart.jpg"), cover_);
  // No poster URL: the poster is cut from the one cover download.
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_EQ(images::probe_dimensions(qt::file_contents(base + "-poster.jpg")),
            (images::Dimensions{94, 100}));
  EXPECT_THAT(qt::file_contents(base + ".nfo"),
              ::testing::HasSubstr("<title>Harbour Lights</title>"));

  const auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  const journal::UndoRecord& r = stored[0];
  EXPECT_EQ(r.id, *report->record_id);
  EXPECT_EQ(r.candidate_title, "Harbour Lights");
  EXPECT_THAT(r.video_renames, ElementsAre(std::pair(in() + "/harbour.mkv", base + ".mkv")));
  EXPECT_THAT(r.sidecars, ElementsAre(base + "-fanart.jpg", base + "-poster.jpg", base + ".nfo"));
  // Both folder levels the apply made are recorded, outermost first.
  EXPECT_THAT(r.created_dirs, ElementsAre(out() + "/Movies", folder));
  EXPECT_FALSE(r.batch_id);
  EXPECT_EQ(r.sidecar_ref_schema_version, 1);
  // The record names the file the video is at its new path.
  struct stat moved {};
  ASSERT_EQ(::lstat((base + ".mkv").c_str(), &moved), 0);
  ASSERT_EQ(r.video_identities.size(), 1u);
  EXPECT_EQ(r.video_identities[0].path, base + ".mkv");
  EXPECT_TRUE(journal::is_same_video(r.video_identities[0], moved));
  EXPECT_EQ(r.video_identities[0].size, 11u);

  auto undone = journal::undo_with_options(journal(), r, {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_TRUE(undone->fully_undone);
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(TransactionTest, EpisodesShareShowArtworkAndClaimOnlyTheAppsOwn) {
  qt::put_file(in() + "/nd.s01e01.mkv", "e1");
  qt::put_file(in() + "/nd.s01e02.mkv", "e2");
  const std::string show = out() + "/TV Shows/Night Desk";
  // The user's own season poster, there before any apply.
  qt::put_file(show + "/season01-poster.jpg", "mine");
  const qt::Tree before = qt::snapshot_tree(roots());

  auto first =
      apply({in() + "/nd.s01e01.mkv"}, episode(1), profiles::kodi_first_profile(), journaled());
  ASSERT_TRUE(first) << first.error().chain();
  auto second =
      apply({in() + "/nd.s01e02.mkv"}, episode(2), profiles::kodi_first_profile(), journaled());
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(qt::file_contents(show + "/poster.jpg"), "poster-bytes");

  const auto stored = records();  // newest first
  ASSERT_EQ(stored.size(), 2u);
  const journal::UndoRecord& r2 = stored[0];
  const journal::UndoRecord& r1 = stored[1];
  EXPECT_THAT(r1.sidecars, ::testing::Contains(show + "/poster.jpg"));
  EXPECT_THAT(r1.created_dirs, ElementsAre(show + "/Season 01"));
  // The second episode keeps the show files the first one wrote and
  // depends on them; they are neither its own nor its images.
  EXPECT_THAT(r2.sidecars, ::testing::Not(::testing::Contains(show + "/poster.jpg")));
  EXPECT_THAT(r2.depends_on_sidecars,
              ::testing::IsSupersetOf({show + "/poster.jpg", show + "/tvshow.nfo"}));
  EXPECT_THAT(second->images, ::testing::Not(::testing::Contains(show + "/poster.jpg")));
  EXPECT_THAT(r2.created_dirs, IsEmpty());
  for (const auto& r : {r1, r2}) {
    EXPECT_THAT(r.sidecars, ::testing::Not(::testing::Contains(show + "/season01-poster.jpg")));
    EXPECT_THAT(r.depends_on_sidecars,
                ::testing::Not(::testing::Contains(show + "/season01-poster.jpg")));
  }
  EXPECT_EQ(qt::file_contents(show + "/season01-poster.jpg"), "mine");

  // Undoing the first episode keeps the show files the second relies on,
  // and the season folder it made, which the second's video is in; undoing
  // the second then removes them, the emptied season folder too.
  ASSERT_TRUE(journal::undo_with_options(journal(), r1, {}, {}));
  EXPECT_EQ(qt::file_contents(show + "/poster.jpg"), "poster-bytes");
  EXPECT_TRUE(qt::path_exists(show + "/Season 01"));
  // The second record, as the journal holds it now.
  auto second_now = journal::load_record(journal(), r2.id);
  ASSERT_TRUE(second_now && *second_now);
  EXPECT_THAT((*second_now)->created_dirs, ElementsAre(show + "/Season 01"));
  ASSERT_TRUE(journal::undo_with_options(journal(), **second_now, {}, {}));
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
}

// The user replaces the show poster and adds a note to tvshow.nfo between
// two episodes' applies: the second apply keeps them as it found them, and
// claims them as what the program wrote there, which they no longer are.
// In either undo order both files are the user's and stay, and the undo
// that would have deleted them says so.
TEST_F(TransactionTest, ShowFilesTheUserChangedBetweenTwoAppliesOutliveBothUndos) {
  const std::string show = out() + "/TV Shows/Night Desk";
  for (bool first_episode_first : {true, false}) {
    SCOPED_TRACE(first_episode_first ? "first episode undone first" : "second undone first");
    qt::empty_roots({in(), out(), journal()});
    qt::put_file(in() + "/nd.s01e01.mkv", "e1");
    qt::put_file(in() + "/nd.s01e02.mkv", "e2");
    ASSERT_TRUE(
        apply({in() + "/nd.s01e01.mkv"}, episode(1), profiles::kodi_first_profile(), journaled()));
    qt::put_file(show + "/poster.jpg", "the user's poster");
    const std::string nfo = qt::file_contents(show + "/tvshow.nfo") + "<!-- my note -->";
    qt::put_file(show + "/tvshow.nfo", nfo);
    ASSERT_TRUE(
        apply({in() + "/nd.s01e02.mkv"}, episode(2), profiles::kodi_first_profile(), journaled()));
    auto stored = records();  // newest first
    ASSERT_EQ(stored.size(), 2u);
    if (first_episode_first) std::swap(stored[0], stored[1]);

    auto first = journal::undo_with_options(journal(), stored[0], {}, {});
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_TRUE(first->fully_undone);
    auto last = journal::undo_with_options(journal(), stored[1], {}, {});
    ASSERT_TRUE(last) << last.error().chain();
    EXPECT_FALSE(last->fully_undone);
    std::vector<std::string> kept;
    for (const journal::SidecarFailure& failure : last->sidecar_failures) {
      EXPECT_EQ(failure.reason, "changed since the apply; kept");
      kept.push_back(failure.path);
    }
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre(show + "/poster.jpg", show + "/tvshow.nfo"));
    EXPECT_EQ(qt::file_contents(show + "/poster.jpg"), "the user's poster");
    EXPECT_EQ(qt::file_contents(show + "/tvshow.nfo"), nfo);
    EXPECT_FALSE(qt::path_exists(show + "/fanart.jpg"));
  }
}

// The show poster the first episode wrote and the second kept: the user
// puts their own in its place, and neither undo deletes it.
TEST_F(TransactionTest, AShowPosterTheUserReplacedOutlivesBothUndos) {
  qt::put_file(in() + "/nd.s01e01.mkv", "e1");
  qt::put_file(in() + "/nd.s01e02.mkv", "e2");
  const std::string poster = out() + "/TV Shows/Night Desk/poster.jpg";
  ASSERT_TRUE(
      apply({in() + "/nd.s01e01.mkv"}, episode(1), profiles::kodi_first_profile(), journaled()));
  ASSERT_TRUE(
      apply({in() + "/nd.s01e02.mkv"}, episode(2), profiles::kodi_first_profile(), journaled()));
  const auto stored = records();  // newest first
  ASSERT_EQ(stored.size(), 2u);
  qt::put_file(poster, "the user's poster");

  auto first = journal::undo_with_options(journal(), stored[1], {}, {});
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(first->fully_undone);
  auto second = journal::undo_with_options(journal(), stored[0], {}, {});
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE(second->fully_undone);
  ASSERT_EQ(second->sidecar_failures.size(), 1u);
  EXPECT_EQ(second->sidecar_failures[0].path, poster);
  EXPECT_EQ(second->sidecar_failures[0].reason, "changed since the apply; kept");
  EXPECT_EQ(qt::file_contents(poster), "the user's poster");
  EXPECT_FALSE(second->deleted_sidecars.empty());
  for (const std::string& path : second->deleted_sidecars) EXPECT_FALSE(qt::path_exists(path));
  EXPECT_THAT(records(), ElementsAre(::testing::Field(&journal::UndoRecord::id, stored[0].id)));
}

// The show and season files are written by the first episode applied and
// kept by every later one, so they hold nothing that describes only that
// episode: applied first, the second season's opener gives its title, not
// its plot, air date or year.
TEST_F(TransactionTest, ShowAndSeasonNfoHoldNoEpisodeOnlyFields) {
  qt::put_file(in() + "/nd.s02e01.mkv", "e201");
  qt::put_file(in() + "/nd.s01e01.mkv", "e101");
  auto aired = [this](int season, std::string date, std::string plot) {
    Candidate c = episode(1);
    c.season = static_cast<std::uint8_t>(season);
    c.premiered = date;
    c.year = static_cast<std::uint16_t>(std::stoi(date.substr(0, 4)));
    c.plot = std::move(plot);
    return c;
  };
  ASSERT_TRUE(apply({in() + "/nd.s02e01.mkv"}, aired(2, "2009-03-08", "Second opener."),
                    profiles::kodi_first_profile(), journaled()));
  ASSERT_TRUE(apply({in() + "/nd.s01e01.mkv"}, aired(1, "2008-01-20", "Pilot."),
                    profiles::kodi_first_profile(), journaled()));
  const std::string show = out() + "/TV Shows/Night Desk";
  for (const std::string& file :
       {show + "/tvshow.nfo", show + "/season02.nfo", show + "/season01.nfo"}) {
    const std::string text = qt::file_contents(file);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("<plot>"))) << file;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("<premiered>"))) << file;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("<year>"))) << file;
  }
  EXPECT_THAT(qt::file_contents(show + "/tvshow.nfo"), HasSubstr("<title>Night Desk</title>"));
  EXPECT_THAT(qt::file_contents(show + "/season02.nfo"), HasSubstr("<season>2</season>"));
  // The episode's own file keeps them.
  EXPECT_THAT(qt::file_contents(show + "/Season 02/Night Desk - S02E01.nfo"),
              HasSubstr("<plot>Second opener.</plot>"));
}

// A show poster the second episode keeps but cannot read blocks nothing:
// the apply succeeds, claims the poster with an identity no file matches,
// and its undo keeps the poster.
TEST_F(TransactionTest, AnUnreadableKeptShowPosterIsClaimedAndKept) {
  const std::string poster = out() + "/TV Shows/Night Desk/poster.jpg";
  for (int n : {1, 2}) {
    const std::string video = in() + fmt::format("/nd.s01e0{}.mkv", n);
    qt::put_file(video, "episode");
    // The second apply cannot read the poster the first one wrote.
    std::optional<fs::ScopedSyscallFault> unreadable;
    if (n == 2) unreadable.emplace(fs::Op::Open, EACCES, 1, -1, poster);
    auto applied = apply({video}, episode(n), profiles::kodi_first_profile(), journaled());
    ASSERT_TRUE(applied) << applied.error().chain();
    if (unreadable) {
      EXPECT_GT(unreadable->calls_failed(), 0);
    }
  }
  const auto stored = records();  // newest first
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_THAT(stored[0].depends_on_sidecars, ::testing::Contains(poster));
  const journal::SidecarIdentity* claimed = journal::find_sidecar_identity(stored[0], poster);
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(*claimed, (journal::SidecarIdentity{poster, 0, ""}));

  ASSERT_TRUE(journal::undo_with_options(journal(), stored[1], {}, {}));
  auto undone = journal::undo_with_options(journal(), stored[0], {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_FALSE(undone->fully_undone);
  ASSERT_EQ(undone->sidecar_failures.size(), 1u);
  EXPECT_EQ(undone->sidecar_failures[0].path, poster);
  EXPECT_EQ(qt::file_contents(poster), "poster-bytes");
}

TEST_F(TransactionTest, RefusalsBeforeAnyChange) {
  qt::put_file(in() + "/harbour.mkv", "v");
  qt::put_file(out() + "/Movies/Harbour Lights (1999)/Harbour Lights (1999).mkv", "taken");
  Candidate plugin_kind = movie();
  plugin_kind.title = "Other";
  plugin_kind.media_kind = MediaKind::custom("comic");
  const std::string broken_journal = tmp_.path("broken-journal");
  qt::put_file(broken_journal + "/0000000000001-00000001-00000001.json", "{not json");
  ApplyOptions broken;
  broken.journal_dir = broken_journal;
  Candidate other = movie();
  other.title = "Other";

  struct Case {
    Candidate candidate;
    ApplyOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {movie(), journaled(),
       "apply blocked: Destination already exists: " + out() +
           "/Movies/Harbour Lights (1999)/Harbour Lights (1999).mkv"},
      {plugin_kind, journaled(),
       "host profile NFO writer reached for plugin-declared kind `comic`"},
      {other, broken,
       "read undo journal to classify app-managed sidecars failed: parse undo record (strict) " +
           broken_journal +
           "/0000000000001-00000001-00000001.json failed: key must be a string "
           "at line 1 column 2"},
  };
  const qt::Tree before = qt::snapshot_tree(roots());
  for (const Case& c : cases) {
    const int downloads = downloads_;
    auto report =
        apply({in() + "/harbour.mkv"}, c.candidate, profiles::plex_first_profile(), c.options);
    ASSERT_FALSE(report) << c.message;
    EXPECT_EQ(report.error().message(), c.message);
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "") << c.message;
    if (c.message.starts_with("apply blocked")) {
      EXPECT_EQ(downloads_, downloads);
    }
  }
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(TransactionTest, WithoutAJournal) {
  qt::put_file(in() + "/harbour.mkv", "v");
  const qt::Tree before = qt::snapshot_tree(roots());
  ApplyOptions required;
  required.require_undoable = true;
  auto refused = apply({in() + "/harbour.mkv"}, movie(), profiles::plex_first_profile(), required);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "apply succeeded but journal directory is unavailable; changes have been rolled back");
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");

  auto stands = apply({in() + "/harbour.mkv"}, movie(), profiles::plex_first_profile(), {});
  ASSERT_TRUE(stands) << stands.error().chain();
  EXPECT_EQ(stands->journal_warning,
            "this apply is not persistently undoable: journal directory unavailable");
  EXPECT_FALSE(stands->record_id);
  EXPECT_FALSE(qt::path_exists(in() + "/harbour.mkv"));
}

// The crash record written before the first change cannot be written: an
// apply that must be undoable changes nothing; one that need not goes on, as
// it does when its undo record cannot be written.
TEST_F(TransactionTest, AnUnwritableCrashRecordRefusesOnlyAnUndoableApply) {
  qt::put_file(in() + "/harbour.mkv", "v");
  const qt::Tree before = qt::snapshot_tree(roots());
  {
    fs::ScopedSyscallFault full(fs::Op::Open, ENOSPC, 1, 1000, journal() + "/");
    auto refused = apply({in() + "/harbour.mkv"}, movie(), profiles::plex_first_profile(),
                         journaled(/*require_undoable=*/true));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("record operation intent failed"));
    EXPECT_THAT(refused.error().message(), HasSubstr("No space left on device"));
  }
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
  {
    fs::ScopedSyscallFault full(fs::Op::Open, ENOSPC, 1, 1000, journal() + "/");
    auto stands = apply({in() + "/harbour.mkv"}, movie(), profiles::plex_first_profile(),
                        journaled(/*require_undoable=*/false));
    ASSERT_TRUE(stands) << stands.error().chain();
    ASSERT_TRUE(stands->journal_warning);
    EXPECT_THAT(*stands->journal_warning, HasSubstr("this apply is not persistently undoable"));
    EXPECT_FALSE(stands->record_id);
  }
  EXPECT_FALSE(qt::path_exists(in() + "/harbour.mkv"));
  EXPECT_THAT(records(), IsEmpty());

  // An intent renamed into place whose folder could not be synced, and that
  // cannot be taken away again, stays for the next start: no apply goes on
  // beside it, and the refusal says it stays.
  const std::string again = in() + "/again.mkv";
  qt::put_file(again, "v2");
  const qt::Tree unchanged = qt::snapshot_tree(roots());
  {
    fs::ScopedSyscallFault sync(fs::Op::Fsync, EIO, 2, 1);  // the folder's, after the rename
    fs::ScopedSyscallFault unlink(fs::Op::Unlink, EIO, 1, 2, ".intent.");
    Candidate second = movie();
    second.title = "Second Light";
    auto refused = apply({again}, second, profiles::plex_first_profile(),
                         journaled(/*require_undoable=*/false));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("record operation intent failed"));
    EXPECT_THAT(refused.error().message(), HasSubstr("; the intent stays: " + journal()));
  }
  EXPECT_EQ(qt::describe_tree_diff(unchanged, qt::snapshot_tree(roots())), "");
  auto intents = journal::list_intents(journal());
  ASSERT_TRUE(intents);
  EXPECT_EQ(intents->size(), 1u);
}

// The record is committed before the journal prunes its older records; a
// failing prune must neither roll the apply back nor call it unjournaled.
TEST_F(TransactionTest, AFailedPruneAfterTheCommitKeepsTheJournaledApply) {
  qt::put_file(in() + "/harbour.mkv", "v");
  // The journal is listed once to classify sidecars, then by the prune: a
  // temporary file left in it makes the prune list it itself, to sweep it.
  qt::put_file(journal() + "/.tmp.left.json.1-", "{");
  std::optional<fs::ScopedSyscallFault> fault;
  fault.emplace(fs::Op::Opendir, EIO, 2, 1, journal());
  auto report =
      apply({in() + "/harbour.mkv"}, movie(), profiles::plex_first_profile(), journaled(true));
  ASSERT_EQ(fault->calls_failed(), 1);
  fault.reset();
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_FALSE(report->journal_warning);
  const auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(report->record_id, stored[0].id);
  EXPECT_FALSE(qt::path_exists(in() + "/harbour.mkv"));
}

TEST_F(TransactionTest, LaterBatchItemRefusedForATakenDestination) {
  qt::put_file(in() + "/a.mkv", "a");
  journal::PathSet taken = {out() + "/Movies/Harbour Lights (1999)//Harbour Lights (1999).mkv"};
  ApplyOptions options = journaled();
  options.taken_by_batch = &taken;
  const qt::Tree before = qt::snapshot_tree(roots());
  auto refused = apply({in() + "/a.mkv"}, movie(), profiles::plex_first_profile(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "apply blocked: Another item of this batch already applied to: " + out() +
                "/Movies/Harbour Lights (1999)/Harbour Lights (1999).mkv");
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
  EXPECT_EQ(downloads_.load(), 0);
}

// Every system call of the apply fails in turn: a failed apply leaves both
// trees exactly as they were and no journal record of its own. The second
// episode of a show keeps, and reads, the show files the first one wrote.
TEST_F(TransactionTest, RollbackMatrix) {
  struct Case {
    std::string name;
    bool tv;
    bool after_first_episode;
  };
  for (const Case& c : {Case{"movie", false, false}, Case{"episode", true, false},
                        Case{"second episode", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string src = in() + (c.tv ? "/nd.s01e02.mkv" : "/harbour.mkv");
    const std::size_t earlier_records = c.after_first_episode ? 1 : 0;
    qt::FaultCampaign campaign;
    campaign.roots = roots();
    campaign.prepare = [&] {
      qt::empty_roots({journal()});
      qt::put_file(src, "video-bytes", 0600);
      qt::put_file(in() + "/keep.txt", "untouched");
      if (c.after_first_episode) {
        qt::put_file(in() + "/nd.s01e01.mkv", "e1");
        ASSERT_TRUE(apply({in() + "/nd.s01e01.mkv"}, episode(1), profiles::jellyfin_first_profile(),
                          journaled()));
      }
    };
    campaign.operation = [&] {
      auto report = apply({src}, c.tv ? episode(2) : movie(), profiles::jellyfin_first_profile(),
                          journaled(/*require_undoable=*/true));
      if (!report) {
        EXPECT_EQ(records().size(), earlier_records) << report.error().chain();
        EXPECT_EQ(qt::dir_names(journal()).size(), earlier_records);
      }
      return report.has_value();
    };
    // The expected tree: one clean run.
    qt::empty_roots(roots());
    campaign.prepare();
    ASSERT_TRUE(campaign.operation());
    campaign.expected = qt::snapshot_tree(roots());

    const qt::CampaignReport report = qt::run_fault_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary();
    EXPECT_GT(report.failed_runs, 10) << report.summary();
  }
}

// A rollback that meets a second fault says what it could not put back, and
// the apply's intent stays open for the start-up pass; one that completes
// keeps the message as it is and closes the intent.
TEST_F(TransactionTest, AnIncompleteRollbackNamesWhatStays) {
  for (bool link_fails : {false, true}) {
    SCOPED_TRACE(link_fails ? "the move back fails too" : "the rollback completes");
    qt::empty_roots({in(), out(), journal()});
    const std::string src = in() + "/harbour.mkv";
    qt::put_file(src, "video-bytes", 0600);
    const std::string base = out() + "/Movies/Harbour Lights (1999)/Harbour Lights (1999)";
    std::optional<fs::ScopedSyscallFault> link;
    if (link_fails) link.emplace(fs::Op::Link, EIO, 1, 1, base + ".mkv");
    Result<AppliedReport> report = make_error("not run");
    {
      // The intent is the first write; the first sidecar's is the second.
      fs::ScopedSyscallFault disk_full(fs::Op::Write, ENOSPC, 2);
      report = apply({src}, movie(), profiles::kodi_first_profile(), journaled());
    }
    ASSERT_FALSE(report);
    const std::string first_sidecar = base + "-fanart.jpg";
    std::vector<std::string> intents;
    for (const std::string& name : qt::dir_names(journal()))
      if (name.starts_with(".intent.")) intents.push_back(name);
    EXPECT_THAT(records(), IsEmpty());
    if (link_fails) {
      EXPECT_EQ(report.error().message(), "write sidecar bytes " + first_sidecar + " failed: write " +
                                              first_sidecar + ": No space left on device" +
                                              " (rollback incomplete; not restored: " + src + ")");
      EXPECT_EQ(qt::file_contents(base + ".mkv"), "video-bytes");
      EXPECT_EQ(intents.size(), 1u);
    } else {
      EXPECT_EQ(report.error().message(), "write sidecar bytes " + first_sidecar +
                                              " failed: write " + first_sidecar +
                                              ": No space left on device");
      EXPECT_EQ(qt::file_contents(src), "video-bytes");
      EXPECT_THAT(intents, IsEmpty());
    }
    EXPECT_FALSE(qt::path_exists(first_sidecar));
  }
}

TEST_F(TransactionTest, AcrossVolumesTheVideoArrivesByteIdenticalAndGoesBack) {
  std::string why;
  auto second = qt::SecondVolume::create(out(), &why);
  if (!second) GTEST_SKIP() << "no second file system: " << why;
  std::string video(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 131 % 251);
  const std::string src = second->dir() + "/nd.s01e01.mkv";
  qt::put_file(src, video, 0640);
  const std::vector<std::string> both = {second->dir(), out()};
  const qt::Tree before = qt::snapshot_tree(both);

  auto report = apply({src}, episode(1), profiles::emby_first_profile(), journaled());
  ASSERT_TRUE(report) << report.error().chain();
  ASSERT_EQ(report->renamed.size(), 1u);
  EXPECT_EQ(qt::file_contents(report->renamed[0]), video);
  EXPECT_EQ(fs::stat_path(report->renamed[0])->st_mode & 07777, 0640u);
  EXPECT_FALSE(qt::path_exists(src));

  ASSERT_TRUE(journal::undo_with_options(journal(), records().at(0), {}, {}));
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(both)), "");
}

TEST(AppliedReportJson, KeysInOrderAndOptionalOnesOnlyWhenPresent) {
  AppliedReport r{"B", "/o/B.nfo", {"/o/B-poster.jpg"}, {"/o/B.mkv"}, std::nullopt, "id1"};
  EXPECT_EQ(to_json(r).dump(),
            R"({"base_name":"B","nfo_path":"/o/B.nfo","images":["/o/B-poster.jpg"],)"
            R"("renamed":["/o/B.mkv"],"record_id":"id1"})");
  AppliedReport back;
  ASSERT_TRUE(read_into(json::parse(R"({"base_name":"B","nfo_path":"/o/B.nfo",)"
                                    R"("images":["/o/B-poster.jpg"],"renamed":["/o/B.mkv"],)"
                                    R"("journal_warning":null,"record_id":"id1","x":1})")
                            .value(),
                        back));
  EXPECT_EQ(back, r);
  AppliedReport missing;
  auto refused =
      read_into(json::parse(R"({"base_name":"B","images":[],"renamed":[]})").value(), missing);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("nfo_path"));
}

// The crash record is on disk, its folder entry included, before the apply
// makes its first change: the rename that places the intent, then the flush
// of the journal folder, then the first folder made or video moved.
std::vector<std::string>* g_seam_log = nullptr;

std::string fd_path(int fd) {
  std::error_code error;
  return stdfs::read_symlink(fmt::format("/proc/self/fd/{}", fd), error).string();
}

void log_call(std::string entry) {
  if (g_seam_log != nullptr) g_seam_log->push_back(std::move(entry));
}

TEST_F(TransactionTest, TheIntentIsFlushedIntoItsFolderBeforeTheFirstChange) {
  qt::put_file(in() + "/harbour.mkv", "v");
  fs::Syscalls table = fs::default_syscalls();
  table.fsync = [](int fd) {
    log_call("fsync " + fd_path(fd));
    return fs::default_syscalls().fsync(fd);
  };
  table.rename = [](const char* from, const char* to) {
    log_call(std::string("rename ") + from);
    return fs::default_syscalls().rename(from, to);
  };
  table.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    log_call(std::string("rename ") + from);
    return fs::default_syscalls().renameat2(from_dir, from, to_dir, to, flags);
  };
  table.link = [](const char* from, const char* to) {
    log_call(std::string("link ") + to);
    return fs::default_syscalls().link(from, to);
  };
  table.mkdir = [](const char* path, mode_t mode) {
    const int made = fs::default_syscalls().mkdir(path, mode);
    if (made == 0) log_call(std::string("mkdir ") + path);  // an existing folder is no change
    return made;
  };
  std::vector<std::string> log;
  Result<AppliedReport> report = make_error("not run");
  {
    fs::ScopedSyscalls recording(table);
    g_seam_log = &log;
    report = apply({in() + "/harbour.mkv"}, movie(), profiles::plex_first_profile(), journaled());
    g_seam_log = nullptr;
  }
  ASSERT_TRUE(report) << report.error().chain();
  auto first = [&](std::size_t from, auto&& matches) {
    std::size_t i = from;
    while (i < log.size() && !matches(log[i])) ++i;
    return i;
  };
  const std::size_t placed = first(0, [&](const std::string& e) {
    return e.starts_with("rename " + journal() + "/.tmp.intent.");
  });
  const std::size_t flushed =
      first(placed, [&](const std::string& e) { return e == "fsync " + journal(); });
  // A change: a folder made, a file renamed or linked outside the journal.
  const std::size_t changed = first(0, [&](const std::string& e) {
    const std::string path = e.substr(e.find(' ') + 1);
    return !e.starts_with("fsync ") && !path.starts_with(journal() + "/");
  });
  const std::string shown = ::testing::PrintToString(log);
  ASSERT_LT(placed, log.size()) << shown;
  ASSERT_LT(flushed, log.size()) << shown;
  ASSERT_LT(changed, log.size()) << shown;
  EXPECT_LT(flushed, changed) << shown;
}

// The quit comes while the artwork downloads, after the apply has begun but
// before its first change: an apply that need not be undoable gives up too,
// instead of moving files without its crash record.
TEST_F(TransactionTest, AQuitBeforeTheFirstChangeChangesNothing) {
  qt::HttpServer quitting_host;
  quitting_host.routes().Get("/cover.jpg", [this](const httplib::Request&, httplib::Response& res) {
    journal::refuse_new_intents();
    res.set_content(cover_, "image/jpeg");
  });
  ASSERT_TRUE(quitting_host.start());
  testing::ImageHostProvider provider("tmdb", quitting_host.url("/"));
  Candidate c = movie();
  c.cover_url = quitting_host.url("/cover.jpg");
  qt::put_file(in() + "/harbour.mkv", "v");
  // With a journal the crash record refuses too; without one nothing else
  // stands between the quit and the first move.
  for (bool with_journal : {true, false}) {
    SCOPED_TRACE(with_journal ? "journaled" : "without a journal");
    const qt::Tree before = qt::snapshot_tree({tmp_.dir()});
    auto refused = apply_candidate_with_profile_and_settings(
        out(), {in() + "/harbour.mkv"}, c, provider, profiles::plex_first_profile(),
        with_journal ? journaled(/*require_undoable=*/false) : ApplyOptions{});
    const bool quit = journal::quitting();
    journal::allow_new_intents_for_tests();
    ASSERT_TRUE(quit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), journal::kQuittingMessage);
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({tmp_.dir()})), "");
  }
}

}  // namespace
}  // namespace quillery::apply
