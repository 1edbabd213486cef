#include "app/organise/journal/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/journal/change_notices.h"
#include "app/organise/journal/record_cache.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/timing/deadline.h"

namespace quillery::journal {
namespace {

namespace qt = quillery::testing;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

UndoRecord make(std::string id, std::optional<std::string> batch = {},
                std::optional<std::string> kind = {}) {
  UndoRecord r;
  r.id = std::move(id);
  r.applied_at = "2024-02-29T12:34:56Z";
  r.provider_id = "tmdb";
  r.provider_name = "TMDB";
  r.candidate_title = "Title " + r.id;
  r.base_name = "Base";
  r.batch_id = std::move(batch);
  r.scanned_kind_id = std::move(kind);
  r.sidecar_ref_schema_version = 1;
  return r;
}

std::vector<std::string> ids(const std::vector<UndoRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

class Listing : public ::testing::Test {
 protected:
  void write(const UndoRecord& r) { testing::write_record_file(dir_, r); }
  ScopedTempDir temp_{"quillery-listing"};
  const std::string& dir_ = temp_.dir();
};

TEST_F(Listing, EmptyOrMissingJournalGivesAnEmptyHistory) {
  const std::string empty =
      R"({"records":[],"health":{"unreadable_entries":0,"unreadable_records":0,"corrupt_records":0,"interrupted_operations":0,)"
      R"("interrupted_problems":[]},)"
      R"("stats":{"journal_entry_count":0,"max_records":5000},"recovery_statuses":[]})";
  for (const std::string& dir : {dir_, temp_.path("gone")}) {
    auto history = list_records_with_health(dir);
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(json::write_compact(*history_to_json(*history)), empty);
    EXPECT_TRUE(list_records_strict(dir)->empty());
    EXPECT_EQ(*clear_records(dir), 0u);
  }
}

TEST_F(Listing, TolerantReadingCountsWhatItSkips) {
  // Every listing here opens and reads the folder, whose failures it counts.
  const ScopedNoChangeNoticesForTesting every_listing_reads_the_folder;
  write(make("1700000000000-00000001-00000002"));
  write(make("1700000000000-00000001-0000000a"));
  put_file(temp_.path("1700000000001-00000001-00000000.json"), "{not json");
  std::filesystem::create_directory(temp_.path("folder.json"));
  put_file(temp_.path(".tmp.1700000000002-00000001-00000000.json"), "{");
  put_file(temp_.path(".hidden.json"), "{");
  put_file(temp_.path("notes.txt"), "x");
  // A FIFO named like a record, with no writer: an unreadable record, not
  // a reading that waits for one.
  const std::string fifo = temp_.path("1700000000003-00000001-00000000.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // On a thread of its own, so a reading that waits fails here instead of
  // holding the test (the thread is then left behind).
  auto reading = std::make_shared<std::packaged_task<Result<UndoHistory>()>>(
      [dir = dir_] { return list_records_with_health(dir); });
  auto answered = reading->get_future();
  std::thread([reading] { (*reading)(); }).detach();
  ASSERT_EQ(answered.wait_for(qt::default_deadline()), std::future_status::ready)
      << "the listing waits on the FIFO";
  auto history = answered.get();
  ASSERT_TRUE(history.has_value());
  EXPECT_THAT(ids(history->records),
              ElementsAre("1700000000000-00000001-0000000a", "1700000000000-00000001-00000002"));
  EXPECT_EQ(history->health.corrupt_records, 1u);
  EXPECT_EQ(history->health.unreadable_records, 2u);
  EXPECT_EQ(history->health.unreadable_entries, 0u);
  EXPECT_EQ(history->stats.journal_entry_count, 5u);
  EXPECT_EQ(history->recovery_statuses.size(), 2u);
  EXPECT_FALSE(last_batch_id(dir_, std::nullopt)->has_value());
  EXPECT_EQ(::unlink(fifo.c_str()), 0);

  {
    fs::ScopedSyscallFault fault(fs::Op::Readdir, EIO);
    auto failed_listing = list_records_with_health(dir_);
    ASSERT_TRUE(failed_listing.has_value());
    EXPECT_EQ(failed_listing->health.unreadable_entries, 1u);
  }
  {
    fs::ScopedSyscallFault fault(fs::Op::Opendir, EACCES);
    EXPECT_EQ(list_records_with_health(dir_).error().message(),
              "read undo journal dir failed: open directory " + dir_ + ": Permission denied");
  }

  // The strict reading refuses the corrupt record (or the folder), naming it.
  auto strict = list_records_strict(dir_);
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(
      strict.error().message(),
      ::testing::AnyOf(
          ::testing::StartsWith("parse undo record (strict) " +
                                temp_.path("1700000000001-00000001-00000000.json") + " failed: "),
          ::testing::StartsWith("read undo record (strict) " + temp_.path("folder.json") +
                                " failed: ")));
  EXPECT_FALSE(collect_app_managed_paths(dir_).has_value());
  std::filesystem::remove(temp_.path("folder.json"));
  EXPECT_THAT(
      list_records_strict(dir_).error().message(),
      ::testing::StartsWith("parse undo record (strict) " +
                            temp_.path("1700000000001-00000001-00000000.json") + " failed: "));

  // Clearing removes record files only, and counts them.
  EXPECT_EQ(*clear_records(dir_), 3u);
  EXPECT_THAT(
      quillery::testing::dir_names(dir_),
      ElementsAre(".hidden.json", ".tmp.1700000000002-00000001-00000000.json", "notes.txt"));
}

// What start-up settling left open: the lines noted for the folder (however
// its path is spelt) are shown, and the operations noted beyond its intents
// add to those of the dead intents it holds; another folder shows none.
TEST_F(Listing, TheHealthShowsWhatStartUpLeftUnsettled) {
  put_file(temp_.path(".intent.1700000000000-7ffffff0-00000001"), "{not an intent");
  note_unsettled_at_start(dir_, {"first line"});
  note_unsettled_at_start(dir_ + "//", {"second line"}, 2);
  auto history = list_records_with_health(dir_);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->health.interrupted_operations, 3u);
  EXPECT_THAT(history->health.interrupted_problems, ElementsAre("first line", "second line"));
  EXPECT_THAT(
      json::write_compact(*history_to_json(*history)),
      ::testing::HasSubstr(
          R"("interrupted_operations":3,"interrupted_problems":["first line","second line"])"));

  const std::string other = temp_.path("other");
  std::filesystem::create_directory(other);
  EXPECT_EQ(list_records_with_health(other)->health.interrupted_operations, 0u);
  EXPECT_THAT(list_records_with_health(other)->health.interrupted_problems, ::testing::IsEmpty());
  forget_unsettled_at_start(dir_);
  EXPECT_EQ(list_records_with_health(dir_)->health.interrupted_operations, 1u);
}

TEST_F(Listing, ClearingStopsAtAFailedRemoval) {
  write(make("a1"));
  fs::ScopedSyscallFault fault(fs::Op::Unlink, EIO);
  EXPECT_EQ(clear_records(dir_).error().message(),
            "delete undo journal record \"" + temp_.path("a1.json") + "\" failed: remove " +
                temp_.path("a1.json") + ": Input/output error");
}

TEST_F(Listing, SidecarSetsCompareAsPaths) {
  UndoRecord a = make("1");
  a.sidecars = {"/out/Heat/Heat.nfo", "/out/Heat/poster.jpg"};
  UndoRecord b = make("2");
  b.sidecars = {"/out//Heat/Heat.nfo/"};
  b.depends_on_sidecars = {"/out/./Heat/fanart.jpg"};
  write(a);
  write(b);
  auto managed = collect_app_managed_paths(dir_);
  ASSERT_TRUE(managed.has_value());
  EXPECT_EQ(managed->size(), 3u);
  EXPECT_EQ(managed->count("/out/Heat/fanart.jpg"), 1u);
  auto others = collect_still_referenced_paths(dir_, {"1"});
  EXPECT_THAT(*others, UnorderedElementsAre("/out//Heat/Heat.nfo/", "/out/./Heat/fanart.jpg"));
  EXPECT_EQ(others->count("/out/Heat/poster.jpg"), 0u);
}

// Which listed files still hold what the program wrote: by the identities
// of the records that list them, and for records older than identities by
// their listing alone.
TEST_F(Listing, AListedFileIsTheProgramsOnlyWhileItHoldsWhatWasWritten) {
  ScopedTempDir lib{"quillery-listing-lib"};
  auto at = [&](const std::string& name) { return lib.path(name); };
  struct Case {
    const char* file;
    const char* bytes;  // on disk; null: nothing there
    // What the record that lists it knows: "old" (a record older than
    // identities, with or without its schema version), "same"/"other" (an
    // identity of these bytes or of others), "unmatchable", "none" (a record
    // holding identities, but none for it).
    std::vector<std::string> listed_by;
    bool programs;
  };
  const Case cases[] = {
      {"old.jpg", "user's or not", {"old"}, true},
      {"versioned-old.jpg", "user's or not", {"versioned-old"}, true},
      {"same.jpg", "written", {"same"}, true},
      {"changed.jpg", "the user's own", {"same"}, false},
      {"one-of-two.jpg", "written", {"other", "same"}, true},
      {"unmatchable.jpg", "the user's own", {"unmatchable"}, false},
      {"newer-without.jpg", "written", {"old", "none"}, false},
      {"kept-old.jpg", "written", {"old", "unmatchable"}, false},
      {"gone.jpg", nullptr, {"same"}, false},
      {"unlisted.jpg", "written", {}, false},
  };
  std::vector<std::string> paths;
  int next = 1;
  for (const Case& c : cases) {
    const std::string path = at(c.file);
    paths.push_back(path);
    if (c.bytes != nullptr) put_file(path, c.bytes);
    for (const std::string& knows : c.listed_by) {
      UndoRecord r = make(std::to_string(next++));
      // Half of them keep the file rather than create it.
      (next % 2 == 0 ? r.sidecars : r.depends_on_sidecars).push_back(path);
      if (knows == "old") {
        r.sidecar_ref_schema_version.reset();
      } else if (knows == "same") {
        r.sidecar_identities.push_back(identify_sidecar_bytes(path, std::string("written")));
      } else if (knows == "other") {
        r.sidecar_identities.push_back(identify_sidecar_bytes(path, std::string("earlier")));
      } else if (knows == "unmatchable") {
        r.sidecar_identities.push_back(unmatchable_identity(path));
      } else if (knows == "none") {
        r.sidecar_identities.push_back(identify_sidecar_bytes(at("another.nfo"), std::string("x")));
      }
      write(r);
    }
  }
  auto programs = paths_still_written_by_program(dir_, paths);
  ASSERT_TRUE(programs) << programs.error().chain();
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(programs->count(paths[i]) != 0, cases[i].programs) << cases[i].file;
  // Another spelling of a path is the same path.
  EXPECT_EQ(paths_still_written_by_program(dir_, {lib.dir() + "//same.jpg"})->size(), 1u);

  // Nothing is told from a journal that cannot be read whole.
  put_file(dir_ + "/broken.json", "{");
  EXPECT_FALSE(paths_still_written_by_program(dir_, paths));
}

TEST_F(Listing, RecoveryStatusFromTheDisk) {
  const std::string here = temp_.path("here"), also = temp_.path("also"), gone = temp_.path("gone"),
                    gone2 = temp_.path("gone2");
  put_file(here, "v");
  put_file(also, "v");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames;  // original, applied
    std::string json;
  };
  const Case cases[] = {
      {"no videos",
       {},
       R"({"id":"r","state":"ready","reason":null,"missing_known_locations":0,"occupied_original_paths":0,"already_restored_paths":0})"},
      {"movable",
       {{gone, here}},
       R"({"id":"r","state":"ready","reason":null,"missing_known_locations":0,"occupied_original_paths":0,"already_restored_paths":0})"},
      {"occupied",
       {{also, here}},
       R"({"id":"r","state":"blocked","reason":"1 original path(s) are already occupied","missing_known_locations":0,"occupied_original_paths":1,"already_restored_paths":0})"},
      {"occupied and missing",
       {{also, here}, {gone, gone2}},
       R"({"id":"r","state":"blocked","reason":"1 video file(s) are at neither the applied path nor the original path; 1 original path(s) are already occupied","missing_known_locations":1,"occupied_original_paths":1,"already_restored_paths":0})"},
      {"all restored",
       {{here, gone}, {also, gone2}},
       R"({"id":"r","state":"partial","reason":"2 video file(s) are already back at the original path; undo can still clean up sidecars","missing_known_locations":0,"occupied_original_paths":0,"already_restored_paths":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndoRecord r = make("r");
    r.video_renames = c.renames;
    UndoHistory history;
    history.recovery_statuses = {recovery_status_for_record(r)};
    const std::string text = json::write_compact(*history_to_json(history));
    EXPECT_NE(text.find(c.json), std::string::npos) << text;
  }
}

// The history's reply text is the history written whole, whether each
// record's text was kept from an earlier reading or written now, and for
// the newest few records too.
TEST_F(Listing, HistoryReplyTextIsTheHistoryWrittenWhole) {
  put_file(temp_.path("in/a.mkv"), "video");
  UndoRecord a = make("0001", "batch-a", "movie");
  a.video_renames = {{temp_.path("in/a.mkv"), temp_.path("lib/a.mkv")}};
  UndoRecord b = make("0002");
  b.candidate_title = "Am\xc3\xa9lie \"quoted\"\n";
  b.sidecars = {temp_.path("lib/B/B.nfo"), temp_.path("lib/B/poster.jpg")};
  write(a);
  write(b);
  write(make("0003", "batch-a", "movie"));
  put_file(temp_.path("0000.json"), "{ not a record");
  const auto expected = [&](std::optional<std::size_t> limit) {
    UndoHistory history = *list_records_with_health(dir_);
    if (limit && *limit < history.records.size()) {
      history.records.resize(*limit);
      history.recovery_statuses.resize(*limit);
    }
    return json::write_compact(*history_to_json(history));
  };
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading);
    EXPECT_EQ(*history_reply_text(dir_, std::nullopt), expected(std::nullopt));
    for (std::size_t limit : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(*history_reply_text(dir_, limit), expected(limit));
    }
  }
  EXPECT_NE(expected(std::nullopt).find(R"("corrupt_records":1)"), std::string::npos);

