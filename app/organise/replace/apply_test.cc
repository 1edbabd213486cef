/*
 * Runs the Replace against a temporary library, a local HTTP server and a TestProvider, then
 * checks the files, the report and the requests made. prepare() lays out what an earlier apply
 * left, movie() gives a candidate whose cover the server holds, and run() joins them with the
 * journal and the settings store; a test changes one of these and looks at the result. Refusals
 * are checked by comparing snapshots of the whole tree, so a leftover temporary file would show as
 * well as a changed sidecar.
 */
#include "app/organise/replace/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app/metadata/images/codec.h"
#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::replace {
namespace {

using plugin_api::MediaKind;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;
using quillery::testing::ScopedTempDir;
using Mode = SelectionPolicy::Mode;

// Spelled out a second time on purpose: a change of wording in the code under test then fails
// here.
constexpr std::string_view kNfoChangedText =
    "replace blocked: on-disk NFO changed or cannot be parsed; reopen Compare";

// The plot differs from the one in movie(), so a merge has something to write. The <custom>
// element tells the two ways of writing apart: a patch keeps it, a regenerated NFO drops it.
constexpr std::string_view kNfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<movie>\n  <title>Film</title>\n  "
    "<plot>Old plot.</plot>\n  <year>2020</year>\n  <custom>kept</custom>\n</movie>\n";

// Makes a real JPEG, because the poster cut has to decode the cover. Pixels depend only on their
// index, so equal sizes give equal input on every run.
std::string generated_jpeg(std::uint32_t width, std::uint32_t height) {
  images::Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  // The cast comes first so that the whole product is computed as size_t; 200 x 100 x 3 gives
  // 60000 bytes.
  image.pixels.resize(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = i % 251;
  return images::encode_jpeg(image, 90).value();
}

class ReplaceApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cover_ = generated_jpeg(200, 100);
    // One route answers every path and logs the request before choosing a reply, so a request that
    // ends in 404 is counted too.
    server_.routes().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads the log through requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.path);
      keys_.push_back(req.get_header_value("X-Image-Key"));
      if (req.path == "/cover.jpg") {
        res.set_content(cover_, "image/jpeg");
      } else if (req.path == "/poster.jpg") {
        res.set_content("poster bytes", "image/jpeg");
      } else if (req.path == "/garbage.jpg") {
        res.set_content("not an image at all", "image/jpeg");
      } else {
        res.status = 404;
      }
    });
    ASSERT_TRUE(server_.start());
    provider_ = std::make_unique<testing::TestProvider>(server_.url("/"));
    // The umask belongs to the whole process. Fixing it at 022 keeps file modes independent of the
    // caller's environment, and TearDown puts the old one back for later tests.
    umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(umask_); }

  // With `stale_journaled` the journal claims the earlier layout's poster.
  void prepare(bool stale_journaled = true) {
    put_file(video_, "video");
    put_file(lib("Film.nfo"), kNfo);
    put_file(lib("poster.jpg"), "stale poster");  // an earlier layout's, journaled
    put_file(lib("fanart.jpg"), "user fanart");   // never journaled: stays
    std::vector<std::string> owned{lib("Film.nfo")};
    // Listing the path is what lets the Replace take poster.jpg for stale; unlisted, it stays just
    // as the user's fanart.jpg does.
    if (stale_journaled) owned.push_back(lib("poster.jpg"));
    testing::write_owning_record(journal_, video_, std::move(owned));
  }

  // No poster_url is set, so by default the poster is cut from the cover. The director is absent
  // from kNfo, which lets a selective run show a field that was offered but not chosen.
  Candidate movie() const {
    Candidate c;
    c.provider_id = "fake";
    c.title = "Film";
    c.year = 2020;
    c.media_kind = MediaKind::movie();
    c.cover_url = server_.url("/cover.jpg");
    c.plot = std::string("New plot.");
    c.director = "Someone";
    return c;
  }

  // An empty `src` stands for the fixture's video, not for an item without a source. The other
  // inputs keep their defaults: no profile, stale files removed, existing artwork replaced.
  Result<ReplaceReport> run(const Candidate& c, const SelectionPolicy& policy = {},
                            std::vector<std::string> src = {}) {
    ReplaceInputs in;
    in.src_paths = src.empty() ? std::vector<std::string>{video_} : std::move(src);
    in.candidate = c;
    in.policy = policy;
    in.journal_dir = journal_;
    in.store = &store_;
    return apply_replace_sidecars_with_policy_profile_journal_and_settings(in, *provider_);
  }

  std::string lib(std::string_view name) const { return dir_.path("lib/" + std::string(name)); }
  // Returns a copy made under the lock, so the caller can compare it while the server is still
  // running.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Declared before video_, journal_ and store_, whose initialisers call dir_.path(): members are
  // built in the order of their declaration.
  ScopedTempDir dir_{"replace-apply"};
  std::string video_ = dir_.path("lib/Film.mkv");
  std::string journal_ = dir_.path("data/undo");
  settings::SettingsStore store_{dir_.path("data")};
  quillery::testing::HttpServer server_;
  std::unique_ptr<testing::TestProvider> provider_;
  std::string cover_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> keys_;
  mode_t umask_ = 0;
};

