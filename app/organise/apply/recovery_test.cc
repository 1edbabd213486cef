#include "app/organise/apply/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/apply/test_provider.h"
#include "app/organise/apply/transaction.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "app/organise/profiles/built_in.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"

namespace quillery::apply {
namespace {

namespace qt = quillery::testing;
using plugin_api::Candidate;
using plugin_api::MediaKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only the entries under `roots`.
qt::Tree only_under(const qt::Tree& tree, const std::vector<std::string>& roots) {
  qt::Tree out;
  for (const auto& [path, entry] : tree)
    for (const std::string& root : roots)
      if (fs::is_within(root, path)) out.emplace(path, entry);
  return out;
}

// Distinct contents per video, a few chunks of the seam's reads long at most.
std::string video(const std::string& name, std::size_t size = 3000) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] =
        static_cast<char>((i * 131 + name.size() * 17 + static_cast<unsigned char>(name[0])) % 251);
  return out;
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(in().c_str(), 0755);
    ::mkdir(out().c_str(), 0755);
    ::mkdir(journal().c_str(), 0755);
  }

  std::string in() const { return tmp_.path("in"); }
  std::string out() const { return tmp_.path("out"); }
  std::string journal() const { return tmp_.path("journal"); }

  Candidate movie() const {
    Candidate c;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.title = "Harbour Lights";
    c.year = 1999;
    c.media_kind = MediaKind::movie();
    return c;
  }
  Candidate episode(int number) const {
    Candidate c = movie();
    c.media_kind = MediaKind::tv_episode();
    c.title = fmt::format("Episode {}", number);
    c.show_title = "Night Desk";
    c.season = 1;
    c.episode = static_cast<std::uint8_t>(number);
    return c;
  }

  Result<AppliedReport> apply(const std::string& src, const Candidate& c,
                              std::optional<std::string> batch_id = std::nullopt,
                              journal::PathSet* taken = nullptr) {
    ApplyOptions options;
    options.journal_dir = journal();
    options.require_undoable = true;
    options.batch_id = std::move(batch_id);
    options.taken_by_batch = taken;
    return apply_candidate_with_profile_and_settings(out(), {src}, c, provider_,
                                                     profiles::jellyfin_first_profile(), options);
  }

  std::vector<journal::UndoRecord> records() const {
    auto listed = journal::list_records(journal());
    return listed ? *listed : std::vector<journal::UndoRecord>{};
  }

  RecoveryReport recover() { return recover_interrupted_operations(journal()); }

  qt::ScopedTempDir tmp_{"apply-recovery"};
  testing::ImageHostProvider provider_{"tmdb", "http://127.0.0.1:9/"};
};

// The apply is killed at every seam call in turn; after the start-up pass
// the item is either applied with its undo record or back where it was,
// every video is there exactly once and whole, and no temporary is left.
TEST_F(RecoveryTest, KillPointsOfAnApplyOnOneVolumeAndAcross) {
  qt::on_one_volume_and_across(out(), [&](const qt::SecondVolume* second) {
    SCOPED_TRACE(second ? "across volumes" : "one volume");
    const std::string src_dir = second ? second->dir() + "/in" : in();
    ::mkdir(src_dir.c_str(), 0755);
    const std::string src = src_dir + "/nd.s01e02.mkv";
    const std::vector<std::string> user = {src_dir, out()};
    const std::vector<std::string> roots = {src_dir, out(), journal()};
    auto prepare = [&] {
      qt::put_file(src, video("e2"), 0600);
      qt::put_file(src_dir + "/keep.txt", "untouched");
    };

    qt::empty_roots(roots);
    prepare();
    const qt::Tree start = only_under(qt::snapshot_tree(roots), user);
    ASSERT_TRUE(apply(src, episode(2)));
    const qt::Tree applied = only_under(qt::snapshot_tree(roots), user);

    qt::KillPointCampaign campaign;
    campaign.roots = roots;
    campaign.prepare = prepare;
    campaign.operation = [&] { return apply(src, episode(2)).has_value(); };
    campaign.recover = [&] { EXPECT_THAT(recover().problems, IsEmpty()); };
    campaign.check = [&](const qt::Tree& before, const qt::Tree& after, bool) {
      std::string out_text = qt::describe_user_files(before, after, user, {applied});
      const qt::Tree mine = only_under(after, user);
      const auto stored = records();
      if (stored.empty()) {
        out_text += qt::describe_tree_diff(start, mine);
      } else if (stored.size() == 1) {
        out_text += qt::describe_tree_diff(applied, mine);
      } else {
        out_text += fmt::format("{} records\n", stored.size());
      }
      return out_text;
    };
    const qt::KillPointReport report = qt::run_kill_point_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary();
    EXPECT_GT(report.kills, 20) << report.summary();
    qt::empty_roots(roots);
  });
}

