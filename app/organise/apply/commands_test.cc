/*
 * Drives the apply commands by name through a registry and a headless app, against real files in a
 * temporary folder and a cover image from a local server. SetUp puts into the app the states the
 * commands look up: the settings store, the image access and a provider registry. No plugin hosts
 * are among them, so the provider "comics" is refused. Tests compare the reply, the folder tree,
 * the undo records and the emitted events. The quitting state outlives a test, so a test that sets
 * it must clear it again.
 */
#include "app/organise/apply/commands.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/organise/apply/test_provider.h"
#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/images/codec.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/library/local_images.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/core/settings/settings_store.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::apply {
namespace {

namespace qt = quillery::testing;
namespace ct = quillery::commands::testing;
namespace stdfs = std::filesystem;
using plugin_api::DetectedQuery;
using plugin_api::ExternalIdKind;
using plugin_api::MediaKind;
using plugin_api::ProviderResult;
using plugin_api::naming::NamingPlan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The types are written as OrderedValue while arguments are Value; going through the text converts
// one to the other.
json::Value value_of(const json::OrderedValue& v) { return json::parse(v.dump()).value(); }

class ApplyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 40 * 20 * 3 = 2400 samples are encoded to a real JPEG, so the cover the candidates point
    // to can be decoded.
    images::Image image{40, 20, 3, std::vector<std::uint8_t>(40 * 20 * 3, 200)};
    cover_ = images::encode_jpeg(image, 90).value();
    server_.routes().Get("/cover.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(cover_, "image/jpeg");
    });
    ASSERT_TRUE(server_.start());
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage(std::make_shared<local_image::LocalImageAccess>());
    // "tmdb" applies in process. The false given to "comics" makes it the provider that the
    // commands treat as a subprocess plugin.
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<testing::ImageHostProvider>("tmdb", server_.url("/")),
            std::make_shared<testing::ImageHostProvider>("comics", server_.url("/"), false)}));
    register_apply_commands(registry_);
    ::mkdir(media().c_str(), 0755);
  }

  std::string media() const { return tmp_.path("media"); }
  // Must name the folder the commands resolve for this app's journal, or records() would find
  // nothing.
  std::string journal() const { return (app_.data_dir() / "undo").string(); }

  // The year is fixed, so for these movies the title alone decides the destination: "Cairn" goes
  // to Movies/Cairn (2001), and two items with one title collide.
  Candidate movie(std::string title) const {
    Candidate c;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.title = std::move(title);
    c.year = 2001;
    c.media_kind = MediaKind::movie();
    c.cover_url = server_.url("/cover.jpg");
    return c;
  }

  json::Value args(const std::vector<std::string>& srcs, const Candidate& c) const {
    json::Value a = json::Value::object();
    a["srcPaths"] = srcs;
    // null counts as not given, so the output folder is derived from the first source, which the
    // tests keep in media().
    a["outDir"] = nullptr;
    a["candidate"] = value_of(plugin_api::to_json(c));
    return a;
  }

  json::OrderedValue call(std::string_view name, const json::Value& a) {
    return ct::call_command(app_, registry_, name, a);
  }

  // A listing that fails reads as empty, so tests that expect records check how many there are.
  std::vector<journal::UndoRecord> records() const {
    auto r = journal::list_records(journal());
    return r ? *r : std::vector<journal::UndoRecord>{};
  }

  qt::ScopedTempDir tmp_{"apply-cmd"};
  qt::HttpServer server_;
  std::string cover_;
  ct::HeadlessApp app_;
  commands::Registry registry_;
};

TEST_F(ApplyCommandsTest, ApplyMatchMovesJournalsAndAllowsTheArtwork) {
  qt::put_file(media() + "/cairn.mkv", "v");
  const json::OrderedValue reply =
      call("apply_match", args({media() + "/cairn.mkv"}, movie("Cairn")));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  const std::string folder = media() + "/Movies/Cairn (2001)";
  EXPECT_EQ(reply["renamed"], json::OrderedValue::array({folder + "/Cairn (2001).mkv"}));
  // One cover address yields two image files, and the page must be able to load both.
  ASSERT_EQ(reply["images"].size(), 2u);
  auto access = app_.try_state<local_image::LocalImageAccess>();
  for (const auto& image : reply["images"]) {
    EXPECT_TRUE(access->allowed(image.get<std::string>())) << image.dump();
  }
  const auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(reply["record_id"], stored[0].id);
  EXPECT_FALSE(reply.contains("journal_warning"));
}

