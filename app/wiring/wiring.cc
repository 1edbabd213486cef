#include "app/wiring/wiring.h"

#include "app/api_keys/api_keys.h"
#include "app/commands/restart_app.h"
#include "app/images/providerimg.h"
#include "app/media_kinds/media_kinds.h"
#include "app/network_commands/network_commands.h"
#include "app/preferences/preferences.h"
#include "app/probes/probes.h"
#include "app/profiles/commands.h"
#include "app/providers/registry/registry.h"
#include "app/secrets/secret_store.h"

namespace quillery::wiring {

void register_all_commands(commands::Registry& registry) {
  commands::register_restart_app(registry);
  profiles::register_profile_commands(registry);
  preferences::register_preference_commands(registry);
  api_keys::register_api_key_commands(registry);
  network::register_network_proxy_commands(registry);
  network::register_probe_commands(registry);
  providers::register_provider_commands(registry);
  media_kinds::register_media_kind_commands(registry);
}

setup::SetupCollaborators setup_collaborators() {
  setup::SetupCollaborators c = setup::SetupCollaborators::defaults();
  c.make_provider_registry = [](std::shared_ptr<settings::SettingsStore> store) {
    return providers::make_registry_builder(providers::ProviderRegistry::default_set_with_settings(
        std::move(store), std::make_shared<secrets::SecretServiceStore>()));
  };
  c.make_media_kind_registry = [] { return media_kinds::make_registry_builder(); };
  return c;
}

void install_scheme_handlers() { imgproxy::install_provider_image_scheme(); }

}  // namespace quillery::wiring
