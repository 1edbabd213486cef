#include "app/library/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/commands/testing/headless_app.h"
#include "app/library/detection.h"
#include "app/library/local_images.h"
#include "app/library/scan.h"
#include "app/library/test_tree.h"
#include "app/schemes/schemes.h"
#include "tests/timing/deadline.h"

namespace quillery::library {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using testing::TempTree;

class LibraryCommands : public ::testing::Test {
 protected:
  LibraryCommands() {
    register_library_commands(registry_);
    share_local_image_access(app_);
  }
  json::OrderedValue call(std::string_view name, const json::Value& args) {
    return call_command(app_, registry_, name, args);
  }
  std::shared_ptr<local_image::LocalImageAccess> access() {
    return app_.try_state<local_image::LocalImageAccess>();
  }

  HeadlessApp app_;
  commands::Registry registry_;
  TempTree tree_;
};

TEST_F(LibraryCommands, ScanFolderRepliesRowsAndRegistersTaggedArtwork) {
  const std::string video = tree_.write("Film (2001)/Film (2001).mkv");
  tree_.write("Film (2001)/Film (2001).nfo", "<movie><title>Film</title><year>2001</year></movie>");
  const std::string poster = tree_.write("Film (2001)/poster.jpg");
  const std::string fanart = tree_.write("Film (2001)/fanart.png");
  const std::string loose = tree_.write("Other/poster.jpg");
  tree_.write("Other/nothing.mkv");

  json::OrderedValue reply = call("scan_folder", {{"path", tree_.root().string()}});
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_EQ(reply.size(), 2u);
  const json::OrderedValue& tagged = reply[0];
  EXPECT_EQ(tagged["id"], "typed:" + video);
  EXPECT_EQ(tagged["status"], "tagged");
  EXPECT_EQ(tagged["detected_query"].dump(), R"({"kind":"movie","title":"Film","year":2001})");
  EXPECT_EQ(tagged["detected_label"], "Film (2001)");
  EXPECT_TRUE(tagged["picked_id"].is_null());
  EXPECT_EQ(tagged["applied_metadata"]["cover_url"], "local-applied:" + fanart);
  EXPECT_EQ(tagged["applied_metadata"]["poster_url"], "local-applied:" + poster);
  EXPECT_EQ(reply[1]["status"], "error");
  EXPECT_EQ(reply[1]["error"], "Could not extract an identifier from the filename");

  EXPECT_TRUE(access()->allowed(poster));
  EXPECT_TRUE(access()->allowed(fanart));
  EXPECT_FALSE(access()->allowed(loose));

  EXPECT_EQ(call("scan_folder", {{"path", tree_.path("missing")}}), json::OrderedValue::array());
  EXPECT_EQ(call("scan_folder", json::Value::object()),
            "error: invalid args `path` for command `scan_folder`: command scan_folder missing "
            "required key path");
}

// The reply is written as text row by row; it must be the text the JSON
// document of the same rows gives, byte for byte.
TEST_F(LibraryCommands, ScanFolderReplyTextIsTheDocumentsText) {
  using detection::GroupingStrategy;
  auto detection = std::make_shared<detection::DetectionRegistry>(
      detection::DetectionRegistry::from_manifests({
          {"jav",
           {{"code", R"(^([a-z]+-\d+))", "${1}", detection::CanonicalIdNormalize::Upper}},
           GroupingStrategy::CanonicalIdPerFolder,
           std::nullopt},
          {"single",
           {{"clip", R"(^clip_(\w+))", "clip-${1}", std::nullopt}},
           GroupingStrategy::PerFile,
           std::nullopt},
      }));
  app_.manage(detection);
  tree_.write("Film (2001)/Film (2001).mkv", std::string(2048, 'x'));
  tree_.write("Film (2001)/Film (2001).nfo",
              "<movie><title>Film \"quoted\"</title><year>2001</year><genre>A</genre>"
              "<actor><name>B\\C</name></actor><uniqueid type=\"tmdb\">7</uniqueid></movie>");
  tree_.write("Film (2001)/poster.jpg");
  tree_.write("TV/Show/poster.png");
  tree_.write("TV/Show/Season 1/Show.S01E02.mkv");
  tree_.write("TV/Show/Season 1/Show.S01E02.nfo",
              "<episodedetails><title>Pilot</title><season>1</season></episodedetails>");
  tree_.write("A/abc-1 part2.mkv");
  tree_.write("A/abc-1 part1.mkv");
  tree_.write("B/abc-1.mkv");
  tree_.write("C/clip_one.mp4");
  tree_.write("C/odd \"name\"\\\tx (2002).mkv");
  tree_.write("C/Caf\xff (2003).mkv");
  tree_.write("C/nothing.avi");

  auto result = commands::testing::invoke(app_, registry_, "scan_folder",
                                          {{"path", tree_.root().string()}});
  ASSERT_TRUE(result.reply.has_value());
  ASSERT_TRUE(result.reply->ok);
  ASSERT_TRUE(result.reply->value_text.has_value());
  const auto rows = scan::scan_folder(tree_.root().string(), detection.get());
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(*result.reply->value_text, json::write_compact(plugin_api::to_json(rows)));
}

TEST_F(LibraryCommands, CheckSidecarPresenceOnePerPathInByteOrder) {
  const std::string file = tree_.write("b.nfo");
  const std::string dir = tree_.mkdir("a-folder");
  const std::string link = tree_.symlink(file, "c-link.nfo");
  const std::string dangling = tree_.symlink(tree_.path("gone"), "d-dangling.nfo");
  json::Value paths =
      json::Value::array({file, dir, link, dangling, file, "", std::string("x\0y", 3)});
  json::OrderedValue reply = call("check_sidecar_presence", {{"request", {{"paths", paths}}}});
  json::OrderedValue expected = json::OrderedValue::object();
  expected["present"] = json::OrderedValue::object();
  expected["present"][""] = false;
  expected["present"][dir] = false;
  expected["present"][file] = true;
  expected["present"][link] = true;
  expected["present"][dangling] = false;
  expected["present"][std::string("x\0y", 3)] = false;
  EXPECT_EQ(reply.dump(), expected.dump());

  EXPECT_EQ(call("check_sidecar_presence", {{"request", {{"paths", json::Value::array()}}}}).dump(),
            R"({"present":{}})");
  EXPECT_EQ(
      call("check_sidecar_presence", {{"request", json::Value::object()}}),
      "error: invalid args `request` for command `check_sidecar_presence`: missing field `paths`");
}

TEST_F(LibraryCommands, LocalImgSchemeAnswersFromATask) {
  install_localimg_scheme_handler();
  const std::string poster = tree_.write("poster.png", "png!");
  access()->add_exact_image(poster);
  auto request = [&](const std::string& uri) {
    std::promise<schemes::SchemeResponse> answered;
    auto future = answered.get_future();
    schemes::dispatch_scheme_request(
        schemes::kLocalImageScheme, app_, uri,
        [&answered](schemes::SchemeResponse r) { answered.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(quillery::testing::scaled(std::chrono::seconds(20))), std::future_status::ready);
    return future.get();
  };
  schemes::SchemeResponse ok = request("localimg://localhost/?p=" + poster);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.mime, "image/png");
  EXPECT_EQ(ok.body, "png!");
  ASSERT_EQ(ok.headers.size(), 4u);
  EXPECT_EQ(ok.headers[0].first, "Cache-Control");
  EXPECT_EQ(ok.headers[2].first, "ETag");
  EXPECT_EQ(ok.headers[3], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));

  schemes::SchemeResponse refused = request("localimg://localhost/?p=" + tree_.write("other.png"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.mime, "");
  EXPECT_TRUE(refused.headers.empty());
  EXPECT_EQ(refused.body, "path not in allowlist");
}

}  // namespace
}  // namespace quillery::library
