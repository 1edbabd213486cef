// The update check: fetch the published update manifest (latest.json on the
// update site), compare its version with the running one and tell the page
// what was found. Nothing is downloaded or installed, and nothing is
// remembered between checks. An unreachable or unreadable manifest is an
// ordinary reply with the status "unavailable"; the check fails only when no
// HTTP client can be set up or the manifest, once read, has an unusable
// download address or version.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::app_update {

// The request time-out of a check.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
// The largest manifest read; a longer body counts as unreadable.
inline constexpr std::size_t kManifestByteCap = 1'048'576;
// Redirects followed on the way to the manifest (never from https to http).
inline constexpr int kMaxManifestRedirects = 5;
inline constexpr std::string_view kManifestPath = "/latest.json";

// The published manifest. Undeclared keys are ignored; a key given twice is
// refused.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> published_at;
  std::vector<std::string> release_notes;  // absent: empty; null is refused
  std::string download_url;
};

enum class UpdateCheckStatus { UpToDate, UpdateAvailable, Unavailable };

struct UpdateCheckResult {
  UpdateCheckStatus status = UpdateCheckStatus::Unavailable;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> published_at;
  std::vector<std::string> release_notes;
  std::optional<std::string> download_url;
  std::optional<std::string> error;

  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// "up_to_date", "update_available" or "unavailable".
std::string_view status_name(UpdateCheckStatus status);
// {"status", "current_version", "latest_version", "published_at",
// "release_notes", "download_url", "error"}; absent values are null.
json::OrderedValue to_json(const UpdateCheckResult& result);

[[nodiscard]] Status read_into(const json::Value& value, UpdateManifest& out);

// The numbers of a version text: white space at both ends and every leading
// lower-case "v" removed, everything from the first "-" ignored, split at
// ".", each piece an unsigned 64-bit decimal number (one leading "+"
// allowed), padded with zeros to three. Errors: "empty version",
// "empty version part in `{text as received}`", "non-numeric version part `{piece}`".
[[nodiscard]] Result<std::vector<std::uint64_t>> parse_version(std::string_view text);

// True when `published` is strictly greater: number by number from the
// left, and a list that extends an equal start is the greater.
bool is_newer(const std::vector<std::uint64_t>& published,
              const std::vector<std::uint64_t>& current);

// The reply for a read manifest. Fails with
// "invalid update manifest download_url `{}`: {}" (not a URL, or not https)
// or "invalid update manifest version `{}` or current version `{}`: {}".
[[nodiscard]] Result<UpdateCheckResult> evaluate_manifest(std::string_view current_version,
                                                          const UpdateManifest& manifest);

// Status "unavailable" with `reason` as the error and nothing else known.
UpdateCheckResult unavailable(std::string_view current_version, std::string reason);

struct CheckOptions {
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Tests only: a PEM file of extra trusted certificates.
  std::string extra_ca_file;
};

// One check against `manifest_url` through the stored network settings.
// Without a store: "settings unavailable: app data dir was not resolved at
// startup".
[[nodiscard]] Result<UpdateCheckResult> check_for_updates_with_url(
    std::string_view manifest_url, const settings::SettingsStore* store,
    const CheckOptions& options = {});

// The configured update site followed by "/latest.json".
std::string manifest_url();

// `check_for_updates` (async, no arguments): replies UpdateCheckResult.
void register_update_commands(commands::Registry& registry);

}  // namespace quillery::app_update
