#include "app/plugin/connection.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/core/runtime/runtime.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "plugin-api/framing/framing.h"

namespace quillery::plugin::connection {

namespace framing = plugin_api::framing;
namespace protocol = plugin_api::protocol;
using plugin_api::ProviderError;
using plugin_api::provider::duration_text;

#define CONN_LOG(level, ...) LOG_TARGET(::quillery::log::Level::level, kLogTarget, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Small records.

tl::expected<json::Value, RpcError> MethodNotFoundRouter::dispatch(const std::string& method,
                                                                   const json::Value&) {
  return tl::unexpected(RpcError{protocol::kMethodNotFound, "method not found: " + method, {}});
}

void MethodNotFoundRouter::dispatch_notification(const std::string& method, const json::Value&) {
  CONN_LOG(Debug, "plugin {} notification {} not handled", plugin_id_, method);
}

std::string ExitReason::debug() const {
  switch (kind) {
    case Kind::Eof:
      return "Eof";
    case Kind::Malformed:
      return fmt::format("Malformed({:?})", text);
    case Kind::Io:
      return fmt::format("Io({:?})", text);
    case Kind::ShutdownRequested:
      return "ShutdownRequested";
    case Kind::ChildExitedClean:
      return "ChildExitedClean";
    case Kind::ChildExitedNonZero:
      return exit_code ? fmt::format("ChildExitedNonZero(Some({}))", *exit_code)
                       : std::string("ChildExitedNonZero(None)");
  }
  return "Eof";
}

std::string clip_plugin_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of a character: never half a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\u2026 <truncated {} bytes>", text.substr(0, cut), text.size() - cut);
}

namespace {

// The most of `text` (valid UTF-8) that takes at most `limit` bytes, cut
// back to a character boundary.
std::size_t character_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::vector<std::string> StderrLogLimiter::push(std::string_view bytes) {
  std::vector<std::string> lines;
  auto truncate_capture = [&] {
    if (notice_sent_) return;
    notice_sent_ = true;
    capture_truncated_ = true;
    lines.push_back(fmt::format("<stderr capture truncated after {} bytes>", kTotalCap));
  };
  for (const char byte : bytes) {
    if (total_ != UINT64_MAX) ++total_;
    if (total_ > kTotalCap || capture_truncated_) {
      truncate_capture();
      continue;
    }
    if (byte == '\n') {
      if (auto line = flush()) lines.push_back(std::move(*line));
      if (capture_truncated_) truncate_capture();
      continue;
    }
    if (line_.size() >= kLineCap) {
      if (dropped_in_line_ != UINT64_MAX) ++dropped_in_line_;
    } else {
      line_.push_back(byte);
    }
  }
  return lines;
}

std::optional<std::string> StderrLogLimiter::flush() {
  if (line_.empty() && dropped_in_line_ == 0) return std::nullopt;
  // The caps hold for the text as it is logged, where an invalid byte takes
  // three bytes.
  std::string text = text::lossy_utf8(line_);
  const std::uint64_t room = logged_ < kTotalCap ? kTotalCap - logged_ : 0;
  const std::size_t keep =
      character_cut(text, static_cast<std::size_t>(std::min<std::uint64_t>(kLineCap, room)));
  if (keep < text.size() && keep == room) capture_truncated_ = true;
  std::uint64_t dropped = dropped_in_line_ + (text.size() - keep);
  text.resize(keep);
  logged_ += keep + 1;
  if (dropped > 0) {
    text += fmt::format("... <stderr line truncated by {} bytes>", dropped);
  }
  line_.clear();
  dropped_in_line_ = 0;
  return text;
}

ProviderError rpc_error_to_provider(const RpcError& error) {
  if (error.data) {
    ProviderError from_data;
    if (read_into(*error.data, from_data)) return from_data;
  }
  switch (error.code) {
    case -32001:
      return ProviderError::not_found(error.message);
    case -32002:
      return ProviderError::rate_limited(error.message);
    case -32003:
      return ProviderError::network_timeout(error.message);
    case -32004:
      return ProviderError::forbidden(error.message);
    case -32005:
      return ProviderError::parse_error(error.message);
    default:
      return ProviderError::other(error.message);
  }
}

std::size_t ConnectionOptions::queue_limit() const {
  if (max_queued_bytes > 0) return max_queued_bytes;
  const auto frames = static_cast<std::size_t>(std::max(max_host_requests_in_flight, 0)) +
                      max_waiting_requests;
  return std::max<std::size_t>(frames, 1) * framing::MAX_FRAME_BYTES;
}

// ---------------------------------------------------------------------------
// Shared state.

namespace {

// One waiting host request.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<RpcOutcome> reply;
};

}  // namespace

