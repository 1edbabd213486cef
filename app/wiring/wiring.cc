#include "app/wiring/wiring.h"

#include "app/commands/restart_app.h"
#include "app/profiles/commands.h"

namespace quillery::wiring {

void register_all_commands(commands::Registry& registry) {
  commands::register_restart_app(registry);
  profiles::register_profile_commands(registry);
}

}  // namespace quillery::wiring
