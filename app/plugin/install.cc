/*
 * Reads plugin manifests from the folders under a plugins directory, serves them as a command
 * reply, and settles what interrupted installs left behind. The listing turns each folder's
 * manifest text into a parsed manifest and then a row, lays the stored provider choices over the
 * rows, and writes them as JSON. Looking up a single plugin uses the same reader but returns an
 * error with a kind, where the listing logs and skips. Recovery groups leftover entries by name
 * prefix, judges from the process id and time in each name whether its install may still run, then
 * restores, removes or keeps it. It must run before this process installs anything, because
 * entries stamped with its own id count as abandoned.
 */
#include "app/plugin/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/core/settings/settings_store.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::plugin::install {

// These four factories pair a kind that code can branch on with a text that quotes the offending
// value or the underlying message.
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
  // The stored settings are free-form JSON, so the shape is checked at each level. A missing key
  // or a wrong type means "no choice stored" and is not an error.
  auto plugin = settings.plugin_settings.find(row.plugin_id);
  if (plugin == settings.plugin_settings.end() || !plugin->second.is_object()) return std::nullopt;
  auto by_kind = plugin->second.find("default_provider_id_by_kind");
  if (by_kind == plugin->second.end() || !by_kind->is_object()) return std::nullopt;
  auto chosen = by_kind->find(kind_id);
  if (chosen == by_kind->end() || !chosen->is_string()) return std::nullopt;
  const std::string trimmed(text::trim(chosen->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  // A stored choice counts only while the manifest still declares that provider and lists this
  // kind for it. A stale choice, such as a provider dropped by a newer plugin version, yields
  // nothing, so the manifest's default stays.
  for (const InstalledPluginProviderInfo& provider : row.providers) {
    if (provider.id == trimmed &&
        std::ranges::find(provider.supported_kinds, kind_id) != provider.supported_kinds.end())
      return trimmed;
  }
  return std::nullopt;
}

// Only a missing data directory makes the command fail. An unreadable plugins folder gives an
// empty array, and without a settings store the rows go out with the manifests' own defaults.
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
  // The key is written even when the plugin has no schema, with null as its value, so a reader
  // finds the same keys in every row.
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

// Accepts an id only if it can serve as a single folder name. Callers join it to the plugins
// directory, where "..", "a/b" or an empty id would name some other place. The backslash is
// refused as well, though POSIX paths don't treat it as a separator.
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
  // The type is checked on the open descriptor, not on the path, so the file that was judged is
  // the one read below even if the path is replaced meanwhile.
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

// Checks run from cheap to costly, and the error kind tells how far the lookup got: a bad id,
// nothing installed, an unreadable manifest, or one that doesn't parse.
InstallResult<manifest::Manifest> read_installed_manifest(const std::filesystem::path& plugins_dir,
                                                          std::string_view plugin_id) {
  if (auto id = check_plugin_id(plugin_id); !id) return tl::unexpected(std::move(id).error());
  const std::filesystem::path path = plugins_dir / std::string(plugin_id) / "manifest.json";
  auto st = fs::stat_path(path.string());
  // Any stat failure and any manifest.json that isn't a regular file count as "not installed". The
  // reader repeats the type check, since the file can change between this call and the open.
  if (!st || !S_ISREG(st->st_mode)) return tl::unexpected(InstallError::not_installed(plugin_id));
  auto text = read_manifest_file(path);
  if (!text) return tl::unexpected(InstallError::io(text.error().message()));
  auto parsed = manifest::parse_manifest(*text);
  if (!parsed) return tl::unexpected(InstallError::manifest_invalid(parsed.error().message));
  return std::move(*parsed);
}

// Takes the manifest by value and moves its parts out, so a caller that passes an rvalue pays for
// no string or list copies.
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

// Lists what can be read: one broken plugin costs its own row and a log line, never the whole
// list.
std::vector<InstalledPluginInfo> list_installed(const std::filesystem::path& plugins_dir) {
  std::vector<InstalledPluginInfo> rows;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  // A plugins folder that is missing or can't be opened means no plugins, which is the normal
  // state before the first install.
  if (ec) return rows;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // Dot names are passed over silently, before their manifests are opened.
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
  // The lower-cased name is computed once per row and carries the row's index, so sorting moves
  // small pairs instead of whole rows. With "beta" at 0 and "Alpha" at 1, the keys sort to
  // ("alpha", 1), ("beta", 0), and the rows are then moved out in that order.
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

// Overwrites a kind's default only when a usable choice is stored; the other kinds keep what their
// manifest says. The rows are changed in place, so this has to happen before they are turned into
// JSON.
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

// ---------------------------------------------------------------------------
// Recovery of interrupted installs

namespace {

// The "<pid>-<nanos>" that ends every hidden install entry's name.
struct Stamp {
  pid_t pid = 0;
  std::uint64_t nanos = 0;
  auto operator<=>(const Stamp&) const = default;
};

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615.
  if (text.empty() || text.size() > 20) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: trailing characters fail the end check, and a value too
  // large for T fails with an error code instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first dash: "412-9000" gives pid 412 and nanos 9000. "412-90-1" is refused,
// because the number parser doesn't accept the dash left in "90-1". A pid of zero is refused too,
// since kill() would take it to mean the caller's process group.
std::optional<Stamp> parse_stamp(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = parse_number<pid_t>(text.substr(0, dash));
  auto nanos = parse_number<std::uint64_t>(text.substr(dash + 1));
  if (!pid || *pid <= 0 || !nanos) return std::nullopt;
  return Stamp{*pid, *nanos};
}

// "<id>-<pid>-<nanos>": the id may hold "-" itself, so the stamp is taken
// from the end.
std::optional<std::pair<std::string, Stamp>> parse_id_stamp(std::string_view text) {
  // For "my-tool-412-9000" the last dash is at 11 and the middle one at 7, giving the id "my-tool"
  // and the stamp "412-9000". A dash at position 0 would leave the pid or the id empty, and the
  // test on `last` also keeps `last - 1` from wrapping around.
  const std::size_t last = text.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t middle = text.rfind('-', last - 1);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  auto stamp = parse_stamp(text.substr(middle + 1));
  const std::string_view id = text.substr(0, middle);
  // The id comes from a file name and becomes a path that recovery renames onto, so it must pass
  // the same check as an id given by a caller.
  if (!stamp || !check_plugin_id(id)) return std::nullopt;
  return std::pair{std::string(id), *stamp};
}

// When the process `pid` started, in nanoseconds since the Unix epoch, from
// /proc (boot time plus the start tick); none when it cannot be read.
std::optional<std::uint64_t> process_start_nanos(pid_t pid) {
  auto stat_text = fs::read_file(fmt::format("/proc/{}/stat", pid), 4096);
  auto boot_text = fs::read_file("/proc/stat", 1 << 20);
  if (!stat_text || !boot_text) return std::nullopt;
  // Fields after the command name (which may hold spaces), from the state
  // (field 3) on; the start time is field 22.
  const std::size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat_text).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  // fields[0] is field 3, so field 22 sits at index 19, and at least 20 entries are needed.
  auto ticks = parse_number<std::uint64_t>(fields[19]);
  const std::size_t at = boot_text->find("\nbtime ");
  if (!ticks || at == std::string::npos) return std::nullopt;
  // The offset 7 skips the newline and "btime ". Matching the newline too ties the search to the
  // start of a line.
  const std::string_view boot_line = std::string_view(*boot_text).substr(at + 7);
  auto boot = parse_number<std::uint64_t>(boot_line.substr(0, boot_line.find('\n')));
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || per_second <= 0) return std::nullopt;
  // With a boot time of 1000 s, 250 ticks and 100 ticks per second, this is 1000 s plus 250 ×
  // 10,000,000 ns, or 1002.5 s in nanoseconds.
  return *boot * 1'000'000'000ULL + *ticks * (1'000'000'000ULL / per_second);
}

