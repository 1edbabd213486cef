/*
 * Tests the hand edit end to end by calling the registered command in a headless app, with a test
 * provider and a local HTTP server that serves one cover and notes each requested path. The
 * fixture creates a film folder holding a dummy video; a test adds sidecars, sends the JSON
 * arguments and then checks the reply, files, requests, undo records and audit log. Most checks
 * turn on whether an NFO was there first, since that decides between a full set with a record and
 * a patch without one. The last test repeats an edit under injected file faults.
 */
#include "app/organise/manual_edit/manual_edit.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/images/codec.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::manual_edit {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::path_exists;
using quillery::testing::put_file;

// Plot and rating both differ from those of candidate(), so one edit shows which field is patched
// and which is left alone.
constexpr std::string_view kNfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<movie>\n  <title>Film</title>\n  "
    "<plot>Old plot.</plot>\n  <mpaa>PG</mpaa>\n  <year>2020</year>\n</movie>\n";

commands::Registry& edit_registry() {
  // Made on first use and never deleted, so no static destructor can take it away from code that
  // still runs at exit.
  static commands::Registry* registry = [] {
    auto* r = new commands::Registry();
    register_manual_edit_commands(*r);
    return r;
  }();
  return *registry;
}

// Splits at newlines without adding an empty last line: for "a\nb\n" the cuts are at 1 and 3,
// start ends at 4, the size, and the result is "a", "b". A last line without a newline is kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class ManualEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLERY_AUDIT_LOG", "1", 1);
    // Filled before the server starts, because the handler reads cover_ without taking the lock.
    cover_ = replace::testing::generated_jpeg(160, 90);
    // The pattern matches every path, so an unexpected fetch is noted as well as answered with
    // 404.
    server_.routes().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req.path);
      if (req.path == "/cover.jpg") {
        res.set_content(cover_, "image/jpeg");
      } else {
        res.status = 404;
      }
    });
    ASSERT_TRUE(server_.start());
    provider_ = std::make_shared<replace::testing::TestProvider>(server_.url("/"));
    // The command looks up the provider registry and the settings store in the app, so both have
    // to be in place before the first edit.
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{provider_}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    put_file(video_, "video");
    // Fixes the mode of new files whatever the caller's umask is. The umask belongs to the whole
    // process, so TearDown puts the old one back.
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    ::unsetenv("QUILLERY_AUDIT_LOG");
  }

  json::Value candidate(std::string kind = "movie") const {
    json::Value c = json::Value::object();
    c["id"] = "fake:1";
    c["provider_id"] = "fake";
    c["provider_name"] = "Fake";
    c["external_id"] = "1";
    c["title"] = "Film";
    c["year"] = 2020;
    if (kind == "movie") {
      c["media_kind"] = "movie";
    } else {
      // The nested braces make an object, for "jav" {"custom":{"kind_id":"jav"}}; a built-in kind
      // is a bare string instead.
      c["media_kind"] = {{"custom", {{"kind_id", kind}}}};
    }
    // Points at the local server, so an attempt to fetch the cover shows up in requests_. No
    // poster_url is set, hence has_poster_url is false in the audit log.
    c["cover_url"] = server_.url("/cover.jpg");
    c["plot"] = "Edited plot.";
    c["mpaa_rating"] = "R";
    for (const char* key : {"premiered", "runtime", "director", "studio", "maker", "label"}) {
      c[key] = "";
    }
    for (const char* key : {"actors", "tags", "sample_urls"}) c[key] = json::Value::array();
    c["confidence"] = 1;
    c["poster_hue"] = 0;
    return c;
  }
  json::Value args(json::Value c) const {
    json::Value a = json::Value::object();
    a["srcPaths"] = json::Value::array({video_});
    a["candidate"] = std::move(c);
    a["profileId"] = nullptr;
    a["scannedKindId"] = "movie";
    return a;
  }
  // Success comes back as an object and a refusal as a string starting with "error: ", so the type
  // alone tells them apart.
  json::OrderedValue edit(const json::Value& a) {
    return call_command(app_, edit_registry(), "apply_manual_metadata", a);
  }
  // Returns a copy made under the lock, since the server's handler may be adding to the list at
  // the same time.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<journal::UndoRecord> records() {
    std::vector<journal::UndoRecord> out;
    auto dir = journal::resolve_journal_dir(app_);
    if (!dir) return out;
    auto listed = journal::list_records(*dir);
    if (listed) out = std::move(*listed);
    return out;
  }
  // Turns each log line into the event name, a space and its details as compact JSON, so a test
  // can compare a whole entry as one string.
  std::vector<std::string> audit_events() {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(file_contents(app_.data_dir() / "audit.log"))) {
      auto value = json::parse(line);
      if (value)
        out.push_back((*value)["event"].get<std::string>() + " " +
                      json::write_compact((*value)["details"]));
    }
    return out;
  }
  std::string lib(std::string_view name) const { return folder_ + "/" + std::string(name); }

  HeadlessApp app_;
  // Built from app_, and video_ from this, so the three have to stay declared in this order. Tests
  // may change both paths later; lib() and args() read them at each call.
  std::string folder_ = app_.data_dir().string() + "/lib/Movies/Film (2020)";
  std::string video_ = folder_ + "/Film (2020).mkv";
  quillery::testing::HttpServer server_;
  std::shared_ptr<replace::testing::TestProvider> provider_;
  std::string cover_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  mode_t umask_ = 0;
};

