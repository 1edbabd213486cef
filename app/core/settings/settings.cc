#include "app/core/settings/settings.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::settings {

namespace {

// ---------------------------------------------------------------------------
// Reading helpers.

Status read_path_list(const json::Value& value, std::vector<std::filesystem::path>& out) {
  std::vector<std::string> texts;
  RETURN_IF_ERROR(json::read_into(value, texts));
  out.assign(texts.begin(), texts.end());
  return {};
}

Status read_path_map(const json::Value& value, std::map<std::string, std::filesystem::path>& out) {
  std::map<std::string, std::string> texts;
  RETURN_IF_ERROR(json::read_into(value, texts));
  out.clear();
  for (auto& [key, text] : texts) out.emplace(key, std::filesystem::path(std::move(text)));
  return {};
}

const json::RecordReader<Settings>& settings_reader() {
  using json::Presence;
  static const json::RecordReader<Settings> reader = [] {
    json::RecordReader<Settings> r("Settings");
    r.custom("fast_undo_paths", Presence::Defaulted,
             [](const json::Value& v, Settings& s) { return read_path_list(v, s.fast_undo_paths); })
        .custom("media_folders", Presence::Defaulted,
                [](const json::Value& v, Settings& s) { return read_path_map(v, s.media_folders); })
        .field("media_kind_default_providers", &Settings::media_kind_default_providers,
               Presence::Defaulted)
        .field("plugin_settings", &Settings::plugin_settings, Presence::Defaulted)
        .field("tab_ui_state", &Settings::tab_ui_state, Presence::Defaulted)
        .field("app_default_profile_id", &Settings::app_default_profile_id, Presence::Defaulted)
        .field("custom_profile", &Settings::custom_profile, Presence::Defaulted)
        .field("output_profile_path_overrides", &Settings::output_profile_path_overrides,
               Presence::Defaulted)
        .field("plugin_kind_filename_templates", &Settings::plugin_kind_filename_templates,
               Presence::Defaulted)
        .field("skip_apply_confirm", &Settings::skip_apply_confirm, Presence::Defaulted)
        .field("tmdb_api_key", &Settings::tmdb_api_key, Presence::Defaulted)
        .field("omdb_api_key", &Settings::omdb_api_key, Presence::Defaulted)
        .field("tmdb_api_base", &Settings::tmdb_api_base, Presence::Defaulted)
        .field("network_proxy", &Settings::network_proxy, Presence::Defaulted)
        .field("tmdb_language", &Settings::tmdb_language, Presence::Defaulted)
        .field("tmdb_region", &Settings::tmdb_region, Presence::Defaulted)
        .field("ui_language", &Settings::ui_language, Presence::Defaulted)
        .field("anonymous_install_id", &Settings::anonymous_install_id, Presence::Defaulted)
        .field("feedback_history", &Settings::feedback_history, Presence::Defaulted)
        .extra(&Settings::extra);
    return r;
  }();
  return reader;
}

// ---------------------------------------------------------------------------
// Writing helpers.

json::OrderedValue optional_text(const std::optional<std::string>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

template <typename Map>
json::OrderedValue free_map(const Map& map) {
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [key, value] : map) out[key] = json::to_ordered(value);
  return out;
}

template <typename J>
bool deeper_than(const J& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels <= 0) return true;
  for (const auto& child : value) {
    if (deeper_than(child, levels - 1)) return true;
  }
  return false;
}

Status check_path(const std::filesystem::path& path) {
  if (text::is_valid_utf8(path.native())) return {};
  return make_error("path contains invalid UTF-8 characters");
}

std::string path_in(const std::filesystem::path& dir, std::string_view name) {
  return (dir / std::string(name)).string();
}

}  // namespace

const std::vector<std::string_view>& declared_keys() {
  static const std::vector<std::string_view> kKeys{
      "fast_undo_paths",
      "media_folders",
      "media_kind_default_providers",
      "plugin_settings",
      "tab_ui_state",
      "app_default_profile_id",
      "custom_profile",
      "output_profile_path_overrides",
      "plugin_kind_filename_templates",
      "skip_apply_confirm",
      "tmdb_api_key",
      "omdb_api_key",
      "tmdb_api_base",
      "network_proxy",
      "tmdb_language",
      "tmdb_region",
      "ui_language",
      "anonymous_install_id",
      "feedback_history",
  };
  return kKeys;
}

json::OrderedValue to_json(const FeedbackHistoryEntry& entry) {
  json::OrderedValue out = json::OrderedValue::object();
  out["ticket_id"] = entry.ticket_id;
  out["submitted_at"] = entry.submitted_at;
  out["description_preview"] = entry.description_preview;
  out["category"] = optional_text(entry.category);
  return out;
}

