/*
 * Connects two WebKit signals to the app. The context's signal announces a new session, which is
 * described and then connected in turn, so that its request for a web view gets the existing one.
 * One heap record of borrowed pointers serves both handlers.
 */
#include "app/shell/automation.h"

#ifdef QUILLERY_AUTOMATION

namespace quillery::shell {

namespace {

// Holds the address of the caller's view pointer, not its value, so it can be filled before the
// view exists.
struct AutomationTarget {
  const AppContext* app;
  WebKitWebView* const* view;
};

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* target = static_cast<AutomationTarget*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, target->app->product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(target->app->version.major),
                                      static_cast<guint64>(target->app->version.minor),
                                      static_cast<guint64>(target->app->version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     // Read at the time of the request, so the view must be set by then.
                     return *static_cast<AutomationTarget*>(d)->view;
                   }),
                   target);
}

}  // namespace

void allow_automation(WebKitWebContext* web_context, const AppContext& app,
                      WebKitWebView* const* view) {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  // Kept as long as the context: the default context lives until the
  // process ends.
  auto* target = new AutomationTarget{&app, view};
  // The closure's destroy callback frees the record together with the handler.
  g_signal_connect_data(
      web_context, "automation-started", G_CALLBACK(&on_automation_started), target,
      [](gpointer data, GClosure*) { delete static_cast<AutomationTarget*>(data); },
      GConnectFlags{});
}

// No reference to the window is taken here, so it must still exist when the view emits "close".
void close_window_with_view(WebKitWebView* view, GtkWidget* window) {
  g_signal_connect(
      view, "close",
      G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
}

}  // namespace quillery::shell

#endif
