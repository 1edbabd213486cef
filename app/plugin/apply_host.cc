#include "app/plugin/apply_host.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace quillery::plugin::apply_host {

std::size_t RouterApplyHost::max_body_bytes() const {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(router_->body_cap(), std::numeric_limits<std::size_t>::max()));
}

plugin_api::ProviderResult<apply_execute::Bytes> RouterApplyHost::fetch_bytes_for_apply(
    std::string_view provider_id, std::string_view url) const {
  return router_->fetch_bytes_for_apply(url, provider_id);
}

Result<apply::AppliedReport> apply_with_manager(
    const manager::PluginManager& manager, const plugin_api::provider::MetadataProvider& provider,
    const plugin_api::Candidate& candidate, const std::vector<std::string>& src_paths,
    const std::string& root, const plugin_kind_filename_template::TemplatesByKind& templates,
    const apply_execute::PluginApplyOptions& options) {
  std::optional<RouterApplyHost> host;
  if (auto router = manager.capabilities_for_provider(provider.id())) host.emplace(router);
  return apply_execute::apply_via_plugin(provider, candidate, src_paths, root,
                                         host ? &*host : nullptr, templates, options);
}

}  // namespace quillery::plugin::apply_host
