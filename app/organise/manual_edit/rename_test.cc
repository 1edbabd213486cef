#include "app/organise/manual_edit/rename.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/library/local_images.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/apply/commands.h"
#include "app/organise/apply/test_provider.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/retag_settle.h"
#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::manual_edit_rename {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
namespace qt = quillery::testing;

// Rewrites the marker in `dir` as if a process that has ended had written
// it: the start after a crash, seen from within the test process.
void hand_to_ended_process(const std::string& dir) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string path = dir + "/" + std::string(kRetagMarkerName);
  auto marker = parse_retag_marker(file_contents(path));
  ASSERT_TRUE(marker) << marker.error().message();
  marker->owner_pid = child;
  marker->owner_start = 1;
  auto text = retag_marker_text(*marker);
  ASSERT_TRUE(text);
  put_file(path, *text);
}

class Retag : public ::testing::Test {
 protected:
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
    r.video_renames = {{lib("in/a.mkv"), lib("out/a.mkv")}, {lib("in/b.mkv"), lib("out/b.mkv")}};
    r.sidecars = {lib("out/a.nfo"), lib("out/a-poster.jpg")};
    (void)fs::create_directories(journal_);
    journal::testing::write_record_file(journal_, r);
  }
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
  std::vector<std::string> roots() const { return {app_.data_dir().string() + "/lib", journal_}; }

  static constexpr std::string_view kId = "0000000000007-00000001-00000001";
  HeadlessApp app_;
  std::string journal_ = *journal::resolve_journal_dir(app_);
};

TEST_F(Retag, RefusalsBeforeAnyChange) {
  prepare(false);
  const auto before = quillery::testing::snapshot_tree(roots());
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
  EXPECT_FALSE(fs::stat_path(*preservation_root(app_)) &&
               !quillery::testing::dir_names(*preservation_root(app_)).empty());

  // A record that moved no video: refused before its sidecars are undone.
  journal::UndoRecord bare;
  bare.id = "0000000000008-00000001-00000001";
  bare.applied_at = "2026-01-01T00:00:00Z";
  bare.sidecars = {lib("out/a.nfo")};
  journal::testing::write_record_file(journal_, bare);
  const auto with_bare = quillery::testing::snapshot_tree(roots());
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
  auto result = manual_edit_rename(app_, request({lib("out/a.mkv"), lib("out/b.mkv")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "undo did not complete fully; original state was restored");
  // Videos, sidecars (deleted by the undo, written back) and the record.
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree(roots())), "");
  EXPECT_EQ(file_contents(lib("out/a-poster.jpg")), "poster a");
  EXPECT_TRUE(quillery::testing::dir_names(*preservation_root(app_)).empty());
}

TEST_F(Retag, SnapshotNamesAreStableHexDigests) {
  const std::string a = sidecar_snapshot_name("/lib/out/a.nfo");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, sidecar_snapshot_name("/lib//out/./a.nfo"));
  EXPECT_NE(a, sidecar_snapshot_name("/lib/out/b.nfo"));
}

// The start-up settle of a marked folder trusts nothing it finds: a re-tag
// whose process still runs is left to it, and a folder at a video's original
// path or a missing snapshot keeps the folder, untouched, for the health
// report. Each case is a re-tag stopped right after its snapshot, while the
// old record still stands and the undo has moved the first video back. The
// record knows nothing of its sidecars, so they may be the user's: one the
// settle trusted but could not put back keeps them beside their old paths.
// Makes the marker of `dir` name `to` where its record moved a video to
// `from`.
void rewrite_marker(const std::string& dir, const std::string& from, const std::string& to) {
  const std::string path = dir + "/" + std::string(kRetagMarkerName);
  auto marker = parse_retag_marker(file_contents(path));
  ASSERT_TRUE(marker) << marker.error().message();
  for (auto& [original, applied] : marker->record.video_renames)
    if (applied == from) applied = to;
  auto text = retag_marker_text(*marker);
  ASSERT_TRUE(text);
  put_file(path, *text);
}

// Adds `path` to the marker's sidecars (when `listed`) and to its snapshots,
// with a snapshot file holding `bytes`.
void add_marker_snapshot(const std::string& dir, const std::string& path, bool listed,
                         std::string_view bytes) {
  const std::string marker_path = dir + "/" + std::string(kRetagMarkerName);
  auto marker = parse_retag_marker(file_contents(marker_path));
  ASSERT_TRUE(marker) << marker.error().message();
  if (listed) marker->record.sidecars.push_back(path);
  if (!marker->snapshotted) marker->snapshotted = marker->record.sidecars;
  if (!listed) marker->snapshotted->push_back(path);
  auto text = retag_marker_text(*marker);
  ASSERT_TRUE(text);
  put_file(marker_path, *text);
  put_file(dir + "/sidecars/" + sidecar_snapshot_name(path), bytes);
}

TEST_F(Retag, TheSettleLeavesWhatItCannotTrust) {
  struct Case {
    std::string name;
    bool ended;                                      // the marker's process has ended
    std::function<void(const std::string&)> change;  // given the marked folder
    struct {
      int settled, live, unsettled;
    } expected;
    std::map<std::string, std::string> beside = {};  // kept beside their places: name, bytes
  };
  const Case cases[] = {
      {"its process still runs", false, [](const std::string&) {}, {0, 1, 0}},
      // An earlier marker holds the record alone: its process is the one
      // its handle names (this one, still running).
      {"a marker without its owner",
       false,
       [&](const std::string& dir) {
         auto record = journal::load_record(journal_, kId);
         ASSERT_TRUE(record && *record);
         put_file(dir + "/" + std::string(kRetagMarkerName), *journal::serialize_record(**record));
       },
       {0, 1, 0}},
      {"a folder at the original path",
       true,
       [&](const std::string&) { ASSERT_TRUE(fs::create_directories(lib("in/a.mkv/inside"))); },
       {0, 0, 1},
       {{"out/a.user.nfo", "nfo a"}, {"out/a-poster.user.jpg", "poster a"}}},
      {"a snapshot missing",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         for (const std::string& name : qt::dir_names(dir + "/sidecars"))
           ASSERT_TRUE(fs::remove_file(dir + "/sidecars/" + name));
       },
       {0, 0, 1}},
      // A marker naming one entry under two names (through a linked folder)
      // or a dotted path is trusted for nothing: the only copy of the video
      // stays where it is.
      {"one file under two names",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         ASSERT_TRUE(fs::create_symlink(lib("in"), lib("link")));
         rewrite_marker(dir, lib("out/a.mkv"), lib("link/a.mkv"));
       },
       {0, 0, 1}},
      {"a dotted path",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         rewrite_marker(dir, lib("out/a.mkv"), lib("out/../out/a.mkv"));
       },
       {0, 0, 1}},
      // One video under two spellings: the second video's applied path is
      // the first one's original through a linked folder.
      {"one video under two spellings",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         ASSERT_TRUE(fs::create_symlink(lib("in"), lib("link")));
         rewrite_marker(dir, lib("out/b.mkv"), lib("link/a.mkv"));
       },
       {0, 0, 1}},
      // A sidecar that is one of the videos, however spelt: its snapshot
      // would be written over the only copy of the video.
      {"a sidecar that is a video",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         add_marker_snapshot(dir, lib("in//a.mkv"), true, "not the video");
       },
       {0, 0, 1}},
      {"a sidecar in the journal through a link",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         ASSERT_TRUE(fs::create_symlink(journal_, lib("to-journal")));
         add_marker_snapshot(dir, lib("to-journal/" + std::string(kId) + ".json"), true, "{}");
       },
       {0, 0, 1}},
      // Snapshots of paths the record does not list: an undo record, and a
      // relative path (the folder the app was started from).
      {"a snapshot of an undo record",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         add_marker_snapshot(dir, journal_ + "/" + std::string(kId) + ".json", false, "{}");
       },
       {0, 0, 1}},
      {"a snapshot of a relative path",
       true,
       [&](const std::string& dir) {
         put_file(lib("in/a.mkv"), "video a");
         add_marker_snapshot(dir, "a.nfo", false, "planted");
       },
       {0, 0, 1}},
      {"nothing amiss",
       true,
       [&](const std::string&) { put_file(lib("in/a.mkv"), "video a"); },
       {1, 0, 0}},
  };
  // A relative name would be taken from where the settle runs: here, the
  // data folder, so that whatever it did shows in the tree.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(::chdir(app_.data_dir().c_str()), 0);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    qt::empty_roots(roots());
    (void)fs::remove_tree(*preservation_root(app_));
    prepare(false);
    auto record = journal::load_record(journal_, kId);
    ASSERT_TRUE(record && *record);
    auto state = preserve_pre_undo_state(app_, {lib("out/a.mkv"), lib("out/b.mkv")}, **record);
    ASSERT_TRUE(state) << state.error().message();
    const std::string dir = *validated_handle_dir(app_, state->handle);
    // The undo's first steps: the first video gone from its applied path,
    // the sidecars deleted.
    ASSERT_TRUE(fs::remove_file(lib("out/a.mkv")));
    for (const char* name : {"out/a.nfo", "out/a-poster.jpg"})
      ASSERT_TRUE(fs::remove_file(lib(name)));
    if (test.ended) hand_to_ended_process(dir);
    test.change(dir);
    const auto before = qt::snapshot_tree({app_.data_dir().string()});

    const RetagSettleReport report = settle_interrupted_retags(app_);
    EXPECT_EQ(report.settled, test.expected.settled);
    EXPECT_EQ(report.live, test.expected.live);
    EXPECT_EQ(report.unsettled, test.expected.unsettled);
    EXPECT_EQ(report.problems.size(), static_cast<std::size_t>(test.expected.unsettled));
    EXPECT_EQ(count_unsettled_retags(app_), test.expected.unsettled);
    if (test.expected.settled == 0) {
      qt::Tree expected = before;
      const qt::Tree now = qt::snapshot_tree({app_.data_dir().string()});
      std::vector<std::string> names;
      for (const auto& [name, bytes] : test.beside) {
        EXPECT_EQ(file_contents(lib(name)), bytes) << name;
        if (now.contains(lib(name))) expected[lib(name)] = now.at(lib(name));
        names.push_back(lib(name));
      }
      EXPECT_EQ(qt::describe_tree_diff(expected, now), "");
      if (!names.empty() && !report.problems.empty()) {
        std::sort(names.begin(), names.end());
        EXPECT_THAT(report.problems[0],
                    ::testing::HasSubstr(fmt::format(
                        "Your own files are kept beside their old places: {}.",
                        fmt::join(names, ", "))));
      }
    } else {
      // Back to the tagged state under the old record; the folder is gone.
      EXPECT_EQ(file_contents(lib("out/a.mkv")), "video a");
      EXPECT_FALSE(path_exists(lib("in/a.mkv")));
      EXPECT_EQ(file_contents(lib("out/a.nfo")), "nfo a");
      EXPECT_EQ(file_contents(lib("out/a-poster.jpg")), "poster a");
      EXPECT_FALSE(path_exists(dir));
    }
    if (test.expected.unsettled > 0) {
      // At start-up the folder stays as it is, and what could not be put
      // back reaches the undo history's health.
      cleanup_stale_preservation_handles(app_);
      EXPECT_TRUE(path_exists(dir + "/retag-in-progress.json"));
      auto history = journal::list_records_with_health(journal_);
      ASSERT_TRUE(history) << history.error().message();
      EXPECT_EQ(history->health.interrupted_operations,
                static_cast<std::uint64_t>(test.expected.unsettled));
      EXPECT_EQ(history->health.interrupted_problems, report.problems);
      journal::forget_unsettled_at_start(journal_);
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
}

