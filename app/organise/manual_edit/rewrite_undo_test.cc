// An apply whose sidecars the program later rewrote (Replace, the TV show
// refresh, a hand edit) is still undone completely: each rewrite leaves the
// apply's record with the identity of what it wrote. A file the user
// changes after the rewrite stays theirs. Killed at any step, a rewrite
// ends, after the start-up pass, wholly as it was or wholly done.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/metadata/images/codec.h"
#include "app/organise/apply/recovery.h"
#include "app/organise/apply/test_provider.h"
#include "app/organise/apply/transaction.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/manual_edit.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/replace/apply.h"
#include "app/organise/replace/rewrite_intent.h"
#include "app/organise/replace/tv_shared.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"
#include "tests/support_http/test_server.h"

namespace quillery::replace {
namespace {

namespace qt = quillery::testing;
using plugin_api::MediaKind;
using ::testing::IsEmpty;

std::string jpeg(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  images::Image image{width, height, 3, std::vector<std::uint8_t>(width * height * 3, shade)};
  return images::encode_jpeg(image, 90).value();
}

using Rewrite = std::function<Result<std::vector<std::string>>(const std::string& video)>;
struct RewriteCase {
  const char* name;
  MediaKind kind;
  Rewrite rewrite;
};

class RewriteThenUndo : public ::testing::Test {
 protected:
  void SetUp() override {
    covers_ = {jpeg(200, 100, 120), jpeg(200, 100, 40)};
    server_.routes().Get(R"(/cover(\d)\.jpg)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           res.set_content(covers_.at(std::stoul(req.matches[1])), "image/jpeg");
                         });
    ASSERT_TRUE(server_.start());
    provider_ = std::make_shared<apply::testing::ImageHostProvider>("tmdb", server_.url("/"));
    umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(umask_); }

  Candidate candidate(MediaKind kind, int cover, std::string plot) const {
    Candidate c;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.title = "Harbour Lights";
    c.year = 1999;
    c.media_kind = kind;
    c.cover_url = server_.url("/cover" + std::to_string(cover) + ".jpg");
    c.plot = std::move(plot);
    if (kind == MediaKind::tv_episode()) {
      c.show_title = "Night Desk";
      c.season = 1;
      c.episode = 1;
    }
    return c;
  }

  // Applies `c` to a fresh video; the applied video's path.
  std::string apply_first(const Candidate& c) {
    for (const std::string& dir : {in(), out(), journal()}) (void)fs::create_directories(dir);
    qt::put_file(in() + "/source.mkv", "video");
    before_ = qt::snapshot_tree(roots());
    apply::ApplyOptions options;
    options.journal_dir = journal();
    options.require_undoable = true;
    auto report = apply::apply_candidate_with_profile_and_settings(out(), {in() + "/source.mkv"}, c,
                                                                   *provider_, profile(), options);
    EXPECT_TRUE(report) << report.error().chain();
    return report ? report->renamed.at(0) : std::string();
  }

  Result<ReplaceReport> replace_all(const std::string& video, const Candidate& c) {
    ReplaceInputs in;
    in.src_paths = {video};
    in.candidate = c;
    in.profile = profile();
    in.journal_dir = journal();
    in.store = &store_;
    return apply_replace_sidecars_with_policy_profile_journal_and_settings(in, *provider_);
  }
  Result<std::vector<std::string>> refresh_show(const std::string& video, const Candidate& c) {
    auto report = apply_tv_shared_sidecars_with_settings({{{video}, c}}, profile(), {provider_},
                                                         &store_, journal());
    if (!report) return tl::unexpected(std::move(report).error());
    return report->overwritten;
  }
  Result<std::vector<std::string>> edit_by_hand(const std::string& video, const Candidate& c) {
    manual_edit::ManualEditInputs in;
    in.src_paths = {video};
    in.candidate = c;
    in.profile = profile();
    in.journal_dir = journal();
    in.store = &store_;
    auto report = manual_edit::apply_manual_metadata(in, *provider_);
    if (!report) return tl::unexpected(std::move(report).error());
    return report->overwritten;
  }

