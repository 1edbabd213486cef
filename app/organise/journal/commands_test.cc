/*
 * Tests the journal commands mostly from the page's side: a command is looked up in a real
 * registry, run against a headless app with its own data directory, and judged by its JSON reply
 * and by the files left on disk. The fixture lays out a journal folder beside a source and a
 * target folder, and tests fill them by making original files and applying an item by hand, which
 * gives the record that an undo then consumes. Failures are brought about through scoped
 * replacements of the file system calls, which hold only while their object is alive. The last
 * test skips the registry and drives the batch undo directly, with file system calls made to fail.
 */
#include "app/organise/journal/commands.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::journal {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using testing::AppliedItem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Built on first use and then shared by the tests of this process. The registry is never deleted,
// so no destructor runs for it at exit. Sharing is possible because the commands take the app as
// an argument and the tests only look them up.
commands::Registry& journal_registry() {
  static commands::Registry* registry = [] {
    auto* r = new commands::Registry();
    register_journal_commands(*r);
    return r;
  }();
  return *registry;
}

// Gives each test a fresh app and an existing journal folder, so the commands here take the path
// of a journal that can be read. The tests without a folder therefore stand outside this fixture.
class JournalCommands : public ::testing::Test {
 protected:
  // Runs the command to its end and returns the reply as JSON. A refused command comes back as a
  // plain string beginning with "error: ", which is why failures are compared with strings below.
  json::OrderedValue call(std::string_view name, json::Value args = json::Value::object()) {
    return call_command(app_, journal_registry(), name, args);
  }
  // Puts the item's files in their original places first, since the apply moves them from there.
  // Afterwards the files are at their targets and the journal holds the returned record.
  UndoRecord applied(AppliedItem item) {
    testing::make_originals(item);
    return testing::apply_by_hand(journal_, item);
  }
  // A record lives in a file named by its id, and a complete undo deletes that file, so its
  // presence tells whether the record is still to be undone.
  bool record_kept(const UndoRecord& r) const {
    return path_exists(journal_ + "/" + r.id + ".json");
  }

  // Must stay the first member: the paths below are initialised from its data directory, and
  // members are initialised in the order they are declared.
  HeadlessApp app_;
  const std::string data_ = app_.data_dir().string();
  const std::string journal_ = data_ + "/undo";
  const std::string in_ = data_ + "/in";
  const std::string out_ = data_ + "/out";
  testing::LogCapture log_;
  void SetUp() override {
    std::filesystem::create_directories(journal_);
    std::filesystem::create_directories(in_);
    std::filesystem::create_directories(out_);
  }
};

// Pins the flag in both directions: the three commands that undo or clear must carry it, and the
// four others must not. A command missing from the registry stops the test before its pointer is
// used.
TEST(JournalCommandsRegistry, UndoAndClearingAreFileChanging) {
  for (const char* name : {"list_undo_records", "list_undo_history", "clear_undo_history",
                           "last_batch_id", "undo_apply", "undo_batch", "record_audit"}) {
    const commands::Command* command = journal_registry().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, commands::Mode::Async) << name;
    const std::string_view n = name;
    EXPECT_EQ(command->changes_files,
              n == "undo_apply" || n == "undo_batch" || n == "clear_undo_history")
        << name;
  }
}

