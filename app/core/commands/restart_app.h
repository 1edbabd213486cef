// The `restart_app` command: relaunches the application.
#pragma once

#include "app/core/commands/handler.h"

namespace quillery::commands {

// Registers `restart_app` (sync, no arguments, no reply: the process is
// relaunched through AppHandle::relaunch, which waits for file-changing
// commands still running, at most kFileChangingCommandsWaitMs).
void register_restart_app(Registry& registry);

}  // namespace quillery::commands