// What the outbound queues of a set of connections hold together. The
// connections' own locks are taken before this one, never after.
struct SharedQueueLimit::Account {
  std::mutex mutex;
  std::size_t total = 0;
  std::vector<std::weak_ptr<PluginConnection::Shared>> members;
};

SharedQueueLimit::SharedQueueLimit(std::size_t limit)
    : account_(std::make_shared<Account>()), limit_(limit) {}

const std::shared_ptr<SharedQueueLimit>& SharedQueueLimit::process_wide() {
  // Never destroyed: connection threads may outlive static destructors.
  static auto* limit = new std::shared_ptr<SharedQueueLimit>(
      std::make_shared<SharedQueueLimit>(kAllPluginsQueuedBytes));
  return *limit;
}

std::size_t SharedQueueLimit::queued() const {
  std::lock_guard lock(account_->mutex);
  return account_->total;
}

struct PluginConnection::Shared {
  std::string plugin_id;
  ConnectionOptions options;
  std::shared_ptr<SharedQueueLimit> all_queues;

  // The outbound queue: frames for the writer, in one total order.
  // `queued_bytes` counts them and the frame the writer is writing;
  // `queued_now` mirrors it for other connections' checks of the shared
  // limit, which do not take this connection's lock.
  std::mutex out_mutex;
  std::condition_variable out_ready;
  std::deque<std::string> frames;
  std::size_t queued_bytes = 0;
  std::atomic<std::size_t> queued_now{0};
  std::size_t peak_queued_bytes = 0;
  int senders = 0;
  bool writer_gone = false;
  // Set when the plugin is being stopped: the writer drops what is queued
  // and closes stdin, the plugin's cue to end.
  bool closing_stdin = false;
  // Why the child counts as wedged (it stopped reading its stdin); empty
  // while it does not. `wedged_now` mirrors whether it is set, for other
  // connections' checks of the shared limit.
  std::string wedged;
  std::atomic<bool> wedged_now{false};

  // Host requests waiting for their replies; `drained` once the reader ended.
  // `pending_changed` is notified whenever an entry leaves.
  std::mutex pending_mutex;
  std::condition_variable pending_changed;
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  bool drained = false;
  // Set once the connection was retired: the text later requests, and those
  // still waiting when its grace ends, fail with.
  std::string retired;

  // Replies that completed a waiting request so far; the plugin is stalled
  // while this still equals `stalled_mark` (set when a request went
  // unanswered for its whole time-out without such a reply meanwhile).
  std::atomic<std::uint64_t> heard{0};
  std::atomic<std::uint64_t> stalled_mark{UINT64_MAX};

  // Requests of the plugin that are running or queued on the plugin pool.
  std::atomic<int> host_requests_in_flight{0};

  // Written when the connection is dropped or the child is wedged; polled
  // by the reader.
  UniqueFd shutdown_event;

  // Set once the reader has reaped the child (its group killed) and failed
  // the waiting requests.
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool reader_done = false;

  void finish_reader() {
    std::lock_guard lock(done_mutex);
    reader_done = true;
    done_changed.notify_all();
  }
  bool wait_reader_done(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(done_mutex);
    return done_changed.wait_until(lock, deadline, [&] { return reader_done; });
  }

  enum class Pushed { Queued, Closed, Wedged };

  // Counts bytes in or out of this queue and of the shared account. Called
  // with out_mutex held.
  void count_queued(std::size_t bytes) {
    queued_bytes += bytes;
    queued_now.store(queued_bytes);
    std::lock_guard lock(all_queues->account_->mutex);
    all_queues->account_->total += bytes;
  }
  void uncount_queued(std::size_t bytes) {
    queued_bytes -= bytes;
    queued_now.store(queued_bytes);
    std::lock_guard lock(all_queues->account_->mutex);
    all_queues->account_->total -= bytes;
  }