// Without a data directory no journal folder can be named. The reads and the clearing then answer
// with their empty value, while the two undo commands refuse, as an undo that did nothing must not
// look like success.
TEST(JournalCommandsWithoutDataDir, AnswerEmptyOrRefuse) {
  HeadlessApp app(commands::testing::UnavailableDataDir{"no home"});
  auto call = [&](std::string_view name, json::Value args) {
    return json::write_compact(call_command(app, journal_registry(), name, args));
  };
  EXPECT_EQ(call("list_undo_records", json::Value::object()), "[]");
  // The whole text is compared, so the order of the keys and the presence of each count are pinned
  // as well. It is what a default history gives, with no journal read.
  EXPECT_EQ(
      call("list_undo_history", json::Value::object()),
      R"({"records":[],"health":{"unreadable_entries":0,"unreadable_records":0,"corrupt_records":0,"interrupted_operations":0,)"
      R"("interrupted_problems":[]},)"
      R"("stats":{"journal_entry_count":0,"max_records":5000},"recovery_statuses":[]})");
  EXPECT_EQ(call("clear_undo_history", json::Value::object()), "0");
  EXPECT_EQ(call("last_batch_id", {{"scannedKindId", "movie"}}), "null");
  EXPECT_EQ(call("undo_apply", {{"id", "x"}}), R"("error: undo journal directory unavailable")");
  EXPECT_EQ(call("undo_batch", {{"batchId", "b"}}),
            R"("error: undo journal directory unavailable")");
}

// The data directory exists here but holds no journal folder. The reads look for the folder before
// resolving it, so they answer as for an empty journal.
TEST(JournalCommandsBeforeAnyApply, ReadsCreateNoFolder) {
  HeadlessApp app;
  auto call = [&](std::string_view name, json::Value args) {
    return json::write_compact(call_command(app, journal_registry(), name, args));
  };
  EXPECT_EQ(call("list_undo_records", json::Value::object()), "[]");
  EXPECT_THAT(call("list_undo_history", json::Value::object()), HasSubstr(R"("records":[])"));
  EXPECT_EQ(call("last_batch_id", {{"scannedKindId", "movie"}}), "null");
  // Checked after the three reads, since any one of them could have made the folder.
  EXPECT_FALSE(path_exists(app.data_dir().string() + "/undo"));
}

TEST_F(JournalCommands, UndoApplyRestoresAndDeletesTheRecord) {
  // A well-formed id with no file is reported as not found, whereas the malformed id below is an
  // error of the load itself. The two messages must stay distinct.
  EXPECT_EQ(call("undo_apply", {{"id", "1709210096789-00000001-000000ff"}}),
            "error: undo record not found: 1709210096789-00000001-000000ff");
  // An id from the page is never made into a path unless it is a record id.
  EXPECT_EQ(call("undo_apply", {{"id", "../settings"}}),
            "error: invalid undo record id: \"../settings\"");
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  UndoRecord r = applied(item);
  EXPECT_EQ(call("list_undo_records")[0]["id"], r.id);
  EXPECT_EQ(call("list_undo_history")["recovery_statuses"][0]["state"], "ready");

  // A complete undo has three effects, all checked below: the video is back with its contents, the
  // record is gone, and the folder the apply had created is removed.
  json::OrderedValue report = call("undo_apply", {{"id", r.id}});
  EXPECT_EQ(report["fully_undone"], true) << report.dump();
  EXPECT_EQ(report["restored_videos"], json::OrderedValue::array({item.videos[0].first}));
  EXPECT_EQ(file_contents(item.videos[0].first), testing::video_contents(item.videos[0].first));
  EXPECT_FALSE(record_kept(r));
  EXPECT_FALSE(path_exists(item.created_dirs[0]));
  EXPECT_TRUE(app_.events().empty());  // a rename on one volume copies nothing
}

TEST_F(JournalCommands, UndoApplyFallsBackToSafeMovesWhenSettingsAreUnreadable) {
  // Settings that cannot be parsed yield no fast-undo folders and one warning, not a failed
  // command. For a single undo nothing stands between the file name and the comma in that warning;
  // a batch undo adds " for batch undo" there.
  put_file(data_ + "/settings.json", "{not json");
  UndoRecord r = applied(testing::movie_item(in_, out_, "Heat"));
  json::OrderedValue report = call("undo_apply", {{"id", r.id}});
  EXPECT_EQ(report["fully_undone"], true) << report.dump();
  EXPECT_THAT(log_.matching("failed to load settings.json, falling back to safe undo: "),
              ::testing::SizeIs(1));
}

