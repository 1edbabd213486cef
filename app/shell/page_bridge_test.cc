/*
 * Drives PageBridge without a web view: requests go in as JSON text with a page address, and an
 * Inbox collects the envelopes that come back through PendingReply. The fixture registers commands
 * that return a value, refuse, answer after a pause or throw, while FakeDesktop records dialogs
 * and addresses instead of acting on them. Separate tests cover PendingReply by itself and the
 * script that carries an event to the page.
 */
#include "app/shell/page_bridge.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "tests/timing/deadline.h"

namespace quillery::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kPage = "quillery://localhost/index.html";

// The envelopes the page received, in order, from any thread.
class Inbox {
 public:
  // The reply's callback points at this inbox, so the inbox must outlive any reply not yet
  // answered. One already answered may be destroyed later, since its destructor then delivers
  // nothing.
  std::shared_ptr<PendingReply> reply() {
    return std::make_shared<PendingReply>([this](std::string envelope) {
      std::lock_guard lock(mutex_);
      envelopes_.push_back(json::Value::parse(envelope));
      // Notified with the lock held: Bridge::send destroys its inbox as soon as wait returns, and
      // wait cannot return until this lock is released, so changed_ still exists here.
      changed_.notify_all();
    });
  }
  // Waits for the `n`th envelope (1-based).
  json::Value wait(std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    // A missing envelope ends as a null value after the time limit, so the caller's comparison
    // fails instead of the test hanging.
    if (!changed_.wait_for(lock, quillery::testing::scaled(20s), [&] { return envelopes_.size() >= n; })) return nullptr;
    return envelopes_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return envelopes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> envelopes_;
};

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// {"ok":true,"value":...}, and not an array of arrays.
json::Value ok(json::Value value) { return {{"ok", true}, {"value", std::move(value)}}; }
json::Value error(json::Value error) { return {{"ok", false}, {"error", std::move(error)}}; }

class FakeDesktop final : public DesktopOps {
 public:
  // Keeps only the latest reply. A further dialog overwrites `pending`, and if the earlier reply
  // was still unanswered and held nowhere else, its page would get the no-reply error.
  void show_dialog(ShellOp op, const json::Value& args,
                   std::shared_ptr<PendingReply> reply) override {
    dialogs.emplace_back(op, args);
    // Answered later, as a real dialog is.
    pending = std::move(reply);
  }
  // Records only what the bridge passes on, so a refused address shows up as one absent from
  // `opened`.
  std::string open_url(const std::string& url) override {
    opened.push_back(url);
    return ok_envelope(nullptr);
  }
  std::vector<std::pair<ShellOp, json::Value>> dialogs;
  std::shared_ptr<PendingReply> pending;
  std::vector<std::string> opened;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    using commands::Command;
    using commands::Mode;
    using commands::Reply;
    registry_.add(Command{.name = "echo", .mode = Mode::Sync, .run = [](auto&, const auto& args) {
                            return Reply::value(json::to_ordered(args.raw()));
                          }});
    registry_.add(Command{.name = "refuse", .mode = Mode::Sync, .run = [](auto&, const auto&) {
                            return Reply::message("no such thing");
                          }});
    // The pause gives handle time to return before the answer exists, so the test depends on the
    // responder keeping the reply alive.
    registry_.add(Command{.name = "later", .mode = Mode::Async, .run = [](auto&, const auto&) {
                            std::this_thread::sleep_for(20ms);
                            return Reply::value(json::OrderedValue("done"));
                          }});
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void, which does not convert to a Reply.
    registry_.add(
        Command{.name = "throws", .mode = Mode::Sync, .run = [](auto&, const auto&) -> Reply {
                  throw std::runtime_error("boom");
                }});
  }