json::OrderedValue to_json(const PluginKindFilenameTemplateSettings& templates) {
  json::OrderedValue out = json::OrderedValue::object();
  out["folder_template"] = templates.folder_template;
  out["basename_template"] = templates.basename_template;
  return out;
}

Status read_into(const json::Value& value, FeedbackHistoryEntry& out) {
  using json::Presence;
  static const json::RecordReader<FeedbackHistoryEntry> reader = [] {
    json::RecordReader<FeedbackHistoryEntry> r("FeedbackHistoryEntry");
    r.field("ticket_id", &FeedbackHistoryEntry::ticket_id)
        .field("submitted_at", &FeedbackHistoryEntry::submitted_at)
        .field("description_preview", &FeedbackHistoryEntry::description_preview)
        .field("category", &FeedbackHistoryEntry::category, Presence::Optional);
    return r;
  }();
  return reader.read(value, out);
}

Status read_into(const json::Value& value, PluginKindFilenameTemplateSettings& out) {
  using json::Presence;
  static const json::RecordReader<PluginKindFilenameTemplateSettings> reader = [] {
    json::RecordReader<PluginKindFilenameTemplateSettings> r("PluginKindFilenameTemplateSettings");
    r.field("folder_template", &PluginKindFilenameTemplateSettings::folder_template,
            Presence::Defaulted)
        .field("basename_template", &PluginKindFilenameTemplateSettings::basename_template,
               Presence::Defaulted);
    return r;
  }();
  return reader.read(value, out);
}

Status read_into(const json::Value& value, Settings& out) {
  return settings_reader().read(value, out);
}

bool nests_deeper_than(const json::Value& value, int levels) { return deeper_than(value, levels); }

std::size_t plugin_entry_bytes(const json::Value& entry) {
  // In the file the entry stands two levels down (the top-level object,
  // then plugin_settings): every line after its first is indented by two
  // more levels of two spaces than when it is written alone.
  const std::string alone = json::write_pretty(entry);
  return alone.size() + 4 * static_cast<std::size_t>(std::count(alone.begin(), alone.end(), '\n'));
}

Result<Settings> parse_settings(std::string_view text) {
  // Read from the text itself, so that a declared key given twice is seen
  // (and refused) while repeats inside maps and free values keep the last.
  return json::read_text<Settings>(text, json::ParseOptions{.max_depth = kMaxSettingsDepth});
}

namespace {

// The record as the JSON document settings.json holds.
Result<json::OrderedValue> settings_document(const Settings& s) {
  json::OrderedValue out = json::OrderedValue::object();

  json::OrderedValue fast = json::OrderedValue::array();
  for (const auto& path : s.fast_undo_paths) {
    RETURN_IF_ERROR(check_path(path));
    fast.push_back(path.native());
  }
  out["fast_undo_paths"] = std::move(fast);

  json::OrderedValue folders = json::OrderedValue::object();
  for (const auto& [kind, path] : s.media_folders) {
    RETURN_IF_ERROR(check_path(path));
    folders[kind] = path.native();
  }
  out["media_folders"] = std::move(folders);

  json::OrderedValue providers = json::OrderedValue::object();
  for (const auto& [kind, provider] : s.media_kind_default_providers) providers[kind] = provider;
  out["media_kind_default_providers"] = std::move(providers);
  out["plugin_settings"] = free_map(s.plugin_settings);
  out["tab_ui_state"] = free_map(s.tab_ui_state);
  out["app_default_profile_id"] = optional_text(s.app_default_profile_id);
  out["custom_profile"] = s.custom_profile ? plugin_api::profile::to_json(*s.custom_profile)
                                           : json::OrderedValue(nullptr);
  json::OrderedValue overrides = json::OrderedValue::object();
  for (const auto& [id, spec] : s.output_profile_path_overrides) {
    overrides[id] = plugin_api::profile::to_json(spec);
  }
  out["output_profile_path_overrides"] = std::move(overrides);
  json::OrderedValue templates = json::OrderedValue::object();
  for (const auto& [kind, t] : s.plugin_kind_filename_templates) templates[kind] = to_json(t);
  out["plugin_kind_filename_templates"] = std::move(templates);
  out["skip_apply_confirm"] = s.skip_apply_confirm;
  out["tmdb_api_key"] = optional_text(s.tmdb_api_key);
  out["omdb_api_key"] = optional_text(s.omdb_api_key);
  out["tmdb_api_base"] = optional_text(s.tmdb_api_base);
  out["network_proxy"] = network::to_json(s.network_proxy);
  out["tmdb_language"] = optional_text(s.tmdb_language);
  out["tmdb_region"] = optional_text(s.tmdb_region);
  out["ui_language"] = optional_text(s.ui_language);
  out["anonymous_install_id"] = optional_text(s.anonymous_install_id);
  json::OrderedValue history = json::OrderedValue::array();
  for (const auto& entry : s.feedback_history) history.push_back(to_json(entry));
  out["feedback_history"] = std::move(history);

  const auto& declared = declared_keys();
  for (const auto& [key, value] : s.extra) {
    // A declared key is written once, from its field.
    if (std::find(declared.begin(), declared.end(), key) != declared.end()) continue;
    out[key] = json::to_ordered(value);
  }
  return out;
}

// The text of the document, unless the reader would refuse it.
Result<std::string> checked_text(const json::OrderedValue& document) {
  if (deeper_than(document, kMaxSettingsDepth)) {
    return make_error(
        fmt::format("settings would exceed a nesting depth of {}", kMaxSettingsDepth));
  }
  std::string text = json::write_pretty(document);
  if (text.size() > kMaxSettingsBytes) {
    return make_error(fmt::format("settings would exceed {} bytes", kMaxSettingsBytes));
  }
  return text;
}

}  // namespace

