// The apply commands on the plugin route, with the sample plugin started by
// the set-up: preview, a single apply and a batch mixing a plugin item, a
// built-in item and a failing one.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/apply/commands.h"
#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/listing.h"
#include "app/library/local_images.h"
#include "app/metadata/media_kinds/media_kinds.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/core/settings/settings_store.h"
#include "app/main/wiring/testing/real_setup.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::wiring {
namespace {

using namespace quillery::plugin;

namespace qt = quillery::testing;
namespace ct = quillery::commands::testing;
namespace stdfs = std::filesystem;
using plugin_api::Candidate;
using plugin_api::MediaKind;
using ::testing::ElementsAre;

// The NFO text the plugin is told to answer with. The tests compare the file written beside the
// video with it, so a byte lost on the way through the plugin's JSON answer shows.
constexpr std::string_view kNfo = "<movie><title>Plugin film</title></movie>";

// Carries an ordered value over to the plain type by way of its text. The value() on the parse
// relies on the input being a fresh dump, which is valid JSON.
json::Value value_of(const json::OrderedValue& v) { return json::parse(v.dump()).value(); }

// The byte list form of a text, as the plugin's make_nfo answer holds it. "<m" becomes [60, 109].
json::Value byte_array(std::string_view text) {
  json::Value out = json::Value::array();
  // The step through unsigned char keeps the numbers in 0 to 255: where char is signed, the byte
  // 0xC3 would otherwise come out as -61 and not 195.
  for (const char c : text) out.push_back(static_cast<int>(static_cast<unsigned char>(c)));
  return out;
}

// Runs the apply commands against a real plugin process and a local HTTP server. The plugin's
// behaviour is set by JSON files in its folder, and its own request log there tells the tests
// which calls reached it. The server's log does the same for downloads, so a test can check both
// what an apply did and what it left undone.
class PluginApplyRoute : public ::testing::Test {
 protected:
  // The order matters. The server starts first because the manifest and the answers hold its port,
  // and the plugin folder must be complete before setup_app, which starts what it finds there.
  // before_setup comes between the two, as the last chance to change that folder.
  void SetUp() override {
    // A write to a plugin that has ended then fails with an error; by default the signal would end
    // the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The pattern matches whatever path is asked for, so an unexpected download lands in served_
    // as well and fails the tests that compare the list.
    server_.routes().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The server answers on its own threads while the test body reads the list.
        std::lock_guard lock(mutex_);
        served_.push_back(req.path);
      }
      if (req.path == "/poster.jpg") return res.set_content("poster-bytes", "image/jpeg");
      res.status = 404;
    });
    ASSERT_TRUE(server_.start());
    install_plugin();
    write_answers();
    before_setup();

    setup::setup_app(app_, testing::real_plugin_setup());
    // The apply commands record here which written images may be shown. The preview and apply test
    // reads it back for the poster.
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
    apply::register_apply_commands(commands_);
    stdfs::create_directories(media());
  }

  // What the plugins folder holds when the application starts.
  virtual void before_setup() {}

  // Lays out the plugin as an installed one: a folder under plugins with a manifest and the binary
  // it names. The kind "comic" and the provider "sample_p" must match what comic() puts in a
  // candidate, or the apply would not reach this plugin.
  void install_plugin() {
    stdfs::create_directories(plugin_dir());
    stdfs::create_symlink(SAMPLE_PLUGIN_PATH, plugin_dir() / "run");
    // The poster's address is plain HTTP on localhost with a port chosen at run time, so the
    // manifest has to allow the host both for fetching and for HTTP without TLS.
    const std::string host = "localhost:" + std::to_string(server_.port());
    json::Value manifest = {
        {"schema_version", 1},
        {"id", "sample"},
        {"version", "1.0"},
        {"display_name", "Sample"},
        {"binary", "run"},
        {"media_kinds",
         {{{"id", "comic"}, {"display_name", "Comics"}, {"default_provider_id", "sample_p"}}}},
        {"providers",
         {{{"id", "sample_p"}, {"display_name", "Sample P"}, {"supported_kinds", {"comic"}}}}},
        {"host_capabilities",
         {{"http_fetch", {{"allowed_hosts", {host, "localhost"}}}},
          {"allow_http_hosts", {"localhost"}}}},
    };
    // The temporary stream closes at the end of the statement, so the whole manifest is on disk
    // before the set-up reads it.
    std::ofstream(plugin_dir() / "manifest.json") << manifest.dump();
  }

  // The plugin's answers: a layout with its NFO and a downloaded poster.
  void write_answers() {
    const std::string poster = poster_url();
    // The layout used when no template is stored: Film.mkv goes to Comics/Film/Film.mkv. With the
    // template "{id}" and "{title} [{id}]" the same answer gives C-1/Film [C-1].mkv, and the
    // sidecars' leading "Film" changes with it. The NFO costs a second call to the plugin, the
    // poster a download.
    json::Value intent = {
        {"base_name", "Film"},
        {"subdir", {"Comics", "Film"}},
        {"sidecars",
         {{{"name", "Film.nfo"}, {"content", {{"render_via_rpc", {{"method", "make_nfo"}}}}}},
          {{"name", "Film-poster.jpg"}, {"content", {{"download_from_url", {{"url", poster}}}}}}}},
    };
    // One fixed answer for whichever candidate is asked about, so two comics get the same
    // destination unless a template tells them apart. A test may write this file again after the
    // set-up: the new answer holds for the next call.
    std::ofstream(plugin_dir() / "make_layout_intent.json") << intent.dump();
    std::ofstream(plugin_dir() / "make_nfo.json")
        << json::Value{{"bytes", byte_array(kNfo)}}.dump();
  }

  std::string poster_url() const {
    return "http://localhost:" + std::to_string(server_.port()) + "/poster.jpg";
  }
  stdfs::path plugin_dir() const { return *app_.app_data_dir() / "plugins" / "sample"; }
  std::string media() const { return tmp_.path("media"); }
  std::string journal() const { return (app_.data_dir() / "undo").string(); }

  // A candidate that takes the plugin route, through its provider and its custom kind.
  Candidate comic(std::string title, std::string id) const {
    Candidate c;
    c.provider_id = "sample_p";
    c.provider_name = "Sample P";
    c.title = std::move(title);
    c.external_id = std::move(id);
    c.media_kind = MediaKind::custom("comic");
    c.cover_url = poster_url();
    return c;
  }
  // A candidate for the built-in route. Its year shows in the names: "Cairn" goes to Movies/Cairn
  // (2001)/Cairn (2001).mkv.
  Candidate movie(std::string title) const {
    Candidate c;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.title = std::move(title);
    c.year = 2001;
    c.media_kind = MediaKind::movie();
    return c;
  }

  // Arguments of preview_apply and apply_match. A null outDir puts the result under the folder the
  // source lies in.
  json::Value args(const std::vector<std::string>& srcs, const Candidate& c) const {
    json::Value a = json::Value::object();
    a["srcPaths"] = srcs;
    a["outDir"] = nullptr;
    a["candidate"] = value_of(plugin_api::to_json(c));
    a["scannedKindId"] = std::string(c.media_kind.kind_id());
    return a;
  }
  // One entry of apply_batch's items. Its keys are in snake case, unlike the camel case of args(),
  // so the two cannot stand in for each other.
  static json::Value batch_item(std::string id, const std::vector<std::string>& srcs,
                                const Candidate& c) {
    json::Value item = json::Value::object();
    item["item_id"] = std::move(id);
    item["src_paths"] = srcs;
    item["out_dir"] = nullptr;
    item["candidate"] = value_of(plugin_api::to_json(c));
    return item;
  }

  // A command that fails gives its "error: " text as a JSON string, and one that succeeds here
  // gives an object. That is why the tests check is_object() before they look at fields.
  json::OrderedValue call(std::string_view name, const json::Value& a) {
    return ct::call_command(app_, commands_, name, a);
  }
  // Stores the file name template of the kind "comic". It takes effect without a new set-up,
  // because the apply commands look it up when they run.
  void store_template(std::string folder, std::string base) {
    auto store = app_.try_state<settings::SettingsStore>();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->modify([&](settings::Settings& s) {
      s.plugin_kind_filename_templates["comic"] = {folder, base};
    }));
  }
  // A journal that cannot be read counts as one without records, so the tests that look into
  // records first assert how many there are.
  std::vector<journal::UndoRecord> records() const {
    auto r = journal::list_records(journal());
    return r ? *r : std::vector<journal::UndoRecord>{};
  }
  // Hands out a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  // The plugin requests by method, in order.
  std::vector<std::string> plugin_methods() const {
    std::vector<std::string> out;
    std::ifstream in(plugin_dir() / "sample_plugin.requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Lines that are not JSON or name no method are passed over; what stays is the order of the
      // calls. The list starts with the "describe" sent while the plugin was loaded.
      auto v = json::parse(line);
      if (v && v->contains("method")) out.push_back((*v)["method"].get<std::string>());
    }
    return out;
  }

  // Members go in reverse order: the application, and the plugins it runs, ends before the server
  // and the media folder it works with.
  qt::ScopedTempDir tmp_{"plugin-route"};
  qt::HttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> served_;
  ct::HeadlessApp app_;
  commands::Registry commands_;
};

