#include "app/shell/bridge_glue.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/shell/bridge_protocol.h"
#include "app/shell/page_script.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";

// The native reply of one message, finished and released on the main thread.
//
// The envelope travels as the reply's message text, which WebKit hands to
// the page as it stands: no script value, and so no script context of this
// process, is made for it. A value would have to live in some context, and
// neither choice holds: WebKit releases the context it handed the message in
// once the page has been idle for a moment, so a late reply holding the last
// reference ended that context's engine right after making a large string
// in it; and a context of the shell's own, kept for good, crashed within a
// few large replies, the strings WebKit makes while sending a value being
// left behind in it. The relay reads the envelope back (page_script.h).
PendingReply::Deliver native_reply(WebKitScriptMessageReply* reply,
                                   const MainThreadRunner& run_on_main) {
  reply = webkit_script_message_reply_ref(reply);
  return [reply, run_on_main](std::string envelope) {
    run_on_main([reply, envelope = std::move(envelope)] {
      webkit_script_message_reply_return_error_message(reply, envelope.c_str());
      webkit_script_message_reply_unref(reply);
    });
  };
}

}  // namespace

void BridgeGlue::install(WebKitUserContentManager* content) {
  const char* const allow[] = {"quillery://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::quillery",
                   G_CALLBACK(&BridgeGlue::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
}

void BridgeGlue::attach(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A new document starts with no event listeners.
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<BridgeGlue*>(data)->bridge_.listeners().clear();
                     }
                   }),
                   this);
}

gboolean BridgeGlue::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<BridgeGlue*>(data);
  try {
    auto pending = std::make_shared<PendingReply>(native_reply(reply, self->run_on_main_));
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text.emplace(raw);
      g_free(raw);
    }
    const char* page = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    self->bridge_.handle(page, text, pending);
  } catch (...) {
    // Only making the reply can throw here (out of memory); the page's
    // promise is left to the engine.
    LOG_TARGET(log::Level::Error, kLogTarget, "bridge request failed");
  }
  return TRUE;
}

void BridgeGlue::deliver_event(const std::string& name, const std::string& text) {
  if (view_ == nullptr || !bridge_.listeners().has(name)) return;
  std::string script = event_delivery_script(text);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quillery::shell