  // Sends one request text from the app's page; the reply it got.
  json::Value send(const std::string& text, const char* page = kPage) {
    Inbox inbox;
    // No copy of the reply stays here, so if the bridge drops it unanswered the no-reply error
    // arrives at once and wait does not run to its limit.
    bridge_.handle(page, text, inbox.reply());
    return inbox.wait();
  }
  json::Value shell(const std::string& cmd, json::Value args = json::Value::object()) {
    return send(json::Value{{"kind", "shell"}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
  }

  commands::testing::HeadlessApp app_;
  commands::Registry registry_;
  FakeDesktop desktop_;
  // Holds references to the three members above, so it is declared last and destroyed first. It
  // also sees the commands SetUp adds after it was constructed.
  PageBridge bridge_{app_, registry_, desktop_};
};

TEST(PendingReplyTest, TheFirstEnvelopeIsTheOnlyOneAndADroppedReplyIsAnError) {
  Inbox inbox;
  {
    auto reply = inbox.reply();
    reply->send(ok_envelope(1));
    reply->send(ok_envelope(2));
  }
  {
    auto reply = inbox.reply();
    reply->set_cmd("scan_folder");
  }
  EXPECT_EQ(inbox.wait(1), ok(1));
  EXPECT_EQ(inbox.wait(2), error("command `scan_folder` ended without a reply"));
  // Exactly two: the second send added nothing, nor did the destructor of the reply that had
  // already answered.
  EXPECT_EQ(inbox.count(), 2u);
}

TEST_F(Bridge, RefusesRequestsFromElsewhereAndMalformedOnes) {
  const std::string echo = R"({"kind":"invoke","cmd":"echo","args":{"a":1}})";
  const std::string off_page = "bridge requests are accepted only from the app's own page";
  EXPECT_EQ(send(echo, nullptr), error(off_page));
  EXPECT_EQ(send(echo, "https://example.com/"), error(off_page));
  // This host merely begins with the app's host, and the next address puts a user name before it;
  // a plain prefix or substring comparison could let such addresses through.
  EXPECT_EQ(send(echo, "quillery://localhost.example.com/"), error(off_page));
  EXPECT_EQ(send(echo, "quillery://user@localhost/"), error(off_page));

  Inbox inbox;
  bridge_.handle(kPage, std::nullopt, inbox.reply());
  EXPECT_EQ(inbox.wait(), error("malformed bridge request: not a string"));

  // In turn: not JSON, not an object, an unknown kind, a command name that is not a string, and
  // arguments that are not an object.
  for (const char* text :
       {"not json", "[]", R"({"kind":"other","cmd":"echo"})", R"({"kind":"invoke","cmd":7})",
        R"({"kind":"invoke","cmd":"echo","args":[]})"}) {
    json::Value reply = send(text);
    // The default of true makes an envelope without an `ok` field fail too.
    EXPECT_EQ(reply.value("ok", true), false) << text;
    EXPECT_TRUE(reply["error"].is_string()) << text;
  }
}

TEST_F(Bridge, InvokesCommandsAndAnswersEachOnce) {
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"echo","args":{"a":[1,"b"]}})"), ok({{"a", {1, "b"}}}));
  // Left-out arguments reach the command as an empty object, not as null.
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"echo"})"), ok(json::Value::object()));
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"refuse"})"), error("no such thing"));
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"later"})"), ok("done"));
  EXPECT_EQ(send(R"({"kind":"invoke","cmd":"nope"})"), error("Command nope not found"));
  json::Value thrown = send(R"({"kind":"invoke","cmd":"throws"})");
  EXPECT_EQ(thrown.value("ok", true), false);
  // Matches only the exception's own text, leaving the wording around it free to change.
  EXPECT_THAT(thrown["error"].get<std::string>(), ::testing::HasSubstr("boom"));
}

TEST_F(Bridge, ShellOperationsAnswerAppFactsAndKeepEventSubscriptions) {
  EXPECT_EQ(shell("app.name"), ok(std::string(app_info::kProductName)));
  EXPECT_EQ(shell("app.version"), ok(std::string(app_info::kVersion)));
  EXPECT_EQ(shell("app.identifier"), ok(std::string(app_info::kIdentifier)));
  EXPECT_EQ(shell("fs.read_file"), error(not_allowed_message("fs.read_file")));

  // Each listen makes its own subscription, even for the same event: ids 1 and 2. Removing 1
  // leaves 2, so `has` stays true until both are gone.
  EXPECT_EQ(shell("event.listen", {{"event", "scan-progress"}}), ok(1));
  EXPECT_EQ(shell("event.listen", {{"event", "scan-progress"}}), ok(2));
  EXPECT_TRUE(bridge_.listeners().has("scan-progress"));
  EXPECT_FALSE(bridge_.listeners().has("apply-progress"));
  EXPECT_EQ(shell("event.unlisten", {{"event", "scan-progress"}, {"id", 1}}), ok(nullptr));
  EXPECT_TRUE(bridge_.listeners().has("scan-progress"));
  EXPECT_EQ(shell("event.unlisten", {{"event", "scan-progress"}, {"id", 2}}), ok(nullptr));
  EXPECT_FALSE(bridge_.listeners().has("scan-progress"));
  // Ids keep counting after a new document cleared the subscriptions.
  EXPECT_EQ(shell("event.listen", {{"event", "x"}}), ok(3));
  bridge_.listeners().clear();
  EXPECT_FALSE(bridge_.listeners().has("x"));
  EXPECT_EQ(shell("event.listen", {{"event", "x"}}), ok(4));

  const auto bad = [](const char* key, const char* op) {
    return error(std::string("invalid args `") + key + "` for shell command `" + op + "`");
  };
  EXPECT_EQ(shell("event.listen"), bad("event", "event.listen"));
  // An empty event name is refused with the same error as a missing one.
  EXPECT_EQ(shell("event.listen", {{"event", ""}}), bad("event", "event.listen"));
  EXPECT_EQ(shell("event.unlisten", {{"id", 1}}), bad("event", "event.unlisten"));
  // The id must be a JSON number; the string "1" is not converted.
  EXPECT_EQ(shell("event.unlisten", {{"event", "x"}, {"id", "1"}}), bad("id", "event.unlisten"));
  EXPECT_EQ(shell("opener.open_url", {{"url", 5}}), bad("url", "opener.open_url"));
}

