// Test support: the set-up's collaborators with the real plugin walk, the
// real media kinds and the built-in providers (no secret store).
#pragma once

#include <memory>
#include <utility>

#include "app/metadata/providers/registry/registry.h"
#include "app/main/setup/setup.h"
#include "app/main/wiring/plugin_set.h"
#include "app/main/wiring/registry_builders.h"

namespace quillery::wiring::testing {

inline setup::SetupCollaborators real_plugin_setup() {
  setup::SetupCollaborators c = setup::SetupCollaborators::defaults();
  c.share_secret_store = [](commands::AppHandle&) {};
  c.make_plugin_set = make_plugin_set;
  c.make_media_kind_registry = media_kind_registry_builder;
  c.make_provider_registry = [](std::shared_ptr<settings::SettingsStore> store,
                                commands::AppHandle&) {
    return provider_registry_builder(
        providers::ProviderRegistry::default_set_with_settings(std::move(store), nullptr));
  };
  return c;
}

}  // namespace quillery::wiring::testing