TEST_F(JournalCommands, UndoApplyFailsWhenTheRecordCannotBeDeleted) {
  UndoRecord r = applied(testing::movie_item(in_, out_, "Heat"));
  // The fault is tied to the record's file name, so other removals during the undo still work and
  // only the last step, deleting the record, fails.
  fs::ScopedSyscallFault fault(fs::Op::Unlink, EIO, 1, 1, r.id + ".json");
  EXPECT_EQ(call("undo_apply", {{"id", r.id}}),
            "error: delete journal record after successful undo failed: delete undo record "
            "failed: remove " +
                journal_ + "/" + r.id + ".json: Input/output error");
}

// Copying back across volumes sends "undo-progress" events, throttled, the
// last one complete.
TEST_F(JournalCommands, UndoApplyReportsCopyProgress) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  UndoRecord r = applied(item);
  const std::uint64_t size = testing::video_contents(item.videos[0].first).size();
  {
    // Hard links fail as they do between two volumes, which forces the move back to copy the video
    // even though all folders are on one volume. The fault ends with this block.
    fs::ScopedSyscallFault xdev(fs::Op::Link, EXDEV, 1, -1);
    EXPECT_EQ(call("undo_apply", {{"id", r.id}})["fully_undone"], true);
  }
  auto events = app_.events();
  ASSERT_FALSE(events.empty());
  // The first report is sent because none was sent before, partial ones within 100 ms of the last
  // sent are dropped, and one with copied equal to total is always sent. A copy this short is thus
  // expected to give one or two events.
  EXPECT_LE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.event, "undo-progress");
  EXPECT_EQ(json::write_compact(events.back().payload),
            fmt::format(R"({{"copied":{},"total":{}}})", size, size));
}

// Applies three records in one batch, so the newest is the last of the list: reply item 0 is
// records[2] and item 1 is records[1].
TEST_F(JournalCommands, BatchUndoGoesNewestFirstAndStops) {
  EXPECT_EQ(call("undo_batch", {{"batchId", "batch-x"}}),
            "error: no records found for batch_id: batch-x");
  std::vector<UndoRecord> records;
  std::vector<AppliedItem> items;
  for (const char* title : {"Alien", "Brazil", "Casino"}) {
    AppliedItem item = testing::movie_item(in_, out_, title);
    item.batch_id = "batch-1";
    items.push_back(item);
    records.push_back(applied(item));
  }
  // The newest batch is looked up per kind: the movies answer with their batch, and a kind with no
  // record answers null.
  EXPECT_EQ(call("last_batch_id", {{"scannedKindId", "movie"}}), "batch-1");
  EXPECT_EQ(call("last_batch_id", {{"scannedKindId", "tv_episode"}}), nullptr);

  // The middle record's original place is taken: the newest is undone, the
  // middle one partly, the oldest not at all.
  put_file(items[1].videos[0].first, "occupant");
  json::OrderedValue report = call("undo_batch", {{"batchId", "batch-1"}});
  EXPECT_EQ(report["fully_undone"], false);
  ASSERT_EQ(report["items"].size(), 2u) << report.dump();
  EXPECT_EQ(report["items"][0]["record_id"], records[2].id);
  EXPECT_EQ(report["items"][0]["report"]["fully_undone"], true);
  // The outcome says only that the undo ran and gave a report. Whether everything was restored is
  // told by the report's own fully_undone, which is false here and stops the batch before
  // records[0].
  EXPECT_EQ(report["items"][1]["outcome"], "undone");
  EXPECT_EQ(report["items"][1]["report"]["fully_undone"], false);
  EXPECT_TRUE(record_kept(records[0]));
  EXPECT_TRUE(path_exists(items[0].videos[0].second));

  std::filesystem::remove(items[1].videos[0].first);
  // The second run finds two records, not three: Casino's was deleted when it was fully undone.
  // With the occupant gone, Brazil is finished and Alien follows.
  report = call("undo_batch", {{"batchId", "batch-1"}});
  EXPECT_EQ(report["fully_undone"], true) << report.dump();
  EXPECT_EQ(report["items"].size(), 2u);
  EXPECT_EQ(call("list_undo_records"), json::OrderedValue::array());
}