  // The three rewrites of an applied item's sidecars, each on the video
  // given.
  std::vector<RewriteCase> rewrite_cases() {
    return {
        {"replace", MediaKind::movie(),
         [&](const std::string& video) -> Result<std::vector<std::string>> {
           ASSIGN_OR_RETURN(ReplaceReport report,
                            replace_all(video, candidate(MediaKind::movie(), 1, "Replaced.")));
           return report.overwritten;
         }},
        {"tv show refresh", MediaKind::tv_episode(),
         [&](const std::string& video) {
           // The show's own match: the show and season files hold no episode's
           // plot, so only a show-level plot changes them.
           Candidate show = candidate(MediaKind::tv_episode(), 1, "Refreshed.");
           show.episode.reset();
           return refresh_show(video, show);
         }},
        {"hand edit", MediaKind::movie(),
         [&](const std::string& video) {
           return edit_by_hand(video, candidate(MediaKind::movie(), 0, "Edited by hand."));
         }},
    };
  }

  static Profile profile() { return profiles::kodi_first_profile(); }
  std::string in() const { return tmp_.path("in"); }
  std::string out() const { return tmp_.path("out"); }
  std::string journal() const { return tmp_.path("data/undo"); }
  std::vector<std::string> roots() const { return {in(), out()}; }
  std::vector<journal::UndoRecord> records() const {
    return journal::list_records(journal()).value();
  }

  qt::ScopedTempDir tmp_{"rewrite-undo"};
  settings::SettingsStore store_{tmp_.path("data")};
  qt::HttpServer server_;
  std::shared_ptr<apply::testing::ImageHostProvider> provider_;
  std::vector<std::string> covers_;
  qt::Tree before_;
  mode_t umask_ = 0;
};

TEST_F(RewriteThenUndo, TheApplyIsUndoneCompletely) {
  const std::vector<RewriteCase> cases = rewrite_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qt::empty_roots({in(), out(), journal()});
    const std::string video = apply_first(candidate(c.kind, 0, "First plot."));
    ASSERT_FALSE(video.empty());
    const auto applied = records();
    ASSERT_EQ(applied.size(), 1u);

    auto rewritten = c.rewrite(video);
    ASSERT_TRUE(rewritten) << rewritten.error().chain();
    // Every file the rewrite changed is one the apply wrote, with new bytes.
    ASSERT_FALSE(rewritten->empty());
    for (const std::string& path : *rewritten) {
      SCOPED_TRACE(path);
      EXPECT_THAT(applied[0].sidecars, ::testing::Contains(path));
      const journal::SidecarIdentity* first = journal::find_sidecar_identity(applied[0], path);
      ASSERT_NE(first, nullptr);
      EXPECT_NE(*first, journal::identify_sidecar_bytes(path, qt::file_contents(path)));
    }

    auto undone = journal::undo_with_options(journal(), records().at(0), {}, {});
    ASSERT_TRUE(undone) << undone.error().chain();
    EXPECT_THAT(undone->sidecar_failures, IsEmpty());
    EXPECT_TRUE(undone->fully_undone);
    EXPECT_EQ(qt::describe_tree_diff(before_, qt::snapshot_tree(roots())), "");
    EXPECT_THAT(records(), IsEmpty());
  }
}

// An entry of the journal that cannot be read (here a folder named like a
// record file) does not block a rewrite: the records that can be read get
// the identities of what was written, and once the entry is gone the apply
// is undone completely.
TEST_F(RewriteThenUndo, AnUnreadableRecordBesideDoesNotBlockTheRewrite) {
  const std::vector<RewriteCase> cases = rewrite_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qt::empty_roots({in(), out(), journal()});
    const std::string video = apply_first(candidate(c.kind, 0, "First plot."));
    ASSERT_FALSE(video.empty());
    const std::string unreadable = journal() + "/x.json";
    ASSERT_TRUE(fs::create_directories(unreadable));

    auto rewritten = c.rewrite(video);
    ASSERT_TRUE(rewritten) << rewritten.error().chain();
    ASSERT_FALSE(rewritten->empty());
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    for (const std::string& path : *rewritten) {
      SCOPED_TRACE(path);
      const journal::SidecarIdentity* identity = journal::find_sidecar_identity(stored[0], path);
      ASSERT_NE(identity, nullptr);
      EXPECT_EQ(*identity, journal::identify_sidecar_bytes(path, qt::file_contents(path)));
    }

    ASSERT_TRUE(fs::remove_directory(unreadable));
    auto undone = journal::undo_with_options(journal(), stored[0], {}, {});
    ASSERT_TRUE(undone) << undone.error().chain();
    EXPECT_TRUE(undone->fully_undone);
    EXPECT_EQ(qt::describe_tree_diff(before_, qt::snapshot_tree(roots())), "");
  }
}

