/*
 * Checks the command handler from lookup to reply, using a headless app in place of the desktop
 * shell. A fixture registers small commands that reply on the calling thread, block on a latch in
 * a pool, throw, or return an error object, and the tests compare the exact replies. Since the
 * blocking command waits for the latch, a test opens it beforehand, or afterwards when it wants to
 * see the reply still pending. The tests after the fixture's own build separate registries and
 * apps for name lookup, waiting on file changes, relaunching, shared state and posted tasks.
 */
#include "app/core/commands/handler.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/restart_app.h"
#include "app/core/commands/state.h"
#include "app/core/commands/testing/headless_app.h"
#include "base/text/text.h"
#include "tests/timing/deadline.h"

namespace quillery::commands {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
using testing::invoke;

// A one-shot latch shared between a test and a command body.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true once set, so a wait that begins after the release returns at once and the order of
  // the two does not matter.
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = quillery::testing::scaled(20s)) {
    std::unique_lock lock(mutex);
    // Returns false when the timeout passes first. The command bodies ignore the result, so a
    // latch left closed delays them instead of hanging the test run.
    return cv.wait_for(lock, timeout, [&] { return open; });
  }
};

json::Value args(std::string_view text) { return json::Value::parse(text); }

// A missing reply, a success or an error object gives the placeholder, so a comparison fails with
// readable text instead of reading an empty optional.
std::string message_of(const std::optional<Reply>& reply) {
  if (!reply || reply->ok || !reply->payload.is_string()) return "<not an error message>";
  return reply->payload.get<std::string>();
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.add(Command{
        .name = "set_flag",
        .mode = Mode::Sync,
        .run = [this](AppHandle&, const Args& a) -> Reply {
          // Counted before the arguments are read, so the counter shows that the body was entered
          // even when an argument is then refused.
          ++runs_;
          auto kind = a.required<std::string>("kindId");
          if (!kind) return error_reply(kind.error());
          auto value = a.required<bool>("value");
          if (!value) return error_reply(value.error());
          auto label = a.optional<std::string>("label");
          if (!label) return error_reply(label.error());
          json::OrderedValue out = json::OrderedValue::object();
          out["kind"] = *kind;
          out["value"] = *value;
          out["label"] = *label ? json::OrderedValue(**label) : json::OrderedValue(nullptr);
          // Sent back as data so that a test can tell from the reply which thread ran the body.
          out["thread_is_caller"] = std::this_thread::get_id() == caller_;
          return Reply::value(std::move(out));
        },
    });
    // The body uses the fixture's latch and counter from a pool thread, so a test has to see the
    // reply before the fixture is destroyed.
    registry_.add(Command{
        .name = "slow_echo",
        .mode = Mode::Async,
        .run = [this](AppHandle&, const Args& a) -> Reply {
          ++runs_;
          gate_.wait();
          auto text = a.required<std::string>("text");
          if (!text) return error_reply(text.error());
          json::OrderedValue out = json::OrderedValue::object();
          out["text"] = *text;
          out["thread_is_caller"] = std::this_thread::get_id() == caller_;
          return Reply::value(std::move(out));
        },
    });
    registry_.add(Command{
        .name = "explode_sync",
        .mode = Mode::Sync,
        .run = [](AppHandle&, const Args&) -> Reply { throw std::runtime_error("kaboom"); },
    });
    registry_.add(Command{
        .name = "explode_async",
        .mode = Mode::Async,
        .run = [](AppHandle&, const Args&) -> Reply { throw 42; },
    });
    registry_.add(Command{
        .name = "provider_error",
        .mode = Mode::Async,
        .run = [](AppHandle&, const Args&) -> Reply {
          json::OrderedValue error = json::OrderedValue::object();
          error["kind"] = "NotFound";
          error["message"] = "no results";
          return Reply::error_object(std::move(error));
        },
        .pool = Pool::Provider,
    });
  }

  Registry registry_;
  HeadlessApp app_;
  // Atomic because bodies on pool threads raise it while the test thread may read it.
  std::atomic<int> runs_{0};
  Latch gate_;
  std::thread::id caller_ = std::this_thread::get_id();
};

