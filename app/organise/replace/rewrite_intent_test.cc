/*
 * Exercises the record a multi-file rewrite keeps while it runs: writing it, reading it back, and
 * settling it after its process has ended. Tests on the first fixture plant intent files under the
 * pid of an ended child and call settle_interrupted_rewrites, which then treats them as an earlier
 * run's. Tests on the second fixture drive execute_chain_with_intent and make chosen system calls
 * or the record update fail, so that the intent is dropped, kept or never written. Ownership by
 * pid and process start time runs through both: a live owner's intent must be left alone. Where
 * nothing may change, a test compares tree snapshots taken before and after.
 */
#include "app/organise/replace/rewrite_intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/journal/intent.h"
#include "app/organise/journal/undo.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::replace {
namespace {

using ::quillery::testing::dir_names;
using ::quillery::testing::file_contents;
using ::quillery::testing::path_exists;
using ::quillery::testing::put_file;
using ::quillery::testing::snapshot_tree;
using ::quillery::testing::Tree;
using ::testing::HasSubstr;
using Kind = PendingMutation::Kind;

// A process id that no process holds: a child that has ended and been reaped.
std::int64_t dead_pid() {
  // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
  // stdio buffers it inherited from the test process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The wait is what frees the pid: until the child is reaped it remains a zombie, and a probe of
  // its pid would still find a process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Uses lstat, so a link is described and not its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits. A path that cannot be read gives 0, which fails
// a comparison with an expected mode such as 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Tells a file left alone from one replaced by equal bytes: a replacement renamed into place
// brings its own inode, while an untouched file keeps the old one. Gives 0 when lstat fails.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Counts finished intents and their half-written temporaries alike, so an empty result shows that
// neither kind is left. Undo records in the same folder are passed over.
std::vector<std::string> intent_files(const std::string& journal) {
  std::vector<std::string> out;
  for (const std::string& name : dir_names(journal))
    if (name.starts_with(".rewrite.") || name.starts_with(".tmp.rewrite.")) out.push_back(name);
  return out;
}

// Builds one step of an intent. `written` is the full text the step puts at the path, and an
// absent value differs from an empty one: "" yields the identity of an empty file, while nullopt,
// as for a Remove, leaves the step without an identity.
RewriteIntentStep step(Kind kind, std::string path, std::optional<PriorFile> prior,
                       std::optional<std::string> written) {
  RewriteIntentStep out;
  out.kind = kind;
  out.path = path;
  out.prior = std::move(prior);
  if (written) out.written = journal::identify_sidecar_bytes(path, *written);
  return out;
}

// The file text of the undo record `id` listing `sidecars`, each with the
// identity of `holds`.
std::string record_text(const std::string& id, const std::vector<std::string>& sidecars,
                        std::string_view holds) {
  journal::UndoRecord record;
  record.id = id;
  record.applied_at = "2026-01-01T00:00:00Z";
  record.sidecars = sidecars;
  record.sidecar_ref_schema_version = 1;
  // Pushed in the order of `sidecars`, so that identity i belongs to path i.
  for (const std::string& path : sidecars)
    record.sidecar_identities.push_back(journal::identify_sidecar_bytes(path, holds));
  return journal::serialize_record(record).value();
}

// Fixture with a library folder and a journal folder side by side under one temporary root.
// Because tree() snapshots that root, one comparison covers the user's files and the journal's
// together.
class RewriteIntents : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return lib_ + "/" + std::string(name); }
  Tree tree() const { return snapshot_tree({root_.dir()}); }

  // Writes `intent` as a dead process's intent file (named by its id, or
  // by `file_id` when given).
  void plant(RewriteIntent intent, std::string file_id = {}) {
    // A test that depends on the order or the age of intents sets the id itself; otherwise a new
    // one is made. The id inside the text stays this one even when `file_id` names the file
    // differently, which is how a mismatch is planted.
    if (intent.id.empty()) intent.id = journal::new_record_id();
    // Zero stands for "not set". The pass leaves the intents of running processes alone, so
    // without an ended pid here it would have nothing to settle.
    if (intent.pid == 0) intent.pid = dead_pid();
    auto text = serialize_rewrite_intent(intent);
    // A failed assertion returns from plant alone, not from the calling test, which would go on
    // without its intent file.
    ASSERT_TRUE(text) << text.error().chain();
    put_file(journal_ + "/.rewrite." + (file_id.empty() ? intent.id : file_id), *text);
  }

  // Must stay declared ahead of lib_ and journal_: members are initialised in declaration order,
  // and both paths are taken from root_.
  testing::ScopedTempDir root_{"quillery-rewrite-intent"};
  std::string lib_ = root_.path("lib");
  std::string journal_ = root_.path("undo");
  void SetUp() override {
    std::filesystem::create_directories(lib_);
    std::filesystem::create_directories(journal_);
  }
};

