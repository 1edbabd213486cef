#include "app/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_info/app_info.h"
#include "app/commands/handler.h"
#include "app/shell/bridge_protocol.h"
#include "app/shell/data_dir.h"
#include "app/shell/dialogs.h"
#include "app/shell/lifecycle.h"
#include "app/shell/page_script.h"
#include "app/shell/scheme_glue.h"
#include "app/shell/uri_scheme.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";

// The JSON text of `text` as a JavaScript string literal (ASCII only).
std::string js_string_literal(const std::string& text) {
  return json::Value(text).dump(-1, ' ', true, json::Value::error_handler_t::replace);
}

class Shell;

// One pending reply to the page. Exactly one envelope is sent; the native
// reply object is finished and released on the main thread only. When the
// last copy of a command's responder goes away without a reply, the page gets
// an error rather than a promise that never settles.
class PendingReply {
 public:
  PendingReply(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context, std::string cmd);
  ~PendingReply();
  void send(std::string envelope);
  // The command name, once the request has been read (for the no-reply error).
  void set_cmd(std::string cmd) { cmd_ = std::move(cmd); }

 private:
  Shell& shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string cmd_;
  std::atomic<bool> done_{false};
};

class Shell final : public commands::AppHandle {
 public:
  Shell(const AppContext& context, ShellOptions options)
      : context_(context), options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

  ~Shell() override = default;

  // --- AppHandle ---------------------------------------------------------

  Result<std::filesystem::path> app_data_dir() const override {
    return app_data_dir_from_env(app_info::kIdentifier);
  }

  void emit(std::string_view event, const json::Value& payload) override {
    std::string text =
        fmt::format("{{\"event\":{},\"payload\":{}}}", js_string_literal(std::string(event)),
                    json::write_compact(payload));
    run_on_main([this, name = std::string(event), text = std::move(text)] {
      deliver_event(name, text);
    });
  }

  [[noreturn]] void relaunch() override {
    (void)wait_for_file_changes_before_exit("relaunch");
    std::vector<char*> argv;
    for (std::string& arg : options_.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // A new instance of the same program with the same arguments and
    // environment, then this one ends with status 0. (Replacing this process
    // with exec would leave the old web processes behind as zombies of the
    // new image.) The web processes see their connection close and end;
    // nothing of the core needs saving, every persistent value is already on
    // disk.
    // The program's own path keeps the new process's name (a process started
    // through /proc/self/exe is called "exe"); /proc/self/exe is the fallback
    // when the file was replaced or removed since this process started.
    std::string program = "/proc/self/exe";
    std::error_code ec;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && std::filesystem::is_regular_file(resolved, ec)) program = resolved.string();
    // The new instance starts clean whatever thread relaunches: no signals
    // blocked (worker threads block them all), and none of this process's
    // descriptors beyond the standard three (an inherited WebKit connection
    // would keep an old web process alive).
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t child = 0;
    int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) {
      std::fprintf(stderr, "quillery: relaunch failed: %s\n", g_strerror(rc));
      std::_Exit(1);
    }
    std::fprintf(stderr, "quillery: relaunched as pid %ld; pid %ld ends\n", static_cast<long>(child),
                 static_cast<long>(getpid()));
    // No atexit handlers or static destructors run while the GTK main loop
    // and worker threads are still live.
    end_process(0);
  }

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
    web_context_ = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {"quillery", "providerimg", "localimg"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web_context_, "quillery", &Shell::on_app_scheme, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(web_context_, "providerimg", &Shell::on_image_scheme,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, "localimg", &Shell::on_image_scheme, this,
                                           nullptr);
#ifdef QUILLERY_AUTOMATION
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Shell::on_automation_started),
                       this);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* const allow[] = {"quillery://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::quillery",
                     G_CALLBACK(&Shell::on_bridge_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                           kBridgeWorld);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content, "settings", settings,
                                         "is-controlled-by-automation",
                                         static_cast<gboolean>(options_.automation), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    // The page's own dark background, shown until its first frame is painted,
    // so the window never flashes white while the page starts.
    const GdkRGBA background{14.0 / 255, 16.0 / 255, 20.0 / 255, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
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
#ifdef QUILLERY_AUTOMATION
    if (options_.automation) {
      // A WebDriver session's "close window" closes the app's window, as the
      // user closing it would.
      g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                         gtk_widget_destroy(GTK_WIDGET(window));
                       }),
                       window_);
    }