// An error from undoing one record does not become the error of the command. It ends the batch as
// a failed item, so the page still learns which record it was and what was done before it.
TEST_F(JournalCommands, BatchUndoReportsAnEngineFailureAsAnItem) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  item.batch_id = "batch-2";
  UndoRecord r = applied(item);
  fs::ScopedSyscallFault fault(fs::Op::Unlink, EIO, 1, 1, r.id + ".json");
  // Compared as text to show that a failed item carries a title and a reason in place of a report.
  // The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(
      json::write_compact(call("undo_batch", {{"batchId", "batch-2"}})),
      fmt::format(R"({{"batch_id":"batch-2","fully_undone":false,"items":[{{"outcome":"failed",)"
                  R"("record_id":"{}","candidate_title":"Heat","reason":"delete journal record )"
                  R"(after successful undo failed: delete undo record failed: remove {}/{}.json: )"
                  R"(Input/output error"}}]}})",
                  r.id, journal_, r.id));
  EXPECT_THAT(log_.matching("undo_batch: journal::undo_with_options errored on " + r.id),
              ::testing::SizeIs(1));
}

// A record file that cannot be read may belong to the batch: nothing is
// undone rather than the batch reported complete without it.
TEST_F(JournalCommands, BatchWithAnUnreadableRecordIsRefused) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  item.batch_id = "batch-4";
  UndoRecord r = applied(item);
  // The name has the form of a record id while the content is no JSON. The strict reading fails on
  // it before the batch's records are picked out, so the good record is not begun either.
  const std::string broken = journal_ + "/9999999999999-00000001-00000000.json";
  put_file(broken, "{unreadable");
  // Only the start is compared, as the rest of the message is the parser's own wording.
  EXPECT_THAT(json::write_compact(call("undo_batch", {{"batchId", "batch-4"}})),
              ::testing::StartsWith("\"error: parse undo record (strict) " + broken + " failed: "));
  EXPECT_TRUE(record_kept(r));
  EXPECT_TRUE(path_exists(item.videos[0].second));
}

// Quits while the newest record of a batch is moving its video back.
const std::string* g_quit_on = nullptr;
// The replaced system calls below capture nothing, so the path to wait for reaches them through
// the global. A null pointer means no quit, and the path must match exactly.
void quit_on(const char* from) {
  if (g_quit_on != nullptr && *g_quit_on == from) refuse_new_intents();
}