// Round trip of values that a text format easily loses: a NUL byte in the file's contents, bytes
// that are not UTF-8 in a path and in a link target, an empty written file, a prior without a
// mode, and a record without bytes.
TEST_F(RewriteIntents, TheIntentFileReadsBackAsWritten) {
  RewriteIntent intent;
  intent.id = journal::new_record_id();
  intent.pid = 4242;
  intent.process_start = 987654321;
  // The explicit length 7 counts "old", the NUL and "nfo". Without it the string would be built up
  // to the NUL and hold just "old", and the test would no longer cover embedded NULs.
  intent.steps = {
      step(Kind::Write, at("a.nfo"), PriorFile::file(std::string("old\0nfo", 7), 0640), "new"),
      step(Kind::Write, at("b.jpg"), PriorFile::symlink("../art/\xff.jpg"), "img"),
      step(Kind::Create, at("c\xfe.jpg"), std::nullopt, ""),
      step(Kind::Remove, at("d.jpg"), PriorFile("no mode"), std::nullopt),
  };
  intent.records = {{journal::new_record_id(), std::string("{\"id\":1}")},
                    {journal::new_record_id(), std::nullopt}};
  auto text = serialize_rewrite_intent(intent);
  ASSERT_TRUE(text) << text.error().chain();
  auto back = parse_rewrite_intent(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->id, intent.id);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->process_start, 987654321u);
  ASSERT_EQ(back->steps.size(), intent.steps.size());
  for (std::size_t i = 0; i < intent.steps.size(); ++i) {
    const RewriteIntentStep& a = intent.steps[i];
    const RewriteIntentStep& b = back->steps[i];
    EXPECT_EQ(a.kind, b.kind) << i;
    EXPECT_EQ(a.path, b.path) << i;
    EXPECT_EQ(a.written, b.written) << i;
    // Fatal, because the lines below dereference both priors. If just one side had a value, going
    // on would read an empty optional.
    ASSERT_EQ(a.prior.has_value(), b.prior.has_value()) << i;
    if (!a.prior) continue;
    EXPECT_EQ(a.prior->link, b.prior->link) << i;
    EXPECT_EQ(a.prior->bytes, b.prior->bytes) << i;
    EXPECT_EQ(a.prior->mode, b.prior->mode) << i;
    EXPECT_EQ(a.prior->link_target, b.prior->link_target) << i;
  }
  ASSERT_EQ(back->records.size(), 2u);
  EXPECT_EQ(back->records[0].id, intent.records[0].id);
  EXPECT_EQ(back->records[0].bytes, intent.records[0].bytes);
  EXPECT_EQ(back->records[1].bytes, std::nullopt);
}

TEST_F(RewriteIntents, TheReaderRefusesMalformedIntents) {
  // A complete step, placed ahead of the record with bad hex so that the record is what the reader
  // objects to and not the list of steps.
  const std::string ok_step =
      R"({"kind":"write","path":"/a","prior":null,"written":{"size":1,"sha256":"x"}})";
  // Each text breaks one rule, and the wanted part of the message proves that this rule caused the
  // refusal. A Write must carry the identity of what it wrote and a Remove must not. "4g" has a
  // digit outside hexadecimal, and the mode 70000 lies far above 07777, which is 4095.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"x","pid":1,"process_start":0,"steps":[]})", "missing field `records`"},
      {R"({"id":"x","id":"y","pid":1,"process_start":0,"steps":[],"records":[]})", "duplicate"},
      {R"({"id":"x","pid":1,"process_start":0,"records":[],"steps":[{"kind":"move","path":"/a",)"
       R"("prior":null,"written":null}]})",
       "unknown variant `move`"},
      {R"({"id":"x","pid":1,"process_start":0,"records":[],"steps":[{"kind":"write","path":"/a",)"
       R"("prior":null,"written":null}]})",
       "lacks the identity"},
      {R"({"id":"x","pid":1,"process_start":0,"records":[],"steps":[{"kind":"remove","path":"/a",)"
       R"("prior":null,"written":{"size":1,"sha256":"x"}}]})",
       "holds the identity"},
      {R"({"id":"x","pid":1,"process_start":0,"steps":[)" + ok_step +
           R"(],"records":[{"id":"r","bytes_hex":"4g"}]})",
       "hexadecimal"},
      {R"({"id":"x","pid":1,"process_start":0,"records":[],"steps":[{"kind":"remove","path":"/a",)"
       R"("prior":{"file_hex":"00","mode":70000},"written":null}]})",
       "mode"},
  };
  for (const auto& [text, wanted] : cases) {
    auto parsed = parse_rewrite_intent(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_THAT(parsed.error().message(), HasSubstr(wanted)) << text;
  }
}

TEST_F(RewriteIntents, BeginWritesTheSnapshotAndEndRemovesIt) {
  put_file(at("a.nfo"), "old a", 0600);
  put_file(at("taken.jpg"), "someone's");
  const std::string record = journal::new_record_id();
  put_file(journal_ + "/" + record + ".json", "{\"record\":1}");
  const std::string missing_record = journal::new_record_id();
  // The first path has a doubled slash to be normalised. taken.jpg already exists, so its Create
  // has nothing of its own to undo; recording it would let a later settle treat someone else's
  // file as the rewrite's. new.jpg is free and is kept, which leaves two steps of three.
  const std::vector<PendingMutation> steps = {
      PendingMutation::write(lib_ + "//a.nfo", "new a", PriorFile::file("old a", 0600)),
      PendingMutation::create(at("taken.jpg"), "poster"),
      PendingMutation::create(at("new.jpg"), "poster"),
  };
  auto id = begin_rewrite_intent(journal_, steps, {record, missing_record});
  ASSERT_TRUE(id) << id.error().chain();
  EXPECT_THAT(intent_files(journal_), ::testing::ElementsAre(".rewrite." + *id));
  auto intent = parse_rewrite_intent(file_contents(journal_ + "/.rewrite." + *id));
  ASSERT_TRUE(intent) << intent.error().chain();
  EXPECT_EQ(intent->id, *id);
  // Pid and start time together name the owner. The pid alone would not do, since the system can
  // give the same number to a later process.
  EXPECT_EQ(intent->pid, ::getpid());
  EXPECT_EQ(intent->process_start, process::own_start());
  // The path normalised; the Create whose path is taken left out.
  ASSERT_EQ(intent->steps.size(), 2u);
  EXPECT_EQ(intent->steps[0].path, at("a.nfo"));
  EXPECT_EQ(intent->steps[0].prior->bytes, "old a");
  EXPECT_EQ(intent->steps[0].written, journal::identify_sidecar_bytes(at("a.nfo"), "new a"));
  EXPECT_EQ(intent->steps[1].path, at("new.jpg"));
  // A record gone since the listing has nothing to put back: left out.
  ASSERT_EQ(intent->records.size(), 1u);
  EXPECT_EQ(intent->records[0].id, record);
  EXPECT_EQ(intent->records[0].bytes, "{\"record\":1}");
  // A live owner's intent is not settled, nor its temporary removed.
  const std::string live_temp = journal_ + "/.tmp.rewrite." + journal::format_id(1, ::getpid(), 3) +
                                "." + std::to_string(process::own_start());
  put_file(live_temp, "being written");
  const Tree before = tree();
  const RewriteSettleReport report = settle_interrupted_rewrites(journal_);
  EXPECT_EQ(report.settled, 0);
  EXPECT_THAT(report.problems, ::testing::IsEmpty());
  EXPECT_EQ(testing::describe_tree_diff(before, tree()), "");

  // Removed by hand, because intent_files also lists names starting with ".tmp.rewrite." and the
  // check below expects none.
  std::filesystem::remove(live_temp);
  // Ending removes the file, and ending again still succeeds, so a caller may repeat the call
  // without first looking whether the intent is there.
  ASSERT_TRUE(end_rewrite_intent(journal_, *id));
  EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty());
  EXPECT_TRUE(end_rewrite_intent(journal_, *id)) << "a missing intent is ended already";
}

