// The IPC command handler: finds a command by its exact name, reads its
// camelCase arguments, runs it on the calling (main) thread or as a pool task,
// and replies exactly once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "base/json/json.h"

namespace quillery::commands {

// One reply: a value, or an error that is either a message string or a JSON
// object (a provider error, a feedback submission error).
struct Reply {
  bool ok = true;
  json::OrderedValue payload;  // the value, or the error (a string or an object)
  // A value already written as compact JSON text, sent as it stands in place
  // of `payload`: for replies too large to build as a document first.
  std::optional<std::string> value_text;

  static Reply value(json::OrderedValue v) { return Reply{true, std::move(v), std::nullopt}; }
  static Reply value_json_text(std::string compact_json) {
    return Reply{true, nullptr, std::move(compact_json)};
  }
  static Reply message(std::string text) {
    return Reply{false, json::OrderedValue(std::move(text)), std::nullopt};
  }
  static Reply error_object(json::OrderedValue v) {
    return Reply{false, std::move(v), std::nullopt};
  }
};

// Called exactly once per handled command, on any thread; the shell moves the
// reply to the main thread itself.
using Responder = std::function<void(Reply)>;

enum class Mode { Sync, Async };

// Which pool an async command runs on: provider commands (searches, lookups,
// key tests) get their own pool, so that calls waiting on a rate limiter never
// hold up the other commands. The commands that call the desktop's secret
// store share a pool of one thread: they run one at a time, in the order the
// page sent them, and a keyring prompt that stays up for minutes holds up
// only them.
enum class Pool { General, Provider, Keyring };

// The arguments object of one command, with the handler's argument messages:
//   "invalid args `{key}` for command `{command}`: {detail}"
// where detail is "command {command} missing required key {key}" for a
// missing required argument, or the JSON reader's message.
class Args {
 public:
  Args(std::string_view command, const json::Value& object);

  template <typename T>
  [[nodiscard]] Result<T> required(std::string_view key) const;
  // Absent or null: none.
  template <typename T>
  [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) const;

  std::string_view command() const { return command_; }
  const json::Value& raw() const { return object_; }

 private:
  std::string command_;
  const json::Value& object_;
};

using CommandFn = std::function<Reply(AppHandle&, const Args&)>;

// Runs a command's body (on its pool) inside what a prelude prepared.
using Wrapper = std::function<void(const std::function<void()>& body)>;
// An async command's first step, for something outside that may take its
// time (the desktop's keyring) and must not hold a thread of the command's
// pool meanwhile. Started on the calling thread, it must not block; it calls
// `go` exactly once, from any thread, with the wrapper the body then runs in
// (or none), and only then is the command queued on its pool.
using Prelude =
    std::function<void(AppHandle&, const json::Value& args, std::function<void(Wrapper)> go)>;

struct Command {
  std::string name;
  Mode mode;
  CommandFn run;
  // File-changing commands are counted while they run, so quitting and
  // relaunching wait for them (bounded) instead of cutting a move short.
  bool changes_files = false;
  // Async commands only.
  Pool pool = Pool::General;
  Prelude prelude = nullptr;
};

class Registry {
 public:
  // Registers a command; a name registered twice is a programming error.
  void add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Command> commands_;
};

// The process's command table, filled once at start-up by register_all_commands.
Registry& registry();

// Handles one request from the page. Returns false, running nothing and
// replying nothing, when no command has that name (the shell then rejects the
// call with "Command {name} not found"). Otherwise `respond` is called exactly
// once: for a sync command before this returns, for an async one from a pool
// task. A command that throws is answered with an error message.
bool handle_invoke(AppHandle& app, const Registry& commands, std::string_view name,
                   const json::Value& args, Responder respond);

// Waits, at most `timeout_ms`, until no file-changing command is running.
// Returns whether none is running.
bool wait_for_file_changing_commands(int timeout_ms);

// How long quitting and relaunching wait for file-changing commands.
inline constexpr int kFileChangingCommandsWaitMs = 30000;

// The number of file-changing commands accepted and not yet replied to.
int file_changing_commands_in_flight();

// The default failure reply: the outermost message of the error chain.
inline Reply error_reply(const Error& error) { return Reply::message(error.message()); }

}  // namespace quillery::commands

#include "app/core/commands/handler_impl.h"  // templates
