// Reading manifest.json into its record: keys matched exactly, undeclared
// keys skipped, a declared key given twice refused, null only where a field
// allows it, integers within their width, and every failure with the
// position where reading stopped.
#include "app/plugin/manifest.h"

#include <array>
#include <utility>

namespace quillery::plugin::manifest {

namespace {

using json::Presence;
using json::Value;

// These three tables serve both directions, `to_string` and the `read_into` overloads, so a
// spelling changed here changes for reading and writing together. The array sizes are written out
// and must grow with a new row.
constexpr std::array<std::pair<std::string_view, CanonicalIdNormalize>, 2> kNormalizeNames = {{
    {"upper", CanonicalIdNormalize::Upper},
    {"lower", CanonicalIdNormalize::Lower},
}};
constexpr std::array<std::pair<std::string_view, QueueDefaultGroupingStrategy>, 3> kViewNames = {{
    {"folder", QueueDefaultGroupingStrategy::Folder},
    {"show-then-season", QueueDefaultGroupingStrategy::ShowThenSeason},
    {"flat", QueueDefaultGroupingStrategy::Flat},
}};
constexpr std::array<std::pair<std::string_view, GroupingStrategy>, 2> kStrategyNames = {{
    {"per-file", GroupingStrategy::PerFile},
    {"canonical-id-per-folder", GroupingStrategy::CanonicalIdPerFolder},
}};

// Walks the table and returns the first row with this value: `ShowThenSeason` passes "folder" and
// yields "show-then-season". An enumerator without a row yields an empty view. The views point at
// string literals, so they stay valid for the whole run.
template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<std::pair<std::string_view, E>, N>& names) {
  for (const auto& [name, v] : names) {
    if (v == value) return name;
  }
  return {};
}

}  // namespace

std::string_view to_string(CanonicalIdNormalize value) { return name_of(value, kNormalizeNames); }
std::string_view to_string(QueueDefaultGroupingStrategy value) {
  return name_of(value, kViewNames);
}
std::string_view to_string(GroupingStrategy value) { return name_of(value, kStrategyNames); }

// The record readers, found by the JSON toolkit through argument-dependent
// lookup.

Status read_into(const Value& v, CanonicalIdNormalize& out) {
  return json::read_variant<CanonicalIdNormalize>(v, out, kNormalizeNames,
                                                  "enum CanonicalIdNormalize");
}

Status read_into(const Value& v, QueueDefaultGroupingStrategy& out) {
  return json::read_variant<QueueDefaultGroupingStrategy>(v, out, kViewNames,
                                                          "enum QueueDefaultGroupingStrategy");
}

Status read_into(const Value& v, GroupingStrategy& out) {
  return json::read_variant<GroupingStrategy>(v, out, kStrategyNames, "enum GroupingStrategy");
}

// A header is a JSON array of exactly two strings.
Status read_into(const Value& v, HeaderPair& out) {
  constexpr std::string_view kExpected = "tuple struct HeaderPair with 2 elements";
  if (!v.is_array())
    return make_error(json::error_at(v, json::invalid_type(v, "tuple struct HeaderPair")));
  // Too short is refused before an element is read, because the loop below indexes 0 and 1
  // unconditionally: `["Accept"]` fails here with length 1.
  if (v.size() < 2) return make_error(json::error_at(v, json::invalid_length(v.size(), kExpected)));
  HeaderPair pair;
  for (std::size_t i = 0; i < 2; ++i) {
    // Element 0 goes to the name and element 1 to the value, both in a local pair, so `out` stays
    // untouched on failure. For `["Accept", 5]` the error comes from index 1, and that element,
    // not the array, is handed on for the position.
    Status status = json::read_into(v[i], i == 0 ? pair.name : pair.value);
    if (!status) {
      Error error = std::move(status).error();
      json::detail::ensure_position(error, v[i]);
      return make_error(std::move(error));
    }
  }
  // Checked after the two strings, so `["a", 1, "c"]` is reported for its second element and not
  // for its length. While text is being read, the error is made from the first surplus element;
  // otherwise it is made at the array and gives the full length.
  if (v.size() > 2) {
    if (json::detail::reading_text()) return make_error(json::detail::trailing_element(v[2]));
    return make_error(json::error_at(v, json::invalid_length(v.size(), kExpected)));
  }
  out = std::move(pair);
  return {};
}