TEST_F(RewriteIntents, BeginRefusesWhatItCouldNotSettle) {
  // One byte more than half the limit: a single prior of this size fits, two do not. With a limit
  // of 100 each would be 51 bytes and the pair 102, so the refusal has to come from the sum over
  // the steps.
  const std::string big(kMaxRewriteSnapshotBytes / 2 + 1, 'x');
  // The steps are judged by their normalised paths: "/./a.nfo" is the same file as "/a.nfo", so
  // the third case names one path twice. Two priors for one path would leave it open which of them
  // to put back.
  const std::vector<std::pair<std::vector<PendingMutation>, std::string>> cases = {
      {{PendingMutation::write("lib/a.nfo", "n", PriorFile("o"))}, "relative path"},
      {{PendingMutation::write(journal_ + "/x.json", "n", PriorFile("o"))}, "inside the journal"},
      {{PendingMutation::write(at("a.nfo"), "n", PriorFile("o")),
        PendingMutation::remove(lib_ + "/./a.nfo", PriorFile("o"))},
       "twice"},
      {{PendingMutation::write(at("a.nfo"), "n", PriorFile(big)),
        PendingMutation::remove(at("b.nfo"), PriorFile(big))},
       "more than"},
  };
  for (const auto& [steps, wanted] : cases) {
    auto id = begin_rewrite_intent(journal_, steps, {});
    ASSERT_FALSE(id) << wanted;
    EXPECT_THAT(id.error().message(), HasSubstr("record rewrite intent failed")) << wanted;
    EXPECT_THAT(id.error().message(), HasSubstr(wanted));
  }
  // A refusal has to come without leaving an intent or a half-written temporary behind, or the
  // next start would find something to settle for a rewrite that was never recorded.
  EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty());
}

