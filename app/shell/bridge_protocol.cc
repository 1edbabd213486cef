/*
 * Turns untrusted page text into typed requests and choices, and native results into reply text.
 * Most of the functions return a Result or an optional, so a refusal is an ordinary value that the
 * caller turns into an error envelope. Nothing here keeps state between calls, and the constant
 * table of operations is the sole static data that decides what the page may call.
 */
#include "app/shell/bridge_protocol.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text/case.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::shell {

// Checks run from the outside in: JSON syntax, object, kind, cmd, args. The first failure is the
// one reported, and the messages share the prefix "malformed bridge request". The strings and args
// are copied out, because the parsed tree ends with this function.
Result<BridgeRequest> parse_request(std::string_view text) {
  json::ParseOptions options;
  // Without this, {"cmd":"x","cmd":"y"} would be accepted although it names two commands.
  options.refuse_duplicate_keys = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return make_error("malformed bridge request: " + parsed.error().message());
  const json::Value& v = *parsed;
  if (!v.is_object()) return make_error("malformed bridge request: not an object");
  BridgeRequest request;
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) {
    return make_error("malformed bridge request: missing kind");
  }
  if (*kind == "invoke") {
    request.kind = BridgeRequest::Kind::Invoke;
  } else if (*kind == "shell") {
    request.kind = BridgeRequest::Kind::Shell;
  } else {
    return make_error("malformed bridge request: unknown kind");
  }
  auto cmd = v.find("cmd");
  // An empty name is a name like any other: no command has it, so it is
  // answered "Command  not found" (or refused as a shell operation).
  if (cmd == v.end() || !cmd->is_string()) {
    return make_error("malformed bridge request: missing cmd");
  }
  request.cmd = cmd->get<std::string>();
  auto args = v.find("args");
  // Absent and null args both leave the default empty object in place, so handlers can look up
  // keys without first testing the type.
  if (args != v.end() && !args->is_null()) {
    if (!args->is_object()) return make_error("malformed bridge request: args must be an object");
    request.args = *args;
  }
  return request;
}

// The value is written once, into the envelope's text: putting it into an
// envelope value first would copy all of it (a whole journal's records).
std::string ok_envelope(const json::OrderedValue& value) {
  return ok_envelope_for_text(json::write_compact(value));
}

// The text is spliced in unchecked, so it must be one complete JSON value; an empty string would
// give a broken envelope. The reserve is exact: for "null" it is 19 + 4 + 1 = 24 bytes.
std::string ok_envelope_for_text(std::string_view compact_json) {
  static constexpr std::string_view kHead = R"({"ok":true,"value":)";
  std::string e;
  e.reserve(kHead.size() + compact_json.size() + 1);
  e.append(kHead).append(compact_json).push_back('}');
  return e;
}

// The ordered value writes keys as inserted, so "ok" comes before "error".
std::string error_envelope(const json::OrderedValue& error) {
  json::OrderedValue e = json::OrderedValue::object();
  e["ok"] = false;
  e["error"] = error;
  return json::write_compact(e);
}

std::string error_text_envelope(std::string_view message) {
  return error_envelope(json::OrderedValue(std::string(message)));
}

Result<ShellOp> allowed_shell_op(std::string_view name) {
  // The array size must equal the number of rows. A larger size would leave a row with an empty
  // name mapped to the first operation, AppName, and an empty cmd does reach this lookup.
  static constexpr std::array<std::pair<std::string_view, ShellOp>, 9> kAllowed{{
      {"app.name", ShellOp::AppName},
      {"app.version", ShellOp::AppVersion},
      {"app.identifier", ShellOp::AppIdentifier},
      {"event.listen", ShellOp::EventListen},
      {"event.unlisten", ShellOp::EventUnlisten},
      {"dialog.open", ShellOp::DialogOpen},
      {"dialog.save", ShellOp::DialogSave},
      {"dialog.message", ShellOp::DialogMessage},
      {"opener.open_url", ShellOp::OpenerOpenUrl},
  }};
  // The match is exact, so "Dialog.open" or a trailing space is refused.
  for (const auto& [op_name, op] : kAllowed) {
    if (op_name == name) return op;
  }
  return make_error(not_allowed_message(name));
}

std::string not_allowed_message(std::string_view name) {
  return fmt::format("shell command `{}` is not allowed", name);
}

