#include "app/plugin/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/commands/state.h"
#include "app/settings/settings_store.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::plugin::install {

InstallError InstallError::path_traversal(std::string_view name) {
  return {InstallErrorKind::PathTraversal,
          fmt::format("zip entry `{}` would escape the install directory (path traversal refused)",
                      name)};
}
InstallError InstallError::not_installed(std::string_view plugin_id) {
  return {InstallErrorKind::NotInstalled, fmt::format("plugin `{}` is not installed", plugin_id)};
}
InstallError InstallError::manifest_invalid(std::string_view manifest_error) {
  return {InstallErrorKind::ManifestInvalid,
          fmt::format("manifest validation failed: {}", manifest_error)};
}
InstallError InstallError::io(std::string_view text) {
  return {InstallErrorKind::Io, fmt::format("io error: {}", text)};
}

namespace {

// The stored default provider of one plugin kind, when it is usable.
std::optional<std::string> stored_default_provider(const settings::Settings& settings,
                                                   const InstalledPluginInfo& row,
                                                   const std::string& kind_id) {
  auto plugin = settings.plugin_settings.find(row.plugin_id);
  if (plugin == settings.plugin_settings.end() || !plugin->second.is_object()) return std::nullopt;
  auto by_kind = plugin->second.find("default_provider_id_by_kind");
  if (by_kind == plugin->second.end() || !by_kind->is_object()) return std::nullopt;
  auto chosen = by_kind->find(kind_id);
  if (chosen == by_kind->end() || !chosen->is_string()) return std::nullopt;
  const std::string trimmed(text::trim(chosen->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  for (const InstalledPluginProviderInfo& provider : row.providers) {
    if (provider.id == trimmed &&
        std::ranges::find(provider.supported_kinds, kind_id) != provider.supported_kinds.end())
      return trimmed;
  }
  return std::nullopt;
}

commands::Reply list_installed_plugins(commands::AppHandle& app, const commands::Args&) {
  auto data_dir = commands::require_app_data_dir(app);
  if (!data_dir) return commands::error_reply(data_dir.error());
  std::vector<InstalledPluginInfo> rows = list_installed(*data_dir / "plugins");
  if (auto store = app.try_state<settings::SettingsStore>()) {
    // Settings that fail to load leave the manifests' defaults.
    if (auto loaded = settings::load_settings(store->app_data_dir())) {
      apply_default_provider_choices(rows, *loaded);
    }
  }
  json::OrderedValue out = json::OrderedValue::array();
  for (const InstalledPluginInfo& row : rows) out.push_back(to_json(row));
  return commands::Reply::value(std::move(out));
}

}  // namespace

json::OrderedValue text_list(const std::vector<std::string>& list) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const std::string& item : list) out.push_back(item);
  return out;
}

json::OrderedValue to_json(const InstalledPluginInfo& info) {
  json::OrderedValue out = json::OrderedValue::object();
  out["plugin_id"] = info.plugin_id;
  out["display_name"] = info.display_name;
  out["version"] = info.version;
  out["settings_schema"] =
      info.settings_schema ? json::to_ordered(*info.settings_schema) : json::OrderedValue(nullptr);
  json::OrderedValue providers = json::OrderedValue::array();
  for (const InstalledPluginProviderInfo& p : info.providers) {
    json::OrderedValue provider = json::OrderedValue::object();
    provider["id"] = p.id;
    provider["display_name"] = p.display_name;
    provider["supported_kinds"] = text_list(p.supported_kinds);
    provider["reachability_hosts"] = text_list(p.reachability_hosts);
    providers.push_back(std::move(provider));
  }
  out["providers"] = std::move(providers);
  json::OrderedValue kinds = json::OrderedValue::array();
  for (const manifest::MediaKindDecl& kind : info.media_kinds)
    kinds.push_back(manifest::to_json(kind));
  out["media_kinds"] = std::move(kinds);
  return out;
}

InstallResult<void> check_plugin_id(std::string_view plugin_id) {
  if (plugin_id.empty() || plugin_id == "." || plugin_id == ".." ||
      plugin_id.find_first_of("/\\") != std::string_view::npos) {
    return tl::unexpected(InstallError::path_traversal(plugin_id));
  }
  return {};
}

