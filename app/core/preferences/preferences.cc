#include "app/core/preferences/preferences.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "app/core/commands/state.h"
#include "app/core/settings/settings.h"
#include "app/core/settings/settings_store.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace quillery::settings {

namespace {

// The C library reads a path only up to its first NUL byte, so a path that
// holds one would be examined, resolved and stored as the shorter path before
// it. No file name can hold a NUL: such a path names nothing on disk.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// std::filesystem::canonical, failing for a path that holds a NUL byte.
std::filesystem::path resolve_on_disk(const std::filesystem::path& path, std::error_code& ec) {
  if (holds_nul(path.native())) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  return std::filesystem::canonical(path, ec);
}

}  // namespace

Result<std::filesystem::path> canonicalize_for_storage(const std::filesystem::path& path) {
  const std::string sent = path.string();
  if (holds_nul(sent)) {
    return make_error(Error("file name contained an unexpected NUL byte")
                          .add_context(fmt::format("path does not exist: {}", sent)));
  }
  auto info = fs::stat_path(sent);
  if (!info) {
    Error error = std::move(info).error();
    return make_error(std::move(error).add_context(fmt::format("path does not exist: {}", sent)));
  }
  if (!S_ISDIR(info->st_mode)) {
    return make_error(fmt::format("fast-undo path must be a directory: {}", sent));
  }
  std::error_code ec;
  std::filesystem::path canonical = resolve_on_disk(path, ec);
  if (ec) {
    return make_error(Error(ec.message()).add_context(fmt::format("canonicalize {}", sent)));
  }
  return canonical;
}

namespace {

// `path` resolved on disk, or, when it is not there, its resolved parent with
// the file name joined to it (a video that was moved away still names the
// folder it was in).
std::optional<std::filesystem::path> resolve_one_level(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = resolve_on_disk(path, ec);
  if (!ec) return canonical;

  const std::string spelled = path.string();
  const std::string name = fs::file_name(spelled);
  if (name.empty() || name == "..") return std::nullopt;
  // A bare name has no parent to fall back on (not even the working folder).
  if (spelled.find('/') == std::string::npos) return std::nullopt;
  const std::string parent = fs::parent_path(spelled);
  if (parent.empty()) return std::nullopt;
  std::filesystem::path canonical_parent = resolve_on_disk(parent, ec);
  if (ec) return std::nullopt;
  return canonical_parent / name;
}

}  // namespace