namespace {

// Whether a mailto query names a header that makes the mail client attach a
// file ("attach", "attachment", in any case or spelling of escapes): a link
// must not be able to send the user's files away.
bool asks_for_attachment(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest = *query;
  // Walks the fields between '&' signs. For "subject=x&Attachment=~/f" the names are "subject" and
  // then "attachment", and the second one matches. The test for npos comes before the cut, because
  // the last field has no '&' after it.
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    // The name is cut at '=' before decoding, so an escaped "%3D" cannot end it early. Decoding
    // comes before lowering and trimming, so "%61ttach" is compared as "attach".
    const std::string name = text::ascii_lower(url::percent_decode(field.substr(0, field.find('='))));
    if (text::trim(name).starts_with("attach")) return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string> opener_target(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string& scheme = parsed->scheme();
  if (scheme == "http" || scheme == "https") {
    const url::HostKind host = parsed->host_kind();
    if (host != url::HostKind::Domain && host != url::HostKind::Ipv4 &&
        host != url::HostKind::Ipv6) {
      return std::nullopt;
    }
    // A user name or password in the address is never passed on.
    if (!parsed->username().empty() || !parsed->password().empty()) return std::nullopt;
  } else if (scheme == "mailto" || scheme == "tel") {
    // An opaque path is one without a leading slash, as in "tel:+123". This refuses a bare
    // "mailto:" as well as forms with slashes after the colon.
    if (!parsed->has_opaque_path() || parsed->path().empty()) return std::nullopt;
    if (scheme == "mailto" && asks_for_attachment(parsed->query())) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return parsed->href();
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string content_security_policy(std::string_view script_hash) {
  std::string script = "'self'";
  // The hash is inserted as given, so it must already carry its single quotes: 'sha256-abc' gives
  // script-src 'self' 'sha256-abc'. An empty hash leaves just 'self'.
  if (!script_hash.empty()) script += fmt::format(" {}", script_hash);
  return fmt::format(
      "default-src 'none'; script-src {}; style-src 'self'; img-src 'self' localimg: "
      "providerimg: data:; font-src 'self'; connect-src 'self'; frame-src 'none'; "
      "child-src 'none'; worker-src 'none'; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'",
      script);
}

}  // namespace quillery::shell

namespace quillery::shell {

Result<MessageButtons> parse_message_buttons(const json::Value& buttons) {
  // Gives exactly n labels or none: one empty or non-string item rejects the whole list, so the
  // indexing below stays in range.
  auto labels_of = [](const json::Value& v,
                      std::size_t n) -> std::optional<std::vector<std::string>> {
    if (!v.is_array() || v.size() != n) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  };
  const std::string invalid = "invalid dialog buttons";
  if (buttons.is_null()) return MessageButtons{{"Ok"}, "Ok"};
  if (buttons.is_string()) {
    const auto& s = buttons.get_ref<const std::string&>();
    if (s == "Ok") return MessageButtons{{"Ok"}, "Ok"};
    if (s == "OkCancel") return MessageButtons{{"Ok", "Cancel"}, "Cancel"};
    if (s == "YesNo") return MessageButtons{{"Yes", "No"}, "No"};
    if (s == "YesNoCancel") return MessageButtons{{"Yes", "No", "Cancel"}, "Cancel"};
    return make_error(invalid);
  }
  // Exactly one key is required, which makes begin() valid and refuses an object that asks for two
  // button sets at once.
  if (!buttons.is_object() || buttons.size() != 1) return make_error(invalid);
  auto first = buttons.begin();
  const std::string& key = first.key();
  const json::Value& value = first.value();
  // A known key with an unusable value falls through the remaining tests to the final error.
  if (key == "ok" && value.is_string() && !value.get_ref<const std::string&>().empty()) {
    std::string label = value.get<std::string>();
    return MessageButtons{{label}, label};
  }
  if (key == "okCancel") {
    // The last label is the closing answer: ["Undo","Keep"] closes as "Keep".
    if (auto l = labels_of(value, 2)) return MessageButtons{*l, (*l)[1]};
  }
  if (key == "yesNoCancel") {
    if (auto l = labels_of(value, 3)) return MessageButtons{*l, (*l)[2]};
  }
  return make_error(invalid);
}

}  // namespace quillery::shell