TEST_F(ReplaceApplyTest, ReplaceAllRewritesEverySidecarAndRemovesTheStaleOne) {
  prepare();
  auto report = run(movie());
  ASSERT_TRUE(report) << report.error().chain();
  // The report follows the order of the targets: NFO, poster, fanart.
  EXPECT_EQ(report->overwritten, (std::vector<std::string>{lib("Film.nfo"), lib("Film-poster.jpg"),
                                                           lib("Film-fanart.jpg")}));
  EXPECT_EQ(report->removed_stale_sidecars, (std::vector<std::string>{lib("poster.jpg")}));
  EXPECT_NE(json::write_compact(to_json(*report)).find(R"("field_outcomes":null)"),
            std::string::npos);

  // One download serves two files: the fanart as it came and the poster cut from it.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/cover.jpg"}));
  EXPECT_EQ(keys_, (std::vector<std::string>{"k1"}));  // the provider's image header
  EXPECT_EQ(file_contents(lib("Film-fanart.jpg")), cover_);
  auto poster = images::probe_dimensions(file_contents(lib("Film-poster.jpg")));
  ASSERT_TRUE(poster);
  // In whole numbers 200 * 53 / 100 is 106, so the cut is 94 wide and keeps the full height of
  // 100.
  EXPECT_EQ(*poster, (images::Dimensions{200 - 200 * 53 / 100, 100}));
  const std::string nfo = file_contents(lib("Film.nfo"));
  EXPECT_NE(nfo.find("<plot>New plot.</plot>"), std::string::npos);
  EXPECT_EQ(nfo.find("<custom>"), std::string::npos);  // regenerated whole
  EXPECT_FALSE(path_exists(lib("poster.jpg")));
  EXPECT_EQ(file_contents(lib("fanart.jpg")), "user fanart");
}

// While the chain runs: the user's own poster.jpg, written as the first
// sidecar reaches its place (after the stale files were planned).
const std::string* g_poster_to_write = nullptr;

// An atomic write ends with a rename onto the final path, so a rename to Film.nfo marks the moment
// the first sidecar lands. The real rename goes first, and the poster is written only if it
// succeeded.
int rename_then_write_poster(const char* from, const char* to) {
  const int done = fs::default_syscalls().rename(from, to);
  if (done == 0 && g_poster_to_write != nullptr && std::string_view(to).ends_with("/Film.nfo")) {
    put_file(fs::join_path(fs::parent_path(to), "poster.jpg"), *g_poster_to_write);
    // Cleared after use, so the poster is written once for each time a case arms the hook.
    g_poster_to_write = nullptr;
  }
  return done;
}