// What a dead process's rewrite left: every kind of step, cut short after
// its changes, with leftover temporaries and an amended record.
TEST_F(RewriteIntents, SettlingPutsEveryPriorBack) {
  put_file(at("a.nfo"), "new a");  // was "old a", 0600
  std::filesystem::create_symlink("art/b.jpg", at("b.jpg"));
  std::filesystem::remove(at("b.jpg"));
  put_file(at("b.jpg"), "new b");  // was a link
  put_file(at("c.jpg"), "new c");  // was absent
  // d.jpg was removed ("old d", 0640)
  put_file(at("e.nfo"), "old e", 0604);  // the step had not run yet
  // Taken before the pass, to show afterwards that e.nfo was not written again with the same
  // bytes.
  const ino_t e_inode = inode_of(at("e.nfo"));
  // Of these four leftovers just the first may go. "12x" is not a plain number, z.nfo belongs to
  // no step, and the one for c.jpg has a fitting name but is a directory.
  put_file(at(".a.nfo.replace.tmp.123"), "half");
  put_file(at(".a.nfo.replace.tmp.12x"), "not ours");
  put_file(at(".z.nfo.replace.tmp.5"), "no step's");
  std::filesystem::create_directories(at(".c.jpg.replace.tmp.77"));
  const std::string amended = journal::new_record_id();
  // The text the intent keeps for the record. The file on disk already describes "new a", as if
  // the rewrite had amended its record before it was cut short.
  const std::string record_before = record_text(amended, {at("a.nfo")}, "old a");
  put_file(journal_ + "/" + amended + ".json", record_text(amended, {at("a.nfo")}, "new a"));
  put_file(journal_ + "/.tmp.rewrite." + journal::format_id(1, dead_pid(), 1) + ".77", "half");
  // This process's pid with another start time: a dead writer whose pid is reused.
  put_file(journal_ + "/.tmp.rewrite." + journal::format_id(1, ::getpid(), 2) + "." +
               std::to_string(process::own_start() + 1),
           "half");

  RewriteIntent intent;
  // What a path holds now decides what happens to it. a.nfo holds "new a", which matches the
  // written identity, so "old a" returns with mode 0600. c.jpg matches too but had no prior, so it
  // is removed. d.jpg is gone and is created again from its prior. e.nfo already holds its prior
  // and needs nothing.
  intent.steps = {
      step(Kind::Write, at("a.nfo"), PriorFile::file("old a", 0600), "new a"),
      step(Kind::Write, at("b.jpg"), PriorFile::symlink("art/b.jpg"), "new b"),
      step(Kind::Create, at("c.jpg"), std::nullopt, "new c"),
      step(Kind::Remove, at("d.jpg"), PriorFile::file("old d", 0640), std::nullopt),
      step(Kind::Write, at("e.nfo"), PriorFile::file("old e", 0604), "new e"),
  };
  intent.records = {{amended, record_before}};
  plant(intent);

  const RewriteSettleReport report = settle_interrupted_rewrites(journal_);
  // Counts intents, not steps: five steps in one intent give 1.
  EXPECT_EQ(report.settled, 1);
  EXPECT_THAT(report.problems, ::testing::IsEmpty());
  EXPECT_EQ(file_contents(at("a.nfo")), "old a");
  EXPECT_EQ(mode_of(at("a.nfo")), 0600u);
  // Fatal, because read_symlink throws for a path that is not a link.
  ASSERT_TRUE(std::filesystem::is_symlink(at("b.jpg")));
  EXPECT_EQ(std::filesystem::read_symlink(at("b.jpg")), "art/b.jpg");
  EXPECT_FALSE(path_exists(at("c.jpg")));
  EXPECT_EQ(file_contents(at("d.jpg")), "old d");
  EXPECT_EQ(mode_of(at("d.jpg")), 0640u);
  EXPECT_EQ(inode_of(at("e.nfo")), e_inode) << "a path holding its prior is left alone";
  EXPECT_EQ(file_contents(journal_ + "/" + amended + ".json"), record_before);
  // Only the step paths' replace temporaries, and only regular files.
  EXPECT_FALSE(path_exists(at(".a.nfo.replace.tmp.123")));
  EXPECT_TRUE(path_exists(at(".a.nfo.replace.tmp.12x")));
  EXPECT_TRUE(path_exists(at(".z.nfo.replace.tmp.5")));
  EXPECT_TRUE(path_exists(at(".c.jpg.replace.tmp.77")));
  EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty());

  // A second pass must find nothing to do. A start that is itself cut short is followed by another
  // one, so settling has to be repeatable.
  const Tree settled = tree();
  const RewriteSettleReport again = settle_interrupted_rewrites(journal_);
  EXPECT_EQ(again.settled, 0);
  EXPECT_THAT(again.problems, ::testing::IsEmpty());
  EXPECT_EQ(testing::describe_tree_diff(settled, tree()), "");
}

// Steps with nothing left to do: a path holding a file written after the
// intent (the user's newest, which stays), and a path a later re-tag
// snapshotted (its settle answers for it). Once every other step is put
// back the intent goes, and what it held there is said; an intent left
// with no step to put back leaves its records as they are now.
TEST_F(RewriteIntents, StepsSomethingLaterAnswersForAreLeftAndEndTheIntent) {
  // One round of the loop: what a.nfo holds when the pass runs, whether a later snapshot covers
  // it, and what it must hold afterwards.
  struct Case {
    const char* what;
    std::string a;  // what a.nfo holds ("new a": what the rewrite wrote)
    std::optional<std::int64_t> later_ms;  // a re-tag snapshotted a.nfo, begun then
    std::string expected_a;
    bool b_named;  // b.nfo is a step too (its rewrite to be put back)
  };
  // Milliseconds since the epoch, the unit of the time in the intent's id, so that the start of a
  // later re-tag can be compared with the start of this intent.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // The intent begins at `now`. A re-tag at now + 60'000 began a minute after it and takes over
  // the path, so "new a" stays. One at 1 began long before, so it has no say and "old a" is put
  // back.
  const Case cases[] = {
      {"the user's own file", "the user's own", std::nullopt, "the user's own", false},
      {"the user's own beside a step put back", "the user's own", std::nullopt,
       "the user's own", true},
      {"a re-tag begun after it", "new a", now + 60'000, "new a", false},
      {"a re-tag begun before it: put back", "new a", 1, "old a", false},
  };
  for (const Case& c : cases) {
    // Clears what a failed round may have left, so that the count of settled intents in the next
    // round is its own.
    for (const std::string& name : intent_files(journal_))
      std::filesystem::remove(journal_ + "/" + name);
    put_file(at("a.nfo"), c.a);
    put_file(at("b.nfo"), "new b");
    const std::string record = journal::new_record_id();
    const std::string record_now = record_text(record, {at("a.nfo"), at("b.nfo")}, "changed since");
    put_file(journal_ + "/" + record + ".json", record_now);
    RewriteIntent intent;
    // The id carries the start time that later_ms is weighed against. The pid within it is
    // separate from the intent's pid field, which plant fills in.
    intent.id = journal::format_id(now, dead_pid(), 7);
    intent.steps = {step(Kind::Write, at("a.nfo"), PriorFile::file("old a", 0644), "new a")};
    if (c.b_named)
      intent.steps.push_back(
          step(Kind::Write, at("b.nfo"), PriorFile::file("old b", 0644), "new b"));
    // The snapshot says "before" while the file on disk says "changed since", so the record's text
    // shows afterwards whether the pass put it back.
    intent.records = {{record, record_text(record, {at("a.nfo"), at("b.nfo")}, "before")}};
    plant(intent);
    std::vector<LaterSnapshot> later;
    if (c.later_ms) later.push_back({at("a.nfo"), *c.later_ms});

    const RewriteSettleReport report = settle_interrupted_rewrites(journal_, later);
    EXPECT_EQ(report.settled, 1) << c.what;
    EXPECT_THAT(report.problems, ::testing::IsEmpty()) << c.what;
    EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty()) << c.what;
    EXPECT_EQ(file_contents(at("a.nfo")), c.expected_a) << c.what;
    EXPECT_EQ(file_contents(at("b.nfo")), c.b_named ? "old b" : "new b") << c.what;
    // a.nfo counts as left whenever its prior did not return. That holds for the first three cases
    // and not for the last, where it ends as "old a".
    const bool left = c.expected_a != "old a";
    ASSERT_EQ(report.left.size(), left ? 1u : 0u) << c.what;
    if (left) {
      EXPECT_THAT(report.left[0], HasSubstr(at("a.nfo"))) << c.what;
      // The 5 bytes are those of the prior "old a", not of the file now at the path: the report
      // names what the intent held and did not put back.
      EXPECT_THAT(report.left[0], HasSubstr("5 bytes, sha256 ")) << c.what;
    }
    // Records are put back only with a step.
    const bool put_back = c.b_named || !left;
    EXPECT_EQ(file_contents(journal_ + "/" + record + ".json") == record_now, !put_back) << c.what;
    EXPECT_EQ(settle_interrupted_rewrites(journal_, later).settled, 0) << c.what;
  }
}

