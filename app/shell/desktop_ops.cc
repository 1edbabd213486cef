/*
 * Carries out the page's desktop requests: dialogs, whose answer arrives later through a shared
 * reply, and opening a URL, whose result envelope is returned directly. In automation builds, an
 * object made for automation first looks for environment variables that redirect this work to
 * files.
 */
#include "app/shell/desktop_ops.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/shell/dialogs.h"
#include "app/shell/page_bridge.h"

namespace quillery::shell {

void GtkDesktopOps::show_dialog(ShellOp op, const json::Value& args,
                                std::shared_ptr<PendingReply> reply) {
#ifdef QUILLERY_AUTOMATION
  // Under automation the answers come from a file the suite writes.
  if (const char* answers = std::getenv("QUILLERY_E2E_DIALOG_ANSWERS");
      automation_ && answers != nullptr) {
    const char* log_path = std::getenv("QUILLERY_E2E_DIALOG_LOG");
    const char* op_name = op == ShellOp::DialogOpen   ? "open"
                          : op == ShellOp::DialogSave ? "save"
                                                      : "message";
    // An empty answers path gives nullopt, and control falls through to the real dialog.
    if (auto answer =
            automated_dialog_reply(op_name, args, answers, log_path != nullptr ? log_path : "")) {
      reply->send(std::move(*answer));
      return;
    }
  }
#endif
  // The copy of reply held here keeps it alive until the dialog is answered, which can be long
  // after this call has returned.
  DialogDone done = [reply](std::string envelope) { reply->send(std::move(envelope)); };
  if (op == ShellOp::DialogOpen) {
    show_open_dialog(window_, args, std::move(done));
  } else if (op == ShellOp::DialogSave) {
    show_save_dialog(window_, args, std::move(done));
  } else {
    show_message_dialog(window_, args, std::move(done));
  }
}

std::string GtkDesktopOps::open_url(const std::string& url) {
#ifdef QUILLERY_AUTOMATION
  // Under automation the URL is recorded instead of starting a browser, so
  // tests can see what would have been opened.
  if (const char* log_path = std::getenv("QUILLERY_E2E_OPENER_LOG");
      automation_ && log_path != nullptr && *log_path != '\0') {
    if (FILE* f = std::fopen(log_path, "a")) {
      std::fprintf(f, "%s\n", url.c_str());
      std::fclose(f);
      return ok_envelope(nullptr);
    }
    // A log that cannot be opened is answered as an error, so the run does not fall back to
    // starting a browser.
    return error_text_envelope(std::string("cannot record the opened URL"));
  }
#endif
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // GLib hands the error over on failure, so its text is copied into message before it is freed.
    std::string message = fmt::format("failed to open url: {}", error->message);
    g_error_free(error);
    return error_text_envelope(message);
  }
  return ok_envelope(nullptr);
}

}  // namespace quillery::shell
