/*
 * Exercises the plugin apply end to end against a fake provider, a host that downloads from a
 * loopback server, and a library and journal in a temporary folder. The fixture holds them all: a
 * test adjusts the provider's layout intent, the host's cap or the templates, calls `run`, then
 * checks the report, the journal records and a snapshot of the trees taken beforehand. Failures
 * come from faults planted on file calls or from killing the apply part way, and after either the
 * library must hold the old state or the complete new one. Tests that apply more than once empty
 * the roots, recreate the journal folder and call `prepare` again, because an apply moves the
 * source video away.
 */
#include "app/organise/apply/plugin_apply.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "app/metadata/images/codec.h"
#include "app/organise/apply/artwork.h"
#include "app/organise/apply/recovery.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/fault_campaign/kill_point.h"
#include "tests/support_http/test_server.h"

namespace quillery::apply::plugin_apply {
namespace {

namespace qt = quillery::testing;
using plugin_api::Candidate;
using plugin_api::MediaKind;
using plugin_api::ProviderError;
using plugin_api::naming::SidecarKind;
using plugin_api::protocol::CropFromUrl;
using plugin_api::protocol::CropRegion;
using plugin_api::protocol::DownloadFromUrl;
using plugin_api::protocol::FinalSidecarContext;
using plugin_api::protocol::InlineContent;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::RenderViaRpc;
using plugin_api::protocol::SidecarContent;
using plugin_api::protocol::SidecarIntent;
using namespace plugin_api::provider;
using plugin_api::ProviderResult;

// The title must stay non-empty: the plugin NFO check refuses a movie NFO without one, as the
// "downloaded nfo checked" row shows.
constexpr std::string_view kNfo = "<movie><title>Plugin film</title></movie>";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A flat image, every channel 90, so its dimensions are what the tests can tell apart, not its
// content.
std::string jpeg(std::uint32_t w, std::uint32_t h) {
  images::Image image;
  image.width = w;
  image.height = h;
  image.channels = 3;
  // Widening `w` first makes the product a `size_t`; in 32 bits a large size could wrap and
  // allocate too few bytes.
  image.pixels.assign(std::size_t{w} * h * 3, 90);
  return images::encode_jpeg(image, 90).value();
}

// A PNG signature and header chunk only: dimensions without pixels.
std::string header_only_png(std::uint32_t w, std::uint32_t h) {
  // The chunk type goes in first because a PNG chunk's CRC covers the type and the data, though
  // not the length.
  std::string chunk = "IHDR";
  for (std::uint32_t v : {w, h}) {
    // PNG stores integers with the highest byte first: 10000 is 0x2710 and goes out as 00 00 27
    // 10.
    for (int s = 24; s >= 0; s -= 8) chunk += static_cast<char>((v >> s) & 0xFF);
  }
  // The length is passed because the literal holds zero bytes; built from the bare literal, the
  // string would end at the first of them.
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length field counts data only: 4 bytes of width, 4 of height and 5 more make 13, or 0x0d.
  // The four type letters and the CRC are left out. This literal starts with zero bytes, so it
  // needs its explicit size too.
  out += std::string("\x00\x00\x00\x0d", 4) + chunk;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xFF);
  return out;
}

// The plugin's side: a layout intent and NFO answers set by each test.
class FakePluginProvider : public MetadataProvider {
 public:
  std::string_view id() const override { return "plug"; }
  std::string_view display_name() const override { return "Plug"; }
  bool matches_query(const plugin_api::DetectedQuery&) const override { return true; }
  // The same kind id as the candidate's media kind and the key under which a test stores its
  // templates.
  std::vector<std::string> supported_kinds() const override { return {"comic"}; }
  std::vector<plugin_api::ExternalIdKind> supported_external_ids() const override { return {}; }
  ProviderResult<std::vector<Candidate>> search(const plugin_api::DetectedQuery&) const override {
    return std::vector<Candidate>{};
  }
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path&,
                                                 const std::vector<std::string>&,
                                                 const Candidate&) const override {
    return {};
  }
  bool accepts_image_url(std::string_view) const override { return true; }
  bool supports_in_process_apply() const override { return false; }
  ProviderResult<LayoutIntent> make_layout_intent(const Candidate&, const std::vector<std::string>&,
                                                  const std::filesystem::path&) const override {
    // Layout and NFO calls share this counter, so a value of 1 after a refused apply proves that
    // it stopped between the layout intent and the first NFO request.
    ++requests;
    return intent;
  }
  ProviderResult<Bytes> make_nfo_with_context(
      const Candidate&, SidecarKind,
      const std::optional<FinalSidecarContext>& context) const override {
    ++requests;
    // Kept so that a test can check which final file names the apply handed to the plugin, which
    // differ from the intent's names when a template renames the item.
    seen_context = context;
    return nfo;
  }
  LayoutIntent intent;
  ProviderResult<Bytes> nfo = bytes_of(kNfo);
  // Mutable because the overridden methods that update it are const.
  mutable int requests = 0;
  mutable std::optional<FinalSidecarContext> seen_context;
};

