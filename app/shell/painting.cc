/*
 * Decides whether the web view paints on the CPU or by the engine's default, passes that choice on
 * through an environment variable, and can leave the variable out again when the environment is
 * listed for a relaunch. Setting the variable also raises a flag, which the later listing reads to
 * tell a variable set here from an inherited one. The decision itself reads no global state
 * directly: it works on a lookup function and a device folder, for which the process-wide wrapper
 * supplies getenv and /dev.
 */
#include "app/shell/painting.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quillery::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether this process set kCpuPainting itself.
std::atomic<bool> set_here{false};

// Mesa's reading of a boolean variable: anything but these is true.
bool mesa_true(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The comparison is made in lower case, so "False" and "NO" are false, while "off" is true
  // because it is not in the list.
  constexpr std::array<std::string_view, 6> kFalse{"", "0", "n", "no", "f", "false"};
  return std::find(kFalse.begin(), kFalse.end(), lower) == kFalse.end();
}

// A render node this user can open for reading and writing, as Mesa opens it.
bool render_node_reachable(const fs::path& dri) {
  std::error_code ec;
  fs::directory_iterator it(dri, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    // Both rights are needed: a node this user may only read is passed over and the search goes
    // on.
    if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

Painting choose_painting(const EnvLookup& env, const fs::path& dev) {
  for (const char* name :
       {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE", kCpuPainting}) {
    // Presence counts, not the value: a variable set to "0" or to nothing still ends the decision
    // here.
    if (env(name)) return Painting::EngineDefault;
  }
  if (auto software = env("LIBGL_ALWAYS_SOFTWARE"); software && mesa_true(*software)) {
    return Painting::Cpu;
  }
  std::error_code ec;
  if (render_node_reachable(dev / "dri") || fs::exists(dev / "nvidiactl", ec)) {
    return Painting::EngineDefault;
  }
  return Painting::Cpu;
}

Painting choose_painting_for_this_process() {
  const Painting painting = choose_painting(
      [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string_view(v);
      },
      "/dev");
  // Cpu is returned only when the lookup found the variable unset, so setenv adds it even though
  // it is told not to overwrite.
  if (painting == Painting::Cpu) {
    ::setenv(kCpuPainting, "1", 0);
    set_here.store(true);
  }
  return painting;
}

std::vector<char*> environment_as_started() {
  std::vector<char*> env;
  const std::string ours = std::string(kCpuPainting) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // The "=" in the prefix keeps variables whose longer names merely begin the same way.
    if (set_here.load() && std::string_view(*e).starts_with(ours)) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace quillery::shell