Result<std::string> read_manifest_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put in its place cannot hang the caller
  // in open(); it is then refused as not a regular file.
  ASSIGN_OR_RETURN(fs::File file, fs::open_file(path.string(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fs::syscalls().fstat(file.fd(), &st) != 0) {
    return tl::unexpected<Error>(fs::make_os_error("stat", path.string(), errno).value());
  }
  if (!S_ISREG(st.st_mode))
    return make_error(fmt::format("{} is not a regular file", path.string()));
  ASSIGN_OR_RETURN(std::string text, file.read_all(kManifestByteCap));
  if (!text::is_valid_utf8(text)) {
    return make_error(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  }
  return text;
}

InstallResult<manifest::Manifest> read_installed_manifest(const std::filesystem::path& plugins_dir,
                                                          std::string_view plugin_id) {
  if (auto id = check_plugin_id(plugin_id); !id) return tl::unexpected(std::move(id).error());
  const std::filesystem::path path = plugins_dir / std::string(plugin_id) / "manifest.json";
  auto st = fs::stat_path(path.string());
  if (!st || !S_ISREG(st->st_mode)) return tl::unexpected(InstallError::not_installed(plugin_id));
  auto text = read_manifest_file(path);
  if (!text) return tl::unexpected(InstallError::io(text.error().message()));
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) return tl::unexpected(InstallError::manifest_invalid(parsed.error().message));
  return std::move(*parsed);
}

InstalledPluginInfo installed_info_from_manifest(manifest::Manifest m) {
  InstalledPluginInfo info;
  info.plugin_id = std::move(m.id);
  info.display_name = std::move(m.display_name);
  info.version = std::move(m.version);
  info.settings_schema = std::move(m.settings_schema);
  info.providers.reserve(m.providers.size());
  for (manifest::ProviderDecl& p : m.providers) {
    info.providers.push_back({std::move(p.id), std::move(p.display_name),
                              std::move(p.supported_kinds), std::move(p.reachability_hosts)});
  }
  info.media_kinds = std::move(m.media_kinds);
  return info;
}

std::vector<InstalledPluginInfo> list_installed(const std::filesystem::path& plugins_dir) {
  std::vector<InstalledPluginInfo> rows;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  if (ec) return rows;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!text::is_valid_utf8(name) || name.starts_with(".")) continue;
    std::error_code type_ec;
    // The entry's own type: a link to a folder is not a plugin.
    const std::filesystem::file_status status = entry.symlink_status(type_ec);
    if (type_ec || !std::filesystem::is_directory(status)) continue;

    const std::filesystem::path folder = entry.path();
    auto text = read_manifest_file(folder / "manifest.json");
    if (!text) {
      LOG_TARGET(log::Level::Warn, kLogTarget, "skip {} in installed list: read manifest.json: {}",
                 folder.string(), text.error().message());
      continue;
    }
    auto parsed = manifest::parse_manifest(*text);
    if (!parsed) {
      LOG_TARGET(log::Level::Warn, kLogTarget, "skip {} in installed list: parse manifest: {}",
                 folder.string(), parsed.error().message);
      continue;
    }
    rows.push_back(installed_info_from_manifest(std::move(*parsed)));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    keys.emplace_back(text::to_lower(rows[i].display_name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledPluginInfo> sorted;
  sorted.reserve(rows.size());
  for (const auto& key : keys) sorted.push_back(std::move(rows[key.second]));
  return sorted;
}

void apply_default_provider_choices(std::vector<InstalledPluginInfo>& rows,
                                    const settings::Settings& settings) {
  for (InstalledPluginInfo& row : rows) {
    for (manifest::MediaKindDecl& kind : row.media_kinds) {
      if (auto chosen = stored_default_provider(settings, row, kind.id)) {
        kind.default_provider_id = std::move(*chosen);
      }
    }
  }
}

void register_installed_plugin_commands(commands::Registry& registry) {
  registry.add(commands::Command{.name = "list_installed_plugins",
                                 .mode = commands::Mode::Sync,
                                 .run = &list_installed_plugins});
}

}  // namespace quillery::plugin::install