  // The child is taken for one that stopped reading its stdin: the reader
  // kills it, its queue is dropped and later sends fail. Called with
  // out_mutex held.
  void mark_wedged(std::string why) {
    wedged = std::move(why);
    wedged_now.store(true);
    CONN_LOG(Warn, "plugin {} stopped reading its stdin ({}); killing child", plugin_id, wedged);
    writer_gone = true;
    for (const std::string& queued : frames) uncount_queued(queued.size());
    frames.clear();
    signal_reader();
  }

  // Queues one frame unless the writer has ended, or the frame would take
  // the queue past its limit: then the child is not reading, and it is
  // marked wedged. A frame that takes all plugins' queues together past
  // their shared limit marks the connection that holds the most wedged
  // (this one, or another whose child reads even less). A frame for an
  // empty queue is always taken, so a plugin that reads is never refused.
  Pushed push(std::string frame) {
    std::shared_ptr<Shared> heaviest;
    {
      std::lock_guard lock(out_mutex);
      if (writer_gone) return Pushed::Closed;
      const std::size_t limit = options.queue_limit();
      if (queued_bytes > 0 && queued_bytes + frame.size() > limit) {
        mark_wedged(
            fmt::format("stdin not read: {} bytes queued, {} more would pass the limit of {}",
                        queued_bytes, frame.size(), limit));
        return Pushed::Wedged;
      }
      const bool was_empty = queued_bytes == 0;
      count_queued(frame.size());
      if (!was_empty) heaviest = heaviest_past_shared_limit();
      if (heaviest.get() == this) {
        uncount_queued(frame.size());
        mark_wedged(shared_limit_text());
        return Pushed::Wedged;
      }
      peak_queued_bytes = std::max(peak_queued_bytes, queued_bytes);
      frames.push_back(std::move(frame));
      out_ready.notify_one();
    }
    if (heaviest) {
      std::lock_guard lock(heaviest->out_mutex);
      if (!heaviest->writer_gone) heaviest->mark_wedged(heaviest->shared_limit_text());
    }
    return Pushed::Queued;
  }

  // When all queues together are past their shared limit: the connection
  // whose queue holds the most. A connection already marked wedged holds
  // only the frame its writer is still writing until its child is killed;
  // those bytes are on their way out and count against no one else.
  // Called with out_mutex held.
  std::shared_ptr<Shared> heaviest_past_shared_limit() {
    auto& account = *all_queues->account_;
    std::vector<std::weak_ptr<Shared>> members;
    {
      std::lock_guard lock(account.mutex);
      if (account.total <= all_queues->limit()) return nullptr;
      std::erase_if(account.members, [](const auto& member) { return member.expired(); });
      members = account.members;
    }
    std::shared_ptr<Shared> heaviest;
    std::size_t most = 0;
    std::size_t live = 0;
    for (const auto& member : members) {
      auto shared = member.lock();
      if (!shared || shared->wedged_now.load()) continue;
      const std::size_t held = shared.get() == this ? queued_bytes : shared->queued_now.load();
      live += held;
      if (held > most) {
        most = held;
        heaviest = std::move(shared);
      }
    }
    return live > all_queues->limit() ? heaviest : nullptr;
  }

  std::string shared_limit_text() const {
    return fmt::format(
        "stdin not read: {} bytes queued, the most of all plugins, while their queues together "
        "passed the limit of {}",
        queued_bytes, all_queues->limit());
  }

  void signal_reader() const {
    if (!shutdown_event) return;
    const std::uint64_t one = 1;
    (void)!::write(shutdown_event.get(), &one, sizeof one);
  }

  bool stalled() const { return stalled_mark.load() == heard.load(); }
};

namespace {

using Shared = PluginConnection::Shared;

// One holder of the outbound queue; the writer ends when the last is gone.
class OutboundSender {
 public:
  explicit OutboundSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->out_mutex);
    ++shared_->senders;
  }
  OutboundSender(const OutboundSender& other) : OutboundSender(other.shared_) {}
  OutboundSender& operator=(const OutboundSender&) = delete;
  ~OutboundSender() {
    std::lock_guard lock(shared_->out_mutex);
    if (--shared_->senders == 0) shared_->out_ready.notify_all();
  }
  Shared& shared() const { return *shared_; }
  const std::shared_ptr<Shared>& shared_ptr() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