// Two items of one batch, one after the other as the batch runs them: a kill
// leaves the first applied with its record (or back), the second applied or
// back, never anything in between.
TEST_F(RecoveryTest, KillPointsOfABatch) {
  const std::vector<std::string> user = {in(), out()};
  const std::vector<std::string> roots = {in(), out(), journal()};
  const std::string a = in() + "/nd.s01e01.mkv";
  const std::string b = in() + "/nd.s01e02.mkv";
  auto prepare = [&] {
    qt::put_file(a, video("a"));
    qt::put_file(b, video("b"));
  };
  auto batch = [&] {
    journal::PathSet taken;
    const std::string id = journal::new_batch_id();
    const bool first = apply(a, episode(1), id, &taken).has_value();
    const bool second = apply(b, episode(2), id, &taken).has_value();
    return first && second;
  };
  std::vector<qt::Tree> states;  // after 0, 1 and 2 items
  qt::empty_roots(roots);
  prepare();
  states.push_back(only_under(qt::snapshot_tree(roots), user));
  journal::PathSet taken;
  ASSERT_TRUE(apply(a, episode(1), "batch-x", &taken));
  states.push_back(only_under(qt::snapshot_tree(roots), user));
  ASSERT_TRUE(apply(b, episode(2), "batch-x", &taken));
  states.push_back(only_under(qt::snapshot_tree(roots), user));

  qt::KillPointCampaign campaign;
  campaign.roots = roots;
  campaign.prepare = prepare;
  campaign.operation = batch;
  campaign.recover = [&] { (void)recover(); };
  campaign.check = [&](const qt::Tree& before, const qt::Tree& after, bool) {
    std::string found = qt::describe_user_files(before, after, user, {states[1], states[2]});
    const std::size_t n = records().size();
    if (n > 2) return found + fmt::format("{} records\n", n);
    return found + qt::describe_tree_diff(states[n], only_under(after, user));
  };
  const qt::KillPointReport report = qt::run_kill_point_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
}

// The undo is killed at every seam call in turn; after the start-up pass no
// video is lost or doubled, and running the undo again (its record stays
// until it completes) puts everything back.
TEST_F(RecoveryTest, KillPointsOfAnUndoOnOneVolumeAndAcross) {
  qt::on_one_volume_and_across(out(), [&](const qt::SecondVolume* second) {
    SCOPED_TRACE(second ? "across volumes" : "one volume");
    const std::string src_dir = second ? second->dir() + "/in" : in();
    ::mkdir(src_dir.c_str(), 0755);
    const std::string src = src_dir + "/harbour.mkv";
    const std::vector<std::string> user = {src_dir, out()};
    const std::vector<std::string> roots = {src_dir, out(), journal()};
    qt::empty_roots(roots);
    qt::put_file(src, video("m"), 0640);
    const qt::Tree start = only_under(qt::snapshot_tree(roots), user);
    auto prepare = [&] {
      qt::put_file(src, video("m"), 0640);
      ASSERT_TRUE(apply(src, movie()));
    };
    auto undo = [&] {
      const auto stored = records();
      if (stored.size() != 1) return false;
      auto report = journal::undo_with_options(journal(), stored[0], {}, {});
      return report && report->fully_undone;
    };
    qt::empty_roots(roots);
    prepare();
    const qt::Tree applied = only_under(qt::snapshot_tree(roots), user);

    qt::KillPointCampaign campaign;
    campaign.roots = roots;
    campaign.prepare = prepare;
    campaign.operation = undo;
    campaign.recover = [&] { (void)recover(); };
    campaign.check = [&](const qt::Tree&, const qt::Tree& after, bool killed) {
      std::string found = qt::describe_user_files(start, after, user, {applied});
      if (killed && !records().empty() && !undo())
        found += "the undo run again does not complete\n";
      if (!records().empty()) found += "the record outlived a completed undo\n";
      return found + qt::describe_tree_diff(start, only_under(qt::snapshot_tree(roots), user));
    };
    const qt::KillPointReport report = qt::run_kill_point_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary();
    EXPECT_GT(report.kills, 5) << report.summary();
    qt::empty_roots(roots);
  });
}