// A quit during a batch undo: the record inside its change is undone
// completely, no further record begins, and the reply says so.
TEST_F(JournalCommands, AQuitDuringABatchUndoBeginsNoFurtherRecord) {
  std::vector<UndoRecord> records;
  std::vector<AppliedItem> items;
  for (const char* title : {"Alien", "Brazil"}) {
    AppliedItem item = testing::movie_item(in_, out_, title);
    item.batch_id = "batch-q";
    items.push_back(item);
    records.push_back(applied(item));
  }
  // Starts from the default calls, so everything but the two replaced below behaves as usual.
  fs::Syscalls table = fs::default_syscalls();
  // Both link and renameat2 are watched, so the quit happens whichever of them moves the video. It
  // is set before the real call goes through, that is, while the record's undo is already under
  // way.
  table.link = [](const char* from, const char* to) {
    quit_on(from);
    return fs::default_syscalls().link(from, to);
  };
  table.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    quit_on(from);
    return fs::default_syscalls().renameat2(from_dir, from, to_dir, to, flags);
  };
  json::OrderedValue report;
  {
    fs::ScopedSyscalls seam(table);
    // Brazil is the newest record and so the first undone. Its video's applied place is the source
    // of the move back, which is the path the replaced calls see as from.
    g_quit_on = &items[1].videos[0].second;
    report = call("undo_batch", {{"batchId", "batch-q"}});
    g_quit_on = nullptr;
  }
  // The quit state belongs to the whole process. It is read and then reset before the first
  // ASSERT, because a failing ASSERT leaves the test at once and later tests would still find the
  // journal refusing new changes.
  const bool quit = quitting();
  allow_new_intents_for_tests();
  ASSERT_TRUE(quit);
  EXPECT_EQ(report["fully_undone"], false);
  ASSERT_EQ(report["items"].size(), 2u) << report.dump();
  EXPECT_EQ(report["items"][0]["record_id"], records[1].id);
  EXPECT_EQ(report["items"][0]["report"]["fully_undone"], true);
  // Alien's item is added by the check at the head of the batch loop, before its undo is called.
  // It therefore holds the quitting message and no report, and its files and record are untouched.
  EXPECT_EQ(json::write_compact(report["items"][1]),
            fmt::format(R"({{"outcome":"failed","record_id":"{}","candidate_title":"Alien",)"
                        R"("reason":"{}"}})",
                        records[0].id, kQuittingMessage));
  EXPECT_FALSE(record_kept(records[1]));
  EXPECT_TRUE(path_exists(items[1].videos[0].first));
  EXPECT_TRUE(record_kept(records[0]));
  EXPECT_TRUE(path_exists(items[0].videos[0].second));
  EXPECT_FALSE(path_exists(items[0].videos[0].first));
}

TEST_F(JournalCommands, ClearingReportsTheCount) {
  applied(testing::movie_item(in_, out_, "Heat"));
  applied(testing::movie_item(in_, out_, "Ronin"));
  // The reply is the bare number of records cleared, not an object.
  EXPECT_EQ(call("clear_undo_history"), 2);
  EXPECT_EQ(call("list_undo_records"), json::OrderedValue::array());
}

TEST_F(JournalCommands, HistoryWithALimitSendsTheNewestRecordsAndTheWholeJournalsCounts) {
  std::vector<UndoRecord> records;
  for (const char* title : {"Alien", "Brazil", "Casino"}) {
    records.push_back(applied(testing::movie_item(in_, out_, title)));
  }
  // A file that is no record adds to the counts but not to the records: three records and this one
  // give a journal_entry_count of 4 and one corrupt record.
  put_file(journal_ + "/broken.json", "{");
  const json::OrderedValue whole = call("list_undo_history");
  // Covers none, some, exactly all and more than all: the kept counts are 0, 2, 3 and 3. A limit
  // of 0 is a given limit and must not be taken for no limit.
  for (std::uint64_t limit : {0u, 2u, 3u, 10u}) {
    const json::OrderedValue some = call("list_undo_history", {{"limit", limit}});
    const std::size_t kept = std::min<std::size_t>(limit, 3);
    ASSERT_EQ(some["records"].size(), kept) << limit;
    ASSERT_EQ(some["recovery_statuses"].size(), kept) << limit;
    for (std::size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(some["records"][i], whole["records"][i]) << limit;
      EXPECT_EQ(some["recovery_statuses"][i], whole["recovery_statuses"][i]) << limit;
    }
    // Health and stats must not shrink with the limit, so even a reply without records tells of
    // the broken file.
    EXPECT_EQ(some["health"], whole["health"]) << limit;
    EXPECT_EQ(some["stats"], whole["stats"]) << limit;
  }
  EXPECT_EQ(whole["records"][0]["id"], records[2].id);
  EXPECT_EQ(whole["health"]["corrupt_records"], 1);
  EXPECT_EQ(whole["stats"]["journal_entry_count"], 4);
  // No limit and a null limit are the whole history; a limit that is no count is refused.
  EXPECT_EQ(call("list_undo_history", {{"limit", nullptr}}), whole);
  // A negative number and a string both fail when the argument is read, before the journal is
  // looked at, and the message names the argument.
  EXPECT_THAT(call("list_undo_history", {{"limit", -1}}).dump(), HasSubstr("limit"));
  EXPECT_THAT(call("list_undo_history", {{"limit", "2"}}).dump(), HasSubstr("limit"));
}

