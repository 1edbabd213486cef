// How the web view paints: through the GPU, or on the CPU where the system's
// GL can only be a software rasteriser.
//
// WebKit paints the page's tiles and composites them through GL. Where no
// GPU can be reached (a virtual machine, a remote or virtual X server, a
// container without /dev/dri), Mesa answers with a software rasteriser, which
// compiles every shader program on the CPU the first time it is used: the
// first frame of the page then waits for each kind of box, border and path
// the page draws to be compiled, twice over (each painting thread has its
// own GL context). There the tiles are painted on the CPU instead, which
// compiles nothing; they are still composited through GL, so scrolling and
// animations stay on the compositor's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quillery::shell {

enum class Painting {
  // The engine's own choice: tiles painted through the GPU.
  EngineDefault,
  // Tiles painted on the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1), composited
  // through GL as before.
  Cpu,
};

using EnvLookup = std::function<std::optional<std::string_view>(const char* name)>;

// Decides from the environment and the device folder (/dev):
// - the engine's own compositing and painting variables
//   (WEBKIT_DISABLE_COMPOSITING_MODE, WEBKIT_FORCE_COMPOSITING_MODE,
//   WEBKIT_SKIA_ENABLE_CPU_RENDERING), when set, are the user's choice and
//   leave the engine's default in place, which honours them;
// - LIBGL_ALWAYS_SOFTWARE set to a true value asks Mesa for its software
//   rasteriser: CPU;
// - a GPU is within reach when this user can open a render node
//   (dri/renderD*) or the NVIDIA driver's control device (nvidiactl) is
//   there: the engine's default; otherwise CPU.
[[nodiscard]] Painting choose_painting(const EnvLookup& env, const std::filesystem::path& dev);

// Makes the choice for this process and the web processes it starts, which
// read it from the environment. It sets an environment variable, so it must
// run before any other thread of the process starts.
Painting choose_painting_for_this_process();

// This process's environment as it was started, for a relaunch: `environ`
// without the variable choose_painting_for_this_process set, if it set one
// (the new instance makes its own choice). Null-terminated; the pointers are
// `environ`'s own.
std::vector<char*> environment_as_started();

}  // namespace quillery::shell
