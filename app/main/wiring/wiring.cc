/*
 * Connects the application's modules to the generic set-up: their commands go into one registry,
 * their functions go into the set-up's table of hooks, and their URI scheme handlers are
 * installed. The three functions do not call one another. Commands answer from state that the
 * hooks share on the app handle, so a module that needs shared state has to be wired in both
 * places.
 */
#include "app/main/wiring/wiring.h"

#include "app/net/api_keys/api_keys.h"
#include "app/organise/apply/commands.h"
#include "app/organise/apply/diff_command.h"
#include "app/core/commands/restart_app.h"
#include "app/support/diagnostics/export.h"
#include "app/support/feedback/feedback.h"
#include "app/metadata/images/providerimg.h"
#include "app/organise/journal/commands.h"
#include "app/library/commands.h"
#include "app/organise/manual_edit/manual_edit.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/rename.h"
#include "app/metadata/media_kinds/media_kinds.h"
#include "app/net/network_commands/network_commands.h"
#include "app/plugin/install.h"
#include "app/plugin/install_kinds.h"
#include "app/plugin/install_package.h"
#include "app/plugin/manager.h"
#include "app/core/preferences/preferences.h"
#include "app/net/probes/probes.h"
#include "app/organise/profiles/commands.h"
#include "app/metadata/providers/key_tests/key_tests.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/commands.h"
#include "app/organise/replace/tv_commands.h"
#include "app/net/secrets/secret_store.h"
#include "app/support/update/update.h"
#include "app/main/wiring/plugin_set.h"
#include "app/main/wiring/registry_builders.h"

namespace quillery::wiring {

// Every module adds its own commands to the registry passed in, so a module without a call here
// has no commands to be found by name. Some namespaces need two calls: network, plugin::install,
// replace and manual_edit_rename each split their commands over two functions.
void register_all_commands(commands::Registry& registry) {
  commands::register_restart_app(registry);
  profiles::register_profile_commands(registry);
  preferences::register_preference_commands(registry);
  api_keys::register_api_key_commands(registry);
  network::register_network_proxy_commands(registry);
  network::register_probe_commands(registry);
  apply_diff::register_diff_command(registry);
  plugin::install::register_installed_plugin_commands(registry);
  diagnostics::register_diagnostics_commands(registry);
  app_update::register_update_commands(registry);
  feedback::register_feedback_commands(registry);
  journal::register_journal_commands(registry);
  library::register_library_commands(registry);
  providers::key_tests::register_key_test_commands(registry);
  providers::register_provider_commands(registry);
  media_kinds::register_media_kind_commands(registry);
  replace::register_replace_commands(registry);
  plugin::install::register_install_commands(registry);
  apply::register_apply_commands(registry);
  plugin::manager::register_plugin_manager_commands(registry);
  replace::register_tv_shared_commands(registry);
  manual_edit::register_manual_edit_commands(registry);
  manual_edit_rename::register_preservation_commands(registry);
  manual_edit_rename::register_rename_command(registry);
}

setup::SetupCollaborators setup_collaborators() {
  // Entries that are not assigned below keep their default behaviour.
  setup::SetupCollaborators c = setup::SetupCollaborators::defaults();
  c.share_local_image_access = library::share_local_image_access;
  // The secret store is shared before the registries are built, so the
  // providers read their keys from it.
  c.make_provider_registry = [](std::shared_ptr<settings::SettingsStore> store,
                                commands::AppHandle& app) {
    // The lookup happens when the set-up runs this hook, not when the table is built, which is why
    // the order described above matters. try_state can yield null, and the registry is then built
    // with a null secret store.
    return provider_registry_builder(providers::ProviderRegistry::default_set_with_settings(
        std::move(store), app.try_state<secrets::SecretStore>()));
  };
  // Each call makes a new builder, so another set-up in the same process starts again from the
  // built-in kinds.
  c.make_media_kind_registry = [] { return media_kind_registry_builder(); };
  // The staging of prepared packages, and the installed manifests that the
  // per-kind plugin commands read.
  c.share_install_staging = [](commands::AppHandle& app) {
    // Both shares hang on this one hook, so replacing the entry drops the manifests along with the
    // staging.
    plugin::install::share_install_staging(app);
    plugin::install::share_installed_plugin_manifests(app);
  };
  c.make_plugin_set = make_plugin_set;
  // Storing the function does not sweep anything; that happens when the set-up calls it.
  c.cleanup_stale_preservation_handles = manual_edit_rename::sweep_stale_preservation_folders;
  return c;
}

void install_scheme_handlers() {
  library::install_localimg_scheme_handler();
  imgproxy::install_provider_image_scheme();
}

}  // namespace quillery::wiring