void send_outbound(const OutboundSender& sender, const protocol::Response& response) {
  Shared& shared = sender.shared();
  auto frame = framing::encode_frame_checked(protocol::write_response(response));
  if (!frame) {
    CONN_LOG(Error, "plugin {} outbound frame too large ({}); replying with error instead",
             shared.plugin_id, frame.error().display());
    const protocol::Response replacement = protocol::Response::failure(
        response.id,
        RpcError{protocol::kInternalError,
                 "host response too large for the plugin transport (exceeds 16777216-byte frame "
                 "limit); request a smaller response or lower max_body_bytes",
                 {}});
    frame = framing::encode_frame_checked(protocol::write_response(replacement));
    if (!frame) {
      CONN_LOG(Error, "plugin {} oversize-error reply also too large ({}); dropping",
               shared.plugin_id, frame.error().display());
      return;
    }
  }
  if (shared.push(std::move(*frame)) == Shared::Pushed::Closed) {
    CONN_LOG(Warn, "plugin {} outgoing channel closed", shared.plugin_id);
  }
}

// Holds one of the plugin's places for requests in flight.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (shared_) shared_->host_requests_in_flight.fetch_sub(1);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

void writer_thread(std::shared_ptr<Shared> shared, UniqueFd stdin_fd) {
  while (true) {
    std::string frame;
    {
      std::unique_lock lock(shared->out_mutex);
      shared->out_ready.wait(lock, [&] {
        return !shared->frames.empty() || shared->senders == 0 || shared->closing_stdin;
      });
      if (shared->frames.empty() || shared->closing_stdin) {
        shared->writer_gone = true;
        return;  // every sender gone, or stopping: stdin closes with the descriptor
      }
      frame = std::move(shared->frames.front());
      shared->frames.pop_front();
    }
    const std::string failure = framing::write_all(stdin_fd.get(), frame);
    std::lock_guard lock(shared->out_mutex);
    shared->uncount_queued(frame.size());
    if (!failure.empty()) {
      if (shared->wedged.empty()) {
        CONN_LOG(Warn, "plugin {} stdin write failed: {}", shared->plugin_id, failure);
      }
      shared->writer_gone = true;
      for (const std::string& queued : shared->frames) shared->uncount_queued(queued.size());
      shared->frames.clear();
      return;
    }
  }
}

