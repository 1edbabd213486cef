/*
 * Checks the painting decision against a table of environments and device folders, one row per
 * rule or exception. Each row's devices are created as files in a temporary folder and its
 * variables are served from a map, so neither the machine's real /dev nor its environment affects
 * the result. A failing row is named by its description in the trace.
 */
#include "app/shell/painting.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::shell {
namespace {

namespace fs = std::filesystem;

// A device folder of the test's own, holding the named entries.
struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<std::string> devices;  // paths under the device folder
  Painting expected;
};

TEST(Painting, CpuOnlyWhereNoGpuIsWithinReachAndTheUserChoseNothing) {
  // Rows with inputs that disagree pin which one wins: an engine variable, even at "0", beats
  // LIBGL_ALWAYS_SOFTWARE, and a true LIBGL_ALWAYS_SOFTWARE beats a render node.
  const Case cases[] = {
      {"no device folder entries", {}, {}, Painting::Cpu},
      {"a render node", {}, {"dri/renderD128"}, Painting::EngineDefault},
      {"only a primary node, no render node", {}, {"dri/card0"}, Painting::Cpu},
      {"the NVIDIA driver's control device", {}, {"nvidiactl"}, Painting::EngineDefault},
      {"Mesa asked for software",
       {{"LIBGL_ALWAYS_SOFTWARE", "1"}},
       {"dri/renderD128"},
       Painting::Cpu},
      {"Mesa's software switch set false",
       {{"LIBGL_ALWAYS_SOFTWARE", "false"}},
       {"dri/renderD128"},
       Painting::EngineDefault},
      {"Mesa's software switch empty",
       {{"LIBGL_ALWAYS_SOFTWARE", ""}},
       {"dri/renderD128"},
       Painting::EngineDefault},
      {"the user forced compositing",
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       {},
       Painting::EngineDefault},
      {"the user turned compositing off",
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       {},
       Painting::EngineDefault},
      {"the user chose CPU painting under compositing",
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
       {},
       Painting::EngineDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quillery::testing::ScopedTempDir tmp{"quillery-painting"};
    const fs::path dev = tmp.dir();
    for (const std::string& device : c.devices) {
      fs::create_directories((dev / device).parent_path());
      // An ordinary file will do as a device, because the decision looks at its name, access
      // rights or existence and not at its type.
      std::ofstream(dev / device).put('\0');
    }
    const EnvLookup env = [&](const char* name) -> std::optional<std::string_view> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      // The view points into the row's own map, which outlives the call that reads it.
      return std::string_view(it->second);
    };
    EXPECT_EQ(choose_painting(env, dev), c.expected);
  }
}

}  // namespace
}  // namespace quillery::shell