const std::filesystem::path* matched_fast_root(const std::filesystem::path& path,
                                               const std::vector<std::filesystem::path>& roots) {
  if (roots.empty()) return nullptr;
  const std::optional<std::filesystem::path> resolved = resolve_one_level(path);
  if (!resolved) return nullptr;
  const std::string target = resolved->string();

  const std::filesystem::path* best = nullptr;
  std::size_t best_depth = 0;
  for (const std::filesystem::path& root : roots) {
    const std::string spelled = root.string();
    if (!fs::is_within(spelled, target)) continue;
    const std::size_t depth = fs::path_components(spelled).size();
    // ">=": of two equally deep roots the later one wins.
    if (best == nullptr || depth >= best_depth) {
      best = &root;
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace quillery::settings

namespace quillery::preferences {

std::string_view normalize_ui_language(std::optional<std::string_view> language) {
  if (language && *language == "zh-Hans") return "zh-Hans";
  if (language && *language == "zh-Hant") return "zh-Hant";
  return "en";
}

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Command;
using commands::Mode;
using commands::Reply;
using settings::Settings;

constexpr std::string_view kBlankKindId = "kind_id must not be empty";

using Body = std::function<Result<json::OrderedValue>(AppHandle&, const Args&)>;

json::OrderedValue folders_json(const std::map<std::string, std::filesystem::path>& folders) {
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [kind, folder] : folders) out[kind] = folder.string();
  return out;
}

json::OrderedValue tab_states_json(const std::map<std::string, json::Value>& states) {
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [kind, state] : states) out[kind] = json::to_ordered(state);
  return out;
}

json::OrderedValue paths_json(const std::vector<std::filesystem::path>& paths) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

// Readers resolve the data directory now and read the file themselves; they
// never need the store.
Result<Settings> read_settings(const AppHandle& app) {
  ASSIGN_OR_RETURN(std::filesystem::path dir, commands::require_app_data_dir(app));
  return settings::load_settings(dir);
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The longest kind id the settings keep.
constexpr std::size_t kMaxKindIdBytes = 255;
// The most of a refused kind id its message quotes.
constexpr std::size_t kQuotedKindIdBytes = 64;

// A kind id follows the rule of a plugin manifest's ids (ASCII letters,
// digits, `-` and `_`), at most kMaxKindIdBytes long. It need not name a
// kind loaded today: a plugin kind keeps its folder while the plugin is
// off. What the rule keeps out (a NUL, a path, megabytes that every later
// settings read would parse again) never reaches settings.json.
Status check_kind_id(std::string_view kind_id) {
  if (is_blank(kind_id)) return make_error(std::string(kBlankKindId));
  const bool valid =
      kind_id.size() <= kMaxKindIdBytes &&
      std::all_of(kind_id.begin(), kind_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (valid) return {};
  std::string quoted = text::debug_quote(text::cut_to_byte_budget(kind_id, kQuotedKindIdBytes));
  if (kind_id.size() > kQuotedKindIdBytes) quoted += "\u2026";
  return make_error(fmt::format(
      "invalid kind_id {}: must be at most {} ASCII letters, digits, `-` or `_`", quoted,
      kMaxKindIdBytes));
}

Result<json::OrderedValue> list_media_folders(AppHandle& app, const Args&) {
  ASSIGN_OR_RETURN(Settings s, read_settings(app));
  return folders_json(s.media_folders);
}

Result<json::OrderedValue> set_media_folder(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(std::string kind_id, args.required<std::string>("kindId"));
  ASSIGN_OR_RETURN(std::string path, args.required<std::string>("path"));
  // The path is checked before the kind id, and both before the store.
  ASSIGN_OR_RETURN(std::filesystem::path folder, settings::canonicalize_for_storage(path));
  RETURN_IF_ERROR(check_kind_id(kind_id));
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  return store->modify([&](Settings& s) {
    s.media_folders.insert_or_assign(kind_id, folder);
    return folders_json(s.media_folders);
  });
}

Result<json::OrderedValue> clear_media_folder(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(std::string kind_id, args.required<std::string>("kindId"));
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  return store->modify([&](Settings& s) {
    s.media_folders.erase(kind_id);
    return folders_json(s.media_folders);
  });
}

Result<json::OrderedValue> list_tab_ui_state(AppHandle& app, const Args&) {
  ASSIGN_OR_RETURN(Settings s, read_settings(app));
  return tab_states_json(s.tab_ui_state);
}

// The largest tab state kept (its compact JSON), and the most all of them
// may hold together. The page's view state of a tab is a few settings and
// the groups it has folded; every settings read parses what is stored here,
// so a state of megabytes would slow every command that reads the file.
constexpr std::size_t kMaxTabStateBytes = 1024 * 1024;
constexpr std::size_t kMaxTabStatesBytes = 4 * 1024 * 1024;

Result<json::OrderedValue> set_tab_ui_state(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(std::string kind_id, args.required<std::string>("kindId"));
  ASSIGN_OR_RETURN(json::Value state, args.required<json::Value>("state"));
  RETURN_IF_ERROR(check_kind_id(kind_id));
  const std::size_t state_bytes = json::write_compact(state).size();
  if (state_bytes > kMaxTabStateBytes) {
    return make_error(fmt::format("tab state for `{}` too large: {} bytes (at most {})", kind_id,
                                  state_bytes, kMaxTabStateBytes));
  }
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  return store->modify([&](Settings& s) -> Result<json::OrderedValue> {
    std::size_t total = state_bytes;
    for (const auto& [kind, kept] : s.tab_ui_state)
      if (kind != kind_id) total += json::write_compact(kept).size();
    if (total > kMaxTabStatesBytes) {
      return make_error(fmt::format("tab states too large together: {} bytes (at most {})", total,
                                    kMaxTabStatesBytes));
    }
    s.tab_ui_state.insert_or_assign(kind_id, state);
    return tab_states_json(s.tab_ui_state);
  });
}

Result<json::OrderedValue> list_fast_undo_paths(AppHandle& app, const Args&) {
  ASSIGN_OR_RETURN(Settings s, read_settings(app));
  return paths_json(s.fast_undo_paths);
}

bool listed(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& path) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::filesystem::path& p) {
    return fs::paths_equal(p.string(), path.string());
  });
}

Result<json::OrderedValue> add_fast_undo_path(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(std::string path, args.required<std::string>("path"));
  // A bad path is reported even when there is no store.
  ASSIGN_OR_RETURN(std::filesystem::path folder, settings::canonicalize_for_storage(path));
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  return store->modify([&](Settings& s) {
    if (!listed(s.fast_undo_paths, folder)) s.fast_undo_paths.push_back(folder);
    return paths_json(s.fast_undo_paths);
  });
}

Result<json::OrderedValue> remove_fast_undo_path(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(std::string path, args.required<std::string>("path"));
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  // A folder that is gone cannot be resolved: it is then removed by the
  // path as sent, which is how it was stored.
  std::error_code ec;
  std::filesystem::path target = settings::resolve_on_disk(path, ec);
  if (ec) target = path;
  return store->modify([&](Settings& s) {
    std::erase_if(s.fast_undo_paths, [&](const std::filesystem::path& p) {
      return fs::paths_equal(p.string(), target.string());
    });
    return paths_json(s.fast_undo_paths);
  });
}

Result<json::OrderedValue> get_skip_apply_confirm(AppHandle& app, const Args&) {
  ASSIGN_OR_RETURN(Settings s, read_settings(app));
  return json::OrderedValue(s.skip_apply_confirm);
}

Result<json::OrderedValue> set_skip_apply_confirm(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(bool value, args.required<bool>("value"));
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  RETURN_IF_ERROR(store->modify([&](Settings& s) { s.skip_apply_confirm = value; }));
  return json::OrderedValue(nullptr);
}

Result<json::OrderedValue> get_ui_language(AppHandle& app, const Args&) {
  ASSIGN_OR_RETURN(Settings s, read_settings(app));
  // Not trimmed: a hand-edited " zh-Hans" reads as "en".
  const std::optional<std::string_view> stored =
      s.ui_language ? std::optional<std::string_view>(*s.ui_language) : std::nullopt;
  return json::OrderedValue(std::string(normalize_ui_language(stored)));
}

Result<json::OrderedValue> set_ui_language(AppHandle& app, const Args& args) {
  ASSIGN_OR_RETURN(std::string language, args.required<std::string>("language"));
  const std::string effective(normalize_ui_language(text::trim(language)));
  ASSIGN_OR_RETURN(auto store, commands::require_settings_store(app));
  RETURN_IF_ERROR(store->modify([&](Settings& s) {
    // "en" is the default and is never stored.
    if (effective == "en") {
      s.ui_language.reset();
    } else {
      s.ui_language = effective;
    }
  }));
  return json::OrderedValue(effective);
}

}  // namespace

void register_preference_commands(commands::Registry& registry) {
  const std::pair<std::string_view, Body> table[] = {
      {"list_media_folders", list_media_folders},
      {"set_media_folder", set_media_folder},
      {"clear_media_folder", clear_media_folder},
      {"list_tab_ui_state", list_tab_ui_state},
      {"set_tab_ui_state", set_tab_ui_state},
      {"list_fast_undo_paths", list_fast_undo_paths},
      {"add_fast_undo_path", add_fast_undo_path},
      {"remove_fast_undo_path", remove_fast_undo_path},
      {"get_skip_apply_confirm", get_skip_apply_confirm},
      {"set_skip_apply_confirm", set_skip_apply_confirm},
      {"get_ui_language", get_ui_language},
      {"set_ui_language", set_ui_language},
  };
  for (const auto& [name, body] : table) {
    registry.add(Command{.name = std::string(name),
                         .mode = Mode::Sync,
                         .run = [body](AppHandle& app, const Args& args) {
                           auto result = body(app, args);
                           if (!result) return commands::error_reply(result.error());
                           return Reply::value(*std::move(result));
                         }});
  }
}

}  // namespace quillery::preferences