Result<std::string> serialize_settings(const Settings& s) {
  ASSIGN_OR_RETURN(json::OrderedValue document, settings_document(s));
  return checked_text(document);
}

Result<Settings> load_settings(const std::filesystem::path& app_data_dir) {
  auto text = fs::read_file(path_in(app_data_dir, kSettingsFileName), kMaxSettingsBytes);
  if (!text) {
    if (text.error().kind() == fs::ErrorKind::NotFound) return Settings{};
    Error error = std::move(text).error();
    return make_error(std::move(error).add_context("read settings.json"));
  }
  return context(parse_settings(*text), "parse settings.json");
}

namespace {

// Removes the temporaries of saves that a crash cut short, by processes that
// are gone; best effort (a leftover only takes room, it blocks nothing).
void remove_dead_temporaries(const std::string& dir) {
  auto listing = fs::open_directory(dir);
  if (!listing) return;
  std::vector<std::string> stale;
  while (true) {
    auto name = listing->next();
    if (!name || !*name) break;
    const std::optional<pid_t> owner = fs::fresh_temp_owner(**name, kSettingsTempPrefix);
    if (owner && ::kill(*owner, 0) != 0 && errno == ESRCH) stale.push_back(std::move(**name));
  }
  for (const std::string& name : stale) (void)fs::remove_file(path_in(dir, name));
}

}  // namespace

Status save_settings(const std::filesystem::path& app_data_dir, const Settings& settings) {
  const std::string target = path_in(app_data_dir, kSettingsFileName);

  auto document = context(settings_document(settings), "serialize settings.json");
  if (!document) return tl::unexpected(std::move(document).error());
  // A file the reader would refuse is never written: every later read, and
  // so every later change, would fail until the user removed it by hand.
  auto text = checked_text(*document);
  if (!text) return tl::unexpected(std::move(text).error());

  // The folder is private to the user: it holds settings, the journal and
  // plugins.
  if (auto made = fs::create_directories(app_data_dir.string(), 0700); !made) {
    Error error = std::move(made).error();
    return make_error(std::move(error).add_context("create app data dir for settings"));
  }

  // The temporary has a fresh name of this process's, created exclusively
  // (nothing planted there is followed) and private, since the file can hold
  // API keys and proxy credentials: another instance saving at the same
  // moment works on its own temporary and can neither remove nor rename this
  // one. Every failure removes the temporary again and leaves settings.json
  // as it was, except a failed folder flush, which comes after the new file
  // is already in place.
  remove_dead_temporaries(app_data_dir.string());
  fs::AtomicWriteStep step{};
  fs::AtomicWriteOptions options{.mode = 0600,
                                 .fresh_temp_prefix = std::string(kSettingsTempPrefix),
                                 .sync_directory = true,
                                 .failed_step = &step};
  if (auto written = fs::write_file_atomic(target, *text, options); !written) {
    const char* phrase = "commit settings.json";
    switch (step) {
      case fs::AtomicWriteStep::CreateTemp:
        phrase = "create settings tmp file";
        break;
      case fs::AtomicWriteStep::Write:
      case fs::AtomicWriteStep::Sync:
      case fs::AtomicWriteStep::Close:
        phrase = "write settings tmp";
        break;
      case fs::AtomicWriteStep::Rename:
      case fs::AtomicWriteStep::SyncDirectory:
        break;
    }
    Error error = std::move(written).error();
    return make_error(std::move(error).add_context(phrase));
  }
  return {};
}

}  // namespace quillery::settings