// Host downloads from the loopback server, counted.
class LoopbackHost : public PluginApplyHost {
 public:
  // Read at each call, so a test can change `cap` between two applies. The download below does not
  // consult it.
  std::size_t max_body_bytes() const override { return cap; }
  ProviderResult<Bytes> fetch_bytes_for_apply(std::string_view,
                                              std::string_view url) const override {
    // Counted before the attempt, so a download that fails counts too.
    ++downloads;
    // The last argument accepts every URL, which leaves the loopback address reachable. The error
    // text is passed on unchanged below, and the "failed download" row compares it word for word.
    auto bytes =
        apply::http_get_bytes_with_store(url, {}, nullptr, [](std::string_view) { return true; });
    if (!bytes)
      return tl::unexpected(ProviderError{ProviderError::Kind::Other, bytes.error().message()});
    return std::move(*bytes);
  }
  std::size_t cap = 4096;
  mutable int downloads = 0;
};

// Gives each test its own folder, server and default intent. `SetUp` creates the library and
// journal folders but no video; a test calls `prepare` or writes its own source.
class PluginApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler serves every path and reads the fixture's members when a request arrives. The
    // NFO it serves has no title, on purpose, and any path not listed, such as /gone, gets a 404.
    server.routes().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/cover.jpg") return res.set_content(cover, "image/jpeg");
      if (req.path == "/huge.png") return res.set_content(huge, "image/png");
      if (req.path == "/just.png") return res.set_content(just, "image/png");
      if (req.path == "/bad.nfo") return res.set_content("<movie/>", "text/xml");
      res.status = 404;
    });
    // Routes are registered before the start, and the URLs in the candidate and the intent are
    // built only after it.
    ASSERT_TRUE(server.start());
    std::filesystem::create_directories(lib());
    std::filesystem::create_directories(journal());
    candidate.title = "Film";
    candidate.external_id = "C-1";
    candidate.media_kind = MediaKind::custom("comic");
    candidate.cover_url = server.url("/cover.jpg");
    // One sidecar for each way of getting bytes over RPC or the network: rendered by the plugin,
    // cropped from a download, and downloaded as is. The region is in thousandths, so {500, 0,
    // 500, 1000} is the right half at full height.
    provider.intent = LayoutIntent{
        "Film",
        {"Comics", "Film"},
        {},
        {side("Film.nfo", RenderViaRpc{"make_nfo"}),
         side("Film-poster.jpg", CropFromUrl{server.url("/cover.jpg"), {500, 0, 500, 1000}}),
         side("Film-fanart.jpg", DownloadFromUrl{server.url("/cover.jpg")})},
        {}};
  }
  // Without a kind the apply still settles on one: the refusals below name Poster and MovieNfo for
  // sidecars that were given none.
  static SidecarIntent side(std::string name, SidecarContent content,
                            std::optional<SidecarKind> kind = std::nullopt) {
    return SidecarIntent{std::move(name), {}, kind, std::move(content)};
  }
  // The second file is a bystander. It shows up in every snapshot of the library, so an apply or
  // rollback that touched a neighbour of the video would be noticed.
  void prepare() {
    qt::put_file(video(), "video-bytes");
    qt::put_file(lib() + "/in/keep.txt", "untouched");
  }
  std::string lib() const { return tmp.path("lib"); }
  std::string journal() const { return tmp.path("data/undo"); }
  // Two extensions on purpose: only the last one survives the move, so the result ends in ".mkv"
  // and not in ".cbz.mkv".
  std::string video() const { return lib() + "/in/Film.cbz.mkv"; }
  // The data folder holds the journal, so comparing both roots also catches a record, an intent or
  // a temporary left behind. Tests that expect a journal file to remain compare the library alone.
  std::vector<std::string> roots() const { return {lib(), tmp.path("data")}; }
  PluginApplyOptions options(bool require_undoable = false) const {
    PluginApplyOptions o;
    o.journal_dir = journal();
    o.scanned_kind_id = "comic";
    o.require_undoable = require_undoable;
    return o;
  }
  Result<apply::AppliedReport> run(const PluginApplyOptions& o) {
    return apply_via_plugin(provider, candidate, {video()}, lib(), &host, templates, o);
  }
  // Files that do not parse as an undo record are skipped, which keeps an open intent in the same
  // folder out of the result. The order is that of the directory listing, not necessarily that of
  // the applies.
  std::vector<journal::UndoRecord> records() {
    std::vector<journal::UndoRecord> out;
    for (const auto& name : qt::dir_names(journal())) {
      if (auto r = journal::parse_record(qt::file_contents(journal() + "/" + name)))
        out.push_back(*r);
    }
    return out;
  }

  qt::ScopedTempDir tmp{"plugin-apply"};
  qt::HttpServer server;
  std::string cover = jpeg(200, 100);
  // 80000001 x 1 is one pixel over `kMaxDecodePixels`.
  std::string huge = header_only_png(80000001, 1);
  // 10000 x 8000 is 80000000 pixels, exactly the cap, so the size check lets it through and
  // decoding is what fails.
  std::string just = header_only_png(10000, 8000);
  FakePluginProvider provider;
  LoopbackHost host;
  Candidate candidate;
  plugin_kind_filename_template::TemplatesByKind templates;
};