void stderr_thread(std::string plugin_id, UniqueFd stderr_fd) {
  StderrLogLimiter limiter;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(stderr_fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      for (const std::string& line :
           limiter.push(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        CONN_LOG(Warn, "[plugin {} stderr] {}", plugin_id, line);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      CONN_LOG(Warn, "plugin {} stderr read failed: {}", plugin_id, std::strerror(errno));
      return;
    }
    if (auto line = limiter.flush()) CONN_LOG(Warn, "[plugin {} stderr] {}", plugin_id, *line);
    return;
  }
}

// The child's stdout, raced against the shutdown event and the child's
// exit. A process the plugin started may hold stdout open after the plugin
// itself has ended: once the pidfd says so, what stdout holds already is
// still read (for at most `exit_grace`), and then the stream counts as ended.
class StdoutSource final : public framing::ByteSource {
 public:
  StdoutSource(int stdout_fd, int shutdown_fd, int pidfd, std::chrono::milliseconds exit_grace)
      : stdout_fd_(stdout_fd), shutdown_fd_(shutdown_fd), pidfd_(pidfd), exit_grace_(exit_grace) {}
  Chunk read_some(char* buffer, std::size_t capacity) override {
    while (true) {
      pollfd fds[3] = {{stdout_fd_, POLLIN, 0}, {shutdown_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      const nfds_t count = exited_ || pidfd_ < 0 ? 2 : 3;
      const int n = ::poll(fds, count, exited_ ? 0 : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {Status::Failed, 0, std::strerror(errno)};
      }
      if (fds[1].revents != 0) return {Status::Stopped, 0, {}};
      if (count == 3 && fds[2].revents != 0) {
        exited_ = true;
        exited_at_ = std::chrono::steady_clock::now();
      }
      if (fds[0].revents == 0) {
        if (exited_) return {Status::End, 0, {}};  // nothing more from the plugin itself
        continue;
      }
      if (exited_ && std::chrono::steady_clock::now() - exited_at_ > exit_grace_) {
        return {Status::End, 0, {}};  // something the plugin left behind keeps writing
      }
      const ssize_t got = ::read(stdout_fd_, buffer, capacity);
      if (got > 0) return {Status::Data, static_cast<std::size_t>(got), {}};
      if (got == 0) return {Status::End, 0, {}};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {Status::Failed, 0, std::strerror(errno)};
    }
  }

 private:
  int stdout_fd_;
  int shutdown_fd_;
  int pidfd_;
  std::chrono::milliseconds exit_grace_;
  bool exited_ = false;
  std::chrono::steady_clock::time_point exited_at_;
};

void complete(ReplySlot& slot, RpcOutcome outcome) {
  std::lock_guard lock(slot.mutex);
  if (slot.reply) return;
  slot.reply = std::move(outcome);
  slot.ready.notify_all();
}

void dispatch_incoming(const OutboundSender& sender,
                       const std::shared_ptr<CapabilityRouter>& router, json::Value message) {
  Shared& shared = sender.shared();
  protocol::Incoming incoming = protocol::classify(message);
  if (auto* reply = std::get_if<protocol::ReplyMessage>(&incoming)) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lock(shared.pending_mutex);
      auto it = shared.pending.find(reply->id);
      if (it != shared.pending.end()) {
        slot = std::move(it->second);
        shared.pending.erase(it);
        shared.pending_changed.notify_all();
      }
    }
    if (!slot) {
      CONN_LOG(Warn, "plugin {} response for unknown id {}: ignoring", shared.plugin_id, reply->id);
      return;
    }
    // Only a reply to a request that waits for it shows the plugin still
    // answers: notifications, requests of its own and replies to ids never
    // asked (or long given up) can all come from a plugin whose request
    // loop is stuck.
    shared.heard.fetch_add(1);
    complete(*slot, std::move(reply->outcome));
  } else if (auto* request = std::get_if<protocol::RequestMessage>(&incoming)) {
    auto place = std::make_shared<InFlight>(sender.shared_ptr());
    if (shared.host_requests_in_flight.fetch_add(1) >= shared.options.max_host_requests_in_flight) {
      CONN_LOG(Debug, "plugin {} request {} refused: {}", shared.plugin_id, request->id,
               kTooManyHostRequests);
      send_outbound(sender, protocol::Response::failure(
                                request->id, RpcError{protocol::kInternalError,
                                                      std::string(kTooManyHostRequests),
                                                      {}}));
      return;
    }
    runtime::spawn(runtime::PoolKind::Plugin, [sender = OutboundSender(sender), router,
                                               place = std::move(place),
                                               request = std::move(*request)] {
      tl::expected<json::Value, RpcError> outcome;
      try {
        outcome = router->dispatch(request.method, request.params);
      } catch (const std::exception& e) {
        outcome = tl::unexpected(RpcError{protocol::kInternalError, e.what(), {}});
      } catch (...) {
        outcome = tl::unexpected(RpcError{protocol::kInternalError, "host method failed", {}});
      }
      send_outbound(sender,
                    outcome ? protocol::Response::success(request.id, std::move(*outcome))
                            : protocol::Response::failure(request.id, std::move(outcome).error()));
    });
  } else if (auto* note = std::get_if<protocol::NotificationMessage>(&incoming)) {
    try {
      router->dispatch_notification(note->method, note->params);
    } catch (...) {
      CONN_LOG(Warn, "plugin {} notification {} failed", shared.plugin_id,
               clip_plugin_text(note->method));
    }
  } else {
    CONN_LOG(Warn, "plugin {} sent unrecognized JSON-RPC message: {}", shared.plugin_id,
             clip_plugin_text(json::write_compact(message)));
  }
}

void drain_pending(Shared& shared, const ExitReason& reason) {
  const bool crashed = reason.kind == ExitReason::Kind::Malformed ||
                       reason.kind == ExitReason::Kind::Io ||
                       reason.kind == ExitReason::Kind::ChildExitedNonZero;
  std::string message =
      crashed ? "plugin connection crashed: " + reason.debug() : "plugin connection closed";
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(shared.pending_mutex);
    shared.drained = true;  // later requests fail at once
    waiting.swap(shared.pending);
    shared.pending_changed.notify_all();
    if (reason.kind == ExitReason::Kind::ShutdownRequested && !shared.retired.empty()) {
      message = shared.retired;
    }
  }
  for (auto& [id, slot] : waiting) {
    complete(*slot, tl::unexpected(RpcError{protocol::kConnectionEnded, message, {}}));
  }
}