// A Create step has no prior, so an absent path needs nothing more from it. If a failing lstat
// were read as absence, the intent would be ended while the file is still there. The pass must
// report the error, settle nothing and keep the intent for another start.
TEST_F(RewriteIntents, AStatusErrorIsAProblemNotAnEmptyPath) {
  put_file(at("c.jpg"), "the user's poster");
  RewriteIntent intent;
  intent.steps = {step(Kind::Create, at("c.jpg"), std::nullopt, "new c")};
  plant(intent);
  const Tree before = tree();
  RewriteSettleReport report;
  {
    // Limited to this block, so that the snapshot and the checks after it run with working calls.
    fs::ScopedSyscallFault eio(fs::Op::Lstat, EIO, 1, -1, "c.jpg");
    report = settle_interrupted_rewrites(journal_);
  }
  EXPECT_EQ(report.settled, 0);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_THAT(report.problems[0], HasSubstr("Input/output error"));
  EXPECT_EQ(testing::describe_tree_diff(before, tree()), "");
}

// Intents the pass must not act on: each names a path that holds what the
// step wrote, so acting on it would change the tree.
TEST_F(RewriteIntents, HostileIntentsAreKeptAndReported) {
  put_file(at("a.nfo"), "new");
  put_file(journal_ + "/x.json", "new");
  // Two links that give existing entries a second name: one file can be reached as a.nfo and
  // linked/a.nfo, and the journal can be entered from inside the library. Comparing path texts
  // would catch neither.
  std::filesystem::create_directory_symlink(lib_, at("linked"));
  std::filesystem::create_directory_symlink(journal_, at("journal"));
  auto writes = [&](const std::string& path) {
    return step(Kind::Write, path, PriorFile::file("old", 0644), "new");
  };
  struct Case {
    std::string what;
    std::vector<RewriteIntentStep> steps;
    std::vector<RewriteIntentRecord> records;
    std::string file_id;  // empty: the intent's own
  };
  // Serves two cases: as a file name that disagrees with the intent's id, and as the id of a
  // record whose path is taken by a directory.
  const std::string other_id = journal::new_record_id();
  // The record of the item's apply, and another item's.
  const std::string own_record = journal::new_record_id();
  const std::string own_text = record_text(own_record, {at("a.nfo")}, "new");
  put_file(journal_ + "/" + own_record + ".json", own_text);
  const std::string unrelated = journal::new_record_id();
  put_file(journal_ + "/" + unrelated + ".json", record_text(unrelated, {at("other.nfo")}, "x"));
  const std::string absent_record = journal::new_record_id();
  // An empty last field plants the intent under its own id. Apart from the steps refused for their
  // paths, the steps would be accepted here, so what is refused is the name or the record. Both
  // the snapshot and the record on disk must list a path of the intent; the two cases on the
  // unrelated record break one of these conditions each.
  const std::vector<Case> cases = {
      {"an id that is not its file name", {writes(at("a.nfo"))}, {}, other_id},
      {"a name without an id", {writes(at("a.nfo"))}, {}, "nonsense"},
      {"a relative path", {writes("lib/a.nfo")}, {}, {}},
      {"a dotted path", {writes(lib_ + "/./a.nfo")}, {}, {}},
      {"a dot-dot path", {writes(lib_ + "/linked/../a.nfo")}, {}, {}},
      {"an empty path", {writes("")}, {}, {}},
      {"a path in the journal", {writes(journal_ + "/x.json")}, {}, {}},
      {"a path in the journal through a link", {writes(at("journal/x.json"))}, {}, {}},
      {"one path twice", {writes(at("a.nfo")), writes(at("a.nfo"))}, {}, {}},
      {"one path in two spellings", {writes(at("a.nfo")), writes(lib_ + "//a.nfo")}, {}, {}},
      {"one entry under two names", {writes(at("a.nfo")), writes(at("linked/a.nfo"))}, {}, {}},
      {"a record id that is a path", {writes(at("a.nfo"))}, {{"../lib/a", std::nullopt}}, {}},
      // A rewrite snapshots only records that exist and list one of its
      // paths: settling these would remove an undo record or replace one
      // with bytes no rewrite ever read.
      {"an existing record given no snapshot", {writes(at("a.nfo"))}, {{own_record, std::nullopt}},
       {}},
      {"a record given no snapshot", {writes(at("a.nfo"))}, {{absent_record, std::nullopt}}, {}},
      {"a record whose snapshot lists none of its paths",
       {writes(at("a.nfo"))},
       {{unrelated, record_text(unrelated, {at("other.nfo")}, "y")}},
       {}},
      {"a record whose file lists none of its paths",
       {writes(at("a.nfo"))},
       {{unrelated, record_text(unrelated, {at("a.nfo")}, "old")}},
       {}},
      {"a snapshot that is not the record named",
       {writes(at("a.nfo"))},
       {{own_record, record_text(other_id, {at("a.nfo")}, "old")}},
       {}},
      {"a record that is not a regular file",
       {writes(at("a.nfo"))},
       {{other_id, record_text(other_id, {at("a.nfo")}, "old")}},
       {}},
  };
  // A directory where the record's file would be, for the last case. It must exist before the
  // loop, as each round compares the tree with its own starting state.
  ASSERT_TRUE(fs::create_directories(journal_ + "/" + other_id + ".json"));
  for (const Case& c : cases) {
    // A refused intent stays on disk. Left there, it would be reported again in the next round and
    // hide a case that is no longer refused.
    for (const std::string& name : intent_files(journal_))
      std::filesystem::remove(journal_ + "/" + name);
    RewriteIntent intent;
    intent.steps = c.steps;
    intent.records = c.records;
    plant(intent, c.file_id);
    // Taken after planting, so an unchanged tree also proves that the intent file itself was kept.
    const Tree before = tree();
    const RewriteSettleReport report = settle_interrupted_rewrites(journal_);
    EXPECT_EQ(report.settled, 0) << c.what;
    EXPECT_FALSE(report.problems.empty()) << c.what;
    EXPECT_EQ(testing::describe_tree_diff(before, tree()), "") << c.what;
    EXPECT_EQ(file_contents(at("a.nfo")), "new") << c.what;
  }
}