TEST_F(PluginApplyRoute, PreviewThenApplyGoThroughThePlugin) {
  qt::put_file(media() + "/Film.mkv", "video");
  store_template("{id}", "{title} [{id}]");
  const qt::Tree before = qt::snapshot_tree({media()});
  // The commands report resolved paths. Without canonical() the comparison would fail where the
  // temporary folder is reached through a symlink.
  const std::string root = stdfs::canonical(media()).string();

  const json::OrderedValue plan =
      call("preview_apply", args({media() + "/Film.mkv"}, comic("Film", "C-1")));
  ASSERT_TRUE(plan.is_object()) << plan.dump();
  EXPECT_EQ(plan["base_name"], "Film [C-1]");
  EXPECT_EQ(plan["provider_id"], "sample_p");
  // A preview plans only: the tree is as before and the poster has not been fetched, though the
  // plan already uses the template's name.
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({media()})), "");
  EXPECT_TRUE(served().empty());
  EXPECT_EQ(call("preview_apply", args({}, comic("Film", "C-1"))),
            "error: no source paths provided");

  const json::OrderedValue report =
      call("apply_match", args({media() + "/Film.mkv"}, comic("Film", "C-1")));
  ASSERT_TRUE(report.is_object()) << report.dump();
  const std::string folder = root + "/C-1";
  EXPECT_EQ(report["renamed"], json::OrderedValue::array({folder + "/Film [C-1].mkv"}));
  EXPECT_EQ(qt::file_contents(folder + "/Film [C-1].mkv"), "video");
  EXPECT_EQ(qt::file_contents(folder + "/Film [C-1].nfo"), kNfo);
  EXPECT_EQ(qt::file_contents(folder + "/Film [C-1]-poster.jpg"), "poster-bytes");
  EXPECT_FALSE(qt::path_exists(media() + "/Film.mkv"));
  // The poster came through the plugin's host services.
  EXPECT_THAT(served(), ElementsAre("/poster.jpg"));
  // The first layout call is the preview's and the second the apply's. The preview without sources
  // was refused before it asked the plugin, and the NFO is asked for only when it is to be
  // written.
  EXPECT_THAT(plugin_methods(),
              ElementsAre("describe", "make_layout_intent", "make_layout_intent", "make_nfo"));
  auto access = app_.try_state<local_image::LocalImageAccess>();
  EXPECT_TRUE(access->allowed(folder + "/Film [C-1]-poster.jpg"));
  const auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(report["record_id"], stored[0].id);
  EXPECT_EQ(stored[0].provider_id, "sample_p");
  EXPECT_EQ(stored[0].scanned_kind_id, "comic");
  // A single apply belongs to no batch; the batch test finds the id set.
  EXPECT_EQ(stored[0].batch_id, std::nullopt);
}

