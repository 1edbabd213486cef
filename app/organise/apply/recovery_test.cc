#include "app/organise/apply/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/apply/apply_intent.h"
#include "app/organise/apply/test_provider.h"
#include "app/organise/apply/transaction.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record_cache.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "app/organise/profiles/built_in.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"
#include "tests/timing/deadline.h"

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

// An interrupted apply moves back only the file it planned to move: a file
// the user put at the destination since (the video moved away by hand) stays
// where it is; the video itself, renamed or copied, goes back.
TEST_F(RecoveryTest, OnlyThePlannedSourceIsMovedBack) {
  qt::on_one_volume_and_across(out(), [&](const qt::SecondVolume* second) {
    SCOPED_TRACE(second ? "across volumes" : "one volume");
    const std::string src_dir = second ? second->dir() + "/in" : in();
    ::mkdir(src_dir.c_str(), 0755);
    const std::string from = src_dir + "/a.mkv";
    const std::string to = out() + "/A/a.mkv";
    ::mkdir((out() + "/A").c_str(), 0755);
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(swapped ? "another file at the destination" : "the video moved");
      qt::put_file(from, video("a"));
      journal::Intent planned = dead_intent(journal::new_record_id());
      planned.moves = {{from, to}};
      identify_sources(planned);
      ASSERT_EQ(planned.sources.size(), 1u);
      ASSERT_TRUE(file_ops::rename_with_xdev_fallback(from, to));
      if (swapped) {
        ASSERT_EQ(::rename(to.c_str(), (out() + "/kept-by-user.mkv").c_str()), 0);
        qt::put_file(to, video("a"));  // the same bytes, another file
      }
      const std::string path = write_dead_intent(journal(), planned);

      const RecoveryReport report = recover();
      if (swapped) {
        EXPECT_THAT(report.problems,
                    ElementsAre(to + " is not the video the interrupted apply moved; left as it is"));
        EXPECT_FALSE(qt::path_exists(from));
        EXPECT_EQ(qt::file_contents(to), video("a"));
        EXPECT_TRUE(qt::path_exists(path));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::unlink(to.c_str()), 0);
        ASSERT_EQ(::unlink((out() + "/kept-by-user.mkv").c_str()), 0);
      } else {
        EXPECT_THAT(report.problems, IsEmpty());
        EXPECT_EQ(qt::file_contents(from), video("a"));
        EXPECT_FALSE(qt::path_exists(to));
        ASSERT_EQ(::unlink(from.c_str()), 0);
      }
    }
  });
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
// temporary. A dead process's copy temporary in a folder an intent names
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