void reader_thread(OutboundSender sender, std::shared_ptr<CapabilityRouter> router,
                   std::unique_ptr<ChildProcess> child, UniqueFd stdout_fd) {
  Shared& shared = sender.shared();
  const std::string& id = shared.plugin_id;
  StdoutSource source(stdout_fd.get(), shared.shutdown_event.get(), child->pidfd(),
                      shared.options.exit_grace);
  ExitReason reason;
  while (true) {
    framing::FrameRead read = framing::read_frame(source);
    if (read.status == framing::FrameRead::Status::Frame) {
      auto value = protocol::parse_payload(read.payload);
      read.payload = std::string();
      if (!value) {
        CONN_LOG(Warn, "plugin {} sent unparseable JSON: {}", id,
                 clip_plugin_text(value.error().message()));
        continue;
      }
      dispatch_incoming(sender, router, std::move(*value));
      continue;
    }
    switch (read.status) {
      case framing::FrameRead::Status::Stopped: {
        std::string wedged;
        {
          std::lock_guard lock(shared.out_mutex);
          wedged = shared.wedged;
        }
        if (!wedged.empty()) {
          reason = ExitReason{ExitReason::Kind::Io, std::move(wedged), {}};
        } else {
          reason.kind = ExitReason::Kind::ShutdownRequested;
          CONN_LOG(Info, "plugin {} connection dropped; killing child", id);
        }
        child->kill();
        break;
      }
      case framing::FrameRead::Status::Malformed:
      case framing::FrameRead::Status::Io:
        reason.kind = read.status == framing::FrameRead::Status::Io ? ExitReason::Kind::Io
                                                                    : ExitReason::Kind::Malformed;
        reason.text = std::move(read.payload);
        CONN_LOG(Warn, "plugin {} reader stopped with {}; killing child to avoid a wedged wait", id,
                 reason.debug());
        child->kill();
        break;
      default:
        break;  // Eof: the child gets its grace period
    }
    break;
  }
  if (!child->wait_for_exit(shared.options.exit_grace)) {
    CONN_LOG(Warn,
             "plugin {} did not exit within {} after reader stopped ({}); killing child to avoid a "
             "leak",
             id, duration_text(shared.options.exit_grace), reason.debug());
    child->kill();
  }
  // Whatever the plugin started in its group ends with it; the group is
  // killed while the child is still unreaped, so its id is not reused yet.
  child->kill();
  auto status = child->wait();
  if (reason.kind == ExitReason::Kind::Eof) {
    if (!status) {
      reason = ExitReason{ExitReason::Kind::Io, "child.wait failed: " + status.error(), {}};
    } else if (status->success()) {
      reason.kind = ExitReason::Kind::ChildExitedClean;
    } else {
      reason = ExitReason{ExitReason::Kind::ChildExitedNonZero, {}, status->code};
    }
  }
  drain_pending(shared, reason);
  CONN_LOG(Info, "plugin {} reader exited: {}", id, reason.debug());
  shared.finish_reader();
}

// Every connection started in this process and not yet released.
struct LiveConnections {
  std::mutex mutex;
  std::vector<std::weak_ptr<Shared>> all;
};

LiveConnections& live_connections() {
  // Never destroyed: connection threads may outlive static destructors.
  static auto* live = new LiveConnections();
  return *live;
}