// Bad input is refused before any file is touched and leaves no record.
TEST_F(ApplyCommandsTest, BadInputIsRefusedUntouched) {
  qt::put_file(media() + "/cairn.mkv", "v");
  ::mkdir((media() + "/a-folder").c_str(), 0755);
  qt::put_file(media() + "/not-a-folder", "x");
  const std::string src = media() + "/cairn.mkv";
  // An in-process provider paired with a plugin's kind: the provider is found, and the refusal
  // comes from the NFO writer.
  Candidate plugin_kind = movie("Cairn");
  plugin_kind.media_kind = MediaKind::custom("comic");
  Candidate unknown = movie("Cairn");
  unknown.provider_id = "nobody";
  Candidate plugin_provider = movie("Cairn");
  plugin_provider.provider_id = "comics";

  json::Value bad_profile = args({src}, movie("Cairn"));
  bad_profile["profileId"] = "nope-first";
  json::Value file_out = args({src}, movie("Cairn"));
  // A plain file where a folder is needed, so creating the output folder fails.
  file_out["outDir"] = media() + "/not-a-folder";
  json::Value wrong_type = args({src}, movie("Cairn"));
  wrong_type["candidate"] = "a title";

  struct Case {
    json::Value args;
    std::string error;  // the whole reply, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {args({src}, unknown), "error: unknown provider: nobody"},
      {bad_profile, "error: unknown output profile: nope-first"},
      {args({src}, plugin_kind),
       "error: host profile NFO writer reached for plugin-declared kind `comic`"},
      {wrong_type, "error: invalid args `candidate` for command `apply_match`: ", true},
      {args({media() + "/gone.mkv"}, movie("Cairn")),
       "error: source file not found: " + media() + "/gone.mkv"},
      {args({media() + "/a-folder"}, movie("Cairn")),
       "error: source is not a file: " + media() + "/a-folder"},
      {args({}, movie("Cairn")), "error: no source paths provided"},
      {file_out, "error: create out dir failed: create directory " + media() +
                     "/not-a-folder: Not a directory"},
      {args({src}, plugin_provider),
       "error: provider `comics` is a subprocess plugin; apply via the async plugin route is "
       "not yet wired. Pick an in-process provider for now."},
  };
  // Taken once and compared after each case, so a change is blamed on the case whose error text is
  // printed.
  const qt::Tree before = qt::snapshot_tree({media()});
  for (const Case& c : cases) {
    const std::string reply = call("apply_match", c.args).get<std::string>();
    if (c.prefix) {
      EXPECT_THAT(reply, ::testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(reply, c.error);
    }
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({media()})), "") << c.error;
  }
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(ApplyCommandsTest, PreviewRepliesThePlanConflictsIncluded) {
  qt::put_file(media() + "/cairn.mkv", "v");
  // The file already at the destination shows up as a conflict inside the plan; the reply is still
  // a plan and not an error.
  qt::put_file(media() + "/Movies/Cairn (2001)/Cairn (2001).mkv", "taken");
  const qt::Tree before = qt::snapshot_tree({media()});
  const json::OrderedValue plan =
      call("preview_apply", args({media() + "/cairn.mkv"}, movie("Cairn")));
  ASSERT_TRUE(plan.is_object()) << plan.dump();
  EXPECT_EQ(plan["base_name"], "Cairn (2001)");
  EXPECT_EQ(plan["conflicts"],
            json::OrderedValue::array({"Destination already exists: " + media() +
                                       "/Movies/Cairn (2001)/Cairn (2001).mkv"}));
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({media()})), "");

  Candidate unknown = movie("Cairn");
  unknown.provider_id = "nobody";
  EXPECT_EQ(call("preview_apply", args({media() + "/cairn.mkv"}, unknown)),
            "error: unknown provider: nobody");
  EXPECT_EQ(call("preview_apply", args({}, movie("Cairn"))), "error: no source paths provided");
}

// Items use snake_case keys where the single commands' arguments use camelCase. The scanned kind
// and the profile are left out, which the reader accepts.
json::Value batch_item(std::string id, const std::vector<std::string>& srcs, const Candidate& c) {
  json::Value item = json::Value::object();
  item["item_id"] = std::move(id);
  item["src_paths"] = srcs;
  item["out_dir"] = nullptr;
  item["candidate"] = value_of(plugin_api::to_json(c));
  return item;
}

