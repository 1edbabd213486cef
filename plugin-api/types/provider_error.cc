/*
 * Turns provider errors into display text, general errors and JSON, and reads the JSON back. Names
 * and prefixes come from one table indexed by the numeric value of the kind. Reading takes two
 * steps: the record reader checks the tag and only remembers where the message is, and the message
 * is turned into text afterwards. A bad or missing tag is therefore reported ahead of a message of
 * the wrong type.
 */
#include "plugin-api/types/provider_error.h"

#include <array>

namespace quillery::plugin_api {
namespace {

using Kind = ProviderError::Kind;

struct KindInfo {
  Kind kind;
  std::string_view name;
  std::string_view display_prefix;
};

// Rows must follow the declaration order of ProviderError::Kind, because info() uses the enum
// value as index: Other is 5 and takes the sixth row. A new kind needs an entry here, in
// kKindNames and in kAllKinds, with all three sizes raised.
constexpr std::array<KindInfo, 9> kKinds = {{
    {Kind::NotFound, "NotFound", "not found: "},
    {Kind::RateLimited, "RateLimited", "rate limited: "},
    {Kind::NetworkTimeout, "NetworkTimeout", "network timeout: "},
    {Kind::Forbidden, "Forbidden", "forbidden: "},
    {Kind::ParseError, "ParseError", "parse error: "},
    {Kind::Other, "Other", ""},
    {Kind::UnsupportedIdKind, "UnsupportedIdKind", "unsupported id kind: "},
    {Kind::WrongMediaKind, "WrongMediaKind", "wrong media kind: "},
    {Kind::MissingEpisodeContext, "MissingEpisodeContext", "missing episode context: "},
}};

// Supplies the accepted names listed in the unknown variant message, in this order.
constexpr std::array<std::string_view, 9> kKindNames = {
    "NotFound",          "RateLimited",    "NetworkTimeout",
    "Forbidden",         "ParseError",     "Other",
    "UnsupportedIdKind", "WrongMediaKind", "MissingEpisodeContext",
};

constexpr std::array<Kind, 9> kAllKinds = {
    Kind::NotFound,          Kind::RateLimited,    Kind::NetworkTimeout,
    Kind::Forbidden,         Kind::ParseError,     Kind::Other,
    Kind::UnsupportedIdKind, Kind::WrongMediaKind, Kind::MissingEpisodeContext,
};

const KindInfo& info(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

Status fail(const json::Value& node, std::string message) {
  return make_error(json::error_at(node, std::move(message)));
}

}  // namespace

std::string ProviderError::display() const {
  std::string out(info(kind).display_prefix);
  out += message;
  return out;
}

std::string_view to_string(ProviderError::Kind kind) { return info(kind).name; }

std::optional<ProviderError::Kind> provider_error_kind_from_string(std::string_view text) {
  for (const auto& entry : kKinds) {
    if (entry.name == text) return entry.kind;
  }
  return std::nullopt;
}

// The span stays valid for the whole run because the array has static storage.
std::span<const ProviderError::Kind> all_provider_error_kinds() { return kAllKinds; }

Error to_error(const ProviderError& error) { return Error(error.display()); }

namespace {

// What the reader has seen: the tag, and the message node, which is only
// typed once the tag is known.
struct TaggedParts {
  Kind kind = Kind::Other;
  const json::Value* message = nullptr;
};

}  // namespace

Status read_into(const json::Value& v, ProviderError& out) {
  // Built on the first call and reused by later ones.
  static const json::RecordReader<TaggedParts> reader = [] {
    json::RecordReader<TaggedParts> r("ProviderError");
    r.custom("kind", json::Presence::Required,
             [](const json::Value& tag, TaggedParts& parts) -> Status {
               if (!tag.is_string())
                 return fail(tag, json::invalid_type(tag, "variant identifier"));
               const auto& name = tag.get_ref<const std::string&>();
               const auto kind = provider_error_kind_from_string(name);
               if (!kind) return fail(tag, json::unknown_variant(name, kKindNames));
               parts.kind = *kind;
               return {};
             });
    r.custom("message", json::Presence::Required,
             [](const json::Value& message, TaggedParts& parts) -> Status {
               // Keeps only an address inside v, so parts must not be used after v is gone.
               parts.message = &message;
               return {};
             });
    return r;
  }();
  if (!v.is_object()) return fail(v, json::invalid_type(v, "adjacently tagged enum ProviderError"));
  TaggedParts parts;
  RETURN_IF_ERROR(reader.read(v, parts));
  std::string text;
  // Both members are required, so message is set once the reader has succeeded. out is assigned
  // only after the text has been read, which leaves the caller's value untouched on failure.
  RETURN_IF_ERROR(json::read_into(*parts.message, text));
  out = ProviderError{parts.kind, std::move(text)};
  return {};
}

json::OrderedValue to_json(const ProviderError& error) {
  json::OrderedValue o = json::OrderedValue::object();
  o["kind"] = std::string(to_string(error.kind));
  o["message"] = error.message;
  return o;
}

}  // namespace quillery::plugin_api