// An earlier apply under a layout with poster.jpg wrote it; the Replace
// under the flat layout removes it as stale only while it still holds what
// that apply wrote, asked as it plans and again as the file goes.
TEST_F(ReplaceApplyTest, AStalePosterTheUserReplacedIsKept) {
  enum class User { Untouched, BeforeReplace, DuringReplace };
  struct Case {
    const char* name;
    User user;
  };
  const Case cases[] = {
      {"still the apply's", User::Untouched},
      {"the user's own before the Replace", User::BeforeReplace},
      {"the user's own written while it runs", User::DuringReplace},
  };
  const std::string users = "the user's own poster";
  for (const Case& c : cases) {
    // Files and journal records of the case before would otherwise decide what is stale in this
    // one.
    quillery::testing::empty_roots({dir_.path("lib"), dir_.path("data")});
    put_file(video_, "video");
    put_file(lib("Film.nfo"), kNfo);
    put_file(lib("poster.jpg"), "the apply's poster");
    // Unlike write_owning_record, this one is given each file's content as well as its path, which
    // is what lets a replaced poster be told from the one the apply wrote.
    testing::write_identified_record(
        journal_, video_,
        {{lib("Film.nfo"), std::string(kNfo)}, {lib("poster.jpg"), "the apply's poster"}});
    // The record still describes the apply's poster, so the file no longer matches when the stale
    // files are planned.
    if (c.user == User::BeforeReplace) put_file(lib("poster.jpg"), users);

    Result<ReplaceReport> report;
    {
      // A copy of the default table with only rename exchanged. The hook ends with the block, so
      // the checks below use the ordinary calls.
      fs::Syscalls table = fs::default_syscalls();
      table.rename = rename_then_write_poster;
      fs::ScopedSyscalls hooked(table);
      if (c.user == User::DuringReplace) g_poster_to_write = &users;
      report = run(movie());
      // Disarmed even if the awaited rename never came, so the next case starts without it.
      g_poster_to_write = nullptr;
    }
    // Success is expected in all three cases: keeping a stale file that has changed is not a
    // failure.
    ASSERT_TRUE(report) << c.name << ": " << report.error().chain();
    EXPECT_EQ(file_contents(lib("Film-poster.jpg")).empty(), false) << c.name;
    if (c.user == User::Untouched) {
      EXPECT_EQ(report->removed_stale_sidecars, (std::vector<std::string>{lib("poster.jpg")}))
          << c.name;
      EXPECT_FALSE(path_exists(lib("poster.jpg"))) << c.name;
    } else {
      // For DuringReplace the removal was already planned with the old content, and the second
      // check as the file goes is what drops it.
      EXPECT_TRUE(report->removed_stale_sidecars.empty()) << c.name;
      EXPECT_EQ(file_contents(lib("poster.jpg")), users) << c.name;
    }
  }
}

TEST_F(ReplaceApplyTest, SelectedFieldsPatchTheNfoAndDownloadNothingUnselected) {
  prepare();
  // The last pair selects the poster and the fanart, in that order. With both off, the cover is
  // not needed and nothing is fetched.
  SelectionPolicy plot{Mode::SelectedFields, {NfoField::Plot}, {false, false}};
  auto report = run(movie(), plot);
  ASSERT_TRUE(report) << report.error().chain();
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(report->overwritten, (std::vector<std::string>{lib("Film.nfo")}));
  // The old <plot> is taken out and the new one goes in just before </movie>, which is why it now
  // follows <custom>. Everything else keeps its place.
  EXPECT_EQ(file_contents(lib("Film.nfo")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<movie>\n  <title>Film</title>\n  "
            "<year>2020</year>\n  <custom>kept</custom>\n  <plot>New plot.</plot>\n</movie>\n");
  ASSERT_TRUE(report->field_outcomes);
  EXPECT_EQ((*report->field_outcomes)[NfoField::Plot], FieldOutcome::Written);
  // The candidate does bring a director, but the policy does not select it, so the NFO gains none.
  EXPECT_EQ((*report->field_outcomes)[NfoField::Director], FieldOutcome::Preserved);

  // Nothing left to patch: no NFO write, outcomes still reported; the poster
  // is cut from the cover and an equal file is still written.
  SelectionPolicy again{Mode::SelectedFields, {NfoField::Plot}, {true, false}};
  auto second = run(movie(), again);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->overwritten, (std::vector<std::string>{lib("Film-poster.jpg")}));
  // The first run already put "New plot." on disk, so the merge finds both sides equal and leaves
  // the NFO out.
  EXPECT_EQ((*second->field_outcomes)[NfoField::Plot], FieldOutcome::Unchanged);
  auto third = run(movie(), again);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->overwritten, (std::vector<std::string>{lib("Film-poster.jpg")}));
}

