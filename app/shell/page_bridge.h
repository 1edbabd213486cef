// The page bridge without the web engine: one message from the page is
// checked (the page's origin, the request's form), run as a command of the
// core or as a shell operation, and answered exactly once. The web engine's
// side (the relay's message handler, the native reply) is bridge_glue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/shell/shell_ops.h"
#include "base/json/json.h"

namespace quillery::shell {

// One pending reply to the page. Exactly one envelope reaches `deliver` (the
// first send wins; send may be called from any thread). When the last copy
// goes away without a reply, the page gets the error "command `{cmd}` ended
// without a reply" rather than a promise that never settles.
class PendingReply {
 public:
  using Deliver = std::function<void(std::string envelope)>;
  explicit PendingReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(std::string envelope);
  // The command name, once the request has been read (for the no-reply error).
  void set_cmd(std::string cmd) { cmd_ = std::move(cmd); }

 private:
  Deliver deliver_;
  std::string cmd_;
  std::atomic<bool> done_{false};
};

// The text of an event for the page: {"event": name, "payload": value}.
std::string event_text(std::string_view event, const json::Value& payload);
// The script, run in the bridge's world, that hands an event text to the
// relay (ASCII only, whatever the payload holds).
std::string event_delivery_script(std::string_view text);

class PageBridge {
 public:
  PageBridge(commands::AppHandle& app, const commands::Registry& commands, DesktopOps& desktop)
      : app_(app), commands_(commands), desktop_(desktop) {}

  // Handles one message from the page and answers it through `reply`, also
  // when it is refused or running it throws. `page_uri` is the address the
  // view shows (null when none): only the app's own page is served. `message`
  // is the message's text, nullopt when it was not a string. Main thread.
  void handle(const char* page_uri, const std::optional<std::string>& message,
              const std::shared_ptr<PendingReply>& reply);

  // The page's event subscriptions. Main thread.
  EventListeners& listeners() { return listeners_; }

 private:
  void invoke_command(const BridgeRequest& request, const std::shared_ptr<PendingReply>& reply);

  commands::AppHandle& app_;
  const commands::Registry& commands_;
  DesktopOps& desktop_;
  EventListeners listeners_;
};

}  // namespace quillery::shell
