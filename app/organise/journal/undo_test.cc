#include "app/organise/journal/undo.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::journal {
namespace {

using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;
using testing::AppliedItem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class UndoEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(journal_);
    std::filesystem::create_directories(in_);
    std::filesystem::create_directories(out_);
  }
  UndoRecord applied(const AppliedItem& item) {
    testing::make_originals(item);
    return testing::apply_by_hand(journal_, item);
  }
  Result<UndoReport> undo(const UndoRecord& r, std::vector<std::filesystem::path> roots = {},
                          UndoProgressFn progress = nullptr) {
    return undo_with_options(journal_, r, roots, progress);
  }
  bool record_kept(const UndoRecord& r) const {
    return path_exists(journal_ + "/" + r.id + ".json");
  }

  ScopedTempDir temp_{"quillery-undo"};
  const std::string journal_ = temp_.path("undo");
  const std::string in_ = temp_.path("in");
  const std::string out_ = temp_.path("out");
  testing::LogCapture log_;
};

TEST_F(UndoEngine, UndoesAnApplyCompletely) {
  AppliedItem item = testing::episode_item(in_, out_, "Show");
  UndoRecord r = applied(item);
  auto report = undo(r);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->fully_undone);
  EXPECT_THAT(report->restored_videos, ElementsAre(item.videos[0].first));
  EXPECT_EQ(file_contents(item.videos[0].first), testing::video_contents(item.videos[0].first));
  EXPECT_EQ(report->deleted_sidecars, item.sidecars);
  EXPECT_THAT(report->removed_dirs, ElementsAre(item.created_dirs[1], item.created_dirs[0]));
  EXPECT_THAT(quillery::testing::dir_names(out_), IsEmpty());
  EXPECT_FALSE(record_kept(r));

  const std::string json = json::write_compact(*undo_report_to_json(*report));
  EXPECT_EQ(json, fmt::format(R"({{"id":"{}","fully_undone":true,"restored_videos":["{}"],)"
                              R"("restore_failures":[],"deleted_sidecars":["{}","{}","{}","{}"],)"
                              R"("sidecar_failures":[],"removed_dirs":["{}","{}"],)"
                              R"("kept_non_empty_dirs":[]}})",
                              r.id, item.videos[0].first, item.sidecars[0], item.sidecars[1],
                              item.sidecars[2], item.sidecars[3], item.created_dirs[1],
                              item.created_dirs[0]));

  UndoRecord empty;
  empty.id = "1709210096789-00000001-000000aa";
  testing::write_record_file(journal_, empty);
  auto nothing = undo(empty);
  EXPECT_TRUE(nothing->fully_undone);
  EXPECT_THAT(nothing->restored_videos, IsEmpty());
  EXPECT_FALSE(record_kept(empty));
}

// The newest video's original place is taken: it is not moved, the older one
// is, and no sidecar or folder is touched; the record stays for a retry,
// which then completes once the place is free.
TEST_F(UndoEngine, AnOccupiedOriginalKeepsTheRecord) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  item.videos.push_back({in_ + "/Heat.part2.mkv", out_ + "/Heat (1999)/Heat (1999) - part2.mkv"});
  UndoRecord r = applied(item);
  put_file(item.videos[1].first, "someone else's file");

  auto report = undo(r);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->fully_undone);
  EXPECT_THAT(report->restored_videos, ElementsAre(item.videos[0].first));
  ASSERT_EQ(report->restore_failures.size(), 1u);
  EXPECT_EQ(report->restore_failures[0].orig_src, item.videos[1].first);
  EXPECT_EQ(report->restore_failures[0].current_dst, item.videos[1].second);
  EXPECT_EQ(report->restore_failures[0].reason,
            "rollback destination reappeared: " + item.videos[1].first);
  EXPECT_EQ(file_contents(item.videos[1].first), "someone else's file");
  EXPECT_TRUE(path_exists(item.videos[1].second));
  for (const auto& sidecar : item.sidecars) EXPECT_TRUE(path_exists(sidecar)) << sidecar;
  EXPECT_TRUE(record_kept(r));
  EXPECT_THAT(log_.matching("[undo] restore_failure (rename)"), ::testing::SizeIs(1));

  std::filesystem::remove(item.videos[1].first);
  auto retry = undo(r);
  EXPECT_TRUE(retry->fully_undone);
  EXPECT_THAT(retry->restored_videos, ElementsAre(item.videos[1].first, item.videos[0].first));
}