TEST_F(Retag, EveryFileFaultOfAFailedUndoLeavesTheTreeAsItWas) {
  quillery::testing::FaultCampaign campaign;
  campaign.roots = roots();
  campaign.prepare = [&] {
    (void)fs::remove_tree(*preservation_root(app_));
    prepare(true);
  };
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
    if (!r &&
        r.error().message().starts_with("undo did not complete fully and rollback failed: ")) {
      ++admitted;
    }
    return !r && r.error().message() == "undo did not complete fully; original state was restored";
  };
  const auto report = quillery::testing::run_fault_campaign(campaign);
  EXPECT_LE(static_cast<int>(report.problems.size()), admitted) << report.summary();
  for (const std::string& problem : report.problems) {
    EXPECT_EQ(problem.find("reported success"), std::string::npos) << problem;
  }
  EXPECT_GT(report.failed_runs, 3);
}

// A movie applied for real (video moved, NFO written, poster and fanart
// fetched from a loopback image host, record journaled), then re-tagged
// through the command.
class AppliedRetag : public ::testing::Test {
 protected:
  void SetUp() override {
    cover_ = replace::testing::generated_jpeg(160, 90);
    server_.routes().Get("/cover.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(cover_, "image/jpeg");
    });
    ASSERT_TRUE(server_.start());
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<apply::testing::ImageHostProvider>("tmdb", server_.url("/"))}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
    registry_ = std::make_unique<commands::Registry>();
    register_rename_command(*registry_);
    umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(umask_); }

  // The source folder and the output folder of the first apply (the
  // re-apply, given no output folder, lands beside the source).
  void place(std::string in, std::string out) {
    in_ = std::move(in);
    out_ = std::move(out);
  }
  Candidate movie(std::string title, int year, std::string cover) const {
    Candidate c;
    c.id = "tmdb:" + title;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.external_id = title;
    c.title = std::move(title);
    c.year = year;
    c.media_kind = plugin_api::MediaKind::movie();
    c.cover_url = std::move(cover);
    return c;
  }
  // Applies "Cairn (2001)" from "{in}/cairn.mkv" into "{out}/Movies/".
  void apply_first() {
    (void)fs::create_directories(in_);
    (void)fs::create_directories(out_);
    put_file(source(), "the video's bytes");
    auto report = apply::apply_match_full(app_, {source()}, out_,
                                          movie("Cairn", 2001, server_.url("/cover.jpg")),
                                          std::string("movie"), std::nullopt, true);
    ASSERT_TRUE(report) << report.error().chain();
    ASSERT_TRUE(report->record_id);
    ASSERT_EQ(report->renamed, (std::vector<std::string>{applied()}));
    record_id_ = *report->record_id;
  }
  std::string source() const { return in_ + "/cairn.mkv"; }
  std::string old_folder() const { return out_ + "/Movies/Cairn (2001)"; }
  std::string applied() const { return old_folder() + "/Cairn (2001).mkv"; }
  std::string new_folder() const { return in_ + "/Movies/Other (2002)"; }
  std::string retagged() const { return new_folder() + "/Other (2002).mkv"; }
  // The re-tag the page asks for, as the command's body receives it.
  RenameRequest retag_request() const {
    RenameRequest q;
    q.src_paths = {applied()};
    q.candidate = movie("Other", 2002, "local-applied:" + old_folder() + "/fanart.jpg");
    q.undo_record_id = record_id_;
    q.scanned_kind_id = "movie";
    return q;
  }
  // The page re-tags a tagged item with the artwork it read back from disk.
  json::Value args() const {
    json::Value a = json::Value::object();
    a["srcPaths"] = json::Value::array({applied()});
    const Candidate c = movie("Other", 2002, "local-applied:" + old_folder() + "/fanart.jpg");
    a["candidate"] = json::parse(plugin_api::to_json(c).dump()).value();
    a["undoRecordId"] = record_id_;
    a["detectedQuery"] = nullptr;
    a["scannedKindId"] = "movie";
    a["profileId"] = nullptr;
    return a;
  }
  json::OrderedValue retag(const json::Value& a) {
    return call_command(app_, *registry_, "manual_edit_rename", a);
  }
  std::vector<journal::UndoRecord> records() const {
    auto listed = journal::list_records(journal_);
    return listed ? *listed : std::vector<journal::UndoRecord>{};
  }
  // A record as compared across runs: a video identity that names the file
  // at its path now is as it should be, whatever its inode (a rollback that
  // moved the video across volumes renews it) and is left out; one that
  // names another file stays and shows as a difference.
  static journal::UndoRecord as_compared(journal::UndoRecord r) {
    std::erase_if(r.video_identities, [](const journal::VideoIdentity& v) {
      struct stat st {};
      return ::lstat(v.path.c_str(), &st) == 0 && journal::is_same_video(v, st);
    });
    return r;
  }
  // The journal's records without their ids and times, for comparisons
  // across runs.
  std::vector<journal::UndoRecord> record_contents() const {
    std::vector<journal::UndoRecord> out = records();
    for (journal::UndoRecord& r : out) {
      r.id.clear();
      r.applied_at.clear();
      r = as_compared(std::move(r));
    }
    return out;
  }
  // The record a rollback writes in place of `earlier`.
  static journal::UndoRecord rollback_of(const journal::UndoRecord& earlier) {
    journal::UndoRecord r;
    r.provider_id = "manual-edit-rename-rollback";
    r.provider_name = "Manual edit rename rollback";
    r.candidate_title = "Rollback to previous tagged state";
    r.video_renames = earlier.video_renames;
    r.sidecars = earlier.sidecars;
    std::sort(r.sidecars.begin(), r.sidecars.end());
    r.sidecar_ref_schema_version = 1;
    // What the program wrote at each, as the earlier record knew it; a file
    // that holds other bytes now is the user's.
    for (const std::string& path : r.sidecars) {
      const journal::SidecarIdentity* wrote = journal::find_sidecar_identity(earlier, path);
      if (wrote == nullptr) {
        r.sidecar_identities.push_back(journal::unmatchable_identity(path));
        continue;
      }
      const bool same = path_exists(path) &&
                        journal::identify_sidecar_bytes(path, file_contents(path)) == *wrote;
      r.sidecar_identities.push_back(same ? *wrote : journal::unmatchable_identity(path));
    }
    return r;
  }
  // A campaign run's start: the applied movie with the user's own fanart
  // and a note of theirs in its NFO, its record alone in the journal, no
  // preservation folder. A re-tag keeps the fanart at the new layout's name
  // and writes the NFO beside the new one.
  void prepare_applied() {
    qt::empty_roots({journal_});
    (void)fs::remove_tree(*preservation_root(app_));
    apply_first();
    put_file(old_folder() + "/fanart.jpg", "the user's fanart");
    const std::string nfo = old_folder() + "/Cairn (2001).nfo";
    put_file(nfo, file_contents(nfo) + "<!-- the user's note -->");
  }
  // Whether `now` is the rollback record of `earlier`: its folders are those
  // of the earlier apply's that the rollback had to create again.
  static bool is_rollback_of(journal::UndoRecord now, const journal::UndoRecord& earlier) {
    now = as_compared(std::move(now));
    for (const std::string& dir : now.created_dirs) {
      if (std::find(earlier.created_dirs.begin(), earlier.created_dirs.end(), dir) ==
          earlier.created_dirs.end()) {
        return false;
      }
    }
    now.created_dirs.clear();
    std::sort(now.sidecars.begin(), now.sidecars.end());
    return now == rollback_of(earlier);
  }
  // Whether the journal holds `earlier`, or the rollback record in its place.
  bool journal_as_before_or_rolled_back(const std::vector<journal::UndoRecord>& earlier) const {
    const auto now = record_contents();
    return now == earlier ||
           (earlier.size() == 1 && now.size() == 1 && is_rollback_of(now[0], earlier[0]));
  }
  std::vector<std::string> preserved_folders() const {
    return qt::dir_names(*preservation_root(app_));
  }

  HeadlessApp app_;
  std::string journal_ = *journal::resolve_journal_dir(app_);
  std::string lib_ = app_.data_dir().string() + "/lib";
  std::string in_ = lib_ + "/in";
  std::string out_ = lib_ + "/library";
  std::string record_id_;
  qt::HttpServer server_;
  std::string cover_;
  std::unique_ptr<commands::Registry> registry_;
  mode_t umask_ = 0;
};

