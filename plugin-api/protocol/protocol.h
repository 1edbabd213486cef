// JSON-RPC 2.0 on the plugin wire: the error object, the host's reply to a
// plugin request, the host's request envelope, the parsing of a payload and
// the classification of every message read from a plugin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::plugin_api::protocol {

// Reserved error codes.
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kConnectionEnded = -32000;

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // null reads as absent

  bool operator==(const RpcError&) const = default;
};

// {"code", "message"[, "data"]}: "data" left out when absent.
json::OrderedValue to_json(const RpcError& error);
// "code" (signed 32-bit integer) and "message" (string) required, other
// keys ignored.
[[nodiscard]] Status read_into(const json::Value& v, RpcError& out);

// The host's reply to one plugin request.
struct Response {
  std::optional<std::uint64_t> id;  // the failure form may carry null
  std::variant<json::Value, RpcError> outcome;

  static Response success(std::uint64_t id, json::Value result);
  static Response failure(std::optional<std::uint64_t> id, RpcError error);
};

// {"jsonrpc":"2.0","id":…,"result":…} or {"jsonrpc":"2.0","id":…,"error":…},
// compact; objects inside "result" and "data" have sorted keys.
std::string write_response(const Response& response);

// {"id":…,"jsonrpc":"2.0","method":…,"params":…}, compact, sorted keys at
// every depth.
std::string write_request(std::uint64_t id, std::string_view method, const json::Value& params);

// Parses one payload with the strict parser's nesting bound, so a payload
// nested deeper than that is refused here like any text that is not JSON.
[[nodiscard]] Result<json::Value> parse_payload(std::string_view payload);

// What one message from a plugin is.
struct ReplyMessage {
  std::uint64_t id = 0;
  // The result, or the error object (a malformed one becomes -32603
  // "malformed error object: {compact JSON}").
  tl::expected<json::Value, RpcError> outcome;
};
struct RequestMessage {
  std::uint64_t id = 0;
  std::string method;  // "<missing>" when not a string
  json::Value params;  // null when absent
};
struct NotificationMessage {
  std::string method;
  json::Value params;
};
struct Unrecognized {};
using Incoming = std::variant<ReplyMessage, RequestMessage, NotificationMessage, Unrecognized>;

// Looks only at "id", "result", "error", "method" and "params": an id (a
// non-negative integer fitting 64 bits) with "result" is a reply, else with
// "error" a failed reply, else with "method" a request; without an id,
// "method" makes a notification; anything else is unrecognized. The members
// taken are moved out of `message`; an unrecognized message is left whole.
Incoming classify(json::Value& message);
inline Incoming classify(json::Value&& message) { return classify(message); }

}  // namespace quillery::plugin_api::protocol
