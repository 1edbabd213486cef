/*
 * Exercises manual_edit_rename mainly where it must refuse or fail, and checks that the library
 * and the journal end as they began. The fixture writes applied files plus the undo record that
 * ties them to their earlier paths. Tests snapshot the tree before and after the call, and an
 * empty diff means nothing changed. A file sitting at a video's original path makes the undo fail,
 * which leads into the roll-back, and the last test repeats that case with injected file faults.
 */
#include "app/manual_edit/rename.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/commands/testing/headless_app.h"
#include "app/journal/testing/journal_testing.h"
#include "app/library/local_images.h"
#include "app/manual_edit/preservation.h"
#include "app/providers/registry/registry.h"
#include "app/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::manual_edit_rename {
namespace {

using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::put_file;

class Retag : public ::testing::Test {
 protected:
  // Shares the needed state by hand instead of running the whole set-up, with a registry that
  // holds just the test provider.
  void SetUp() override {
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<replace::testing::TestProvider>()}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
  }
  // Two applied videos with a sidecar each; `stuck` puts a file at the
  // second one's original path, so its undo move cannot be made.
  void prepare(bool stuck) {
    put_file(lib("out/a.mkv"), "video a");
    put_file(lib("out/b.mkv"), "video b");
    put_file(lib("out/a.nfo"), "nfo a");
    put_file(lib("out/a-poster.jpg"), "poster a");
    if (stuck) put_file(lib("in/b.mkv"), "in the way");
    (void)fs::create_directories(lib("in"));
    journal::UndoRecord r;
    r.id = kId;
    r.applied_at = "2026-01-01T00:00:00Z";
    r.provider_id = "fake";
    r.candidate_title = "Film";
    // Each pair is the original path, then the applied one, so undoing the first moves out/a.mkv
    // back to in/a.mkv.
    r.video_renames = {{lib("in/a.mkv"), lib("out/a.mkv")}, {lib("in/b.mkv"), lib("out/b.mkv")}};
    r.sidecars = {lib("out/a.nfo"), lib("out/a-poster.jpg")};
    (void)fs::create_directories(journal_);
    journal::testing::write_record_file(journal_, r);
  }
  // Builds a request against the record written by prepare. Tests that need another record
  // overwrite undo_record_id afterwards.
  RenameRequest request(std::vector<std::string> src) const {
    RenameRequest q;
    q.src_paths = std::move(src);
    q.candidate.provider_id = "fake";
    q.candidate.title = "Other";
    q.candidate.media_kind = plugin_api::MediaKind::movie();
    q.undo_record_id = kId;
    return q;
  }
  std::string lib(std::string_view name) const {
    return app_.data_dir().string() + "/lib/" + std::string(name);
  }
  // The journal is watched along with the library, so a lost or altered undo record also shows up
  // in a diff.
  std::vector<std::string> roots() const { return {app_.data_dir().string() + "/lib", journal_}; }

  static constexpr std::string_view kId = "0000000000007-00000001-00000001";
  HeadlessApp app_;
  // Initialised from app_, so it must stay declared after it.
  std::string journal_ = *journal::resolve_journal_dir(app_);
};

TEST_F(Retag, RefusalsBeforeAnyChange) {
  prepare(false);
  const auto before = quillery::testing::snapshot_tree(roots());
  // The record lists two applied videos and the request names one, so the paths cannot match.
  auto mismatch = manual_edit_rename(app_, request({lib("out/a.mkv")}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "manual edit rename blocked: supplied paths do not match the undo record");
  RenameRequest missing = request({});
  missing.undo_record_id = "0000000000001-00000001-00000009";
  auto none = manual_edit_rename(app_, missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "undo record not found: 0000000000001-00000001-00000009");
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree(roots())), "");
  // An absent folder and an empty one both count as nothing preserved. The stat comes first so
  // that the listing runs only on an existing path.
  EXPECT_FALSE(fs::stat_path(*preservation_root(app_)) &&
               !quillery::testing::dir_names(*preservation_root(app_)).empty());

  // A record that moved no video: refused before its sidecars are undone.
  journal::UndoRecord bare;
  bare.id = "0000000000008-00000001-00000001";
  bare.applied_at = "2026-01-01T00:00:00Z";
  bare.sidecars = {lib("out/a.nfo")};
  journal::testing::write_record_file(journal_, bare);
  // A new baseline is needed because the record just written would itself appear as a difference
  // from the first one.
  const auto with_bare = quillery::testing::snapshot_tree(roots());
  // No paths are supplied and the record holds no videos, so there is no mismatch to report and
  // the call gets as far as the check on restored videos.
  RenameRequest q = request({});
  q.undo_record_id = bare.id;
  auto refused = manual_edit_rename(app_, q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "undo returned no restored videos");
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(with_bare, quillery::testing::snapshot_tree(roots())),
      "");
}