// A move back by link and unlink that ended between the two left the video
// under both names: the next undo finishes it. A copy with the same bytes
// at the original path is another file, and stays in the way.
TEST_F(UndoEngine, AMoveBackCutBetweenItsLinkAndUnlinkIsFinished) {
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a second name" : "a copy");
    std::filesystem::remove_all(in_);
    std::filesystem::remove_all(out_);
    SetUp();
    AppliedItem item = testing::movie_item(in_, out_, "Heat");
    UndoRecord r = applied(item);
    const auto& [original, moved] = item.videos[0];
    if (linked)
      std::filesystem::create_hard_link(moved, original);
    else
      put_file(original, file_contents(moved));

    auto report = undo(r);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->fully_undone, linked);
    EXPECT_EQ(path_exists(moved), !linked);
    EXPECT_EQ(file_contents(original), testing::video_contents(original));
    EXPECT_EQ(record_kept(r), !linked);
    if (linked) {
      EXPECT_THAT(report->restored_videos, ElementsAre(original));
      EXPECT_EQ(std::filesystem::hard_link_count(original), 1u);
    } else {
      ASSERT_EQ(report->restore_failures.size(), 1u);
      EXPECT_EQ(report->restore_failures[0].reason,
                "rollback destination reappeared: " + original);
    }
  }
}

// The record knows which file its video is. After a partial undo (an NFO
// the user changed keeps the record), the user moves the video away and puts
// another file at its applied path: the next undo moves nothing and says so.
// A video the user edited in place is still the video. An original path
// that is the applied path spelt through a linked folder is one entry, so
// the video stays.
TEST_F(UndoEngine, OnlyTheVideoTheApplyMovedGoesBack) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  item.sidecar_identities = true;
  UndoRecord r = applied(item);
  const auto& [original, moved] = item.videos[0];
  const std::string nfo = item.sidecars.back();
  put_file(nfo, "the user's notes");
  auto partial = undo(r);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->fully_undone);
  EXPECT_EQ(file_contents(original), testing::video_contents(original));
  ASSERT_TRUE(record_kept(r));

  std::filesystem::rename(original, temp_.path("elsewhere.mkv"));
  put_file(moved, "another cut of the film");
  auto refused = undo(r);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->fully_undone);
  EXPECT_THAT(refused->restored_videos, IsEmpty());
  ASSERT_EQ(refused->restore_failures.size(), 1u);
  EXPECT_EQ(refused->restore_failures[0].reason,
            "the file at " + moved + " is not the video this apply moved");
  EXPECT_EQ(file_contents(moved), "another cut of the film");
  EXPECT_FALSE(path_exists(original));
  EXPECT_EQ(file_contents(nfo), "the user's notes");
  EXPECT_TRUE(record_kept(r));

  AppliedItem edited = testing::movie_item(in_, out_, "Ronin");
  UndoRecord e = applied(edited);
  {
    std::FILE* f = std::fopen(edited.videos[0].second.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(" and a fixed subtitle track", f);
    std::fclose(f);
  }
  auto back = undo(e);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->fully_undone);
  EXPECT_EQ(file_contents(edited.videos[0].first),
            testing::video_contents(edited.videos[0].first) + " and a fixed subtitle track");

  // While which file stands there cannot be told, nothing moves either.
  AppliedItem unknown = testing::movie_item(in_, out_, "Alien");
  UndoRecord u = applied(unknown);
  {
    fs::ScopedSyscallFault fault(fs::Op::Lstat, EIO, 1, 1, unknown.videos[0].second);
    auto held = undo(u);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(held->fully_undone);
    ASSERT_EQ(held->restore_failures.size(), 1u);
    EXPECT_THAT(held->restore_failures[0].reason, ::testing::HasSubstr("Input/output error"));
  }
  EXPECT_TRUE(path_exists(unknown.videos[0].second));
  EXPECT_FALSE(path_exists(unknown.videos[0].first));
  EXPECT_TRUE(record_kept(u));

  const std::string real = out_ + "/real";
  const std::string linked = out_ + "/linked";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, linked);
  put_file(real + "/Alien.mkv", "alien");
  UndoRecord one;
  one.id = "1709210096789-00000001-000000ab";
  one.video_renames = {{linked + "/Alien.mkv", real + "/Alien.mkv"}};
  auto alien = identify_video(real + "/Alien.mkv");
  ASSERT_TRUE(alien);
  one.video_identities = {*alien};
  testing::write_record_file(journal_, one);
  auto same = undo(one);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(file_contents(real + "/Alien.mkv"), "alien");
}

