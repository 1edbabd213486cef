/*
 * Carries out the page's shell operations and keeps the list of events the page listens to. A
 * request first passes the check for allowed commands, then its arguments are checked, and only
 * then does it reach the listeners or the desktop. Each path here answers the reply itself, except
 * the dialogs, which hand the reply on to be answered when the dialog closes.
 */
#include "app/shell/shell_ops.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/core/app_info/app_info.h"
#include "app/shell/page_bridge.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {
constexpr std::string_view kLogTarget = "quillery::shell";
}  // namespace

long EventListeners::listen(const std::string& event) {
  // One counter serves all events and clear() does not reset it, so an id left over from an
  // earlier document can never remove a newer subscription.
  long id = ++next_id_;
  listeners_[event].insert(id);
  return id;
}

void EventListeners::unlisten(const std::string& event, long id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // An event without listeners loses its entry, so names the page has finished with do not pile up
  // in the map.
  if (it->second.empty()) listeners_.erase(it);
}

bool EventListeners::has(const std::string& event) const {
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void run_shell_op(const BridgeRequest& request, EventListeners& listeners, DesktopOps& desktop,
                  const std::shared_ptr<PendingReply>& reply) {
  auto op = allowed_shell_op(request.cmd);
  if (!op) {
    LOG_TARGET(log::Level::Warn, kLogTarget, "{}", op.error().message());
    reply->send(error_text_envelope(op.error().message()));
    return;
  }
  // A missing key and a value of another type both give nullopt, so callers refuse them alike.
  auto string_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = request.args.find(key);
    if (it == request.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bad_arg = [&](const char* key) {
    reply->send(error_text_envelope(
        fmt::format("invalid args `{}` for shell command `{}`", key, request.cmd)));
  };
  switch (*op) {
    case ShellOp::AppName:
      reply->send(ok_envelope(std::string(app_info::kProductName)));
      return;
    case ShellOp::AppVersion:
      reply->send(ok_envelope(std::string(app_info::kVersion)));
      return;
    case ShellOp::AppIdentifier:
      reply->send(ok_envelope(std::string(app_info::kIdentifier)));
      return;
    case ShellOp::EventListen: {
      auto event = string_arg("event");
      // Empty names are refused here, whereas unlisten lets them through: they match no
      // subscription and the call still succeeds.
      if (!event || event->empty()) return bad_arg("event");
      reply->send(ok_envelope(listeners.listen(*event)));
      return;
    }
    case ShellOp::EventUnlisten: {
      auto event = string_arg("event");
      auto id = request.args.find("id");
      if (!event) return bad_arg("event");
      if (id == request.args.end() || !id->is_number_integer()) return bad_arg("id");
      listeners.unlisten(*event, id->get<long>());
      reply->send(ok_envelope(nullptr));
      return;
    }
    case ShellOp::DialogOpen:
    case ShellOp::DialogSave:
    case ShellOp::DialogMessage:
      desktop.show_dialog(*op, request.args, reply);
      return;
    case ShellOp::OpenerOpenUrl: {
      auto url = string_arg("url");
      if (!url) return bad_arg("url");
      auto target = opener_target(*url);
      if (!target) {
        reply->send(error_text_envelope(
            std::string("url is outside the opener's scope (mailto:, tel:, http://, https://)")));
        return;
      }
      // The desktop gets the address as opener_target returned it, not the text the page sent.
      reply->send(desktop.open_url(*target));
      return;
    }
  }
}

}  // namespace quillery::shell
