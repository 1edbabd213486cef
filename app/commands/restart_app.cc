#include "app/commands/restart_app.h"

#include <cstdlib>

#include "base/log/log.h"

namespace quillery::commands {

void register_restart_app(Registry& registry) {
  registry.add(Command{
      .name = "restart_app",
      .mode = Mode::Sync,
      .run = [](AppHandle& app, const Args&) -> Reply {
        // A move cut short would leave a video without its undo record.
        if (!wait_for_file_changing_commands(kFileChangingCommandsWaitMs)) {
          LOG_WARN("restart_app: file-changing commands still running after {} ms; relaunching",
                   kFileChangingCommandsWaitMs);
        }
        app.relaunch();
        // Invariant: relaunch() ends this process and never returns.
        std::abort();
      },
  });
}

}  // namespace quillery::commands