TEST_F(AppliedRetag, RenamesCarriesTheArtworkReplacesTheRecordAndUndoesToTheOriginal) {
  (void)fs::create_directories(out_);
  put_file(source(), "the video's bytes");
  const qt::Tree original = qt::snapshot_tree({lib_});
  apply_first();
  // The user's own artwork in the applied layout.
  put_file(old_folder() + "/poster.jpg", "the user's poster");
  put_file(old_folder() + "/fanart.jpg", "the user's fanart");

  const json::OrderedValue reply = retag(args());
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["renamed"], json::OrderedValue::array({retagged()}));
  EXPECT_EQ(file_contents(retagged()), "the video's bytes");
  EXPECT_FALSE(path_exists(applied()));
  EXPECT_FALSE(path_exists(old_folder()));
  EXPECT_NE(file_contents(new_folder() + "/Other (2002).nfo").find("<title>Other</title>"),
            std::string::npos);
  // The carried artwork, at the new layout's names, reported and opened to
  // the page; the stale cover URL was dropped, so nothing was fetched anew.
  EXPECT_EQ(file_contents(new_folder() + "/poster.jpg"), "the user's poster");
  EXPECT_EQ(file_contents(new_folder() + "/fanart.jpg"), "the user's fanart");
  std::vector<std::string> images = reply["images"].get<std::vector<std::string>>();
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images,
            (std::vector<std::string>{new_folder() + "/fanart.jpg", new_folder() + "/poster.jpg"}));
  auto access = app_.try_state<local_image::LocalImageAccess>();
  for (const std::string& image : images) EXPECT_TRUE(access->allowed(image)) << image;

  // One record, the new one, owning the video and every file written.
  const auto list = records();
  ASSERT_EQ(list.size(), 1u);
  const journal::UndoRecord& record = list.front();
  EXPECT_EQ(reply["record_id"], record.id);
  EXPECT_NE(record.id, record_id_);
  EXPECT_EQ(record.candidate_title, "Other");
  EXPECT_EQ(record.video_renames,
            (std::vector<std::pair<std::string, std::string>>{{source(), retagged()}}));
  for (const char* name : {"/poster.jpg", "/fanart.jpg", "/Other (2002).nfo"}) {
    EXPECT_NE(std::find(record.sidecars.begin(), record.sidecars.end(), new_folder() + name),
              record.sidecars.end())
        << name;
  }
  EXPECT_TRUE(preserved_folders().empty());

  // The user's own files are kept apart from the layout's copies, which the
  // new record owns: undoing the re-tag leaves them.
  const std::vector<std::string> kept = reply["kept_user_files"].get<std::vector<std::string>>();
  ASSERT_EQ(kept.size(), 2u);
  for (const std::string& path : kept) {
    EXPECT_EQ(std::find(record.sidecars.begin(), record.sidecars.end(), path),
              record.sidecars.end())
        << path;
  }

  auto undone = journal::undo_with_options(journal_, record, {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_TRUE(undone->fully_undone);
  qt::Tree expected = original;
  for (const std::string& path : kept) {
    for (std::string dir = fs::parent_path(path); fs::is_within(lib_, dir) && dir != lib_;
         dir = fs::parent_path(dir))
      expected[dir] = qt::snapshot_tree({lib_})[dir];
  }
  qt::Tree now = qt::snapshot_tree({lib_});
  for (const std::string& path : kept) expected[path] = now[path];
  EXPECT_EQ(qt::describe_tree_diff(expected, now), "");
  std::vector<std::string> contents;
  for (const std::string& path : kept) contents.push_back(file_contents(path));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"the user's fanart", "the user's poster"}));
  EXPECT_TRUE(records().empty());
}

