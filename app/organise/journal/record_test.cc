/*
 * Tests of undo records as text, as ids and as files in a journal folder. A sample record is taken
 * through serialising and parsing first; the fixture's tests then apply, load, amend, prune and
 * delete records in a temporary folder of their own, and compare the returned values, the files
 * left behind and the log. Time comes from a clock override and disk failures from injected system
 * call faults, both lasting only as long as the scoped object that sets them. Record ids also draw
 * on a counter that lives as long as the process, so a test that predicts an id has to peek at the
 * counter before anything takes the next value.
 */
#include "app/organise/journal/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/text/text.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::journal {
namespace {

using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2024-02-29T12:34:56.789Z
constexpr std::int64_t kLeapDayNanos = 1709210096789000000;

// What a writer that wrote `path` hands the journal.
SidecarIdentity written(std::string path) { return identify_sidecar_bytes(std::move(path), "new"); }

// A record with its optional fields set, except the two identity lists, which tests add
// themselves. The quotes in the title are there to be escaped, and the id has the shape the
// journal accepts: 13 decimal digits, then two groups of eight hex digits.
UndoRecord full_record() {
  UndoRecord r;
  r.id = "1709210096789-00001a2b-00000007";
  r.applied_at = "2024-02-29T12:34:56Z";
  r.provider_id = "tmdb";
  r.provider_name = "TMDB";
  r.candidate_title = "Heat \"1995\"";
  r.base_name = "Heat (1995)";
  r.video_renames = {{"/in/heat.mkv", "/out/Heat (1995)/Heat (1995).mkv"}};
  r.sidecars = {"/out/Heat (1995)/Heat (1995).nfo", "/out/Heat (1995)/poster.jpg"};
  r.created_dirs = {"/out/Heat (1995)"};
  r.batch_id = "batch-1709210096000-00001a2b-00000006";
  r.scanned_kind_id = "movie";
  r.depends_on_sidecars = {"/out/folder.jpg"};
  r.sidecar_ref_schema_version = 1;
  return r;
}

// Pins the written form byte for byte, key order and indentation included, so a change that would
// make existing records read differently or be rewritten differently shows up here.
TEST(UndoRecordFile, GoldenTextsAreByteExact) {
  const std::string full = R"json({
  "id": "1709210096789-00001a2b-00000007",
  "applied_at": "2024-02-29T12:34:56Z",
  "provider_id": "tmdb",
  "provider_name": "TMDB",
  "candidate_title": "Heat \"1995\"",
  "base_name": "Heat (1995)",
  "video_renames": [
    [
      "/in/heat.mkv",
      "/out/Heat (1995)/Heat (1995).mkv"
    ]
  ],
  "sidecars": [
    "/out/Heat (1995)/Heat (1995).nfo",
    "/out/Heat (1995)/poster.jpg"
  ],
  "created_dirs": [
    "/out/Heat (1995)"
  ],
  "batch_id": "batch-1709210096000-00001a2b-00000006",
  "scanned_kind_id": "movie",
  "depends_on_sidecars": [
    "/out/folder.jpg"
  ],
  "sidecar_ref_schema_version": 1
})json";
  EXPECT_EQ(*serialize_record(full_record()), full);
  // Reading the same literal back ties the parser to the fixed text, not merely to whatever the
  // serialiser happens to write today.
  EXPECT_EQ(*parse_record(full), full_record());

  // The same record with its lists emptied and its optionals unset, to show which keys stay in the
  // text without a value.
  UndoRecord bare = full_record();
  bare.video_renames.clear();
  bare.sidecars.clear();
  bare.created_dirs.clear();
  bare.depends_on_sidecars.clear();
  bare.batch_id.reset();
  bare.scanned_kind_id.reset();
  bare.sidecar_ref_schema_version.reset();
  const std::string text = *serialize_record(bare);
  // An empty list is written as [] on the key's own line, without the line breaks a filled one
  // gets.
  EXPECT_THAT(text, HasSubstr("\"video_renames\": [],\n  \"sidecars\": [],\n"));
  EXPECT_THAT(text, HasSubstr("\"batch_id\": null,\n  \"scanned_kind_id\": null,\n"));
  // The unset schema version is left out altogether, unlike the batch and kind, which are written
  // as null, so the list before it closes the object.
  EXPECT_THAT(text, HasSubstr("\"depends_on_sidecars\": []\n}"));
  EXPECT_EQ(text.back(), '}');

  // The byte 0xff cannot occur in UTF-8. One such path makes the whole serialisation fail, so no
  // altered path reaches a record that undo would later follow.
  UndoRecord bad = full_record();
  bad.sidecars.push_back("/out/\xff.jpg");
  EXPECT_EQ(serialize_record(bad).error().message(), "path contains invalid UTF-8 characters");
}

