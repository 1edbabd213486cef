/*
 * Exercises the folder that holds an item's artwork while its edit is undone and applied again:
 * filling it, restoring from it, and cleaning it up. The fixture sets up a headless app whose data
 * folder contains the library, the undo journal and the preservation root; tests create a folder,
 * call the code and then compare the bytes on disk, the returned report and the sidecars in the
 * undo record. Two restores are compared: restore_manual_edit_artwork passes over a target it
 * cannot use and removes the folder when it succeeds, while restore_manual_edit_artwork_inner
 * fails instead and leaves the folder to its caller.
 */
#include "app/organise/manual_edit/preservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "app/library/local_images.h"
#include "app/organise/manual_edit/retag_settle.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::manual_edit_rename {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;

// Sets the access and modification times of `path` to `seconds` before now. Call it after the last
// entry is put into a folder, since adding an entry sets the folder's modification time to the
// present again. The assertion returns from this helper alone, so the test goes on after a failure
// here.
void age(const std::string& path, long seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  // Without following links, a link passed in would be aged itself and its target left as it is.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Shared set-up: one app per test, with a library under "lib" in its data folder. The helpers fit
// together: preserved() makes a folder and returns its handle, request() builds the applied movie
// that handle is restored onto, and record_sidecars() and allowed() read back what the restore did
// besides writing files.
class Preservation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The states are managed before a test body runs, because the code under test looks them up
    // through the app; allowed() dereferences the image access without a check and relies on this
    // too.
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<replace::testing::TestProvider>()}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
  }
  std::string root() const { return *preservation_root(app_); }
  std::string lib(std::string_view name) const {
    return app_.data_dir().string() + "/lib/" + std::string(name);
  }
  // Title and year agree with folder_ and video_, "Film (2020)", so the layout worked out for this
  // candidate lands beside the video that request() writes.
  Candidate movie() const {
    Candidate c;
    c.provider_id = "fake";
    c.title = "Film";
    c.year = 2020;
    c.media_kind = plugin_api::MediaKind::movie();
    c.cover_url = "http://img.test/cover.jpg";
    return c;
  }
  // A preservation folder holding a poster and a fanart.
  std::string preserved(std::string poster = "kept poster", std::string fanart = "kept fanart") {
    // A new handle is drawn on each call, so a test can hold several folders side by side. The
    // file names poster.jpg and fanart.jpg are those the restore reads back.
    const std::string handle = new_preservation_handle();
    auto dir = create_preservation_dir(app_, handle);
    EXPECT_TRUE(dir) << dir.error().message();
    put_file(*dir + "/poster.jpg", poster);
    put_file(*dir + "/fanart.jpg", fanart);
    return handle;
  }
  // An applied movie with its undo record; the request restoring onto it.
  RestoreRequest request(const std::string& handle) {
    // Writing the video also creates folder_, which tests rely on when they place links or files
    // there afterwards.
    put_file(video_, "video");
    journal::UndoRecord r;
    // This id is fixed and record_sidecars() loads the same one. The record starts without
    // sidecars, so whatever that helper returns later was added by the restore.
    r.id = "0000000000009-00000001-00000001";
    r.applied_at = "2026-01-01T00:00:00Z";
    r.provider_id = "fake";
    r.candidate_title = "Film";
    // The pair is the original place, then the applied one. Nothing is created at the original, as
    // these restores work beside the applied video.
    r.video_renames = {{"/in/Film.mkv", video_}};
    (void)fs::create_directories(journal_);
    journal::testing::write_record_file(journal_, r);
    RestoreRequest q;
    q.handle = handle;
    q.report.record_id = r.id;
    q.report.renamed = {video_};
    q.restored_paths = {video_};
    q.candidate = movie();
    return q;
  }
  std::vector<std::string> record_sidecars() {
    auto r = journal::load_record(journal_, "0000000000009-00000001-00000001");
    // Two levels are tested: the result fails when the record cannot be loaded, and the value
    // inside is empty when there is none. Both give an empty list, so a comparison with exact
    // paths also shows that the record was readable.
    return r && *r ? (*r)->sidecars : std::vector<std::string>{};
  }
  bool allowed(const std::string& path) {
    return app_.try_state<local_image::LocalImageAccess>()->allowed(path);
  }

  // Must stay the first member: the initialisers of folder_ and journal_ use the app, video_ uses
  // folder_, and members are initialised in the order they are declared.
  HeadlessApp app_;
  std::string folder_ = app_.data_dir().string() + "/lib/Movies/Film (2020)";
  std::string video_ = folder_ + "/Film (2020).mkv";
  std::string journal_ = *journal::resolve_journal_dir(app_);
};