  // A record file written again with other content is read and written anew.
  UndoRecord renamed = b;
  renamed.candidate_title = "Another title, longer than the first";
  write(renamed);
  const std::string after = *history_reply_text(dir_, std::nullopt);
  EXPECT_EQ(after, expected(std::nullopt));
  EXPECT_NE(after.find("Another title, longer than the first"), std::string::npos);
  EXPECT_EQ(after.find("quoted"), std::string::npos);
}

// A long journal's recovery statuses are found on several threads: each
// stays the one of its own record, in the records' order, ready or not.
TEST_F(Listing, ALongJournalsStatusesAreEachRecordsOwnInOrder) {
  const std::size_t n = 1300;
  for (std::size_t i = 0; i < n; ++i) {
    UndoRecord r = make(fmt::format("{:04}", i));
    const std::string original = temp_.path(fmt::format("in/{}.mkv", i));
    const std::string applied = temp_.path(fmt::format("lib/{}.mkv", i));
    r.video_renames = {{original, applied}};
    if (i % 3 != 1) put_file(applied, "video");   // 1: at neither place
    if (i % 3 == 2) put_file(original, "video");  // 2: both places taken
    write(r);
  }
  UndoHistory history = *list_records_with_health(dir_);
  ASSERT_EQ(history.recovery_statuses.size(), n);
  EXPECT_EQ(*history_reply_text(dir_, std::nullopt), json::write_compact(*history_to_json(history)));

  json::Value changes = *json::parse(*history_changes_text(dir_, ""));
  std::vector<std::string> expected;
  for (const UndoRecoveryStatus& status : history.recovery_statuses)
    if (status.state != UndoRecoveryState::Ready) expected.push_back(status.id);
  std::vector<std::string> sent;
  for (const json::Value& status : changes["recovery_statuses"])
    sent.push_back(status["id"].get<std::string>());
  EXPECT_EQ(expected.size(), 2 * n / 3);
  EXPECT_EQ(sent, expected);
}

TEST_F(Listing, BatchesNewestFirstAndByKind) {
  write(make("0001", "batch-a", "movie"));
  write(make("0002", "batch-b", "tv_episode"));
  write(make("0003", "batch-a", "movie"));
  write(make("0004", "batch-c", std::nullopt));
  write(make("0005"));  // newest, no batch
  EXPECT_EQ(**last_batch_id(dir_, std::nullopt), "batch-c");
  EXPECT_EQ(**last_batch_id(dir_, std::string("movie")), "batch-c");  // no kind matches all
  std::filesystem::remove(temp_.path("0004.json"));
  EXPECT_EQ(**last_batch_id(dir_, std::string("movie")), "batch-a");
  EXPECT_EQ(**last_batch_id(dir_, std::string("tv_episode")), "batch-b");
  EXPECT_FALSE(last_batch_id(dir_, std::string("anime"))->has_value());
  EXPECT_THAT(ids(*list_records_by_batch(dir_, "batch-a")), ElementsAre("0003", "0001"));
  EXPECT_TRUE(list_records_by_batch(dir_, "batch-")->empty());
}

UndoRecord claiming(std::string id, std::string sidecar) {
  UndoRecord r = make(std::move(id));
  r.sidecars = {std::move(sidecar)};
  return r;
}

std::vector<std::string> managed_paths(const std::string& dir) {
  auto managed = collect_app_managed_paths(dir);
  if (!managed) return {"error: " + managed.error().message()};
  return {managed->begin(), managed->end()};
}

TEST_F(Listing, CachedRecordsFollowEveryChangeOfTheirFiles) {
  const ScopedSettleWindowForTesting trust_every_file(0);
  write(claiming("0001", "/out/a.nfo"));
  write(claiming("0002", "/out/b.nfo"));
  write(claiming("0003", "/out/c.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo", "/out/c.nfo"));
  {
    // Unchanged files are not opened again.
    fs::ScopedSyscallFault no_open(fs::Op::Open, EIO, 1, -1, dir_ + "/");
    EXPECT_THAT(ids(*list_records_strict(dir_)), ElementsAre("0003", "0002", "0001"));
    EXPECT_EQ(list_records_with_health(dir_)->health.unreadable_records, 0u);
    EXPECT_EQ(no_open.calls_failed(), 0);
  }

  // Replaced through a new file, rewritten in place with another size,
  // deleted, added: each answer is that of the files now.
  put_file(temp_.path("new"), *serialize_record(claiming("0001", "/out/a2.nfo")));
  std::filesystem::rename(temp_.path("new"), temp_.path("0001.json"));
  write(claiming("0002", "/out/b-longer.nfo"));
  std::filesystem::remove(temp_.path("0003.json"));
  write(claiming("0004", "/out/d.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a2.nfo", "/out/b-longer.nfo", "/out/d.nfo"));
  EXPECT_EQ(find_committed_record(dir_, claiming("x", "/out/d.nfo"))->id, "0004");
  EXPECT_FALSE(find_committed_record(dir_, claiming("x", "/out/c.nfo")).has_value());

  // A record that stops parsing fails the strict reading and counts as
  // corrupt, every time; mended, it is read again.
  put_file(temp_.path("0004.json"), "{not json");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(
        managed_paths(dir_).front(),
        ::testing::StartsWith("error: parse undo record (strict) " + temp_.path("0004.json")));
    EXPECT_EQ(list_records_with_health(dir_)->health.corrupt_records, 1u);
  }
  write(claiming("0004", "/out/e.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a2.nfo", "/out/b-longer.nfo", "/out/e.nfo"));

