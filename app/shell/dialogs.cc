/*
 * Shows GTK file choosers and message dialogs for the page and turns the user's answer into a
 * reply envelope. Both pickers go through run_chooser, which sets up a native chooser from the
 * JSON options and returns without waiting; on_chooser_response later reads the paths and answers.
 * Message dialogs follow the same pattern with their own handler. Heap state carries the reply
 * callback from the show call to the response handler, which deletes it. Automation builds add a
 * function that answers from a file instead.
 */
#include "app/shell/dialogs.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/bridge_protocol.h"

namespace quillery::shell {

namespace {

// A missing key and a value of another type both give nullopt, so a malformed option falls back to
// the caller's default rather than failing the dialog. An empty string still counts as a value,
// and callers that mind must check for it.
std::optional<std::string> string_option(const json::Value& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_option(const json::Value& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// "Plugin archive" + ["zip"] → a filter matching *.zip in any letter case.
void add_filters(GtkFileChooser* chooser, const json::Value& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (auto name = string_option(f, "name")) gtk_file_filter_set_name(filter, name->c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (!e.is_string()) continue;
        std::string pattern = "*.";
        for (char c : e.get<std::string>()) {
          // Letters become two-case sets because the pattern match can depend on case: "zip" gives
          // *.[zZ][iI][pP] and "7z" gives *.7[zZ]. Other characters go in unchanged.
          if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
          } else {
            pattern += c;
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

struct ChooserState {
  GtkFileChooserNative* native;
  bool multiple;
  DialogDone done;
};

// Answers the page with `envelope` built by `make`; an exception (which must
// not unwind into GTK) answers an error instead. The page's reply is sent at
// most once, so a failure after the answer changes nothing.
template <typename Make>
void answer_guarded(const DialogDone& done, Make&& make) {
  try {
    done(make());
  } catch (const std::exception& e) {
    done(error_text_envelope(std::string("dialog failed: ") + e.what()));
  } catch (...) {
    done(error_text_envelope(std::string("dialog failed")));
  }
}

json::OrderedValue chosen_paths(GtkNativeDialog* dialog, gint response, bool multiple) {
  json::OrderedValue value = nullptr;
  // Any response but accept, such as cancel or closing the chooser, leaves value null.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    std::vector<std::string> paths;
    for (GSList* l = files; l != nullptr; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
    }
    // The caller owns both the list and its strings. They have been copied into paths by now, so
    // both can go.
    g_slist_free_full(files, g_free);
    // The shape follows the request, not the count: one file picked with multiple on still gives a
    // list of one.
    if (multiple) {
      value = json::OrderedValue::array();
      for (auto& p : paths) value.push_back(std::move(p));
    } else if (!paths.empty()) {
      value = paths.front();
    }
  }
  return value;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
  const DialogDone done = std::move(state->done);
  answer_guarded(done,
                 [&] { return ok_envelope(chosen_paths(dialog, response, state->multiple)); });
  // Drops the reference that creation returned. It comes last because chosen_paths reads the
  // selection from the dialog while the answer is built.
  g_object_unref(state->native);
}

void run_chooser(GtkWindow* parent, GtkFileChooserAction action, const char* default_title,
                 const char* accept_label, const json::Value& options, DialogDone done) {
  std::string title = string_option(options, "title").value_or(default_title);
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, accept_label, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // A save names one target, so a "multiple" option is ignored for it and the answer stays a
  // single path or null.
  bool multiple = action == GTK_FILE_CHOOSER_ACTION_SAVE ? false : bool_option(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  }
  add_filters(chooser, options);
  if (auto path = string_option(options, "defaultPath"); path && !path->empty()) {
    std::filesystem::path p(*path);
    std::error_code ec;
    // For a save, "/home/a/report.pdf" opens in /home/a with report.pdf filled in, a bare
    // "report.pdf" sets just the name, and a path ending in a slash sets just the folder.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Ownership passes to on_chooser_response through the signal's data pointer, since this function
  // returns while the chooser is still open.
  auto* state = new ChooserState{native, multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

struct MessageState {
  MessageButtons buttons;
  DialogDone done;
};

}  // namespace

void show_open_dialog(GtkWindow* parent, const json::Value& options, DialogDone done) {
  bool directory = bool_option(options, "directory");
  run_chooser(parent,
              directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
              directory ? "Select Folder" : "Open File", directory ? "_Select" : "_Open", options,
              std::move(done));
}

void show_save_dialog(GtkWindow* parent, const json::Value& options, DialogDone done) {
  run_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Save File", "_Save", options,
              std::move(done));
}

void show_message_dialog(GtkWindow* parent, const json::Value& options, DialogDone done) {
  auto it = options.find("buttons");
  // Parsed before the dialog is built, so a bad button list is answered at once as an error and
  // nothing is shown.
  auto buttons = parse_message_buttons(it == options.end() ? json::Value() : *it);
  if (!buttons) {
    done(error_text_envelope(buttons.error().message()));
    return;
  }
  std::string message = string_option(options, "message").value_or("");
  std::string kind = string_option(options, "kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  // The constructor takes a printf format, so the text goes through "%s"; a percent sign in the
  // message would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", message.c_str());
  if (auto title = string_option(options, "title")) {
    gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  }
  for (std::size_t i = 0; i < buttons->labels.size(); ++i) {
    // The response id is the label's index, which lets the handler look the label up again. GTK's
    // own response ids are negative and cannot collide with it.
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons->labels[i].c_str(), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  auto* state = new MessageState{std::move(*buttons), std::move(done)};
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        std::unique_ptr<MessageState> s(static_cast<MessageState*>(data));
        // The labels and the callback live in s, not in the widget, so the dialog can be gone
        // before the page gets its answer.
        gtk_widget_destroy(GTK_WIDGET(d));
        answer_guarded(s->done, [&] {
          std::string label = s->buttons.closed_label;
          // With two labels, response 1 gives the second one, while closing the window sends a
          // negative id and keeps closed_label.
          if (response >= 0 && static_cast<std::size_t>(response) < s->buttons.labels.size()) {
            label = s->buttons.labels[static_cast<std::size_t>(response)];
          }
          return ok_envelope(label);
        });
      }),
      state);
  gtk_widget_show_all(dialog);
}

#ifdef QUILLERY_AUTOMATION
std::optional<std::string> automated_dialog_reply(std::string_view op, const json::Value& options,
                                                  const std::string& answers_path,
                                                  const std::string& log_path) {
  if (answers_path.empty()) return std::nullopt;
  // The answer is read before the request is logged: a suite that sees the
  // request may then change the answers for the next dialog.
  std::string reply = [&] {
    std::ifstream in(answers_path, std::ios::binary);
    if (!in) return error_text_envelope("no automated dialog answers in " + answers_path);
    std::ostringstream text;
    text << in.rdbuf();
    auto answers = json::parse_ordered(text.str());
    if (!answers || !answers->is_object()) {
      return error_text_envelope("unreadable automated dialog answers in " + answers_path);
    }
    auto it = answers->find(std::string(op));
    if (it == answers->end()) {
      return error_text_envelope(fmt::format("no automated answer for dialog `{}`", op));
    }
    return ok_envelope(*it);
  }();
  if (!log_path.empty()) {
    json::OrderedValue line = json::OrderedValue::object();
    line["op"] = std::string(op);
    line["options"] = json::to_ordered(options);
    // If the log cannot be opened the request goes unrecorded, and the reply already read is still
    // returned.
    if (FILE* f = std::fopen(log_path.c_str(), "a")) {
      std::string text = json::write_compact(line) + "\n";
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  return reply;
}
#endif

}  // namespace quillery::shell
