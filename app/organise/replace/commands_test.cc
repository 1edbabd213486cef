/*
 * Drives both Replace commands through a headless app rather than calling the planner directly.
 * The fixture puts one video on disk and registers the two services, args() builds the JSON
 * arguments, and call() runs a command by name and hands back its result. The success test
 * previews and then applies the same arguments and reads the written NFO back. Failures come back
 * as a JSON string starting with "error: ", so the refusal test compares results with plain text.
 */
#include "app/organise/replace/commands.h"

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/test_provider.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::replace {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::put_file;

// Built on first use, shared by the tests and kept until the process ends, so command pointers
// taken from it stay valid.
commands::Registry& replace_registry() {
  static commands::Registry* registry = [] {
    auto* r = new commands::Registry();
    register_replace_commands(*r);
    return r;
  }();
  return *registry;
}

class ReplaceCommands : public ::testing::Test {
 protected:
  // The commands look up the provider by id, so this has to run before the first call; with only
  // the test provider registered, an id such as "nobody" is refused.
  void SetUp() override {
    app_.manage(std::make_shared<providers::ProviderRegistry>(
        std::vector<plugin_api::provider::SharedProvider>{
            std::make_shared<testing::TestProvider>()}));
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    put_file(video_, "video");
  }
  // A complete candidate. The empty cover_url and the absent poster_url leave no image URL for the
  // gate to check. The null profileId stands for the default profile, and no policy is given.
  json::Value args(std::string provider = "fake") const {
    json::Value c = json::Value::object();
    c["id"] = "fake:1";
    c["provider_id"] = provider;
    c["provider_name"] = "Fake";
    c["external_id"] = "1";
    c["title"] = "Film";
    c["year"] = 2020;
    c["media_kind"] = "movie";
    c["cover_url"] = "";
    for (const char* key : {"premiered", "runtime", "director", "studio", "maker", "label"}) {
      c[key] = "";
    }
    for (const char* key : {"actors", "tags", "sample_urls"}) c[key] = json::Value::array();
    c["confidence"] = 1;
    c["poster_hue"] = 0;
    json::Value a = json::Value::object();
    // Exactly one path: two would be refused as a multi-part item.
    a["srcPaths"] = json::Value::array({video_});
    a["candidate"] = c;
    a["profileId"] = nullptr;
    return a;
  }
  json::OrderedValue call(std::string_view name, const json::Value& a) {
    return call_command(app_, replace_registry(), name, a);
  }

  // Declared first because folder_ is built from app_ and video_ from folder_; members are
  // initialised in this order.
  HeadlessApp app_;
  std::string folder_ = app_.data_dir().string() + "/lib/Movies/Film (2020)";
  std::string video_ = folder_ + "/Film (2020).mkv";
};

TEST(ReplaceCommandsRegistry, BothAsyncAndOnlyTheApplyChangesFiles) {
  const commands::Command* preview = replace_registry().find("preview_replace_sidecars");
  const commands::Command* apply = replace_registry().find("apply_replace_sidecars");
  ASSERT_TRUE(preview && apply);
  EXPECT_EQ(preview->mode, commands::Mode::Async);
  EXPECT_EQ(apply->mode, commands::Mode::Async);
  EXPECT_FALSE(preview->changes_files);
  EXPECT_TRUE(apply->changes_files);
}

TEST_F(ReplaceCommands, PreviewThenApplyInTheDefaultProfile) {
  const json::OrderedValue plan = call("preview_replace_sidecars", args());
  EXPECT_EQ(plan["gate"]["kind"], "allowed") << plan.dump();
  EXPECT_EQ(plan["effective_targets"], json::OrderedValue::array({folder_ + "/Film (2020).nfo"}));
  EXPECT_EQ(plan["ownership_unavailable"], false);

  const json::OrderedValue report = call("apply_replace_sidecars", args());
  // Comparing the compact text also pins the order of the keys, which a comparison by key would
  // miss.
  EXPECT_EQ(json::write_compact(report),
            R"({"overwritten":[")" + folder_ +
                R"(/Film (2020).nfo"],"removed_stale_sidecars":[],"field_outcomes":null})");
  EXPECT_NE(file_contents(folder_ + "/Film (2020).nfo").find("<title>Film</title>"),
            std::string::npos);
}

TEST_F(ReplaceCommands, Refusals) {
  EXPECT_EQ(call("preview_replace_sidecars", args("nobody")), "error: unknown provider: nobody");
  EXPECT_EQ(call("apply_replace_sidecars", args("nobody")), "error: unknown provider: nobody");
  json::Value profile = args();
  profile["profileId"] = "no-such";
  EXPECT_EQ(call("apply_replace_sidecars", profile), "error: unknown output profile: no-such");
  json::Value policy = args();
  // A mode without images cannot be parsed as a policy. The start of the message and the missing
  // field are checked apart, so the wording between them is free to change.
  policy["policy"] = {{"mode", "fill_missing_only"}};
  const std::string text = call("preview_replace_sidecars", policy).get<std::string>();
  EXPECT_TRUE(
      text.starts_with("error: invalid args `policy` for command `preview_replace_sidecars`"))
      << text;
  EXPECT_NE(text.find("missing field `images`"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillery::replace
