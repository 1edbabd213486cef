// The plugin manifest (`manifest.json`): its record, the strict reading of
// its text and the ordered checks that a manifest must pass before anything
// acts on it. `parse_manifest` is the one way a manifest comes into being.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json/json.h"

namespace quillery::plugin::manifest {

// Case folding of a built canonical id: "upper" or "lower".
enum class CanonicalIdNormalize { Upper, Lower };
// Default grouping view of the queue: "folder", "show-then-season", "flat".
enum class QueueDefaultGroupingStrategy { Folder, ShowThenSeason, Flat };
// How the scan groups detected files: "per-file", "canonical-id-per-folder".
enum class GroupingStrategy { PerFile, CanonicalIdPerFolder };

// The JSON spellings of the enumerations.
std::string_view to_string(CanonicalIdNormalize value);
std::string_view to_string(QueueDefaultGroupingStrategy value);
std::string_view to_string(GroupingStrategy value);

// A kind's suggested folder and base-name templates.
struct PluginKindFilenameTemplateDecl {
  std::string folder_template;  // "" when the manifest leaves it out
  std::string basename_template;

  friend bool operator==(const PluginKindFilenameTemplateDecl&,
                         const PluginKindFilenameTemplateDecl&) = default;
};

struct MediaKindDecl {
  std::string id;
  std::string display_name;
  // A provider of this manifest that lists the kind.
  std::string default_provider_id;
  std::optional<PluginKindFilenameTemplateDecl> filename_template;

  friend bool operator==(const MediaKindDecl&, const MediaKindDecl&) = default;
};

struct ProviderDecl {
  std::string id;
  std::string display_name;
  std::vector<std::string> supported_kinds;     // kind ids of this manifest
  std::vector<std::string> reachability_hosts;  // as written

  friend bool operator==(const ProviderDecl&, const ProviderDecl&) = default;
};

struct DetectionPatternDecl {
  std::string kind_id;
  std::string regex;
  // "${1}" or "${name}" stand for a capture; the rest is copied.
  std::string canonical_id_capture;
  std::optional<CanonicalIdNormalize> canonical_id_normalize;

  friend bool operator==(const DetectionPatternDecl&, const DetectionPatternDecl&) = default;
};

struct GroupingDecl {
  QueueDefaultGroupingStrategy default_view = QueueDefaultGroupingStrategy::Folder;
  GroupingStrategy strategy = GroupingStrategy::PerFile;
  std::optional<std::string> part_regex;

  friend bool operator==(const GroupingDecl&, const GroupingDecl&) = default;
};

// One request header, written in JSON as [name, value].
struct HeaderPair {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderPair&, const HeaderPair&) = default;
};

struct HttpFetchCapability {
  std::vector<std::string> allowed_hosts;  // host patterns
  // Absent: the host's default body cap.
  std::optional<std::uint64_t> max_body_bytes;
  std::vector<HeaderPair> static_headers;
  // Per provider id, used in place of static_headers.
  std::map<std::string, std::vector<HeaderPair>> provider_static_headers;

  friend bool operator==(const HttpFetchCapability&, const HttpFetchCapability&) = default;
};

struct HostCapabilities {
  std::optional<HttpFetchCapability> http_fetch;  // absent: no HTTP access
  bool log = false;
  std::vector<std::string> allow_http_hosts;  // hosts that may use plain http

  friend bool operator==(const HostCapabilities&, const HostCapabilities&) = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string version;
  std::string display_name;
  std::optional<std::string> description;
  std::string binary;  // relative to the plugin folder
  std::vector<std::string> args;
  std::vector<MediaKindDecl> media_kinds;
  std::vector<ProviderDecl> providers;
  HostCapabilities host_capabilities;
  std::vector<DetectionPatternDecl> detection_patterns;
  GroupingDecl grouping;
  // Any JSON value; objects inside keep their keys in byte order.
  std::optional<json::Value> settings_schema;
  // Method name to seconds.
  std::map<std::string, std::uint64_t> method_timeouts;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Why a manifest was refused, in the order the checks run.
enum class ManifestErrorKind {
  InvalidJson,
  UnsupportedSchemaVersion,
  InvalidId,
  InvalidBinaryPath,
  NoMediaKinds,
  NoProviders,
  DuplicateMediaKind,
  DuplicateProvider,
  UnknownDefaultProvider,
  DefaultProviderLacksKind,
  UnknownSupportedKind,
  MaxBodyTooLarge,
  HttpHostNotAllowed,
  InvalidHostPattern,
  InvalidStaticHeaderName,
  InvalidStaticHeaderValue,
  UnknownHeaderProvider,
  ReachabilityHostNotAllowed,
  TimeoutTooLong,
  TimeoutZero,
  DetectionKindUndeclared,
  DetectionRegexInvalid,
  DetectionCaptureUndefined,
  DetectionBuiltinKind,
  PartRegexInvalid,
  PartRegexNoGroup,
};

struct ManifestError {
  ManifestErrorKind kind;
  std::string message;  // the whole display text

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// For test failure output.
void PrintTo(const ManifestError& error, std::ostream* out);

template <typename T>
using ManifestResult = tl::expected<T, ManifestError>;

// Limits of validation.
inline constexpr std::uint32_t kSupportedSchemaVersion = 1;
inline constexpr std::uint64_t kMaxBodyBytesCeiling = 16'777'216;
inline constexpr std::uint64_t kMethodTimeoutCeilingSecs = 300;

// Reads the whole text of a manifest.json (any read failure is InvalidJson
// with the reader's message and its position), then validates it. Touches
// nothing else; callable from any thread.
[[nodiscard]] ManifestResult<Manifest> parse_manifest(std::string_view text);

// The checks, in order; the first failure is returned.
[[nodiscard]] ManifestResult<void> validate_manifest(const Manifest& manifest);

// {"id", "display_name", "default_provider_id"[, "filename_template":
// {"folder_template", "basename_template"}]}: the template key only when the
// kind has one.
json::OrderedValue to_json(const MediaKindDecl& kind);

}  // namespace quillery::plugin::manifest