// The user replaced the poster the apply fetched and edited its NFO (a
// change of the same size): after the re-tag, whatever its outcome, both
// of the user's files exist. A re-tag that succeeds keeps them beside the
// new layout (the new candidate brought its own artwork, so the poster
// takes a free name) and names them; one that fails puts them back; one
// whose rollback fails too keeps them in the folder its message names, puts
// those it did not write back beside their old paths when it can (and names
// them), and the next start puts them back from the folder.
TEST_F(AppliedRetag, TheUsersPosterAndNfoOutliveTheRetag) {
  qt::ScopedTempDir outside{"retag-users-files"};
  enum class Outcome { Retagged, RolledBack, BothFailed };
  enum class Restore { Writes, MeetsALink, CannotAmendItsRecord };
  // How the rollback fails: it cannot make the old layout's folder again,
  // or it can, and then cannot write the NFO back (the first snapshot).
  enum class Rollback { CannotMakeTheFolder, CannotWriteTheNfo };
  struct Case {
    std::string name;
    Outcome outcome;
    Restore restore;
    Rollback rollback = Rollback::CannotMakeTheFolder;
  };
  const Case cases[] = {
      {"retagged", Outcome::Retagged, Restore::Writes},
      {"the artwork restore fails", Outcome::RolledBack, Restore::MeetsALink},
      {"the restore and its rollback fail", Outcome::BothFailed, Restore::MeetsALink},
      {"the restore and its rollback fail, the old folder made again", Outcome::BothFailed,
       Restore::MeetsALink, Rollback::CannotWriteTheNfo},
      {"the restore cannot record what it wrote, and its rollback fails", Outcome::BothFailed,
       Restore::CannotAmendItsRecord}};
  const std::string poster = "the user's poster";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    qt::empty_roots({lib_, journal_});
    (void)fs::remove_tree(*preservation_root(app_));
    apply_first();
    const std::string nfo_path = old_folder() + "/Cairn (2001).nfo";
    std::string nfo = file_contents(nfo_path);
    const std::size_t year = nfo.find("2001");
    ASSERT_NE(year, std::string::npos) << nfo;
    nfo.replace(year, 4, "1999");
    put_file(nfo_path, nfo);
    put_file(old_folder() + "/poster.jpg", poster);

    json::Value a = args();
    std::optional<fs::ScopedSyscallFault> restore_fault;
    std::optional<fs::ScopedSyscallFault> rollback_fault;
    if (test.restore == Restore::Writes) {
      a["candidate"]["cover_url"] = server_.url("/cover.jpg");
    } else if (test.restore == Restore::MeetsALink) {
      // The restore meets a link at the new layout's fanart name.
      ASSERT_TRUE(fs::create_directories(new_folder()));
      ASSERT_EQ(
          ::symlink((outside.dir() + "/f.jpg").c_str(), (new_folder() + "/fanart.jpg").c_str()), 0);
    } else {
      // The restore writes the preserved artwork, then cannot amend the new
      // record with it (an amend writes ".tmp.{id}.json.{pid}-{n}").
      restore_fault.emplace(fs::Op::Open, EIO, 1, -1, fmt::format(".json.{}-", ::getpid()));
    }
    if (test.outcome == Outcome::BothFailed && test.rollback == Rollback::CannotMakeTheFolder)
      rollback_fault.emplace(fs::Op::Mkdir, EIO, 1, -1, "/Cairn (2001)");
    if (test.outcome == Outcome::BothFailed && test.rollback == Rollback::CannotWriteTheNfo)
      rollback_fault.emplace(fs::Op::Rename, EIO, 1, -1, "Cairn (2001).nfo");
    const json::OrderedValue reply = retag(a);
    rollback_fault.reset();
    restore_fault.reset();

    if (test.outcome == Outcome::Retagged) {
      ASSERT_TRUE(reply.is_object()) << reply.dump();
      // The new candidate's own poster, fetched by the new apply.
      EXPECT_TRUE(path_exists(new_folder() + "/poster.jpg"));
      EXPECT_NE(file_contents(new_folder() + "/poster.jpg"), poster);
      EXPECT_EQ(reply["kept_user_files"],
                json::OrderedValue::array(
                    {new_folder() + "/Cairn (2001).nfo", new_folder() + "/poster.user.jpg"}));
      EXPECT_EQ(file_contents(new_folder() + "/poster.user.jpg"), poster);
      EXPECT_EQ(file_contents(new_folder() + "/Cairn (2001).nfo"), nfo);
      EXPECT_TRUE(preserved_folders().empty());
      continue;
    }
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    const std::string text = reply.get<std::string>();
    if (test.outcome == Outcome::BothFailed) {
      // The folder the message names holds the marker and the snapshots.
      ASSERT_EQ(preserved_folders().size(), 1u);
      const std::string dir = *preservation_root(app_) + "/" + preserved_folders().front();
      EXPECT_NE(text.find("Rollback also failed"), std::string::npos) << text;
      if (test.restore == Restore::CannotAmendItsRecord) {
        EXPECT_NE(text.find("failed to record fallback sidecars in undo journal"),
                  std::string::npos)
            << text;
      }
      EXPECT_NE(text.find(" are kept in " + dir + "."), std::string::npos) << text;
      EXPECT_TRUE(path_exists(dir + "/" + std::string(kRetagMarkerName)));
      EXPECT_EQ(file_contents(dir + "/sidecars/" + sidecar_snapshot_name(nfo_path)), nfo);
      EXPECT_EQ(
          file_contents(dir + "/sidecars/" + sidecar_snapshot_name(old_folder() + "/poster.jpg")),
          poster);
      if (test.rollback == Rollback::CannotWriteTheNfo) {
        // Where a user looks, under names no record lists.
        const std::string nfo_copy = old_folder() + "/Cairn (2001).user.nfo";
        const std::string poster_copy = old_folder() + "/poster.user.jpg";
        EXPECT_NE(text.find(fmt::format(" Your own files are kept beside their old places: {}, {}.",
                                        nfo_copy, poster_copy)),
                  std::string::npos)
            << text;
        EXPECT_EQ(file_contents(nfo_copy), nfo);
        EXPECT_EQ(file_contents(poster_copy), poster);
        EXPECT_FALSE(path_exists(nfo_path));
        EXPECT_FALSE(path_exists(old_folder() + "/poster.jpg"));
      } else {
        EXPECT_NE(text.find(" Your own files could not be kept beside their old places: "),
                  std::string::npos)
            << text;
      }
      hand_to_ended_process(dir);
      cleanup_stale_preservation_handles(app_);  // the next start
    } else {
      EXPECT_TRUE(text.starts_with("error: artwork restore failed and was rolled back")) << text;
    }
    EXPECT_EQ(file_contents(applied()), "the video's bytes");
    EXPECT_EQ(file_contents(old_folder() + "/poster.jpg"), poster);
    EXPECT_EQ(file_contents(nfo_path), nfo);
    EXPECT_TRUE(preserved_folders().empty());
    ASSERT_EQ(records().size(), 1u);
    // The record the rollback left knows the poster and the NFO as the
    // user's: undoing it keeps them, and says so.
    auto undone = journal::undo_with_options(journal_, records().front(), {}, {});
    ASSERT_TRUE(undone) << undone.error().chain();
    EXPECT_FALSE(undone->fully_undone);
    EXPECT_EQ(undone->sidecar_failures.size(), 2u);
    EXPECT_EQ(file_contents(old_folder() + "/poster.jpg"), poster);
    EXPECT_EQ(file_contents(nfo_path), nfo);
  }
}

TEST_F(AppliedRetag, EachFailureComesFromARealConditionAndLeavesTheTaggedState) {
  qt::ScopedTempDir outside{"retag-outside"};
  enum class Journal { AsBefore, RolledBack };
  struct Case {
    std::string name;
    std::function<void(json::Value&)> condition;
    std::string reply;  // the whole reply, or its start when it ends in "…"
    Journal journal;
  };
  const Case cases[] = {
      {"paths mismatch",
       [&](json::Value& a) {
         a["srcPaths"] = json::Value::array({applied(), in_ + "/x.mkv"});
       },
       "error: manual edit rename blocked: supplied paths do not match the undo record",
       Journal::AsBefore},
      {"another file in the video's place",
       [&](json::Value&) {
         ASSERT_EQ(::rename(applied().c_str(), (lib_ + "/moved away.mkv").c_str()), 0);
         put_file(applied(), "another cut of the film");
       },
       "error: the file at " + applied() + " is not the video this apply moved",
       Journal::AsBefore},
      {"stuck video", [&](json::Value&) { put_file(source(), "someone else's file"); },
       "error: undo did not complete fully; original state was restored", Journal::AsBefore},
      {"existing destination", [&](json::Value&) { put_file(retagged(), "another film"); },
       "error: re-apply failed and was rolled back to the previous tagged state: …",
       Journal::RolledBack},
      {"symlinked artwork target",
       [&](json::Value&) {
         ASSERT_TRUE(fs::create_directories(new_folder()));
         ASSERT_EQ(
             ::symlink((outside.dir() + "/p.jpg").c_str(), (new_folder() + "/poster.jpg").c_str()),
             0);
       },
       "error: artwork restore failed and was rolled back to the previous tagged state: failed "
       "to restore preserved artwork to " +
           new_folder() + "/poster.jpg: refusing to write through symlink: " + new_folder() +
           "/poster.jpg",
       Journal::RolledBack},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    qt::empty_roots({lib_, journal_});
    (void)fs::remove_tree(*preservation_root(app_));
    apply_first();
    json::Value a = args();
    test.condition(a);
    const qt::Tree before = qt::snapshot_tree({lib_});
    const auto earlier = records();
    ASSERT_EQ(earlier.size(), 1u);

    const json::OrderedValue reply = retag(a);
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    const std::string text = reply.get<std::string>();
    if (test.reply.ends_with("…")) {
      const std::string start = test.reply.substr(0, test.reply.size() - 3);
      EXPECT_TRUE(text.starts_with(start)) << text;
    } else {
      EXPECT_EQ(text, test.reply);
    }
    // The media tree file by file, the old record or its rollback, and no
    // preservation folder left.
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib_})), "");
    EXPECT_FALSE(path_exists(outside.dir() + "/p.jpg"));
    if (test.journal == Journal::AsBefore) {
      EXPECT_EQ(records(), earlier);
    } else {
      const auto now = records();
      ASSERT_EQ(now.size(), 1u);
      journal::UndoRecord kept = now[0];
      kept.id.clear();
      kept.applied_at.clear();
      EXPECT_TRUE(is_rollback_of(kept, earlier[0])) << now[0].provider_id;
      // The rollback record undoes like the apply it stands for: the video
      // goes home and no folder it put back is left behind, empty.
      auto undone = journal::undo_with_options(journal_, now[0], {}, {});
      ASSERT_TRUE(undone && undone->fully_undone);
      EXPECT_TRUE(path_exists(source()));
      EXPECT_FALSE(path_exists(old_folder()));
      EXPECT_FALSE(path_exists(out_ + "/Movies"));
    }
    EXPECT_TRUE(preserved_folders().empty());
  }
}

