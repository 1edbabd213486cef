// The one place where every module's commands are registered.
#pragma once

#include "app/core/commands/handler.h"
#include "app/main/setup/setup.h"

namespace quillery::wiring {

// Registers every command of the application into `registry`.
void register_all_commands(commands::Registry& registry);

// The set-up's collaborators: the defaults, with each subsystem's real part
// in its entry.
setup::SetupCollaborators setup_collaborators();

// Installs the handlers of the core's URI schemes (before the window runs).
void install_scheme_handlers();

}  // namespace quillery::wiring