// The whole round trip: templates rename the item, the apply writes and journals it, and the undo
// must restore both roots, including a journal folder with no record in it.
TEST_F(PluginApply, AppliesJournalsAndUndoes) {
  prepare();
  const auto before = qt::snapshot_tree(roots());
  // The folder template replaces the intent's Comics/Film, giving "C-1", and the file template
  // gives "Film [C-1]". The sidecars swap their "Film" stem for the new base name and keep
  // suffixes such as "-poster.jpg".
  templates["comic"] = {"{id}", "{title} [{id}]"};
  auto report = run(options());
  ASSERT_TRUE(report) << report.error().chain();
  // The apply reports canonical paths, which differ from `lib()` when the temporary folder is
  // reached through a symbolic link.
  const std::string root = std::filesystem::canonical(lib()).string();
  const std::string folder = root + "/C-1";
  EXPECT_EQ(report->base_name, "Film [C-1]");
  EXPECT_EQ(report->renamed, (std::vector<std::string>{folder + "/Film [C-1].mkv"}));
  EXPECT_EQ(report->nfo_path, folder + "/Film [C-1].nfo");
  EXPECT_EQ(report->images, (std::vector<std::string>{folder + "/Film [C-1]-poster.jpg",
                                                      folder + "/Film [C-1]-fanart.jpg"}));
  EXPECT_EQ(qt::file_contents(folder + "/Film [C-1].nfo"), kNfo);
  EXPECT_EQ(qt::file_contents(folder + "/Film [C-1]-fanart.jpg"), cover);
  auto poster = images::probe_dimensions(qt::file_contents(folder + "/Film [C-1]-poster.jpg"));
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->width, 100u);  // the right half of the 200 x 100 cover
  // The plugin is told the names after the templates, not the "Film.nfo" and "Film-poster.jpg" of
  // its own intent.
  EXPECT_EQ(provider.seen_context->nfo_filename, "Film [C-1].nfo");
  EXPECT_EQ(provider.seen_context->poster_filename, "Film [C-1]-poster.jpg");
  ASSERT_TRUE(report->record_id);

  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  // The record's title is the final base name rather than the candidate's plain "Film".
  EXPECT_EQ(stored[0].candidate_title, "Film [C-1]");
  EXPECT_EQ(stored[0].created_dirs, (std::vector<std::string>{folder}));
  EXPECT_EQ(stored[0].scanned_kind_id, "comic");
  EXPECT_EQ(stored[0].sidecar_ref_schema_version, 1);
  auto undone = journal::undo_with_options(journal(), stored[0], {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_TRUE(undone->fully_undone);
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
}

// Each refusal must leave both roots as they were, and an occupied destination must be found
// before the plugin or the network is asked for any bytes.
TEST_F(PluginApply, RefusalsBeforeAnyChange) {
  prepare();
  qt::put_file(lib() + "/Comics/Film/Film.mkv", "taken");
  const auto before = qt::snapshot_tree(roots());
  auto blocked = run(options());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "apply blocked: Destination already exists: " +
                                           std::filesystem::canonical(lib()).string() +
                                           "/Comics/Film/Film.mkv");
  EXPECT_EQ(provider.requests, 1);  // only the layout intent: no NFO, no download
  EXPECT_EQ(host.downloads, 0);
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
  // Removes the blocking file and the folders made for it, so the new baseline has no Comics
  // folder and a case that left one would show.
  std::filesystem::remove(lib() + "/Comics/Film/Film.mkv");
  std::filesystem::remove_all(lib() + "/Comics");
  const auto clean = qt::snapshot_tree(roots());

  const std::string root = std::filesystem::canonical(lib()).string() + "/Comics/Film/";
  struct Case {
    std::string label;
    SidecarIntent sidecar;
    std::size_t cap;
    std::string want;
  };
  // Each row is one sidecar, the host's cap and the exact message. The inline row is one byte over
  // its cap, 11 against 10. The region row fails because 1 + 1000 is 1001, above 1000 thousandths.
  // The two PNG rows sit on either side of the decode cap: the first is refused from its header
  // alone, the second passes that check and fails in the decoder, having no pixels.
  const Case cases[] = {
      {"inline over cap", side("Film-poster.jpg", InlineContent{Bytes(11, 'x')}), 10,
       "plugin inline sidecar `" + root +
           "Film-poster.jpg` is 11 bytes, exceeds host body cap of 10 bytes"},
      {"bad method", side("Film.nfo", RenderViaRpc{"Make_nfo"}), 4096,
       "plugin sidecar `" + root +
           "Film.nfo` requested unsupported RPC method `Make_nfo` (only `make_nfo` is recognized)"},
      {"make_nfo on a poster", side("Film-poster.jpg", RenderViaRpc{"make_nfo"}), 4096,
       "plugin sidecar `" + root +
           "Film-poster.jpg` (kind Poster) requested `make_nfo` but the slot is not an NFO"},
      {"crop on an nfo", side("Film.nfo", CropFromUrl{server.url("/cover.jpg"), {0, 0, 10, 10}}),
       4096,
       "plugin sidecar `" + root +
           "Film.nfo` (kind MovieNfo) requested CropFromUrl but the slot is not an image"},
      {"region out of bounds",
       side("Film-poster.jpg", CropFromUrl{server.url("/cover.jpg"), {1, 0, 1000, 10}}), 4096,
       "plugin sidecar `" + root +
           "Film-poster.jpg` declared an out-of-bounds CropRegion { x_permille: 1, y_permille: 0, "
           "width_permille: 1000, height_permille: 10 } (permille fields must satisfy width>0, "
           "height>0, x+width<=1000, y+height<=1000)"},
      {"too many pixels",
       side("Film-poster.jpg", CropFromUrl{server.url("/huge.png"), {0, 0, 1000, 1000}}), 4096,
       "plugin sidecar `" + root +
           "Film-poster.jpg` crop_from_url decode/crop/encode failed: source image 80000001x1 "
           "(80000001 pixels) exceeds host decode cap of 80000000 pixels — refusing decode"},
      {"exactly the cap is decoded",
       side("Film-poster.jpg", CropFromUrl{server.url("/just.png"), {0, 0, 1000, 1000}}), 4096,
       "plugin sidecar `" + root +
           "Film-poster.jpg` crop_from_url decode/crop/encode failed: decode source image"},
      {"downloaded nfo checked", side("Film.nfo", DownloadFromUrl{server.url("/bad.nfo")}), 4096,
       "plugin NFO `" + root +
           "Film.nfo` is missing required field `<title>` (or it's empty) for MovieNfo"},
      {"failed download", side("Film.nfo", DownloadFromUrl{server.url("/gone")}), 4096,
       "plugin sidecar download " + server.url("/gone") + " failed: download " +
           server.url("/gone") + " returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    provider.intent.sidecars = {c.sidecar};
    host.cap = c.cap;
    // Reset for each case, so the check below counts this row's downloads only.
    host.downloads = 0;
    auto result = run(options());
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.want) << c.label;
    EXPECT_EQ(qt::describe_tree_diff(clean, qt::snapshot_tree(roots())), "") << c.label;
    // The region is checked before its image is fetched, so a bad one costs no download.
    if (c.label == "region out of bounds") {
      EXPECT_EQ(host.downloads, 0);
    }
  }
  // At exactly the cap the inline bytes are written unchanged.
  provider.intent.sidecars = {side("Film-poster.jpg", InlineContent{Bytes(10, 'x')})};
  host.cap = 10;
  auto at_cap = run(options());
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(qt::file_contents(root + "Film-poster.jpg"), std::string(10, 'x'));
}

