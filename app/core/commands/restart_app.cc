#include "app/core/commands/restart_app.h"

#include <cstdlib>

namespace quillery::commands {

void register_restart_app(Registry& registry) {
  registry.add(Command{
      .name = "restart_app",
      .mode = Mode::Sync,
      .run = [](AppHandle& app, const Args&) -> Reply {
        // The shell's relaunch waits for file-changing commands still running.
        app.relaunch();
        // Invariant: relaunch() ends this process and never returns.
        std::abort();
      },
  });
}

}  // namespace quillery::commands