TEST_F(Bridge, DialogsAndTheOpenerGoToTheDesktop) {
  Inbox inbox;
  bridge_.handle(kPage, R"({"kind":"shell","cmd":"dialog.open","args":{"directory":true}})",
                 inbox.reply());
  ASSERT_EQ(desktop_.dialogs.size(), 1u);
  EXPECT_EQ(desktop_.dialogs[0].first, ShellOp::DialogOpen);
  EXPECT_EQ(desktop_.dialogs[0].second, json::Value({{"directory", true}}));
  EXPECT_EQ(inbox.count(), 0u);  // not before the dialog is closed
  desktop_.pending->send(ok_envelope("/home/me/Movies"));
  EXPECT_EQ(inbox.wait(), ok("/home/me/Movies"));

  // A dialog that goes away unanswered still answers the page.
  Inbox dropped;
  bridge_.handle(kPage, R"({"kind":"shell","cmd":"dialog.message","args":{"message":"Sure?"}})",
                 dropped.reply());
  ASSERT_EQ(desktop_.dialogs.size(), 2u);
  EXPECT_EQ(desktop_.dialogs[1].first, ShellOp::DialogMessage);
  // Drops the last reference, so the destructor answers, naming the command that handle stored
  // before it opened the dialog.
  desktop_.pending.reset();
  EXPECT_EQ(dropped.wait(), error("command `dialog.message` ended without a reply"));

  EXPECT_EQ(shell("opener.open_url", {{"url", "https://example.com/a"}}), ok(nullptr));
  // The system gets the address in its normal form, not the page's spelling.
  EXPECT_EQ(shell("opener.open_url", {{"url", " HTTPS://Example.COM/a b"}}), ok(nullptr));
  // The first three have schemes outside the scope; the last two have an allowed scheme with
  // nothing after it.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quillery://localhost/",
                          "https://", "mailto:"}) {
    json::Value reply = shell("opener.open_url", {{"url", url}});
    EXPECT_EQ(reply, error("url is outside the opener's scope (mailto:, tel:, http://, https://)"))
        << url;
  }
  // The second address lost its leading space, had its scheme and host lowercased and its inner
  // space written as %20. None of the refused ones reached the desktop.
  EXPECT_THAT(desktop_.opened, ElementsAre("https://example.com/a", "https://example.com/a%20b"));
}

TEST(EventText, ReachesThePageAsOneAsciiStringLiteral) {
  // The accented letter, the quotes and the newline each need escaping at some layer between here
  // and the script.
  const json::Value payload = {{"path", "/films/Amélie \"2001\"\n"}, {"n", 3}};
  const std::string text = event_text("scan-progress", payload);
  EXPECT_EQ(json::Value::parse(text),
            json::Value({{"event", "scan-progress"}, {"payload", payload}}));

  const std::string script = event_delivery_script(text);
  const std::string head = "globalThis.__quilleryEmit && globalThis.__quilleryEmit(";
  ASSERT_TRUE(script.starts_with(head) && script.ends_with(")")) << script;
  // Read as unsigned char because, where plain char is signed, bytes from 0x80 up would be
  // negative and pass this check.
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  // The argument is a JSON string literal whose value is the event text.
  const std::string literal = script.substr(head.size(), script.size() - head.size() - 1);
  // One parse yields the event text as a string, not the event object; the page's side needs a
  // second parse to reach the payload.
  EXPECT_EQ(json::Value::parse(literal), json::Value(text));
}

}  // namespace
}  // namespace quillery::shell
