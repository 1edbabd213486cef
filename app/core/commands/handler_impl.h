// Template parts of handler.h: reading one typed argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::commands {

namespace detail {

// "invalid args `{key}` for command `{command}`: {detail}"
Error argument_error(std::string_view key, std::string_view command, std::string_view detail);
// The detail for a required key that is missing.
std::string missing_key_detail(std::string_view command, std::string_view key);
// The detail for a request whose body is raw bytes rather than a JSON object.
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// The member `key` of `object`, or nullptr when absent (or `object` is no object).
const json::Value* find_member(const json::Value& object, std::string_view key);

template <typename T>
Result<T> convert_argument(std::string_view command, std::string_view key,
                           const json::Value& member) {
  T out{};
  using json::read_into;
  // Records bring their own read_into overloads, found by argument lookup.
  Status status = read_into(member, out);
  if (!status) return tl::unexpected(argument_error(key, command, status.error().message()));
  return out;
}

}  // namespace detail

template <typename T>
Result<T> Args::required(std::string_view key) const {
  if (object_.is_binary()) {
    return tl::unexpected(
        detail::argument_error(key, command_, detail::bytes_payload_detail(command_, key)));
  }
  const json::Value* member = detail::find_member(object_, key);
  if (member == nullptr) {
    return tl::unexpected(
        detail::argument_error(key, command_, detail::missing_key_detail(command_, key)));
  }
  return detail::convert_argument<T>(command_, key, *member);
}

template <typename T>
Result<std::optional<T>> Args::optional(std::string_view key) const {
  if (object_.is_binary()) {
    return tl::unexpected(
        detail::argument_error(key, command_, detail::bytes_payload_detail(command_, key)));
  }
  const json::Value* member = detail::find_member(object_, key);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  auto value = detail::convert_argument<T>(command_, key, *member);
  if (!value) return tl::unexpected(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

}  // namespace quillery::commands