TEST_F(AppliedRetag, ArgumentErrorsChangeNothing) {
  apply_first();
  const qt::Tree before = qt::snapshot_tree({lib_, journal_});
  json::Value no_candidate = args();
  no_candidate.erase("candidate");
  json::Value bad_id = args();
  bad_id["undoRecordId"] = 7;
  json::Value unknown = args();
  unknown["undoRecordId"] = "0000000000001-00000001-00000009";
  const std::pair<json::Value, std::string> cases[] = {
      {no_candidate, "error: invalid args `candidate` for command `manual_edit_rename`"},
      {bad_id, "error: invalid args `undoRecordId` for command `manual_edit_rename`"},
      {unknown, "error: undo record not found: 0000000000001-00000001-00000009"},
  };
  for (const auto& [a, expected] : cases) {
    const std::string text = retag(a).get<std::string>();
    EXPECT_TRUE(text.starts_with(expected)) << text;
  }
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib_, journal_})), "");
  EXPECT_TRUE(preserved_folders().empty());
}

// A sidecar of the record that is a FIFO with no writer, a folder or a link
// to a device when the re-tag snapshots it: refused at once, before any
// change, and the re-tag runs once the file is back.
TEST_F(AppliedRetag, SidecarsThatAreNotFilesAreRefusedAtOnce) {
  apply_first();
  const std::vector<journal::UndoRecord> applied_records = records();
  ASSERT_EQ(applied_records.size(), 1u);
  std::vector<std::string> names;  // the NFO and one image of the record
  for (const std::string& path : applied_records[0].sidecars) {
    if (path.ends_with(".nfo") || (path.ends_with(".jpg") && names.size() < 2)) {
      names.push_back(path);
    }
  }
  ASSERT_EQ(names.size(), 2u);
  enum class Odd { Fifo, Folder, DeviceLink };
  for (const std::string& path : names) {
    const std::string bytes = file_contents(path);
    for (const Odd odd : {Odd::Fifo, Odd::Folder, Odd::DeviceLink}) {
      SCOPED_TRACE(path + " " + std::to_string(static_cast<int>(odd)));
      ASSERT_EQ(::unlink(path.c_str()), 0);
      switch (odd) {
        case Odd::Fifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
          break;
        case Odd::Folder:
          ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
          break;
        case Odd::DeviceLink:
          ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
          break;
      }
      const qt::Tree before = qt::snapshot_tree({lib_, journal_});
      EXPECT_EQ(retag(args()), "error: manual edit rename failed to preserve pre-undo state: "
                               "not a regular file: " + path);
      EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib_, journal_})), "");
      ASSERT_EQ(odd == Odd::Folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str()), 0);
      put_file(path, bytes);
    }
  }
  const json::OrderedValue reply = retag(args());
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["renamed"], json::OrderedValue::array({retagged()}));
}

// The whole re-tag with every file call failing in turn, the source on one
// volume and the library, journal and preservation folder on another (and
// everything on one): a failing reply leaves the media tree as it was, the
// journal as it was or with the rollback record in place of the old one, and
// a preservation folder only when the snapshot itself failed.
TEST_F(AppliedRetag, EveryFileFaultLeavesTheTaggedState) {
  qt::on_one_volume_and_across(app_.data_dir().string(), [&](const qt::SecondVolume* second) {
    SCOPED_TRACE(second ? "across volumes" : "one volume");
    const bool across = second != nullptr;
    place(across ? second->dir() + "/in" : lib_ + "/in", lib_ + "/library");
    const std::vector<std::string> media =
        across ? std::vector<std::string>{second->dir(), lib_} : std::vector<std::string>{lib_};
    std::vector<journal::UndoRecord> earlier;
    json::Value a;
    qt::FaultCampaign campaign;
    campaign.roots = media;
    campaign.prepare = [&] {
      prepare_applied();
      earlier = record_contents();
      a = args();
    };
    // A folder whose removal failed is kept, empty, beside a completed run.
    campaign.allow_leftover_empty_dirs = true;
    std::vector<std::string> problems;
    std::string replies;  // of the failed runs, for the failure message
    int run = 0;
    campaign.operation = [&] {
      ++run;
      const json::OrderedValue reply = retag(a);
      if (reply.is_object()) return true;
      const std::string text = reply.dump();
      replies += fmt::format("\ncall #{} failing: {}", run, text);
      const qt::PausedFaults paused;
      if (!journal_as_before_or_rolled_back(earlier)) {
        problems.push_back(text + ": the journal is neither as before nor rolled back");
      }
      const bool snapshot_failed =
          text.find("failed to preserve pre-undo state") != std::string::npos;
      if (!snapshot_failed && !preserved_folders().empty()) {
        problems.push_back(text + ": a preservation folder is left");
      }
      return false;
    };
    qt::empty_roots(campaign.roots);
    campaign.prepare();
    ASSERT_EQ(retag(a).is_object(), true);
    campaign.expected = qt::snapshot_tree(campaign.roots);
    const auto report = qt::run_fault_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary() << "\nreplies:" << replies;
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    EXPECT_GT(report.failed_runs, 20);
  });
}

// The rollbacks themselves under faults: a re-apply that fails on an
// existing destination and an artwork restore that fails on a link, with
// every file call failing in turn. A reply that says the item is back in its
// tagged state must be true to the tree; only a reply that says the
// rollback failed may leave it changed, and then no file's contents are lost.
TEST_F(AppliedRetag, EveryFileFaultOfARollback) {
  qt::ScopedTempDir outside{"retag-rollback"};
  const std::pair<std::string, std::function<void()>> conditions[] = {
      {"existing destination", [&] { put_file(retagged(), "another film"); }},
      {"symlinked artwork target",
       [&] {
         (void)fs::create_directories(new_folder());
         (void)::symlink((outside.dir() + "/p.jpg").c_str(),
                         (new_folder() + "/poster.jpg").c_str());
       }},
  };
  qt::on_one_volume_and_across(app_.data_dir().string(), [&](const qt::SecondVolume* second) {
    SCOPED_TRACE(second ? "across volumes" : "one volume");
    place(second ? second->dir() + "/in" : lib_ + "/in", lib_ + "/library");
    const std::vector<std::string> media =
        second ? std::vector<std::string>{second->dir(), lib_} : std::vector<std::string>{lib_};
    for (const auto& [name, condition] : conditions) {
      SCOPED_TRACE(name);
      std::vector<journal::UndoRecord> earlier;
      json::Value a;
      qt::Tree before;
      qt::FaultCampaign campaign;
      campaign.roots = media;
      campaign.prepare = [&] {
        prepare_applied();
        condition();
        earlier = record_contents();
        a = args();
        before = qt::snapshot_tree(media);
      };
      campaign.allow_leftover_empty_dirs = true;
      std::vector<std::string> problems;
      std::string replies;
      int run = 0;
      std::set<int> admitted;
      campaign.operation = [&] {
        ++run;
        const json::OrderedValue reply = retag(a);
        const qt::PausedFaults paused;
        const std::string text = reply.dump();
        replies += fmt::format("\ncall #{} failing: {}", run, text);
        if (reply.is_object()) {
          problems.push_back(text + ": succeeded despite its condition");
          return false;
        }
        if (text.find("ollback also failed") != std::string::npos ||
            text.find("and rollback failed") != std::string::npos) {
          // Whatever the rollback could not put back is still in the
          // preservation folder, which the reply names.
          admitted.insert(run);
          qt::Tree kept = qt::snapshot_tree(media);
          kept.merge(qt::snapshot_tree({*preservation_root(app_)}));
          std::set<std::string> contents;
          for (const auto& [path, entry] : kept) contents.insert(entry.digest);
          for (const auto& [path, entry] : before) {
            if (entry.kind == 'f' && !contents.contains(entry.digest)) {
              problems.push_back(text + ": the contents of " + path + " are lost");
            }
          }
          if (text.find(" are kept in " + *preservation_root(app_) + "/") == std::string::npos) {
            problems.push_back(text + ": names no preservation folder");
          }
          return false;
        }
        if (!journal_as_before_or_rolled_back(earlier)) {
          problems.push_back(text + ": the journal is neither as before nor rolled back");
        }
        // A folder whose removal failed is passed over (the start-up sweep
        // takes it); the main campaign checks that none is left otherwise.
        // Any other failure says the item is as it was: the tree is checked
        // against the starting one.
        return true;
      };
      const auto report = qt::run_fault_campaign(campaign);
      // A run whose reply admits a failed rollback may leave the tree
      // changed; it was checked above instead.
      // A strict restore that cannot remove the image it wrote leaves that
      // copy of the preserved artwork beside the rolled-back item: a removal
      // error, ignored like every other, with nothing lost.
      auto stray_copy = [&](const std::string& problem) {
        std::size_t at = problem.find('\n');
        if (at == std::string::npos || problem.find("reported success but left:") > at)
          return false;
        for (std::size_t line = at + 1; line < problem.size();) {
          std::size_t end = problem.find('\n', line);
          if (end == std::string::npos) end = problem.size();
          const std::string text = problem.substr(line, end - line);
          if (!text.empty() && !text.starts_with("extra " + new_folder() + "/")) return false;
          line = end + 1;
        }
        return true;
      };
      for (const std::string& problem : report.problems) {
        const bool excused = std::any_of(admitted.begin(), admitted.end(), [&](int n) {
          return problem.starts_with(fmt::format("call #{} failing: failed and changed", n));
        });
        if (!excused && !stray_copy(problem)) ADD_FAILURE() << problem << "\nreplies:" << replies;
      }
      for (const std::string& problem : problems) ADD_FAILURE() << problem;
      EXPECT_GT(report.runs, 20);
      EXPECT_FALSE(admitted.empty());
    }
  });
}