// Two rewrites of one file, both cut short: the later one is put back
// first, so the earlier one then finds what it wrote and puts its own prior
// back. The other way round the earlier would find neither and keep it.
TEST_F(RewriteIntents, TwoIntentsOnOnePathAreSettledNewestFirst) {
  // Newest first, "third" is what the second intent wrote, so its prior "second" returns; that is
  // what the first intent wrote, so "first" returns. Oldest first, "third" would be neither
  // "second" nor "first" to the first intent.
  put_file(at("a.nfo"), "third");
  const std::string record = journal::new_record_id();
  put_file(journal_ + "/" + record + ".json", record_text(record, {at("a.nfo")}, "third"));
  RewriteIntent first;
  first.id = journal::new_record_id();
  first.steps = {step(Kind::Write, at("a.nfo"), PriorFile::file("first", 0644), "second")};
  first.records = {{record, record_text(record, {at("a.nfo")}, "first")}};
  RewriteIntent second;
  second.id = journal::new_record_id();
  second.steps = {step(Kind::Write, at("a.nfo"), PriorFile::file("second", 0644), "third")};
  second.records = {{record, record_text(record, {at("a.nfo")}, "second")}};
  // The order of the ids stands for the order of the rewrites. The files are then planted the
  // other way round, so that the order in which they were created cannot give the right result by
  // chance.
  ASSERT_LT(first.id, second.id);
  plant(second);
  plant(first);

  const RewriteSettleReport report = settle_interrupted_rewrites(journal_);
  EXPECT_EQ(report.settled, 2);
  EXPECT_THAT(report.problems, ::testing::IsEmpty());
  EXPECT_EQ(file_contents(at("a.nfo")), "first");
  // The record passes through both snapshots in the same order and must end as the older one, in
  // step with the file it describes.
  EXPECT_EQ(file_contents(journal_ + "/" + record + ".json"),
            record_text(record, {at("a.nfo")}, "first"));
  EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty());
}

// Adds the files of one item, so that tests can run a real rewrite through
// execute_chain_with_intent. The record holds plain text and not a serialised record, as the tests
// here compare just its bytes.
class RewriteWithIntent : public RewriteIntents {
 protected:
  void SetUp() override {
    // Has to come first: it creates the two folders the files below go into.
    RewriteIntents::SetUp();
    put_file(at("movie.nfo"), "old nfo", 0640);
    put_file(at("stale.jpg"), "stale", 0600);
    put_file(journal_ + "/" + record_ + ".json", "record before");
  }
  // One step of each kind. The priors must agree in bytes and mode with what SetUp wrote, since
  // they are what a rollback puts back.
  std::vector<PendingMutation> steps() const {
    return {PendingMutation::write(at("movie.nfo"), "new nfo", PriorFile::file("old nfo", 0640)),
            PendingMutation::create(at("poster.jpg"), "poster"),
            PendingMutation::remove(at("stale.jpg"), PriorFile::file("stale", 0600))};
  }
  // Stands for the caller's last act, the update of the undo record after the files have changed.
  // An error returned here makes the chain roll the files back.
  Status amend_record() const {
    fs::AtomicWriteOptions options;
    options.fresh_temp_prefix = ".tmp." + record_ + ".json.";
    if (auto written =
            fs::write_file_atomic(journal_ + "/" + record_ + ".json", "record after", options);
        !written)
      return make_error(std::move(written).error());
    return {};
  }
  // `after` runs once the steps are done and while the intent is still on disk; an empty function
  // means that no record update follows.
  Result<std::vector<std::size_t>> run(const std::function<Status()>& after) const {
    return execute_chain_with_intent(journal_, steps(), {record_}, after);
  }
  void expect_finished() const {
    EXPECT_EQ(file_contents(at("movie.nfo")), "new nfo");
    EXPECT_EQ(file_contents(at("poster.jpg")), "poster");
    EXPECT_FALSE(path_exists(at("stale.jpg")));
    EXPECT_EQ(file_contents(journal_ + "/" + record_ + ".json"), "record after");
    EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty());
  }
  std::string record_ = journal::new_record_id();
};