TEST_F(UndoEngine, VanishedAndAlreadyRestoredVideos) {
  AppliedItem item = testing::movie_item(in_, out_, "Ronin");
  item.videos.push_back({in_ + "/lost.mkv", out_ + "/Ronin (1999)/lost.mkv"});
  UndoRecord r = applied(item);
  std::filesystem::remove(item.videos[1].second);
  std::filesystem::rename(item.videos[0].second, item.videos[0].first);

  auto report = undo(r);
  EXPECT_THAT(report->restored_videos, ElementsAre(item.videos[0].first));
  ASSERT_EQ(report->restore_failures.size(), 1u);
  EXPECT_EQ(report->restore_failures[0].reason, "file is at neither orig_src nor current_dst");
  EXPECT_THAT(log_.lines(),
              ElementsAre(fmt::format("WARN [undo] restore_failure (vanished): orig_src=\"{}\" "
                                      "current_dst=\"{}\"",
                                      item.videos[1].first, item.videos[1].second)));
  EXPECT_TRUE(record_kept(r));
}

TEST_F(UndoEngine, SidecarsSharedGoneOrListedTwice) {
  AppliedItem first = testing::movie_item(in_, out_, "Alien");
  UndoRecord kept = applied(first);  // still claims the fanart below
  AppliedItem second;
  second.title = "Aliens";
  second.videos = {{in_ + "/Aliens.mkv", out_ + "/Alien (1999)/Aliens.mkv"}};
  second.sidecars = {out_ + "/Alien (1999)/Aliens.nfo", out_ + "/Alien (1999)/gone.jpg"};
  second.depends_on_sidecars = {out_ + "/Alien (1999)//fanart.jpg",
                                out_ + "/Alien (1999)/./Aliens.nfo"};
  UndoRecord r = applied(second);
  std::filesystem::remove(out_ + "/Alien (1999)/gone.jpg");

  auto report = undo(r);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->fully_undone);
  EXPECT_THAT(report->deleted_sidecars, ElementsAre(second.sidecars[0], second.sidecars[1]));
  EXPECT_TRUE(path_exists(out_ + "/Alien (1999)/fanart.jpg"));
  EXPECT_TRUE(record_kept(kept));
  // The first record's folder still holds its files.
  EXPECT_THAT(report->removed_dirs, IsEmpty());
}