TEST_F(Preservation, HandleValidation) {
  ScopedTempDir outside{"preserve-outside"};
  // The longest accepted handle needs a real folder, as validation refuses a name that does not
  // exist (see "missing"). Creating it also brings the root into being for the link and folder
  // placed in it next.
  ASSERT_TRUE(create_preservation_dir(app_, std::string(128, 'a')));
  ASSERT_EQ(::symlink(outside.dir().c_str(), (root() + "/escape").c_str()), 0);
  // The folder exists, so its refusal below is due to the two dots in the name and not to absence.
  ASSERT_TRUE(fs::create_directory(root() + "/x..y"));
  struct Case {
    std::string handle;
    bool valid;
  };
  const Case cases[] = {{"", false},
                        {std::string(128, 'a'), true},
                        {std::string(129, 'a'), false},
                        {"/", false},
                        {"a\\b", false},
                        {"..", false},
                        {".", false},
                        {"x..y", false},
                        {"escape", false},
                        {"missing", false}};
  for (const Case& test : cases) {
    EXPECT_EQ(validated_handle_dir(app_, test.handle).has_value(), test.valid)
        << '"' << test.handle << '"';
  }
  // "." names the root itself: no restore or clean-up empties it.
  const std::string other = preserved();
  RestoreRequest dot = request(".");
  auto refused = restore_manual_edit_artwork(app_, dot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid preservation handle");
  EXPECT_FALSE(create_preservation_dir(app_, "."));
  cleanup_preservation_handle(app_, ".");
  // The folder next to the refused calls serves as the witness: had "." been accepted as a handle,
  // clean-up would have emptied the root and this poster with it.
  EXPECT_EQ(file_contents(root() + "/" + other + "/poster.jpg"), "kept poster");
  // A link out of the root fails creation too, and the target stays.
  auto escaped = create_preservation_dir(app_, "escape");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "invalid preservation handle");
  EXPECT_TRUE(path_exists(outside.dir()));
  // Cleaning up an invalid handle touches nothing.
  put_file(outside.dir() + "/keep", "x");
  cleanup_preservation_handle(app_, "escape");
  EXPECT_EQ(file_contents(outside.dir() + "/keep"), "x");
}

