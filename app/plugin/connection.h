// One running plugin child and its wire: length-framed JSON-RPC over the
// child's stdin and stdout, its stderr logged line by line with caps. Three
// threads per child: a writer (the only one writing stdin), a reader (the
// only one reading stdout; it polls stdout and a shutdown eventfd, and holds
// no reference to the connection) and a stderr logger. Requests of the
// plugin go to its CapabilityRouter, each on its own runtime task.
//
// The connection lives as long as it is referenced: dropping the last
// reference kills the child at once. When the reader stops (end of stdout,
// the child's own exit even while a process it started holds stdout open, a
// bad frame, a read failure), the child is reaped — given a grace period
// after a plain end of stdout, killed at once otherwise — with its process
// group killed before, and only then are the waiting requests failed with
// -32000.
//
// Everything a plugin can make the host hold is bounded: its requests to the
// host run on the plugin pool, at most `max_host_requests_in_flight` at a
// time (past it: -32603 "too many concurrent host requests"); the frames
// queued for its stdin take at most `max_queued_bytes` (a plugin that lets
// more pile up has stopped reading: it is killed and its waiting requests
// fail); at most `max_waiting_requests` host requests wait on it at once, and
// once one went unanswered for its whole time-out with not a reply from the
// plugin since, later requests wait at most `stalled_wait` until the plugin
// answers a waiting request again (its notifications, its own requests and
// replies to ids nobody waits for do not count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/plugin/process.h"
#include "base/json/json.h"
#include "plugin-api/protocol/protocol.h"
#include "plugin-api/provider/connection_error.h"
#include "plugin-api/types/provider_error.h"

namespace quillery::plugin::connection {

inline constexpr std::string_view kLogTarget = "quillery_lib::plugin::connection";

using plugin_api::protocol::RpcError;
using plugin_api::provider::ConnectionError;

// The host services of one plugin, as the connection uses them.
class CapabilityRouter {
 public:
  virtual ~CapabilityRouter() = default;
  // A request of the plugin: its result, or the error to answer with.
  virtual tl::expected<json::Value, RpcError> dispatch(const std::string& method,
                                                       const json::Value& params) = 0;
  // A notification of the plugin; never answered.
  virtual void dispatch_notification(const std::string& method, const json::Value& params) = 0;
};

// Answers every request with -32601 "method not found: {method}" and only
// logs notifications: the router of a plugin before host services exist.
class MethodNotFoundRouter final : public CapabilityRouter {
 public:
  explicit MethodNotFoundRouter(std::string plugin_id) : plugin_id_(std::move(plugin_id)) {}
  tl::expected<json::Value, RpcError> dispatch(const std::string& method,
                                               const json::Value& params) override;
  void dispatch_notification(const std::string& method, const json::Value& params) override;

 private:
  std::string plugin_id_;
};

// Why the reader stopped.
struct ExitReason {
  enum class Kind : std::uint8_t {
    Eof,
    Malformed,
    Io,
    ShutdownRequested,
    ChildExitedClean,
    ChildExitedNonZero,
  };
  Kind kind = Kind::Eof;
  std::string text;              // Malformed, Io
  std::optional<int> exit_code;  // ChildExitedNonZero; none for a signal

  // Eof, Malformed("text"), Io("text"), ShutdownRequested, ChildExitedClean,
  // ChildExitedNonZero(Some(1)), ChildExitedNonZero(None).
  std::string debug() const;
};

// Caps what a child's stderr can put into the log: lines of at most 4,096
// bytes, 65,536 bytes in all, read and logged (where an invalid byte is
// logged as three).
class StderrLogLimiter {
 public:
  static constexpr std::size_t kLineCap = 4096;
  static constexpr std::uint64_t kTotalCap = 65536;

  // The complete lines (and the one truncation notice) these bytes give.
  std::vector<std::string> push(std::string_view bytes);
  // The line in progress, if any; at the end of the stream.
  std::optional<std::string> flush();

 private:
  std::string line_;
  std::uint64_t dropped_in_line_ = 0;
  std::uint64_t total_ = 0;   // bytes read
  std::uint64_t logged_ = 0;  // bytes logged, a newline for each line
  bool capture_truncated_ = false;
  bool notice_sent_ = false;
};

// Plugin text that reaches the log (a log line, a message the host could not
// read) is cut to this many bytes.
inline constexpr std::size_t kPluginLogTextLimit = 4096;

// `text` when it has at most `limit` bytes; else its first `limit` bytes (cut
// back to a character boundary) followed by "… <truncated N bytes>".
std::string clip_plugin_text(std::string_view text, std::size_t limit = kPluginLogTextLimit);

// The -32603 message of a plugin request past the plugin's limit.
inline constexpr std::string_view kTooManyHostRequests = "too many concurrent host requests";

// What the outbound queues of all plugins may hold together.
inline constexpr std::size_t kAllPluginsQueuedBytes = std::size_t{256} << 20;

// A limit on what the outbound queues of several connections hold
// together. A frame that takes them past it, sent to a connection whose
// queue is not empty, marks the connection holding the most as no longer
// reading (it is killed, as one past its own limit).
class SharedQueueLimit {
 public:
  explicit SharedQueueLimit(std::size_t limit);
  // The limit of every connection started without one of its own:
  // kAllPluginsQueuedBytes.
  static const std::shared_ptr<SharedQueueLimit>& process_wide();

  std::size_t limit() const { return limit_; }
  // Bytes queued now, all connections together.
  std::size_t queued() const;

