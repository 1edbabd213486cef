/*
 * Passes one borrowed registry to each module's registration function in turn, and keeps no state
 * of its own. A module's commands reach the registry through its call here, so adding a module
 * takes both its header and a line in this function. Nothing is returned, so callers get no count
 * or status back.
 */
#include "app/wiring/wiring.h"

#include "app/commands/kind_template_read.h"
#include "app/commands/restart_app.h"
#include "app/api_keys/api_keys.h"
#include "app/network_commands/network_commands.h"
#include "app/plugin/install.h"
#include "app/preferences/preferences.h"
#include "app/probes/probes.h"
#include "app/profiles/commands.h"
#include "app/apply/diff_command.h"
#include "app/diagnostics/export.h"
#include "app/update/update.h"
#include "app/feedback/feedback.h"

namespace quillery::wiring {

void register_all_commands(commands::Registry& registry) {
  commands::register_restart_app(registry);
  commands::register_kind_template_read(registry);
  profiles::register_profile_commands(registry);
  preferences::register_preference_commands(registry);
  api_keys::register_api_key_commands(registry);
  // The network namespace has two registration functions, and each needs its own call.
  network::register_network_proxy_commands(registry);
  network::register_probe_commands(registry);
  apply_diff::register_diff_command(registry);
  plugin::install::register_installed_plugin_commands(registry);
  diagnostics::register_diagnostics_commands(registry);
  app_update::register_update_commands(registry);
  feedback::register_feedback_commands(registry);
}

}  // namespace quillery::wiring
