/*
 * Adapts the plugin manager to the interfaces of the apply code. `make_apply_hosts` wraps the
 * manager, `host_for` looks up a provider's router, and the RouterApplyHost made around it
 * forwards to that router.
 */
#include "app/plugin/apply_host.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quillery::plugin::apply_host {

namespace {

class ManagerApplyHosts final : public apply::plugin_apply::PluginApplyHosts {
 public:
  explicit ManagerApplyHosts(std::shared_ptr<const manager::PluginManager> manager)
      : manager_(std::move(manager)) {}

  // The router is looked up on each call and held by the returned host, which shares its
  // ownership. Null means the manager gave no router.
  std::shared_ptr<const apply::plugin_apply::PluginApplyHost> host_for(
      std::string_view provider_id) const override {
    auto router = manager_->capabilities_for_provider(provider_id);
    if (!router) return nullptr;
    return std::make_shared<RouterApplyHost>(std::move(router));
  }

 private:
  std::shared_ptr<const manager::PluginManager> manager_;
};

}  // namespace

// Clamps instead of casting: with a 32-bit size_t, a cap of 2^32 + 1 would otherwise become 1.
std::size_t RouterApplyHost::max_body_bytes() const {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(router_->body_cap(), std::numeric_limits<std::size_t>::max()));
}

plugin_api::ProviderResult<apply::plugin_apply::Bytes> RouterApplyHost::fetch_bytes_for_apply(
    std::string_view provider_id, std::string_view url) const {
  // The router takes the URL first. Both arguments are string views, so a swap would still
  // compile.
  return router_->fetch_bytes_for_apply(url, provider_id);
}

std::shared_ptr<apply::plugin_apply::PluginApplyHosts> make_apply_hosts(
    std::shared_ptr<const manager::PluginManager> manager) {
  return std::make_shared<ManagerApplyHosts>(std::move(manager));
}

}  // namespace quillery::plugin::apply_host