  // The connections and their count; kept by the connections themselves.
  struct Account;
  const std::shared_ptr<Account> account_;

 private:
  std::size_t limit_;
};

struct ConnectionOptions {
  // How long the child may take to exit after its stdout ended.
  std::chrono::milliseconds exit_grace{2000};
  // Bytes of frames queued for the child's stdin (the one being written
  // included) before the child counts as no longer reading. A single frame
  // is always queued when nothing else is. 0: room for a full frame for each
  // request of the plugin in flight and each host request waiting on it, so
  // that a plugin that reads, however busy, is never taken for one that
  // stopped (see queue_limit()).
  std::size_t max_queued_bytes = 0;
  // Requests of the plugin to the host that run or wait to run at once.
  int max_host_requests_in_flight = 8;
  // Requests of the host that wait on the plugin at once.
  std::size_t max_waiting_requests = 4;
  // The longest wait of a request while the plugin is stalled.
  std::chrono::milliseconds stalled_wait{5000};
  // The limit this connection's queue shares with others; none: the
  // process-wide one.
  std::shared_ptr<SharedQueueLimit> all_queues = nullptr;

  // The limit of the outbound queue in effect.
  std::size_t queue_limit() const;
};

// A reply: the result, or the plugin's error object.
using RpcOutcome = tl::expected<json::Value, RpcError>;

class PluginConnection {
 public:
  struct Shared;  // state shared with the connection's threads

  // Starts the child (the host's environment minus the API key fall-backs,
  // plus `env`; all three streams piped; `cwd` as its folder when given) and
  // its three threads. Does not wait for the child to say anything.
  [[nodiscard]] static tl::expected<std::shared_ptr<PluginConnection>, ConnectionError> spawn(
      const std::string& plugin_id, const std::filesystem::path& program,
      const std::vector<std::string>& args, const EnvPairs& env,
      const std::optional<std::filesystem::path>& cwd, std::shared_ptr<CapabilityRouter> router,
      ConnectionOptions options = {});

  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;
  // Fires the shutdown: the reader kills the child and fails waiting requests.
  ~PluginConnection();

  // Sends one request (ids 1, 2, … in call order) and waits for its reply at
  // most `timeout` (at most `stalled_wait` while the plugin is stalled).
  // Closed once the connection has ended (at once) or when it ends while
  // waiting without a reply; FrameTooLarge before anything is sent; Timeout
  // with the entry removed. With `max_waiting_requests` already waiting the
  // reply is, at once and without sending, the -32603 error "plugin {id}
  // already has {n} requests waiting for its replies".
  [[nodiscard]] tl::expected<RpcOutcome, ConnectionError> send_request_with_timeout(
      std::string_view method, const json::Value& params, std::chrono::milliseconds timeout);

  // Takes the connection out of use (its plugin was started again): later
  // requests fail at once with the -32000 error `reason`; those already
  // waiting get `exit_grace` to be answered, then the child is killed and
  // those still waiting fail with `reason` too.
  void retire(std::string reason);

  const std::string& plugin_id() const;
  // The child's process id (for diagnostics and tests).
  int child_pid() const { return child_pid_; }
  // Bytes queued for the child's stdin now, and the most there ever were.
  std::size_t queued_bytes() const;
  std::size_t peak_queued_bytes() const;
  // Host requests waiting for their replies.
  std::size_t waiting_requests() const;

 private:
  PluginConnection() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> sender_;  // the connection's hold on the outbound queue
  std::atomic<std::uint64_t> next_id_{1};
  int child_pid_ = -1;
};

// How long stopping waits for the reap of a plugin it killed.
inline constexpr std::chrono::milliseconds kStopReapBound{5000};

// Stops every plugin child this process still runs, old processes of
// restarted plugins included, as the application ends: later requests fail
// at once, each child's stdin is closed (its cue to end), each gets its
// connection's exit grace, then those still running are killed with their
// process groups. Returns once every child is reaped and its group killed
// (or kStopReapBound after the kills); the number of children stopped.
// `why` names the occasion in the log ("quit", "relaunch").
std::size_t stop_every_plugin(std::string_view why);

// A plugin's error object as a provider error: its "data" when that reads
// as {"kind", "message"}, else the kind picked by the code (-32001 NotFound,
// -32002 RateLimited, -32003 NetworkTimeout, -32004 Forbidden, -32005
// ParseError, any other Other) with the error's message.
plugin_api::ProviderError rpc_error_to_provider(const RpcError& error);

// The typed call of a provider method: connection failures and error
// replies become provider errors, a result that does not read as T becomes
// ParseError "plugin {method}: {reader error}".
template <typename T>
plugin_api::ProviderResult<T> rpc_call_with_timeout(PluginConnection& connection,
                                                    std::string_view method,
                                                    const json::Value& params,
                                                    std::chrono::milliseconds timeout) {
  auto sent = connection.send_request_with_timeout(method, params, timeout);
  if (!sent)
    return plugin_api::provider_failure(plugin_api::provider::to_provider_error(sent.error()));
  if (!sent->has_value()) return plugin_api::provider_failure(rpc_error_to_provider(sent->error()));
  using json::read_into;
  T out{};
  if (auto status = read_into(**sent, out); !status) {
    return plugin_api::provider_failure(plugin_api::ProviderError::parse_error(
        "plugin " + std::string(method) + ": " + status.error().message()));
  }
  return out;
}

}  // namespace quillery::plugin::connection
