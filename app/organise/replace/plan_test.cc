/*
 * Runs the replace planner against real files in a temporary folder and checks which gate a
 * request ends at, which sidecars it would write and which existing files it reports as stale or
 * unowned. The fixture lays down a video and a journal folder without records; a test adds
 * sidecars and records, builds a plan through plan() and compares its fields. Those files have to
 * be on disk before plan() runs, because the result depends on what it finds there.
 */
#include "app/organise/replace/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::replace {
namespace {

using plugin_api::MediaKind;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;
using Mode = SelectionPolicy::Mode;

class ReplacePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = dir_.path("lib/Film.mkv");
    put_file(video_, "video");
    journal_ = dir_.path("undo");
    // The marker file brings the folder into being without a record in it. With just this file,
    // ownership counts as known and empty rather than unavailable.
    put_file(journal_ + "/.keep", "");
  }

  Candidate movie() const {
    Candidate c;
    c.provider_id = "fake";
    c.title = "Film";
    c.year = 2020;
    c.media_kind = MediaKind::movie();
    c.cover_url = "http://img.test/cover.jpg";
    c.plot = std::string("New plot.");
    return c;
  }

  // A journal record claiming these sidecars.
  void own(std::vector<std::string> paths) {
    testing::write_owning_record(journal_, video_, std::move(paths));
  }

  // The default journal is a marker value because a default argument cannot name the member
  // journal_. The text "use" is swapped for the fixture's folder, while std::nullopt reaches the
  // builder as no journal at all.
  ReplacePlan plan(const std::vector<std::string>& src, const Candidate& c,
                   const SelectionPolicy& policy = {},
                   std::optional<std::string> journal = std::string("use")) {
    if (journal && *journal == "use") journal = journal_;
    return build_replace_plan_with_policy_profile_and_journal(src, c, provider_, policy,
                                                              std::nullopt, journal);
  }

  ScopedTempDir dir_{"replace-plan"};
  std::string video_;
  std::string journal_;
  testing::TestProvider provider_;
};

SelectionPolicy images(Mode mode, bool poster, bool fanart) {
  return SelectionPolicy{mode, {}, {poster, fanart}};
}

