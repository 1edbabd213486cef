/*
 * Takes one page message through the origin check, parsing and dispatch, and sends the outcome
 * back as an envelope through a shared PendingReply. Commands get a responder that holds the
 * reply, so they may answer after handle has returned; shell operations get the reply itself.
 * Events travel the other way: event_text builds the JSON, and event_delivery_script wraps it in a
 * script.
 */
#include "app/shell/page_bridge.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app/shell/bridge_protocol.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";

// The JSON text of `text` as a JavaScript string literal (ASCII only).
std::string js_string_literal(std::string_view text) {
  // The `true` escapes everything outside ASCII, and `replace` puts U+FFFD for invalid UTF-8 where
  // the default handler would throw.
  return json::Value(std::string(text)).dump(-1, ' ', true, json::Value::error_handler_t::replace);
}

}  // namespace

PendingReply::~PendingReply() {
  if (!done_.load()) {
    send(error_text_envelope(fmt::format("command `{}` ended without a reply", cmd_)));
  }
}

void PendingReply::send(std::string envelope) {
  // The atomic exchange lets one caller through even when two threads send at once; later
  // envelopes are dropped silently.
  if (done_.exchange(true)) return;
  deliver_(std::move(envelope));
}

std::string event_text(std::string_view event, const json::Value& payload) {
  return fmt::format("{{\"event\":{},\"payload\":{}}}", js_string_literal(event),
                     json::write_compact(payload));
}

std::string event_delivery_script(std::string_view text) {
  // The event text is already JSON and is encoded again, so the relay receives a string to parse.
  // The `&&` makes the script do nothing where the relay function is not installed.
  return "globalThis.__quilleryEmit && globalThis.__quilleryEmit(" + js_string_literal(text) + ")";
}

void PageBridge::handle(const char* page_uri, const std::optional<std::string>& message,
                        const std::shared_ptr<PendingReply>& reply) {
  // Every request gets its one reply, also when handling it throws; a reply
  // already sent stays the one.
  try {
    std::optional<BridgeRequest> request;
    std::string refusal;
    if (page_uri == nullptr || !is_app_origin(page_uri)) {
      // The relay runs only in the app's own top frame; this is the second
      // line: the view must still show the app's page.
      refusal = "bridge requests are accepted only from the app's own page";
    } else if (!message) {
      refusal = "malformed bridge request: not a string";
    } else if (auto parsed = parse_request(*message)) {
      request = std::move(*parsed);
    } else {
      refusal = parsed.error().message();
    }
    if (!request) {
      LOG_TARGET(log::Level::Warn, kLogTarget, "refused bridge request: {}", refusal);
      reply->send(error_text_envelope(refusal));
      return;
    }
    // Must come before dispatch: cmd_ has no lock, and the reply may be shared with another thread
    // from there on.
    reply->set_cmd(request->cmd);
    if (request->kind == BridgeRequest::Kind::Invoke) {
      invoke_command(*request, reply);
    } else {
      run_shell_op(*request, listeners_, desktop_, reply);
    }
  } catch (const std::exception& e) {
    LOG_TARGET(log::Level::Error, kLogTarget, "bridge request failed: {}", e.what());
    reply->send(error_text_envelope(fmt::format("bridge request failed: {}", e.what())));
  } catch (...) {
    LOG_TARGET(log::Level::Error, kLogTarget, "bridge request failed");
    reply->send(error_text_envelope(std::string("bridge request failed")));
  }
}

void PageBridge::invoke_command(const BridgeRequest& request,
                                const std::shared_ptr<PendingReply>& reply) {
  // Capturing the shared pointer by value keeps the reply alive until the command answers; a
  // responder destroyed uncalled lets the destructor report it.
  commands::Responder respond = [reply](commands::Reply r) {
    if (r.ok && r.value_text) {
      reply->send(ok_envelope_for_text(*r.value_text));
      return;
    }
    reply->send(r.ok ? ok_envelope(r.payload) : error_envelope(r.payload));
  };
  bool handled = false;
  try {
    handled =
        commands::handle_invoke(app_, commands_, request.cmd, request.args, std::move(respond));
  } catch (const std::exception& e) {
    reply->send(error_text_envelope(std::string(e.what())));
    return;
  } catch (...) {
    reply->send(error_text_envelope(fmt::format("command `{}` failed unexpectedly", request.cmd)));
    return;
  }
  // The caller still holds `reply`, so the destructor cannot answer first, even if the moved
  // responder is already gone.
  if (!handled) reply->send(error_text_envelope(fmt::format("Command {} not found", request.cmd)));
}

}  // namespace quillery::shell
