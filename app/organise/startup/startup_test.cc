#include "app/organise/startup/startup.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/rename.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::startup {
namespace {

namespace qt = quillery::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Beyond pid_max: no process has it.
constexpr std::int64_t kGonePid = 0x7ffffff0;

class StartupPass : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(lib_); }
  void TearDown() override { journal::forget_unsettled_at_start(journal_); }

  std::string at(const std::string& name) const { return lib_ + "/" + name; }

  // An apply's intent left by a process that is gone, in a file named by
  // `file_id` (its own id unless given).
  void plant_apply_intent(journal::Intent intent, std::string file_id = {}) {
    intent.id = journal::new_record_id();
    intent.record_id = journal::new_record_id();  // never committed
    intent.pid = kGonePid;
    qt::put_file(journal_ + "/.intent." + (file_id.empty() ? intent.id : file_id),
                 journal::serialize_intent(intent).value());
  }

  // A rewrite's intent left by a process that is gone.
  void plant_rewrite_intent(replace::RewriteIntent intent, std::string file_id = {}) {
    intent.id = journal::new_record_id();
    intent.pid = kGonePid;
    qt::put_file(journal_ + "/.rewrite." + (file_id.empty() ? intent.id : file_id),
                 replace::serialize_rewrite_intent(intent).value());
  }

  // A rewrite's step at `path` that replaced `prior` with `wrote`.
  static replace::RewriteIntentStep rewrite_step(const std::string& path, const std::string& prior,
                                                 const std::string& wrote) {
    replace::RewriteIntentStep step;
    step.path = path;
    step.prior = replace::PriorFile::file(prior, 0644);
    step.written = journal::identify_sidecar_bytes(path, wrote);
    return step;
  }

  // A re-tag marker no settle can read.
  std::string plant_unreadable_retag_marker() {
    const std::string dir = manual_edit_rename::create_preservation_dir(app_, "1-1").value();
    qt::put_file(dir + "/" + std::string(manual_edit_rename::kRetagMarkerName), "not a marker");
    return dir;
  }

  commands::testing::HeadlessApp app_;
  const std::string data_ = std::filesystem::canonical(app_.data_dir()).string();
  const std::string journal_ = data_ + "/undo";
  const std::string lib_ = data_ + "/lib";
};

// An interrupted rewrite of a file an interrupted apply created: the
// rewrite's settle puts back what the apply wrote, and only then can the
// apply's settle tell the file as its own and remove it. Run the other way
// round, the apply would keep the rewritten file as the user's.
TEST_F(StartupPass, RewritesAreSettledBeforeTheIntentsThatNameTheirFiles) {
  std::filesystem::create_directories(journal_);
  const std::string nfo = at("Film.nfo");
  qt::put_file(nfo, "rewritten");
  journal::Intent apply;
  apply.creates = {journal::identify_sidecar_bytes(nfo, "as applied")};
  plant_apply_intent(apply);
  replace::RewriteIntent rewrite;
  rewrite.steps = {rewrite_step(nfo, "as applied", "rewritten")};
  plant_rewrite_intent(rewrite);

  const StartupReport report = settle_interrupted_work(app_);
  EXPECT_EQ(report.rewrites.settled, 1);
  EXPECT_EQ(report.intents.settled, 1);
  EXPECT_THAT(report.rewrites.problems, IsEmpty());
  EXPECT_THAT(report.intents.problems, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(nfo));
  EXPECT_EQ(qt::dir_names(journal_), std::vector<std::string>{});
}

