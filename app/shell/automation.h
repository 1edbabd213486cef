// Letting a WebDriver session drive the app's window (automation builds
// only): the session is told the app's name and version, gets the app's one
// view for its browsing context, and its "close window" closes the window.
#pragma once

#ifdef QUILLERY_AUTOMATION

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/app_context.h"

namespace quillery::shell {

// Allows automation on `web_context`, before any view of it is made; each
// session started later drives `*view` (set once the view exists). `app` and
// `view` must outlive the context.
void allow_automation(WebKitWebContext* web_context, const AppContext& app,
                      WebKitWebView* const* view);

// A session's "close window" on `view` closes `window`, as the user closing
// it would.
void close_window_with_view(WebKitWebView* view, GtkWidget* window);

}  // namespace quillery::shell

#endif