TEST_F(ApplyCommandsTest, BatchAppliesEachItemAndReportsProgress) {
  qt::put_file(media() + "/a.mkv", "a");
  qt::put_file(media() + "/c.mkv", "c");
  qt::put_file(media() + "/d.mkv", "d");
  json::Value items = json::Value::array();
  items.push_back(batch_item("1", {media() + "/a.mkv"}, movie("Alder")));
  // No source at all: this item fails and those after it still run.
  items.push_back(batch_item("2", {}, movie("Birch")));
  items.push_back(batch_item("3", {media() + "/c.mkv"}, movie("Cedar")));
  // The same destination as item 3: refused, and d.mkv stays where it is.
  items.push_back(batch_item("4", {media() + "/d.mkv"}, movie("Cedar")));
  json::Value a = json::Value::object();
  a["items"] = items;
  const json::OrderedValue reply = call("apply_batch", a);
  ASSERT_TRUE(reply.is_object()) << reply.dump();

  EXPECT_EQ(reply["succeeded"], 2);
  EXPECT_EQ(reply["failed"], 2);
  const auto& results = reply["items"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["outcome"], "applied");
  // Comparing the text also fixes the order of the keys and shows that a failed item has no
  // report.
  EXPECT_EQ(results[1].dump(),
            R"({"outcome":"failed","item_id":"2","reason":"no source paths provided"})");
  EXPECT_EQ(results[2]["outcome"], "applied");
  EXPECT_EQ(results[3]["outcome"], "failed");
  EXPECT_THAT(results[3]["reason"].get<std::string>(),
              HasSubstr("Another item of this batch already applied to: " + media() +
                        "/Movies/Cedar (2001)/Cedar (2001).mkv"));
  EXPECT_EQ(qt::file_contents(media() + "/d.mkv"), "d");

  std::vector<std::string> progress;
  for (const auto& e : app_.events()) {
    if (e.event == "apply-batch-progress") progress.push_back(e.payload.dump());
  }
  // One event per item, counting failures too, so items 2 and 4 move the count on like the others.
  EXPECT_THAT(progress,
              ElementsAre(R"({"completed":1,"total":4})", R"({"completed":2,"total":4})",
                          R"({"completed":3,"total":4})", R"({"completed":4,"total":4})"));
  const auto stored = records();
  // Only items 1 and 3 were applied, so two records exist, and both carry the batch id of the
  // reply.
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& r : stored) EXPECT_EQ(r.batch_id, reply["batch_id"].get<std::string>());
  EXPECT_THAT(reply["batch_id"].get<std::string>(), ::testing::StartsWith("batch-"));
}

TEST_F(ApplyCommandsTest, BatchSizeLimits) {
  json::Value empty = json::Value::object();
  empty["items"] = json::Value::array();
  // An empty batch is a success with no results, not an error.
  const json::OrderedValue none = call("apply_batch", empty);
  EXPECT_EQ(none["items"].size(), 0u);
  EXPECT_EQ(none["succeeded"], 0);

  json::Value many = json::Value::object();
  many["items"] = json::Value::array();
  for (int i = 0; i < 51; ++i) {
    // None of these files exists; the size is refused before an item is looked at, so that does
    // not matter.
    many["items"].push_back(batch_item(std::to_string(i), {media() + "/x.mkv"}, movie("X")));
  }
  EXPECT_EQ(call("apply_batch", many),
            "error: batch too large: 51 items; maximum is 50 so the entire batch remains "
            "undoable. Split into smaller batches.");
  // The empty batch has no item to report and the oversized one never starts, so neither sends
  // progress.
  for (const auto& e : app_.events()) EXPECT_NE(e.event, "apply-batch-progress");
}

// Quits while the second item of a batch is moving its video.
std::atomic<bool> g_quit_on_b{false};
// Runs just before the rename, which then goes ahead, so the quit lands inside item 2's change.
// The flag is global because the replaced calls below capture nothing.
int quit_on_b(const char* from) {
  if (g_quit_on_b && std::string_view(from).ends_with("/b.mkv")) journal::refuse_new_intents();
  return 0;
}