// Some cases break two rules at once, and the expected gate shows which check comes first. The
// untitled candidate also has a refused cover, the refused cover comes without a source, and the
// two sources do not exist. So title precedes image host, host precedes source, and the part count
// precedes the existence check.
TEST_F(ReplacePlanTest, GatesInOrder) {
  Candidate no_title = movie();
  no_title.title = "";
  no_title.cover_url = "http://elsewhere/c.jpg";
  Candidate refused = movie();
  refused.cover_url = "http://elsewhere/c.jpg";
  Candidate custom = movie();
  custom.media_kind = MediaKind::custom("jav");
  const SelectionPolicy fill = images(Mode::FillMissingOnly, false, false);
  const std::string folder = dir_.path("lib/Folder.mkv");
  const std::string fifo = dir_.path("lib/Fifo.mkv");
  const std::string link = dir_.path("lib/ToFifo.mkv");
  // Writing a file beneath the path turns Folder.mkv into a directory, which its video extension
  // must not get past the file type check.
  put_file(folder + "/poster.jpg", "the folder's own poster");
  // Opening a FIFO for reading blocks until a writer appears, so a planner that opened it before
  // looking at its type would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The link reaches the same FIFO, so the type check has to look through links. The expected
  // message names the link, not what it points to.
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> src;
    Candidate candidate;
    SelectionPolicy policy;
    ReplaceGate gate;
    std::string reason;
  };
  const Case cases[] = {
      {"title before host",
       {video_},
       no_title,
       {},
       ReplaceGate::InvalidCandidate,
       "Candidate has no title."},
      {"refused cover",
       {},
       refused,
       {},
       ReplaceGate::ImageHostNotAllowed,
       "Image URL is not in the fake provider's allowlist: http://elsewhere/c.jpg"},
      {"no source",
       {},
       movie(),
       {},
       ReplaceGate::InvalidSourcePath,
       "No source video path provided."},
      {"two sources",
       {"/nope/a.mkv", "/nope/b.mkv"},
       movie(),
       {},
       ReplaceGate::MultiPartUnsupported,
       ""},
      {"missing video",
       {dir_.path("lib/Gone.mkv")},
       movie(),
       {},
       ReplaceGate::VideoMissing,
       "Source video missing: " + dir_.path("lib/Gone.mkv")},
      {"folder as video",
       {folder},
       movie(),
       {},
       ReplaceGate::InvalidSourcePath,
       "Source video is not a regular file: " + folder},
      {"FIFO as video",
       {fifo},
       movie(),
       {},
       ReplaceGate::InvalidSourcePath,
       "Source video is not a regular file: " + fifo},
      {"link to a FIFO as video",
       {link},
       movie(),
       {},
       ReplaceGate::InvalidSourcePath,
       "Source video is not a regular file: " + link},
      {"custom kind selective",
       {video_},
       custom,
       fill,
       ReplaceGate::SelectivePolicyNotSupportedForKind,
       "Selective Replace is not supported for this media kind yet."},
      {"selective without an NFO",
       {video_},
       movie(),
       fill,
       ReplaceGate::OnDiskNfoChangedSinceModalOpen,
       "On-disk NFO is missing or cannot be parsed; reopen Compare to refresh."},
  };
  for (const Case& test : cases) {
    const ReplacePlan p = plan(test.src, test.candidate, test.policy);
    EXPECT_EQ(p.gate, test.gate) << test.name;
    if (!test.reason.empty()) {
      EXPECT_EQ(p.gate_reason, test.reason) << test.name;
    }
    // A refused plan carries no paths, so a caller cannot act on targets from a request that was
    // turned down.
    EXPECT_TRUE(p.eligible_targets.empty() && p.effective_targets.empty() &&
                p.stale_removal_candidates.empty() && p.unowned_target_conflicts.empty())
        << test.name;
    EXPECT_FALSE(p.ownership_unavailable) << test.name;
    EXPECT_EQ(p.provider_id, "fake");
    EXPECT_EQ(p.provider_name, "Fake Source");
  }
  // A custom kind under replace_all is allowed with the flat targets.
  const ReplacePlan all = plan({video_}, custom);
  // The same candidate was refused above under the fill policy, so the media kind alone does not
  // close the gate.
  EXPECT_EQ(all.gate, ReplaceGate::Allowed);
  EXPECT_EQ(all.eligible_targets.size(), 3u);
}

// Calls the check directly, so no source or journal is involved. The mode is SelectedFields
// because image_selection() honours the two flags there, while ReplaceAll turns both on.
TEST_F(ReplacePlanTest, ImageUrlCheckMatrix) {
  // {poster selected, fanart selected, poster URL, cover refused, poster refused} -> refused URL
  struct Case {
    bool poster, fanart;
    std::optional<std::string> poster_url;
    bool cover_bad, poster_bad;
    std::optional<std::string> refused;
  };
  const std::string bad_cover = "http://bad/cover.jpg";
  const std::string bad_poster = "http://bad/poster.jpg";
  const Case cases[] = {
      {false, false, bad_poster, true, true, std::nullopt},  // nothing checked
      {true, false, bad_poster, true, true, bad_poster},     // poster URL only
      {true, false, std::nullopt, true, false, bad_cover},   // cover stands in
      {true, false, std::string(""), true, false, bad_cover},
      {false, true, bad_poster, false, true, std::nullopt},  // poster URL unused
      {true, true, bad_poster, true, true, bad_cover},       // the cover is named first
  };
  for (const Case& test : cases) {
    Candidate c = movie();
    c.cover_url = test.cover_bad ? bad_cover : "http://img.test/cover.jpg";
    c.poster_url = test.poster_url;
    if (c.poster_url && !c.poster_url->empty() && !test.poster_bad) {
      c.poster_url = "http://img.test/poster.jpg";
    }
    // Row two has two bad URLs but selects just the poster, so the poster's comes back; row six
    // selects both images and gets the cover's.
    EXPECT_EQ(
        refused_image_url(c, images(Mode::SelectedFields, test.poster, test.fanart), provider_),
        test.refused)
        << test.poster << test.fanart;
  }
}

