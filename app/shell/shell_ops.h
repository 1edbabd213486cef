// The page's shell operations ("app.name", "event.listen", "dialog.open",
// "opener.open_url", …) without the web engine: the page's event
// subscriptions, and the desktop's part (dialogs, the opener) behind an
// interface the window implements.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/shell/bridge_protocol.h"

namespace quillery::shell {

class PendingReply;

// The page's event subscriptions (main thread only). Ids count up from 1 for
// the life of the process; a new document starts with none.
class EventListeners {
 public:
  long listen(const std::string& event);
  void unlisten(const std::string& event, long id);
  bool has(const std::string& event) const;
  void clear() { listeners_.clear(); }

 private:
  std::map<std::string, std::set<long>> listeners_;
  long next_id_ = 0;
};

// What only the desktop can do for the page.
class DesktopOps {
 public:
  virtual ~DesktopOps() = default;
  // Shows the dialog of `op` (DialogOpen, DialogSave or DialogMessage) and
  // answers `reply` once it is closed.
  virtual void show_dialog(ShellOp op, const json::Value& args,
                           std::shared_ptr<PendingReply> reply) = 0;
  // Opens `url`, the normal form of an address in the opener's scope; the
  // envelope.
  virtual std::string open_url(const std::string& url) = 0;
};

// Runs one shell operation of the page and answers `reply`: an operation the
// page may not call, or whose arguments are wrong, is refused.
void run_shell_op(const BridgeRequest& request, EventListeners& listeners, DesktopOps& desktop,
                  const std::shared_ptr<PendingReply>& reply);

}  // namespace quillery::shell