template <typename F>
void start_thread(const std::string& plugin_id, F body) {
  std::thread([plugin_id, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      CONN_LOG(Error, "plugin {} connection thread failed: {}", plugin_id, e.what());
    } catch (...) {
      CONN_LOG(Error, "plugin {} connection thread failed", plugin_id);
    }
  }).detach();
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection.

tl::expected<std::shared_ptr<PluginConnection>, ConnectionError> PluginConnection::spawn(
    const std::string& plugin_id, const std::filesystem::path& program,
    const std::vector<std::string>& args, const EnvPairs& env,
    const std::optional<std::filesystem::path>& cwd, std::shared_ptr<CapabilityRouter> router,
    ConnectionOptions options) {
  auto started = ChildProcess::spawn(program, args, env, cwd);
  if (!started)
    return tl::unexpected(ConnectionError::spawn(program.string() + ": " + started.error()));
  auto child = std::make_unique<ChildProcess>(std::move(*started));
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  if (!in) return tl::unexpected(ConnectionError::spawn("plugin stdin missing"));
  if (!out) return tl::unexpected(ConnectionError::spawn("plugin stdout missing"));
  if (!err) return tl::unexpected(ConnectionError::spawn("plugin stderr missing"));

  auto shared = std::make_shared<Shared>();
  shared->plugin_id = plugin_id;
  shared->options = options;
  shared->all_queues = options.all_queues ? options.all_queues : SharedQueueLimit::process_wide();
  {
    std::lock_guard lock(shared->all_queues->account_->mutex);
    shared->all_queues->account_->members.push_back(shared);
  }
  {
    auto& live = live_connections();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.all, [](const auto& each) { return each.expired(); });
    live.all.push_back(shared);
  }
  const int event = ::eventfd(0, EFD_CLOEXEC);
  if (event < 0) {
    return tl::unexpected(ConnectionError::spawn(program.string() + ": " + std::strerror(errno)));
  }
  shared->shutdown_event.reset(event);

  std::shared_ptr<PluginConnection> connection(new PluginConnection());
  connection->shared_ = shared;
  connection->child_pid_ = child->pid();
  connection->sender_ = std::make_shared<OutboundSender>(shared);

  start_thread(plugin_id,
               [shared, in = std::move(in)]() mutable { writer_thread(shared, std::move(in)); });
  start_thread(plugin_id, [plugin_id, err = std::move(err)]() mutable {
    stderr_thread(plugin_id, std::move(err));
  });
  start_thread(plugin_id, [sender = OutboundSender(shared), router = std::move(router),
                           child = std::move(child), out = std::move(out)]() mutable {
    reader_thread(std::move(sender), std::move(router), std::move(child), std::move(out));
  });
  return connection;
}

PluginConnection::~PluginConnection() {
  if (shared_) shared_->signal_reader();
}

void PluginConnection::retire(std::string reason) {
  {
    std::lock_guard lock(shared_->pending_mutex);
    if (!shared_->retired.empty() || shared_->drained) return;
    shared_->retired = std::move(reason);
  }
  // The requests already waiting get the exit grace to be answered; then the
  // reader ends the child and fails those still waiting.
  start_thread(shared_->plugin_id, [shared = shared_] {
    {
      std::unique_lock lock(shared->pending_mutex);
      shared->pending_changed.wait_for(lock, shared->options.exit_grace,
                                       [&] { return shared->pending.empty(); });
    }
    CONN_LOG(Info, "plugin {} retired ({}); ending its old process", shared->plugin_id,
             shared->retired);
    shared->signal_reader();
  });
}

