// The settings record and settings.json: every preference of the
// application in one file in the data directory, read fresh by every reader
// and rewritten whole (through a fresh temporary beside it and a rename) by
// the settings store's modify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings/network_proxy.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/profile/profile.h"

namespace quillery::settings {

// One submitted feedback ticket, as the page reports it.
struct FeedbackHistoryEntry {
  std::string ticket_id;
  std::int64_t submitted_at = 0;  // Unix time in seconds
  std::string description_preview;
  std::optional<std::string> category;

  friend bool operator==(const FeedbackHistoryEntry&, const FeedbackHistoryEntry&) = default;
};

// The two file-name templates of one plugin media kind.
struct PluginKindFilenameTemplateSettings {
  std::string folder_template;
  std::string basename_template;

  friend bool operator==(const PluginKindFilenameTemplateSettings&,
                         const PluginKindFilenameTemplateSettings&) = default;
};

// The record in settings.json; fields in the order the file lists them.
// Every map is ordered by key bytes. An absent key reads as the field's
// default; an empty optional is written as null.
// The longest API key accepted, in bytes after trimming: far above any key
// TMDB or OMDb hands out, and small enough that a key cannot blow up every
// request URL built from it.
inline constexpr std::size_t kMaxApiKeyBytes = 1024;

struct Settings {
  std::vector<std::filesystem::path> fast_undo_paths;
  std::map<std::string, std::filesystem::path> media_folders;
  std::map<std::string, std::string> media_kind_default_providers;
  std::map<std::string, json::Value> plugin_settings;
  std::map<std::string, json::Value> tab_ui_state;
  std::optional<std::string> app_default_profile_id;
  // None stands for the default custom profile.
  std::optional<plugin_api::profile::Profile> custom_profile;
  // Built-in profile id (plain text) to its video path override.
  std::map<std::string, plugin_api::profile::NamingTemplateSpec> output_profile_path_overrides;
  std::map<std::string, PluginKindFilenameTemplateSettings> plugin_kind_filename_templates;
  bool skip_apply_confirm = false;
  // Keys an existing file holds; written back unchanged, never set anew.
  // (A key the user sets goes to the secret store, at most kMaxApiKeyBytes.)
  std::optional<std::string> tmdb_api_key;
  std::optional<std::string> omdb_api_key;
  std::optional<std::string> tmdb_api_base;
  network::NetworkProxySettings network_proxy;
  std::optional<std::string> tmdb_language;
  std::optional<std::string> tmdb_region;
  std::optional<std::string> ui_language;
  std::optional<std::string> anonymous_install_id;
  std::vector<FeedbackHistoryEntry> feedback_history;
  // Top-level keys the record does not declare, carried through unchanged
  // and written after the declared keys in key order.
  std::map<std::string, json::Value> extra;

  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";
// The temporaries of saves are named this prefix, the saving process's id
// and a counter (fs::fresh_temp_name), so two instances saving at once never
// touch each other's temporary.
inline constexpr std::string_view kSettingsTempPrefix = "settings.json.tmp-";

// What the reader accepts: a larger file is refused rather than read, a
// deeper one (arrays and objects, the top-level object counting as one
// level) is refused by the JSON parser. The writer refuses the same.
inline constexpr std::size_t kMaxSettingsBytes = 16 * 1024 * 1024;
inline constexpr int kMaxSettingsDepth = json::ParseOptions{}.max_depth;

// Whether `value` nests arrays and objects more than `levels` deep (a scalar
// is zero levels, [] and {} one). Looks no deeper than that.
bool nests_deeper_than(const json::Value& value, int levels);

// The bytes `entry` takes in settings.json as one plugin's value in
// `plugin_settings`, from its first byte to its last (its key not counted).
std::size_t plugin_entry_bytes(const json::Value& entry);

// The declared top-level keys, in file order.
const std::vector<std::string_view>& declared_keys();

// Reads settings.json from the data directory. A missing file is the default
// record (nothing is created). Errors: "read settings.json" over the OS
// error, "parse settings.json" over the reader's message with its position.
// Takes no lock; callable from any thread.
[[nodiscard]] Result<Settings> load_settings(const std::filesystem::path& app_data_dir);

// Writes the whole record through a fresh temporary "settings.json.tmp-{pid}-{n}"
// (created exclusively with mode 0600, since the file can hold API keys and
// proxy credentials), flushes it, renames it over settings.json and flushes
// the folder (created 0700 when missing). Temporaries left by saves of
// processes that no longer run are removed first; another running
// instance's are left alone. Errors: "serialize settings.json" (a path that is not valid
// UTF-8; nothing touched), "create app data dir for settings", "create
// settings tmp file", "write settings tmp" (write, flush or close),
// "commit settings.json" (the rename, or the folder flush after it). No
// temporary is left behind, and settings.json keeps its previous content on
// every failure but a failed folder flush, when the new content is already in
// place. A record whose file the reader would refuse is not written:
// "settings would exceed 16777216 bytes" or "settings would exceed a nesting
// depth of 128" (that message outermost; nothing touched). Only the settings
// store calls this, under its lock.
[[nodiscard]] Status save_settings(const std::filesystem::path& app_data_dir,
                                   const Settings& settings);

// The record as settings.json text (refused as save_settings refuses it
// when the reader could not load it), and back. parse_settings refuses a
// declared key given twice ("duplicate field `k` at line L column C").
[[nodiscard]] Result<std::string> serialize_settings(const Settings& settings);
[[nodiscard]] Result<Settings> parse_settings(std::string_view text);

// JSON forms of the nested records.
json::OrderedValue to_json(const FeedbackHistoryEntry& entry);
json::OrderedValue to_json(const PluginKindFilenameTemplateSettings& templates);
[[nodiscard]] Status read_into(const json::Value& value, FeedbackHistoryEntry& out);
[[nodiscard]] Status read_into(const json::Value& value, PluginKindFilenameTemplateSettings& out);
[[nodiscard]] Status read_into(const json::Value& value, Settings& out);

}  // namespace quillery::settings