TEST_F(ManualEdit, WithoutAnNfoTheFullSetIsWrittenAroundTheUsersArtwork) {
  // The user's own poster at the layout's poster name: the edit writes the
  // NFO and the missing fanart, never replaces the poster, and its record
  // claims only what it wrote, so undoing the edit keeps the poster too.
  const std::string user_poster = lib("poster.jpg");
  // Mode 0600 differs from the 0644 a new file normally gets under umask 022, so a poster that was
  // written anew would show even with the same bytes.
  put_file(user_poster, "user poster", 0600);
  const json::OrderedValue reply = edit(args(candidate()));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  const std::vector<std::string> written = reply["overwritten"].get<std::vector<std::string>>();
  // Despite its name, "overwritten" lists files that did not exist before. The poster is missing
  // from it because the run left it alone.
  EXPECT_EQ(written, (std::vector<std::string>{lib("Film (2020).nfo"), lib("fanart.jpg")}))
      << reply.dump();
  EXPECT_EQ(file_contents(user_poster), "user poster");
  struct stat st {};
  ASSERT_EQ(::lstat(user_poster.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(file_contents(lib("fanart.jpg")), cover_);
  EXPECT_EQ(reply["removed_stale_sidecars"], json::OrderedValue::array());
  // One request is enough: the fanart is the cover byte for byte, and the poster needs no
  // download.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/cover.jpg"}));
  const std::vector<std::string> created = written;

  const auto list = records();
  ASSERT_EQ(list.size(), 1u);
  const journal::UndoRecord& record = list.front();
  EXPECT_EQ(record.provider_id, "manual");
  EXPECT_EQ(record.provider_name, "Manual edit");
  EXPECT_EQ(record.candidate_title, "Film");
  // The edit works in place, so the record has no renamed video and no new folder to take back.
  EXPECT_TRUE(record.video_renames.empty());
  EXPECT_TRUE(record.created_dirs.empty());
  EXPECT_EQ(record.scanned_kind_id, std::optional<std::string>("movie"));
  EXPECT_EQ(record.sidecars, created);
  ASSERT_FALSE(created.empty());

  auto undone = journal::undo_with_options(*journal::resolve_journal_dir(app_), record, {}, {});
  ASSERT_TRUE(undone) << undone.error().chain();
  // Undo removes the two listed files. The poster was never in the record and so survives.
  EXPECT_TRUE(undone->fully_undone);
  for (const std::string& p : created) EXPECT_FALSE(path_exists(p)) << p;
  EXPECT_EQ(file_contents(user_poster), "user poster");
  EXPECT_TRUE(path_exists(video_));

  const auto events = audit_events();
  ASSERT_EQ(events.size(), 2u);
  // The keys come out in alphabetical order, not in the order the handler sets them:
  // src_path_count is set first and stands last.
  EXPECT_EQ(
      events[0],
      R"(apply_manual_metadata.start {"has_cover_url":true,"has_poster_url":false,)"
      R"("media_kind":"movie","profile_id":null,"provider_id":"fake","scanned_kind_id":"movie","src_path_count":1})");
  EXPECT_TRUE(events[1].starts_with("apply_manual_metadata.success {\"overwritten\":["))
      << events[1];
}

TEST_F(ManualEdit, AnExistingNfoIsPatchedFieldByFieldAndNoArtworkIsFetched) {
  put_file(lib("Film (2020).nfo"), kNfo);
  put_file(lib("Film (2020)-poster.jpg"), "user poster");
  const json::OrderedValue reply = edit(args(candidate()));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["overwritten"], json::OrderedValue::array({lib("Film (2020).nfo")}));
  // Outcomes per field show that the NFO was patched under the selected-fields policy.
  EXPECT_TRUE(reply["field_outcomes"].is_object()) << reply.dump();
  // The candidate does carry a cover URL, so an empty list proves that the policy held the fetch
  // back.
  EXPECT_TRUE(requests().empty());
  const std::string nfo = file_contents(lib("Film (2020).nfo"));
  EXPECT_NE(nfo.find("<plot>Edited plot.</plot>"), std::string::npos) << nfo;
  // The candidate says R, but the rating is not among all_text_fields(), so PG stays.
  EXPECT_NE(nfo.find("<mpaa>PG</mpaa>"), std::string::npos) << nfo;
  EXPECT_EQ(file_contents(lib("Film (2020)-poster.jpg")), "user poster");
  EXPECT_TRUE(records().empty());
}

TEST_F(ManualEdit, APluginKindWithAnNfoKeepsItsArtwork) {
  put_file(lib("Film (2020).nfo"), "<movie><title>Film</title></movie>");
  put_file(lib("Film (2020)-poster.jpg"), "user poster");
  put_file(lib("Film (2020)-fanart.jpg"), "user fanart");
  // The plugin renders the NFO; the artwork is neither fetched nor touched.
  const std::string rendered = "<movie><title>Edited</title></movie>";
  provider_->nfo_answer = replace::testing::Bytes(rendered.begin(), rendered.end());
  // Taken with the original NFO in place. The first edit changes that file and the test then puts
  // the same text back, so after the refused edit the tree has to match this snapshot again.
  const auto before = quillery::testing::snapshot_tree({folder_});
  const json::OrderedValue reply = edit(args(candidate("jav")));
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply["overwritten"], json::OrderedValue::array({lib("Film (2020).nfo")}));
  EXPECT_EQ(file_contents(lib("Film (2020).nfo")), rendered);
  EXPECT_EQ(file_contents(lib("Film (2020)-poster.jpg")), "user poster");
  EXPECT_EQ(file_contents(lib("Film (2020)-fanart.jpg")), "user fanart");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(records().empty());
  // The plugin was told that no image is written beside its NFO.
  ASSERT_TRUE(provider_->seen_context);
  EXPECT_EQ(provider_->seen_context->nfo_filename, "Film (2020).nfo");

  // A plugin that renders nothing refuses the edit and changes nothing.
  put_file(lib("Film (2020).nfo"), "<movie><title>Film</title></movie>");
  provider_->nfo_answer.reset();
  const json::OrderedValue refused = edit(args(candidate("jav")));
  EXPECT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({folder_})),
      "");
  const auto events = audit_events();
  // Two edits with two entries each: start and success, then start and error.
  ASSERT_EQ(events.size(), 4u);
  // True although the edit fetched nothing: the start entry describes the candidate as received,
  // before its image URLs are cleared.
  EXPECT_NE(events[0].find(R"("has_cover_url":true)"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("media_kind":{"custom":{"kind_id":"jav"}})"), std::string::npos);
  EXPECT_TRUE(events[1].starts_with("apply_manual_metadata.success ")) << events[1];
  // "error: " is 7 characters long, so substr(7) leaves the bare message, which is what the log
  // holds.
  EXPECT_EQ(events[3], R"(apply_manual_metadata.error {"error":")" +
                           refused.get<std::string>().substr(7) + "\"}");
}