// The names differ from a registered one by letter case, by a trailing space, or by being empty. A
// refused call must leave both the responder and the command bodies untouched.
TEST_F(HandlerTest, UnknownNameIsNotHandledAndRunsNothing) {
  int replies = 0;
  EXPECT_FALSE(handle_invoke(app_, registry_, "set_Flag",
                             args(R"({"kindId":"movie","value":true})"),
                             [&](Reply) { ++replies; }));
  EXPECT_FALSE(handle_invoke(app_, registry_, "set_flag ", json::Value::object(),
                             [&](Reply) { ++replies; }));
  EXPECT_FALSE(
      handle_invoke(app_, registry_, "", json::Value::object(), [&](Reply) { ++replies; }));
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(runs_, 0);
}

TEST_F(HandlerTest, SyncCommandRepliesOnTheCallingThreadBeforeReturning) {
  // Needs no lock: a sync command writes it on this thread before handle_invoke returns.
  std::optional<Reply> reply;
  EXPECT_TRUE(handle_invoke(app_, registry_, "set_flag",
                            args(R"({"kindId":"movie","value":true,"extra":[1,2]})"),
                            [&](Reply r) { reply = std::move(r); }));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->ok);
  // Members come out in the order the command added them, so the whole text can be compared. The
  // unread "extra" argument causes no error.
  EXPECT_EQ(json::write_compact(reply->payload),
            R"({"kind":"movie","value":true,"label":null,"thread_is_caller":true})");
}