// Calls the crop directly, with no apply around it, for the full image, a region that rounds to
// nothing and bytes that are no image.
TEST_F(PluginApply, CropRegions) {
  auto whole = crop_image_to_region(bytes_of(cover), {0, 0, 1000, 1000});
  ASSERT_TRUE(whole);
  auto dims = images::probe_dimensions(std::string(whole->begin(), whole->end()));
  EXPECT_EQ(dims->width, 200u);
  EXPECT_EQ(dims->height, 100u);
  // Half of one pixel rounds down: 1 * 500 / 1000 is 0, so right and bottom equal left and top.
  // That is an error rather than an empty JPEG.
  auto tiny = crop_image_to_region(bytes_of(jpeg(1, 1)), {0, 0, 500, 500});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(),
            "computed crop region is empty for source image 1x1: left=0 top=0 right=0 bottom=0 "
            "(region CropRegion { x_permille: 0, y_permille: 0, width_permille: 500, "
            "height_permille: 500 })");
  EXPECT_EQ(crop_image_to_region(bytes_of("not an image"), {0, 0, 1, 1}).error().message(),
            "probe image dimensions");
}

// The same missing journal folder has two outcomes: a warning when undo is optional, a complete
// rollback when it is required.
TEST_F(PluginApply, JournalWarningOrRollback) {
  prepare();
  const auto before = qt::snapshot_tree(roots());
  PluginApplyOptions no_journal = options();
  no_journal.journal_dir.reset();
  auto warned = run(no_journal);
  ASSERT_TRUE(warned) << warned.error().message();
  EXPECT_EQ(warned->journal_warning,
            "this apply is not persistently undoable: journal directory unavailable");
  EXPECT_FALSE(warned->record_id);

  // This empties the data folder as well, so the journal folder has to be made again. The tree
  // then equals the first one, and `before` stays valid for the second half.
  qt::empty_roots(roots());
  std::filesystem::create_directories(journal());
  prepare();
  no_journal.require_undoable = true;
  auto refused = run(no_journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "plugin apply succeeded but journal directory is unavailable; changes have been rolled "
            "back:");
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
}

// Calls the rollback directly with one recorded move whose original path is occupied again.
TEST_F(PluginApply, RollbackLeavesAReappearedSource) {
  prepare();
  const std::string dst = lib() + "/moved.mkv";
  // A copy instead of a move leaves both paths in place, as if a new file had appeared at the
  // source after the apply.
  ASSERT_TRUE(std::filesystem::copy_file(video(), dst));
  // Each pair is the original path, then the place the video was moved to.
  auto failures = rollback_plan({{video(), dst}}, {}, {});
  ASSERT_TRUE(failures);
  EXPECT_EQ(*failures, "rollback refused to overwrite reappeared source " + video() +
                           " (moved dst " + dst + ")");
  EXPECT_TRUE(qt::path_exists(dst));
}