TEST_F(Preservation, ImageChoice) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
    std::string video;
    std::string poster;  // expected preserved bytes ("" = none)
    std::string fanart;
  };
  // All cases share one library, and the search may climb to the folder above the video, so each
  // case has a top folder of its own and none puts artwork in "lib" itself. In the first, A holds
  // a.mkv and b.mkv: poster.jpg could belong to either, so a-poster.jpg with "own" is taken and
  // "shared" is not.
  const Case cases[] = {
      {"two videos: only the per-stem poster",
       {{"A/a.mkv", "v"}, {"A/b.mkv", "v"}, {"A/poster.jpg", "shared"}, {"A/a-poster.jpg", "own"}},
       "A/a.mkv",
       "own",
       ""},
      {"two videos: no generic poster",
       {{"B/a.mkv", "v"}, {"B/b.mkv", "v"}, {"B/poster.jpg", "shared"}},
       "B/a.mkv",
       "",
       ""},
      {"one video: the generic names",
       {{"C/a.mkv", "v"}, {"C/poster.jpg", "P"}, {"C/fanart.jpg", "F"}},
       "C/a.mkv",
       "P",
       "F"},
      {"the folder above, never two up",
       {{"D/up/S1/e.mkv", "v"}, {"D/up/poster.jpg", "one up"}, {"D/fanart.jpg", "two up"}},
       "D/up/S1/e.mkv",
       "one up",
       ""},
      {"a png keeps its bytes",
       {{"E/a.mkv", "v"}, {"E/a-poster.png", "png bytes"}},
       "E/a.mkv",
       "png bytes",
       ""},
      {"a stem with poster in it has no fanart",
       {{"F/poster-boy.mkv", "v"}, {"F/poster-boy-fanart.jpg", "F"}},
       "F/poster-boy.mkv",
       "",
       ""},
      {"Folder.JPG but not Folder.PNG",
       {{"G/a.mkv", "v"}, {"G/Folder.PNG", "png"}},
       "G/a.mkv",
       "",
       ""},
      {"Folder.JPG", {{"H/a.mkv", "v"}, {"H/Folder.JPG", "jpg"}}, "H/a.mkv", "jpg", ""},
  };
  for (const Case& test : cases) {
    for (const auto& [path, contents] : test.files) put_file(lib(path), contents);
    // A folder per case keeps artwork of an earlier case from being read as the result of this
    // one.
    auto dir = create_preservation_dir(app_, new_preservation_handle());
    ASSERT_TRUE(dir);
    ASSERT_TRUE(preserve_artwork_to_dir(app_, {lib(test.video)}, std::nullopt, *dir));
    // No case has an empty image file, so "" here means that nothing was preserved for that
    // family.
    EXPECT_EQ(read_preserved(*dir, Family::Poster).value_or(""), test.poster) << test.name;
    EXPECT_EQ(read_preserved(*dir, Family::Fanart).value_or(""), test.fanart) << test.name;
  }

  // Nothing near the video: the old record's poster, wherever it lies.
  put_file(lib("I/a.mkv"), "v");
  put_file(lib("elsewhere/cover-poster.jpg"), "journaled");
  journal::UndoRecord r;
  r.id = "0000000000001-00000001-00000002";
  r.applied_at = "2026-01-01T00:00:00Z";
  // The first sidecar is not on the disk, so the search has to go past it to the second. That one
  // lies in a folder unrelated to the video, where only the record can lead.
  r.sidecars = {lib("gone-poster.jpg"), lib("elsewhere/cover-poster.jpg")};
  (void)fs::create_directories(journal_);
  journal::testing::write_record_file(journal_, r);
  auto dir = create_preservation_dir(app_, new_preservation_handle());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(preserve_artwork_to_dir(app_, {lib("I/a.mkv")}, r.id, *dir));
  EXPECT_EQ(read_preserved(*dir, Family::Poster).value_or(""), "journaled");
}

// The result of write_if_missing has three outcomes: true when it wrote the file, false when a
// file was there and was kept, and an error when the path or its parent is a link.
TEST_F(Preservation, WriteIfMissingRefusesLinksAndNeverOverwrites) {
  ScopedTempDir outside{"preserve-link"};
  put_file(lib("x/existing.jpg"), "old");
  // The link points at nothing, so a check that follows links would report the name as free, and a
  // plain create would then make target.jpg outside the library.
  ASSERT_EQ(::symlink((outside.dir() + "/target.jpg").c_str(), lib("x/dangling.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(outside.dir().c_str(), lib("linkdir").c_str()), 0);
  auto existing = write_if_missing(lib("x/existing.jpg"), "new");
  ASSERT_TRUE(existing);
  EXPECT_FALSE(*existing);
  EXPECT_EQ(file_contents(lib("x/existing.jpg")), "old");
  auto dangling = write_if_missing(lib("x/dangling.jpg"), "new");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(),
            "refusing to write through symlink: " + lib("x/dangling.jpg"));
  auto parent = write_if_missing(lib("linkdir/p.jpg"), "new");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message(),
            "refusing to write through symlink parent: " + lib("linkdir"));
  // The error texts alone would not show that nothing was written, so both places the links lead
  // to are checked as well.
  EXPECT_FALSE(path_exists(outside.dir() + "/target.jpg"));
  EXPECT_FALSE(path_exists(outside.dir() + "/p.jpg"));
  auto fresh = write_if_missing(lib("new/dir/p.jpg"), "bytes");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(file_contents(lib("new/dir/p.jpg")), "bytes");
}

TEST_F(Preservation, LenientRestoreWritesMissingArtworkAndReportsOnlyItsOwn) {
  ScopedTempDir outside{"preserve-secret"};
  put_file(outside.dir() + "/secret.jpg", "not the page's");
  RestoreRequest q = request(preserved());
  put_file(folder_ + "/fanart.jpg", "user fanart");  // already there: kept, reported
  // The incoming report names a file that the restore did not write. It must vanish from the
  // answer and must not be opened for viewing, or a caller could gain access to any image by
  // listing it.
  q.report.images = {outside.dir() + "/secret.jpg"};
  auto restored = restore_manual_edit_artwork(app_, q);
  ASSERT_TRUE(restored) << restored.error().message();
  std::vector<std::string> images = restored->images;
  // The order of the images is not part of the check; sorted, fanart.jpg comes before poster.jpg.
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, (std::vector<std::string>{folder_ + "/fanart.jpg", folder_ + "/poster.jpg"}));
  EXPECT_EQ(file_contents(folder_ + "/poster.jpg"), "kept poster");
  EXPECT_EQ(file_contents(folder_ + "/fanart.jpg"), "user fanart");
  // Only the file it wrote joins the record; the outside file stays closed.
  EXPECT_EQ(record_sidecars(), (std::vector<std::string>{folder_ + "/poster.jpg"}));
  EXPECT_TRUE(allowed(folder_ + "/poster.jpg"));
  EXPECT_FALSE(allowed(outside.dir() + "/secret.jpg"));
  // The folder is gone: a second restore is refused.
  auto again = restore_manual_edit_artwork(app_, q);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid preservation handle");

  // A report without a record: the folder goes, the report comes back as sent.
  RestoreRequest none = request(preserved());
  none.report.record_id.reset();
  none.report.images = {"/x.jpg"};
  auto unchanged = restore_manual_edit_artwork(app_, none);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->images, (std::vector<std::string>{"/x.jpg"}));
  EXPECT_FALSE(validated_handle_dir(app_, none.handle));
  RestoreRequest strict_none = request(preserved());
  strict_none.report.record_id.reset();
  auto refused = restore_manual_edit_artwork_inner(app_, strict_none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "artwork restore requires a re-apply undo record; none was produced");
  // The re-tag's folder is the re-tag's to remove, on every outcome.
  EXPECT_TRUE(validated_handle_dir(app_, strict_none.handle));
}

