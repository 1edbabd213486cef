// A path that holds a NUL byte reaches the C library cut short, so a command
// given "<video>.mkv\0.json" would act on the video itself, and a relative
// path resolves against the process's working folder. Every path-taking
// command must refuse such a path and leave the tree alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/main/wiring/wiring.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::wiring {
namespace {

namespace ct = commands::testing;
namespace qt = quillery::testing;

json::Value candidate() {
  json::Value c = json::Value::object();
  c["providerId"] = "tmdb";
  c["providerName"] = "TMDB";
  c["id"] = "603";
  c["title"] = "Cairn";
  c["year"] = 2001;
  c["mediaKind"] = "movie";
  return c;
}

TEST(NulPaths, EveryPathTakingCommandRefusesThemAndChangesNothing) {
  ct::HeadlessApp app;
  setup::setup_app(app, setup_collaborators());
  commands::Registry registry;
  register_all_commands(registry);

  const std::string media = app.data_dir().parent_path().string() + "/media";
  qt::put_file(media + "/cairn.mkv", "the user's video");
  qt::put_file(media + "/cairn.mkv.json", "a neighbour");
  const std::string video = media + "/cairn.mkv";
  const std::string nul_video = video + std::string(1, '\0') + ".json";
  const std::string nul_dir = media + std::string(1, '\0') + "/elsewhere";

  auto with = [](std::initializer_list<std::pair<const char*, json::Value>> fields) {
    json::Value a = json::Value::object();
    for (const auto& [k, v] : fields) a[k] = v;
    return a;
  };
  // The scan never fails: a folder it cannot read gives an empty list, and
  // the cut path would have listed the media folder.
  enum class Expect { Error, EmptyList };
  struct Case {
    const char* command;
    json::Value args;
    Expect expect = Expect::Error;
  };
  const std::vector<Case> cases = {
      {"export_diagnostics", with({{"destPath", nul_video}})},
      {"apply_match", with({{"srcPaths", json::Value::array({nul_video})},
                            {"outDir", nullptr},
                            {"candidate", candidate()}})},
      {"apply_match", with({{"srcPaths", json::Value::array({video})},
                            {"outDir", nul_dir},
                            {"candidate", candidate()}})},
      {"export_diagnostics", with({{"destPath", "report.zip"}})},
      {"apply_match", with({{"srcPaths", json::Value::array({video})},
                            {"outDir", "media/elsewhere"},
                            {"candidate", candidate()}})},
      {"apply_manual_metadata",
       with({{"srcPaths", json::Value::array({nul_video})}, {"candidate", candidate()}})},
      {"scan_folder", with({{"path", nul_dir}}), Expect::EmptyList},
      {"set_media_folder", with({{"kindId", "movie"}, {"path", nul_dir}})},
      {"prepare_plugin_install_from_file", with({{"filePath", nul_video}})},
  };

  // The journal's folder is made on first use by any command that reads it.
  ASSERT_TRUE(fs::create_directories(app.data_dir().string() + "/undo"));
  const std::vector<std::string> roots = {media, app.data_dir().string()};
  for (const Case& c : cases) {
    ASSERT_NE(registry.find(c.command), nullptr) << c.command;
    const auto before = qt::snapshot_tree(roots);
    const json::OrderedValue reply = ct::call_command(app, registry, c.command, c.args);
    const std::string text = reply.is_string() ? reply.get<std::string>() : reply.dump();
    if (c.expect == Expect::Error) {
      EXPECT_TRUE(text.starts_with("error: ")) << c.command << " replied " << text;
    } else {
      EXPECT_EQ(text, "[]") << c.command;
    }
    EXPECT_EQ(qt::describe_tree_diff(before, qt::snapshot_tree(roots)), "")
        << c.command << " changed the tree; it replied " << text;
  }
  EXPECT_EQ(qt::file_contents(video), "the user's video");
  EXPECT_EQ(qt::file_contents(media + "/cairn.mkv.json"), "a neighbour");
}

}  // namespace
}  // namespace quillery::wiring