// Intents the writers never produce are not acted on: each is kept and
// reported, and the files it names stay as they are. Acting on them would
// remove the only copy of a video named twice, move a video to a place that
// depends on where the pass runs, remove a journal file, or remove another
// (live) process's intent in place of its own.
TEST_F(RecoveryTest, UntrustworthyIntentsAreKeptAndReportedAndTouchNothing) {
  const std::string video_path = in() + "/a.mkv";
  const std::string moved = out() + "/a.mkv";
  const std::string linked = tmp_.path("linked");
  ASSERT_EQ(::symlink(in().c_str(), linked.c_str()), 0);
  const std::string journal_file = journal() + "/notes";
  // The journal folder reached through a link, as a folder the intent names
  // would reach it.
  const std::string to_journal = tmp_.path("to-journal");
  ASSERT_EQ(::symlink(journal().c_str(), to_journal.c_str()), 0);
  const std::string elsewhere = tmp_.path("elsewhere.mkv");
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> created;  // each planned to hold "x"
    std::string reported;              // the report's line holds this
    bool hard_linked = false;          // the video has a second link elsewhere
    std::vector<std::string> dirs = {};
  };
  const std::vector<Row> rows = {
      {"the same text twice", {{video_path, video_path}}, {}, "names " + video_path + " twice"},
      {"a doubled slash", {{video_path, in() + "//a.mkv"}}, {}, "twice"},
      {"a created file under another spelling of a video's name",
       {{video_path, moved}},
       {out() + "//a.mkv"},
       "names " + out() + "//a.mkv twice"},
      {"a relative source", {{"a.mkv", moved}}, {}, "names the relative path a.mkv"},
      {"a dotted source", {{in() + "/../in/a.mkv", moved}}, {}, "names the dotted path"},
      {"a dot component", {{in() + "/./a.mkv", moved}}, {}, "names the dotted path"},
      {"an empty created path", {{video_path, moved}}, {""}, "names an empty path"},
      {"a file in the journal folder", {}, {journal_file}, "in the journal folder"},
      {"a created file in the journal through a link",
       {},
       {to_journal + "/notes"},
       "names " + to_journal + "/notes in the journal folder"},
      {"a move out of the journal through a link",
       {{in() + "/b.mkv", to_journal + "/notes"}},
       {},
       "in the journal folder"},
      // One entry under two spellings (a linked folder and its real path):
      // no text check can tell them apart, and a second link of the file
      // elsewhere makes it look like two copies.
      {"a video with a second link elsewhere under two spellings",
       {{video_path, linked + "/a.mkv"}},
       {},
       "names " + linked + "/a.mkv twice",
       true},
      {"a folder in the journal through a link",
       {},
       {},
       "names " + to_journal + "/empty in the journal folder",
       false,
       {to_journal + "/empty"}},
  };
  // A relative name would be taken from where the pass runs: here, the
  // test's own folder, so that whatever it did stays inside it.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(tmp_.dir().c_str()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qt::empty_roots({in(), out(), journal()});
    // The video where each intent's move left it: at the destination when
    // the move names one, else at its source.
    const bool at_destination = !row.moves.empty() && row.moves[0].second == moved;
    qt::put_file(at_destination ? moved : video_path, video("a"));
    if (row.hard_linked) {
      ASSERT_EQ(::link(video_path.c_str(), elsewhere.c_str()), 0);
    }
    qt::put_file(journal_file, "x");
    ASSERT_EQ(::mkdir((journal() + "/empty").c_str(), 0755), 0);
    journal::Intent planned = dead_intent(journal::new_record_id());
    planned.moves = row.moves;
    planned.dirs = row.dirs;
    for (const std::string& path : row.created)
      planned.creates.push_back(journal::identify_sidecar_bytes(path, std::string_view("x")));
    const std::string path = write_dead_intent(journal(), planned);
    const qt::Tree before = qt::snapshot_tree({tmp_.dir()});

    const RecoveryReport report = recover();
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_THAT(report.problems[0], HasSubstr(row.reported));
    EXPECT_THAT(report.problems[0], HasSubstr(path));
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({tmp_.dir()})), "");
    EXPECT_EQ(journal::list_records_with_health(journal())->health.interrupted_operations, 1u);
    (void)::unlink(elsewhere.c_str());
  }
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);

  // An intent whose content holds a live intent's id: both stay.
  qt::empty_roots({in(), out(), journal()});
  auto live = journal::begin_intent(journal(), dead_intent(journal::new_record_id()));
  ASSERT_TRUE(live);
  journal::Intent impostor = dead_intent(journal::new_record_id());
  impostor.id = live->id;
  impostor.pid = 0x7ffffff0;
  const std::string impostor_path = journal() + "/.intent." + journal::new_record_id();
  qt::put_file(impostor_path, journal::serialize_intent(impostor).value());
  EXPECT_THAT(recover().problems,
              ElementsAre(impostor_path + ": not settled, since it holds the id " + live->id +
                          "; kept"));
  EXPECT_TRUE(qt::path_exists(impostor_path));
  EXPECT_TRUE(qt::path_exists(journal() + "/.intent." + live->id));
  ASSERT_TRUE(journal::end_intent(journal(), live->id));
}

// Two links of one video (an undo killed between making the second name and
// removing the first) are two entries: the applied one goes, the video
// stays at its original name.
TEST_F(RecoveryTest, TwoLinksOfOneVideoLoseTheAppliedName) {
  const std::string original = in() + "/a.mkv";
  const std::string applied = out() + "/a.mkv";
  qt::put_file(applied, video("a"));
  ASSERT_EQ(::link(applied.c_str(), original.c_str()), 0);
  journal::Intent planned = dead_intent(journal::new_record_id());
  planned.kind = journal::IntentKind::Undo;
  planned.moves = {{applied, original}};
  const std::string path = write_dead_intent(journal(), planned);
  EXPECT_THAT(recover().problems, IsEmpty());
  EXPECT_FALSE(qt::path_exists(applied));
  EXPECT_EQ(qt::file_contents(original), video("a"));
  EXPECT_FALSE(qt::path_exists(path));
}