TEST_F(ReplaceApplyTest, ImageRules) {
  prepare();
  Candidate none = movie();
  none.cover_url = "";
  // Set but empty counts as no URL, so it is neither checked against the allowlist nor fetched.
  // With no cover to cut from either, the NFO is the only file written.
  none.poster_url = std::string("");
  auto nfo_only = run(none);
  ASSERT_TRUE(nfo_only) << nfo_only.error().chain();
  EXPECT_EQ(nfo_only->overwritten, (std::vector<std::string>{lib("Film.nfo")}));
  EXPECT_TRUE(requests().empty());

  Candidate own_poster = movie();
  own_poster.poster_url = server_.url("/poster.jpg");
  SelectionPolicy poster_only{Mode::FillMissingOnly, {}, {true, false}};
  auto poster = run(own_poster, poster_only);
  ASSERT_TRUE(poster) << poster.error().chain();
  // The cover is not fetched, since the fanart is off and the poster has its own URL.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/poster.jpg"}));
  // These bytes are no image, yet they are stored unchanged: only a cover that is to be cut gets
  // decoded.
  EXPECT_EQ(file_contents(lib("Film-poster.jpg")), "poster bytes");

  Candidate missing = movie();
  missing.cover_url = server_.url("/gone.jpg");
  // Taken this late because the two runs above did change the tree.
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});
  auto failed = run(missing);
  // The cover is on the allowlist and passes the gates; the 404 comes from the download, before
  // any step is built.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "download " + missing.cover_url + " returned 404 Not Found");
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_.dir()})),
      "");
}

TEST_F(ReplaceApplyTest, GatesFailBeforeAnythingChanges) {
  prepare();
  Candidate no_title = movie();
  no_title.title = "";
  Candidate refused = movie();
  refused.cover_url = "http://elsewhere/c.jpg";
  Candidate bad_poster = movie();
  bad_poster.poster_url = std::string("http://elsewhere/p.jpg");
  Candidate custom = movie();
  custom.media_kind = MediaKind::custom("jav");
  const SelectionPolicy fill{Mode::FillMissingOnly, {}, {false, false}};
  // Sources that are no video file: sidecars beside them would land in a
  // folder (over its poster.jpg) or beside a FIFO.
  ASSERT_EQ(::mkfifo(lib("Fifo.mkv").c_str(), 0644), 0);
  // A folder named like a video, holding a poster.jpg that a Replace beside a path inside it could
  // overwrite.
  put_file(lib("Folder.mkv/poster.jpg"), "the folder's own poster");
  ASSERT_EQ(::symlink(lib("Fifo.mkv").c_str(), lib("ToFifo.mkv").c_str()), 0);
  ASSERT_EQ(::symlink(lib("Folder.mkv").c_str(), lib("ToFolder.mkv").c_str()), 0);
  // An empty policy replaces everything, and an empty `src` falls back to the fixture's video, so
  // a case spells out only what makes it fail.
  struct Case {
    Candidate candidate;
    SelectionPolicy policy;
    std::vector<std::string> src;
    std::string message;
  };
  // /a.mkv and /b.mkv need not exist: the number of parts is checked before the source is looked
  // up.
  const Case cases[] = {
      {no_title, {}, {}, "replace blocked: candidate has no title"},
      {refused, {}, {}, "replace blocked: cover URL not in fake provider's allowlist"},
      {bad_poster, {}, {}, "replace blocked: poster URL not in fake provider's allowlist"},
      {movie(),
       {},
       {"/a.mkv", "/b.mkv"},
       "replace blocked: multi-part items are not supported in A2 (2 parts) — see "
       "ReplaceGate::MultiPartUnsupported"},
      {movie(),
       {},
       {lib("Gone.mkv")},
       "replace blocked: source video missing (" + lib("Gone.mkv") + ")"},
      {movie(),
       {},
       {lib("Fifo.mkv")},
       "replace blocked: source video is not a regular file (" + lib("Fifo.mkv") + ")"},
      {movie(),
       {},
       {lib("Folder.mkv")},
       "replace blocked: source video is not a regular file (" + lib("Folder.mkv") + ")"},
      {movie(),
       {},
       {lib("ToFifo.mkv")},
       "replace blocked: source video is not a regular file (" + lib("ToFifo.mkv") + ")"},
      {movie(),
       {},
       {lib("ToFolder.mkv")},
       "replace blocked: source video is not a regular file (" + lib("ToFolder.mkv") + ")"},
      {custom,
       fill,
       {},
       "replace blocked: selective Replace is not supported for this media kind yet"},
  };
  // Taken after the FIFO, the folder and the links were made, so they belong to the state that
  // must not change.
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});
  for (const Case& test : cases) {
    auto result = run(test.candidate, test.policy, test.src);
    ASSERT_FALSE(result) << test.message;
    EXPECT_EQ(result.error().message(), test.message);
  }
  // Well-formed XML is not enough for a selective policy: this root is not the movie document that
  // the merge reads.
  put_file(lib("Film.nfo"), "<tvshow/>");
  auto changed = run(movie(), fill);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "replace blocked: on-disk NFO changed or cannot be parsed; reopen Compare");
  // The original text goes back so that the final comparison with `before` shows only what the
  // runs did.
  put_file(lib("Film.nfo"), kNfo);
  // Checked before the garbage cover below, the one case here that gets past the gates and
  // downloads.
  EXPECT_TRUE(requests().empty());
  // A cover that cannot be decoded gives the apply's message, not the
  // codec's, before anything is written.
  Candidate garbage = movie();
  garbage.cover_url = server_.url("/garbage.jpg");
  auto undecodable = run(garbage);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message(), "decode cover image");
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_.dir()})),
      "");
}