TEST_F(PluginApplyRoute, BatchMixesThePluginAndTheBuiltInRoutes) {
  qt::put_file(media() + "/Film.mkv", "video");
  qt::put_file(media() + "/cairn.mkv", "cairn");
  qt::put_file(media() + "/again.mkv", "again");
  json::Value items = json::Value::array();
  items.push_back(batch_item("plugin", {media() + "/Film.mkv"}, comic("Film", "C-1")));
  items.push_back(batch_item("built-in", {media() + "/cairn.mkv"}, movie("Cairn")));
  // No template is stored here, so "Again" gets the layout of "Film" and its destination is
  // Comics/Film/Film.mkv, which the first item has just filled.
  items.push_back(batch_item("failing", {media() + "/again.mkv"}, comic("Again", "C-2")));
  json::Value a = json::Value::object();
  a["items"] = items;
  const json::OrderedValue reply = call("apply_batch", a);
  ASSERT_TRUE(reply.is_object()) << reply.dump();

  EXPECT_EQ(reply["succeeded"], 2);
  EXPECT_EQ(reply["failed"], 1);
  ASSERT_EQ(reply["items"].size(), 3u);
  EXPECT_EQ(reply["items"][0]["outcome"], "applied") << reply.dump();
  EXPECT_EQ(reply["items"][1]["outcome"], "applied") << reply.dump();
  EXPECT_EQ(reply["items"][2]["outcome"], "failed");
  // The plugin's layout names the first item's destination again: refused,
  // and the batch goes on.
  EXPECT_THAT(reply["items"][2]["reason"].get<std::string>(),
              ::testing::StartsWith("apply blocked: Destination already exists: "));
  const std::string root = stdfs::canonical(media()).string();
  EXPECT_EQ(qt::file_contents(root + "/Comics/Film/Film.mkv"), "video");
  EXPECT_EQ(qt::file_contents(media() + "/Movies/Cairn (2001)/Cairn (2001).mkv"), "cairn");
  EXPECT_EQ(qt::file_contents(media() + "/again.mkv"), "again");
  // The refused item asked the plugin for its layout only: no NFO request, no
  // download.
  EXPECT_THAT(plugin_methods(),
              ElementsAre("describe", "make_layout_intent", "make_nfo", "make_layout_intent"));
  EXPECT_THAT(served(), ElementsAre("/poster.jpg"));

  // Progress counts finished items whatever their outcome: the refused third item still brings the
  // count to 3 of 3.
  std::vector<std::string> progress;
  for (const auto& e : app_.events()) {
    if (e.event == "apply-batch-progress") progress.push_back(e.payload.dump());
  }
  EXPECT_THAT(progress, ElementsAre(R"({"completed":1,"total":3})", R"({"completed":2,"total":3})",
                                    R"({"completed":3,"total":3})"));
  const auto stored = records();
  // The refused item changed nothing and so has no undo record; the two applied ones carry the
  // batch's id.
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> providers;
  for (const auto& r : stored) {
    EXPECT_EQ(r.batch_id, reply["batch_id"].get<std::string>());
    providers.push_back(r.provider_id);
  }
  EXPECT_THAT(providers, ::testing::UnorderedElementsAre("sample_p", "tmdb"));
}