// Intents written by hand, as a crash leaves them.
journal::Intent dead_intent(const std::string& record_id) {
  journal::Intent intent;
  intent.kind = journal::IntentKind::Apply;
  intent.record_id = record_id;
  return intent;
}

// Writes an intent as a process that is gone left it.
std::string write_dead_intent(const std::string& journal_dir, journal::Intent intent) {
  intent.id = journal::new_record_id();
  intent.pid = 0x7ffffff0;  // beyond pid_max: no such process
  intent.process_start = 1;
  const std::string path = journal_dir + "/.intent." + intent.id;
  qt::put_file(path, journal::serialize_intent(intent).value());
  return path;
}

// The pass itself killed at every seam call in turn, then run again: it
// ends as one uninterrupted pass does. The state is that of an apply killed
// after placing its copy across volumes: the video under both names, a
// partial copy of a dead process, a written sidecar, a folder it made.
TEST_F(RecoveryTest, KillPointsOfTheRecoveryPassItself) {
  const std::string from = in() + "/a.mkv";
  const std::string folder = out() + "/A";
  const std::string to = folder + "/a.mkv";
  const std::string nfo = folder + "/a.nfo";
  const std::vector<std::string> roots = {in(), out(), journal()};
  auto prepare = [&] {
    qt::put_file(from, video("a"), 0600);
    qt::put_file(to, video("a"), 0600);
    qt::put_file(folder + "/" + file_ops::copy_temporary_name(0x7ffffff0, 3),
                 video("a").substr(0, 100));
    qt::put_file(nfo, "<movie/>");
    journal::Intent planned = dead_intent(journal::new_record_id());
    planned.moves = {{from, to}};
    planned.creates = {journal::identify_sidecar_bytes(nfo, std::string_view("<movie/>"))};
    planned.dirs = {folder};
    write_dead_intent(journal(), planned);
  };
  qt::empty_roots(roots);
  prepare();
  const qt::Tree start = qt::snapshot_tree(roots);

  qt::KillPointCampaign campaign;
  campaign.roots = roots;
  campaign.prepare = prepare;
  campaign.operation = [&] { return recover().problems.empty(); };
  campaign.recover = [&] { EXPECT_THAT(recover().problems, IsEmpty()); };
  campaign.check = [&](const qt::Tree&, const qt::Tree& after, bool) {
    qt::Tree want;
    for (const std::string& root : roots) want.emplace(root, start.at(root));
    want.emplace(from, start.at(from));
    return qt::describe_tree_diff(want, after);
  };
  const qt::KillPointReport report = qt::run_kill_point_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  EXPECT_GT(report.kills, 10) << report.summary();
}

