// The web engine's side of the page bridge: the relay script injected into
// the app's top frame in the bridge's own script world, its message handler,
// the native replies and the events sent to the page. Nothing may unwind
// into WebKit: every message is answered exactly once.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "app/shell/page_bridge.h"
#include "app/shell/scheme_glue.h"

namespace quillery::shell {

class BridgeGlue {
 public:
  BridgeGlue(PageBridge& bridge, MainThreadRunner run_on_main)
      : bridge_(bridge), run_on_main_(std::move(run_on_main)) {}
  BridgeGlue(const BridgeGlue&) = delete;
  BridgeGlue& operator=(const BridgeGlue&) = delete;

  // Adds the relay and its message handler to `content`, before the view
  // that uses it is made. The object must outlive the view.
  void install(WebKitUserContentManager* content);
  // Follows `view`: each request is checked against the page it shows, and
  // a new document starts with no event listeners.
  void attach(WebKitWebView* view);
  // Hands an event text (event_text) to the page when it listens to `name`.
  // Main thread.
  void deliver_event(const std::string& name, const std::string& text);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);

  PageBridge& bridge_;
  MainThreadRunner run_on_main_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace quillery::shell