// A status error other than "not found" (a failing disk, a refused
// permission, a loop of links) is never read as absence. An undo that
// cannot tell where a video is moves nothing, deletes nothing and keeps its
// record; the listing blocks that record; a rollback still takes every step
// back, so the failed apply leaves the tree as it found it.
TEST_F(PluginApply, StatusErrorsAreNeverAbsence) {
  prepare();
  const qt::Tree before = qt::snapshot_tree({lib()});
  // A first apply only to learn the paths. `fresh` rebuilds the same tree each time, so these
  // paths hold for every later run, and taking them from the record gives the exact spelling that
  // the faults must match.
  ASSERT_TRUE(run(options()));
  const journal::UndoRecord first = records().at(0);
  const auto [src, dst] = first.video_renames.at(0);
  const std::string nfo = first.sidecars.at(0);
  const std::string folder = first.created_dirs.back();

  enum class Stage { Undo, Listing, Rollback };
  struct Row {
    const char* name;
    Stage stage;
    fs::Op op;
    std::string path;
    // Puts a file at the video's original path after the apply, so that the undo finds both places
    // in question.
    bool original_taken = false;
  };
  // Each row names the call its stage uses on that path: the undo and the listing ask with stat,
  // the rollback mostly with lstat.
  const Row rows[] = {
      {"undo: the applied video, something at the original", Stage::Undo, fs::Op::Stat, dst, true},
      {"undo: the original path", Stage::Undo, fs::Op::Stat, src},
      {"listing: the applied video", Stage::Listing, fs::Op::Stat, dst},
      {"rollback: a written sidecar", Stage::Rollback, fs::Op::Stat, nfo},
      {"rollback: the moved video", Stage::Rollback, fs::Op::Lstat, dst},
      {"rollback: the source check", Stage::Rollback, fs::Op::Lstat, src},
      {"rollback: a created folder", Stage::Rollback, fs::Op::Lstat, folder},
  };
  auto fresh = [&] {
    qt::empty_roots(roots());
    std::filesystem::create_directories(journal());
    prepare();
  };
  // One row with one errno; a fatal check ends only that case.
  auto check = [&](const Row& row, int err) {
    const std::string why = "stat " + row.path + ": " + std::strerror(err);
    fresh();
    if (row.stage == Stage::Rollback) {
      // The calls on the path that the apply makes before any rollback.
      int forward = 0;
      {
        // The third argument is the first matching call to fail and the fourth how many fail. With
        // the largest int as the start nothing fails in practice, and the object merely counts the
        // calls.
        fs::ScopedSyscallFault count(row.op, err, std::numeric_limits<int>::max(), 1, row.path);
        ASSERT_TRUE(run(options(/*require_undoable=*/true)));
        forward = count.calls_seen();
      }
      // The counting run applied the item, so the tree must be rebuilt before the run that is
      // meant to fail.
      fresh();
      // The undo record's temporary (".tmp.{id}.json"), not the intent's.
      fs::ScopedSyscallFault journal_fails(fs::Op::Open, EIO, 1, 1, ".json");
      // Starts one call after those the successful run made and then never stops. If that run made
      // three calls on the path, the fourth fails, which is the first that the rollback makes.
      fs::ScopedSyscallFault status(row.op, err, forward + 1, -1, row.path);
      auto refused = run(options(/*require_undoable=*/true));
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error().message(),
                  ::testing::StartsWith(
                      "plugin apply succeeded but undo journal could not be persisted; changes "
                      "have been rolled back: create new tmp for undo record failed: "));
      EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("Input/output error"));
      // Proves that the rollback met the fault; otherwise a wrong path or call would let the row
      // pass without testing anything.
      EXPECT_GT(status.calls_failed(), 0);
      // Only the library is compared: a rollback that could not read a status must still have put
      // everything back.
      EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib()})), "");
      return;
    }
    ASSERT_TRUE(run(options()));
    const journal::UndoRecord record = records().at(0);
    // Done before the snapshot, so the file belongs to the state that must not change.
    if (row.original_taken) qt::put_file(src, "a file the user put there");
    const qt::Tree applied = qt::snapshot_tree(roots());
    // Set only now, so the apply above ran undisturbed; from here every matching call fails.
    fs::ScopedSyscallFault status(row.op, err, 1, -1, row.path);
    if (row.stage == Stage::Listing) {
      const journal::UndoRecoveryStatus ready = journal::recovery_status_for_record(record);
      EXPECT_EQ(ready.state, journal::UndoRecoveryState::Blocked);
      EXPECT_EQ(ready.reason, "the place of 1 video file(s) cannot be read: " + why);
    } else {
      auto undone = journal::undo_with_options(journal(), record, {}, {});
      // The undo itself returns a result. That the video could not be restored is told by
      // `restore_failures`, not by an error.
      ASSERT_TRUE(undone) << undone.error().chain();
      EXPECT_FALSE(undone->fully_undone);
      ASSERT_EQ(undone->restore_failures.size(), 1u);
      EXPECT_EQ(undone->restore_failures[0].reason, why);
      EXPECT_TRUE(undone->deleted_sidecars.empty());
    }
    // Both roots are compared, so the record must still be in the journal and the sidecars beside
    // the video.
    EXPECT_EQ(qt::describe_tree_diff(applied, qt::snapshot_tree(roots())), "");
  };
  // Three errors over seven rows, 21 cases in all, each with a tree of its own.
  for (int err : {EIO, EACCES, ELOOP}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::strerror(err));
      check(row, err);
    }
  }
}