TEST_F(ManualEdit, RefusalsComeBeforeAnyChange) {
  // Only existence decides whether an item has an NFO, so this broken file selects the patching
  // policy, and the plan's gate then refuses it. Of the cases below only the fourth gets that far.
  put_file(lib("Film (2020).nfo"), "not xml at all");
  json::Value no_title = candidate();
  no_title["title"] = "";
  json::Value two = args(candidate());
  // The same path twice still counts as two, since duplicates are not merged.
  two["srcPaths"] = json::Value::array({video_, video_});
  json::Value missing = args(candidate());
  missing["srcPaths"] = json::Value::array({lib("Gone.mkv")});
  json::Value nobody = candidate();
  nobody["provider_id"] = "nobody";
  struct Case {
    json::Value args;
    std::string reply;
  };
  // The unknown provider has to stay last, because the check at the end looks at the last audit
  // entry.
  const Case cases[] = {
      {args(no_title), "error: manual edit blocked: title is required"},
      {two, "error: manual edit blocked: expected exactly one source video, got 2"},
      {missing, "error: manual edit blocked: source video missing (" + lib("Gone.mkv") + ")"},
      {args(candidate()),
       "error: manual edit blocked: On-disk NFO is missing or cannot be parsed; reopen Compare "
       "to refresh."},
      {args(nobody), "error: unknown provider: nobody"},
  };
  const auto before = quillery::testing::snapshot_tree({folder_});
  for (const Case& test : cases) EXPECT_EQ(edit(test.args), test.reply);
  EXPECT_EQ(
      quillery::testing::describe_tree_diff(before, quillery::testing::snapshot_tree({folder_})),
      "");
  // A folder named like the NFO counts as one.
  EXPECT_TRUE(nfo_already_exists(video_));
  ASSERT_TRUE(fs::remove_file(lib("Film (2020).nfo")));
  EXPECT_FALSE(nfo_already_exists(video_));
  // movie.nfo is the second accepted name, tested once the file named after the video is gone.
  ASSERT_TRUE(fs::create_directory(lib("movie.nfo")));
  EXPECT_TRUE(nfo_already_exists(video_));
  // The unknown provider is audited at the start only.
  const auto events = audit_events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with("apply_manual_metadata.start ")) << events.back();
}