// The command reads kindId, then value, then label, and stops at the first failure, so each case
// names the first argument that is wrong.
TEST_F(HandlerTest, ArgumentErrorsAreMessagesAndStopTheCommand) {
  struct Case {
    const char* args;
    const char* message;
  };
  // For a required argument null is a type error, not a missing key, because the member is found
  // and then fails conversion. An array has no members at all, so it reports kindId as missing.
  const Case cases[] = {
      {R"({"value":true})",
       "invalid args `kindId` for command `set_flag`: command set_flag missing required key "
       "kindId"},
      {R"({"kindId":"movie"})",
       "invalid args `value` for command `set_flag`: command set_flag missing required key value"},
      {R"({"kindId":"movie","value":"yes"})",
       "invalid args `value` for command `set_flag`: invalid type: string \"yes\", expected a "
       "boolean"},
      {R"({"kindId":null,"value":true})",
       "invalid args `kindId` for command `set_flag`: invalid type: null, expected a string"},
      {R"({"kindId":"movie","value":true,"label":5})",
       "invalid args `label` for command `set_flag`: invalid type: integer `5`, expected a string"},
      {R"([1,2])",
       "invalid args `kindId` for command `set_flag`: command set_flag missing required key "
       "kindId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = invoke(app_, registry_, "set_flag", args(c.args));
    ASSERT_TRUE(result.handled);
    EXPECT_EQ(result.replies, 1);
    EXPECT_EQ(message_of(result.reply), c.message);
  }
}

// An absent label and a null one must give the same payload; the third call shows that a given
// label does get through.
TEST_F(HandlerTest, OptionalArgumentAbsentAndNullBothMeanNone) {
  auto absent = invoke(app_, registry_, "set_flag", args(R"({"kindId":"tv","value":false})"));
  auto null =
      invoke(app_, registry_, "set_flag", args(R"({"kindId":"tv","value":false,"label":null})"));
  auto given =
      invoke(app_, registry_, "set_flag", args(R"({"kindId":"tv","value":false,"label":"x"})"));
  ASSERT_TRUE(absent.reply && null.reply && given.reply);
  EXPECT_EQ(absent.reply->payload, null.reply->payload);
  EXPECT_TRUE(absent.reply->payload["label"].is_null());
  EXPECT_EQ(given.reply->payload["label"], "x");
}

// The bytes check comes before the member lookup, so the first argument the command reads, kindId,
// is the one named in the message.
TEST_F(HandlerTest, BytesPayloadIsRefusedWithItsOwnDetail) {
  auto result = invoke(app_, registry_, "set_flag", json::Value::binary({1, 2, 3}));
  EXPECT_EQ(
      message_of(result.reply),
      "invalid args `kindId` for command `set_flag`: command set_flag expected a value for key "
      "kindId but the IPC call used a bytes payload");
}

TEST_F(HandlerTest, AsyncCommandRepliesLaterFromThePool) {
  // The reply and its thread id are written on a pool thread and read here, so both sides hold
  // this mutex.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Reply> reply;
  std::thread::id reply_thread;
  const bool handled =
      handle_invoke(app_, registry_, "slow_echo", args(R"({"text":"hi"})"), [&](Reply r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
        reply_thread = std::this_thread::get_id();
        cv.notify_all();
      });
  EXPECT_TRUE(handled);
  {
    // The command is still blocked: handle_invoke returned without a reply.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(reply.has_value());
  }
  // Opened after the check above; opening it earlier would let the reply arrive first and make
  // that check depend on timing.
  gate_.release();
  std::unique_lock lock(mutex);
  // The predicate covers a reply that arrived before the wait began, when the notification has
  // already gone by.
  ASSERT_TRUE(cv.wait_for(lock, quillery::testing::scaled(20s), [&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->ok);
  EXPECT_EQ(reply->payload["text"], "hi");
  EXPECT_EQ(reply->payload["thread_is_caller"], false);
  EXPECT_NE(reply_thread, caller_);
}

TEST_F(HandlerTest, AsyncArgumentErrorIsRepliedByTheTask) {
  // The body waits for the latch before it reads its argument, so even the error reply needs it
  // open.
  gate_.release();
  auto result = invoke(app_, registry_, "slow_echo", args(R"({"text":7})"));
  EXPECT_EQ(
      message_of(result.reply),
      "invalid args `text` for command `slow_echo`: invalid type: integer `7`, expected a string");
}

TEST_F(HandlerTest, ThrowingCommandsAreAnsweredWithAnErrorOnce) {
  auto sync = invoke(app_, registry_, "explode_sync", json::Value::object());
  EXPECT_EQ(sync.replies, 1);
  // The text of a standard exception is quoted after the colon; the thrown int below gives the
  // same sentence without one.
  EXPECT_EQ(message_of(sync.reply), "command `explode_sync` failed unexpectedly: kaboom");

  auto async = invoke(app_, registry_, "explode_async", json::Value::object());
  EXPECT_EQ(async.replies, 1);
  EXPECT_EQ(message_of(async.reply), "command `explode_async` failed unexpectedly");

  // The handler still serves afterwards.
  auto after = invoke(app_, registry_, "set_flag", args(R"({"kindId":"m","value":true})"));
  EXPECT_TRUE(after.reply && after.reply->ok);
}

// The object passes through the clipping step, but its texts are far below the limit and must come
// out unchanged.
TEST_F(HandlerTest, ErrorObjectRepliesKeepTheirShape) {
  auto result = invoke(app_, registry_, "provider_error", json::Value::object());
  ASSERT_TRUE(result.reply);
  EXPECT_FALSE(result.reply->ok);
  EXPECT_EQ(json::write_compact(result.reply->payload),
            R"({"kind":"NotFound","message":"no results"})");
}

TEST_F(HandlerTest, FailureTextsThatEchoAHugeArgumentAreClipped) {
  // Messages that quote their argument, as a string and inside an error object.
  registry_.add(Command{
      .name = "quote_back",
      .mode = Mode::Async,
      .run = [](AppHandle&, const Args& a) -> Reply {
        auto text = a.required<std::string>("text");
        if (!text) return error_reply(text.error());
        // The presence of this member picks the error object; without it the failure is a plain
        // message.
        if (a.raw().contains("object")) {
          json::OrderedValue error = json::OrderedValue::object();
          error["kind"] = "Other";
          error["message"] = "no match for " + *text;
          return Reply::error_object(std::move(error));
        }
        return Reply::message("source video missing (" + *text + ")");
      },
  });
  // Ten MiB of a two-byte character: a cut may not split one.
  std::string huge;
  // Each round adds two bytes, so 5 * 1024 * 1024 rounds make 10 MiB.
  for (int i = 0; i < 5 * 1024 * 1024; ++i) huge += "\u00e9";
  json::Value request = json::Value::object();
  request["text"] = huge;

  auto plain = invoke(app_, registry_, "quote_back", request);
  const std::string message = message_of(plain.reply);
  // The limit is 1024 bytes of text plus three for the ellipsis. The prefix takes 22 bytes, which
  // leaves 1002, room for 501 whole two-byte characters.
  EXPECT_LE(message.size(), 1024u + 3);
  // A lower bound, so that a cut that throws away far more than needed fails too.
  EXPECT_GT(message.size(), 1000u);
  EXPECT_THAT(message, ::testing::StartsWith("source video missing (\u00e9"));
  EXPECT_THAT(message, ::testing::EndsWith("\u00e9\u2026"));
  EXPECT_TRUE(text::is_valid_utf8(message));

  request["object"] = true;
  auto object = invoke(app_, registry_, "quote_back", request);
  ASSERT_TRUE(object.reply && object.reply->payload.is_object());
  EXPECT_EQ(object.reply->payload["kind"], "Other");
  const std::string inner = object.reply->payload["message"].get<std::string>();
  // Here the prefix takes 13 bytes and leaves 1011, an odd number, so a cut at exactly 1024 would
  // split a character.
  EXPECT_LE(inner.size(), 1024u + 3);
  EXPECT_THAT(inner, ::testing::StartsWith("no match for \u00e9"));
  EXPECT_THAT(inner, ::testing::EndsWith("\u2026"));

  // A message of ordinary size, and any successful value, stands as it is.
  request.erase("object");
  // With the 22-byte prefix and the closing bracket this makes 923 bytes, under the limit.
  request["text"] = std::string(900, 'a');
  EXPECT_EQ(message_of(invoke(app_, registry_, "quote_back", request).reply),
            "source video missing (" + std::string(900, 'a') + ")");
  gate_.release();
  // Clipping applies to failures alone, so the full 10 MiB must come back in a successful value.
  auto echo = invoke(app_, registry_, "slow_echo", json::Value{{"text", huge}});
  ASSERT_TRUE(echo.reply && echo.reply->ok);
  EXPECT_EQ(echo.reply->payload["text"], huge);
}

// call_command gives a successful value as it is and a failure as a string that starts with
// "error: ". An error object is written into that string as JSON, hence the escaped quotes.
TEST_F(HandlerTest, CallCommandRendersEveryErrorShape) {
  gate_.release();
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"provider_error", "{}", R"("error: {\"kind\":\"NotFound\",\"message\":\"no results\"}")"},
      {"slow_echo", R"({"text":7})",
       R"("error: invalid args `text` for command `slow_echo`: invalid type: integer `7`, expected a string")"},
      {"slow_echo", R"({"text":"hi"})", R"({"text":"hi","thread_is_caller":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(json::write_compact(testing::call_command(app_, registry_, c.command, args(c.args))),
              c.expected);
  }
}

// The bodies may be null because nothing here runs them. "list_media" is a prefix of both names
// and must still not match.
TEST(RegistryTest, FindsByExactNameOnly) {
  Registry registry;
  registry.add(Command{.name = "list_media_folders", .mode = Mode::Sync, .run = nullptr});
  registry.add(Command{.name = "list_media_kinds", .mode = Mode::Sync, .run = nullptr});
  EXPECT_NE(registry.find("list_media_kinds"), nullptr);
  EXPECT_EQ(registry.find("list_media"), nullptr);
  EXPECT_EQ(registry.find("LIST_MEDIA_KINDS"), nullptr);
  EXPECT_THAT(registry.names(), ::testing::ElementsAre("list_media_folders", "list_media_kinds"));
  // The abort happens in a child process, whose stderr is matched against the text, so the test
  // itself goes on.
  EXPECT_DEATH(
      registry.add(Command{.name = "list_media_kinds", .mode = Mode::Async, .run = nullptr}),
      "registered twice");
}

TEST(FileChangingCommandsTest, QuitWaitsForMovesInFlightWithABound) {
  Registry registry;
  Latch gate;
  registry.add(Command{
      .name = "move_files",
      .mode = Mode::Async,
      .run = [&](AppHandle&, const Args&) -> Reply {
        gate.wait();
        return Reply::value(nullptr);
      },
      .changes_files = true,
  });
  HeadlessApp app;
  std::atomic<int> replies{0};
  ASSERT_TRUE(
      handle_invoke(app, registry, "move_files", json::Value::object(), [&](Reply) { ++replies; }));
  // The count is up as soon as handle_invoke returns, even if no pool thread has started the task,
  // because the token is made before queuing.
  EXPECT_EQ(file_changing_commands_in_flight(), 1);
  // Bounded: gives up while the move is still running.
  EXPECT_FALSE(wait_for_file_changing_commands(50));

  // This thread is about to block in the wait, so another one has to open the latch. The pause
  // makes it likely that the wait has begun by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    gate.release();
  });
  EXPECT_TRUE(wait_for_file_changing_commands(static_cast<int>(quillery::testing::scaled(20s).count())));
  // The count drops only after the reply was sent.
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(file_changing_commands_in_flight(), 0);
  // Joined before the latch goes out of scope; destroying a thread that is still joinable would
  // end the process.
  releaser.join();
}

