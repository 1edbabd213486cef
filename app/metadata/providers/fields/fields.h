// Small reading rules that the built-in providers share: numbers and years
// read from the services' texts, and the decoding of a JSON body with the
// quoted body head in its error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "plugin-api/types/provider_error.h"

namespace quillery::providers::fields {

// An unsigned decimal number: digits only, with at most one leading "+", not
// above `max`. Anything else (empty, a sign alone, spaces, a larger value)
// gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The year at the start of `text`: at least four bytes, the fifth (when
// there is one) begins a character, and the first four bytes read as an
// unsigned decimal number ("2010", "2010–2014", "2010-07-16"). The text is
// taken as it is, not trimmed.
std::optional<std::uint16_t> leading_year(std::string_view text);

// The first 200 characters of a response body written as a quoted, escaped
// string, for decoding error messages.
std::string body_head(std::string_view body);

// A JSON text with every escaped C0 control character inside its strings
// dropped, except tab (\u0009, \t) and line feed (\u000a, \n): "\u0000",
// "\b", "\f", "\r" and the like vanish from the decoded texts. A service's
// title with a NUL (or a carriage return) in it would otherwise reach a
// candidate, and a file name, as a character the user cannot see. Nothing
// else changes; text that is no JSON stays for the parser to refuse.
std::string without_control_escapes(std::string_view json_text);

// `body` decoded as a T (C0 controls dropped as above), or the ParseError
// "{service} JSON: {reason} — body head: {body_head}".
template <typename T>
plugin_api::ProviderResult<T> decode_body(std::string_view service, std::string_view body) {
  auto decoded = json::read_text<T>(without_control_escapes(body));
  if (!decoded) {
    return plugin_api::provider_failure(plugin_api::ProviderError::parse_error(fmt::format(
        "{} JSON: {} \u2014 body head: {}", service, decoded.error().message(), body_head(body))));
  }
  return *std::move(decoded);
}

}  // namespace quillery::providers::fields