// The process ending in the re-tag's crash window: the re-tag runs in a
// forked child whose file calls end it (SIGKILL) at the N-th call, for every
// call up to the deletion of the old record that ends the undo, and at the
// first call after it. The next start's pass must bring back the tagged
// state: the media tree as it was, the old record or the rollback record in
// its place, and no marked preservation folder left.
// Episodes of one show applied for real under Jellyfin-first (show files
// in the show's folder, the season poster in the season folder), all in one
// media folder, so the re-apply lands in the same layout.
class AppliedTvRetag : public AppliedRetag {
 protected:
  void SetUp() override {
    AppliedRetag::SetUp();
    place(lib_ + "/media", lib_ + "/media");
  }
  Candidate episode(int n) const {
    Candidate c = movie("Night Desk", 2020, server_.url("/cover.jpg"));
    c.id = fmt::format("tmdb:nd-{}", n);
    c.external_id = fmt::format("nd-{}", n);
    c.media_kind = plugin_api::MediaKind::tv_episode();
    c.title = fmt::format("Episode {}", n);
    c.show_title = "Night Desk";
    c.season = 1;
    c.episode = static_cast<std::uint8_t>(n);
    return c;
  }
  std::string show() const { return out_ + "/TV Shows/Night Desk"; }
  std::string season() const { return show() + "/Season 01"; }
  // Applies episode `n` from "{in}/nd.s01e0{n}.mkv"; its record id.
  std::string apply_episode(int n) {
    (void)fs::create_directories(in_);
    const std::string src = in_ + fmt::format("/nd.s01e0{}.mkv", n);
    put_file(src, fmt::format("episode {}", n));
    auto report = apply::apply_match_full(app_, {src}, out_, episode(n), std::string("tv_episode"),
                                          std::string("jellyfin-first"), true);
    EXPECT_TRUE(report) << report.error().chain();
    return report && report->record_id ? *report->record_id : std::string();
  }
  std::string applied_episode(int n) const {
    return season() + fmt::format("/Night Desk - S01E0{}.mkv", n);
  }
  // Re-tags episode `from` as episode `to`.
  json::OrderedValue retag_episode(int from, const std::string& record_id, int to) {
    json::Value a = json::Value::object();
    a["srcPaths"] = json::Value::array({applied_episode(from)});
    Candidate c = episode(to);
    c.cover_url.clear();
    a["candidate"] = json::parse(plugin_api::to_json(c).dump()).value();
    a["undoRecordId"] = record_id;
    a["detectedQuery"] = nullptr;
    a["scannedKindId"] = "tv_episode";
    a["profileId"] = "jellyfin-first";
    return retag(a);
  }
  journal::UndoRecord record_of(const std::string& id) const {
    auto loaded = journal::load_record(journal_, id);
    EXPECT_TRUE(loaded && *loaded) << id;
    return loaded && *loaded ? **loaded : journal::UndoRecord{};
  }
};

// The user's edits to the show's and season's files outlive a re-tag that
// removes them (the only record left holding them is the one re-tagged):
// each is kept as a copy beside its counterpart in the new layout, never
// under a name that means artwork there, and named in the reply. And when
// another episode still holds them, they never leave: the re-apply claims
// them as what the program wrote there, which they no longer are, so
// undoing every record afterwards leaves them too.
TEST_F(AppliedTvRetag, TheUsersShowAndSeasonFilesOutliveARetag) {
  const std::map<std::string, std::string> edits = {
      {"tvshow.nfo", "<tvshow><title>Night Desk</title><!-- my note --></tvshow>"},
      {"poster.jpg", "the user's show poster"},
      {"fanart.jpg", "the user's show fanart"},
      {"Season 01/poster.jpg", "the user's season poster"}};
  auto edit_show_files = [&] {
    for (const auto& [name, bytes] : edits) {
      ASSERT_TRUE(path_exists(show() + "/" + name)) << name;
      put_file(show() + "/" + name, bytes);
    }
  };
  auto every_edit_exists_once = [&](const std::vector<std::string>& named) {
    for (const auto& [name, bytes] : edits) {
      int found = 0;
      for (const auto& [path, entry] : qt::snapshot_tree({lib_}))
        if (entry.kind == 'f' && file_contents(path) == bytes) ++found;
      EXPECT_EQ(found, 1) << name;
    }
    for (const std::string& path : named) EXPECT_TRUE(path_exists(path)) << path;
  };
  {
    SCOPED_TRACE("the first episode undone, then the second re-tagged");
    qt::empty_roots({lib_, journal_});
    const std::string first = apply_episode(1);
    const std::string second = apply_episode(2);
    ASSERT_TRUE(journal::undo_with_options(journal_, record_of(first), {}, {}));
    edit_show_files();
    ::chmod((show() + "/poster.jpg").c_str(), 0640);

    const json::OrderedValue reply = retag_episode(2, second, 3);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    const std::vector<std::string> kept = reply["kept_user_files"].get<std::vector<std::string>>();
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre(
                          show() + "/tvshow.user.nfo", show() + "/poster.user.jpg",
                          show() + "/fanart.user.jpg", season() + "/poster.user.jpg"));
    EXPECT_EQ(file_contents(show() + "/poster.user.jpg"), edits.at("poster.jpg"));
    EXPECT_EQ(file_contents(season() + "/poster.user.jpg"), edits.at("Season 01/poster.jpg"));
    struct stat st {};
    ASSERT_EQ(::stat((show() + "/poster.user.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    every_edit_exists_once(kept);
    // Undoing the re-tag leaves the copies, which no record lists.
    for (const journal::UndoRecord& r : records())
      ASSERT_TRUE(journal::undo_with_options(journal_, r, {}, {}));
    every_edit_exists_once(kept);
  }
  {
    SCOPED_TRACE("both episodes applied, the second re-tagged, then both undone");
    qt::empty_roots({lib_, journal_});
    (void)fs::remove_tree(*preservation_root(app_));
    const std::string first = apply_episode(1);
    const std::string second = apply_episode(2);
    edit_show_files();
    const json::OrderedValue reply = retag_episode(2, second, 3);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_FALSE(reply.contains("kept_user_files")) << reply.dump();
    const std::string third = reply["record_id"].get<std::string>();
    for (const std::string& id : {first, third}) {
      auto undone = journal::undo_with_options(journal_, record_of(id), {}, {});
      ASSERT_TRUE(undone) << undone.error().chain();
    }
    every_edit_exists_once({});
    for (const auto& [name, bytes] : edits) EXPECT_EQ(file_contents(show() + "/" + name), bytes);
  }
}

namespace kill_point {

const fs::Syscalls* g_base = nullptr;
long g_calls = 0;
long g_kill_at = LONG_MAX;
std::string g_record_file;
bool g_undone = false;
int g_report_fd = -1;  // receives the count of calls the undo took
// When set, the undo's end does not kill: the first call after a new
// record lands in this journal folder does.
std::string g_reapply_journal;
bool g_reapplied = false;

void tick() {
  if (g_reapplied || (g_undone && g_reapply_journal.empty()) || ++g_calls == g_kill_at)
    ::raise(SIGKILL);
}

// Whether `to` names a record file of the re-apply's journal other than the old one.
bool lands_a_new_record(const char* to) {
  const std::string_view path(to);
  return !g_reapply_journal.empty() && g_undone && path.starts_with(g_reapply_journal + "/") &&
         path.ends_with(".json") && !path.ends_with(g_record_file) &&
         path.find("/.tmp.") == std::string_view::npos;
}

fs::Syscalls table(const fs::Syscalls& base) {
  g_base = &base;
  fs::Syscalls t = base;
  t.open = [](const char* p, int f, mode_t m) { return tick(), g_base->open(p, f, m); };
  t.write = [](int fd, const void* b, size_t n) { return tick(), g_base->write(fd, b, n); };
  t.fsync = [](int fd) { return tick(), g_base->fsync(fd); };
  t.rename = [](const char* a, const char* b) {
    tick();
    const int r = g_base->rename(a, b);
    if (r == 0 && lands_a_new_record(b)) g_reapplied = true;
    return r;
  };
  t.renameat2 = [](int fa, const char* a, int fb, const char* b, unsigned flags) {
    return tick(), g_base->renameat2(fa, a, fb, b, flags);
  };
  t.link = [](const char* a, const char* b) { return tick(), g_base->link(a, b); };
  t.mkdir = [](const char* p, mode_t m) { return tick(), g_base->mkdir(p, m); };
  t.rmdir = [](const char* p) { return tick(), g_base->rmdir(p); };
  t.unlink = [](const char* p) {
    tick();
    const int r = g_base->unlink(p);
    if (r == 0 && std::string_view(p).ends_with(g_record_file)) {
      if (g_report_fd >= 0) (void)!::write(g_report_fd, &g_calls, sizeof g_calls);
      g_undone = true;
    }
    return r;
  };
  return t;
}

}  // namespace kill_point

TEST_F(AppliedRetag, AKilledRetagIsPutBackAtTheNextStart) {
  // The child's exit status; the count of calls up to the end of its undo
  // when `report` is set.
  auto run_child = [&](long kill_at, bool report, long* undo_calls) {
    int fds[2] = {-1, -1};
    if (report) {
      EXPECT_EQ(::pipe(fds), 0);
    }
    // The command's own body: the child has no pool thread to run it on.
    RenameRequest q;
    q.src_paths = {applied()};
    q.candidate = movie("Other", 2002, "local-applied:" + old_folder() + "/fanart.jpg");
    q.undo_record_id = record_id_;
    q.scanned_kind_id = "movie";
    const pid_t pid = ::fork();
    if (pid == 0) {
      kill_point::g_kill_at = kill_at;
      kill_point::g_record_file = "/" + record_id_ + ".json";
      kill_point::g_report_fd = fds[1];
      const fs::ScopedSyscalls guard(kill_point::table(fs::syscalls()));
      (void)manual_edit_rename(app_, q);
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (report) {
      ::close(fds[1]);
      EXPECT_EQ(::read(fds[0], undo_calls, sizeof *undo_calls),
                static_cast<ssize_t>(sizeof *undo_calls));
      ::close(fds[0]);
    }
    return status;
  };
  auto marked_folders = [&] {
    std::vector<std::string> marked;
    for (const std::string& name : preserved_folders()) {
      if (path_exists(*preservation_root(app_) + "/" + name + "/" + std::string(kRetagMarkerName)))
        marked.push_back(name);
    }
    return marked;
  };

  qt::empty_roots({lib_});
  prepare_applied();
  long undo_calls = 0;
  const int probe = run_child(LONG_MAX, true, &undo_calls);
  ASSERT_TRUE(WIFSIGNALED(probe) && WTERMSIG(probe) == SIGKILL);
  ASSERT_GT(undo_calls, 5);
  // Killed right after its undo, the item would have nothing but the marked
  // folder to come back from.
  EXPECT_EQ(marked_folders().size(), 1u);

  for (long n = 1; n <= undo_calls + 1; ++n) {
    SCOPED_TRACE(fmt::format("killed at call #{} of {}", n, undo_calls + 1));
    qt::empty_roots({lib_});
    prepare_applied();
    const qt::Tree before = qt::snapshot_tree({lib_});
    const auto earlier = record_contents();
    const int status = run_child(n, false, nullptr);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    cleanup_stale_preservation_handles(app_);  // the start-up pass
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib_})), "");
    EXPECT_TRUE(journal_as_before_or_rolled_back(earlier));
    EXPECT_TRUE(marked_folders().empty());
  }
}

