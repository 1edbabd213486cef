// Installing and removing plugins: a package (a zip archive) is obtained from
// a local file, an HTTPS address or a publisher's latest.json, read in memory
// and previewed; it then waits in a private staging folder under a one-time
// token until the user confirms (extraction into a hidden folder inside the
// plugins folder, published with one no-replace rename) or cancels. Uninstall
// removes one plugin folder and nothing else. Installed and removed plugins
// take effect at the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/net/network/http_client.h"
#include "app/plugin/install.h"
#include "app/plugin/manifest.h"
#include "base/fs/fs.h"
#include "base/json/json.h"

namespace quillery::plugin::install {

// Limits of the installer.
inline constexpr std::uint64_t kPackageByteCap = 52'428'800;
inline constexpr std::uint64_t kLatestJsonByteCap = 1'048'576;
inline constexpr std::size_t kEntryCap = 4096;
inline constexpr std::uint64_t kExtractByteCap = 209'715'200;
inline constexpr int kRedirectCap = 5;
inline constexpr std::chrono::seconds kPackageTimeout{60};
inline constexpr std::chrono::seconds kLatestJsonTimeout{30};

// The remaining error kinds' constructors, each with its fixed message.
InstallError url_parse_error(std::string_view text);
InstallError scheme_not_allowed(std::string_view scheme);
InstallError download_error(std::string_view url, std::string_view message);
InstallError http_status_error(std::string_view url, std::uint16_t status);
InstallError body_too_large(std::uint64_t bytes, std::uint64_t cap);
InstallError too_many_redirects(int cap);
InstallError redirect_without_location();
InstallError zip_parse_error(std::string_view message);
InstallError too_many_entries(std::uint64_t count, std::uint64_t cap);
InstallError extract_too_large(std::uint64_t bytes, std::uint64_t cap);
InstallError missing_manifest();
InstallError manifest_too_large(std::uint64_t bytes, std::uint64_t cap);
InstallError latest_json_not_json(std::string_view message);
InstallError latest_json_missing_field(std::string_view field);
InstallError checksum_mismatch(std::string_view expected, std::string_view actual);
InstallError latest_json_mismatch(std::string_view field, std::string_view registry,
                                  std::string_view zip);
InstallError binary_missing(std::string_view binary);
InstallError already_installed(std::string_view plugin_id, std::string_view folder);
InstallError unknown_token();
InstallError staging_full(std::uint64_t entries, std::uint64_t entry_cap, std::uint64_t bytes,
                          std::uint64_t byte_cap);

// The reply of every prepare command.
struct ManifestPreview {
  std::string token;
  std::string plugin_id;
  std::string version;
  std::string display_name;
  std::optional<std::string> description;
  std::vector<std::string> provider_ids;
  // What the allowlist grants, as it compiles the manifest's entries: the
  // normalised host, with "*." for a pattern and ":port" when one is named.
  std::vector<std::string> allowed_hosts;
  // The hosts that may be fetched over plain HTTP, normalised likewise.
  std::vector<std::string> allow_http_hosts;
  std::vector<std::string> static_header_names;
  std::string binary_path;
  bool already_installed = false;
};
// Keys in declared order; "description" is null when absent.
json::OrderedValue to_json(const ManifestPreview& preview);

// The reply of a confirmation.
struct InstallReport {
  std::string plugin_id;
  std::string version;
  std::string display_name;
  std::vector<std::string> provider_ids;
  std::vector<std::string> allowed_hosts;
  // The hosts it may fetch over plain HTTP, as the preview named them.
  std::vector<std::string> allow_http_hosts;
  std::vector<std::string> static_header_names;
  std::string install_path;
};
json::OrderedValue to_json(const InstallReport& report);

// ---------------------------------------------------------------------------
// Download and package reading.

// GETs `url` with `client` (which must not follow redirects itself),
// following at most five redirects of its own, each to an https target, and
// keeping at most `cap` body bytes: the chunk that crosses the cap ends the
// read with BodyTooLarge carrying the total so far.
[[nodiscard]] InstallResult<std::string> download_with_cap(const network::HttpClient& client,
                                                           std::string_view url,
                                                           std::chrono::milliseconds timeout,
                                                           std::uint64_t cap);
// The package download: https only (nothing is sent otherwise), 60 s, 50 MiB.
[[nodiscard]] InstallResult<std::string> download_url_to_bytes(std::string_view url,
                                                               const network::HttpClient& client);

// A validated manifest and its exact text as the package holds it.
struct PackageManifest {
  manifest::Manifest manifest;
  std::string text;
};
// Reads the package in memory: entry count, the root manifest.json (at most
// `manifest_cap` bytes of UTF-8), validation.
[[nodiscard]] InstallResult<PackageManifest> parse_manifest_from_body(std::string_view body,
                                                                      std::size_t entry_cap,
                                                                      std::size_t manifest_cap);

// Every static header name of the capability, byte-wise sorted, duplicates merged.
std::vector<std::string> static_header_names(const manifest::HttpFetchCapability* http_fetch);

ManifestPreview build_preview(const manifest::Manifest& manifest, std::string token,
                              bool already_installed);

// ---------------------------------------------------------------------------
// Staging: prepared packages wait as files in a private temporary folder
// (mode 0700) for at most five minutes, at most four of them and 100 MiB.

class PluginInstallStaging {
 public:
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Nanoseconds since the Unix epoch (0 before it), for tokens.
    std::function<std::uint64_t()> epoch_nanos;
  };
  static Clock system_clock();