// A write that fails rolls the apply back; what the rollback cannot take
// back (here the video, whose move back fails too) is named in the message.
TEST_F(PluginApply, RollbackFailuresAreReported) {
  const std::string folder = std::filesystem::canonical(lib()).string() + "/Comics/Film";
  auto fresh = [&] {
    qt::empty_roots(roots());
    std::filesystem::create_directories(journal());
    prepare();
  };
  fresh();
  const qt::Tree before = qt::snapshot_tree(roots());
  // Keeps the message of a failure that was rolled back completely, so the second half can check
  // exactly what an incomplete rollback adds.
  std::string clean_message;
  {
    // The fanart is the last sidecar in the intent, so the video has been moved and the NFO and
    // poster written when this open fails.
    fs::ScopedSyscallFault write_fails(fs::Op::Open, EIO, 1, 1, "Film-fanart.jpg");
    auto failed = run(options());
    ASSERT_FALSE(failed);
    clean_message = failed.error().message();
  }
  // A complete rollback leaves the message as the step gave it.
  EXPECT_EQ(clean_message.find("rollback"), std::string::npos) << clean_message;
  // The journal is part of this comparison: after a complete rollback the intent is gone as well.
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");

  fresh();
  fs::ScopedSyscallFault write_fails(fs::Op::Open, EIO, 1, 1, "Film-fanart.jpg");
  // The move back starts from the applied path and goes through link, so this fault stops it while
  // the forward move succeeds.
  fs::ScopedSyscallFault move_back_fails(fs::Op::Link, EIO, 1, 1, folder + "/Film.mkv");
  auto failed = run(options());
  ASSERT_FALSE(failed);
  // The video is named by its original path. Its folder cannot be removed while the video is in
  // it, nor can the parent, so both follow, newest first.
  EXPECT_EQ(failed.error().message(), clean_message +
                                          " (rollback incomplete; not restored: " + video() + ", " +
                                          folder + ", " + fs::parent_path(folder) + ")");
  // The sidecars written went; the video stays where the apply put it.
  EXPECT_EQ(qt::file_contents(folder + "/Film.mkv"), "video-bytes");
  EXPECT_EQ(qt::dir_names(folder), std::vector<std::string>{"Film.mkv"});
  EXPECT_TRUE(records().empty());

  // The apply's intent stays open; once its process is gone, the start-up
  // pass puts the rest back.
  std::vector<std::string> open;
  for (const std::string& name : qt::dir_names(journal()))
    if (journal::is_intent_file_name(name)) open.push_back(journal() + "/" + name);
  ASSERT_EQ(open.size(), 1u);
  // The intent names this test's process, which is still running. Writing it back with an
  // impossible pid makes the operation look like that of a dead process, which the start-up pass
  // then settles.
  journal::Intent left = journal::parse_intent(qt::file_contents(open[0])).value();
  left.pid = 0x7ffffff0;  // beyond pid_max: no such process
  qt::put_file(open[0], journal::serialize_intent(left).value());
  EXPECT_THAT(apply::recover_interrupted_operations(journal()).problems, ::testing::IsEmpty());
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
}

// Episodes of one show share the show's poster: the second apply finds it
// there, leaves it out of its plan and claims it, so undoing the first
// apply keeps the file the second still relies on.
TEST_F(PluginApply, ClaimsASharedShowFileAnEarlierApplyWrote) {
  const std::string show = std::filesystem::canonical(lib()).string() + "/Show";
  // Every episode asks for the same "poster.jpg" in the show's folder. Each video holds its own
  // name as content, so the last check can tell which one is there.
  auto episode = [&](const std::string& name) {
    provider.intent = LayoutIntent{
        name,
        {"Show"},
        {},
        {side("poster.jpg", InlineContent{bytes_of("show-poster")}, SidecarKind::ShowPoster)},
        {}};
    const std::string source = lib() + "/in/" + name + ".mkv";
    qt::put_file(source, name);
    return apply_via_plugin(provider, candidate, {source}, lib(), &host, templates, options());
  };
  auto first = episode("Show 1x01");
  ASSERT_TRUE(first) << first.error().message();
  auto second = episode("Show 1x02");
  ASSERT_TRUE(second) << second.error().message();
  std::vector<journal::UndoRecord> stored = records();
  ASSERT_EQ(stored.size(), 2u);
  // The listing does not promise the order of the applies, so the records are told apart by base
  // name; comparing addresses then picks the other one.
  const auto& first_record = stored[0].base_name == "Show 1x01" ? stored[0] : stored[1];
  const auto& second_record = &first_record == &stored[0] ? stored[1] : stored[0];
  EXPECT_EQ(first_record.sidecars, std::vector<std::string>{show + "/poster.jpg"});
  EXPECT_TRUE(second_record.sidecars.empty());
  // The second record lists the poster as a dependency and not as its own sidecar. This claim is
  // what keeps the file when the first record, which does own it, is undone.
  EXPECT_EQ(second_record.depends_on_sidecars, std::vector<std::string>{show + "/poster.jpg"});

  auto undone = journal::undo_with_options(journal(), first_record, {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  EXPECT_EQ(qt::file_contents(show + "/poster.jpg"), "show-poster");
  EXPECT_EQ(qt::file_contents(show + "/Show 1x02.mkv"), "Show 1x02");
}

// Within one batch, a destination an earlier item took is refused before
// anything changes, as on the built-in route; a successful item adds its
// video and the sidecars it wrote.
TEST_F(PluginApply, BatchRefusesADestinationAnEarlierItemTook) {
  prepare();
  // Must outlive every apply that uses it, since the options hold only a pointer.
  journal::PathSet taken;
  PluginApplyOptions batch = options();
  batch.taken_by_batch = &taken;
  auto applied = run(batch);
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string folder = std::filesystem::canonical(lib()).string() + "/Comics/Film";
  EXPECT_TRUE(taken.contains(folder + "/Film.mkv"));
  EXPECT_TRUE(taken.contains(folder + "/Film.nfo"));

  // The folder is emptied by hand: only the batch's memory refuses now.
  std::filesystem::remove_all(folder);
  // The first apply moved the video away, so the source is written again; otherwise the second run
  // would have nothing to move.
  prepare();
  const qt::Tree before = qt::snapshot_tree({lib()});
  provider.requests = 0;
  auto refused = run(batch);
  ASSERT_FALSE(refused);
  // All blocked destinations are reported at once, the video first and the sidecars in plan order,
  // joined by "; ".
  EXPECT_EQ(refused.error().message(),
            "apply blocked: Another item of this batch already applied to: " + folder +
                "/Film.mkv; Another item of this batch already applied to: " + folder +
                "/Film.nfo; Another item of this batch already applied to: " + folder +
                "/Film-poster.jpg; Another item of this batch already applied to: " + folder +
                "/Film-fanart.jpg");
  EXPECT_EQ(provider.requests, 1);  // the layout intent only
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib()})), "");
}