// Each rewrite killed at every seam call in turn (under both folder-listing
// orders, as every campaign runs): after the start-up pass (the rewrites'
// own settling, then the intents of the journal) the item and its record
// are exactly as before the rewrite or exactly as after it, the video
// untouched, no temporary left.
TEST_F(RewriteThenUndo, AKilledRewriteEndsWhollyAsItWasOrWhollyDone) {
  const std::vector<RewriteCase> cases = rewrite_cases();
  const std::vector<std::string> everything = {in(), out(), tmp_.path("data")};
  for (const RewriteCase& c : cases) {
    {
      SCOPED_TRACE(c.name);
      std::string video;
      auto prepare = [&] {
        video = apply_first(candidate(c.kind, 0, "First plot."));
        ASSERT_FALSE(video.empty());
      };
      // Record names and times differ from one apply to the next: the item's
      // files are compared exactly, the record by what undo relies on.
      auto item = [&](const qt::Tree& tree) {
        qt::Tree out;
        for (const auto& [path, entry] : tree)
          if (fs::is_within(in(), path) || fs::is_within(this->out(), path))
            out.emplace(path, entry);
        return out;
      };
      qt::empty_roots(everything);
      prepare();
      const qt::Tree tagged = item(qt::snapshot_tree(everything));
      ASSERT_TRUE(c.rewrite(video));
      const qt::Tree rewritten = item(qt::snapshot_tree(everything));
      ASSERT_NE(qt::describe_tree_diff(tagged, rewritten), "");

      qt::KillPointCampaign campaign;
      campaign.roots = everything;
      campaign.prepare = prepare;
      campaign.operation = [&] { return c.rewrite(video).has_value(); };
      campaign.recover = [&] {
        (void)settle_interrupted_rewrites(journal());
        (void)apply::recover_interrupted_operations(journal());
      };
      campaign.check = [&](const qt::Tree&, const qt::Tree& after, bool) -> std::string {
        std::string found;
        for (const auto& [path, entry] : after)
          if (fs::file_name(path).starts_with(".rewrite.")) found += "intent left: " + path + "\n";
        const qt::Tree now = item(after);
        if (!qt::describe_tree_diff(tagged, now).empty() &&
            !qt::describe_tree_diff(rewritten, now).empty())
          found += "neither as it was nor done:\n" + qt::describe_tree_diff(tagged, now);
        // The record still says what the program last wrote at each of its
        // sidecars, so its undo would delete them all.
        const auto stored = records();
        if (stored.size() != 1) return found + fmt::format("{} records\n", stored.size());
        for (const std::string& path : stored[0].sidecars) {
          const journal::SidecarIdentity* identity =
              journal::find_sidecar_identity(stored[0], path);
          auto match = identity ? journal::match_sidecar(*identity)
                                : Result<journal::SidecarMatch>(make_error("no identity"));
          if (!match || *match == journal::SidecarMatch::Changed)
            found += "the record's identity no longer matches " + path + "\n";
        }
        return found;
      };
      const qt::KillPointReport report = qt::run_kill_point_campaign(campaign);
      EXPECT_TRUE(report.problems.empty()) << report.summary();
      EXPECT_GT(report.kills, 10) << report.summary();
    }
  }
}

TEST_F(RewriteThenUndo, APosterTheUserChangedAfterAReplaceIsKept) {
  const std::string video = apply_first(candidate(MediaKind::movie(), 0, "First plot."));
  ASSERT_FALSE(video.empty());
  auto replaced = replace_all(video, candidate(MediaKind::movie(), 1, "Replaced."));
  ASSERT_TRUE(replaced) << replaced.error().chain();
  const std::string poster = video.substr(0, video.size() - 4) + "-poster.jpg";
  ASSERT_THAT(replaced->overwritten, ::testing::Contains(poster));
  qt::put_file(poster, "the user's own poster");

  auto undone = journal::undo_with_options(journal(), records().at(0), {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_FALSE(undone->fully_undone);
  using journal::SidecarFailure;
  EXPECT_THAT(undone->sidecar_failures,
              ::testing::ElementsAre(::testing::AllOf(
                  ::testing::Field(&SidecarFailure::path, poster),
                  ::testing::Field(&SidecarFailure::reason, "changed since the apply; kept"))));
  EXPECT_EQ(qt::file_contents(poster), "the user's own poster");
  for (const std::string& path : replaced->overwritten) {
    EXPECT_EQ(qt::path_exists(path), path == poster) << path;
  }
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace quillery::replace
