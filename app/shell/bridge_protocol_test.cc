/*
 * Pins the text format and the permission rules of the bridge with literal inputs, without a web
 * engine. Accepted inputs are compared with exact output, since the page depends on the wording
 * and key order of the envelopes. Refused inputs are mostly near misses that differ from an
 * accepted one in a single respect. Changing a rule in the protocol code means moving or adding a
 * case here.
 */
#include "app/shell/bridge_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::shell {
namespace {

TEST(BridgeRequest, ReadsInvokeAndShellRequests) {
  auto invoke =
      parse_request(R"({"kind":"invoke","cmd":"set_media_folder","args":{"kindId":"movie"}})");
  ASSERT_TRUE(invoke) << invoke.error().message();
  EXPECT_EQ(invoke->kind, BridgeRequest::Kind::Invoke);
  EXPECT_EQ(invoke->cmd, "set_media_folder");
  EXPECT_EQ(invoke->args["kindId"], "movie");

  // With no args key at all, the request must still carry an empty object.
  auto shell = parse_request(R"({"kind":"shell","cmd":"dialog.open"})");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->kind, BridgeRequest::Kind::Shell);
  EXPECT_TRUE(shell->args.is_object());
  EXPECT_TRUE(shell->args.empty());

  // An explicit null counts as absent, not as a value of the wrong type.
  auto null_args = parse_request(R"({"kind":"invoke","cmd":"list_providers","args":null})");
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(null_args->args.is_object());

  // An empty name reaches the handler, which answers "Command  not found".
  auto empty = parse_request(R"({"kind":"invoke","cmd":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->cmd, "");
}

// The inputs fail at different stages: syntax, top-level type, kind, cmd, args. The last two are a
// repeated key and text after a complete object.
TEST(BridgeRequest, RefusesMalformedRequests) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      R"("invoke")",
      R"({"cmd":"x"})",
      R"({"kind":"window","cmd":"x"})",
      R"({"kind":"invoke"})",
      R"({"kind":"invoke","cmd":5})",
      R"({"kind":"invoke","cmd":"x","args":[1]})",
      R"({"kind":"invoke","cmd":"x","args":"a"})",
      R"({"kind":"invoke","cmd":"x","cmd":"y"})",
      R"({"kind":"invoke","cmd":"x"} trailing)",
  };
  for (const auto& text : bad) {
    auto r = parse_request(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      // A result of 0 from rfind with position 0 means the message starts with the prefix. The
      // detail after it is left free to change.
      EXPECT_EQ(r.error().message().rfind("malformed bridge request", 0), 0u) << text;
    }
  }
}