// Only "not there" lets the link check pass a component by; any other
// status error fails with its text.
TEST_F(PluginApply, SymlinkCheckFailsOnStatusErrors) {
  const std::string root = std::filesystem::canonical(lib()).string();
  const std::string path = root + "/Comics/Film";
  EXPECT_TRUE(refuse_existing_symlink_components(path, root));  // nothing there yet
  for (int err : {ENOENT, ENOTDIR}) {
    fs::ScopedSyscallFault absent(fs::Op::Lstat, err, 1, -1, root + "/Comics");
    EXPECT_TRUE(refuse_existing_symlink_components(path, root)) << std::strerror(err);
  }
  // The folders now exist, so any failure below comes from the planted error and not from a
  // missing path.
  std::filesystem::create_directories(path);
  for (int err : {EIO, EACCES, ELOOP}) {
    fs::ScopedSyscallFault status(fs::Op::Lstat, err, 1, -1, root + "/Comics");
    auto checked = refuse_existing_symlink_components(path, root);
    ASSERT_FALSE(checked) << std::strerror(err);
    EXPECT_EQ(checked.error().message(),
              "stat " + root + "/Comics: " + std::string(std::strerror(err)));
  }
  std::filesystem::remove_all(root + "/Comics");
  // The link leads to a folder inside the root and is refused all the same: being a link is
  // enough, wherever it points.
  std::filesystem::create_directories(root + "/elsewhere");
  std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/Comics");
  auto linked = refuse_existing_symlink_components(path, root);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "path component is a symlink (TOCTOU defense): " + root + "/Comics");
}

// Fails file calls over repeated runs of one apply and checks the tree after each. Undo is
// required here, so trouble with the journal also counts as a failed apply that must be rolled
// back.
TEST_F(PluginApply, EveryFileFaultLeavesTheTreeAsItWas) {
  qt::FaultCampaign campaign;
  campaign.roots = roots();
  campaign.prepare = [&] {
    std::filesystem::create_directories(journal());
    prepare();
  };
  campaign.operation = [&] {
    auto report = run(options(/*require_undoable=*/true));
    if (!report) {
      // An apply that reports failure must not leave a record offering to undo it.
      EXPECT_TRUE(records().empty()) << report.error().chain();
    }
    return report.has_value();
  };
  // One run without faults shows that the apply succeeds and yields the tree that successful runs
  // are compared with.
  qt::empty_roots(roots());
  campaign.prepare();
  ASSERT_TRUE(campaign.operation());
  // The record id differs from run to run: compare without the journal.
  campaign.roots = {lib()};
  campaign.expected = qt::snapshot_tree({lib()});
  // With the roots narrowed to the library, the data folder is emptied here instead, so no record
  // or intent carries over from the previous run.
  campaign.prepare = [&] {
    qt::empty_roots({tmp.path("data")});
    std::filesystem::create_directories(journal());
    prepare();
  };
  const qt::CampaignReport report = qt::run_fault_campaign(campaign);
  EXPECT_TRUE(report.problems.empty()) << report.summary();
  // A lower bound on failed runs, so the campaign cannot pass with faults that hardly ever reach
  // the apply.
  EXPECT_GT(report.failed_runs, 5) << report.summary();
}

// The sidecars of the campaigns below, all made in the process: they run in
// forked children, which use no server.
std::vector<SidecarIntent> local_sidecars(const std::string& poster) {
  return {SidecarIntent{"Film.nfo", {}, std::nullopt, RenderViaRpc{"make_nfo"}},
          SidecarIntent{"Film-poster.jpg", {}, std::nullopt, InlineContent{bytes_of(poster)}}};
}