#endif

    webkit_web_view_load_uri(view_, std::string(kAppStartUrl).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  GtkWindow* window() const { return GTK_WINDOW(window_); }

 private:
  // --- the app scheme: the embedded page ----------------------------------

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    answer_app_scheme(request, static_cast<Shell*>(data)->context_.script_hash);
  }

  // --- the core's schemes -------------------------------------------------

  static void on_image_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    answer_core_scheme(request, *self,
                       [self](std::function<void()> task) { self->run_on_main(std::move(task)); });
  }

  // --- the bridge ---------------------------------------------------------

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Every request gets its one reply, also when handling it throws (no
    // exception may unwind into WebKit); a reply already sent stays the one.
    std::shared_ptr<PendingReply> pending;
    try {
      pending = std::make_shared<PendingReply>(*self, reply, jsc_value_get_context(value), "");
      self->handle_bridge_message(value, pending);
    } catch (const std::exception& e) {
      LOG_TARGET(log::Level::Error, kLogTarget, "bridge request failed: {}", e.what());
      if (pending)
        pending->send(error_text_envelope(fmt::format("bridge request failed: {}", e.what())));
    } catch (...) {
      LOG_TARGET(log::Level::Error, kLogTarget, "bridge request failed");
      if (pending) pending->send(error_text_envelope(std::string("bridge request failed")));
    }
    return TRUE;
  }

  void handle_bridge_message(JSCValue* value, const std::shared_ptr<PendingReply>& pending) {
    std::string cmd;
    std::optional<BridgeRequest> request;
    std::string refusal;
    const char* page = webkit_web_view_get_uri(view_);
    if (page == nullptr || !is_app_origin(page)) {
      // The relay runs only in the app's own top frame; this is the second
      // line: the view must still show the app's page.
      refusal = "bridge requests are accepted only from the app's own page";
    } else if (!jsc_value_is_string(value)) {
      refusal = "malformed bridge request: not a string";
    } else {
      char* text = jsc_value_to_string(value);
      auto parsed = parse_request(text);
      g_free(text);
      if (parsed) {
        request = std::move(*parsed);
        cmd = request->cmd;
      } else {
        refusal = parsed.error().message();
      }
    }
    pending->set_cmd(cmd);
    if (!request) {
      LOG_TARGET(log::Level::Warn, kLogTarget, "refused bridge request: {}", refusal);
      pending->send(error_text_envelope(refusal));
      return;
    }
    if (request->kind == BridgeRequest::Kind::Invoke) {
      invoke_command(*request, pending);
    } else {
      run_shell_op(*request, pending);
    }
  }

  void invoke_command(const BridgeRequest& request, const std::shared_ptr<PendingReply>& pending) {
    commands::Responder respond = [pending](commands::Reply reply) {
      pending->send(reply.ok ? ok_envelope(reply.payload) : error_envelope(reply.payload));
    };
    bool handled = false;
    try {
      handled = commands::handle_invoke(*this, commands::registry(), request.cmd, request.args,
                                        std::move(respond));
    } catch (const std::exception& e) {
      pending->send(error_text_envelope(std::string(e.what())));
      return;
    } catch (...) {
      pending->send(
          error_text_envelope(fmt::format("command `{}` failed unexpectedly", request.cmd)));
      return;
    }
    if (!handled) pending->send(error_text_envelope(fmt::format("Command {} not found", request.cmd)));
  }

  void run_shell_op(const BridgeRequest& request, const std::shared_ptr<PendingReply>& pending) {
    auto op = allowed_shell_op(request.cmd);
    if (!op) {
      LOG_TARGET(log::Level::Warn, kLogTarget, "{}", op.error().message());
      pending->send(error_text_envelope(op.error().message()));
      return;
    }
    auto string_arg = [&](const char* key) -> std::optional<std::string> {
      auto it = request.args.find(key);
      if (it == request.args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto bad_arg = [&](const char* key) {
      pending->send(error_text_envelope(
          fmt::format("invalid args `{}` for shell command `{}`", key, request.cmd)));
    };
    switch (*op) {
      case ShellOp::AppName:
        pending->send(ok_envelope(std::string(app_info::kProductName)));
        return;
      case ShellOp::AppVersion:
        pending->send(ok_envelope(std::string(app_info::kVersion)));
        return;
      case ShellOp::AppIdentifier:
        pending->send(ok_envelope(std::string(app_info::kIdentifier)));
        return;
      case ShellOp::EventListen: {
        auto event = string_arg("event");
        if (!event || event->empty()) return bad_arg("event");
        long id = ++next_listener_id_;
        listeners_[*event].insert(id);
        pending->send(ok_envelope(id));
        return;
      }
      case ShellOp::EventUnlisten: {
        auto event = string_arg("event");
        auto id = request.args.find("id");
        if (!event) return bad_arg("event");
        if (id == request.args.end() || !id->is_number_integer()) return bad_arg("id");
        auto it = listeners_.find(*event);
        if (it != listeners_.end()) {
          it->second.erase(id->get<long>());
          if (it->second.empty()) listeners_.erase(it);
        }
        pending->send(ok_envelope(nullptr));
        return;
      }
      case ShellOp::DialogOpen:
      case ShellOp::DialogSave:
      case ShellOp::DialogMessage: {
#ifdef QUILLERY_AUTOMATION
        // Under automation the answers come from a file the suite writes.
        if (const char* answers = std::getenv("QUILLERY_E2E_DIALOG_ANSWERS");
            options_.automation && answers != nullptr) {
          const char* log_path = std::getenv("QUILLERY_E2E_DIALOG_LOG");
          const char* op_name = *op == ShellOp::DialogOpen   ? "open"
                                : *op == ShellOp::DialogSave ? "save"
                                                             : "message";
          if (auto reply = automated_dialog_reply(op_name, request.args, answers,
                                                  log_path != nullptr ? log_path : "")) {
            pending->send(std::move(*reply));
            return;
          }
        }
#endif
        DialogDone done = [pending](std::string envelope) { pending->send(std::move(envelope)); };
        if (*op == ShellOp::DialogOpen) {
          show_open_dialog(window(), request.args, std::move(done));
        } else if (*op == ShellOp::DialogSave) {
          show_save_dialog(window(), request.args, std::move(done));
        } else {
          show_message_dialog(window(), request.args, std::move(done));
        }
        return;
      }
      case ShellOp::OpenerOpenUrl: {
        auto url = string_arg("url");
        if (!url) return bad_arg("url");
        pending->send(open_url(*url));
        return;
      }
    }
  }

  std::string open_url(const std::string& url) {
    if (!opener_url_in_scope(url)) {
      return error_text_envelope(std::string("url is outside the opener's scope (mailto:, tel:, http://, https://)"));
    }
#ifdef QUILLERY_AUTOMATION
    // Under automation the URL is recorded instead of starting a browser, so
    // tests can see what would have been opened.
    if (const char* log_path = std::getenv("QUILLERY_E2E_OPENER_LOG");
        options_.automation && log_path != nullptr && *log_path != '\0') {
      if (FILE* f = std::fopen(log_path, "a")) {
        std::fprintf(f, "%s\n", url.c_str());
        std::fclose(f);
        return ok_envelope(nullptr);
      }
      return error_text_envelope(std::string("cannot record the opened URL"));
    }
#endif
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = fmt::format("failed to open url: {}", error->message);
      g_error_free(error);
      return error_text_envelope(message);
    }
    return ok_envelope(nullptr);
  }

  void deliver_event(const std::string& name, const std::string& text) {
    auto it = listeners_.find(name);
    if (view_ == nullptr || it == listeners_.end() || it->second.empty()) return;
    std::string script =
        "globalThis.__quilleryEmit && globalThis.__quilleryEmit(" + js_string_literal(text) + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
  }

  // --- navigation ---------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no event listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->listeners_.clear();
  }

#ifdef QUILLERY_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(self->context_.version.major),
                                        static_cast<guint64>(self->context_.version.minor),
                                        static_cast<guint64>(self->context_.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       return static_cast<Shell*>(d)->view_;
                     }),
                     self);
  }
#endif

  const AppContext& context_;
  ShellOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::map<std::string, std::set<long>> listeners_;
  long next_listener_id_ = 0;

  friend class PendingReply;
};

PendingReply::PendingReply(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context,
                           std::string cmd)
    : shell_(shell),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))),
      cmd_(std::move(cmd)) {}

PendingReply::~PendingReply() {
  if (!done_.load()) {
    send(error_text_envelope(fmt::format("command `{}` ended without a reply", cmd_)));
  }
}

void PendingReply::send(std::string envelope) {
  if (done_.exchange(true)) return;
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  shell_.run_on_main([reply, context, envelope = std::move(envelope)] {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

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
  gtk_main();
  // The window is closed: file-changing commands still running finish
  // first, then the process ends as a relaunch does, without static
  // destructors while the pools may still run tasks.
  (void)wait_for_file_changes_before_exit("quit");
  end_process(0);
}

}  // namespace quillery::shell