TEST(RestartAppDeathTest, RelaunchesAndSendsNoReply) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test again from the start; the environment
  // it inherits hands it the parent's folder.
  const char* inherited = std::getenv("QUILLERY_RESTART_TEST_DIR");
  const std::filesystem::path dir = inherited != nullptr
                                        ? std::filesystem::path(inherited)
                                        : testing::make_temp_dir("quillery-restart");
  ::setenv("QUILLERY_RESTART_TEST_DIR", dir.c_str(), 1);
  // The child's memory is not visible to the parent, so it leaves files as evidence of what ran.
  const auto relaunch_marker = dir / "relaunched";
  const auto reply_marker = dir / "replied";
  // Status 0 comes from the relaunch. If handle_invoke returned, the child would end with 3, and
  // the abort behind relaunch would end it by a signal, so neither passes as success.
  EXPECT_EXIT(
      {
        Registry registry;
        register_restart_app(registry);
        HeadlessApp app;
        app.set_relaunch_hook([&] { std::ofstream(relaunch_marker) << "relaunch"; });
        handle_invoke(app, registry, "restart_app", json::Value::object(),
                      [&](Reply) { std::ofstream(reply_marker) << "reply"; });
        std::_Exit(3);  // not reached: relaunch ends the process
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(relaunch_marker));
  // The command ends the process inside its body, before the handler could send a reply.
  EXPECT_FALSE(std::filesystem::exists(reply_marker));
  std::filesystem::remove_all(dir);
}

