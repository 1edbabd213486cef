// The page bridge's message format and its rules, independent of the web
// engine: what a request from the page looks like, the reply envelope, which
// shell operations the page may call, and which URLs the opener may open.
//
// A request is a JSON object:
//   {"kind": "invoke", "cmd": "<command>",   "args": {...}}   an IPC command
//   {"kind": "shell",  "cmd": "<operation>", "args": {...}}   a shell operation
// A reply is a JSON envelope:
//   {"ok": true, "value": <value>}  or  {"ok": false, "error": <string or object>}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_info/app_info.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::shell {

// The page's own origin: the app scheme on the host "localhost".
inline constexpr std::string_view kAppScheme = "quillery";
inline constexpr std::string_view kAppOrigin = app_info::kAppOrigin;
inline constexpr std::string_view kAppStartUrl = "quillery://localhost/";

struct BridgeRequest {
  enum class Kind { Invoke, Shell };
  Kind kind = Kind::Invoke;
  std::string cmd;
  json::Value args = json::Value::object();
};

// Reads one request. Messages that are not JSON, not an object, of an unknown
// kind, or whose "cmd" is not a string are refused; "args" may be
// absent (an empty object) and must otherwise be an object.
[[nodiscard]] Result<BridgeRequest> parse_request(std::string_view text);

// Envelope text of a successful reply / of a failure (error: a string or an object).
std::string ok_envelope(const json::OrderedValue& value);
// The same for a value already written as compact JSON text.
std::string ok_envelope_for_text(std::string_view compact_json);
std::string error_envelope(const json::OrderedValue& error);
std::string error_text_envelope(std::string_view message);

// The page's shell operations. The page may call only these; everything else
// is refused with not_allowed_message.
enum class ShellOp {
  AppName,
  AppVersion,
  AppIdentifier,
  EventListen,
  EventUnlisten,
  DialogOpen,
  DialogSave,
  DialogMessage,
  OpenerOpenUrl,
};
// The operation of that exact name, or none when the page may not call it.
[[nodiscard]] Result<ShellOp> allowed_shell_op(std::string_view name);
std::string not_allowed_message(std::string_view name);

// The address the opener hands to the system for `url`: the URL parsed and
// written out again in its normal form, only for "http" and "https" URLs with
// a host and for "mailto" and "tel" URLs with an address. None for anything
// else; the system then never sees the page's own spelling of the text.
std::optional<std::string> opener_target(std::string_view url);

// Whether `uri` (the address of a document or a navigation) is on the app's
// own origin. "quillery://localhost" exactly: no user info, no port, and the
// path (if any) begins with '/'.
bool is_app_origin(std::string_view uri);

// The Content-Security-Policy the app scheme sends with the page: script
// only from the app's own files (or by `script_hash`, the 'sha256-…' source
// of the embedded script), styles only from its own stylesheet, images from
// the app and its image schemes and data: URLs, connections only to the app
// itself, and no frames, workers, objects, <base> or form targets; the page
// may not be framed either.
std::string content_security_policy(std::string_view script_hash);

}  // namespace quillery::shell

namespace quillery::shell {

// The buttons of a message dialog, as the page asks for them:
//   absent or null        one button "Ok"
//   "Ok"                  one button "Ok"
//   "OkCancel"            "Ok", "Cancel"
//   "YesNo"               "Yes", "No"
//   "YesNoCancel"         "Yes", "No", "Cancel"
//   {"ok": L}             one button L
//   {"okCancel": [O, C]}  O, C
//   {"yesNoCancel": [Y, N, C]}  Y, N, C
// Closing the dialog without pressing a button answers `closed_label`: the
// Cancel (or No) button's label, or the only button's label.
struct MessageButtons {
  std::vector<std::string> labels;
  std::string closed_label;
};
[[nodiscard]] Result<MessageButtons> parse_message_buttons(const json::Value& buttons);

}  // namespace quillery::shell