// Killed once its re-apply's record stood, a re-tag is put back at the next
// start around what the user changed meanwhile of the re-apply's files:
// those stay theirs, the re-apply's record goes (no later undo moves the
// video for it), and the tagged state comes back.
// Runs the re-tag of `q` in a child killed at its first step after its
// re-apply's record landed in `journal` (the marker does not name it yet).
// `make` runs in the child first and gives the re-tag (what it applies
// there is the child's, as the re-tag is).
void retag_killed_after_reapply(commands::AppHandle& app,
                                const std::function<RenameRequest()>& make,
                                const std::string& journal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const RenameRequest q = make();
    kill_point::g_record_file = "/" + q.undo_record_id + ".json";
    kill_point::g_reapply_journal = journal;
    const fs::ScopedSyscalls guard(kill_point::table(fs::syscalls()));
    (void)manual_edit_rename(app, q);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}
void retag_killed_after_reapply(commands::AppHandle& app, const RenameRequest& q,
                                const std::string& journal) {
  retag_killed_after_reapply(app, [&] { return q; }, journal);
}

TEST_F(AppliedRetag, AReapplyCutShortIsPutBackAroundTheUsersEdits) {
  qt::empty_roots({lib_});
  prepare_applied();
  retag_killed_after_reapply(app_, retag_request(), journal_);

  // The re-apply's record stands beside nothing of the old one's.
  const std::vector<journal::UndoRecord> reapplied = record_contents();
  ASSERT_EQ(reapplied.size(), 1u);
  ASSERT_FALSE(reapplied[0].sidecars.empty());
  const std::string reapply_id = journal::list_records(journal_)->front().id;
  ASSERT_NE(reapply_id, record_id_);
  // While the program is down the user rewrites one file of the re-apply.
  const std::string theirs = reapplied[0].sidecars.front();
  ASSERT_TRUE(path_exists(theirs)) << theirs;
  put_file(theirs, "the user's own, written after the re-apply");

  cleanup_stale_preservation_handles(app_);  // the start-up pass
  EXPECT_EQ(file_contents(theirs), "the user's own, written after the re-apply");
  EXPECT_TRUE(path_exists(applied()));
  EXPECT_FALSE(path_exists(reapplied[0].video_renames[0].second));
  EXPECT_EQ(file_contents(old_folder() + "/fanart.jpg"), "the user's fanart");
  auto after = journal::list_records(journal_);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_NE(after->front().id, reapply_id);
  EXPECT_EQ(after->front().provider_id, "manual-edit-rename-rollback");
  ASSERT_EQ(after->front().video_renames.size(), 1u);
  EXPECT_TRUE(fs::paths_equal(after->front().video_renames[0].second, applied()));
  for (const std::string& name : preserved_folders())
    EXPECT_FALSE(path_exists(*preservation_root(app_) + "/" + name + "/" +
                             std::string(kRetagMarkerName)))
        << name;
}

// A re-tag that could not be put back at one start is never put back over
// what the user did since: once another process applied its video again,
// the next start leaves that apply, its video and the marker as they are,
// and says why.
TEST_F(AppliedRetag, ACutShortRetagNeverUndoesALaterApply) {
  qt::empty_roots({lib_});
  prepare_applied();
  retag_killed_after_reapply(app_, retag_request(), journal_);
  // The user undoes the re-apply and applies the video anew, in this process.
  auto reapplied = journal::list_records(journal_);
  ASSERT_TRUE(reapplied);
  ASSERT_EQ(reapplied->size(), 1u);
  ASSERT_TRUE(journal::undo_with_options(journal_, reapplied->front(), {}, {}));
  ASSERT_TRUE(path_exists(source()));
  auto later = apply::apply_match_full(app_, {source()}, out_,
                                       movie("Later", 2010, server_.url("/cover.jpg")),
                                       std::string("movie"), std::nullopt, true);
  ASSERT_TRUE(later) << later.error().chain();
  ASSERT_TRUE(later->record_id);
  const std::string video = later->renamed.at(0);

  const RetagSettleReport report = settle_interrupted_retags(app_);
  EXPECT_EQ(report.settled, 0);
  EXPECT_EQ(report.unsettled, 1);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_THAT(report.problems[0], ::testing::HasSubstr("applied again since"));
  EXPECT_EQ(file_contents(video), "the video's bytes");
  EXPECT_FALSE(path_exists(applied()));
  auto records = journal::list_records(journal_);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().id, *later->record_id);
}