TEST(BridgeEnvelope, CarriesValuesAndBothErrorShapes) {
  // The key "b" stays ahead of "a", which shows that the value's own order survives and is not
  // sorted.
  EXPECT_EQ(ok_envelope(json::OrderedValue::parse(R"({"b":1,"a":[true,null]})")),
            R"({"ok":true,"value":{"b":1,"a":[true,null]}})");
  // A null pointer becomes JSON null, the reply of a command with nothing to return.
  EXPECT_EQ(ok_envelope(nullptr), R"({"ok":true,"value":null})");
  EXPECT_EQ(error_text_envelope("Command x not found"),
            R"({"ok":false,"error":"Command x not found"})");
  // An object error is nested as an object, while a text error above is a plain JSON string.
  EXPECT_EQ(error_envelope(json::OrderedValue::parse(R"({"kind":"NotFound","message":"m"})")),
            R"({"ok":false,"error":{"kind":"NotFound","message":"m"}})");
  // Invalid UTF-8 from the core never throws; it becomes U+FFFD.
  EXPECT_EQ(ok_envelope(std::string("a\xff")), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

TEST(ShellPermissions, OffersOnlyThePageOperations) {
  for (const char* name : {"event.listen", "event.unlisten", "dialog.open", "dialog.save",
                           "dialog.message", "opener.open_url", "app.name", "app.version"}) {
    EXPECT_TRUE(allowed_shell_op(name)) << name;
  }
  // Besides operations outside the table, the list holds near misses: "Dialog.open" differs from
  // an allowed name in case alone, and "event.emit " ends in a space.
  for (const char* name : {"window.create", "window.set_title", "webview.create", "event.emit ",
                           "Dialog.open", "opener.reveal", "fs.read_file", "shell.execute"}) {
    auto op = allowed_shell_op(name);
    ASSERT_FALSE(op) << name;
    EXPECT_EQ(op.error().message(), std::string("shell command `") + name + "` is not allowed");
  }
}

// Accepted addresses are compared with their normal form: scheme and host in lower case, default
// port 443 dropped, spaces and quotes escaped, and a slash added after a bare host. Port 8080
// stays, because it is not the default for https.
TEST(ShellPermissions, OpenerTargetIsTheNormalFormOfAnAddressInScope) {
  struct Case {
    const char* url;
    const char* target;
  } in_scope[] = {
      {"https://www.themoviedb.org/movie/1", "https://www.themoviedb.org/movie/1"},
      {"http://example.com", "http://example.com/"},
      {"HTTPS://EXAMPLE.COM/", "https://example.com/"},
      {" https://a", "https://a/"},
      {"https://example.com/a b?q=\"x\"", "https://example.com/a%20b?q=%22x%22"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"MAILTO:a@b.c?subject=Hi there", "mailto:a@b.c?subject=Hi%20there"},
      {"tel:+123", "tel:+123"},
  };
  // An empty optional compares unequal to any text, so a refusal fails here without being
  // dereferenced.
  for (const Case& c : in_scope) EXPECT_EQ(opener_target(c.url), c.target) << c.url;
  // The URL parser drops line breaks, so "java\nscript:alert(1)" has the scheme "javascript" and
  // is refused by scheme. The attachment cases vary position, letter case and escaping, because
  // the check works on decoded, lowered names.
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "java\nscript:alert(1)",
        "quillery://localhost/", "ftp://x", "https://", "https://exa mple.com/", "http://[::1",
        "httpx://a", "data:text/html,x", "smb://host/share", "mailto:", "tel:", "", "/relative",
        // No user information, and no attachment a link could add to a mail.
        "https://user@example.com/", "https://user:pw@example.com/", "http://:pw@example.com/",
        "mailto:a@b.c?attach=/home/u/.ssh/id_rsa", "mailto:a@b.c?subject=x&Attachment=~/f",
        "mailto:a@b.c?%61ttach=/etc/shadow", "MAILTO:a@b.c?body=x&ATTACH=f"}) {
    EXPECT_EQ(opener_target(url), std::nullopt) << url;
  }
}

TEST(ShellPermissions, AppOrigin) {
  for (const char* uri :
       {"quillery://localhost", "quillery://localhost/", "quillery://localhost/index.html?x=1"}) {
    EXPECT_TRUE(is_app_origin(uri)) << uri;
  }
  // The first three share the app's prefix and differ in the character after it: '.', '@' and ':'.
  // The others have a different host or scheme, or no address at all.
  for (const char* uri : {"quillery://localhost.evil.com/", "quillery://localhost@evil/",
                          "quillery://localhost:8080/", "quillery://other/", "https://localhost/",
                          "about:blank", "providerimg://localhost/", ""}) {
    EXPECT_FALSE(is_app_origin(uri)) << uri;
  }
}

// The closed answer is checked with the labels, since it must be one of them: the last in these
// cases.
TEST(MessageButtons, AllButtonSetsAndTheirClosedAnswer) {
  struct Case {
    const char* json;
    std::vector<std::string> labels;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"null", {"Ok"}, "Ok"},
      {R"("Ok")", {"Ok"}, "Ok"},
      {R"("OkCancel")", {"Ok", "Cancel"}, "Cancel"},
      {R"("YesNo")", {"Yes", "No"}, "No"},
      {R"("YesNoCancel")", {"Yes", "No", "Cancel"}, "Cancel"},
      {R"({"ok":"Got it"})", {"Got it"}, "Got it"},
      {R"({"okCancel":["Undo","Keep"]})", {"Undo", "Keep"}, "Keep"},
      {R"({"yesNoCancel":["Save","Discard","Back"]})", {"Save", "Discard", "Back"}, "Back"},
  };
  for (const auto& c : cases) {
    auto b = parse_message_buttons(json::Value::parse(c.json));
    ASSERT_TRUE(b) << c.json;
    EXPECT_EQ(b->labels, c.labels) << c.json;
    EXPECT_EQ(b->closed_label, c.closed) << c.json;
  }
  // These cover an unknown name, wrong JSON types, a list that is too short, an empty label, a
  // non-string third label, and an object with two keys that would be valid one at a time.
  for (const char* bad : {R"("Maybe")", "3", "[]", R"({"okCancel":["A"]})", R"({"ok":""})",
                          R"({"yesNoCancel":["a","b",3]})", R"({"ok":"A","okCancel":["A","B"]})"}) {
    EXPECT_FALSE(parse_message_buttons(json::Value::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace quillery::shell