// The history since the newest record a reader holds: the newer records in
// full, every record's id and tag (a record written again gets a new tag),
// and the rest as a whole reading gives it.
TEST_F(JournalCommands, HistorySinceSendsTheNewerRecordsAndTagsEveryRecord) {
  // The fixture has made the journal folder, so this empty order comes from the reading of the
  // folder and not from the branch for a missing one, which adds the key itself.
  EXPECT_EQ(call("list_undo_history", {{"since", ""}})["order"], json::OrderedValue::array());
  std::vector<UndoRecord> records;
  for (const char* title : {"Alien", "Brazil", "Casino"}) {
    records.push_back(applied(testing::movie_item(in_, out_, title)));
  }
  const json::OrderedValue whole = call("list_undo_history");
  const json::OrderedValue all = call("list_undo_history", {{"since", ""}});
  EXPECT_EQ(all["records"], whole["records"]);
  for (const char* key : {"health", "stats"}) EXPECT_EQ(all[key], whole[key]) << key;
  // Only statuses that are not ready are sent: these three are.
  EXPECT_EQ(whole["recovery_statuses"].size(), 3u);
  EXPECT_EQ(all["recovery_statuses"], json::OrderedValue::array());
  ASSERT_EQ(all["order"].size(), 3u);
  // Each entry of the order is a pair of id and tag, in the same newest-first order as the
  // records.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all["order"][i][0], whole["records"][i]["id"]);

  const UndoRecord newest = applied(testing::movie_item(in_, out_, "Dune"));
  // Rewrites Alien, the oldest record. It is older than the id given as since, so it is not sent
  // in full, and only its new tag tells the reader that its copy is out of date.
  ASSERT_TRUE(add_created_dirs_to_record(journal_, records[0].id, {out_ + "/Extra"}));
  const json::OrderedValue since = call("list_undo_history", {{"since", records[2].id}});
  ASSERT_EQ(since["records"].size(), 1u);
  EXPECT_EQ(since["records"][0], call("list_undo_history")["records"][0]);
  EXPECT_EQ(since["records"][0]["id"], newest.id);
  // A video gone from where the apply put it: that record's status is sent.
  ASSERT_TRUE(std::filesystem::remove(newest.video_renames[0].second));
  // No record is newer than this id, yet the status is sent: a status depends on the files on
  // disk, which can change without the record being written.
  const json::OrderedValue blocked = call("list_undo_history", {{"since", newest.id}});
  ASSERT_EQ(blocked["recovery_statuses"].size(), 1u);
  EXPECT_EQ(blocked["recovery_statuses"][0], call("list_undo_history")["recovery_statuses"][0]);
  EXPECT_EQ(blocked["recovery_statuses"][0]["state"], "blocked");
  ASSERT_EQ(since["order"].size(), 4u);
  EXPECT_EQ(since["order"][0][0], newest.id);
  // Casino and Brazil stand as they were read; Alien was written again.
  EXPECT_EQ(since["order"][1], all["order"][0]);
  EXPECT_EQ(since["order"][2], all["order"][1]);
  EXPECT_EQ(since["order"][3][0], records[0].id);
  // Alien is last in both orders, but Dune's arrival moved it from index 2 to index 3, hence the
  // different indexes.
  EXPECT_NE(since["order"][3][1], all["order"][2][1]);

  // Brazil's record copied under another name, and changed: its id stays in
  // the order once, with the tag of the file its id names.
  std::string copied = *fs::read_file(journal_ + "/" + records[1].id + ".json", 1 << 20);
  // Turns each "Brazil" into "Brazjl": the letter at offset 4 is the i. The changed word no longer
  // matches, which is what ends the loop, and the length stays the same.
  for (std::size_t at; (at = copied.find("Brazil")) != std::string::npos;) copied[at + 4] = 'j';
  put_file(journal_ + "/copy of a record.json", copied);
  const json::OrderedValue with_copy = call("list_undo_history", {{"since", newest.id}});
  // Four entries and not five: the copy carries Brazil's id inside but lies under a name that is
  // not that id, so it adds no entry and does not replace the tag.
  ASSERT_EQ(with_copy["order"].size(), 4u) << with_copy["order"].dump();
  EXPECT_EQ(with_copy["order"][2], since["order"][2]);

  EXPECT_THAT(call("list_undo_history", {{"since", ""}, {"limit", 2}}).dump(),
              HasSubstr("limit and since cannot be given together"));
  EXPECT_THAT(call("list_undo_history", {{"since", 3}}).dump(), HasSubstr("since"));
}