// A status call that fails for another reason than absence tells nothing
// about where the video is: the pass leaves everything and reports it.
TEST_F(RecoveryTest, AStatusErrorIsNotTakenForAbsence) {
  const std::string original = in() + "/a.mkv";
  const std::string applied = out() + "/A/a.mkv";
  for (const journal::IntentKind kind : {journal::IntentKind::Apply, journal::IntentKind::Undo}) {
    for (const int err : {EIO, EACCES}) {
      for (const std::string& failing : {original, applied}) {
        SCOPED_TRACE(fmt::format("{} {} {}", kind == journal::IntentKind::Apply ? "apply" : "undo",
                                 err, failing));
        qt::empty_roots({in(), out(), journal()});
        // Both names hold the video: the copy placed, its source not yet
        // removed; what the failing call hides decides what goes.
        qt::put_file(original, video("a"));
        qt::put_file(applied, video("a"));
        journal::Intent planned = dead_intent(journal::new_record_id());
        planned.kind = kind;
        planned.moves = kind == journal::IntentKind::Apply
                            ? std::vector<std::pair<std::string, std::string>>{{original, applied}}
                            : std::vector<std::pair<std::string, std::string>>{{applied, original}};
        const std::string path = write_dead_intent(journal(), planned);
        const qt::Tree before = qt::snapshot_tree({in(), out()});
        RecoveryReport report;
        {
          fs::ScopedSyscallFault status(fs::Op::Lstat, err, 1, -1, failing);
          report = recover();
        }
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_THAT(report.problems[0], HasSubstr(std::strerror(err)));
        EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({in(), out()})), "");
        EXPECT_TRUE(qt::path_exists(path));
      }
    }
  }
}

// A copy temporary names its writer's pid and start time: one whose pid now
// belongs to a later process (this one, started at another time) is stale;
// this process's own stays, and so does one that names no start time.
TEST_F(RecoveryTest, ACopyTemporaryOfAReusedPidIsSwept) {
  const pid_t me = ::getpid();
  const std::uint64_t start = process::own_start();
  ASSERT_NE(start, 0u);
  const std::string reused = out() + "/" + file_ops::copy_temporary_name(me, start - 1, 1);
  const std::string mine = out() + "/" + file_ops::copy_temporary_name(me, start, 2);
  const std::string unknown = out() + "/" + file_ops::copy_temporary_name(me, 3);
  for (const std::string& p : {reused, mine, unknown}) qt::put_file(p, "partial");
  // An interrupted apply that never moved its video names the folder.
  qt::put_file(in() + "/a.mkv", video("a"));
  journal::Intent planned = dead_intent(journal::new_record_id());
  planned.moves = {{in() + "/a.mkv", out() + "/a.mkv"}};
  write_dead_intent(journal(), planned);

  const RecoveryReport report = recover();
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.swept, ElementsAre(reused));
  EXPECT_TRUE(qt::path_exists(mine));
  EXPECT_TRUE(qt::path_exists(unknown));
  EXPECT_EQ(qt::file_contents(in() + "/a.mkv"), video("a"));
}

// An undo record of one movie placed in `folder`, stored in `journal_dir`.
journal::UndoRecord put_record(const std::string& journal_dir, const std::string& folder,
                               const std::string& name) {
  journal::UndoRecord record;
  record.provider_id = "tmdb";
  record.provider_name = "TMDB";
  record.candidate_title = name;
  record.base_name = name;
  record.video_renames = {{folder + ".in/" + name + ".mkv", folder + "/" + name + ".mkv"}};
  record.sidecars = {folder + "/" + name + ".nfo"};
  record.created_dirs = {folder};
  record.sidecar_ref_schema_version = 1;
  return journal::record_apply(journal_dir, std::move(record)).value();
}