TEST_F(RecoveryTest, TwoDifferentCopiesAreKeptAndReportedInTheHistorysHealth) {
  const std::string from = in() + "/a.mkv";
  const std::string to = out() + "/A/a.mkv";
  qt::put_file(from, "the user's own");
  qt::put_file(to, "something else");
  journal::Intent planned = dead_intent(journal::new_record_id());
  planned.moves = {{from, to}};
  const std::string path = write_dead_intent(journal(), planned);

  const RecoveryReport report = recover();
  ASSERT_THAT(report.problems,
              ElementsAre(from + " and " + to + " both exist and differ; both kept"));
  EXPECT_EQ(qt::file_contents(from), "the user's own");
  EXPECT_EQ(qt::file_contents(to), "something else");
  EXPECT_TRUE(qt::path_exists(path));  // kept for the next start
  auto history = journal::list_records_with_health(journal());
  ASSERT_TRUE(history);
  EXPECT_EQ(history->health.interrupted_operations, 1u);
  EXPECT_THAT(journal::history_to_json(*history)->dump(),
              HasSubstr(R"("interrupted_operations":1)"));

  // Once the user has dealt with it, the next start settles the intent.
  ASSERT_EQ(::unlink(to.c_str()), 0);
  EXPECT_THAT(recover().problems, IsEmpty());
  EXPECT_FALSE(qt::path_exists(path));
  EXPECT_EQ(journal::list_records_with_health(journal())->health.interrupted_operations, 0u);
}

// Only what the interrupted apply wrote goes: a sidecar that holds other
// bytes is the user's and stays; one that another record claims stays.
TEST_F(RecoveryTest, CreatedFilesGoOnlyWhileTheyHoldWhatTheApplyWrote) {
  const std::string ours = out() + "/ours.nfo";
  const std::string empty = out() + "/empty.nfo";
  const std::string users = out() + "/users.nfo";
  qt::put_file(ours, "<movie/>");
  qt::put_file(empty, "");
  qt::put_file(users, "hand written");
  journal::Intent planned = dead_intent(journal::new_record_id());
  planned.creates = {journal::identify_sidecar_bytes(ours, std::string_view("<movie/>")),
                     journal::identify_sidecar_bytes(empty, std::string_view("<tvshow/>")),
                     journal::identify_sidecar_bytes(users, std::string_view("<movie/>"))};
  planned.dirs = {out() + "/gone"};
  ::mkdir((out() + "/gone").c_str(), 0755);
  write_dead_intent(journal(), planned);

  const RecoveryReport report = recover();
  EXPECT_THAT(report.problems,
              ElementsAre("kept " + users + ": it does not hold what the interrupted apply wrote"));
  EXPECT_FALSE(qt::path_exists(ours));
  EXPECT_FALSE(qt::path_exists(empty));
  EXPECT_EQ(qt::file_contents(users), "hand written");
  EXPECT_FALSE(qt::path_exists(out() + "/gone"));
}

// What a live process is doing is never touched: its intent, its copy
// temporary. A dead process's copy temporary in a folder the journal names
// is swept, and so is an old replace temporary there; a fresh one stays.
TEST_F(RecoveryTest, TheSweepSparesLiveProcessesAndFreshReplaceTemporaries) {
  const std::string from = in() + "/a.mkv";
  const std::string to = out() + "/a.mkv";
  qt::put_file(to, "moved");
  journal::Intent planned = dead_intent(journal::new_record_id());
  planned.moves = {{from, to}};
  auto live = journal::begin_intent(journal(), planned);  // this process: alive
  ASSERT_TRUE(live);
  const std::string live_temp = out() + "/" + file_ops::copy_temporary_name(::getpid(), 7);
  const std::string dead_temp = out() + "/" + file_ops::copy_temporary_name(0x7ffffff0, 7);
  const std::string old_replace = out() + "/.a.nfo.replace.tmp.123";
  const std::string new_replace = out() + "/.b.nfo.replace.tmp.456";
  for (const std::string& p : {live_temp, dead_temp, old_replace, new_replace})
    qt::put_file(p, "x");
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_replace.c_str(), old_times, 0), 0);

  const RecoveryReport report = recover();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.swept, ::testing::UnorderedElementsAre(dead_temp, old_replace));
  EXPECT_EQ(qt::file_contents(to), "moved");  // the live apply's move stays
  EXPECT_FALSE(qt::path_exists(from));
  EXPECT_TRUE(qt::path_exists(live_temp));
  EXPECT_TRUE(qt::path_exists(new_replace));
  EXPECT_TRUE(qt::path_exists(journal() + "/.intent." + live->id));
  EXPECT_EQ(journal::list_records_with_health(journal())->health.interrupted_operations, 0u);
  ASSERT_TRUE(journal::end_intent(journal(), live->id));
}

}  // namespace
}  // namespace quillery::apply
