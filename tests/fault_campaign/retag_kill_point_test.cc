// The re-tag of an applied item killed at every seam call in turn: after
// the start-up sequence (the start-up pass: the intents, then the re-tag's
// own settling), the item is either re-tagged or back in its tagged state,
// and re-tagged whenever the kill came once the re-tag had finished (its
// marker named its new record), with one record, every video whole and
// once, no temporary left and no re-tag folder left unsettled, and the
// user's own note still in their folders; under either folder-listing
// order.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/apply/commands.h"
#include "app/organise/apply/test_provider.h"
#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/listing.h"
#include "app/library/local_images.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/rename.h"
#include "app/organise/manual_edit/retag_settle.h"
#include "app/organise/startup/startup.h"
#include "app/metadata/providers/registry/registry.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"

namespace quillery::testing {
namespace {

using plugin_api::Candidate;

Tree only_under(const Tree& tree, const std::string& root) {
  Tree out;
  for (const auto& [path, entry] : tree)
    if (fs::is_within(root, path)) out.emplace(path, entry);
  return out;
}

// The parameter: whether folder listings are handed out in reverse order.
class RetagKillPoints : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<apply::testing::ImageHostProvider>("tmdb", "http://127.0.0.1:9/")}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
  }

  Candidate movie(std::string title, int year) const {
    Candidate c;
    c.id = "tmdb:" + title;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.external_id = title;
    c.title = std::move(title);
    c.year = year;
    c.media_kind = plugin_api::MediaKind::movie();
    return c;
  }
  std::string source() const { return in_ + "/cairn.mkv"; }
  std::string applied() const { return out_ + "/Movies/Cairn (2001)/Cairn (2001).mkv"; }

  // The tagged item: applied for real, its record alone in the journal.
  void prepare() {
    (void)fs::create_directories(in_);
    (void)fs::create_directories(out_);
    put_file(source(), std::string(5000, 'v'));
    auto report = apply::apply_match_full(app_, {source()}, out_, movie("Cairn", 2001),
                                          std::string("movie"), std::nullopt, true);
    ASSERT_TRUE(report) << report.error().chain();
    record_id_ = report->record_id.value_or("");
    // The user's own: a note in the NFO the apply wrote.
    put_file(out_ + "/Movies/Cairn (2001)/Cairn (2001).nfo", users_nfo());
  }
  std::string users_nfo() const { return "<movie><title>Cairn</title><!-- my note --></movie>"; }
  bool retag() {
    manual_edit_rename::RenameRequest q;
    q.src_paths = {applied()};
    q.candidate = movie("Other", 2002);
    q.undo_record_id = record_id_;
    q.scanned_kind_id = "movie";
    return manual_edit_rename::manual_edit_rename(app_, q).has_value();
  }
  // Whether the re-tag had finished when it was killed: its marker names
  // its new record, or the marker is gone with the old record.
  bool finished() const {
    const std::string root = *manual_edit_rename::preservation_root(app_);
    bool marked = false;
    for (const std::string& name : dir_names(root)) {
      const std::string marker =
          root + "/" + name + "/" + std::string(manual_edit_rename::kRetagMarkerName);
      if (!path_exists(marker)) continue;
      marked = true;
      auto parsed = manual_edit_rename::parse_retag_marker(file_contents(marker));
      if (parsed && parsed->new_record_id) return true;
    }
    return !marked && !path_exists(journal_ + "/" + record_id_ + ".json");
  }
  std::vector<journal::UndoRecord> records() const {
    auto listed = journal::list_records(journal_);
    return listed ? *listed : std::vector<journal::UndoRecord>{};
  }

  commands::testing::HeadlessApp app_;
  std::string data_ = app_.data_dir().string();
  std::string journal_ = data_ + "/undo";
  std::string lib_ = data_ + "/lib";
  std::string in_ = lib_ + "/in";
  std::string out_ = lib_ + "/library";
  std::string record_id_;
};

TEST_P(RetagKillPoints, AKilledRetagEndsTaggedOrRetagged) {
  const std::vector<std::string> roots = {data_};
  empty_roots(roots);
  prepare();
  const Tree tagged = only_under(snapshot_tree(roots), lib_);
  ASSERT_TRUE(retag());
  const Tree retagged = only_under(snapshot_tree(roots), lib_);
  ASSERT_NE(describe_tree_diff(tagged, retagged), "");

  KillPointCampaign campaign;
  campaign.roots = roots;
  campaign.reversed_listing = GetParam();
  campaign.both_listing_orders = false;
  campaign.prepare = [&] { prepare(); };
  campaign.operation = [&] { return retag(); };
  bool had_finished = false;
  int finished_kills = 0;  // kills that came after the re-tag had finished
  campaign.after_kill = [&] {
    had_finished = finished();
    if (had_finished) ++finished_kills;
  };
  campaign.recover = [&] {
    // The start-up sequence: the start-up pass (the intents of the apply
    // and undo steps first, then the re-tag's own settling on top of
    // them), then the sweep of stale preservation folders.
    startup::settle_interrupted_work(app_);
    manual_edit_rename::sweep_stale_preservation_folders(app_);
  };
  campaign.check = [&](const Tree& before, const Tree& after, bool killed) {
    // The video is the user's file: exactly once and whole. The sidecars
    // are the app's, of the one state or the other.
    Tree videos;
    for (const auto& [path, entry] : before)
      if (path.ends_with(".mkv")) videos.emplace(path, entry);
    std::string found = describe_user_files(videos, after, {lib_}, {tagged, retagged});
    // What the user wrote exists in their folders, not only in a folder a
    // later sweep removes.
    for (const std::string& bytes : {users_nfo()}) {
      bool kept = false;
      for (const auto& [path, entry] : only_under(after, lib_))
        kept = kept || (entry.kind == 'f' && file_contents(path) == bytes);
      if (!kept) found += "the user's file is lost: " + bytes + "\n";
    }
    const Tree mine = only_under(after, lib_);
    // A marked folder the start-up pass could not settle is one the user
    // would have to see to in the undo history's health.
    if (const int left = manual_edit_rename::count_unsettled_retags(app_); left != 0)
      found += fmt::format("{} re-tag folders left unsettled\n", left);
    const auto stored = records();
    if (stored.size() != 1) return found + fmt::format("{} records\n", stored.size());
    for (const auto& [original, now] : stored[0].video_renames)
      if (!path_exists(now)) found += "the record names a video that is not there: " + now + "\n";
    if (!killed || had_finished) {
      // A finished re-tag is never taken back.
      if (const std::string diff = describe_tree_diff(retagged, mine); !diff.empty())
        found += "finished, but not left re-tagged:\n" + diff;
    } else if (!describe_tree_diff(tagged, mine).empty() &&
               !describe_tree_diff(retagged, mine).empty()) {
      found += "neither tagged nor retagged:\n" + describe_tree_diff(tagged, mine);
    }
    return found;
  };
  const KillPointReport report = run_kill_point_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_GT(report.kills, 20) << report.summary();
  EXPECT_GT(finished_kills, 0) << report.summary();
}

INSTANTIATE_TEST_SUITE_P(ListingOrders, RetagKillPoints, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Reversed" : "AsListed";
                         });

}  // namespace
}  // namespace quillery::testing
