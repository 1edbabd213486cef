// An application handle without a window, for command tests: a temporary
// data directory (or a chosen reason why there is none), the events sent to
// the page, and a main-thread queue that the test pumps itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/core/settings/settings.h"

namespace quillery::commands::testing {

struct EmittedEvent {
  std::string event;
  json::Value payload;
};

// Tag: the data directory cannot be resolved, for this reason.
struct UnavailableDataDir {
  std::string reason;
};

class HeadlessApp final : public AppHandle {
 public:
  // A fresh temporary folder; the data directory inside it exists already
  // (as the shell creates it). Everything is removed with the object.
  HeadlessApp();
  // An existing folder used as the data directory, left in place afterwards.
  explicit HeadlessApp(std::filesystem::path data_dir);
  // No data directory: app_data_dir() fails with `reason`.
  explicit HeadlessApp(UnavailableDataDir unavailable);
  ~HeadlessApp() override;

  Result<std::filesystem::path> app_data_dir() const override;
  void emit(std::string_view event, const json::Value& payload) override;
  // Runs the relaunch hook (if any), then ends the process with status 0;
  // it does not wait for file-changing commands (the shell's own wait is
  // tested with the shell). Tests reach it inside a death test.
  [[noreturn]] void relaunch() override;
  void post_to_main(std::function<void()> task) override;

  // The data directory (empty when unavailable).
  const std::filesystem::path& data_dir() const { return data_dir_; }

  std::vector<EmittedEvent> events() const;
  // Waits until an event named `event` was emitted.
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout);

  // Runs the tasks posted to the main thread so far (and those they post);
  // returns how many ran.
  std::size_t pump();
  // Pumps until `done` holds or the time is up; returns `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  void set_relaunch_hook(std::function<void()> hook) { relaunch_hook_ = std::move(hook); }

 private:
  std::filesystem::path temp_root_;  // removed in the destructor when set
  std::filesystem::path data_dir_;
  std::optional<std::string> unavailable_reason_;
  std::function<void()> relaunch_hook_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_queue_;
};

// The outcome of one request sent through handle_invoke.
struct Invocation {
  bool handled = false;
  std::optional<Reply> reply;  // the first reply, when one came in time
  int replies = 0;             // replies counted when the wait ended
};

// Sends one request and waits (pumping the main queue) for its reply.
Invocation invoke(HeadlessApp& app, const Registry& registry, std::string_view name,
                  const json::Value& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends one request and returns at once, without pumping: the future holds
// the reply once the command sends it (a pool task's reply arrives by
// itself). Expects the command to be handled.
std::future<Reply> send_command(HeadlessApp& app, const Registry& registry, std::string_view name,
                                const json::Value& args = json::Value::object());

// Runs one command on `app` and returns its reply value, the error text
// prefixed with "error: " (an error object as compact JSON), or "no reply".
// Expects the command to be handled and to reply exactly once.
json::OrderedValue call_command(HeadlessApp& app, const Registry& registry, std::string_view name,
                                const json::Value& args = json::Value::object());

// The settings stored in the app's data directory; defaults (and a failed
// expectation) when they cannot be read.
settings::Settings stored_settings(const HeadlessApp& app);

// Clears the named environment variables and puts them back, as they were,
// when destroyed.
class ClearedEnv {
 public:
  explicit ClearedEnv(std::initializer_list<const char*> names);
  ~ClearedEnv();
  ClearedEnv(const ClearedEnv&) = delete;
  ClearedEnv& operator=(const ClearedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh temporary folder "<tmp>/<prefix>-XXXXXX" (make_temp_folder), left in place.
std::filesystem::path make_temp_dir(std::string_view prefix);

}  // namespace quillery::commands::testing