// What Replace reads before it writes (the NFO a selective policy merges
// with, the prior content of each target) may be a FIFO with no writer, a
// folder or a link to a device: the apply refuses at once, changes nothing,
// and runs again once a file is back.
TEST_F(ReplaceApplyTest, SidecarsThatAreNotFilesAreRefusedAtOnce) {
  // A FIFO without a writer could block a plain read, and /dev/zero never ends, so an answer at
  // all shows that the kind of file is looked at first.
  enum class Odd { Fifo, Folder, DeviceLink };
  const SelectionPolicy fill{Mode::FillMissingOnly, {}, {false, false}};
  struct Case {
    std::string name;
    Odd odd;
    SelectionPolicy policy;
    std::string message;
  };
  const std::string snapshot = "snapshot existing sidecar before replace: ";
  // The message tells which reader refused: a selective policy meets the odd NFO while merging, a
  // full Replace meets the odd poster while taking its snapshot.
  const Case cases[] = {
      {"Film.nfo", Odd::Fifo, fill, std::string(kNfoChangedText)},
      {"Film.nfo", Odd::Folder, fill, std::string(kNfoChangedText)},
      {"Film.nfo", Odd::DeviceLink, fill, std::string(kNfoChangedText)},
      {"Film-poster.jpg", Odd::Fifo, {}, snapshot + lib("Film-poster.jpg")},
      {"Film-poster.jpg", Odd::Folder, {}, snapshot + lib("Film-poster.jpg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.odd)));
    quillery::testing::empty_roots({dir_.path("lib"), dir_.path("data")});
    prepare();
    const std::string odd = lib(c.name);
    // Makes room for the odd entry. Film-poster.jpg does not exist yet, and removing a missing
    // path is not an error.
    std::filesystem::remove(odd);
    switch (c.odd) {
      case Odd::Fifo:
        ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
        break;
      case Odd::Folder:
        std::filesystem::create_directory(odd);
        break;
      case Odd::DeviceLink:
        std::filesystem::create_symlink("/dev/zero", odd);
        break;
    }
    const auto before = quillery::testing::snapshot_tree({dir_.dir()});
    auto refused = run(movie(), c.policy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    if (c.message.starts_with(snapshot)) {
      // message() gives the added context, while root() still names the cause.
      EXPECT_EQ(refused.error().root(), "not a regular file: " + odd);
    }
    EXPECT_EQ(quillery::testing::describe_tree_diff(
                  before, quillery::testing::snapshot_tree({dir_.dir()})),
              "");
    // Removes the link itself, not /dev/zero, and can remove the folder because it is empty.
    std::filesystem::remove(odd);
    // The poster needs no such step: prepare() never creates it, so its absence is the normal
    // state.
    if (c.name == "Film.nfo") put_file(odd, kNfo);
    // Shows that the refusal left nothing behind that would block the next attempt.
    auto again = run(movie(), c.policy);
    EXPECT_TRUE(again) << again.error().chain();
  }
}

TEST_F(ReplaceApplyTest, PluginKindWritesTheCheckedPluginNfo) {
  prepare();
  Candidate custom = movie();
  custom.media_kind = MediaKind::custom("jav");
  // The provider's own refusal names it.
  auto no_nfo = run(custom);
  ASSERT_FALSE(no_nfo);
  EXPECT_EQ(no_nfo.error().message(), "plugin make_nfo for `fake` failed during replace");

  const std::string good = "<movie><title>From plugin</title></movie>";
  // From here on the provider answers with this document instead of refusing.
  provider_->nfo_answer = testing::Bytes(good.begin(), good.end());
  auto report = run(custom);
  ASSERT_TRUE(report) << report.error().chain();
  // The plugin's bytes are written as they came, with nothing rendered around them.
  EXPECT_EQ(file_contents(lib("Film.nfo")), good);
  ASSERT_TRUE(provider_->seen_context);
  // The context names the files of the new layout, all three because this run has bytes for each.
  EXPECT_EQ(provider_->seen_context->nfo_filename, "Film.nfo");
  EXPECT_EQ(provider_->seen_context->poster_filename, "Film-poster.jpg");
  EXPECT_EQ(provider_->seen_context->fanart_filename, "Film-fanart.jpg");

  // A document the check refuses replaces nothing.
  prepare();
  const auto before = quillery::testing::snapshot_tree({dir_.dir()});
  // The title is a single blank, which the check treats as empty.
  const std::string bad = "<movie><title> </title></movie>";
  provider_->nfo_answer = testing::Bytes(bad.begin(), bad.end());
  auto refused = run(custom);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "plugin make_nfo response from `fake` failed validation");
  EXPECT_EQ(refused.error().root(), "plugin NFO `" + lib("Film.nfo") +
                                        "` is missing required field `<title>` (or it's empty) "
                                        "for MovieNfo");
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({dir_.dir()})),
      "");
}