TEST(UndoRecordFile, ReadingRules) {
  // The keys a record cannot do without, as a fragment without braces, so that each case can
  // append its own keys and close the object.
  const std::string required =
      R"("id":"a","applied_at":"t","provider_id":"p","provider_name":"P","candidate_title":"c","base_name":"b")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The accepted cases keep older and newer files readable: later keys may be absent or null, and
  // unknown ones are ignored. An unknown key given twice is still refused, so duplicates are
  // checked for keys the parser does not use as well.
  const Case cases[] = {
      {"old record: optional keys absent", "{" + required + R"(,"video_renames":[],"sidecars":[]})",
       true},
      {"null batch and kind, unknown keys",
       "{" + required +
           R"(,"video_renames":[["/a","/b"]],"sidecars":[],"batch_id":null,"scanned_kind_id":null,"future":{"x":1}})",
       true},
      {"no sidecars", "{" + required + R"(,"video_renames":[]})", false},
      {"a key twice",
       "{" + required + R"(,"video_renames":[],"sidecars":[],"future":1,"future":2})", false},
      {"rename of three", "{" + required + R"(,"video_renames":[["/a","/b","/c"]],"sidecars":[]})",
       false},
      {"rename not strings", "{" + required + R"(,"video_renames":[["/a",1]],"sidecars":[]})",
       false},
      {"schema version too big",
       "{" + required + R"(,"video_renames":[],"sidecars":[],"sidecar_ref_schema_version":70000})",
       false},
      {"trailing text", "{" + required + R"(,"video_renames":[],"sidecars":[]} x)", false},
      {"identity without its digest",
       "{" + required +
           R"(,"video_renames":[],"sidecars":[],"sidecar_identities":[{"path":"/a","size":1}]})",
       false},
      {"identity of negative size",
       "{" + required +
           R"(,"video_renames":[],"sidecars":[],"sidecar_identities":[{"path":"/a","size":-1,"sha256":"00"}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_record(c.text);
    EXPECT_EQ(record.has_value(), c.ok) << (record ? "" : record.error().message());
    // Both accepted texts leave these fields absent or null, and either form has to end as an
    // empty list or an unset optional.
    if (record) {
      EXPECT_TRUE(record->created_dirs.empty());
      EXPECT_FALSE(record->batch_id.has_value());
      EXPECT_FALSE(record->sidecar_ref_schema_version.has_value());
      EXPECT_TRUE(record->sidecar_identities.empty());
    }
  }
}

// Identities follow the other keys and are left out when there are none, so
// a record without them is written exactly as before (see the golden text
// above).
TEST(UndoRecordFile, SidecarIdentitiesKeyFollowsTheOthers) {
  UndoRecord r = full_record();
  // The eight bytes of "<movie/>" are what the size of 8 below counts.
  r.sidecar_identities = {identify_sidecar_bytes(r.sidecars[0], "<movie/>")};
  const std::string text = *serialize_record(r);
  // The expected piece runs from the schema version to the closing brace, so it fixes the key's
  // place as well as its content.
  EXPECT_THAT(text, HasSubstr(R"json(  "sidecar_ref_schema_version": 1,
  "sidecar_identities": [
    {
      "path": "/out/Heat (1995)/Heat (1995).nfo",
      "size": 8,
      "sha256": "87d3be25624a99aed77355e6ea22e16a05b73a9a002ad03b8faf592fd017e7ff"
    }
  ]
})json"));
  EXPECT_EQ(*parse_record(text), r);

  // The sidecars list still holds the valid path here, so the refusal shows that paths inside
  // identities are checked on their own.
  r.sidecar_identities[0].path = "/out/\xff.nfo";
  EXPECT_EQ(serialize_record(r).error().message(), "path contains invalid UTF-8 characters");

  // The videos' identities come last, also left out when there are none.
  r.sidecar_identities.clear();
  // The video is identified at its renamed path, the second of the pair. Its modification time is
  // above 2^53, so the round trip below would fail if the number passed through a double on the
  // way.
  r.video_identities = {{r.video_renames[0].second, 2049, 1234567890123ULL, 4096,
                         1709210096123456789LL}};
  const std::string with_videos = *serialize_record(r);
  EXPECT_THAT(with_videos, HasSubstr(R"json(  "sidecar_ref_schema_version": 1,
  "video_identities": [
    {
      "path": "/out/Heat (1995)/Heat (1995).mkv",
      "device": 2049,
      "inode": 1234567890123,
      "size": 4096,
      "mtime_nanos": 1709210096123456789
    }
  ]
})json"));
  EXPECT_EQ(*parse_record(with_videos), r);
}

TEST(UndoRecordIds, TimeStampsAndIdFields) {
  // Seconds before the epoch are clamped to it, so -5 gives the same text as 0. The two leap days
  // check the calendar arithmetic, and the last pair shows the year growing to five digits after
  // 9999 instead of wrapping.
  const std::pair<std::int64_t, const char*> stamps[] = {
      {-5, "1970-01-01T00:00:00Z"},           {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},    {1709210096, "2024-02-29T12:34:56Z"},
      {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (auto [seconds, text] : stamps) EXPECT_EQ(format_applied_at(seconds), text) << seconds;
  // The widths are minimums: 5 is padded to 13 digits and 255 becomes 000000ff, while the larger
  // values in the next check run past their widths uncut. Padding is what lets ids sort by time as
  // plain text.
  EXPECT_EQ(format_id(5, 0x1a2b, 255), "0000000000005-00001a2b-000000ff");
  EXPECT_EQ(format_id(12345678901234, 0x123456789, 0x100000000),
            "12345678901234-123456789-100000000");

  // Peeking does not take the value, so the batch id made next must end in it. Making any other id
  // between the two lines would break the comparison.
  const std::uint64_t next = peek_id_counter();
  const std::string batch = new_batch_id();
  EXPECT_EQ(batch.substr(batch.size() - 8), fmt::format("{:08x}", next));
  EXPECT_THAT(batch, StartsWith("batch-"));
}

// Gives every test its own journal folder and captures the log, so counts of files and log lines
// are not disturbed by other tests.
class JournalStore : public ::testing::Test {
 protected:
  // A record's file is named after its id, which is how the tests below find it and how pruning
  // can order files without opening them.
  std::string record_file(const UndoRecord& r) const { return temp_.path(r.id + ".json"); }
  std::vector<std::string> names() const { return quillery::testing::dir_names(dir_); }
  ScopedTempDir temp_{"quillery-journal"};
  // Refers to the folder name through temp_, so temp_ has to stay declared before it: members are
  // initialised in order of declaration.
  const std::string& dir_ = temp_.dir();
  testing::LogCapture log_;
};

TEST_F(JournalStore, WritesRecordsWithOrderedIds) {
  // The clock stands still, so both records below fall in the same millisecond.
  clock::ScopedClockOverride clock(kLeapDayNanos);
  UndoRecord input = full_record();
  // Cleared to show that record_apply fills in the id and the time itself and returns the
  // completed record.
  input.id.clear();
  input.applied_at.clear();
  auto first = record_apply(dir_, input);
  auto second = record_apply(dir_, input);
  ASSERT_TRUE(first && second);
  // The middle group is the process id in hex. With time and process equal, only the counter is
  // left to tell the two ids apart.
  const std::string prefix = fmt::format("1709210096789-{:08x}-", ::getpid());
  EXPECT_THAT(first->id, StartsWith(prefix));
  EXPECT_THAT(second->id, StartsWith(prefix));
  EXPECT_LT(first->id, second->id);  // same millisecond: the counter orders them
  EXPECT_EQ(first->applied_at, "2024-02-29T12:34:56Z");
  EXPECT_EQ(file_contents(record_file(*first)), *serialize_record(*first));
  EXPECT_EQ(**load_record(dir_, first->id), *first);
  EXPECT_EQ(names().size(), 2u);  // no temporary left

  // One second before the epoch: the id's milliseconds and the applied time are both clamped to
  // zero, as a minus sign would break the fixed form of the id.
  clock.set(-1000000000);
  auto early = record_apply(dir_, input);
  EXPECT_THAT(early->id, StartsWith("0000000000000-"));
  EXPECT_EQ(early->applied_at, "1970-01-01T00:00:00Z");
}

// A failure at any step before the commit leaves the journal as it was.
TEST_F(JournalStore, FailedWritesLeaveNothingBehind) {
  struct Case {
    fs::Op op;
    const char* message;
  };
  // The outermost message names the step and carries its cause.
  const Case cases[] = {
      {fs::Op::Write, "write undo record tmp failed: write "},
      {fs::Op::Fsync, "write undo record tmp failed: fsync "},
      {fs::Op::Close, "write undo record tmp failed: close "},
      {fs::Op::Renameat2, "commit undo record failed: rename "},
      {fs::Op::Open, "create new tmp for undo record failed: create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The fault is made anew for each case and lifted at the end of the loop body, so one case's
    // failure does not reach the next.
    fs::ScopedSyscallFault fault(c.op, ENOSPC);
    auto written = record_apply(dir_, full_record());
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(written.error().message(), StartsWith(c.message));
    EXPECT_THAT(written.error().message(), EndsWith(": No space left on device"));
    // An empty folder means the temporary file was removed too, not only that no record was
    // committed.
    EXPECT_TRUE(names().empty());
  }
  {
    // The folder sync fails after the rename: the record is taken back.
    fs::ScopedSyscallFault fault(fs::Op::Fsync, EIO, 2);
    // The fault strikes the second sync: the first is that of the temporary file, the second that
    // of the folder once the rename has been made.
    EXPECT_EQ(record_apply(dir_, full_record()).error().message(),
              "commit undo record failed: fsync directory " + dir_ + ": Input/output error");
    EXPECT_TRUE(names().empty());
  }
  {
    // Pruning has to list the folder, so this fails after the commit. The error must be
    // recognisable as a prune failure, because here, unlike in the cases above, the record exists
    // and can be undone.
    fs::ScopedSyscallFault fault(fs::Op::Opendir, EIO);
    auto written = record_apply(dir_, full_record());
    EXPECT_EQ(written.error().message(), "prune older undo records");
    EXPECT_TRUE(is_prune_failure(written.error()));
    EXPECT_EQ(names().size(), 1u);  // committed before the prune
  }
}

TEST_F(JournalStore, ExistingTemporaryNameIsRefusedAndKept) {
  clock::ScopedClockOverride clock(kLeapDayNanos);
  // The id record_apply is about to choose, from the same fixed time, process id and next counter
  // value. No id may be made between this line and the call.
  const std::string id = format_id(1709210096789, ::getpid(), peek_id_counter());
  const std::string temp = temp_.path(".tmp." + id + ".json");
  put_file(temp, "someone else's");
  auto written = record_apply(dir_, full_record());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "create new tmp for undo record failed: create " + temp + ": File exists");
  // Cleaning up after the failure must not remove the file either, since this call did not create
  // it.
  EXPECT_EQ(file_contents(temp), "someone else's");
}

TEST_F(JournalStore, PruneKeepsTheNewestFiveThousand) {
  clock::ScopedClockOverride clock(kLeapDayNanos);
  // The files hold no valid record, so pruning can only go by their names. Their times run from
  // 1000000000000 to 1000000004999, all below that of the record applied later.
  for (int i = 0; i < 5000; ++i)
    put_file(temp_.path(fmt::format("{:013}-00000001-00000000.json", 1000000000000 + i)), "{}");
  // Exactly at the limit nothing is removed and nothing is logged.
  ASSERT_TRUE(prune(dir_));
  EXPECT_EQ(names().size(), 5000u);
  EXPECT_TRUE(log_.matching("prun").empty());

  // The 5001st file pushes out one: the lowest name, that of i = 0.
  auto written = record_apply(dir_, full_record());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(names().size(), 5000u);
  EXPECT_FALSE(path_exists(temp_.path("1000000000000-00000001-00000000.json")));
  EXPECT_TRUE(path_exists(record_file(*written)));
  EXPECT_THAT(log_.matching("prun"),
              ElementsAre(fmt::format("INFO pruning old undo journal records: dir={}, total=5001, "
                                      "max=5000, prune_count=1",
                                      dir_),
                          fmt::format("INFO pruned old undo journal record: "
                                      "id=1000000000000-00000001-00000000.json, path={}",
                                      temp_.path("1000000000000-00000001-00000000.json"))));

  // A clock set far back: the new record sorts lowest and is itself pruned.
  clock.set(0);
  // Its id starts with thirteen zeros and so sorts below all the others. The apply still succeeds
  // although the file is gone again by the time it returns, so a returned record is no proof of a
  // file.
  auto oldest = record_apply(dir_, full_record());
  ASSERT_TRUE(oldest.has_value());
  EXPECT_FALSE(path_exists(record_file(*oldest)));
}

TEST_F(JournalStore, LeftoverTemporariesExpireAfterAnHour) {
  const std::int64_t now = kLeapDayNanos;
  // Writes a file and sets its times explicitly, split into seconds and the remaining nanoseconds:
  // 1709210096789000000 becomes 1709210096 and 789000000.
  auto put_aged = [&](const std::string& name, std::int64_t mtime_nanos) {
    put_file(temp_.path(name), "x");
    const struct timespec times[2] = {{mtime_nanos / 1000000000, mtime_nanos % 1000000000},
                                      {mtime_nanos / 1000000000, mtime_nanos % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp_.path(name).c_str(), times, 0), 0);
  };
  const std::int64_t hour = 3600LL * 1000000000;
  // The limit is strict: a file exactly an hour old stays, one a microsecond older goes. A time in
  // the future gives a negative age and stays as well.
  put_aged(".tmp.exactly.json", now - hour);
  put_aged(".tmp.older.json", now - hour - 1000);
  put_aged(".tmp.future.json", now + hour);
  // Age is measured against this clock and not the system's, which is what makes the exact
  // boundary testable.
  clock::ScopedClockOverride clock(now);
  ASSERT_TRUE(prune(dir_));
  EXPECT_THAT(names(), ElementsAre(".tmp.exactly.json", ".tmp.future.json"));
}

TEST_F(JournalStore, LoadDeleteAndAmend) {
  UndoRecord r = full_record();
  testing::write_record_file(dir_, r);
  const std::string missing = "1709210096789-00000001-000000ff";
  // An id that is well formed but has no file is no error: loading gives an empty optional and
  // deleting succeeds, so a record that is already gone can be deleted again.
  EXPECT_FALSE(load_record(dir_, missing)->has_value());
  EXPECT_TRUE(delete_record(dir_, missing));
  // Only record ids name records: nothing else reaches a path.
  for (const std::string& bad : std::vector<std::string>{
           "../undo/" + r.id, "x/" + r.id, r.id + std::string(1, '\0'), std::string("missing"),
           r.id + ".json", r.id.substr(0, 20), " " + r.id, std::string(""),
           "1709210096789-00000001-0000000G", "1709210096789-0000000-00000001"}) {
    SCOPED_TRACE(bad);
    // The list covers path separators, a trailing NUL that a C string would drop, an extension, a
    // short id, a leading space, a letter outside hex and a group of seven digits. The refused
    // text is quoted in the message, so such characters stay visible.
    const std::string refusal = "invalid undo record id: " + text::debug_quote(bad);
    EXPECT_EQ(load_record(dir_, bad).error().message(), refusal);
    EXPECT_EQ(delete_record(dir_, bad).error().message(), refusal);
    EXPECT_EQ(append_sidecars_to_record(dir_, bad, {written("/x")}).error().message(), refusal);
  }
  EXPECT_TRUE(path_exists(record_file(r)));

  // Paths are compared in normalised form: the first is the poster already listed, and the last
  // two are one file, so only one path is added.
  ASSERT_TRUE(append_sidecars_to_record(dir_, r.id,
                                        {written("/out//Heat (1995)/poster.jpg"),
                                         written("/out/new.jpg"), written("/out/./new.jpg")}));
  UndoRecord amended = **load_record(dir_, r.id);
  EXPECT_THAT(amended.sidecars, ElementsAre("/out/Heat (1995)/Heat (1995).nfo",
                                            "/out/Heat (1995)/poster.jpg", "/out/new.jpg"));
  EXPECT_EQ(amended.applied_at, r.applied_at);
  const std::string before = file_contents(record_file(r));
  // Amending with what the record already holds leaves its file as it was, byte for byte.
  ASSERT_TRUE(append_sidecars_to_record(dir_, r.id, {written("/out/new.jpg")}));
  EXPECT_EQ(file_contents(record_file(r)), before);
  EXPECT_EQ(names().size(), 1u);

  // Amending needs a record to amend, so unlike loading and deleting it fails for a missing one,
  // even with nothing to add.
  EXPECT_EQ(append_sidecars_to_record(dir_, missing, {}).error().message(),
            "undo record not found: " + missing);
  // A file whose record carries another id is not rewritten under that id.
  const std::string other = "1709210096789-00000001-000000ee";
  std::filesystem::copy_file(record_file(r), temp_.path(other + ".json"));
  EXPECT_EQ(append_sidecars_to_record(dir_, other, {written("/x")}).error().message(),
            "undo record " + other + " holds the id " + r.id);
  EXPECT_EQ(names().size(), 2u);

  const std::string broken = "1709210096789-00000001-000000dd";
  // A file that exists but does not parse is reported as an error, kept apart from the empty
  // answer for a missing record.
  put_file(temp_.path(broken + ".json"), "{");
  EXPECT_THAT(load_record(dir_, broken).error().message(),
              StartsWith("parse undo record failed: "));
  ASSERT_TRUE(delete_record(dir_, r.id));
  EXPECT_FALSE(path_exists(record_file(r)));
}

// An identity matches only the very bytes it was taken of, as a regular
// file at its path; anything else there is the user's.
TEST_F(JournalStore, SidecarMatchesOnlyWhatWasWritten) {
  const std::string nfo = temp_.path("out/Heat.nfo");
  const std::string copy = temp_.path("copy.nfo");
  struct Case {
    const char* name;
    std::function<void()> change;
    SidecarMatch want;
  };
  // The edited text has the same eight bytes in length as the original, so size alone could not
  // tell them apart and the digest has to. The link leads to identical bytes and still counts as
  // changed, because the path itself is no longer a regular file.
  const Case cases[] = {
      {"untouched", [] {}, SidecarMatch::Same},
      {"edited, same size", [&] { put_file(nfo, "<movie!>"); }, SidecarMatch::Changed},
      {"replaced, larger", [&] { put_file(nfo, "<movie>mine</movie>"); }, SidecarMatch::Changed},
      {"a link to the same bytes",
       [&] {
         put_file(copy, "<movie/>");
         std::filesystem::remove(nfo);
         std::filesystem::create_symlink(copy, nfo);
       },
       SidecarMatch::Changed},
      {"a folder", [&] { std::filesystem::remove(nfo), std::filesystem::create_directory(nfo); },
       SidecarMatch::Changed},
      {"removed", [&] { std::filesystem::remove(nfo); }, SidecarMatch::Absent},
  };
  // Taken from the bytes alone, before any file exists at the path.
  const SidecarIdentity identity = identify_sidecar_bytes(nfo, "<movie/>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave a link or a folder at the path, so the whole folder is cleared before the
    // original is written again.
    std::filesystem::remove_all(temp_.path("out"));
    put_file(nfo, "<movie/>");
    c.change();
    auto match = match_sidecar(identity);
    ASSERT_TRUE(match.has_value()) << match.error().message();
    EXPECT_EQ(*match, c.want);
  }

  put_file(nfo, "<movie/>");
  // A file that cannot be examined is neither changed nor absent. The failure has to come out as
  // an error naming the path, or the caller would act on a guess.
  for (fs::Op op : {fs::Op::Lstat, fs::Op::Open}) {
    fs::ScopedSyscallFault fault(op, EIO, 1, 1, nfo);
    auto match = match_sidecar(identity);
    ASSERT_FALSE(match.has_value());
    EXPECT_THAT(match.error().message(), HasSubstr(nfo + ": Input/output error"));
  }
}

// A claim of a file the program did not write now takes what the program
// wrote there, as the records that list it hold it: a file the user changed
// since, or one no record knows the bytes of, is the user's, whatever it
// holds; an amendment records what its caller wrote.
TEST_F(JournalStore, ClaimsTakeWhatTheProgramWrote) {
  const std::string poster = temp_.path("out/poster.jpg");
  const SidecarIdentity wrote = identify_sidecar_bytes(poster, "as written");
  const SidecarIdentity no_file = unmatchable_identity(poster);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<SidecarIdentity> held;
    std::optional<SidecarIdentity> want;
  };
  // In the first case an unmatchable identity comes before the right one and must not end the
  // search. In the fourth the file is empty, and even that does not match an unmatchable identity.
  // Only a missing file gives no identity at all.
  const Case cases[] = {
      {"still as written", [&] { put_file(poster, "as written"); }, {no_file, wrote}, wrote},
      {"the user's bytes", [&] { put_file(poster, "mine"); }, {wrote}, no_file},
      {"no record knows the bytes", [&] { put_file(poster, "as written"); }, {}, no_file},
      {"only unmatchable identities", [&] { put_file(poster, ""); }, {no_file}, no_file},
      {"a link to the bytes",
       [&] {
         put_file(temp_.path("out/other.jpg"), "as written");
         std::filesystem::create_symlink(temp_.path("out/other.jpg"), poster);
       },
       {wrote},
       no_file},
      {"nothing there", [] {}, {wrote}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_.path("out"));
    // Made again even for the case with nothing there, and needed by the link case, as creating a
    // link does not create its parent folder.
    std::filesystem::create_directories(temp_.path("out"));
    c.make();
    EXPECT_EQ(claim_identity(poster, c.held), c.want);
  }
  {
    put_file(poster, "as written");
    // While every open of the poster fails, its bytes cannot be compared, so it is claimed as not
    // the program's even though they would match. The failure is logged once and not returned.
    fs::ScopedSyscallFault fault(fs::Op::Open, EIO, 1, -1, poster);
    EXPECT_EQ(claim_identity(poster, {wrote}), no_file);
    EXPECT_THAT(log_.matching("sidecar " + poster + " cannot be read"), ::testing::SizeIs(1));
  }

  // Through the journal: the identities every record holds for the path.
  put_file(poster, "as written");
  const std::string nfo = temp_.path("out/tvshow.nfo");
  // The record below holds the digest of "<tvshow/>" for this path, so the file stands for one the
  // user has edited since.
  put_file(nfo, "<tvshow>my note</tvshow>");
  UndoRecord r = full_record();
  r.sidecars = {poster, nfo};
  r.sidecar_identities = {wrote, identify_sidecar_bytes(nfo, "<tvshow/>")};
  testing::write_record_file(dir_, r);
  // The doubled slash still finds the record's identity for the poster, and the result keeps the
  // spelling it was asked with. The missing file yields no entry, so results cannot be paired with
  // the requested paths by position.
  auto claimed = claim_identities(dir_, {temp_.path("out//poster.jpg"), nfo,
                                         temp_.path("out/missing.jpg")});
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_THAT(*claimed, ElementsAre(identify_sidecar_bytes(temp_.path("out//poster.jpg"),
                                                           "as written"),
                                    unmatchable_identity(nfo)));

  const std::string added = temp_.path("out/added.jpg");
  ASSERT_TRUE(append_sidecars_to_record(
      dir_, r.id,
      {identify_sidecar_bytes(added, "restored artwork"),
       identify_sidecar_bytes(poster, "rewritten")}));
  // The poster's earlier identity is dropped and the new one appended, which is why it now comes
  // last and appears only once.
  EXPECT_THAT((*load_record(dir_, r.id))->sidecar_identities,
              ElementsAre(identify_sidecar_bytes(nfo, "<tvshow/>"),
                          identify_sidecar_bytes(added, "restored artwork"),
                          identify_sidecar_bytes(poster, "rewritten")));
}

// A rewrite of listed sidecars reaches every record that lists them, as an
// own sidecar or a kept one, and no other record.
TEST_F(JournalStore, RewrittenSidecarsGetTheirNewIdentities) {
  const std::string nfo = "/out/Heat (1995)/Heat (1995).nfo";
  const std::string poster = "/out/Heat (1995)/poster.jpg";
  // The owner lists both files as its own. The keeper only depends on the poster, spelled with a
  // doubled slash and without any identity yet, and the unrelated record lists neither.
  UndoRecord owner = full_record();
  owner.sidecar_identities = {identify_sidecar_bytes(nfo, "old nfo"),
                              identify_sidecar_bytes(poster, "old poster")};
  UndoRecord keeper = full_record();
  keeper.id = "1709210096790-00001a2b-00000008";
  keeper.sidecars = {"/out/Other/Other.nfo"};
  keeper.depends_on_sidecars = {"/out/Heat (1995)//poster.jpg"};
  UndoRecord unrelated = keeper;
  unrelated.id = "1709210096791-00001a2b-00000009";
  unrelated.depends_on_sidecars.clear();
  UndoRecord gone = owner;  // listed, but undone since
  gone.id = "1709210096792-00001a2b-0000000a";
  // Writes three of the four records. The missing file of the fourth stands for an undo made after
  // the list was read, and the update has to skip it.
  auto prepare = [&] {
    for (const UndoRecord& r : {owner, keeper, unrelated}) testing::write_record_file(dir_, r);
  };
  prepare();
  const std::vector<UndoRecord> listed{owner, keeper, unrelated, gone};
  const std::vector<SidecarIdentity> written{identify_sidecar_bytes(nfo, "new nfo"),
                                             identify_sidecar_bytes(poster, "new poster")};
  const std::string unrelated_text = file_contents(record_file(unrelated));

  ASSERT_TRUE(update_sidecar_identities(dir_, listed, written));
  EXPECT_THAT((*load_record(dir_, owner.id))->sidecar_identities, ElementsAre(written[0], written[1]));
  // The keeper gains an identity for the poster alone, as the nfo is not among its paths.
  EXPECT_THAT((*load_record(dir_, keeper.id))->sidecar_identities, ElementsAre(written[1]));
  EXPECT_EQ(file_contents(record_file(unrelated)), unrelated_text);
  EXPECT_EQ(names().size(), 3u);  // no temporary left, the gone record not made again
  // The rest of each record is as it was.
  UndoRecord amended = **load_record(dir_, owner.id);
  amended.sidecar_identities = owner.sidecar_identities;
  EXPECT_EQ(amended, owner);

  // All or nothing: after any failed call every record holds what it held.
  quillery::testing::FaultCampaign campaign;
  // Each run starts from the records prepare writes. The snapshot of one undisturbed update, taken
  // below on an emptied folder, is the result that successful runs are held to.
  campaign.roots = {dir_};
  campaign.prepare = prepare;
  campaign.operation = [&] { return update_sidecar_identities(dir_, listed, written).has_value(); };
  quillery::testing::empty_roots(campaign.roots);
  prepare();
  ASSERT_TRUE(update_sidecar_identities(dir_, listed, written));
  campaign.expected = quillery::testing::snapshot_tree(campaign.roots);
  const auto report = quillery::testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  // Guards against a campaign that passes because its faults hit nothing.
  EXPECT_GT(report.failed_runs, 8);

  // A record that cannot be put back is named.
  quillery::testing::empty_roots(campaign.roots);
  prepare();
  // From the second rename on, every one in this folder fails. The first commits the owner, the
  // second fails for the keeper, and the attempt to put the owner back fails as well, so the
  // message names the keeper as the cause and the owner as not restored.
  fs::ScopedSyscallFault commit(fs::Op::Rename, EIO, 2, -1, dir_);
  auto failed = update_sidecar_identities(dir_, listed, written);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "update sidecar identities in undo record " + keeper.id +
                " failed: commit updated undo record failed: " + failed.error().root() +
                " (undo records not restored: " + owner.id + ")");
}

TEST(JournalDir, ResolvedAfreshOrWarned) {
  testing::LogCapture log;
  commands::testing::HeadlessApp app;
  auto dir = resolve_journal_dir(app);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (app.data_dir() / "undo").string());
  // Resolving again has to make the folder anew, so an earlier answer is not simply repeated once
  // the folder is gone.
  std::filesystem::remove(*dir);
  EXPECT_TRUE(resolve_journal_dir(app).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));

  commands::testing::HeadlessApp none(commands::testing::UnavailableDataDir{"no home"});
  EXPECT_FALSE(resolve_journal_dir(none).has_value());
  // The whole log is compared, so the two successful calls above must have written nothing, and
  // the unavailable folder is warned of exactly once.
  EXPECT_THAT(log.lines(),
              ElementsAre("WARN app_data_dir unavailable, undo journal disabled: no home"));
}

}  // namespace
}  // namespace quillery::journal
