/*
 * Adapts the provider and media-kind registries to the builder interfaces the set-up works with.
 * Each adapter holds its registry by value while plugin entries are added, then moves it into a
 * shared_ptr managed by the app. That move empties the member, so share has to be the last call on
 * a builder. The factories return the adapters through their base classes, which keeps the
 * concrete types local.
 */
#include "app/main/wiring/registry_builders.h"

#include <string>
#include <utility>
#include <vector>

#include "app/metadata/media_kinds/media_kinds.h"
#include "app/plugin/manifest.h"

namespace quillery::wiring {

namespace {

class ProviderRegistryBuilder final : public setup::ProviderRegistryBuilder {
 public:
  explicit ProviderRegistryBuilder(providers::ProviderRegistry registry)
      : registry_(std::move(registry)) {}

  std::vector<std::string> list() const override {
    std::vector<std::string> ids;
    for (const providers::ProviderInfo& info : registry_.list()) ids.push_back(info.id);
    return ids;
  }
  void append_plugin_providers(setup::StartedPlugin& plugin) override {
    // Takes the proxies over by move, so the sequence walked here is left with moved-from
    // elements.
    for (auto& proxy : plugin.provider_proxies()) registry_.append(std::move(proxy));
  }
  void share(commands::AppHandle& app) override {
    app.manage(std::make_shared<providers::ProviderRegistry>(std::move(registry_)));
  }

 private:
  providers::ProviderRegistry registry_;
};

media_kinds::QueueDefaultGroupingStrategy grouping_of(const plugin::manifest::Manifest& manifest) {
  using Declared = plugin::manifest::QueueDefaultGroupingStrategy;
  using Grouping = media_kinds::QueueDefaultGroupingStrategy;
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new view. A value outside the named ones falls through to folder grouping.
  switch (manifest.grouping.default_view) {
    case Declared::Folder:
      return Grouping::Folder;
    case Declared::ShowThenSeason:
      return Grouping::ShowThenSeason;
    case Declared::Flat:
      return Grouping::Flat;
  }
  return Grouping::Folder;
}

class MediaKindRegistryBuilder final : public setup::MediaKindRegistryBuilder {
 public:
  bool try_register(const setup::StartedPlugin& plugin,
                    const setup::PluginKindDecl& kind) override {
    const plugin::manifest::Manifest* manifest = plugin.manifest();
    // The registry's verdict is passed on, so the caller learns of a refusal.
    return registry_.try_register(media_kinds::MediaKindInfo{
        kind.id, kind.display_name, kind.default_provider_id,
        manifest ? grouping_of(*manifest) : media_kinds::QueueDefaultGroupingStrategy::Folder});
  }
  void share(commands::AppHandle& app) override {
    app.manage(std::make_shared<media_kinds::MediaKindRegistry>(std::move(registry_)));
  }

 private:
  // Filled at construction, so the built-in kinds are in place before the first try_register call.
  media_kinds::MediaKindRegistry registry_ = media_kinds::MediaKindRegistry::default_set();
};

}  // namespace

std::unique_ptr<setup::ProviderRegistryBuilder> provider_registry_builder(
    providers::ProviderRegistry registry) {
  return std::make_unique<ProviderRegistryBuilder>(std::move(registry));
}

std::unique_ptr<setup::MediaKindRegistryBuilder> media_kind_registry_builder() {
  return std::make_unique<MediaKindRegistryBuilder>();
}

}  // namespace quillery::wiring
