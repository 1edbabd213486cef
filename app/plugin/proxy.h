// A plugin's provider as the rest of the application sees it: one
// MetadataProvider per provider a plugin manifest declares. The descriptive
// operations are answered from the manifest; search, enrich, the layout
// intent and the NFO become JSON-RPC requests to the plugin's current
// process, reached through the connection slot every proxy of the plugin
// shares with the plugin manager (a restart refills the slot).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/plugin/allowlist.h"
#include "app/plugin/loader.h"
#include "app/plugin/manifest.h"
#include "app/core/settings/settings_store.h"
#include "plugin-api/provider/provider.h"

namespace quillery::plugin::proxy {

namespace api = plugin_api;
using api::provider::HeaderList;

// A remote method without an entry in the manifest's method_timeouts.
inline constexpr std::chrono::seconds kDefaultMethodTimeout{30};

// The calls of all plugins' providers share one budget of places
// (runtime::plugin_provider_call_budget). One plugin's calls hold at most
// this many of them, and never a place that would leave another loaded
// plugin whose calls hold none without one.
inline constexpr std::size_t kMostCallsPerPlugin = 4;

// The places of the budget held now, all plugins together.
std::size_t plugin_calls_waiting();

// The (name, value) pairs, in order, copied into storage that lives as long
// as the process (proxies are never dropped).
const HeaderList& leak_header_pairs(const std::vector<manifest::HeaderPair>& pairs);

class PluginProviderProxy final : public api::provider::MetadataProvider {
 public:
  using MethodTimeouts = std::map<std::string, std::chrono::seconds>;

  // One proxy per provider of the manifest, in manifest order.
  static std::vector<std::shared_ptr<PluginProviderProxy>> from_manifest_with_settings(
      const manifest::Manifest& manifest, std::shared_ptr<loader::ConnectionSlot> slot,
      std::shared_ptr<settings::SettingsStore> settings);

  PluginProviderProxy(std::shared_ptr<loader::ConnectionSlot> slot, std::string_view id,
                      std::string_view display_name, std::vector<std::string> supported_kinds,
                      MethodTimeouts method_timeouts,
                      std::shared_ptr<const allowlist::HostMatcher> host_matcher,
                      HeaderList image_headers, std::string plugin_id,
                      std::shared_ptr<settings::SettingsStore> settings);
  PluginProviderProxy(const PluginProviderProxy&) = delete;
  PluginProviderProxy& operator=(const PluginProviderProxy&) = delete;
  ~PluginProviderProxy() override;

  // The manifest id of the plugin.
  const std::string& plugin_id() const { return plugin_id_; }
  // The slot's current connection (read lock held only for the copy).
  std::shared_ptr<connection::PluginConnection> current_connection() const;
  // The media kind a query is searched under; always a supported kind.
  std::optional<std::string> kind_for_query(const api::DetectedQuery& query) const;
  // The time-out of one remote method.
  std::chrono::milliseconds timeout_for(std::string_view method) const;
  // The "settings" value a search of this kind sends.
  json::Value search_settings(const std::string& kind_id) const;

  std::string_view id() const override { return id_; }
  std::string_view display_name() const override { return display_name_; }
  bool matches_query(const api::DetectedQuery& query) const override;
  std::vector<std::string> supported_kinds() const override { return supported_kinds_; }
  std::vector<api::ExternalIdKind> supported_external_ids() const override { return {}; }
  api::ProviderResult<api::Candidate> lookup_by_id(
      const api::IdLookupRequest& request) const override;
  api::ProviderResult<std::vector<api::Candidate>> search(
      const api::DetectedQuery& query) const override;
  api::ProviderResult<api::Candidate> lookup(const api::DetectedQuery& query) const override;
  api::ProviderResult<api::Candidate> enrich(api::Candidate candidate) const override;
  bool accepts_image_url(std::string_view url) const override;
  HeaderList image_request_headers() const override { return image_headers_; }
  // Never asked: a plugin provider lays files out through its layout intent.
  api::naming::NamingPlan naming_template(const std::filesystem::path& out_root,
                                          const std::vector<std::string>& src_paths,
                                          const api::Candidate& candidate) const override;
  bool supports_in_process_apply() const override { return false; }
  api::ProviderResult<api::protocol::LayoutIntent> make_layout_intent(
      const api::Candidate& candidate, const std::vector<std::string>& src_paths,
      const std::filesystem::path& out_root) const override;
  api::ProviderResult<api::provider::Bytes> make_nfo(const api::Candidate& candidate,
                                                     api::naming::SidecarKind kind) const override;
  api::ProviderResult<api::provider::Bytes> make_nfo_with_context(
      const api::Candidate& candidate, api::naming::SidecarKind kind,
      const std::optional<api::protocol::FinalSidecarContext>& context) const override;

 private:
  std::string kinds_debug() const;

  std::shared_ptr<loader::ConnectionSlot> slot_;
  std::string_view id_;
  std::string_view display_name_;
  std::vector<std::string> supported_kinds_;
  MethodTimeouts method_timeouts_;
  std::shared_ptr<const allowlist::HostMatcher> host_matcher_;
  // The proxy's own copy: callers may pass a list that does not outlive the
  // call.
  HeaderList image_headers_;
  std::string plugin_id_;
  std::shared_ptr<settings::SettingsStore> settings_;
};

}  // namespace quillery::plugin::proxy