// Two episodes of one show on the plugin route: the show poster the first
// apply wrote is there for the second, which leaves it out of its plan and
// claims it, so undoing the first apply cannot delete it.
TEST_F(PluginApplyRoute, ASecondEpisodeClaimsTheShowPosterTheFirstWrote) {
  // The poster's name holds no episode name, so with the folder template "{id}" both episodes ask
  // for S-1/poster.jpg, while their videos and NFO files stay apart as "One [S-1]" and "Two
  // [S-1]".
  json::Value intent = {
      {"base_name", "Episode"},
      {"subdir", json::Value::array()},
      {"sidecars",
       {{{"name", "Episode.nfo"}, {"content", {{"render_via_rpc", {{"method", "make_nfo"}}}}}},
        {{"name", "poster.jpg"},
         {"kind", "show_poster"},
         {"content", {{"download_from_url", {{"url", poster_url()}}}}}}}},
  };
  std::ofstream(plugin_dir() / "make_layout_intent.json") << intent.dump();
  store_template("{id}", "{title} [{id}]");
  qt::put_file(media() + "/one.mkv", "one");
  qt::put_file(media() + "/two.mkv", "two");
  const std::string show = stdfs::canonical(media()).string() + "/S-1";

  const json::OrderedValue first =
      call("apply_match", args({media() + "/one.mkv"}, comic("One", "S-1")));
  ASSERT_TRUE(first.is_object()) << first.dump();
  const json::OrderedValue second =
      call("apply_match", args({media() + "/two.mkv"}, comic("Two", "S-1")));
  ASSERT_TRUE(second.is_object()) << second.dump();
  EXPECT_EQ(qt::file_contents(show + "/poster.jpg"), "poster-bytes");

  const auto stored = records();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& r : stored) {
    // The records are told apart by their base name, so the check does not depend on the order in
    // which the journal lists them.
    if (r.base_name == "One [S-1]") {
      EXPECT_THAT(r.sidecars, ::testing::Contains(show + "/poster.jpg"));
    } else {
      EXPECT_THAT(r.sidecars, ::testing::Not(::testing::Contains(show + "/poster.jpg")));
      EXPECT_THAT(r.depends_on_sidecars, ElementsAre(show + "/poster.jpg"));
    }
  }
}