TEST_F(Preservation, StrictRestoreStopsAtALinkAndLeavesNoStrayImage) {
  ScopedTempDir outside{"preserve-strict"};
  RestoreRequest q = request(preserved());
  // The layout's fanart name is a link: the lenient restore passes it over,
  // the strict one deletes the poster it wrote and fails.
  ASSERT_EQ(::symlink((outside.dir() + "/f.jpg").c_str(), (folder_ + "/fanart.jpg").c_str()), 0);
  auto strict = restore_manual_edit_artwork_inner(app_, q);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(),
            "failed to restore preserved artwork to " + folder_ +
                "/fanart.jpg: refusing to write through symlink: " + folder_ + "/fanart.jpg");
  EXPECT_FALSE(path_exists(folder_ + "/poster.jpg"));
  EXPECT_FALSE(path_exists(outside.dir() + "/f.jpg"));
  // The poster was written and deleted again, so the record must not name it either.
  EXPECT_TRUE(record_sidecars().empty());
  EXPECT_TRUE(validated_handle_dir(app_, q.handle));  // kept for another try

  // The same request can be used again because the strict failure left the folder in place. The
  // fanart link is now passed over and appears neither in the report nor in the record.
  auto lenient = restore_manual_edit_artwork(app_, q);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->images, (std::vector<std::string>{folder_ + "/poster.jpg"}));
  EXPECT_EQ(record_sidecars(), (std::vector<std::string>{folder_ + "/poster.jpg"}));

  // Two videos: the multi-part gate, before anything is written.
  RestoreRequest two = request(preserved());
  // The gate goes by the number of entries: the same path given twice is enough to trip it.
  two.restored_paths = {video_, video_};
  auto blocked = restore_manual_edit_artwork_inner(app_, two);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("replace plan blocked: "))
      << blocked.error().message();
}

// A target whose status cannot be read is no missing one: the strict
// restore fails with the system's text, writes nothing and keeps the folder.
TEST_F(Preservation, AnUnreadableTargetStatusFailsTheStrictRestore) {
  for (int err : {EIO, EACCES, ELOOP}) {
    SCOPED_TRACE(std::strerror(err));
    RestoreRequest q = request(preserved());
    // Taken after request(), which itself writes into both trees; the comparison then covers the
    // restore alone.
    const auto before = quillery::testing::snapshot_tree({folder_, journal_});
    Result<apply::AppliedReport> restored;
    {
      // The fault applies to the status call on the poster's target and ends with this block, so
      // the tree snapshot and file reads that follow see the real disk.
      fs::ScopedSyscallFault fault(fs::Op::Lstat, err, 1, -1, folder_ + "/poster.jpg");
      restored = restore_manual_edit_artwork_inner(app_, q);
    }
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().message().find(std::strerror(err)), std::string::npos)
        << restored.error().message();
    EXPECT_EQ(quillery::testing::describe_tree_diff(
                  before, quillery::testing::snapshot_tree({folder_, journal_})),
              "");
    EXPECT_EQ(file_contents(*validated_handle_dir(app_, q.handle) + "/poster.jpg"), "kept poster");
  }
}