// A Replace's intent kept from before a re-tag that was cut short after its
// undo removed the poster: the re-tag's snapshot holds the user's newest
// poster, the intent the older one it replaced. The rewrite settle leaves
// the path to the re-tag settle, which puts the newest back.
TEST_F(StartupPass, APathAReTagSnapshottedLaterIsLeftToTheReTagSettle) {
  std::filesystem::create_directories(journal_);
  const std::string video = at("Film.mkv");
  const std::string poster = at("poster.jpg");
  qt::put_file(video, "video");
  replace::RewriteIntent rewrite;
  rewrite.steps = {rewrite_step(poster, "the older poster", "the replaced poster")};
  plant_rewrite_intent(rewrite);

  journal::UndoRecord record;
  record.id = journal::new_record_id();
  record.applied_at = "2026-01-01T00:00:00Z";
  record.video_renames = {{"/in/Film.mkv", video}};
  record.sidecars = {poster};
  journal::testing::write_record_file(journal_, record);
  manual_edit_rename::RetagMarker marker;
  marker.record = record;
  marker.owner_pid = kGonePid;
  marker.snapshotted = std::vector<std::string>{poster};
  const std::string dir = manual_edit_rename::create_preservation_dir(
                              app_, manual_edit_rename::new_preservation_handle())
                              .value();
  qt::put_file(dir + "/sidecars/" + manual_edit_rename::sidecar_snapshot_name(poster),
               "the user's newest poster");
  qt::put_file(dir + "/" + std::string(manual_edit_rename::kRetagMarkerName),
               manual_edit_rename::retag_marker_text(marker).value());

  const StartupReport report = settle_interrupted_work(app_);
  EXPECT_EQ(report.rewrites.settled, 1);
  EXPECT_THAT(report.rewrites.problems, IsEmpty());
  ASSERT_THAT(report.rewrites.left, SizeIs(1));
  EXPECT_THAT(report.rewrites.left[0], HasSubstr("re-tag"));
  EXPECT_EQ(report.retags.settled, 1) << ::testing::PrintToString(report.retags.problems);
  EXPECT_EQ(qt::file_contents(poster), "the user's newest poster");
}

// What no step could settle reaches the undo history's health, each step's
// in the pass's order, with the rewrites and re-tags kept counted beside
// the open intent.
TEST_F(StartupPass, WhatEachStepKeepsIsNotedInThePassOrder) {
  std::filesystem::create_directories(journal_);
  plant_rewrite_intent({}, "not-an-id");
  plant_apply_intent({}, journal::new_record_id());  // holds another id than its name
  const std::string retag = plant_unreadable_retag_marker();

  const StartupReport report = settle_interrupted_work(app_);
  ASSERT_THAT(report.rewrites.problems, SizeIs(1));
  EXPECT_THAT(report.rewrites.problems[0], HasSubstr("its name holds no valid id"));
  ASSERT_THAT(report.intents.problems, SizeIs(1));
  EXPECT_THAT(report.intents.problems[0], HasSubstr("not settled, since it holds the id"));
  EXPECT_EQ(report.retags.unsettled, 1);
  ASSERT_THAT(report.retags.problems, SizeIs(1));
  EXPECT_THAT(report.retags.problems[0], HasSubstr(retag));

  auto history = journal::list_records_with_health(journal_);
  ASSERT_TRUE(history) << history.error().chain();
  EXPECT_EQ(history->health.interrupted_problems,
            (std::vector<std::string>{report.rewrites.problems[0], report.intents.problems[0],
                                      report.retags.problems[0]}));
  EXPECT_EQ(history->health.interrupted_operations, 3u);
}

// Without a journal folder the rewrites and intents have nothing to settle;
// the re-tags are settled all the same.
TEST_F(StartupPass, WithoutAJournalFolderTheReTagsAreStillSettled) {
  const std::string retag = plant_unreadable_retag_marker();

  const StartupReport report = settle_interrupted_work(app_);
  EXPECT_EQ(report.rewrites.settled + report.rewrites.kept, 0);
  EXPECT_EQ(report.intents.settled, 0);
  EXPECT_THAT(report.intents.problems, IsEmpty());
  EXPECT_EQ(report.retags.unsettled, 1);
  EXPECT_TRUE(std::filesystem::exists(retag + "/" +
                                      std::string(manual_edit_rename::kRetagMarkerName)));
}

}  // namespace
}  // namespace quillery::startup