Status read_into(const Value& v, PluginKindFilenameTemplateDecl& out) {
  // The field table is built once, on the first call, and shared by later ones; the language makes
  // that initialisation thread-safe, so concurrent parses need no lock. The other record readers
  // below work the same way. A field without `Presence::Defaulted` has to be present, so a
  // template record needs its base name but not its folder.
  static const json::RecordReader<PluginKindFilenameTemplateDecl> reader = [] {
    json::RecordReader<PluginKindFilenameTemplateDecl> r("PluginKindFilenameTemplateDecl");
    r.field("folder_template", &PluginKindFilenameTemplateDecl::folder_template,
            Presence::Defaulted)
        .field("basename_template", &PluginKindFilenameTemplateDecl::basename_template);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, MediaKindDecl& out) {
  static const json::RecordReader<MediaKindDecl> reader = [] {
    json::RecordReader<MediaKindDecl> r("MediaKindDecl");
    // Only the shape is read here. Whether `default_provider_id` names a declared provider needs
    // the whole manifest, so that is left to `validate_manifest`.
    r.field("id", &MediaKindDecl::id)
        .field("display_name", &MediaKindDecl::display_name)
        .field("default_provider_id", &MediaKindDecl::default_provider_id)
        .field("filename_template", &MediaKindDecl::filename_template, Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, ProviderDecl& out) {
  static const json::RecordReader<ProviderDecl> reader = [] {
    json::RecordReader<ProviderDecl> r("ProviderDecl");
    // As with the default provider, the kind ids are taken as plain strings; this reader can't see
    // the manifest's `media_kinds` to compare them.
    r.field("id", &ProviderDecl::id)
        .field("display_name", &ProviderDecl::display_name)
        .field("supported_kinds", &ProviderDecl::supported_kinds)
        .field("reachability_hosts", &ProviderDecl::reachability_hosts, Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, DetectionPatternDecl& out) {
  static const json::RecordReader<DetectionPatternDecl> reader = [] {
    json::RecordReader<DetectionPatternDecl> r("DetectionPatternDecl");
    // The regex is stored as text and not compiled here, so a malformed pattern passes this
    // reader.
    r.field("kind_id", &DetectionPatternDecl::kind_id)
        .field("regex", &DetectionPatternDecl::regex)
        .field("canonical_id_capture", &DetectionPatternDecl::canonical_id_capture)
        .field("canonical_id_normalize", &DetectionPatternDecl::canonical_id_normalize,
               Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, GroupingDecl& out) {
  static const json::RecordReader<GroupingDecl> reader = [] {
    json::RecordReader<GroupingDecl> r("GroupingDecl");
    // With each key optional, `{}` is a complete grouping: folder view, one group per file and no
    // part regex, as the member initialisers set them.
    r.field("default_view", &GroupingDecl::default_view, Presence::Defaulted)
        .field("strategy", &GroupingDecl::strategy, Presence::Defaulted)
        .field("part_regex", &GroupingDecl::part_regex, Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, HttpFetchCapability& out) {
  static const json::RecordReader<HttpFetchCapability> reader = [] {
    json::RecordReader<HttpFetchCapability> r("HttpFetchCapability");
    // `allowed_hosts` is the one required key: `"http_fetch": {}` is refused, while leaving out
    // `http_fetch` altogether is accepted and means no HTTP access. A `max_body_bytes` of 20000000
    // fits its 64 bits and is read, though it exceeds `kMaxBodyBytesCeiling`; that limit belongs
    // to validation.
    r.field("allowed_hosts", &HttpFetchCapability::allowed_hosts)
        .field("max_body_bytes", &HttpFetchCapability::max_body_bytes, Presence::Defaulted)
        .field("static_headers", &HttpFetchCapability::static_headers, Presence::Defaulted)
        .field("provider_static_headers", &HttpFetchCapability::provider_static_headers,
               Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, HostCapabilities& out) {
  static const json::RecordReader<HostCapabilities> reader = [] {
    json::RecordReader<HostCapabilities> r("HostCapabilities");
    // A capability left out stays off: no HTTP, no log, no plain-http hosts.
    r.field("http_fetch", &HostCapabilities::http_fetch, Presence::Defaulted)
        .field("log", &HostCapabilities::log, Presence::Defaulted)
        .field("allow_http_hosts", &HostCapabilities::allow_http_hosts, Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const Value& v, Manifest& out) {
  static const json::RecordReader<Manifest> reader = [] {
    json::RecordReader<Manifest> r("Manifest");
    // A member added to `Manifest` needs a line here too, or its key is skipped like an undeclared
    // one. Nested records and lists are read through the overloads above. A missing `providers`
    // key fails in this reader, whereas an empty list is a matter for validation.
    r.field("schema_version", &Manifest::schema_version)
        .field("id", &Manifest::id)
        .field("version", &Manifest::version)
        .field("display_name", &Manifest::display_name)
        .field("description", &Manifest::description, Presence::Defaulted)
        .field("binary", &Manifest::binary)
        .field("args", &Manifest::args, Presence::Defaulted)
        .field("media_kinds", &Manifest::media_kinds)
        .field("providers", &Manifest::providers)
        .field("host_capabilities", &Manifest::host_capabilities, Presence::Defaulted)
        .field("detection_patterns", &Manifest::detection_patterns, Presence::Defaulted)
        .field("grouping", &Manifest::grouping, Presence::Defaulted)
        .field("settings_schema", &Manifest::settings_schema, Presence::Defaulted)
        .field("method_timeouts", &Manifest::method_timeouts, Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

ManifestResult<Manifest> parse_manifest(std::string_view text) {
  auto read = json::read_text<Manifest>(text);
  if (!read) {
    // Syntax errors, wrong types and missing keys all end up as this one kind; only the message
    // tells them apart.
    return tl::unexpected(
        ManifestError{ManifestErrorKind::InvalidJson, "invalid JSON: " + read.error().message()});
  }
  // Runs only on a fully read record and takes it as const, so what is returned below is exactly
  // what was read. Its error passes through with its own kind and without the "invalid JSON: "
  // prefix.
  auto valid = validate_manifest(*read);
  if (!valid) return tl::unexpected(std::move(valid).error());
  return std::move(*read);
}

json::OrderedValue to_json(const MediaKindDecl& kind) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = kind.id;
  out["display_name"] = kind.display_name;
  out["default_provider_id"] = kind.default_provider_id;
  // Without templates the key is left out, not written as null. With them both inner keys are
  // written, so a folder template missing from the manifest comes out as "".
  if (kind.filename_template) {
    json::OrderedValue templates = json::OrderedValue::object();
    templates["folder_template"] = kind.filename_template->folder_template;
    templates["basename_template"] = kind.filename_template->basename_template;
    out["filename_template"] = std::move(templates);
  }
  return out;
}

}  // namespace quillery::plugin::manifest