TEST_F(ReplacePlanTest, EffectiveTargetsFollowThePolicy) {
  // The plot has to match the one in movie() to the letter. Equal values give Unchanged, which
  // adds nothing to the merge's write_fields, and that keeps the NFO out of the effective targets
  // below.
  put_file(dir_.path("lib/Film.nfo"),
           "<movie>\n  <title>Film</title>\n  <plot>New plot.</plot>\n</movie>\n");
  SelectionPolicy plot_only{Mode::SelectedFields, {NfoField::Plot}, {false, true}};
  const ReplacePlan p = plan({video_}, movie(), plot_only);
  ASSERT_EQ(p.gate, ReplaceGate::Allowed) << p.gate_reason.value_or("");
  EXPECT_EQ(p.eligible_targets,
            (std::vector<std::string>{dir_.path("lib/Film.nfo"), dir_.path("lib/Film-poster.jpg"),
                                      dir_.path("lib/Film-fanart.jpg")}));
  // The plot on disk equals the candidate's: no NFO write; only the fanart.
  EXPECT_EQ(p.effective_targets, (std::vector<std::string>{dir_.path("lib/Film-fanart.jpg")}));
  // The targets key repeats the effective list. That list has one path here and the eligible list
  // three, so a mix-up between them would show.
  EXPECT_EQ(to_json(p)["targets"], to_json(p)["effective_targets"]);
}

TEST_F(ReplacePlanTest, ConvergenceWithAndWithoutAJournal) {
  put_file(dir_.path("lib/Film.nfo"), "<movie><title>Film</title></movie>");
  put_file(dir_.path("lib/poster.jpg"), "old poster");   // app-made, outside the layout
  put_file(dir_.path("lib/fanart.jpg"), "user's own");   // never journaled
  put_file(dir_.path("lib/Film-poster.jpg"), "target");  // a derived target
  // The record claims one file outside the layout and one target. The user's fanart.jpg and the
  // NFO stay unclaimed, so both kinds of file occur with and without an owner.
  own({dir_.path("lib/poster.jpg"), dir_.path("lib/Film-poster.jpg")});

  const SelectionPolicy fanart_only = images(Mode::FillMissingOnly, false, true);
  const ReplacePlan p = plan({video_}, movie(), fanart_only);
  ASSERT_EQ(p.gate, ReplaceGate::Allowed);
  // poster.jpg is stale even though the policy selects fanart alone. fanart.jpg is spared because
  // no record claims it, and Film-poster.jpg because it is a target of this plan.
  EXPECT_EQ(p.stale_removal_candidates,
            (std::vector<StaleRemovalCandidate>{{dir_.path("lib/poster.jpg"), true}}));
  EXPECT_FALSE(p.ownership_unavailable);

  // Replace all: the NFO exists and no record owns it.
  const ReplacePlan all = plan({video_}, movie());
  // Film-poster.jpg exists as well but the record owns it, and Film-fanart.jpg does not exist, so
  // neither is a conflict.
  EXPECT_EQ(all.unowned_target_conflicts, (std::vector<std::string>{dir_.path("lib/Film.nfo")}));
  const std::vector<std::string> stale = safe_stale_removal_paths(
      video_, MediaKind::movie(), *derive_targets(video_, movie(), std::nullopt),
      derive_layout_keep_paths(video_, movie(), std::nullopt), journal_);
  EXPECT_EQ(stale, (std::vector<std::string>{dir_.path("lib/poster.jpg")}));

  // No journal folder: nothing is stale, every existing target is unowned.
  const ReplacePlan blind = plan({video_}, movie(), {}, std::nullopt);
  EXPECT_TRUE(blind.ownership_unavailable);
  EXPECT_TRUE(blind.stale_removal_candidates.empty());
  // The expected list is in path order, where '-' sorts before '.', unlike the eligible targets,
  // which start with the NFO.
  EXPECT_EQ(
      blind.unowned_target_conflicts,
      (std::vector<std::string>{dir_.path("lib/Film-poster.jpg"), dir_.path("lib/Film.nfo")}));
  EXPECT_TRUE(safe_stale_removal_paths(video_, MediaKind::movie(),
                                       *derive_targets(video_, movie(), std::nullopt), {},
                                       std::nullopt)
                  .empty());

  // An unreadable record makes ownership unknown too.
  put_file(journal_ + "/broken.json", "{");
  // The valid record from own() is still in the folder, so one broken file is enough. This check
  // comes last because the broken record would affect later plans too.
  EXPECT_TRUE(plan({video_}, movie()).ownership_unavailable);
}

