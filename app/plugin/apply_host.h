// The plugin apply's host services, as the plugin manager provides them: for
// each provider, the host services of the running plugin that declares it.
// The set-up shares them as application state beside the plugin manager, so
// the apply commands reach plugins without depending on this area.
#pragma once

#include <memory>
#include <string_view>

#include "app/organise/apply/plugin_apply.h"
#include "app/plugin/capabilities.h"
#include "app/plugin/manager.h"

namespace quillery::plugin::apply_host {

// One plugin's host services for its apply: the body cap of its manifest and
// the download under its allowlist.
class RouterApplyHost final : public apply::plugin_apply::PluginApplyHost {
 public:
  explicit RouterApplyHost(std::shared_ptr<const capabilities::CapabilityRouter> router)
      : router_(std::move(router)) {}
  std::size_t max_body_bytes() const override;
  [[nodiscard]] plugin_api::ProviderResult<apply::plugin_apply::Bytes> fetch_bytes_for_apply(
      std::string_view provider_id, std::string_view url) const override;

 private:
  std::shared_ptr<const capabilities::CapabilityRouter> router_;
};

// The hosts of the plugins `manager` runs.
std::shared_ptr<apply::plugin_apply::PluginApplyHosts> make_apply_hosts(
    std::shared_ptr<const manager::PluginManager> manager);

}  // namespace quillery::plugin::apply_host