// A batch of a movie and an episode applied by hand, undone with every seam
// call failing in turn, on one volume and across volumes.
TEST_F(JournalCommands, BatchUndoFaultCampaign) {
  std::string why;
  // A second volume may not be available. The run across volumes is then skipped with a note,
  // while the run on one volume still takes place.
  auto volume = quillery::testing::SecondVolume::create(data_, &why);
  if (!volume) std::cerr << "across volumes skipped: " << why << "\n";
  for (bool across : {false, true}) {
    if (across && !volume) continue;
    SCOPED_TRACE(across);
    // With the targets on the other volume, undoing must copy the files back instead of renaming
    // them.
    const std::string out = across ? volume->dir() + "/out" : out_;
    AppliedItem movie = testing::movie_item(in_, out, "Heat");
    AppliedItem episode = testing::episode_item(in_, out, "Show");
    // An inode differs each time the tree is made: records as written before.
    movie.video_identities = episode.video_identities = false;
    movie.batch_id = episode.batch_id = "batch-3";
    quillery::testing::FaultCampaign campaign;
    campaign.roots = {data_};
    if (across) campaign.roots.push_back(volume->dir());
    campaign.after_failure = quillery::testing::AfterFailure::Resumable;
    campaign.allow_leftover_empty_dirs = true;
    auto originals = [&] {
      for (const std::string& dir : {journal_, in_, out}) std::filesystem::create_directories(dir);
      testing::make_originals(movie);
      testing::make_originals(episode);
    };
    // Emptied first so that nothing left by the previous pass gets into the snapshot. The snapshot
    // shows the originals in place and a journal folder without records, which is what a complete
    // undo must lead back to.
    quillery::testing::empty_roots(campaign.roots);
    originals();
    campaign.expected = quillery::testing::snapshot_tree(campaign.roots);
    // Rebuilds the applied state from scratch. The ids are fixed so that the record files have the
    // same names however often this is called.
    campaign.prepare = [&] {
      originals();
      testing::apply_by_hand(journal_, movie, "1709210096789-00000001-00000001");
      testing::apply_by_hand(journal_, episode, "1709210096789-00000001-00000002");
    };
    // Complete when the batch reports so, or when none of it is left (a run
    // that undid everything but failed to delete the last record file ends
    // in an error item; its retry finds no record of the batch).
    campaign.operation = [&] {
      // Calls the body of the command directly with no fast-undo folders, so no settings file is
      // read and the failing calls fall on the undo itself.
      auto report = undo_batch_inner(journal_, "batch-3", {});
      if (!report) return report.error().message() == "no records found for batch_id: batch-3";
      return report->fully_undone;
    };
    quillery::testing::CampaignReport report = quillery::testing::run_fault_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary();
    // Guards against a campaign that proves nothing: more than ten runs must really have met a
    // failure, or an empty list of problems would mean little.
    EXPECT_GT(report.failed_runs, 10);
  }
}

}  // namespace
}  // namespace quillery::journal