// A poster the user put in place of the apply's and an NFO edited by hand
// are theirs now: the undo keeps both, names them, deletes the untouched
// fanart and keeps the record. A record written before identities existed
// deletes whatever is at its sidecar paths, as it always did.
TEST_F(UndoEngine, SidecarsTheUserReplacedAreKept) {
  for (bool identities : {true, false}) {
    SCOPED_TRACE(identities ? "record with identities" : "record without identities");
    for (const std::string& dir : {out_, journal_}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
    log_.clear();
    AppliedItem item = testing::movie_item(in_, out_, "Heat");
    item.sidecar_identities = identities;
    UndoRecord r = applied(item);
    const std::string& nfo = item.sidecars[0];
    const std::string& poster = item.sidecars[1];
    const std::string& fanart = item.sidecars[2];
    put_file(poster, "the user's own poster");
    put_file(nfo, file_contents(nfo) + "<!-- edited by hand -->");

    auto report = undo(r);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->restored_videos, ElementsAre(item.videos[0].first));
    if (!identities) {
      EXPECT_TRUE(report->fully_undone);
      EXPECT_EQ(report->deleted_sidecars, item.sidecars);
      EXPECT_FALSE(path_exists(poster));
      EXPECT_FALSE(record_kept(r));
      continue;
    }
    EXPECT_FALSE(report->fully_undone);
    EXPECT_THAT(report->deleted_sidecars, ElementsAre(fanart));
    EXPECT_FALSE(path_exists(fanart));
    EXPECT_EQ(file_contents(poster), "the user's own poster");
    EXPECT_THAT(file_contents(nfo), ::testing::EndsWith("<!-- edited by hand -->"));
    EXPECT_TRUE(path_exists(item.created_dirs[0]));
    EXPECT_TRUE(record_kept(r));
    const std::string json = json::write_compact(*undo_report_to_json(*report));
    EXPECT_THAT(json, ::testing::HasSubstr(fmt::format(
                          R"("sidecar_failures":[{{"path":"{}","reason":"changed since the apply; )"
                          R"(kept"}},{{"path":"{}","reason":"changed since the apply; kept"}}])",
                          nfo, poster)));
    EXPECT_THAT(
        log_.matching("[undo] sidecar_failure: \"" + poster + "\": changed since the apply; kept"),
        ::testing::SizeIs(1));
  }
}

// Undo compares contents, not only sizes: one digit changed is the user's
// edit. The NFO was last written by a later rewrite, whose identity the
// record holds.
TEST_F(UndoEngine, ASameSizeEditIsKept) {
  const std::string written = "<movie><year>1995</year></movie>";
  const struct {
    const char* nfo_now;
    bool kept;
  } cases[] = {{"<movie><year>1995</year></movie>", false},
               {"<movie><year>1996</year></movie>", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nfo_now);
    for (const std::string& dir : {out_, journal_}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
    AppliedItem item = testing::movie_item(in_, out_, "Heat");
    UndoRecord r = applied(item);
    const std::string& nfo = item.sidecars[0];
    put_file(nfo, written);
    ASSERT_TRUE(update_sidecar_identities(journal_, {r}, {identify_sidecar_bytes(nfo, written)}));
    r = **load_record(journal_, r.id);
    put_file(nfo, c.nfo_now);

    auto report = undo(r);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->fully_undone, !c.kept);
    EXPECT_EQ(path_exists(nfo), c.kept);
    EXPECT_EQ(record_kept(r), c.kept);
    if (c.kept) {
      EXPECT_EQ(file_contents(nfo), c.nfo_now);
    }
  }
}

TEST_F(UndoEngine, NonEmptyFolderIsKeptAndTheUndoCompletes) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  UndoRecord r = applied(item);
  put_file(item.created_dirs[0] + "/notes.txt", "mine");
  auto report = undo(r);
  EXPECT_TRUE(report->fully_undone);
  EXPECT_THAT(report->kept_non_empty_dirs, ElementsAre(item.created_dirs[0]));
  EXPECT_EQ(file_contents(item.created_dirs[0] + "/notes.txt"), "mine");
  EXPECT_FALSE(record_kept(r));
}

// With one unreadable record in the journal no sidecar can be shown to be
// unshared: nothing is deleted and the record stays.
TEST_F(UndoEngine, CorruptJournalRefusesSidecarDeletion) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  UndoRecord r = applied(item);
  put_file(journal_ + "/0000000000001-00000001-00000000.json", "{broken");
  auto report = undo(r);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->fully_undone);
  EXPECT_THAT(report->restored_videos, ElementsAre(item.videos[0].first));
  ASSERT_EQ(report->sidecar_failures.size(), item.sidecars.size());
  EXPECT_THAT(report->sidecar_failures[0].reason,
              StartsWith("journal read failed; refusing to verify shared-sidecar references — "
                         "this record is retained for retry: parse undo record (strict) "));
  for (const auto& sidecar : item.sidecars) EXPECT_TRUE(path_exists(sidecar));
  EXPECT_TRUE(path_exists(item.created_dirs[0]));
  EXPECT_TRUE(record_kept(r));
}