// The application was killed while it replaced the plugin, between moving
// the old version aside and renaming the new one in: the start-up gives the
// old version back before the plugins load, so the plugin runs.
class PluginApplyRouteAfterACrash : public PluginApplyRoute {
 protected:
  void before_setup() override {
    // Yields a process id that belongs to no running process: the child ends at once and waitpid
    // reaps it. Unreaped, it would still exist as a zombie, and the leftovers would seem to have a
    // living owner.
    const pid_t gone = ::fork();
    // _exit leaves out the exit handlers and buffered output the child has copied from the test
    // process.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string stamp = std::to_string(gone) + "-1";
    // The answers written earlier move along with the folder, so the plugin can only find them
    // again if the start-up restores it.
    stdfs::rename(plugin_dir(), plugin_dir().parent_path() / (".uninstall-backup-sample-" + stamp));
    stdfs::create_directories(plugin_dir().parent_path() / (".install-staging-" + stamp));
  }
};

TEST_F(PluginApplyRouteAfterACrash, TheInterruptedReplacementIsUndoneBeforeLoading) {
  // The backup has its old name again, and the staging folder is gone too.
  EXPECT_THAT(qt::dir_names(plugin_dir().parent_path().string()), ElementsAre("sample"));
  qt::put_file(media() + "/Film.mkv", "video");
  const json::OrderedValue report =
      call("apply_match", args({media() + "/Film.mkv"}, comic("Film", "C-1")));
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_THAT(plugin_methods(), ElementsAre("describe", "make_layout_intent", "make_nfo"));
}

// The plugin's downloads go through its allowlist: a poster elsewhere
// refuses the apply before anything on disk changes.
TEST_F(PluginApplyRoute, ADownloadOutsideTheAllowlistRefusesTheApply) {
  qt::put_file(media() + "/Film.mkv", "video");
  json::Value intent = {
      {"base_name", "Film"},
      {"subdir", {"Out"}},
      {"sidecars",
       {{{"name", "Film-poster.jpg"},
         {"content", {{"download_from_url", {{"url", "http://elsewhere.invalid/p.jpg"}}}}}}}},
  };
  // Replaces the answer of the running plugin. The host lies outside the manifest's allowed_hosts,
  // and its top-level name is reserved and never resolves.
  std::ofstream(plugin_dir() / "make_layout_intent.json") << intent.dump();
  const qt::Tree before = qt::snapshot_tree({media()});

  const json::OrderedValue reply =
      call("apply_match", args({media() + "/Film.mkv"}, comic("Film", "C-1")));
  ASSERT_TRUE(reply.is_string()) << reply.dump();
  EXPECT_THAT(reply.get<std::string>(), ::testing::HasSubstr("download blocked: "));
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({media()})), "");
  EXPECT_TRUE(records().empty());
  // The refusal comes before the video is moved: no file, no undo record and no request to the
  // local server.
  EXPECT_TRUE(served().empty());
}

// A hand-edited template that no longer validates stops every plugin apply,
// and a whole batch before its first item, with nothing touched.
TEST_F(PluginApplyRoute, AnInvalidStoredTemplateRefusesBeforeAnyWork) {
  qt::put_file(media() + "/Film.mkv", "video");
  qt::put_file(media() + "/cairn.mkv", "cairn");
  // Neither part holds {id}, so the template fails the check. The store itself takes it, which
  // lets the test play the hand-edited file.
  store_template("", "{title}");
  const qt::Tree before = qt::snapshot_tree({media()});
  const std::string refusal =
      "error: Plugin filename template must include {id} in the folder or filename";

  EXPECT_EQ(call("preview_apply", args({media() + "/Film.mkv"}, comic("Film", "C-1"))), refusal);
  EXPECT_EQ(call("apply_match", args({media() + "/Film.mkv"}, comic("Film", "C-1"))), refusal);
  json::Value a = json::Value::object();
  // The batch holds a built-in movie and no plugin item, yet it is refused: a batch checks the
  // stored templates before it looks at its items.
  a["items"] =
      json::Value::array({batch_item("built-in", {media() + "/cairn.mkv"}, movie("Cairn"))});
  EXPECT_EQ(call("apply_batch", a), refusal);

  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({media()})), "");
  EXPECT_TRUE(records().empty());
  for (const auto& e : app_.events()) EXPECT_NE(e.event, "apply-batch-progress");
  // The one call is the set-up's own, so the template was refused before the plugin was asked for
  // a layout.
  EXPECT_THAT(plugin_methods(), ElementsAre("describe"));
  // The built-in route of a single apply does not read the plugin templates.
  const json::OrderedValue built_in =
      call("apply_match", args({media() + "/cairn.mkv"}, movie("Cairn")));
  EXPECT_TRUE(built_in.is_object()) << built_in.dump();
}

}  // namespace
}  // namespace quillery::wiring