// The item on the work disk with the journal, and on a second file system
// with the journal left on the work disk.
TEST_F(ManualEdit, EveryFileFaultLeavesTheTreeAsItWas) {
  ::unsetenv("QUILLERY_AUDIT_LOG");
  // Resolved once, so the journal stays where it is when the film folder moves to the second
  // volume.
  const std::string journal = *journal::resolve_journal_dir(app_);
  quillery::testing::on_one_volume_and_across(
      app_.data_dir().string(), [&](const quillery::testing::SecondVolume* second) {
        SCOPED_TRACE(second ? "across volumes" : "one volume");
        const bool across = second != nullptr;
        // Has to come before the arguments and the prepared files below, which take their paths
        // from folder_ and video_.
        if (across) {
          folder_ = second->dir() + "/lib/Movies/Film (2020)";
          video_ = folder_ + "/Film (2020).mkv";
        }
        quillery::testing::FaultCampaign campaign;
        campaign.roots = {folder_, journal};
        campaign.prepare = [&, journal] {
          // Every run starts from an empty journal, as the first one did.
          quillery::testing::empty_roots({journal});
          // No NFO is put here, so each run takes the longer path: NFO, missing artwork and undo
          // record.
          put_file(video_, "video");
          put_file(lib("Film (2020)-poster.jpg"), "user poster");
        };
        const json::Value a = args(candidate());
        campaign.operation = [&] { return edit(a).is_object(); };
        (void)fs::create_directories(folder_);
        // One run without faults comes first, from the same empty start as the later ones; the
        // tree it leaves is what the campaign gets as expected.
        quillery::testing::empty_roots(campaign.roots);
        campaign.prepare();
        ASSERT_TRUE(campaign.operation());
        // The record's id and time differ per run: compare without the journal.
        campaign.roots = {folder_};
        campaign.expected = quillery::testing::snapshot_tree(campaign.roots);
        const auto report = quillery::testing::run_fault_campaign(campaign);
        EXPECT_TRUE(report.problems.empty()) << report.summary();
        // Guards against an empty success: a campaign in which no fault made an edit fail would
        // report no problems either.
        EXPECT_GT(report.failed_runs, 5);
      });
}

}  // namespace
}  // namespace quillery::manual_edit
