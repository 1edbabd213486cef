#include "app/support/diagnostics/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/app_info/app_info.h"
#include "app/support/diagnostics/redact.h"
#include "app/support/diagnostics/ring_logger.h"
#include "base/text/text.h"

namespace quillery::diagnostics {

namespace {

std::string configured(bool yes) { return yes ? "configured" : "not configured"; }

json::OrderedValue optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

json::OrderedValue strings(const std::vector<std::string>& items) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string anon_id(std::string_view record_id) {
  std::uint32_t h = 0x84222325u;
  for (unsigned char b : record_id) h = (h ^ b) * 435u;
  return fmt::format("item-{:08x}", h);
}

DiagnosticReport build_report(const settings::Settings& settings, const KeyStatuses& keys,
                              const std::vector<journal::UndoRecord>& records,
                              const std::vector<PluginInfo>& plugins,
                              const std::vector<std::string>& log_lines) {
  DiagnosticReport report;
  report.app.version = std::string(app_info::kVersion);
  report.app.os = std::string(app_info::kOs);
  report.app.arch = std::string(app_info::kArch);
  report.app.build_features = {"tmdb-provider", "plugins-enabled"};

  RedactedSettings& r = report.settings;
  for (const auto& [kind, folder] : settings.media_folders) {
    r.media_folder_volumes[kind] = redact_to_volume(text::lossy_utf8(folder.string()));
  }
  r.tmdb_key = configured(keys.tmdb_configured);
  r.omdb_key = configured(keys.omdb_configured);
  r.network_proxy_mode = std::string(network::mode_name(settings.network_proxy.mode));
  r.network_proxy_custom_configured =
      settings.network_proxy.mode == network::NetworkProxySettings::Mode::Custom;
  r.tmdb_language = settings.tmdb_language;
  r.tmdb_region = settings.tmdb_region;
  r.skip_apply_confirm = settings.skip_apply_confirm;
  r.app_default_profile_id = settings.app_default_profile_id;
  r.has_custom_profile = settings.custom_profile.has_value();
  r.fast_undo_path_count = settings.fast_undo_paths.size();
  for (const auto& entry : settings.plugin_settings) r.plugin_setting_ids.push_back(entry.first);

  const std::size_t shown = std::min(records.size(), kMaxApplyEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const journal::UndoRecord& record = records[i];
    report.recent_apply_history.push_back(
        ApplyEntry{anon_id(record.id), record.applied_at, record.provider_id,
                   record.scanned_kind_id, record.video_renames.size(), record.sidecars.size()});
  }
  report.installed_plugins = plugins;
  report.recent_logs.reserve(log_lines.size());
  for (const auto& line : log_lines) report.recent_logs.push_back(redact_log_line(line));
  report.redaction_policy_version = kRedactionPolicyVersion;
  report.note = std::string(kExportNote);
  return report;
}

DiagnosticReport build_report_live(const settings::Settings& settings, const KeyStatuses& keys,
                                   const std::vector<journal::UndoRecord>& records,
                                   const std::vector<PluginInfo>& plugins) {
  return build_report(settings, keys, records, plugins, LOG_RING().snapshot());
}

json::OrderedValue to_ordered_json(const DiagnosticReport& report) {
  json::OrderedValue app = json::OrderedValue::object();
  app["version"] = report.app.version;
  app["os"] = report.app.os;
  app["arch"] = report.app.arch;
  app["build_features"] = strings(report.app.build_features);

  const RedactedSettings& r = report.settings;
  json::OrderedValue volumes = json::OrderedValue::object();
  for (const auto& [kind, volume] : r.media_folder_volumes) volumes[kind] = volume;
  json::OrderedValue s = json::OrderedValue::object();
  s["tmdb_key"] = r.tmdb_key;
  s["omdb_key"] = r.omdb_key;
  s["network_proxy_mode"] = r.network_proxy_mode;
  s["network_proxy_custom_configured"] = r.network_proxy_custom_configured;
  s["tmdb_language"] = optional_text(r.tmdb_language);
  s["tmdb_region"] = optional_text(r.tmdb_region);
  s["skip_apply_confirm"] = r.skip_apply_confirm;
  s["app_default_profile_id"] = optional_text(r.app_default_profile_id);
  s["has_custom_profile"] = r.has_custom_profile;
  s["fast_undo_path_count"] = r.fast_undo_path_count;
  s["media_folder_volumes"] = std::move(volumes);
  s["plugin_setting_ids"] = strings(r.plugin_setting_ids);

  json::OrderedValue plugins = json::OrderedValue::array();
  for (const auto& plugin : report.installed_plugins) {
    json::OrderedValue p = json::OrderedValue::object();
    p["id"] = plugin.id;
    p["version"] = plugin.version;
    plugins.push_back(std::move(p));
  }
  json::OrderedValue history = json::OrderedValue::array();
  for (const auto& entry : report.recent_apply_history) {
    json::OrderedValue e = json::OrderedValue::object();
    e["anon_id"] = entry.anon_id;
    e["applied_at"] = entry.applied_at;
    e["provider_id"] = entry.provider_id;
    e["scanned_kind_id"] = optional_text(entry.scanned_kind_id);
    e["video_rename_count"] = entry.video_rename_count;
    e["sidecar_count"] = entry.sidecar_count;
    history.push_back(std::move(e));
  }

  json::OrderedValue out = json::OrderedValue::object();
  out["redaction_policy_version"] = report.redaction_policy_version;
  out["note"] = report.note;
  out["app"] = std::move(app);
  out["settings"] = std::move(s);
  out["installed_plugins"] = std::move(plugins);
  out["recent_apply_history"] = std::move(history);
  out["recent_logs"] = strings(report.recent_logs);
  return out;
}

json::Value to_sorted_json(const DiagnosticReport& report) {
  return json::to_free(to_ordered_json(report));
}

std::string to_pretty_json(const DiagnosticReport& report) {
  return json::write_pretty(to_ordered_json(report));
}

}  // namespace quillery::diagnostics
