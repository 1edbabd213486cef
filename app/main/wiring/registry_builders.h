// The set-up's views of the provider and media-kind registries while they
// are built: each starts from the built-in entries, takes what the accepted
// plugins declare, and shares the finished registry as application state.
#pragma once

#include <memory>

#include "app/metadata/providers/registry/registry.h"
#include "app/main/setup/setup.h"

namespace quillery::wiring {

std::unique_ptr<setup::ProviderRegistryBuilder> provider_registry_builder(
    providers::ProviderRegistry registry);

// Built-ins movie and tv_episode, then plugin kinds, each grouping by its
// plugin manifest's default view (by folder without a manifest).
std::unique_ptr<setup::MediaKindRegistryBuilder> media_kind_registry_builder();

}  // namespace quillery::wiring
