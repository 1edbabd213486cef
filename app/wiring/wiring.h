// The one place where every module's commands are registered.
#pragma once

#include "app/commands/handler.h"

namespace quillery::wiring {

// Registers every command of the application into `registry`.
void register_all_commands(commands::Registry& registry);

}  // namespace quillery::wiring
