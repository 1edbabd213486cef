// The installed plugins, read side: the `plugins` folder of the data
// directory holds one folder per plugin id with its manifest.json. Here that
// folder is listed for the page, one installed manifest is read for other
// services, and the `list_installed_plugins` command is registered. Nothing
// here starts, stops or changes a plugin.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/core/commands/handler.h"
#include "app/plugin/manifest.h"
#include "app/core/settings/settings.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::plugin::install {

// The log target of the listing's warnings.
inline constexpr std::string_view kLogTarget = "quillery_lib::plugin::install";
// The largest manifest.json read, installed or in a package.
inline constexpr std::size_t kManifestByteCap = 1'048'576;

// The installer's error kinds, in their fixed order; the read side produces
// PathTraversal, NotInstalled, ManifestInvalid and Io.
enum class InstallErrorKind {
  UrlParse,
  SchemeNotAllowed,
  Download,
  HttpStatus,
  BodyTooLarge,
  TooManyRedirects,
  RedirectWithoutLocation,
  ZipParse,
  TooManyEntries,
  ExtractTooLarge,
  MissingManifest,
  ManifestTooLarge,
  ManifestInvalid,
  LatestJsonNotJson,
  LatestJsonMissingField,
  ChecksumMismatch,
  LatestJsonMismatch,
  PathTraversal,
  BinaryMissing,
  AlreadyInstalled,
  NotInstalled,
  UnknownToken,
  StagingFull,
  Io,
};

struct InstallError {
  InstallErrorKind kind;
  std::string message;  // the whole text, as the page shows it

  // "zip entry `{}` would escape the install directory (path traversal refused)"
  static InstallError path_traversal(std::string_view name);
  // "plugin `{}` is not installed"
  static InstallError not_installed(std::string_view plugin_id);
  // "manifest validation failed: {}"
  static InstallError manifest_invalid(std::string_view manifest_error);
  // "io error: {}"
  static InstallError io(std::string_view text);

  friend bool operator==(const InstallError&, const InstallError&) = default;
};

template <typename T>
using InstallResult = tl::expected<T, InstallError>;

struct InstalledPluginProviderInfo {
  std::string id;
  std::string display_name;
  std::vector<std::string> supported_kinds;
  std::vector<std::string> reachability_hosts;

  friend bool operator==(const InstalledPluginProviderInfo&,
                         const InstalledPluginProviderInfo&) = default;
};

// One row of the installed-plugin list.
struct InstalledPluginInfo {
  std::string plugin_id;
  std::string display_name;
  std::string version;
  std::optional<json::Value> settings_schema;
  std::vector<InstalledPluginProviderInfo> providers;
  std::vector<manifest::MediaKindDecl> media_kinds;

  friend bool operator==(const InstalledPluginInfo&, const InstalledPluginInfo&) = default;
};

// {"plugin_id", "display_name", "version", "settings_schema" (null when
// none), "providers": [{"id", "display_name", "supported_kinds",
// "reachability_hosts"}], "media_kinds": [kind JSON]}; every key always.
json::OrderedValue to_json(const InstalledPluginInfo& info);

// A JSON array of the texts, in order.
json::OrderedValue text_list(const std::vector<std::string>& list);

// The plugin id rule, checked before any file is touched: empty, "/" or
// "\" inside, "." and ".." are refused with PathTraversal.
[[nodiscard]] InstallResult<void> check_plugin_id(std::string_view plugin_id);

// Reads a manifest.json as UTF-8 text without ever blocking on it: opened
// non-blocking, it must be a regular file (symbolic links followed) of at
// most kManifestByteCap bytes. Errors are the reasons, e.g.
// "read /p/manifest.json: file is larger than 1048576 bytes".
[[nodiscard]] Result<std::string> read_manifest_file(const std::filesystem::path& path);

// The validated manifest of the installed plugin `plugin_id`.
// PathTraversal (the id rule), NotInstalled (no regular manifest.json in
// its folder), Io (the file cannot be read), ManifestInvalid.
[[nodiscard]] InstallResult<manifest::Manifest> read_installed_manifest(
    const std::filesystem::path& plugins_dir, std::string_view plugin_id);

// The row of a manifest: id, names, version, settings schema, providers and
// media kinds, taken over unchanged.
InstalledPluginInfo installed_info_from_manifest(manifest::Manifest manifest);

// Every folder of `plugins_dir` (not a link, name valid UTF-8 and not
// beginning with ".") whose manifest.json reads and validates, sorted
// stably by lower-cased display name. Folders that fail are logged as
// warnings and passed over; a folder that cannot be read gives []. Never
// fails.
std::vector<InstalledPluginInfo> list_installed(const std::filesystem::path& plugins_dir);

// Replaces each kind's default provider by the stored choice
// `plugin_settings[plugin_id]["default_provider_id_by_kind"][kind id]`, when
// it is a text that, trimmed, names a provider of the same plugin that
// serves the kind; otherwise the manifest's default stays.
void apply_default_provider_choices(std::vector<InstalledPluginInfo>& rows,
                                    const settings::Settings& settings);

// The hidden entries an install makes in the plugins folder, each named
// with the process id and the nanoseconds since the Unix epoch:
//   ".install-staging-<pid>-<nanos>"        the folder a confirmation extracts into;
//   ".uninstall-backup-<id>-<pid>-<nanos>"  the installation being replaced;
//   ".install-replacing-<id>-<pid>-<nanos>" an empty file, written (and flushed)
//       before the replaced installation is moved aside and removed after its
//       backup is gone: while it is there, a present plugin folder means the
//       new version was published and the backup of the same stamp is spare.
inline constexpr std::string_view kStagingPrefix = ".install-staging-";
inline constexpr std::string_view kBackupPrefix = ".uninstall-backup-";
inline constexpr std::string_view kReplacingPrefix = ".install-replacing-";

// The start-up pass over what an install killed half-way left behind, run
// before the plugins are loaded: a plugin folder that is missing while a
// backup of it exists gets its newest backup back (renamed without replacing
// anything); a backup whose replacement was published (its marker is there)
// is removed, as the finished install would have; staging folders and
// markers of processes that are gone (or whose process id now belongs to a
// process started after them) are removed. Entries of a running install are
// left alone. Whatever cannot be settled is logged as a warning and
// returned, one line each. A missing plugins folder is nothing to do.
std::vector<std::string> recover_interrupted_installs(const std::filesystem::path& plugins_dir);

// `list_installed_plugins` (sync, no arguments): the rows of the data
// directory's plugins folder with the stored default providers applied.
void register_installed_plugin_commands(commands::Registry& registry);

}  // namespace quillery::plugin::install