TEST_F(Preservation, PluginKindsGetTheFlatNames) {
  RestoreRequest q = request(preserved());
  // For a custom kind the names carry the video's stem: "Film (2020).mkv" gives "Film
  // (2020)-poster.jpg", where the movie kind gives a bare poster.jpg.
  q.candidate.media_kind = plugin_api::MediaKind::custom("jav");
  // With no cover address in the candidate, the restore still has to write both images from the
  // folder.
  q.candidate.cover_url.clear();
  auto restored = restore_manual_edit_artwork_inner(app_, q);
  ASSERT_TRUE(restored) << restored.error().message();
  const std::string poster = folder_ + "/Film (2020)-poster.jpg";
  const std::string fanart = folder_ + "/Film (2020)-fanart.jpg";
  EXPECT_EQ(file_contents(poster), "kept poster");
  EXPECT_EQ(file_contents(fanart), "kept fanart");
  std::vector<std::string> images = restored->images;
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, (std::vector<std::string>{fanart, poster}));
  std::vector<std::string> recorded = record_sidecars();
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{fanart, poster}));
  EXPECT_EQ(file_contents(*validated_handle_dir(app_, q.handle) + "/poster.jpg"), "kept poster");
}

// A marked folder goes marker first: when the marker cannot be removed,
// nothing of the folder is, so no marker is ever left without what it
// points to.
TEST_F(Preservation, AMarkedFolderLosesItsMarkerFirst) {
  const std::string handle = preserved();
  const std::string dir = *validated_handle_dir(app_, handle);
  put_file(dir + "/" + std::string(kRetagMarkerName), "the old record");
  put_file(dir + "/sidecars/0123456789abcdef", "a snapshot");
  const auto before = quillery::testing::snapshot_tree({root()});
  {
    fs::ScopedSyscallFault fault(fs::Op::Unlink, EIO, 1, -1, std::string(kRetagMarkerName));
    cleanup_preservation_handle(app_, handle);
    // Shows that the removal of the marker was really attempted and failed. Without this count, an
    // unchanged tree could also mean that clean-up never reached it.
    EXPECT_EQ(fault.calls_failed(), 1);
  }
  EXPECT_EQ(quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({root()})),
            "");
  cleanup_preservation_handle(app_, handle);
  EXPECT_FALSE(path_exists(dir));
}