std::size_t stop_every_plugin(std::string_view why) {
  std::vector<std::shared_ptr<Shared>> running;
  {
    auto& live = live_connections();
    std::lock_guard lock(live.mutex);
    for (const auto& each : live.all) {
      if (auto shared = each.lock()) running.push_back(std::move(shared));
    }
  }
  std::erase_if(running, [](const auto& shared) {
    std::lock_guard lock(shared->done_mutex);
    return shared->reader_done;
  });
  if (running.empty()) return 0;
  CONN_LOG(Info, "{}: stopping {} plugin process(es)", why, running.size());

  // All at once: later requests fail, stdin closes, and each plugin gets
  // the grace a restart gives its old process to end by itself.
  std::chrono::milliseconds grace{0};
  for (const auto& shared : running) {
    {
      std::lock_guard lock(shared->pending_mutex);
      if (shared->retired.empty()) shared->retired = "plugin stopped: the application is ending";
    }
    std::lock_guard lock(shared->out_mutex);
    shared->closing_stdin = true;
    for (const std::string& queued : shared->frames) shared->uncount_queued(queued.size());
    shared->frames.clear();
    shared->out_ready.notify_all();
    grace = std::max(grace, shared->options.exit_grace);
  }
  const auto graced = std::chrono::steady_clock::now() + grace;
  for (const auto& shared : running) {
    if (shared->wait_reader_done(graced)) continue;
    CONN_LOG(Info, "plugin {} still running {} after its stdin closed; killing it",
             shared->plugin_id, duration_text(grace));
    shared->signal_reader();  // the reader kills the child and its group
  }
  // A killed child is reaped at once; the bound is only for a kernel that
  // takes its time.
  const auto killed = std::chrono::steady_clock::now() + kStopReapBound;
  for (const auto& shared : running) {
    if (!shared->wait_reader_done(killed)) {
      CONN_LOG(Warn, "{}: plugin {} was not reaped after it was killed", why, shared->plugin_id);
    }
  }
  return running.size();
}

const std::string& PluginConnection::plugin_id() const { return shared_->plugin_id; }

std::size_t PluginConnection::queued_bytes() const {
  std::lock_guard lock(shared_->out_mutex);
  return shared_->queued_bytes;
}

std::size_t PluginConnection::peak_queued_bytes() const {
  std::lock_guard lock(shared_->out_mutex);
  return shared_->peak_queued_bytes;
}

std::size_t PluginConnection::waiting_requests() const {
  std::lock_guard lock(shared_->pending_mutex);
  return shared_->pending.size();
}

tl::expected<RpcOutcome, ConnectionError> PluginConnection::send_request_with_timeout(
    std::string_view method, const json::Value& params, std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto frame = framing::encode_frame_checked(protocol::write_request(id, method, params));
  if (!frame) return tl::unexpected(ConnectionError::frame_too_large(frame.error().display()));

  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(shared_->pending_mutex);
    if (!shared_->retired.empty()) {
      return RpcOutcome(
          tl::unexpected(RpcError{protocol::kConnectionEnded, shared_->retired, {}}));
    }
    if (shared_->drained) return tl::unexpected(ConnectionError::closed());
    if (shared_->pending.size() >= shared_->options.max_waiting_requests) {
      return RpcOutcome(tl::unexpected(
          RpcError{protocol::kInternalError,
                   fmt::format("plugin {} already has {} requests waiting for its replies",
                               shared_->plugin_id, shared_->pending.size()),
                   {}}));
    }
    shared_->pending.emplace(id, slot);
  }
  auto forget = [&] {
    std::lock_guard lock(shared_->pending_mutex);
    shared_->pending.erase(id);
    shared_->pending_changed.notify_all();
  };
  // A plugin that let a request go unanswered and has said nothing since
  // does not get to hold this caller for the whole time-out.
  const std::uint64_t heard_before = shared_->heard.load();
  const auto wait = shared_->stalled() ? std::min(timeout, shared_->options.stalled_wait) : timeout;
  if (shared_->push(std::move(*frame)) != Shared::Pushed::Queued) {
    forget();
    return tl::unexpected(ConnectionError::closed());
  }
  std::unique_lock lock(slot->mutex);
  const auto has_reply = [&] { return slot->reply.has_value(); };
  // A time-out beyond any sensible wait means none.
  constexpr auto kNoTimeout = std::chrono::hours(24 * 365);
  if (wait >= kNoTimeout) {
    slot->ready.wait(lock, has_reply);
  } else if (!slot->ready.wait_for(lock, wait, has_reply)) {
    lock.unlock();
    forget();
    if (shared_->heard.load() == heard_before) shared_->stalled_mark.store(heard_before);
    return tl::unexpected(ConnectionError::timed_out(wait));
  }
  return std::move(*slot->reply);
}

}  // namespace quillery::plugin::connection