  // A folder that goes and comes back holds only its new records.
  std::filesystem::remove_all(dir_);
  EXPECT_TRUE(managed_paths(dir_).empty());
  std::filesystem::create_directory(dir_);
  write(claiming("0005", "/out/f.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/f.nfo"));
}

TEST_F(Listing, AHeldSnapshotOfTheClaimsNeverChanges) {
  const ScopedSettleWindowForTesting trust_every_file(0);
  write(claiming("0001", "/out/a.nfo"));
  auto held = app_managed_paths_snapshot(dir_);
  ASSERT_TRUE(held.has_value());
  EXPECT_THAT(**held, ElementsAre("/out/a.nfo"));
  // Nothing changed: the same set again, not a copy.
  EXPECT_EQ(app_managed_paths_snapshot(dir_)->get(), held->get());

  write(claiming("0002", "/out/b.nfo"));
  EXPECT_THAT(**app_managed_paths_snapshot(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo"));
  std::filesystem::remove(temp_.path("0001.json"));
  EXPECT_THAT(**app_managed_paths_snapshot(dir_), ElementsAre("/out/b.nfo"));
  EXPECT_THAT(**held, ElementsAre("/out/a.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/b.nfo"));

  // A failed strict reading gives no snapshot.
  put_file(temp_.path("0003.json"), "{not json");
  EXPECT_THAT(app_managed_paths_snapshot(dir_).error().message(),
              ::testing::StartsWith("parse undo record (strict) " + temp_.path("0003.json")));
  held->reset();
  std::filesystem::remove(temp_.path("0003.json"));
  std::filesystem::remove_all(dir_);
  EXPECT_TRUE((*app_managed_paths_snapshot(dir_))->empty());
}

TEST_F(Listing, OnlyAFileSeenUnchangedByItsOwnStatusIsReused) {
  // Every listing checks every file here (without notices of changes).
  const ScopedNoChangeNoticesForTesting check_every_file;
  const ScopedSettleWindowForTesting trust_every_file(0);
  write(claiming("0001", "/out/a.nfo"));
  write(claiming("0002", "/out/b.nfo"));
  // A record file that is a link to one elsewhere.
  ScopedTempDir elsewhere{"quillery-listing-target"};
  put_file(elsewhere.path("r.json"), *serialize_record(claiming("0003", "/out/c.nfo")));
  std::filesystem::create_symlink(elsewhere.path("r.json"), temp_.path("0003.json"));
  const auto all = ElementsAre("/out/a.nfo", "/out/b.nfo", "/out/c.nfo");
  EXPECT_THAT(managed_paths(dir_), all);

  // Counts the opens of record files without failing any.
  fs::ScopedSyscallFault opens(fs::Op::Open, EIO, 1'000'000, 1, dir_ + "/");
  {
    // 0001 cannot be told unchanged: it is read again, the others are not
    // (the link never counts as unchanged, so it is read through each time).
    fs::ScopedSyscallFault status(fs::Op::Lstat, EIO, 1, -1, temp_.path("0001.json"));
    EXPECT_THAT(managed_paths(dir_), all);
    EXPECT_EQ(status.calls_failed(), 1);
    EXPECT_EQ(opens.calls_seen(), 2);
  }
  // The link retargeted: its new record is what counts.
  put_file(elsewhere.path("r2.json"), *serialize_record(claiming("0003", "/out/d.nfo")));
  std::filesystem::remove(temp_.path("0003.json"));
  std::filesystem::create_symlink(elsewhere.path("r2.json"), temp_.path("0003.json"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo", "/out/d.nfo"));
  EXPECT_EQ(opens.calls_seen(), 3);
}

// Under change notices a listing checks only the files a notice named and
// those not confirmed unchanged by their own status; every change made
// through the folder is still seen, also one a forked child made, and a
// file with a second link is checked each time.
TEST_F(Listing, UnderChangeNoticesOnlyToldFilesAreCheckedAndEveryChangeIsSeen) {
  if (!ChangeNotices().watch(dir_)) GTEST_SKIP() << "no change notices for " << dir_;
  const ScopedSettleWindowForTesting trust_every_file(0);
  std::optional<ScopedFullCheckIntervalForTesting> no_periodic_listing(std::in_place,
                                                                       3'600'000'000'000);
  write(claiming("0001", "/out/a.nfo"));
  write(claiming("0002", "/out/b.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo"));  // the full walk
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo"));  // confirms both
  // Counts the status calls and opens of record files without failing any.
  const int never = 1'000'000;
  {
    fs::ScopedSyscallFault status(fs::Op::Lstat, EIO, never, 1, dir_ + "/");
    fs::ScopedSyscallFault opens(fs::Op::Open, EIO, never, 1, dir_ + "/");
    EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo"));
    EXPECT_EQ(status.calls_seen(), 0);
    EXPECT_EQ(opens.calls_seen(), 0);

    // Rewritten in place with its size and times put back: the notice tells it.
    struct stat before {};
    ASSERT_EQ(::stat(temp_.path("0002.json").c_str(), &before), 0);
    write(claiming("0002", "/out/x.nfo"));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp_.path("0002.json").c_str(), times, 0), 0);
    EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/x.nfo"));
    EXPECT_EQ(opens.calls_seen(), 1);
  }
  std::filesystem::remove(temp_.path("0001.json"));
  write(claiming("0003", "/out/c.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/c.nfo", "/out/x.nfo"));

  // A child's own listing never takes the notices of its parent's watch.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write(claiming("0004", "/out/d.nfo"));
    const bool listed = collect_app_managed_paths(dir_).has_value();
    ::_exit(listed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/c.nfo", "/out/d.nfo", "/out/x.nfo"));

  // Changed in place through a second link in another folder, which no
  // notice here tells: the whole folder is checked again within seconds.
  no_periodic_listing.reset();
  ScopedTempDir elsewhere{"quillery-listing-link"};
  ASSERT_EQ(::link(temp_.path("0003.json").c_str(), elsewhere.path("r.json").c_str()), 0);
  {
    const std::string text = *serialize_record(claiming("0003", "/out/e.nfo"));
    std::ofstream in_place(elsewhere.path("r.json"), std::ios::binary | std::ios::trunc);
    in_place << text;
  }
  const auto changed = ElementsAre("/out/d.nfo", "/out/e.nfo", "/out/x.nfo");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!::testing::Matches(changed)(managed_paths(dir_)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(managed_paths(dir_), changed);
  // From then on, a file with two links is checked by its status each time.
  {
    const std::string text = *serialize_record(claiming("0003", "/out/f.nfo"));
    std::ofstream in_place(elsewhere.path("r.json"), std::ios::binary | std::ios::trunc);
    in_place << text;
  }
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/d.nfo", "/out/f.nfo", "/out/x.nfo"));
}

// Storing an apply's record keeps the newest records as pruning does, with
// change notices (from the folder's cache, listing nothing) as without them.
TEST_F(Listing, StoringARecordKeepsTheNewestWithOrWithoutNotices) {
  for (const bool notices : {true, false}) {
    SCOPED_TRACE(notices ? "with notices" : "without notices");
    std::optional<ScopedNoChangeNoticesForTesting> off;
    if (!notices) off.emplace();
    if (notices && !ChangeNotices().watch(dir_)) continue;  // none on this file system
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove_all(entry.path());
    const ScopedSettleWindowForTesting trust_every_file(0);
    const ScopedFullCheckIntervalForTesting no_periodic_listing(3'600'000'000'000);
    auto old_id = [](std::size_t i) { return fmt::format("1000000000000-00000001-{:08x}", i); };
    for (std::size_t i = 0; i + 1 < kMaxRecords; ++i) write(make(old_id(i)));
    put_file(temp_.path(".a.json"), "{");  // counted by pruning, and the oldest name
    ASSERT_TRUE(collect_app_managed_paths(dir_).has_value());
    auto count = [&] {
      std::size_t n = 0;
      for (const auto& entry : std::filesystem::directory_iterator(dir_))
        n += is_prune_candidate_name(entry.path().filename().string()) ? 1 : 0;
      return n;
    };
    auto exists = [&](const std::string& name) {
      return std::filesystem::exists(std::filesystem::symlink_status(temp_.path(name)));
    };

    ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
    EXPECT_EQ(count(), kMaxRecords);
    EXPECT_FALSE(exists(".a.json"));
    ASSERT_TRUE(collect_app_managed_paths(dir_).has_value());
    {
      const int never = 1'000'000;
      fs::ScopedSyscallFault listings(fs::Op::Opendir, EIO, never, 1, dir_);
      ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
      EXPECT_EQ(count(), kMaxRecords);
      EXPECT_FALSE(exists(old_id(0) + ".json"));
      EXPECT_TRUE(exists(old_id(1) + ".json"));
      // A record the user removed is told: nothing more goes.
      std::filesystem::remove(temp_.path(old_id(5) + ".json"));
      ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
      EXPECT_EQ(count(), kMaxRecords);
      EXPECT_TRUE(exists(old_id(1) + ".json"));
      if (notices) {
        EXPECT_EQ(listings.calls_seen(), 0);
      }
    }
  }
}

TEST_F(Listing, ARecordRewrittenInPlaceWithItsSizeAndTimeIsReadAgain) {
  // Same length, same inode, the old modification time put back: only the
  // status-change time (or, within one tick of it, the settle window) tells
  // this rewrite from an unchanged file.
  const std::string file = temp_.path("0001.json");
  auto rewrite = [&](const char* sidecar, const struct stat& before) {
    struct stat after {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      write(claiming("0001", sidecar));
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &after) != 0)
        return false;
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
             std::chrono::steady_clock::now() < deadline);
    return after.st_ino == before.st_ino && after.st_size == before.st_size;
  };
  struct stat before {};
  write(claiming("0001", "/out/one.nfo"));
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/one.nfo"));
  write(claiming("0001", "/out/two.nfo"));  // perhaps within the same tick
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/two.nfo"));
  EXPECT_EQ(list_records(dir_)->front().sidecars, std::vector<std::string>{"/out/two.nfo"});

  const ScopedSettleWindowForTesting trust_every_file(0);
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/two.nfo"));
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(rewrite("/out/six.nfo", before));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/six.nfo"));
}

// A full walk of a large folder checks its files on several threads while
// the listing is read: its answers are still those of reading every file
// now, whichever part of the listing a change falls in.
TEST_F(Listing, AFullWalkOfALargeFolderSeesEveryChange) {
  const ScopedNoChangeNoticesForTesting check_every_file;
  const ScopedSettleWindowForTesting trust_every_file(0);
  const std::size_t n = 2000;
  auto id = [](std::size_t i) { return fmt::format("1000000000000-00000001-{:08x}", i); };
  auto sidecar = [](std::size_t i) { return fmt::format("/out/{:04}.nfo", i); };
  std::set<std::string> expected;
  for (std::size_t i = 0; i < n; ++i) {
    write(claiming(id(i), sidecar(i)));
    expected.insert(sidecar(i));
  }
  auto paths = [&] {
    auto managed = collect_app_managed_paths(dir_);
    return managed ? std::set<std::string>(managed->begin(), managed->end())
                   : std::set<std::string>{"error: " + managed.error().message()};
  };
  // The first walk reads every file, on several threads: what it cannot
  // read or parse is counted, wherever it lies, and read again next time.
  put_file(temp_.path(id(600) + ".json"), "{");
  {
    fs::ScopedSyscallFault unreadable(fs::Op::Open, EIO, 1, -1, temp_.path(id(1300) + ".json"));
    auto cold = list_records_with_health(dir_);
    ASSERT_TRUE(cold.has_value());
    EXPECT_EQ(cold->records.size(), n - 2);
    EXPECT_EQ(cold->health.corrupt_records, 1u);
    EXPECT_EQ(cold->health.unreadable_records, 1u);
    EXPECT_EQ(unreadable.calls_failed(), 1);
  }
  write(claiming(id(600), sidecar(600)));
  EXPECT_EQ(paths(), expected);
  {
    // Unchanged, nothing is opened again.
    fs::ScopedSyscallFault opens(fs::Op::Open, EIO, 1'000'000, 1, dir_ + "/");
    EXPECT_EQ(paths(), expected);
    EXPECT_EQ(list_records_strict(dir_)->size(), n);
    EXPECT_EQ(opens.calls_seen(), 0);
  }

  // Changes spread over the listing: rewritten with another size, removed,
  // added, and one whose status cannot be read (read again, as it is).
  for (std::size_t i : {7u, 911u, 1999u}) {
    write(claiming(id(i), sidecar(i) + ".new"));
    expected.erase(sidecar(i));
    expected.insert(sidecar(i) + ".new");
  }
  for (std::size_t i : {3u, 1024u}) {
    std::filesystem::remove(temp_.path(id(i) + ".json"));
    expected.erase(sidecar(i));
  }
  write(claiming(id(n), sidecar(n)));
  expected.insert(sidecar(n));
  {
    fs::ScopedSyscallFault opens(fs::Op::Open, EIO, 1'000'000, 1, dir_ + "/");
    fs::ScopedSyscallFault status(fs::Op::Lstat, EIO, 1, -1, temp_.path(id(1500) + ".json"));
    EXPECT_EQ(paths(), expected);
    EXPECT_EQ(status.calls_failed(), 1);
    EXPECT_EQ(opens.calls_seen(), 5);  // three rewritten, one added, one not told unchanged
  }

  // The strict reading fails on a corrupt file wherever it lies; the
  // tolerant one counts it, and mended it is read again.
  put_file(temp_.path(id(1700) + ".json"), "{");
  EXPECT_THAT(*paths().begin(), ::testing::StartsWith("error: parse undo record (strict) " +
                                                      temp_.path(id(1700) + ".json")));
  EXPECT_EQ(list_records_with_health(dir_)->health.corrupt_records, 1u);
  write(claiming(id(1700), sidecar(1700)));
  EXPECT_EQ(paths(), expected);
  EXPECT_EQ(list_records_with_health(dir_)->records.size(), expected.size());
}

// Storing a record after a full walk under change notices takes the walk's
// listing for pruning's own, unless it held a temporary file, which only
// pruning's own listing sweeps.
TEST_F(Listing, PruningTakesAFullWalksListingWithoutTemporaries) {
  if (!ChangeNotices().watch(dir_)) GTEST_SKIP() << "no change notices for " << dir_;
  const ScopedSettleWindowForTesting trust_every_file(0);
  const ScopedFullCheckIntervalForTesting no_periodic_listing(3'600'000'000'000);
  for (const bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "a temporary file listed" : "no temporary file");
    ScopedTempDir journal{"quillery-listing-prune"};
    for (const char* name : {"0001", "0002"}) testing::write_record_file(journal.dir(), make(name));
    const std::string stale = journal.path(".tmp.0003.json.1-");
    if (temporary) {
      put_file(stale, "{");
      const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    }
    ASSERT_TRUE(collect_app_managed_paths(journal.dir()).has_value());  // the full walk
    fs::ScopedSyscallFault listings(fs::Op::Opendir, EIO, 1'000'000, 1, journal.dir());
    ASSERT_TRUE(store_apply_record(journal.dir(), make("")).has_value());
    EXPECT_EQ(listings.calls_seen(), temporary ? 1 : 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(list_records(journal.dir())->size(), 3u);
  }
}

// Under change notices the periodic check reads no listing: every name made
// or removed through the folder is told, and each cached file is checked by
// its status, so a change through a link in another folder is seen at once.
// A folder put in the journal's place is not the watched one: it is walked.
TEST_F(Listing, ThePeriodicCheckUnderNoticesChecksEveryFileWithoutAListing) {
  if (!ChangeNotices().watch(dir_)) GTEST_SKIP() << "no change notices for " << dir_;
  const ScopedSettleWindowForTesting trust_every_file(0);
  write(claiming("0001", "/out/a.nfo"));
  write(claiming("0002", "/out/b.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo"));  // the full walk
  ScopedTempDir elsewhere{"quillery-listing-link"};
  ASSERT_EQ(::link(temp_.path("0002.json").c_str(), elsewhere.path("r.json").c_str()), 0);
  const ScopedFullCheckIntervalForTesting every_walk_checks_all(0);
  const int never = 1'000'000;
  {
    fs::ScopedSyscallFault listings(fs::Op::Readdir, EIO, never, 1);
    {
      const std::string text = *serialize_record(claiming("0002", "/out/x.nfo"));
      std::ofstream in_place(elsewhere.path("r.json"), std::ios::binary | std::ios::trunc);
      in_place << text;
    }
    EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/x.nfo"));
    std::filesystem::remove(temp_.path("0001.json"));
    write(claiming("0003", "/out/c.nfo"));
    EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/c.nfo", "/out/x.nfo"));
    // Checked again with no entry come or gone in between: still every
    // file, the one only just read among them.
    EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/c.nfo", "/out/x.nfo"));
    ASSERT_EQ(::link(temp_.path("0003.json").c_str(), elsewhere.path("r3.json").c_str()), 0);
    {
      const std::string text = *serialize_record(claiming("0003", "/out/y.nfo"));
      std::ofstream in_place(elsewhere.path("r3.json"), std::ios::binary | std::ios::trunc);
      in_place << text;
    }
    EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/x.nfo", "/out/y.nfo"));
    EXPECT_EQ(listings.calls_seen(), 0);
  }
  ScopedTempDir aside{"quillery-listing-aside"};
  std::filesystem::rename(dir_, aside.path("journal"));
  std::filesystem::create_directory(dir_);
  testing::write_record_file(dir_, claiming("0004", "/out/d.nfo"));
  fs::ScopedSyscallFault listings(fs::Op::Readdir, EIO, never, 1);
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/d.nfo"));
  EXPECT_GT(listings.calls_seen(), 0);
}

// While the process is idle the periodic check runs on a thread of its own:
// a file changed through a link in another folder, which no notice tells,
// is read again with no reading asked for, and the reading that follows
// finds it in the cache as read then, with no read of its own.
TEST_F(Listing, WhileIdleEveryIdentityIsCheckedWithNoReadingAskedFor) {
  if (!ChangeNotices().watch(dir_)) GTEST_SKIP() << "no change notices for " << dir_;
  const ScopedSettleWindowForTesting trust_every_file(0);
  const ScopedFullCheckIntervalForTesting check_often(200'000'000);
  write(claiming("0001", "/out/a.nfo"));
  write(claiming("0002", "/out/b.nfo"));
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/b.nfo"));  // the full walk
  ScopedTempDir elsewhere{"quillery-listing-link"};
  ASSERT_EQ(::link(temp_.path("0002.json").c_str(), elsewhere.path("r.json").c_str()), 0);
  const int never = 1'000'000;
  {
    fs::ScopedSyscallFault reads(fs::Op::Open, EIO, never, 1, "0002.json");
    {
      const std::string text = *serialize_record(claiming("0002", "/out/x.nfo"));
      std::ofstream in_place(elsewhere.path("r.json"), std::ios::binary | std::ios::trunc);
      in_place << text;
    }
    IdleIdentityChecks checks(dir_);
    EXPECT_TRUE(qt::eventually([&] { return reads.calls_seen() > 0; }));
  }
  fs::ScopedSyscallFault reads(fs::Op::Open, EIO, never, 1, "0002.json");
  EXPECT_THAT(managed_paths(dir_), ElementsAre("/out/a.nfo", "/out/x.nfo"));
  EXPECT_EQ(reads.calls_seen(), 0);
}

// Pruning lists the folder itself only while a temporary file lies in it,
// which the notices tell: one a writer left after the last listing is swept
// by the next store, and a folder without one is never listed again.
TEST_F(Listing, PruningListsTheFolderOnlyWhileATemporaryFileLiesInIt) {
  if (!ChangeNotices().watch(dir_)) GTEST_SKIP() << "no change notices for " << dir_;
  const ScopedSettleWindowForTesting trust_every_file(0);
  const ScopedFullCheckIntervalForTesting every_walk_checks_all(0);
  for (const char* name : {"0001", "0002"}) write(make(name));
  ASSERT_TRUE(collect_app_managed_paths(dir_).has_value());  // the full walk
  const int never = 1'000'000;
  {
    fs::ScopedSyscallFault listings(fs::Op::Readdir, EIO, never, 1);
    ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
    ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
    EXPECT_EQ(listings.calls_seen(), 0);
  }
  const std::string stale = temp_.path(".tmp.0009.json.1-");
  put_file(stale, "{");
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  {
    fs::ScopedSyscallFault listings(fs::Op::Readdir, EIO, never, 1);
    ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
    EXPECT_GT(listings.calls_seen(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(stale));
  {
    fs::ScopedSyscallFault listings(fs::Op::Readdir, EIO, never, 1);
    ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
    EXPECT_EQ(listings.calls_seen(), 0);
  }
  EXPECT_EQ(list_records(dir_)->size(), 6u);
}

// A full walk's names are those pruning counts from then on: a record the
// user removed is no longer counted, so storing one more keeps every other.
TEST_F(Listing, AFullWalkGivesPruningTheNamesListedNow) {
  if (!ChangeNotices().watch(dir_)) GTEST_SKIP() << "no change notices for " << dir_;
  const ScopedSettleWindowForTesting trust_every_file(0);
  const ScopedFullCheckIntervalForTesting no_periodic_listing(3'600'000'000'000);
  auto old_id = [](std::size_t i) { return fmt::format("1000000000000-00000001-{:08x}", i); };
  for (std::size_t i = 0; i < kMaxRecords; ++i) write(make(old_id(i)));
  ASSERT_TRUE(collect_app_managed_paths(dir_).has_value());
  std::filesystem::remove(temp_.path(old_id(7) + ".json"));
  // The folder's own status changed: the next walk lists it whole.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  ASSERT_TRUE(collect_app_managed_paths(dir_).has_value());
  ASSERT_TRUE(store_apply_record(dir_, make("")).has_value());
  EXPECT_TRUE(std::filesystem::exists(temp_.path(old_id(0) + ".json")));
  EXPECT_EQ(list_records(dir_)->size(), kMaxRecords);
}

TEST_F(Listing, NewestRecordsAreTheFirstOfTheFullReading) {
  struct Case {
    const char* name;
    std::function<void()> add;
  };
  UndoRecord renamed = make("0003a");  // in a file named as the newest
  const Case steps[] = {
      {"four records",
       [&] {
         for (const char* id : {"0001", "0002", "0003", "0004"}) write(make(id));
       }},
      {"a corrupt newest file", [&] { put_file(temp_.path("0005.json"), "{"); }},
      {"a folder among them", [&] { std::filesystem::create_directory(temp_.path("0004x.json")); }},
      {"names whose stems sort otherwise", [&] { write(make("0004-b")); }},
      {"a record under another id's name",
       [&] { put_file(temp_.path("0006.json"), *serialize_record(renamed)); }},
  };
  for (const Case& step : steps) {
    SCOPED_TRACE(step.name);
    step.add();
    auto all = list_records(dir_);
    ASSERT_TRUE(all.has_value());
    for (std::size_t count : {0u, 1u, 2u, 20u}) {
      auto newest = list_newest_records(dir_, count);
      ASSERT_TRUE(newest.has_value());
      EXPECT_EQ(ids(*newest), ids({all->begin(), all->begin() + std::min(count, all->size())}))
          << count;
    }
  }
  EXPECT_TRUE(list_newest_records(temp_.path("gone"), 5)->empty());
  fs::ScopedSyscallFault fault(fs::Op::Opendir, EACCES);
  EXPECT_EQ(list_newest_records(dir_, 5).error().message(),
            "read undo journal dir failed: open directory " + dir_ + ": Permission denied");
}

}  // namespace
}  // namespace quillery::journal
