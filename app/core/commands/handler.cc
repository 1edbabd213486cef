/*
 * Looks a request up in the command table, runs its body behind an exception guard and hands the
 * clipped reply to the responder. A sync command does all this on the caller's thread; an async
 * one is packed into a task that owns copies of the command and arguments and is queued on a pool,
 * at once or when its prelude calls back. For file-changing commands a token keeps a process-wide
 * count up, under one mutex, until the reply was handed over, and wait_for_file_changing_commands
 * waits on that count.
 */
#include "app/core/commands/handler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/core/runtime/runtime.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::commands {

namespace detail {

Error argument_error(std::string_view key, std::string_view command, std::string_view detail) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail));
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

const json::Value* find_member(const json::Value& object, std::string_view key) {
  // An array or scalar counts as having no members, so the arguments [1,2] lead to the missing-key
  // message.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace detail

// Keeps a reference to the arguments, not a copy, so the JSON object has to outlive this reader.
Args::Args(std::string_view command, const json::Value& object)
    : command_(command), object_(object) {}

void Registry::add(Command command) {
  if (find(command.name) != nullptr) {
    // Invariant: every command name is registered once, by its own module.
    std::fprintf(stderr, "command `%s` registered twice\n", command.name.c_str());
    std::abort();
  }
  commands_.push_back(std::move(command));
}

// The pointer leads into the vector, so a later add may leave it dangling.
const Command* Registry::find(std::string_view name) const {
  for (const Command& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const Command& command : commands_) out.push_back(command.name);
  return out;
}

Registry& registry() {
  static Registry instance;
  return instance;
}

namespace {

// Counts the file-changing commands between acceptance and reply.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

InFlight& in_flight() {
  static InFlight instance;
  return instance;
}

// Held from the moment a file-changing command is accepted until its reply is
// sent (or the task is destroyed unrun).
class InFlightToken {
 public:
  // An inactive token leaves the count alone, so handle_invoke can make one whether or not the
  // command changes files.
  explicit InFlightToken(bool active) : active_(active) {
    if (!active_) return;
    std::lock_guard lock(in_flight().mutex);
    ++in_flight().count;
  }
  InFlightToken(const InFlightToken&) = delete;
  InFlightToken& operator=(const InFlightToken&) = delete;
  ~InFlightToken() {
    if (!active_) return;
    std::lock_guard lock(in_flight().mutex);
    // Waiters look for zero alone, so higher counts need no wake-up.
    if (--in_flight().count == 0) in_flight().idle.notify_all();
  }

 private:
  bool active_;
};

// Runs one command's body with its arguments; nothing escapes.
Reply run_guarded(const Command& command, AppHandle& app, const json::Value& raw_args) {
  try {
    Args args(command.name, raw_args);
    return command.run(app, args);
  } catch (const std::exception& e) {
    LOG_ERROR("command `{}` failed with an exception: {}", command.name, e.what());
    return Reply::message(
        fmt::format("command `{}` failed unexpectedly: {}", command.name, e.what()));
  } catch (...) {
    LOG_ERROR("command `{}` failed with a non-standard exception", command.name);
    return Reply::message(fmt::format("command `{}` failed unexpectedly", command.name));
  }
}

// A failure's text (or a text member of an error object) past this many
// bytes is clipped: a message that quotes an argument would otherwise echo
// all of it back, megabytes in, megabytes out.
constexpr std::size_t kMaxErrorTextBytes = 1024;

void clip_error_text(json::OrderedValue& text) {
  if (!text.is_string()) return;
  const std::string& full = text.get_ref<const std::string&>();
  if (full.size() <= kMaxErrorTextBytes) return;
  // The cut text is copied into a new string before the assignment replaces the storage that
  // `full` refers to. A 3000-byte text ends up as at most 1024 bytes plus the three of the
  // ellipsis.
  text = std::string(text::cut_to_byte_budget(full, kMaxErrorTextBytes)) + "\u2026";
}

// Successful values pass whole. In an error object just the direct string members are clipped;
// nested ones stay as they are.
void clip_error(Reply& reply) {
  if (reply.ok) return;
  if (reply.payload.is_object()) {
    for (auto& member : reply.payload) clip_error_text(member);
  } else {
    clip_error_text(reply.payload);
  }
}

void send(const std::string& name, const Responder& respond, Reply reply) {
  try {
    clip_error(reply);
    respond(std::move(reply));
  } catch (const std::exception& e) {
    LOG_ERROR("reply of command `{}` could not be delivered: {}", name, e.what());
  } catch (...) {
    LOG_ERROR("reply of command `{}` could not be delivered", name);
  }
}

runtime::PoolKind pool_kind(Pool pool) {
  switch (pool) {
    case Pool::Provider:
      return runtime::PoolKind::Provider;
    case Pool::Keyring:
      return runtime::PoolKind::Keyring;
    case Pool::General:
      break;
  }
  return runtime::PoolKind::General;
}

}  // namespace

bool handle_invoke(AppHandle& app, const Registry& commands, std::string_view name,
                   const json::Value& args, Responder respond) {
  const Command* found = commands.find(name);
  if (found == nullptr) return false;

  if (found->mode == Mode::Sync) {
    InFlightToken token(found->changes_files);
    send(found->name, respond, run_guarded(*found, app, args));
    return true;
  }

  // The whole request moves into the task; the token moves with it so that a
  // quit issued right after this call already waits for the command.
  auto token = std::make_shared<InFlightToken>(found->changes_files);
  // The command and arguments are copied because the task may outlast the caller's references; app
  // is captured by reference and must outlive the task. The shared pointer keeps the lambda
  // copyable although a token is not.
  auto task = [command = *found, &app, args = args, respond = std::move(respond),
               token = std::move(token)]() mutable {
    send(command.name, respond, run_guarded(command, app, args));
    token.reset();
  };
  const runtime::PoolKind kind = pool_kind(found->pool);
  if (!found->prelude) {
    runtime::spawn(kind, std::move(task));
    return true;
  }
  auto shared_task = std::make_shared<decltype(task)>(std::move(task));
  // Set by the first call of go. The exchange returns the old value, so of two racing calls one
  // sees false and queues the task.
  auto queued = std::make_shared<std::atomic<bool>>(false);
  auto go = [kind, shared_task, queued](Wrapper wrap) {
    if (queued->exchange(true)) return;  // once, even after a prelude that failed late
    runtime::spawn(kind, [shared_task, wrap = std::move(wrap)] {
      if (wrap) {
        // The body borrows shared_task from this closure, so a wrapper has to run it before
        // returning.
        wrap([&] { (*shared_task)(); });
      } else {
        (*shared_task)();
      }
    });
  };
  try {
    found->prelude(app, args, go);
  } catch (const std::exception& e) {
    LOG_ERROR("prelude of command `{}` failed: {}", found->name, e.what());
    // The command still runs, without a wrapper, so that the page gets its reply.
    go(nullptr);
  } catch (...) {
    LOG_ERROR("prelude of command `{}` failed", found->name);
    go(nullptr);
  }
  return true;
}

bool wait_for_file_changing_commands(int timeout_ms) {
  std::unique_lock lock(in_flight().mutex);
  // The predicate is checked under the lock: with nothing in flight this returns true at once, and
  // at the timeout it returns whether the count is zero by then.
  return in_flight().idle.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [] { return in_flight().count == 0; });
}

int file_changing_commands_in_flight() {
  std::lock_guard lock(in_flight().mutex);
  return in_flight().count;
}

}  // namespace quillery::commands
