// The plugin apply as the apply commands run it: the host services of the
// plugin that declares the provider, found through the plugin manager.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin/capabilities.h"
#include "app/plugin/manager.h"
#include "app/plugin/plugin_apply.h"

namespace quillery::plugin::apply_host {

// One plugin's host services for its apply: the body cap of its manifest and
// the download under its allowlist.
class RouterApplyHost final : public apply_execute::PluginApplyHost {
 public:
  explicit RouterApplyHost(std::shared_ptr<const capabilities::CapabilityRouter> router)
      : router_(std::move(router)) {}
  std::size_t max_body_bytes() const override;
  [[nodiscard]] plugin_api::ProviderResult<apply_execute::Bytes> fetch_bytes_for_apply(
      std::string_view provider_id, std::string_view url) const override;

 private:
  std::shared_ptr<const capabilities::CapabilityRouter> router_;
};

// `apply_via_plugin` with the host of the running plugin that declares the
// provider (none when no running plugin does).
[[nodiscard]] Result<apply::AppliedReport> apply_with_manager(
    const manager::PluginManager& manager, const plugin_api::provider::MetadataProvider& provider,
    const plugin_api::Candidate& candidate, const std::vector<std::string>& src_paths,
    const std::string& root, const plugin_kind_filename_template::TemplatesByKind& templates,
    const apply_execute::PluginApplyOptions& options);

}  // namespace quillery::plugin::apply_host