// An earlier apply under another layout wrote poster.jpg and fanart.jpg,
// and the targets of this one: what still holds the apply's bytes is stale
// (or owned, for a target), what the user wrote over since is theirs.
TEST_F(ReplacePlanTest, ConvergenceAsksWhetherEachFileStillHoldsWhatTheApplyWrote) {
  struct Case {
    const char* name;
    bool users_own;  // the user wrote their own bytes over the apply's
    bool stale;      // a stale candidate (layout files) or
    bool conflict;   // an unowned target conflict (targets)
  };
  const Case cases[] = {
      {"poster.jpg", true, false, false},      // the user's own poster stays
      {"fanart.jpg", false, true, false},      // still the apply's: stale
      {"Film-poster.jpg", true, false, true},  // a target the user changed
      {"Film.nfo", false, false, false},       // a target still the apply's
  };
  std::vector<std::pair<std::string, std::string>> wrote;
  for (const Case& c : cases) {
    const std::string path = dir_.path(std::string("lib/") + c.name);
    wrote.emplace_back(path, std::string("the apply's ") + c.name);
    // wrote.back() is the entry just added, so an untouched file holds exactly the recorded bytes.
    // A file the user changed differs from its entry: "the user's own poster.jpg" against "the
    // apply's poster.jpg".
    put_file(path, c.users_own ? std::string("the user's own ") + c.name : wrote.back().second);
  }
  testing::write_identified_record(journal_, video_, wrote);

  // The NFO here is plain text, not XML. The default ReplaceAll policy still passes, where a
  // selective one would stop at the NFO gate.
  const ReplacePlan p = plan({video_}, movie());
  ASSERT_EQ(p.gate, ReplaceGate::Allowed) << p.gate_reason.value_or("");
  EXPECT_FALSE(p.ownership_unavailable);
  // Both lists are checked for each path, so a target turning up as stale fails too, and counting
  // rather than searching also catches a path listed twice.
  for (const Case& c : cases) {
    const std::string path = dir_.path(std::string("lib/") + c.name);
    EXPECT_EQ(std::count(p.stale_removal_candidates.begin(), p.stale_removal_candidates.end(),
                         StaleRemovalCandidate{path, true}),
              c.stale ? 1 : 0)
        << c.name;
    EXPECT_EQ(
        std::count(p.unowned_target_conflicts.begin(), p.unowned_target_conflicts.end(), path),
        c.conflict ? 1 : 0)
        << c.name;
  }
  EXPECT_EQ(safe_stale_removal_paths(
                video_, MediaKind::movie(), *derive_targets(video_, movie(), std::nullopt),
                derive_layout_keep_paths(video_, movie(), std::nullopt), journal_),
            (std::vector<std::string>{dir_.path("lib/fanart.jpg")}));
}

// An empty source list gives a refused plan, so the lists print as empty arrays and the reason is
// set. Comparing the compact text pins the key order as well as the values.
TEST_F(ReplacePlanTest, JsonKeysInOrder) {
  const ReplacePlan p = plan({}, movie());
  EXPECT_EQ(
      json::write_compact(to_json(p)),
      R"({"gate":{"kind":"invalid_source_path"},"gate_reason":"No source video path provided.",)"
      R"("eligible_targets":[],"effective_targets":[],"targets":[],"stale_removal_candidates":[],)"
      R"("unowned_target_conflicts":[],"ownership_unavailable":false,"provider_id":"fake",)"
      R"("provider_name":"Fake Source"})");
}

}  // namespace
}  // namespace quillery::replace