// Whether the install that made an entry may still be running. This pass
// runs before this process installs anything, so its own id is never a
// running install; the id of a process started after the stamp was reused.
bool owner_may_run(const Stamp& stamp) {
  if (stamp.pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only tests for existence. Only ESRCH proves the process gone;
  // EPERM means it exists under another user, so the check goes on.
  if (::kill(stamp.pid, 0) != 0 && errno == ESRCH) return false;
  // The boot time is whole seconds: two seconds of slack keep a running
  // install from being taken for a reused id.
  constexpr std::uint64_t kSlack = 2'000'000'000ULL;
  // For a stamp at 10 s, a process started at 13 s is past the 12 s limit and so is a later one
  // reusing the id, while one started at 11.5 s may be the owner. An unreadable start time counts
  // as "may run", so doubt leaves the entry alone.
  if (auto started = process_start_nanos(stamp.pid); started && *started > stamp.nanos + kSlack)
    return false;
  return true;
}

// One leftover entry. The full name is kept so its path can be rebuilt, and the stamp pairs a
// backup with the marker of the same install.
struct Hidden {
  std::string name;
  Stamp stamp;
};

// A single pass over one plugins directory. An object serves for one run, because run() moves the
// collected messages out.
class Recovery {
 public:
  explicit Recovery(std::string plugins_dir) : dir_(std::move(plugins_dir)) {}

  // Reads the whole directory first and changes it only afterwards, so renames and removals can't
  // disturb the listing. The result holds a line for each problem; entries whose install may still
  // run are skipped without one.
  std::vector<std::string> run() {
    auto listing = fs::open_directory(dir_);
    if (!listing) {
      // No plugins directory means there is nothing to settle, so only other failures are
      // reported.
      if (!listing.error().means_absent()) unsettled(listing.error().message());
      return std::move(unsettled_);
    }
    std::vector<std::string> stagings;
    while (true) {
      auto next = listing->next();
      if (!next) {
        unsettled(next.error().message());
        return std::move(unsettled_);  // settle nothing from a partial listing
      }
      if (!*next) break;
      const std::string& name = **next;
      if (name.starts_with(kStagingPrefix)) {
        stagings.push_back(name);
      } else if (name.starts_with(kBackupPrefix)) {
        sort_in(name, kBackupPrefix, backups_);
      } else if (name.starts_with(kReplacingPrefix)) {
        sort_in(name, kReplacingPrefix, markers_);
      }
    }
    for (const std::string& name : stagings) settle_staging(name);
    // The union covers plugins that left only a backup or only a marker, and settles each id once.
    // Walking this set instead of the maps matters, because settle_plugin's operator[] lookups can
    // add empty lists to them.
    std::set<std::string> ids;
    for (const auto& [id, list] : backups_) ids.insert(id);
    for (const auto& [id, list] : markers_) ids.insert(id);
    for (const std::string& id : ids) settle_plugin(id);
    return std::move(unsettled_);
  }

 private:
  // Logs the line and also keeps it for the caller. It returns void so that other void methods can
  // report and leave in one statement.
  void unsettled(std::string line) {
    LOG_TARGET(log::Level::Warn, kLogTarget, "interrupted plugin install not settled: {}", line);
    unsettled_.push_back(std::move(line));
  }
  void settled(std::string_view what, std::string_view path) {
    LOG_TARGET(log::Level::Warn, kLogTarget, "interrupted plugin install: {} {}", what, path);
  }
  std::string path(std::string_view name) const { return fs::join_path(dir_, name); }

  void sort_in(const std::string& name, std::string_view prefix,
               std::map<std::string, std::vector<Hidden>>& into) {
    auto parsed = parse_id_stamp(std::string_view(name).substr(prefix.size()));
    if (!parsed) return unsettled(fmt::format("{}: name not understood", path(name)));
    into[parsed->first].push_back({name, parsed->second});
  }

  // A staging name holds a stamp but no plugin id, so each folder is settled alone, without
  // looking at any installation.
  void settle_staging(const std::string& name) {
    auto stamp = parse_stamp(std::string_view(name).substr(kStagingPrefix.size()));
    if (!stamp) return unsettled(fmt::format("{}: name not understood", path(name)));
    if (owner_may_run(*stamp)) return;
    if (auto removed = fs::remove_tree(path(name)); !removed)
      return unsettled(removed.error().message());
    settled("removed the staging folder", path(name));
  }

  // Decides by two facts: whether the plugin's folder exists, and whether a backup has a marker
  // with the same stamp. Without a folder a backup is renamed back; with one, a marked backup is
  // removed and an unmarked one is kept and reported.
  void settle_plugin(const std::string& id) {
    std::vector<Hidden> backups = backups_[id];
    std::vector<Hidden> markers = markers_[id];
    // An install of this plugin that may still run is left to finish.
    for (const auto* list : {&backups, &markers}) {
      for (const Hidden& h : *list) {
        if (owner_may_run(h.stamp)) return;
      }
    }
    const std::string plugin_dir = path(id);
    auto present = fs::exists_no_follow(plugin_dir);
    // The choice between restoring and removing rests on this answer, so an error stops here,
    // before anything has been changed.
    if (!present) return unsettled(present.error().message());
    std::sort(backups.begin(), backups.end(),
              [](const Hidden& a, const Hidden& b) { return a.stamp < b.stamp; });
    auto marker_of = [&](const Stamp& stamp) {
      return std::find_if(markers.begin(), markers.end(),
                          [&](const Hidden& m) { return m.stamp == stamp; });
    };
    // Takes the marker off the list even when its file can't be removed, which is what lets the
    // closing loop end. Erasing invalidates iterators into `markers`, so marker_of is called
    // afresh for each backup.
    auto drop_marker = [&](std::vector<Hidden>::iterator marker) {
      if (marker == markers.end()) return;
      if (auto removed = fs::remove_file(path(marker->name));
          !removed && !removed.error().means_absent()) {
        unsettled(removed.error().message());
      }
      markers.erase(marker);
    };
    if (!*present && !backups.empty()) {
      // The replacement stopped between its two renames (or its restore
      // failed): the newest backup is the installation to keep.
      const Hidden newest = backups.back();
      // The no-replace rename fails if something has appeared at the target since the check,
      // instead of overwriting it. On failure the backup and its marker both stay on disk, so a
      // later pass can try again.
      if (auto back = fs::rename_noreplace(path(newest.name), plugin_dir); !back) {
        return unsettled(back.error().message());
      }
      settled(fmt::format("restored plugin `{}` from", id), path(newest.name));
      // The restored backup is now the live installation, so it must leave the list before the
      // loop below looks for backups to remove.
      backups.pop_back();
      drop_marker(marker_of(newest.stamp));
    }
    // If any backups are left here, the plugin's folder exists: it was found above or has just
    // been restored.
    for (const Hidden& backup : backups) {
      auto marker = marker_of(backup.stamp);
      // Without a marker nothing shows that the installed version replaced this backup, so it
      // isn't deleted. It is reported again on each pass until it is gone.
      if (marker == markers.end()) {
        unsettled(
            fmt::format("{}: kept, plugin `{}` is installed and no replacement of it was "
                        "under way",
                        path(backup.name), id));
        continue;
      }
      // The new version was published; the finished install would have
      // removed the backup, then its marker.
      if (auto removed = fs::remove_tree(path(backup.name)); !removed) {
        unsettled(removed.error().message());
        markers.erase(marker);  // kept with its backup for the next pass
        continue;
      }
      settled("removed the replaced installation", path(backup.name));
      drop_marker(marker);
    }
    // Markers whose backup is gone: the install had finished but for them.
    while (!markers.empty()) drop_marker(markers.begin());
  }

  std::string dir_;
  // Both maps are keyed by plugin id and filled by sort_in before any plugin is settled.
  std::map<std::string, std::vector<Hidden>> backups_;
  std::map<std::string, std::vector<Hidden>> markers_;
  std::vector<std::string> unsettled_;
};

}  // namespace

// Returns the problems met, already logged. An empty list doesn't prove that no leftover entries
// exist, as those of a possibly running install are passed over silently.
std::vector<std::string> recover_interrupted_installs(const std::filesystem::path& plugins_dir) {
  return Recovery(plugins_dir.string()).run();
}

// Only the listing gets a command name here; recovery is reached by calling its function directly.
void register_installed_plugin_commands(commands::Registry& registry) {
  registry.add(commands::Command{.name = "list_installed_plugins",
                                 .mode = commands::Mode::Sync,
                                 .run = &list_installed_plugins});
}

}  // namespace quillery::plugin::install