TEST_F(UndoEngine, RecordThatCannotBeDeletedFailsTheCall) {
  UndoRecord r = applied(testing::movie_item(in_, out_, "Heat"));
  fs::ScopedSyscallFault fault(fs::Op::Unlink, EIO, 1, 1, r.id + ".json");
  auto report = undo(r);
  ASSERT_FALSE(report.has_value());
  EXPECT_THAT(report.error().message(),
              ::testing::StartsWith("delete journal record after successful undo failed: delete "
                                    "undo record failed: remove "));
}

// Copies back across volumes report bytes over the whole undo; a fast-undo
// folder holding both paths gives a plain rename, anything else the
// no-replace move.
TEST_F(UndoEngine, ProgressAndFastUndoFolders) {
  AppliedItem item = testing::movie_item(in_, out_, "Heat");
  item.videos.push_back({in_ + "/Heat.part2.mkv", out_ + "/Heat (1999)/part2.mkv"});
  put_file(item.videos[1].first, std::string(2 * 1024 * 1024 + 10, 'y'));
  AppliedItem first_only;
  first_only.videos = {item.videos[0]};
  testing::make_originals(first_only);
  UndoRecord r = testing::apply_by_hand(journal_, item);
  const std::uint64_t x = 2 * 1024 * 1024 + 10;  // moved first (newest)
  const std::uint64_t y = testing::video_contents(item.videos[0].first).size();

  std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  {
    fs::ScopedSyscallFault xdev(fs::Op::Link, EXDEV, 1, -1);
    auto report = undo(r, {}, [&](std::uint64_t c, std::uint64_t t) { events.emplace_back(c, t); });
    ASSERT_TRUE(report->fully_undone);
  }
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_THAT(events, ElementsAre(P{1048576, x + y}, P{2097152, x + y}, P{x, x + y},
                                  P{x + 1048576, x + y}, P{x + y, x + y}));

  // Fast path: moves succeed although every hard link would fail.
  const std::filesystem::path root = std::filesystem::canonical(temp_.dir());
  for (bool same_root : {true, false}) {
    SCOPED_TRACE(same_root);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
    UndoRecord again = testing::apply_by_hand(journal_, item);
    std::vector<std::filesystem::path> roots = {root};
    if (!same_root) roots = {root / "in", root / "out"};
    fs::ScopedSyscallFault no_links(fs::Op::Link, EIO, 1, -1);
    auto report = undo(again, roots);
    EXPECT_EQ(report->fully_undone, same_root);
    EXPECT_EQ(report->restore_failures.size(), same_root ? 0u : 2u);
  }
}