TEST_F(RewriteWithIntent, TheIntentIsOnDiskWhileTheFilesChange) {
  bool seen = false;
  auto done = run([&]() -> Status {
    seen = intent_files(journal_).size() == 1 && file_contents(at("movie.nfo")) == "new nfo";
    return amend_record();
  });
  ASSERT_TRUE(done) << done.error().chain();
  // The result holds the indices of the steps carried out, here the whole chain in its order.
  EXPECT_THAT(*done, ::testing::ElementsAre(0u, 1u, 2u));
  EXPECT_TRUE(seen);
  expect_finished();
}

// The intent's rename and its folder's flush come before the first change
// to the user's files.
std::vector<std::string>* g_seam_log = nullptr;
// Path last opened under each descriptor, since fsync receives just a number. Descriptors are
// reused, so a later open overwrites the entry. These are globals because the replacement calls
// below are lambdas without captures.
std::map<int, std::string> g_open_paths;

TEST_F(RewriteWithIntent, TheIntentIsFlushedIntoItsFolderBeforeTheFirstChange) {
  // A copy of the default calls with three of them wrapped. Each wrapper records and then passes
  // on to the default, so the rewrite really happens while it is being logged.
  fs::Syscalls table = fs::default_syscalls();
  table.open = [](const char* path, int flags, mode_t mode) {
    const int fd = fs::default_syscalls().open(path, flags, mode);
    if (fd >= 0) g_open_paths[fd] = path;
    return fd;
  };
  table.fsync = [](int fd) {
    // Logs the flush of folders and leaves out that of regular files, whose entries would shift
    // the positions checked below.
    if (g_seam_log != nullptr && (fcntl(fd, F_GETFL) & O_DIRECTORY) != 0)
      g_seam_log->push_back("fsync " + g_open_paths[fd]);
    return fs::default_syscalls().fsync(fd);
  };
  table.rename = [](const char* from, const char* to) {
    if (g_seam_log != nullptr)
      g_seam_log->push_back("rename " + fs::file_name(from) + " " + fs::file_name(to));
    return fs::default_syscalls().rename(from, to);
  };
  std::vector<std::string> log;
  g_seam_log = &log;
  Result<std::vector<std::size_t>> done;
  {
    fs::ScopedSyscalls recording(table);
    done = run({});
  }
  // Cleared before `log` goes out of scope, or the global would point at a destroyed vector.
  g_seam_log = nullptr;
  ASSERT_TRUE(done) << done.error().chain();
  ASSERT_GE(log.size(), 3u);
  // The rename gives the intent its final name, and the folder's fsync makes that name survive a
  // power cut. Were the user's NFO renamed ahead of either, a crash could leave a changed file
  // with no intent to put it back.
  EXPECT_THAT(log[0], ::testing::MatchesRegex("rename \\.tmp\\.rewrite\\..* \\.rewrite\\..*"));
  EXPECT_EQ(log[1], "fsync " + journal_);
  EXPECT_THAT(log[2],
              ::testing::MatchesRegex("rename \\.movie\\.nfo\\.replace\\.tmp\\..* movie\\.nfo"));
}

// The record is really amended before the error is returned, so putting back the files is not
// enough: the record's bytes must return from "record after" to "record before" as well.
TEST_F(RewriteWithIntent, AFailedRecordUpdatePutsEverythingBack) {
  const Tree before = tree();
  auto done = run([&]() -> Status {
    EXPECT_TRUE(amend_record());
    return make_error("update undo record failed: disk full");
  });
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("disk full (rolled back the rewrite)"));
  EXPECT_EQ(testing::describe_tree_diff(before, tree()), "");
}

TEST_F(RewriteWithIntent, AnIntentThatCannotBeWrittenDoesNotStopTheRewrite) {
  Result<std::vector<std::size_t>> done;
  {
    // Matches the name of the intent's temporary alone. The record's temporary begins with ".tmp."
    // and the record's id, so the update of the record still goes through.
    fs::ScopedSyscallFault full(fs::Op::Open, ENOSPC, 1, -1, ".tmp.rewrite.");
    done = run([&] { return amend_record(); });
  }
  ASSERT_TRUE(done) << done.error().chain();
  expect_finished();
}

// Rewrites the intent file of `journal` as a dead process's, as the next
// start finds it.
void orphan_intents(const std::string& journal) {
  for (const std::string& name : intent_files(journal)) {
    const std::string path = journal + "/" + name;
    RewriteIntent intent = parse_rewrite_intent(file_contents(path)).value();
    // Changing the pid is enough. The start time stays that of the test process, but no process
    // holds the new pid for it to be compared with.
    intent.pid = dead_pid();
    put_file(path, serialize_rewrite_intent(intent).value());
  }
}

