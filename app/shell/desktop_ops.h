// The desktop's part of the page's shell operations on GTK: the native
// dialogs over the window and the system's opener. Under automation the
// dialogs answer from the suite's answers file and the opener records the
// address instead of starting a browser.
#pragma once

#include <gtk/gtk.h>

#include "app/shell/shell_ops.h"

namespace quillery::shell {

class GtkDesktopOps final : public DesktopOps {
 public:
  // `automation`: a WebDriver session drives the window (automation builds).
  explicit GtkDesktopOps(bool automation) : automation_(automation) {}
  // The window the dialogs are shown over.
  void set_parent(GtkWindow* window) { window_ = window; }

  void show_dialog(ShellOp op, const json::Value& args,
                   std::shared_ptr<PendingReply> reply) override;
  std::string open_url(const std::string& url) override;

 private:
  GtkWindow* window_ = nullptr;
  [[maybe_unused]] bool automation_;
};

}  // namespace quillery::shell
