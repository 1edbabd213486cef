/*
 * Runs commands in a test process without a window. A request goes through handle_invoke, its
 * reply comes back through a callback, and the thread that pumps the queue stands in for the main
 * thread. One mutex guards both the recorded events and that queue, and one condition variable
 * signals a change to either. A reply that depends on a posted task arrives only if something
 * pumps: invoke does so itself, while send_command leaves it to its caller.
 */
#include "app/core/commands/testing/headless_app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/core/app_info/app_info.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::commands::testing {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  return quillery::testing::make_temp_folder(prefix);
}

HeadlessApp::HeadlessApp() {
  temp_root_ = make_temp_dir("quillery-app");
  data_dir_ = temp_root_ / std::string(app_info::kIdentifier);
  std::error_code ec;
  std::filesystem::create_directories(data_dir_, ec);
}

HeadlessApp::HeadlessApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

HeadlessApp::HeadlessApp(UnavailableDataDir unavailable)
    : unavailable_reason_(std::move(unavailable.reason)) {}

HeadlessApp::~HeadlessApp() {
  if (!temp_root_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(temp_root_, ec);
  }
}

Result<std::filesystem::path> HeadlessApp::app_data_dir() const {
  // The optional decides, not an empty data_dir_: even an empty reason makes this fail.
  if (unavailable_reason_) return make_error(*unavailable_reason_);
  return data_dir_;
}

void HeadlessApp::emit(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
  changed_.notify_all();
}

void HeadlessApp::relaunch() {
  if (relaunch_hook_) relaunch_hook_();
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

void HeadlessApp::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  main_queue_.push_back(std::move(task));
  changed_.notify_all();
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool HeadlessApp::wait_for_event(std::string_view event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // events_ keeps what was emitted earlier, so an event sent before this call ends the wait at
  // once.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.event == event) return true;
    }
    return false;
  });
}

std::size_t HeadlessApp::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers only taking the task out. The task runs without it because it may call
      // emit or post_to_main, which lock this same non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return ran;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    task();
    ++ran;
  }
}

bool HeadlessApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Pumping comes before the first check, so even a zero timeout runs the tasks already queued.
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Woken by a posted task or an event; re-checked at least every 10 ms
    // for conditions that change elsewhere.
    changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !main_queue_.empty(); });
  }
}

Invocation invoke(HeadlessApp& app, const Registry& registry, std::string_view name,
                  const json::Value& args, std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::optional<Reply> first;
    int count = 0;
  };
  // The callback co-owns this state, so a reply that comes after the timeout still writes to live
  // memory and not to an ended stack frame.
  auto shared = std::make_shared<Shared>();
  Invocation out;
  out.handled = handle_invoke(app, registry, name, args, [shared](Reply reply) {
    std::lock_guard lock(shared->mutex);
    // A second reply raises the count but does not replace the first, which lets call_command
    // notice it.
    if (!shared->first) shared->first = std::move(reply);
    ++shared->count;
  });
  // An unhandled request is not waited for.
  if (out.handled) {
    app.pump_until(
        [&] {
          std::lock_guard lock(shared->mutex);
          return shared->count > 0;
        },
        timeout);
  }
  std::lock_guard lock(shared->mutex);
  out.reply = shared->first;
  out.replies = shared->count;
  return out;
}

std::future<Reply> send_command(HeadlessApp& app, const Registry& registry, std::string_view name,
                                const json::Value& args) {
  // A promise cannot be copied; the shared pointer keeps the lambda copyable and the promise alive
  // after this function returns. It takes one reply: a second set_value throws std::future_error.
  auto replied = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = replied->get_future();
  const bool handled = handle_invoke(app, registry, name, args,
                                     [replied](Reply r) { replied->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  return reply;
}

json::OrderedValue call_command(HeadlessApp& app, const Registry& registry, std::string_view name,
                                const json::Value& args) {
  auto result = invoke(app, registry, name, args);
  EXPECT_TRUE(result.handled) << name;
  EXPECT_EQ(result.replies, 1) << name;
  if (!result.reply) return "no reply";
  if (!result.reply->ok) {
    // An error is a message string or an error object (provider, feedback).
    const auto& error = result.reply->payload;
    return "error: " + (error.is_string() ? error.get<std::string>() : json::write_compact(error));
  }
  // When present, the reply's text is used in place of its payload.
  if (result.reply->value_text) {
    auto value = json::parse_ordered(*result.reply->value_text);
    EXPECT_TRUE(value) << name << ": the reply text is no JSON";
    return value ? *value : json::OrderedValue("error: the reply text is no JSON");
  }
  return result.reply->payload;
}

settings::Settings stored_settings(const HeadlessApp& app) {
  auto s = settings::load_settings(app.data_dir());
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : settings::Settings();
}

ClearedEnv::ClearedEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = getenv(name);
    // The value is copied before unsetenv, which may invalidate getenv's pointer. nullopt marks a
    // variable that was not set, as distinct from one set to an empty string.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name);
  }
}

ClearedEnv::~ClearedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace quillery::commands::testing