// A re-tag is put back at start beside an older record of the same video
// by the same process, one an undo left standing for the NFO the user had
// changed: that record is not the re-tag's re-apply, and it stays, with its
// files where they were.
TEST_F(AppliedRetag, ASettleLeavesAnOlderRecordOfTheSameVideo) {
  // The image host's threads have served a request and wait, idle, before
  // the fork: a thread caught inside the allocator at the fork would leave
  // the child stuck on its lock.
  apply_first();
  qt::empty_roots({lib_, journal_});
  (void)fs::remove_tree(*preservation_root(app_));
  const std::string nfo = old_folder() + "/Cairn (2001).nfo";
  const std::string users_nfo = "<movie><title>Cairn</title><!-- mine --></movie>";
  std::string second_video;
  // All of it by the child, as one process would do it.
  retag_killed_after_reapply(
      app_,
      [&] {
        apply_first();
        put_file(nfo, users_nfo);
        auto undone = journal::undo_with_options(journal_, records().front(), {}, {});
        if (!undone || undone->fully_undone || !path_exists(source())) ::_exit(3);
        auto second = apply::apply_match_full(app_, {source()}, out_,
                                              movie("Second", 2003, server_.url("/cover.jpg")),
                                              std::string("movie"), std::nullopt, true);
        if (!second || !second->record_id) ::_exit(4);
        RenameRequest q;
        q.src_paths = second->renamed;
        q.candidate = movie("Other", 2002, "");
        q.undo_record_id = *second->record_id;
        q.scanned_kind_id = "movie";
        return q;
      },
      journal_);
  second_video = out_ + "/Movies/Second (2003)/Second (2003).mkv";
  std::optional<journal::UndoRecord> older;
  for (const journal::UndoRecord& r : records())
    if (r.candidate_title == "Cairn") older = r;
  ASSERT_TRUE(older) << "the older record is not in the journal";
  ASSERT_EQ(records().size(), 2u);  // the older one and the re-apply's

  const RetagSettleReport report = settle_interrupted_retags(app_);
  EXPECT_EQ(report.settled, 1) << ::testing::PrintToString(report.problems);
  EXPECT_EQ(report.unsettled, 0);
  EXPECT_EQ(file_contents(nfo), users_nfo);
  EXPECT_EQ(file_contents(second_video), "the video's bytes");
  EXPECT_FALSE(path_exists(source()));
  std::vector<std::string> kinds;
  for (const journal::UndoRecord& r : records()) {
    kinds.push_back(r.provider_id);
    if (r.id == older->id) {
      EXPECT_EQ(r, *older);
    }
  }
  EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("tmdb", "manual-edit-rename-rollback"));
}

// A re-tag whose marker could not be removed at its end has finished: its
// reply says so beside the copies it kept, and whatever the user does with
// the item next (an undo, another re-tag), the next start only removes the
// folder: the copies stay, and the video stays where the user's step put it.
TEST_F(AppliedRetag, AFinishedRetagIsNeverTakenBackAtALaterStart) {
  enum class Then { Undo, RetagAgain };
  for (const Then then : {Then::Undo, Then::RetagAgain}) {
    SCOPED_TRACE(then == Then::Undo ? "undone" : "re-tagged again");
    qt::empty_roots({lib_});
    prepare_applied();
    json::OrderedValue reply;
    {
      const fs::ScopedSyscallFault fault(fs::Op::Unlink, EIO, 1, -1,
                                         "/" + std::string(kRetagMarkerName));
      reply = retag(args());
    }
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    ASSERT_EQ(preserved_folders().size(), 1u);
    const std::string dir = *preservation_root(app_) + "/" + preserved_folders().front();
    ASSERT_TRUE(reply.contains("journal_warning")) << reply.dump();
    EXPECT_THAT(reply["journal_warning"].get<std::string>(),
                ::testing::HasSubstr("the re-tag folder " + dir + " could not be removed"));
    const auto kept = reply["kept_user_files"].get<std::vector<std::string>>();
    ASSERT_FALSE(kept.empty());
    std::map<std::string, std::string> kept_bytes;
    for (const std::string& path : kept) kept_bytes[path] = file_contents(path);

    const std::string new_id = reply["record_id"].get<std::string>();
    std::string video;
    if (then == Then::Undo) {
      auto undone = journal::undo_with_options(journal_, records().front(), {}, {});
      ASSERT_TRUE(undone && undone->fully_undone);
      video = source();
    } else {
      RenameRequest q;
      q.src_paths = {retagged()};
      q.candidate = movie("Third", 2003, "");
      q.undo_record_id = new_id;
      q.scanned_kind_id = "movie";
      auto again = manual_edit_rename(app_, q);
      ASSERT_TRUE(again) << again.error().chain();
      video = again->applied.renamed.at(0);
    }
    ASSERT_EQ(file_contents(video), "the video's bytes");
    const qt::Tree before = qt::snapshot_tree({lib_});
    const auto journal_before = record_contents();

    hand_to_ended_process(dir);
    cleanup_stale_preservation_handles(app_);  // the next start
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib_})), "");
    EXPECT_EQ(record_contents(), journal_before);
    EXPECT_TRUE(preserved_folders().empty());
    for (const auto& [path, bytes] : kept_bytes) EXPECT_EQ(file_contents(path), bytes) << path;
  }
}

// A marker that cannot be told the re-tag's new record would have a later
// start take the finished re-tag back, copies and all: it goes at once, and
// the re-tag replies success with the copies it kept, which nothing removes;
// a marker that can be neither told nor removed means the re-tag did not
// finish, and it is rolled back.
TEST_F(AppliedRetag, AMarkerThatCannotNameTheNewRecordGoesAtOnce) {
  for (const bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "the marker can be removed" : "nor removed");
    qt::empty_roots({lib_});
    prepare_applied();
    const qt::Tree tagged = qt::snapshot_tree({lib_});
    json::OrderedValue reply;
    {
      // The marker's third write: after the one of the snapshot and the
      // one naming the copies, the one naming the new record.
      const fs::ScopedSyscallFault fault(fs::Op::Rename, EIO, 3, 1,
                                         "/" + std::string(kRetagMarkerName));
      std::optional<fs::ScopedSyscallFault> stays;
      if (!removable)
        stays.emplace(fs::Op::Unlink, EIO, 1, -1, "/" + std::string(kRetagMarkerName));
      reply = retag(args());
      ASSERT_EQ(fault.calls_failed(), 1);
    }
    if (!removable) {
      ASSERT_TRUE(reply.is_string()) << reply.dump();
      EXPECT_THAT(reply.get<std::string>(),
                  ::testing::StartsWith("error: recording the re-tag's end failed and was rolled "
                                        "back to the previous tagged state"));
      EXPECT_EQ(qt::describe_tree_diff(tagged, qt::snapshot_tree({lib_})), "");
      continue;
    }
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_FALSE(reply.contains("journal_warning")) << reply.dump();
    EXPECT_TRUE(preserved_folders().empty());
    const auto kept = reply["kept_user_files"].get<std::vector<std::string>>();
    ASSERT_FALSE(kept.empty());
    const qt::Tree before = qt::snapshot_tree({lib_});
    cleanup_stale_preservation_handles(app_);  // the next start
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib_})), "");
    for (const std::string& path : kept) EXPECT_TRUE(path_exists(path)) << path;
  }
}

// A record that holds no identity for its sidecars (written before they
// existed) tells nothing of whose they are: a re-tag keeps a copy of each
// that the re-apply does not write again byte for byte (the NFO of the old
// title), and none of the artwork it fetched anew, the same bytes.
TEST_F(AppliedRetag, FilesAnOldRecordKnowsNothingOfAreKeptUnlessWrittenAgain) {
  qt::empty_roots({lib_});
  apply_first();
  journal::UndoRecord old = records().front();
  ASSERT_FALSE(old.sidecar_identities.empty());
  old.sidecar_identities.clear();
  auto text = journal::serialize_record(old);
  ASSERT_TRUE(text);
  put_file(journal_ + "/" + old.id + ".json", *text);
  const std::string nfo = file_contents(old_folder() + "/Cairn (2001).nfo");
  const std::string poster = file_contents(old_folder() + "/poster.jpg");

  json::Value a = args();
  a["candidate"]["cover_url"] = server_.url("/cover.jpg");
  const json::OrderedValue reply = retag(a);
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["kept_user_files"],
            json::OrderedValue::array({new_folder() + "/Cairn (2001).nfo"}));
  EXPECT_EQ(file_contents(new_folder() + "/Cairn (2001).nfo"), nfo);
  EXPECT_EQ(file_contents(new_folder() + "/poster.jpg"), poster);
  EXPECT_FALSE(path_exists(new_folder() + "/poster.user.jpg"));
}

}  // namespace
}  // namespace quillery::manual_edit_rename