// The first app has neither a data directory nor a store, so both helpers fail with their own
// text. The second has a directory, and the store is placed by hand.
TEST(StateTest, MissingDataDirAndStoreGiveTheirMessages) {
  HeadlessApp without(testing::UnavailableDataDir{"HOME is not set"});
  auto dir = require_app_data_dir(without);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "app data dir unavailable: HOME is not set");
  auto store = require_settings_store(without);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "settings unavailable: app data dir was not resolved at startup");

  HeadlessApp with;
  auto shared = std::make_shared<settings::SettingsStore>(with.data_dir());
  with.manage(shared);
  auto found = require_settings_store(with);
  ASSERT_TRUE(found);
  // Compares addresses: the helper must hand out the shared store itself, not another one on the
  // same folder.
  EXPECT_EQ(found->get(), shared.get());
  EXPECT_EQ(*require_app_data_dir(with), with.data_dir());
}

TEST(HeadlessAppTest, PostedTasksRunOnlyWhenPumpedAndEventsAreRecorded) {
  HeadlessApp app;
  int ran = 0;
  // Posts and emits from another thread, as both calls are allowed from any thread. The join comes
  // before the checks, so they read settled values.
  std::thread poster([&] {
    app.post_to_main([&] { ++ran; });
    app.emit("queue-changed", json::Value{{"count", 2}});
  });
  poster.join();
  // Still zero although the task was posted: it waits in the queue until pump runs it on this
  // thread.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(app.pump(), 1u);
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "queue-changed");
  EXPECT_EQ(app.events()[0].payload["count"], 2);
  EXPECT_TRUE(std::filesystem::is_directory(app.data_dir()));
}

}  // namespace
}  // namespace quillery::commands