// Start-up clean-up decides entry by entry, so the root is filled with one entry per rule, all but
// the two process folders are put in place with a chosen age where age matters, and a single sweep
// is then checked against them all.
TEST_F(Preservation, StartUpSweep) {
  ScopedTempDir outside{"preserve-sweep"};
  put_file(outside.dir() + "/inside", "kept");
  ASSERT_TRUE(create_preservation_dir(app_, "old"));
  ASSERT_TRUE(create_preservation_dir(app_, "recent"));
  put_file(root() + "/old/poster.jpg", "x");
  // A re-tag marker that cannot be settled keeps its folder, however old.
  ASSERT_TRUE(create_preservation_dir(app_, "marked"));
  put_file(root() + "/marked/" + std::string(kRetagMarkerName), "not a record");
  // Aged after the marker is written, as the new entry would have made the folder young again. At
  // twice 86401 seconds it is well past the limit, so only the marker can be what keeps it.
  age(root() + "/marked", 86401 * 2);
  put_file(root() + "/plain-file", "x");
  ASSERT_EQ(::symlink(outside.dir().c_str(), (root() + "/link").c_str()), 0);
  // The limit lies at one day, 86400 seconds: this folder is one second over it and goes, and the
  // next is one second under it and stays.
  age(root() + "/old", 86401);
  age(root() + "/recent", 86399);
  age(root() + "/plain-file", 86401 * 3);
  // The link's target is past the limit too, so its contents survive because the sweep removes the
  // link itself and does not go through it.
  age(outside.dir(), 86401);
  // A re-tag killed while it filled its folder, before its marker was in
  // place: the process its handle names is gone, so the folder goes at
  // once. One of a running process stays.
  const pid_t ended = ::fork();
  // Leaves the child at once, without running the exit handlers or flushing the buffers it shares
  // with the test program.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // The child has to be reaped: until then its process id still exists and could pass for a
  // running process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The part of the handle before the dash is the process id. Both folders are new, so age cannot
  // explain why one goes and the other stays.
  const std::string abandoned = std::to_string(ended) + "-1765000000000000000";
  const std::string running = std::to_string(::getpid()) + "-1765000000000000000";
  for (const std::string& handle : {abandoned, running}) {
    ASSERT_TRUE(create_preservation_dir(app_, handle));
    put_file(root() + "/" + handle + "/sidecars/0123456789abcdef", "a snapshot");
  }
  cleanup_stale_preservation_handles(app_);
  EXPECT_FALSE(path_exists(root() + "/" + abandoned));
  EXPECT_TRUE(path_exists(root() + "/" + running + "/sidecars/0123456789abcdef"));
  EXPECT_FALSE(path_exists(root() + "/old"));
  EXPECT_TRUE(path_exists(root() + "/recent"));
  EXPECT_EQ(file_contents(root() + "/marked/" + std::string(kRetagMarkerName)), "not a record");
  EXPECT_TRUE(path_exists(root() + "/plain-file"));
  EXPECT_FALSE(path_exists(root() + "/link"));
  EXPECT_EQ(file_contents(outside.dir() + "/inside"), "kept");
}

// The restored item on the work disk with the data folder, and on a second
// file system apart from the preservation folder and the journal.
TEST_F(Preservation, EveryFileFaultOfTheRestoreLeavesTheTreeAsItWas) {
  quillery::testing::on_one_volume_and_across(
      app_.data_dir().string(), [&](const quillery::testing::SecondVolume* second) {
        SCOPED_TRACE(second ? "across volumes" : "one volume");
        const bool across = second != nullptr;
        std::string media = app_.data_dir().string() + "/lib";
        if (across) {
          media = second->dir() + "/lib";
          // The fixture's own paths are moved, so that request() writes the video onto the second
          // volume; the journal and the preservation root stay with the data folder.
          folder_ = media + "/Movies/Film (2020)";
          video_ = folder_ + "/Film (2020).mkv";
        }
        (void)fs::create_directories(media);
        quillery::testing::FaultCampaign campaign;
        // The preservation root is left out of the comparison, since its folder gets another
        // handle each time the run is prepared.
        campaign.roots = {media, journal_};
        std::string handle;
        RestoreRequest q;
        // Run before each attempt, it has to rebuild the whole starting state: the root is emptied
        // so that folders of earlier attempts do not pile up, and `q` is replaced, which the
        // operation sees through its reference.
        campaign.prepare = [&] {
          (void)fs::remove_tree(root());
          handle = preserved();
          q = request(handle);
        };
        campaign.operation = [&] { return restore_manual_edit_artwork_inner(app_, q).has_value(); };
        quillery::testing::empty_roots(campaign.roots);
        campaign.prepare();
        // One run without faults fixes the tree that a successful restore leaves, against which
        // the campaign judges the others.
        ASSERT_TRUE(campaign.operation());
        campaign.expected = quillery::testing::snapshot_tree(campaign.roots);
        const auto report = quillery::testing::run_fault_campaign(campaign);
        EXPECT_TRUE(report.problems.empty()) << report.summary();
        // Guards against a campaign that passes because hardly any fault reached the restore.
        EXPECT_GT(report.failed_runs, 3);
      });
}