  PluginInstallStaging();
  explicit PluginInstallStaging(Clock clock, std::string temp_parent = {});
  ~PluginInstallStaging();
  PluginInstallStaging(const PluginInstallStaging&) = delete;
  PluginInstallStaging& operator=(const PluginInstallStaging&) = delete;

  static constexpr std::chrono::seconds kTtl{300};
  static constexpr std::size_t kMaxEntries = 4;
  static constexpr std::uint64_t kMaxBytes = 104'857'600;

  // Writes the package to a new file (O_EXCL, 0600) named by a fresh token.
  [[nodiscard]] InstallResult<std::string> stash(std::string bytes);
  // Opens the package of `token` for confirmation and marks it confirming
  // (neither evicted nor cancelled until finish_confirm).
  [[nodiscard]] InstallResult<fs::File> take_for_confirm(std::string_view token);
  void finish_confirm(std::string_view token, bool success);
  // Discards a staged package; a confirming or unknown token is left alone.
  void cancel(std::string_view token);

  // The private folder, empty before the first stash (tests).
  std::string temp_dir() const;
  std::size_t staged_count() const;

 private:
  struct Staged {
    std::string path;
    std::chrono::steady_clock::time_point created;
    std::uint64_t bytes = 0;
  };
  void evict_expired_locked();

  Clock clock_;
  std::string temp_parent_;
  mutable std::mutex mutex_;
  std::map<std::string, Staged, std::less<>> entries_;
  std::set<std::string, std::less<>> confirming_;
  std::string temp_dir_;
};

void cancel(PluginInstallStaging& staging, std::string_view token);

// ---------------------------------------------------------------------------
// Preparing.

[[nodiscard]] InstallResult<ManifestPreview> prepare_from_bytes(
    const std::filesystem::path& plugins_dir, std::string bytes, PluginInstallStaging& staging);
[[nodiscard]] InstallResult<ManifestPreview> prepare_from_file(
    const std::filesystem::path& plugins_dir, const std::filesystem::path& file,
    PluginInstallStaging& staging);
[[nodiscard]] InstallResult<ManifestPreview> prepare_from_url(
    const std::filesystem::path& plugins_dir, std::string_view url,
    const network::HttpClient& client, PluginInstallStaging& staging);

// The publisher's version file.
struct LatestManifest {
  std::string plugin_id;
  std::string version;
  std::string download_url;
  std::string sha256;
};
[[nodiscard]] InstallResult<LatestManifest> download_latest_json(const network::HttpClient& client,
                                                                 std::string_view url);
[[nodiscard]] InstallResult<void> validate_latest_manifest_field(std::string_view key,
                                                                 std::string_view value);
[[nodiscard]] InstallResult<ManifestPreview> prepare_from_latest_json(
    const network::HttpClient& client, std::string_view url,
    const std::filesystem::path& plugins_dir, PluginInstallStaging& staging);

// ---------------------------------------------------------------------------
// Confirmation and removal.

// A safe relative path ("a/b") for an entry name, or none when it would
// leave the folder (empty, "\", absolute, "C:", "..", nothing left).
std::optional<std::string> sanitize_relative(std::string_view name);

using RenameFn = std::function<fs::FsStatus(const std::string& from, const std::string& to)>;

// Moves the existing plugin folder aside, renames the staging folder into
// its place, restores the old one when that fails; never replaces a name.
// A marker flushed to disk first (see kReplacingPrefix) lets the start-up
// pass finish or reverse a replacement that was killed half-way.
[[nodiscard]] InstallResult<void> publish_over_existing(const std::string& staging_dir,
                                                        const std::string& plugin_dir,
                                                        const std::string& plugins_dir,
                                                        std::string_view plugin_id,
                                                        const RenameFn& rename);

[[nodiscard]] InstallResult<InstallReport> confirm(const std::filesystem::path& plugins_dir,
                                                   PluginInstallStaging& staging,
                                                   std::string_view token, bool allow_overwrite);

// Removes the plugin folder without following links, manifest.json last;
// a plugin that is not installed is success.
[[nodiscard]] InstallResult<void> uninstall(const std::filesystem::path& plugins_dir,
                                            std::string_view plugin_id);

// The six install commands: prepare_plugin_install_from_file / _from_url /
// _from_latest_json, cancel_plugin_install, confirm_plugin_install,
// uninstall_plugin.
void register_install_commands(commands::Registry& registry);

// Shares an empty staging (set-up collaborator `share_install_staging`).
void share_install_staging(commands::AppHandle& app);

}  // namespace quillery::plugin::install