TEST_F(Retag, AStuckVideoPutsEverythingBack) {
  prepare(true);
  const auto before = quillery::testing::snapshot_tree(roots());
  // Both applied paths are named, so the request agrees with the record. What stops it is
  // in/b.mkv, which blocks the move of out/b.mkv back.
  auto result = manual_edit_rename(app_, request({lib("out/a.mkv"), lib("out/b.mkv")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "undo did not complete fully; original state was restored");
  // Videos, sidecars (deleted by the undo, written back) and the record.
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree(roots())), "");
  EXPECT_EQ(file_contents(lib("out/a-poster.jpg")), "poster a");
  // A completed roll-back must not leave its preserved copies behind.
  EXPECT_TRUE(quillery::testing::dir_names(*preservation_root(app_)).empty());
}

TEST_F(Retag, SnapshotNamesAreStableHexDigests) {
  const std::string a = sidecar_snapshot_name("/lib/out/a.nfo");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A doubled slash and a "." segment name the same file, so both spellings must give the same
  // digest. Otherwise a snapshot saved under one could not be found under the other.
  EXPECT_EQ(a, sidecar_snapshot_name("/lib//out/./a.nfo"));
  EXPECT_NE(a, sidecar_snapshot_name("/lib/out/b.nfo"));
}

TEST_F(Retag, EveryFileFaultOfAFailedUndoLeavesTheTreeAsItWas) {
  quillery::testing::FaultCampaign campaign;
  campaign.roots = roots();
  // Rebuilds the starting state: leftovers in the preservation folder go first, then the files and
  // the record are written again with the second video stuck.
  campaign.prepare = [&] {
    (void)fs::remove_tree(*preservation_root(app_));
    prepare(true);
  };
  campaign.ops = {fs::Op::Open, fs::Op::Write,  fs::Op::Rename, fs::Op::Renameat2,
                  fs::Op::Link, fs::Op::Unlink, fs::Op::Mkdir};
  const RenameRequest q = request({lib("out/a.mkv"), lib("out/b.mkv")});
  // The undo cannot finish (the stuck video), so a complete run is the one
  // that puts everything back and says so; any other failure must leave the
  // tree as it was too.
  // A second failure inside the forward moves cannot be undone; such a run
  // must say so ("... rollback failed: ...") and is the only kind allowed to
  // leave the tree changed.
  int admitted = 0;
  campaign.operation = [&] {
    auto r = manual_edit_rename(app_, q);
    // The result is tested before its error is read, since there is an error only on failure.
    if (!r &&
        r.error().message().starts_with("undo did not complete fully and rollback failed: ")) {
      ++admitted;
    }
    // An unexpected success returns false here, as does any failure with another message.
    return !r && r.error().message() == "undo did not complete fully; original state was restored";
  };
  const auto report = quillery::testing::run_fault_campaign(campaign);
  // Each admitted run excuses at most one problem. With two admitted runs, a third problem means
  // that some run changed the tree without saying so.
  EXPECT_LE(static_cast<int>(report.problems.size()), admitted) << report.summary();
  for (const std::string& problem : report.problems) {
    EXPECT_EQ(problem.find("reported success"), std::string::npos) << problem;
  }
  // Guards against a campaign that passes because it injected next to nothing: at least four runs
  // must have failed.
  EXPECT_GT(report.failed_runs, 3);
}

}  // namespace
}  // namespace quillery::manual_edit_rename