// A quit during a batch: the item inside its change completes with its
// record, no item begins after the quit, and the reply names those left
// untouched with the quitting refusal.
TEST_F(ApplyCommandsTest, AQuitDuringABatchBeginsNoFurtherItem) {
  for (const char* name : {"a", "b", "c", "d"}) qt::put_file(media() + "/" + name + ".mkv", name);
  json::Value items = json::Value::array();
  items.push_back(batch_item("1", {media() + "/a.mkv"}, movie("Alder")));
  items.push_back(batch_item("2", {media() + "/b.mkv"}, movie("Birch")));
  items.push_back(batch_item("3", {media() + "/c.mkv"}, movie("Cedar")));
  items.push_back(batch_item("4", {media() + "/d.mkv"}, movie("Dogwood")));
  json::Value a = json::Value::object();
  a["items"] = items;
  fs::Syscalls table = fs::default_syscalls();
  // Both renaming calls are hooked, so the quit is raised whichever of them moves the video; each
  // then passes on to the real one.
  table.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    quit_on_b(from);
    return fs::default_syscalls().renameat2(from_dir, from, to_dir, to, flags);
  };
  table.rename = [](const char* from, const char* to) {
    quit_on_b(from);
    return fs::default_syscalls().rename(from, to);
  };
  json::OrderedValue reply;
  {
    // The block keeps the replaced calls to this one command; the checks after it use the real
    // ones.
    fs::ScopedSyscalls seam(table);
    g_quit_on_b = true;
    reply = call("apply_batch", a);
    g_quit_on_b = false;
  }
  // The state is read first and then cleared before the assertion, because a failed ASSERT leaves
  // the test at once and would let the quit reach the tests that follow.
  const bool quit = journal::quitting();
  journal::allow_new_intents_for_tests();
  ASSERT_TRUE(quit);
  // Items 1 and 2 began before the quit; 3 and 4 never began.
  const auto& results = reply["items"];
  ASSERT_EQ(results.size(), 4u) << reply.dump();
  for (int i : {0, 1}) EXPECT_EQ(results[i]["outcome"], "applied") << results[i].dump();
  EXPECT_EQ(reply["succeeded"], 2);
  EXPECT_EQ(reply["failed"], 2);
  for (int i : {2, 3}) {
    // Results count from 0 and item ids from 1, so result 2 belongs to item "3".
    EXPECT_EQ(results[i].dump(),
              fmt::format(R"({{"outcome":"failed","item_id":"{}","reason":"{}"}})", i + 1,
                          journal::kQuittingMessage));
  }
  EXPECT_EQ(qt::file_contents(media() + "/c.mkv"), "c");
  EXPECT_EQ(qt::file_contents(media() + "/d.mkv"), "d");
  EXPECT_FALSE(qt::path_exists(media() + "/Movies/Cedar (2001)"));
  EXPECT_FALSE(qt::path_exists(media() + "/Movies/Dogwood (2001)"));
  const auto stored = records();
  ASSERT_EQ(stored.size(), 2u);
  // The title tells which record is which, so the check does not depend on the order of the list.
  for (const auto& r : stored) {
    ASSERT_EQ(r.video_renames.size(), 1u);
    EXPECT_EQ(qt::file_contents(r.video_renames[0].second),
              r.candidate_title == "Alder" ? "a" : "b");
  }
  std::vector<std::string> progress;
  for (const auto& e : app_.events()) {
    if (e.event == "apply-batch-progress") progress.push_back(e.payload.dump());
  }
  // There is no event with 3: the two items that never began are reported together, taking the
  // count from 2 to 4.
  EXPECT_THAT(progress, ElementsAre(R"({"completed":1,"total":4})", R"({"completed":2,"total":4})",
                                    R"({"completed":4,"total":4})"));
  // No intent is left open, though the quit came in the middle of item 2.
  EXPECT_THAT(journal::list_intents(journal()).value(), IsEmpty());
}

// An apply_match while the application is quitting changes nothing.
TEST_F(ApplyCommandsTest, ApplyMatchWhileQuittingChangesNothing) {
  qt::put_file(media() + "/cairn.mkv", "v");
  // Covers the whole temporary folder, so a stray file beside media() would show as well.
  const qt::Tree before = qt::snapshot_tree({tmp_.dir()});
  journal::refuse_new_intents();
  const json::OrderedValue reply =
      call("apply_match", args({media() + "/cairn.mkv"}, movie("Cairn")));
  // Cleared right after the call, before the checks, as the state is shared by the whole process.
  journal::allow_new_intents_for_tests();
  EXPECT_EQ(reply, "error: " + std::string(journal::kQuittingMessage));
  EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree({tmp_.dir()})), "");
}

}  // namespace
}  // namespace quillery::apply