TEST_F(ReplaceApplyTest, EveryFileFaultLeavesTheTreeAsItWas) {
  quillery::testing::FaultCampaign campaign;
  campaign.roots = {dir_.path("lib"), dir_.path("data")};
  // A journal that cannot be read only keeps stale files (a run that still
  // succeeds), so no stale file is journaled here; the chain's own campaign
  // covers removals.
  campaign.prepare = [&] { prepare(false); };
  // Collected here and checked at the end, because the operation returns a bool and gtest's ASSERT
  // macros need a function returning void.
  std::vector<std::string> bad;
  int journal_failures = 0;  // after every file was written
  campaign.operation = [&] {
    auto report = run(movie());
    if (report) return true;
    const std::string& m = report.error().message();
    // A failed sidecar step has to name a path in the library and say that earlier writes were
    // rolled back. Failures with other messages, such as a snapshot's, are not held to this
    // wording.
    if (m.starts_with("replace sidecar ") &&
        !(m.find(lib("")) != std::string::npos && m.ends_with("(rolled back prior writes)"))) {
      bad.push_back(m);
    }
    // The journal is updated after the sidecars are written, so a failure there has the whole
    // rewrite to undo and has to say so.
    if (m.starts_with("record rewritten sidecars in undo journal")) {
      ++journal_failures;
      if (!m.ends_with("(rolled back the rewrite)")) bad.push_back(m);
    }
    return false;
  };
  // The expected tree: one successful run.
  quillery::testing::empty_roots(campaign.roots);
  // Prepared without the journaled poster, as in the campaign's own runs; otherwise the expected
  // tree would lack poster.jpg.
  prepare(false);
  ASSERT_TRUE(run(movie()));
  campaign.expected = quillery::testing::snapshot_tree(campaign.roots);

  const auto report = quillery::testing::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  // These lower bounds keep the test from passing when hardly any fault was injected, or when none
  // reached the journal update.
  EXPECT_GT(report.failed_runs, 10);
  EXPECT_GT(journal_failures, 3);
  // gtest evaluates the streamed part only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(bad.empty()) << bad.front();
}

}  // namespace
}  // namespace quillery::replace