// The start-up pass opens no record when no intent needs one, however many
// the journal holds, and leaves the folders only records name to the warm
// after start: there a dead process's copy temporary goes, and a live one
// (this process's, as an apply copying now leaves it) stays.
TEST_F(RecoveryTest, TheStartUpPassReadsNoRecordAndTheWarmSweepsTheRecordFolders) {
  for (int i = 0; i < 40; ++i)
    put_record(journal(), fmt::format("{}/R{}", out(), i), fmt::format("Film {}", i));
  const std::string folder = out() + "/R7";
  ::mkdir(folder.c_str(), 0755);
  const std::string dead_temp = folder + "/" + file_ops::copy_temporary_name(0x7ffffff0, 1, 1);
  const std::string live_temp = folder + "/" +
                                file_ops::copy_temporary_name(
                                    ::getpid(), process::own_start(), 2);
  for (const std::string& p : {dead_temp, live_temp}) qt::put_file(p, "partial");
  // A corrupt record beside them, which a reading of the records would meet.
  qt::put_file(journal() + "/99999999999999-corrupt.json", "{not a record");

  {
    fs::ScopedSyscallFault opens(fs::Op::Open, EIO, 1'000'000, 1, journal() + "/");
    const RecoveryReport report = recover();
    EXPECT_THAT(report.problems, IsEmpty());
    EXPECT_THAT(report.swept, IsEmpty());
    EXPECT_EQ(opens.calls_seen(), 0);
  }
  EXPECT_TRUE(qt::path_exists(dead_temp));
  EXPECT_EQ(qt::file_contents(journal() + "/99999999999999-corrupt.json"), "{not a record");
  // A quitting process does not begin the sweep.
  journal::refuse_new_intents();
  EXPECT_THAT(sweep_record_folders(journal()).swept, IsEmpty());
  journal::allow_new_intents_for_tests();
  EXPECT_TRUE(qt::path_exists(dead_temp));

  ASSERT_TRUE(start_journal_warm(journal()));
  ASSERT_TRUE(wait_for_journal_warm(static_cast<int>(qt::default_deadline().count())));
  EXPECT_FALSE(qt::path_exists(dead_temp));
  EXPECT_EQ(qt::file_contents(live_temp), "partial");
  EXPECT_EQ(qt::file_contents(journal() + "/99999999999999-corrupt.json"), "{not a record");
  EXPECT_EQ(records().size(), 40u);
}

// Blocks the warm at its first record file until released.
struct WarmGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::string journal;
  bool held = false, released = false;
};
WarmGate* g_gate = nullptr;

// The warm fills the listing: the first apply's reading after it opens no
// record file, though it still checks each one (a record rewritten since is
// read again). A second warm does not start while one runs.
TEST_F(RecoveryTest, AfterTheWarmTheFirstReadingOpensOnlyWhatChanged) {
  const journal::ScopedSettleWindowForTesting settled(0);
  std::vector<journal::UndoRecord> stored;
  for (int i = 0; i < 30; ++i)
    stored.push_back(put_record(journal(), fmt::format("{}/R{}", out(), i),
                                fmt::format("Film {}", i)));

  WarmGate gate;
  gate.journal = journal() + "/";
  g_gate = &gate;
  fs::Syscalls table = fs::default_syscalls();
  table.open = [](const char* path, int flags, mode_t mode) {
    if (std::string_view(path).starts_with(g_gate->journal)) {
      std::unique_lock lock(g_gate->mutex);
      g_gate->held = true;
      g_gate->changed.notify_all();
      g_gate->changed.wait(lock, [] { return g_gate->released; });
    }
    return fs::default_syscalls().open(path, flags, mode);
  };
  {
    fs::ScopedSyscalls seam(table);
    ASSERT_TRUE(start_journal_warm(journal()));
    {
      std::unique_lock lock(gate.mutex);
      const bool held =
          gate.changed.wait_for(lock, qt::default_deadline(), [&] { return gate.held; });
      EXPECT_TRUE(held);
      if (held) {
        EXPECT_FALSE(start_journal_warm(journal()));  // one runs
      }
      gate.released = true;
      gate.changed.notify_all();
    }
    ASSERT_TRUE(wait_for_journal_warm(static_cast<int>(qt::default_deadline().count())));
  }
  g_gate = nullptr;

  {
    fs::ScopedSyscallFault opens(fs::Op::Open, EIO, 1'000'000, 1, journal() + "/");
    auto managed = journal::app_managed_paths_snapshot(journal());
    ASSERT_TRUE(managed);
    EXPECT_EQ((*managed)->size(), 30u);
    EXPECT_EQ(opens.calls_seen(), 0);
  }
  journal::UndoRecord changed = stored[3];
  changed.sidecars = {out() + "/R3/other.nfo"};
  qt::put_file(journal() + "/" + changed.id + ".json", journal::serialize_record(changed).value());
  {
    fs::ScopedSyscallFault opens(fs::Op::Open, EIO, 1'000'000, 1, journal() + "/");
    auto managed = journal::app_managed_paths_snapshot(journal());
    ASSERT_TRUE(managed);
    EXPECT_TRUE((*managed)->contains(out() + "/R3/other.nfo"));
    EXPECT_FALSE((*managed)->contains(out() + "/R3/Film 3.nfo"));
    EXPECT_EQ(opens.calls_seen(), 1);
  }
  ASSERT_TRUE(start_journal_warm(journal()));  // none runs now
  ASSERT_TRUE(wait_for_journal_warm(static_cast<int>(qt::default_deadline().count())));
}

}  // namespace
}  // namespace quillery::apply
