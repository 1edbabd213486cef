#include "app/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "app/core/app_info/app_info.h"
#include "app/core/commands/handler.h"
#include "app/organise/apply/recovery.h"
#include "app/shell/automation.h"
#include "app/shell/bridge_glue.h"
#include "app/shell/bridge_protocol.h"
#include "app/shell/data_dir.h"
#include "app/shell/desktop_ops.h"
#include "app/shell/lifecycle.h"
#include "app/shell/navigation.h"
#include "app/shell/page_bridge.h"
#include "app/shell/relaunch.h"
#include "app/shell/scheme_glue.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";

// The window and its web view, and the application handle the core sees.
// It wires the units: the schemes (scheme_glue), the page bridge and its
// relay (page_bridge, bridge_glue), the desktop's shell operations
// (desktop_ops), the navigation policy, automation and relaunch.
class Shell final : public commands::AppHandle {
 public:
  Shell(const AppContext& context, ShellOptions options)
      : context_(context),
        options_(std::move(options)),
        main_thread_(std::this_thread::get_id()),
        desktop_(options_.automation),
        bridge_(*this, commands::registry(), desktop_),
        glue_(bridge_, [this](std::function<void()> task) { run_on_main(std::move(task)); }) {}

  // --- AppHandle ---------------------------------------------------------

  Result<std::filesystem::path> app_data_dir() const override {
    return app_data_dir_from_env(app_info::kIdentifier);
  }

  void emit(std::string_view event, const json::Value& payload) override {
    run_on_main([this, name = std::string(event), text = event_text(event, payload)] {
      glue_.deliver_event(name, text);
    });
  }

  [[noreturn]] void relaunch() override { relaunch_process(options_.argv); }

  void post_to_main(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(data);
          try {
            (*fn)();
          } catch (const std::exception& e) {
            LOG_TARGET(log::Level::Error, kLogTarget, "main-thread task failed: {}", e.what());
          } catch (...) {
            LOG_TARGET(log::Level::Error, kLogTarget, "main-thread task failed");
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `task` now when called on the main thread, else posts it there.
  void run_on_main(std::function<void()> task) {
    if (std::this_thread::get_id() == main_thread_) {
      task();
    } else {
      post_to_main(std::move(task));
    }
  }

  // --- start-up ----------------------------------------------------------

  void create_window() {
    WebKitWebContext* web_context = webkit_web_context_get_default();
    register_schemes(web_context);
#ifdef QUILLERY_AUTOMATION
    if (options_.automation) allow_automation(web_context, context_, &view_);
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    glue_.install(content);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation",
                                         static_cast<gboolean>(options_.automation), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    // The page's own dark background, shown until its first frame is painted,
    // so the window never flashes white while the page starts.
    const GdkRGBA background{14.0 / 255, 16.0 / 255, 20.0 / 255, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    keep_to_app_page(view_);
    glue_.attach(view_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);

    const WindowConfig& w = context_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorated);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                     nullptr);
    desktop_.set_parent(GTK_WINDOW(window_));
#ifdef QUILLERY_AUTOMATION
    if (options_.automation) close_window_with_view(view_, window_);
#endif

    webkit_web_view_load_uri(view_, std::string(kAppStartUrl).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

 private:
  void register_schemes(WebKitWebContext* web_context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (const char* scheme : {"quillery", "providerimg", "localimg"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web_context, "quillery", &Shell::on_app_scheme, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(web_context, "providerimg", &Shell::on_image_scheme,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(web_context, "localimg", &Shell::on_image_scheme, this,
                                           nullptr);
  }

  // The window is up and its page begins to load: the undo journal is
  // warmed on the pool, off the main thread (once per process), while the
  // web process starts, so the page's own start-up readings of the journal
  // and the first apply find it read.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    try {
      apply::start_journal_warm(*static_cast<Shell*>(data));
    } catch (...) {
      LOG_TARGET(log::Level::Error, kLogTarget, "could not start the journal warm");
    }
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    answer_app_scheme(request, static_cast<Shell*>(data)->context_.script_hash);
  }

  static void on_image_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    answer_core_scheme(request, *self,
                       [self](std::function<void()> task) { self->run_on_main(std::move(task)); });
  }

  const AppContext& context_;
  ShellOptions options_;
  std::thread::id main_thread_;
  GtkDesktopOps desktop_;
  PageBridge bridge_;
  BridgeGlue glue_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace

int run_gtk_shell(const AppContext& context, const ShellOptions& options,
                  const std::function<void(commands::AppHandle&)>& setup) {
  g_set_prgname(std::string(app_info::kShortName).c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "quillery: cannot open the display\n");
    return 1;
  }
  // The shell lives until the process ends: async replies may still be
  // posted to it while the loop winds down.
  auto* shell = new Shell(context, options);
  shell->create_window();
  // The set-up runs on the main thread before the loop serves the first
  // request from the page, so every shared object exists when a command runs.
  setup(*shell);
  // Logged once the set-up has installed the log.
  if (options.paints_on_cpu) {
    LOG_TARGET(log::Level::Info, kLogTarget, "no GPU within reach: the page is painted on the CPU");
  }
  gtk_main();
  // The window is closed: file-changing commands still running finish
  // first, the plugins are stopped, then the process ends as a relaunch
  // does, without static destructors while the pools may still run tasks.
  prepare_to_end("quit");
  end_process(0);
}

}  // namespace quillery::shell