// Every seam call of an undo failing in turn, for an apply made by hand of a
// movie and of an episode, on one volume and across volumes: a failed undo
// loses nothing, its retry completes, and the tree is then exactly as before
// the apply (the journal included).
TEST_F(UndoEngine, FaultCampaignRestoresTheTreeExactly) {
  std::string why;
  auto volume = quillery::testing::SecondVolume::create(temp_.dir(), &why);
  if (!volume) std::cerr << "across volumes skipped: " << why << "\n";
  struct Case {
    const char* name;
    bool episode;
    bool across;
  };
  for (const Case& c :
       {Case{"movie", false, false}, Case{"episode", true, false},
        Case{"movie across volumes", false, true}, Case{"episode across volumes", true, true}}) {
    if (c.across && !volume) continue;
    SCOPED_TRACE(c.name);
    const std::string out = c.across ? volume->dir() + "/out" : out_;
    AppliedItem item =
        c.episode ? testing::episode_item(in_, out, "Show") : testing::movie_item(in_, out, "Heat");
    item.video_identities = false;  // an inode differs each time the tree is made
    quillery::testing::FaultCampaign campaign;
    campaign.roots = {temp_.dir()};
    if (c.across) campaign.roots.push_back(volume->dir());
    campaign.after_failure = quillery::testing::AfterFailure::Resumable;
    campaign.allow_leftover_empty_dirs = true;
    auto originals = [&] {
      std::filesystem::create_directories(journal_);
      std::filesystem::create_directories(out);
      testing::make_originals(item);
    };
    campaign.prepare = originals;
    quillery::testing::empty_roots(campaign.roots);
    originals();
    campaign.expected = quillery::testing::snapshot_tree(campaign.roots);
    campaign.prepare = [&] {
      originals();
      testing::apply_by_hand(journal_, item, "1709210096789-00000001-00000000");
    };
    campaign.operation = [&] {
      auto records = std::filesystem::directory_iterator(journal_);
      for (const auto& entry : records) {
        if (!is_record_file_name(entry.path().filename().string())) continue;
        auto record = load_record(journal_, entry.path().stem().string());
        if (!record || !*record) return false;
        auto report = undo_with_options(journal_, **record, {}, nullptr);
        return report && report->fully_undone;
      }
      return false;
    };
    quillery::testing::CampaignReport report = quillery::testing::run_fault_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary();
    EXPECT_GT(report.failed_runs, 10);
  }
}

// A full disk or a read-only journal folder must not stop the undo that
// frees the space: without its crash record it still moves every video back
// and completes, and says so in the log.
TEST_F(UndoEngine, AnUnwritableCrashRecordDoesNotStopTheUndo) {
  AppliedItem item = testing::episode_item(in_, out_, "Show");
  UndoRecord r = applied(item);
  Result<UndoReport> report = make_error("not run");
  {
    fs::ScopedSyscallFault full(fs::Op::Open, ENOSPC, 1, -1, ".tmp.intent.");
    report = undo(r);
    EXPECT_GT(full.calls_failed(), 0);
  }
  ASSERT_TRUE(report.has_value()) << report.error().chain();
  EXPECT_TRUE(report->fully_undone);
  EXPECT_THAT(report->restore_failures, IsEmpty());
  EXPECT_EQ(file_contents(item.videos[0].first), testing::video_contents(item.videos[0].first));
  EXPECT_FALSE(path_exists(item.videos[0].second));
  EXPECT_FALSE(record_kept(r));
  EXPECT_THAT(log_.matching("[undo] goes on without a crash record"), ::testing::SizeIs(1));
  EXPECT_THAT(quillery::testing::dir_names(journal_), IsEmpty());
}

// Once the application is quitting an undo changes nothing: each video is
// reported where it is with the quitting refusal and the record stays for a
// retry; a record without videos is refused outright.
TEST_F(UndoEngine, WhileQuittingNothingIsUndone) {
  AppliedItem item = testing::episode_item(in_, out_, "Show");
  UndoRecord r = applied(item);
  UndoRecord empty;
  empty.id = "1709210096789-00000001-000000aa";
  testing::write_record_file(journal_, empty);
  const quillery::testing::Tree before = quillery::testing::snapshot_tree({temp_.dir()});
  refuse_new_intents();
  auto report = undo(r);
  auto nothing = undo(empty);
  allow_new_intents_for_tests();
  ASSERT_TRUE(report.has_value()) << report.error().chain();
  EXPECT_FALSE(report->fully_undone);
  ASSERT_EQ(report->restore_failures.size(), 1u);
  EXPECT_EQ(report->restore_failures[0].orig_src, item.videos[0].first);
  EXPECT_EQ(report->restore_failures[0].reason, kQuittingMessage);
  EXPECT_THAT(report->restored_videos, IsEmpty());
  EXPECT_THAT(report->deleted_sidecars, IsEmpty());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message(), kQuittingMessage);
  EXPECT_EQ(quillery::testing::describe_tree_diff(before,
                                                  quillery::testing::snapshot_tree({temp_.dir()})),
            "");
}

}  // namespace
}  // namespace quillery::journal
