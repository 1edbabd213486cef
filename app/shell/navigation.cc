#include "app/shell/navigation.h"

#include "app/shell/bridge_protocol.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The app has one window; outside links reach the opener through the
    // page script instead.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the app's own files may be shown. Frames inside the page are
  // refused too: about:blank, srcdoc and data: documents here, the app's
  // own files by the page's policy (frame-src, frame-ancestors), so no
  // second same-origin document can reach the relay's events.
  if (uri != nullptr && is_app_origin(uri)) return FALSE;
  LOG_TARGET(log::Level::Warn, kLogTarget, "refused a navigation away from the app's page");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  try {
    return decide_policy(decision, type);
  } catch (...) {
    // Refused when in doubt; nothing may unwind into WebKit.
    LOG_TARGET(log::Level::Error, kLogTarget, "navigation policy failed; navigation refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

}  // namespace

void keep_to_app_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
}

}  // namespace quillery::shell
