/*
 * Drives the two TV refresh commands by name, with JSON arguments as the page sends them, and
 * checks both the replies and the files on disk. The fixture sets up a headless app holding a test
 * provider and a settings store, a local HTTP server that serves one cover, and two episode videos
 * in a season folder. A successful call replies with an object and a failed one with a string, and
 * the tests tell the outcomes apart by that.
 */
#include "app/organise/replace/tv_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_http/test_server.h"

namespace quillery::replace {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using plugin_api::Candidate;
using plugin_api::MediaKind;
using quillery::testing::file_contents;
using quillery::testing::put_file;

// Built on the first call and kept for the whole run, so the commands are registered once however
// many tests ask for them.
commands::Registry& tv_registry() {
  static commands::Registry* registry = [] {
    auto* r = new commands::Registry();
    register_tv_shared_commands(*r);
    return r;
  }();
  return *registry;
}

class TvSharedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    cover_ = testing::generated_jpeg(120, 60);
    server_.routes().Get("/cover.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(cover_, "image/jpeg");
    });
    // Comes before the provider is made, since the provider is given the running server's URL.
    ASSERT_TRUE(server_.start());
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<testing::TestProvider>(server_.url("/"))}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    // A fixed umask keeps the modes of files made here independent of the caller's shell; TearDown
    // puts the old one back.
    umask_ = ::umask(022);
    put_file(e1_, "video 1");
    put_file(e2_, "video 2");
  }
  void TearDown() override { ::umask(umask_); }

  // Builds one element of "items". The candidate goes through its own JSON text and back, so the
  // command decodes what the plugin API really writes.
  json::Value item(const std::string& video, std::uint8_t number, std::string cover) const {
    Candidate c;
    c.id = "fake:show";
    c.provider_id = "fake";
    c.provider_name = "Fake";
    c.title = "Episode";
    c.media_kind = MediaKind::tv_episode();
    c.show_title = std::string("Show");
    c.season = 1;
    c.episode = number;
    c.cover_url = std::move(cover);
    json::Value v = json::Value::object();
    v["src_paths"] = json::Value::array({video});
    v["candidate"] = json::parse(plugin_api::to_json(c).dump()).value();
    return v;
  }
  // Both episodes in the layout that writes tvshow.nfo above the season
  // folder and season.nfo inside it.
  json::Value args(std::string cover = "") const {
    // With the default empty cover no artwork can be planned and only the two NFO files remain as
    // targets.
    json::Value a = json::Value::object();
    a["items"] = json::Value::array({item(e1_, 1, cover), item(e2_, 2, cover)});
    a["profileId"] = "jellyfin-first";
    return a;
  }
  json::OrderedValue call(std::string_view name, const json::Value& a) {
    return call_command(app_, tv_registry(), name, a);
  }
  std::string lib(std::string_view name) const {
    return app_.data_dir().string() + "/lib/Show/" + std::string(name);
  }

  // Must stay above e1_ and e2_: their initialisers call lib(), which reads the app's data folder,
  // and members are initialised in declaration order.
  HeadlessApp app_;
  std::string e1_ = lib("Season 01/Show - S01E01.mkv");
  std::string e2_ = lib("Season 01/Show - S01E02.mkv");
  quillery::testing::HttpServer server_;
  std::string cover_;
  mode_t umask_ = 0;
};

TEST_F(TvSharedCommands, PreviewThenApplyBesideTheRealVideos) {
  const commands::Command* preview = tv_registry().find("preview_tv_shared_sidecars");
  const commands::Command* apply = tv_registry().find("apply_tv_shared_sidecars");
  ASSERT_TRUE(preview && apply);
  EXPECT_FALSE(preview->changes_files);
  EXPECT_TRUE(apply->changes_files);

  // Both episodes lead to the same six paths, so each is listed once. The season folder's files
  // come first because "S" sorts before the lowercase names.
  const std::vector<std::string> expected{lib("Season 01/fanart.jpg"), lib("Season 01/poster.jpg"),
                                          lib("Season 01/season.nfo"), lib("fanart.jpg"),
                                          lib("poster.jpg"),           lib("tvshow.nfo")};
  const json::OrderedValue plan =
      call("preview_tv_shared_sidecars", args(server_.url("/cover.jpg")));
  ASSERT_TRUE(plan.is_object()) << plan.dump();
  EXPECT_EQ(plan["targets"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(plan["profile_name"], "Jellyfin-first");
  // Planning must not have created the file it lists.
  EXPECT_FALSE(quillery::testing::path_exists(lib("tvshow.nfo")));

  put_file(lib("tvshow.nfo"), "an old show nfo");
  const json::OrderedValue report =
      call("apply_tv_shared_sidecars", args(server_.url("/cover.jpg")));
  ASSERT_TRUE(report.is_object()) << report.dump();
  // The list holds the files written, not just those replaced: only tvshow.nfo was there before
  // the call.
  EXPECT_EQ(report["overwritten"].get<std::vector<std::string>>(), expected);
  EXPECT_NE(file_contents(lib("tvshow.nfo")).find("<title>Show</title>"), std::string::npos);
  EXPECT_NE(file_contents(lib("Season 01/season.nfo")).find("<season>"), std::string::npos);
  // Fanart is the downloaded cover byte for byte, unlike the posters, which are cut from it.
  EXPECT_EQ(file_contents(lib("fanart.jpg")), cover_);
  EXPECT_EQ(file_contents(e1_), "video 1");
}

TEST_F(TvSharedCommands, ArgumentErrorsAndRefusalsWriteNothing) {
  put_file(lib("tvshow.nfo"), "an old show nfo");
  const auto before = quillery::testing::snapshot_tree({app_.data_dir().string() + "/lib"});
  json::Value no_items = args();
  no_items.erase("items");
  json::Value bad_item = args();
  bad_item["items"][0]["src_paths"] = "not a list";
  json::Value profile = args();
  profile["profileId"] = "no-such";
  // This case needs a cover, because NFO targets never look up a provider. Changing the first item
  // is enough, since its candidate supplies the shared targets.
  json::Value provider = args(server_.url("/cover.jpg"));
  provider["items"][0]["candidate"]["provider_id"] = "nobody";
  struct Case {
    std::string command;
    json::Value args;
    std::string reply;  // its start
  };
  const Case cases[] = {
      {"preview_tv_shared_sidecars", no_items,
       "error: invalid args `items` for command `preview_tv_shared_sidecars`"},
      {"apply_tv_shared_sidecars", bad_item,
       "error: invalid args `items` for command `apply_tv_shared_sidecars`"},
      {"preview_tv_shared_sidecars", profile, "error: unknown output profile: no-such"},
      {"apply_tv_shared_sidecars", profile, "error: unknown output profile: no-such"},
      {"apply_tv_shared_sidecars", provider, "error: unknown provider: nobody"},
  };
  for (const Case& test : cases) {
    const json::OrderedValue reply = call(test.command, test.args);
    ASSERT_TRUE(reply.is_string()) << test.command << ": " << reply.dump();
    // Only the start is compared, because the decoder may add its own detail after the command
    // name.
    EXPECT_TRUE(reply.get<std::string>().starts_with(test.reply))
        << test.command << ": " << reply.get<std::string>();
  }
  // One comparison after the loop covers all the cases, and the old tvshow.nfo is part of the tree
  // it checks.
  EXPECT_EQ(quillery::testing::describe_tree_diff(
                before, quillery::testing::snapshot_tree({app_.data_dir().string() + "/lib"})),
            "");
}

}  // namespace
}  // namespace quillery::replace
