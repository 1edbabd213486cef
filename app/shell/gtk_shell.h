// The desktop shell on GTK 3 and WebKitGTK: the one window, its web view
// showing the embedded page from the app scheme, the page bridge (commands,
// events, dialogs, the opener), the core's URI schemes and relaunch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/shell/app_context.h"

namespace quillery::shell {

struct ShellOptions {
  // The command line, kept for relaunch.
  std::vector<std::string> argv;
  // Let a WebDriver session drive the window (automation builds only).
  bool automation = false;
  // No GPU within reach: the page's tiles are painted on the CPU (painting.h).
  bool paints_on_cpu = false;
};

// Creates the window from the context, starts loading the page, runs `setup`
// on the main thread, then runs the GTK main loop until the window is closed.
// Then waits for file-changing commands still running (bounded), stops the
// plugins (prepare_to_end) and ends the process with status 0
// (end_process). Returns only when no display can be opened, with a
// non-zero status.
int run_gtk_shell(const AppContext& context, const ShellOptions& options,
                  const std::function<void(commands::AppHandle&)>& setup);

}  // namespace quillery::shell
