// The view's navigation policy: the window shows only the app's own page.
#pragma once

#include <webkit2/webkit2.h>

namespace quillery::shell {

// Refuses every new window and every navigation, of the top frame or of a
// frame inside the page, to an address off the app's own origin.
void keep_to_app_page(WebKitWebView* view);

}  // namespace quillery::shell
