#include "app/wiring/wiring.h"

#include "app/commands/kind_template_read.h"
#include "app/commands/restart_app.h"
#include "app/api_keys/api_keys.h"
#include "app/network_commands/network_commands.h"
#include "app/preferences/preferences.h"
#include "app/probes/probes.h"
#include "app/profiles/commands.h"
#include "app/providers/key_tests/key_tests.h"

namespace quillery::wiring {

void register_all_commands(commands::Registry& registry) {
  commands::register_restart_app(registry);
  commands::register_kind_template_read(registry);
  profiles::register_profile_commands(registry);
  preferences::register_preference_commands(registry);
  api_keys::register_api_key_commands(registry);
  network::register_network_proxy_commands(registry);
  network::register_probe_commands(registry);
  providers::key_tests::register_key_test_commands(registry);
}

}  // namespace quillery::wiring
