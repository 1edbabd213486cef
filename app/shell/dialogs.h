// Native dialogs for the page: open and save pickers and message dialogs.
// Each shows a modal dialog over the window and answers with a bridge reply
// envelope when the user closes it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quillery::shell {

// Receives the reply envelope, once, on the main thread.
using DialogDone = std::function<void(std::string envelope)>;

// Options: {"directory": bool, "multiple": bool, "title": text, "defaultPath": text,
//           "filters": [{"name": text, "extensions": [text]}]}
// Value: the chosen path, a list of paths when "multiple", or null when cancelled.
void show_open_dialog(GtkWindow* parent, const json::Value& options, DialogDone done);

// Options: {"title": text, "defaultPath": text (a file name or a full path), "filters": [...]}
// Value: the chosen path, or null when cancelled.
void show_save_dialog(GtkWindow* parent, const json::Value& options, DialogDone done);

// Options: {"message": text, "title": text, "kind": "info" | "warning" | "error",
//           "buttons": see parse_message_buttons}
// Value: the label of the button pressed.
void show_message_dialog(GtkWindow* parent, const json::Value& options, DialogDone done);

#ifdef QUILLERY_AUTOMATION
// Automation stand-in for the three dialogs, so end-to-end suites can pick
// folders and answer confirmations: when `answers_path` is not empty, the file
// is read at every dialog request and the reply is its member named by `op`
// ("open", "save" or "message"), exactly as the dialog would answer (a path,
// a list of paths, null for cancelled, a button label). The request itself is
// appended to `log_path` (when not empty) as one JSON line {"op", "options"}.
// Nullopt when `answers_path` is empty: the real dialog is shown.
std::optional<std::string> automated_dialog_reply(std::string_view op, const json::Value& options,
                                                  const std::string& answers_path,
                                                  const std::string& log_path);
#endif

}  // namespace quillery::shell
