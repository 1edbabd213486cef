/*
 * Builds the host's outgoing JSON-RPC texts and sorts a plugin's messages into replies, requests,
 * notifications and unrecognized ones. A payload goes through parse_payload and then classify,
 * which decides by the members present and moves their contents out of the parsed value. Responses
 * keep the order in which their keys are set, while requests come out with sorted keys.
 */
#include "plugin-api/protocol/protocol.h"

#include <limits>

namespace quillery::plugin_api::protocol {

json::OrderedValue to_json(const RpcError& error) {
  json::OrderedValue out = json::OrderedValue::object();
  out["code"] = error.code;
  out["message"] = json::lossy(error.message);
  if (error.data) out["data"] = json::to_ordered(*error.data);
  return out;
}

Status read_into(const json::Value& v, RpcError& out) {
  // Built on the first call and then reused; the language runs this initialization once even if
  // several threads arrive together.
  static const auto reader = [] {
    json::RecordReader<RpcError> r("RpcError");
    r.field("code", &RpcError::code)
        .field("message", &RpcError::message)
        .field("data", &RpcError::data, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Response Response::success(std::uint64_t id, json::Value result) {
  return Response{id, std::move(result)};
}

Response Response::failure(std::optional<std::uint64_t> id, RpcError error) {
  return Response{id, std::move(error)};
}

std::string write_response(const Response& response) {
  json::OrderedValue out = json::OrderedValue::object();
  out["jsonrpc"] = "2.0";
  if (response.id) {
    out["id"] = *response.id;
  } else {
    // The key is written even without an id, so the reader sees an explicit null.
    out["id"] = nullptr;
  }
  if (const auto* result = std::get_if<json::Value>(&response.outcome)) {
    out["result"] = json::to_ordered(*result);
  } else {
    out["error"] = to_json(std::get<RpcError>(response.outcome));
  }
  return json::write_compact(out);
}

std::string write_request(std::uint64_t id, std::string_view method, const json::Value& params) {
  // json::Value sorts its keys, so the order of these assignments has no effect on the text.
  json::Value out = json::Value::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["method"] = std::string(method);
  out["params"] = params;
  return json::write_compact(out);
}

Result<json::Value> parse_payload(std::string_view payload) { return json::parse(payload); }

namespace {

std::optional<std::uint64_t> message_id(const json::Value& message) {
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  // Takes ids above the signed range, such as 18446744073709551615, which an int64 could not hold.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers a non-negative number stored as signed. -1, 1.5 and "7" all fall through and count as
  // having no id.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string method_name(const json::Value& message) {
  const auto it = message.find("method");
  if (it != message.end() && it->is_string()) return it->get<std::string>();
  return "<missing>";
}

json::Value params_of(json::Value& message) {
  const auto it = message.find("params");
  if (it == message.end()) return nullptr;
  // The key stays in the message but its content is gone, so params can be taken once.
  return std::move(*it);
}

}  // namespace

Incoming classify(json::Value& message) {
  if (!message.is_object()) return Unrecognized{};
  const std::optional<std::uint64_t> id = message_id(message);
  const bool has_method = message.contains("method");
  if (!id) {
    if (has_method) {
      std::string method = method_name(message);
      return NotificationMessage{std::move(method), params_of(message)};
    }
    return Unrecognized{};
  }
  // Presence decides, not value: "result":null beside an "error" is still a successful reply.
  if (auto it = message.find("result"); it != message.end()) {
    return ReplyMessage{*id, std::move(*it)};
  }
  if (auto it = message.find("error"); it != message.end()) {
    RpcError error;
    if (!read_into(*it, error)) {
      // The failed read did not change the member, so it can still be quoted whole here.
      error = RpcError{kInternalError, "malformed error object: " + json::write_compact(*it), {}};
    }
    return ReplyMessage{*id, tl::unexpected(std::move(error))};
  }
  if (has_method) {
    std::string method = method_name(message);
    return RequestMessage{*id, std::move(method), params_of(message)};
  }
  return Unrecognized{};
}

}  // namespace quillery::plugin_api::protocol