// The apply killed at every seam call in turn, then the start-up pass: the
// item is applied with its record or back where it was (no folder it made
// left, no temporary, no intent), and the video is there once and whole,
// moved on one volume or copied from another.
TEST_F(PluginApply, KillPointsThenTheStartUpPass) {
  provider.intent.sidecars = local_sidecars(cover);
  // The extra 333 bytes avoid a round size, so a copy that lost its last partial block would show.
  // The pattern repeats every 253 bytes, so a 4096-byte block in the wrong place shows too: it is
  // 48 bytes out of step.
  std::string film(2 * 1024 * 1024 + 333, '\0');
  for (std::size_t i = 0; i < film.size(); ++i) film[i] = static_cast<char>(i * 7 % 253);
  qt::on_one_volume_and_across(lib(), [&](const qt::SecondVolume* second) {
    SCOPED_TRACE(second ? "across volumes" : "one volume");
    // Only the source moves to the second volume; the destination stays in the library, which
    // forces a copy in place of a rename.
    const std::string src = (second ? second->dir() : lib()) + "/in/Film.mkv";
    std::vector<std::string> user = {lib()};
    // `user` holds the trees a person would see and `roots` adds the data folder. They are kept
    // apart because the journal's contents differ between runs.
    if (second) user.push_back(second->dir());
    std::vector<std::string> roots = user;
    roots.push_back(tmp.path("data"));
    auto prepare = [&] {
      std::filesystem::create_directories(journal());
      qt::put_file(src, film, 0600);
      qt::put_file(lib() + "/in/keep.txt", "untouched");
    };
    auto apply = [&] {
      return apply_via_plugin(provider, candidate, {src}, lib(), &host, templates, options())
          .has_value();
    };
    qt::empty_roots(roots);
    prepare();
    // Two reference trees, before and after a clean apply. They must differ, or the check below
    // could not tell an applied item from one put back.
    const qt::Tree start = qt::snapshot_tree(user);
    ASSERT_TRUE(apply());
    const qt::Tree applied = qt::snapshot_tree(user);
    ASSERT_NE(qt::describe_tree_diff(start, applied), "");

    qt::KillPointCampaign campaign;
    campaign.roots = roots;
    campaign.prepare = prepare;
    campaign.operation = apply;
    campaign.recover = [&] {
      EXPECT_THAT(apply::recover_interrupted_operations(journal()).problems, ::testing::IsEmpty());
    };
    // The number of records decides which tree is right: none means the start, one means the
    // applied state. Two or more are a problem in themselves. An empty string means no problem.
    campaign.check = [&](const qt::Tree& before, const qt::Tree& after, bool) {
      const std::size_t stored = records().size();
      if (stored > 1) return fmt::format("{} records\n", stored);
      return qt::describe_user_files(before, after, user, {applied}) +
             qt::describe_tree_diff(stored == 1 ? applied : start, qt::snapshot_tree(user));
    };
    const qt::KillPointReport report = qt::run_kill_point_campaign(campaign);
    EXPECT_TRUE(report.problems.empty()) << report.summary();
    // Guards against a campaign that ends after a few kills and so misses most of the apply.
    EXPECT_GT(report.kills, 20) << report.summary();
    // Leaves both volumes empty for the next layout.
    qt::empty_roots(roots);
  });
}

// Once the application is quitting, the apply gives up before its first
// change, with a journal or without, undoable or not. The refusal holds for
// the rest of the process, so each case runs in a child of its own.
TEST_F(PluginApply, QuittingChangesNothing) {
  provider.intent.sidecars = local_sidecars(cover);
  prepare();
  const qt::Tree before = qt::snapshot_tree(roots());
  // All four combinations, because the refusal must depend neither on having a journal nor on
  // requiring undo.
  for (const bool with_journal : {true, false}) {
    for (const bool undoable : {true, false}) {
      SCOPED_TRACE(fmt::format("journal {}, undoable {}", with_journal, undoable));
      PluginApplyOptions o = options(undoable);
      if (!with_journal) o.journal_dir.reset();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Called in the child only; in the parent it would make every later apply in this process
        // refuse.
        journal::refuse_new_intents();
        auto result = run(o);
        const bool refused = !result && journal::is_quitting_error(result.error()) &&
                             result.error().message() == journal::kQuittingMessage;
        // A failed expectation in the child would not reach the parent's test result, so the
        // reason goes to stderr and the verdict into the exit status.
        if (!refused)
          std::fprintf(stderr, "not refused: %s\n",
                       result ? "applied" : result.error().chain().c_str());
        ::_exit(refused ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots())), "");
    }
  }
}

// An intent that cannot be written (a full disk) refuses an apply that must
// be undoable before anything changes; any other apply goes on without it,
// journaled as usual.
TEST_F(PluginApply, AnIntentThatCannotBeWritten) {
  for (const bool undoable : {true, false}) {
    SCOPED_TRACE(undoable ? "must be undoable" : "need not be undoable");
    qt::empty_roots(roots());
    std::filesystem::create_directories(journal());
    prepare();
    const qt::Tree before = qt::snapshot_tree({lib()});
    // The pattern matches the temporary file of the intent and not that of the undo record. With a
    // single failure, the record can still be written later in the same run.
    fs::ScopedSyscallFault full(fs::Op::Open, ENOSPC, 1, 1, ".tmp.intent.");
    auto result = run(options(undoable));
    // Shows that the fault was hit once, so both outcomes below follow from a failed intent and
    // not from an apply that never tried to write one.
    EXPECT_EQ(full.calls_failed(), 1);
    if (undoable) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().message(),
                  ::testing::StartsWith("record operation intent failed: "));
      EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({lib()})), "");
      EXPECT_TRUE(records().empty());
    } else {
      ASSERT_TRUE(result) << result.error().chain();
      ASSERT_EQ(records().size(), 1u);
      // Without an intent the report still carries the id of the record on disk, so the apply can
      // be undone as usual.
      EXPECT_EQ(result->record_id, records()[0].id);
    }
    // Neither outcome may leave the half-made temporary behind, in the library or in the journal.
    EXPECT_EQ(qt::describe_temporaries(qt::snapshot_tree(roots())), "");
  }
}

}  // namespace
}  // namespace quillery::apply::plugin_apply