// A rewrite whose step and rollback both failed keeps its intent for the
// next start. Until then no other operation acts on its paths, however
// spelt: that start would put the older file over what it left. Then the
// start puts the earlier file back, or, where the user has written their
// own since, leaves it and ends the intent.
TEST_F(RewriteWithIntent, AKeptIntentsPathsWaitForTheNextStart) {
  // A second spelling of the library folder, used below to show that a kept path is recognised
  // through a link as well.
  std::filesystem::create_directory_symlink(lib_, root_.path("linked"));
  for (const bool user_writes : {false, true}) {
    // Sets the NFO back for the second round. stale.jpg needs no such reset, because its removal
    // is made to fail and it still holds "stale".
    put_file(at("movie.nfo"), "old nfo", 0640);
    const std::vector<PendingMutation> first = {
        PendingMutation::write(at("movie.nfo"), "new nfo", PriorFile::file("old nfo", 0640)),
        PendingMutation::remove(at("stale.jpg"), PriorFile::file("stale", 0600))};
    {
      // The failing unlink makes the second step fail and starts the rollback. The first rename of
      // the NFO's temporary put "new nfo" in place; the second, which would bring back "old nfo",
      // fails. The NFO stays new, so the intent has to be kept.
      fs::ScopedSyscallFault unlink(fs::Op::Unlink, EIO, 1, -1, "stale.jpg");
      fs::ScopedSyscallFault rollback(fs::Op::Rename, EIO, 2, -1, ".movie.nfo.replace.tmp.");
      ASSERT_FALSE(execute_chain_with_intent(journal_, first, {}, {}));
    }
    ASSERT_EQ(intent_files(journal_).size(), 1u) << "kept for the next start";
    ASSERT_EQ(file_contents(at("movie.nfo")), "new nfo");

    const Tree before = tree();
    for (const std::string& spelt : {at("movie.nfo"), root_.path("linked/movie.nfo")}) {
      auto refused = execute_chain_with_intent(
          journal_, {PendingMutation::write(spelt, "edited", PriorFile::file("new nfo", 0640))}, {},
          {});
      ASSERT_FALSE(refused) << spelt;
      EXPECT_EQ(refused.error().message(),
                spelt +
                    " waits for the next start to put back its earlier file; restart "
                    "Quillery first");
    }
    // The check other operations make before they change anything.
    EXPECT_EQ(kept_rewrite_path(journal_, {at("other.jpg"), at("stale.jpg")}).value(),
              at("stale.jpg"));
    EXPECT_FALSE(refuse_if_kept_rewrite(journal_, {at("movie.nfo")}));
    EXPECT_TRUE(refuse_if_kept_rewrite(journal_, {at("other.jpg")}));
    EXPECT_EQ(testing::describe_tree_diff(before, tree()), "");
    // An undo of a record that lists the path changes nothing either, with
    // the guard the start-up installs.
    put_file(at("movie.mkv"), "the video");
    // The item moved from in.mkv to movie.mkv and has the kept NFO as a sidecar. The undo has to
    // refuse before it moves the video, or the item would end half undone.
    journal::UndoRecord listing;
    listing.id = "1709210096789-00000001-000000c1";
    listing.video_renames = {{at("in.mkv"), at("movie.mkv")}};
    listing.sidecars = {at("movie.nfo")};
    ASSERT_TRUE(journal::record_apply_with_id(journal_, listing));
    journal::set_undo_path_guard(
        [](const std::string& dir, const std::vector<std::string>& paths) -> Status {
          return refuse_if_kept_rewrite(dir, paths);
        });
    const Tree with_record = tree();
    auto undone = journal::undo_with_options(journal_, listing, {}, {});
    // The guard belongs to the process and not to this test, so it is taken out before the
    // assertions: a fatal failure after this point cannot leave it installed for other tests.
    journal::set_undo_path_guard(nullptr);
    ASSERT_TRUE(undone);
    // The refusal arrives inside a successful result, as one restore failure carrying the reason,
    // and not as an error of the call.
    EXPECT_FALSE(undone->fully_undone);
    ASSERT_EQ(undone->restore_failures.size(), 1u);
    EXPECT_EQ(undone->restore_failures[0].reason,
              at("movie.nfo") +
                  " waits for the next start to put back its earlier file; restart Quillery first");
    EXPECT_EQ(testing::describe_tree_diff(with_record, tree()), "");
    // The record and the video are removed again, as the second round records the same id and puts
    // the same video.
    ASSERT_TRUE(journal::delete_record(journal_, listing.id));
    ASSERT_EQ(::unlink(at("movie.mkv").c_str()), 0);
    // Other paths go on.
    ASSERT_TRUE(execute_chain_with_intent(
        journal_, {PendingMutation::write(at("other.nfo"), "other", std::nullopt)}, {}, {}));

    // With the user's own text the NFO matches neither "new nfo" nor "old nfo", so it stays and is
    // named in `left`. Without it the NFO still holds "new nfo" and goes back to "old nfo". Either
    // way the intent ends.
    if (user_writes) put_file(at("movie.nfo"), "the user's own");
    orphan_intents(journal_);
    const RewriteSettleReport start = settle_interrupted_rewrites(journal_);
    EXPECT_EQ(start.settled, 1);
    EXPECT_THAT(start.problems, ::testing::IsEmpty());
    EXPECT_EQ(file_contents(at("movie.nfo")), user_writes ? "the user's own" : "old nfo");
    EXPECT_EQ(file_contents(at("stale.jpg")), "stale");
    EXPECT_EQ(start.left.size(), user_writes ? 1u : 0u);
    EXPECT_THAT(intent_files(journal_), ::testing::IsEmpty());
    // With the intent gone the path is free again for other operations.
    EXPECT_TRUE(refuse_if_kept_rewrite(journal_, {at("movie.nfo")}));
  }
}

TEST_F(RewriteWithIntent, QuittingChangesNothing) {
  // Taken in the parent and inherited by the child, which exits with 0 if the rewrite was refused
  // with the quitting error and the tree still matches this snapshot.
  const Tree before = tree();
  // Quitting cannot be undone in a process: the check runs in a child.
  EXPECT_EXIT(
      {
        journal::refuse_new_intents();
        auto done = run([&] { return amend_record(); });
        const bool refused = !done && journal::is_quitting_error(done.error()) &&
                             testing::describe_tree_diff(before, tree()).empty();
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Checked in the parent, where the child's refusal has no effect: no rewrite may be counted as
  // running here.
  EXPECT_EQ(rewrites_in_process(), 0);
}

}  // namespace
}  // namespace quillery::replace