// The page's two calls: preserve the item's artwork, then, after its new
// apply, restore it into the new layout.
TEST_F(Preservation, CommandsPreserveThenRestore) {
  commands::Registry registry;
  register_preservation_commands(registry);
  for (const char* name : {"preserve_manual_edit_artwork", "restore_manual_edit_artwork"}) {
    ASSERT_NE(registry.find(name), nullptr) << name;
    EXPECT_EQ(registry.find(name)->mode, commands::Mode::Async) << name;
    EXPECT_TRUE(registry.find(name)->changes_files) << name;
  }
  auto call = [&](std::string_view name, const json::Value& a) {
    return call_command(app_, registry, name, a);
  };
  // The applied item: its poster beside the video.
  const std::string old_video = lib("Old/Old.mkv");
  put_file(old_video, "video");
  put_file(lib("Old/poster.jpg"), "the user's poster");
  json::Value keep = json::Value::object();
  keep["srcPaths"] = json::Value::array({old_video});
  // A null id means there is no earlier record, so the poster has to be found beside the video.
  keep["undoRecordId"] = nullptr;
  const json::OrderedValue kept = call("preserve_manual_edit_artwork", keep);
  ASSERT_TRUE(kept.is_object()) << kept.dump();
  const std::string handle = kept["handle"].get<std::string>();
  ASSERT_TRUE(validated_handle_dir(app_, handle));
  EXPECT_EQ(read_preserved(*validated_handle_dir(app_, handle), Family::Poster).value_or(""),
            "the user's poster");

  // The new apply left the video and its record; the restore writes the
  // poster into its layout and answers the extended report.
  const RestoreRequest q = request(handle);
  json::Value put = json::Value::object();
  put["handle"] = handle;
  // The report and candidate serialise to the ordered JSON type, while the arguments take the
  // plain one; writing out and parsing again converts between them.
  put["applyReport"] = json::parse(apply::to_json(q.report).dump()).value();
  put["restoredPaths"] = json::Value::array({video_});
  put["candidate"] = json::parse(plugin_api::to_json(q.candidate).dump()).value();
  put["profileId"] = nullptr;
  put["activeProfileId"] = nullptr;
  const json::OrderedValue restored = call("restore_manual_edit_artwork", put);
  ASSERT_TRUE(restored.is_object()) << restored.dump();
  EXPECT_EQ(restored["images"], json::OrderedValue::array({folder_ + "/poster.jpg"}));
  EXPECT_EQ(restored["record_id"], *q.report.record_id);
  EXPECT_EQ(file_contents(folder_ + "/poster.jpg"), "the user's poster");
  // The preserved folder held a poster alone, and the restore makes up nothing for the missing
  // family.
  EXPECT_FALSE(path_exists(folder_ + "/fanart.jpg"));
  EXPECT_EQ(record_sidecars(), (std::vector<std::string>{folder_ + "/poster.jpg"}));
  EXPECT_FALSE(validated_handle_dir(app_, handle));

  // Argument errors and refusals change nothing.
  json::Value no_paths = json::Value::object();
  no_paths["undoRecordId"] = nullptr;
  json::Value bad_id = keep;
  bad_id["undoRecordId"] = 3;
  json::Value escape = put;
  escape["handle"] = "../undo";
  json::Value no_report = put;
  // The handle in `put` is spent by now, yet the expected error is about the report: arguments are
  // checked before the folder is looked up.
  no_report.erase("applyReport");
  json::Value profile = put;
  // Given a live folder of its own, so that the unknown profile is the one reason left for a
  // refusal.
  profile["handle"] = preserved();
  profile["profileId"] = "no-such";
  const std::pair<std::string, std::pair<json::Value, std::string>> cases[] = {
      {"preserve_manual_edit_artwork",
       {no_paths, "error: invalid args `srcPaths` for command `preserve_manual_edit_artwork`"}},
      {"preserve_manual_edit_artwork",
       {bad_id, "error: invalid args `undoRecordId` for command `preserve_manual_edit_artwork`"}},
      {"restore_manual_edit_artwork", {escape, "error: invalid preservation handle"}},
      {"restore_manual_edit_artwork",
       {no_report, "error: invalid args `applyReport` for command `restore_manual_edit_artwork`"}},
      {"restore_manual_edit_artwork", {profile, "error: unknown output profile: no-such"}},
  };
  // Taken after the extra folder is made, so the comparison also shows that the refused restore
  // left that folder whole.
  const auto with_folder = quillery::testing::snapshot_tree({app_.data_dir().string()});
  for (const auto& [name, test] : cases) {
    // A refused call answers with a string in place of an object, so reading it as text also
    // proves that it was refused.
    const std::string text = call(name, test.first).get<std::string>();
    EXPECT_TRUE(text.starts_with(test.second)) << name << ": " << text;
  }
  EXPECT_EQ(quillery::testing::describe_tree_diff(
                with_folder, quillery::testing::snapshot_tree({app_.data_dir().string()})),
            "");
}

}  // namespace
}  // namespace quillery::manual_edit_rename
