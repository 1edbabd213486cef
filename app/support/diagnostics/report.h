// The diagnostic report: what the user can save to a file or attach to
// feedback when something goes wrong. It describes the build, the shape of
// the preferences, the installed plugins, the last applies and the recent log
// lines, and is built to hold no secret and no full path: API keys and the
// proxy URL appear only as configured or not, media folders as volume
// labels, undo records under a hashed id without titles or paths, and log
// lines only after masking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/journal/record.h"
#include "app/core/settings/settings.h"
#include "base/json/json.h"

namespace quillery::diagnostics {

inline constexpr std::uint32_t kRedactionPolicyVersion = 1;
inline constexpr std::string_view kExportNote =
    "User-generated diagnostic export. Nothing was uploaded; this file was saved locally at your "
    "request.";

// Whether the user has stored each API key (a key taken only from the
// environment does not count).
struct KeyStatuses {
  bool tmdb_configured = false;
  bool omdb_configured = false;
};

struct AppInfo {
  std::string version;
  std::string os;
  std::string arch;
  std::vector<std::string> build_features;
};

struct RedactedSettings {
  std::string tmdb_key;  // "configured" or "not configured"
  std::string omdb_key;
  std::string network_proxy_mode;
  bool network_proxy_custom_configured = false;
  std::optional<std::string> tmdb_language;
  std::optional<std::string> tmdb_region;
  bool skip_apply_confirm = false;
  std::optional<std::string> app_default_profile_id;
  bool has_custom_profile = false;
  std::size_t fast_undo_path_count = 0;
  std::map<std::string, std::string> media_folder_volumes;  // kind id -> volume label
  std::vector<std::string> plugin_setting_ids;
};

struct PluginInfo {
  std::string id;
  std::string version;
};

struct ApplyEntry {
  std::string anon_id;
  std::string applied_at;
  std::string provider_id;
  std::optional<std::string> scanned_kind_id;
  std::size_t video_rename_count = 0;
  std::size_t sidecar_count = 0;
};

struct DiagnosticReport {
  std::uint32_t redaction_policy_version = kRedactionPolicyVersion;
  std::string note;
  AppInfo app;
  RedactedSettings settings;
  std::vector<PluginInfo> installed_plugins;
  std::vector<ApplyEntry> recent_apply_history;
  std::vector<std::string> recent_logs;
};

// At most this many undo records (the first of the list, newest first) appear.
inline constexpr std::size_t kMaxApplyEntries = 20;

// "item-" and the low 32 bits of the 64-bit FNV-1a hash of the id's bytes,
// as 8 lower-case hex digits.
std::string anon_id(std::string_view record_id);

// The report with the export note, from the undo records newest first;
// every log line is masked. Pure.
DiagnosticReport build_report(const settings::Settings& settings, const KeyStatuses& keys,
                              const std::vector<journal::UndoRecord>& records,
                              const std::vector<PluginInfo>& plugins,
                              const std::vector<std::string>& log_lines);

// build_report over the current lines of the process's log ring.
DiagnosticReport build_report_live(const settings::Settings& settings, const KeyStatuses& keys,
                                   const std::vector<journal::UndoRecord>& records,
                                   const std::vector<PluginInfo>& plugins);

// The report with its keys in declared order; absent values are null.
json::OrderedValue to_ordered_json(const DiagnosticReport& report);
// The same members as a free value (keys in ascending byte order at every
// depth), as the feedback payload carries it.
json::Value to_sorted_json(const DiagnosticReport& report);
// The exported file's text: two-space indentation, declared key order, no
// line break after the closing brace.
std::string to_pretty_json(const DiagnosticReport& report);

}  // namespace quillery::diagnostics
