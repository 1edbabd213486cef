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
PendingReply::Deliver native_reply(WebKitScriptMessageReply* reply, JSCContext* context,
                                   const MainThreadRunner& run_on_main) {
  reply = webkit_script_message_reply_ref(reply);
  context = JSC_CONTEXT(g_object_ref(context));
  return [reply, context, run_on_main](std::string envelope) {
    run_on_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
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
    auto pending = std::make_shared<PendingReply>(
        native_reply(reply, jsc_value_get_context(value), self->run_on_main_));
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
