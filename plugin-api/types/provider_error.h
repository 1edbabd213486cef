// The one error type of every metadata provider operation and of the HTTP
// fetch that providers use. Unlike the core's other failures, a provider
// failure keeps its kind up to the page, which chooses its sentence by it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::plugin_api {

struct ProviderError {
  enum class Kind : std::uint8_t {
    NotFound,
    RateLimited,
    NetworkTimeout,
    Forbidden,  // messages the page acts on end with "Hint marker: {word}"
    ParseError,
    Other,
    UnsupportedIdKind,
    WrongMediaKind,
    MissingEpisodeContext,
  };

  Kind kind = Kind::Other;
  std::string message;

  static ProviderError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ProviderError rate_limited(std::string m) { return {Kind::RateLimited, std::move(m)}; }
  static ProviderError network_timeout(std::string m) {
    return {Kind::NetworkTimeout, std::move(m)};
  }
  static ProviderError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static ProviderError parse_error(std::string m) { return {Kind::ParseError, std::move(m)}; }
  static ProviderError other(std::string m) { return {Kind::Other, std::move(m)}; }
  static ProviderError unsupported_id_kind(std::string m) {
    return {Kind::UnsupportedIdKind, std::move(m)};
  }
  static ProviderError wrong_media_kind(std::string m) {
    return {Kind::WrongMediaKind, std::move(m)};
  }
  static ProviderError missing_episode_context(std::string m) {
    return {Kind::MissingEpisodeContext, std::move(m)};
  }

  // "not found: {message}", ..., the message alone for Other.
  std::string display() const;

  bool operator==(const ProviderError&) const = default;
};

template <typename T>
using ProviderResult = tl::expected<T, ProviderError>;

inline tl::unexpected<ProviderError> provider_failure(ProviderError error) {
  return tl::unexpected<ProviderError>(std::move(error));
}

// The variant names, which are also the JSON "kind" texts: "NotFound", ...
std::string_view to_string(ProviderError::Kind kind);
std::optional<ProviderError::Kind> provider_error_kind_from_string(std::string_view text);
std::span<const ProviderError::Kind> all_provider_error_kinds();

// A general error whose root is the display text; callers add their context
// phrase around it, which is then what the command boundary shows.
Error to_error(const ProviderError& error);

// JSON: {"kind": "NotFound", "message": "no results"}; "kind" written first,
// read in either order; other keys ignored.
[[nodiscard]] Status read_into(const json::Value& v, ProviderError& out);
json::OrderedValue to_json(const ProviderError& error);

}  // namespace quillery::plugin_api
