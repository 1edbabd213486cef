// The media kinds the application knows (movie, tv_episode, then the kinds
// of loaded plugins), the per-kind choice of a default provider, and the
// per-kind settings of installed plugins, stored in settings.json.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"

namespace quillery::media_kinds {

// How the page groups a kind's queue by default, written "folder",
// "show-then-season", "flat" (the values a plugin manifest may declare).
enum class QueueDefaultGroupingStrategy { Folder, ShowThenSeason, Flat };
std::string_view to_string(QueueDefaultGroupingStrategy value);

struct MediaKindInfo {
  std::string id;
  std::string display_name;
  std::optional<std::string> default_provider_id;
  QueueDefaultGroupingStrategy default_grouping_strategy = QueueDefaultGroupingStrategy::Folder;

  friend bool operator==(const MediaKindInfo&, const MediaKindInfo&) = default;
};

// {"id", "display_name", "default_provider_id" (null when absent), "default_grouping_strategy"}.
json::OrderedValue to_json(const MediaKindInfo& kind);

class MediaKindRegistry {
 public:
  // movie ("Movie", "tmdb", folder), then tv_episode ("TV", "tvmaze", show-then-season).
  static MediaKindRegistry default_set();

  // Stores the kind under its id; a new id goes to the end of the order, a
  // known one is replaced in place.
  void register_kind(MediaKindInfo kind);
  // False, and nothing changed, when the id is registered already.
  bool try_register(MediaKindInfo kind);
  std::optional<MediaKindInfo> get(std::string_view id) const;
  // Every kind, in registration order.
  std::vector<MediaKindInfo> list() const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, MediaKindInfo, std::less<>> kinds_;
};

// Whether the first provider with exactly this id lists exactly this kind id
// among its supported kinds; false when no provider has the id.
bool builtin_provider_supports_kind(
    const std::vector<plugin_api::provider::SharedProvider>& providers,
    std::string_view provider_id, std::string_view kind_id);

// ---------------------------------------------------------------------------
// Installed plugins, as the kind commands read them from their manifests.

struct PluginProviderDecl {
  std::string id;
  std::vector<std::string> supported_kinds;
};
struct PluginMediaKindDecl {
  std::string id;
  std::string default_provider_id;
};
struct InstalledPlugin {
  std::string plugin_id;  // the id in its manifest
  std::optional<json::Value> settings_schema;
  std::vector<PluginProviderDecl> providers;
  std::vector<PluginMediaKindDecl> media_kinds;
};

// Reads installed plugin manifests. The plugin installer shares one in the
// application state; without it no plugin counts as installed.
class InstalledPluginManifests {
 public:
  virtual ~InstalledPluginManifests() = default;
  // The plugin installed as `plugin_id` under `plugins_dir`, or the
  // installer's error (no manifest, unreadable, invalid).
  [[nodiscard]] virtual Result<InstalledPlugin> read_installed(
      const std::filesystem::path& plugins_dir, std::string_view plugin_id) const = 0;
};

// One enumerated setting of a plugin media kind.
struct PluginKindSettingDecl {
  std::string id;
  std::string default_value;         // trimmed
  std::vector<std::string> options;  // trimmed, never empty texts
};

struct PluginAndKind {
  InstalledPlugin plugin;
  std::string kind_id;  // trimmed
};

// The installed plugin and its declared media kind, or the first failing
// check's message.
[[nodiscard]] Result<PluginAndKind> installed_plugin_and_kind(const commands::AppHandle& app,
                                                              std::string_view plugin_id,
                                                              std::string_view kind_id);
// The enumerated setting `setting_id` of the plugin's kind, from its settings schema.
[[nodiscard]] Result<PluginKindSettingDecl> plugin_kind_setting_decl(const InstalledPlugin& plugin,
                                                                     std::string_view kind_id,
                                                                     std::string_view setting_id);
// Validates and stores a plugin kind setting; the stored value.
[[nodiscard]] Result<std::string> set_plugin_kind_setting(const commands::AppHandle& app,
                                                          std::string_view plugin_id,
                                                          std::string_view kind_id,
                                                          std::string_view setting_id,
                                                          std::string_view value);

// list_media_kinds and the six per-kind default-provider and plugin-setting
// commands, all on the main thread.
void register_media_kind_commands(commands::Registry& registry);

}  // namespace quillery::media_kinds
