/* The floor of the start-up benchmark: the least a WebKitGTK application
 * does before its page has one answer from the native side. One window, one
 * web view, a page served from a custom scheme, and a script message handler
 * that answers the page's single message. The page marks the moment the
 * answer arrives ("first-reply" in its performance timeline).
 *
 *   startup-floor [--automation]
 *
 * With --automation the window can be driven by WebKitWebDriver, exactly as
 * the application is, under the browser name "QuilleryFloor".
 *
 * With QUILLERY_FLOOR_PAGE_DIR set, the scheme serves that folder's files
 * instead (index.html for "/"): the benchmark's React floor is built there.
 */
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;

static const char page[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>floor</title>"
    "<style>html,body{margin:0;height:100%;background:#0e1014}</style></head><body>"
    "<script>window.webkit.messageHandlers.floor.postMessage('ping').then(function (reply) {"
    "performance.mark('first-reply'); document.body.dataset.reply = reply; });</script>"
    "</body></html>";

static void finish(WebKitURISchemeRequest* request, gchar* contents, gsize length,
                   const char* type) {
  GInputStream* body = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, (gint64)length);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

/* A file of the page folder; paths with ".." are refused. */
static void serve_from(const char* dir, WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || strcmp(path, "/") == 0 || strcmp(path, "/index.html") == 0) path = "/index.html";
  gchar* contents = NULL;
  gsize length = 0;
  gchar* file = strstr(path, "..") ? NULL : g_build_filename(dir, path, NULL);
  if (!file || !g_file_get_contents(file, &contents, &length, NULL)) {
    GError* error = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  const char* type = g_str_has_suffix(file, ".js")    ? "text/javascript"
                     : g_str_has_suffix(file, ".css") ? "text/css"
                                                      : "text/html; charset=utf-8";
  finish(request, contents, length, type);
  g_free(file);
}

static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* dir = g_getenv("QUILLERY_FLOOR_PAGE_DIR");
  if (dir && *dir) {
    serve_from(dir, request);
    return;
  }
  finish(request, g_strdup(page), strlen(page), "text/html; charset=utf-8");
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "pong");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "QuilleryFloor");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

int main(int argc, char** argv) {
  gboolean automation = argc > 1 && strcmp(argv[1], "--automation") == 0;
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  webkit_web_context_register_uri_scheme(context, "floor", on_scheme, NULL, NULL);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "is-controlled-by-automation",
                                      automation, NULL));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_uri(view, "floor://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
