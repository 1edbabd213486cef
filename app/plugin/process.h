// A plugin child process: started with posix_spawn in a process group of
// its own, its three standard streams piped, everything else closed, the
// default broken-pipe behaviour and an empty signal mask; watched through a
// pidfd, so waiting touches only this child (never waitpid(-1), never a
// SIGCHLD handler). Killing it kills its whole group, so processes it
// started end with it (one that left the group, with setsid, escapes).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quillery::plugin::connection {

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child ended: its exit code, or none when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  bool success() const { return code && *code == 0; }
};

// pidfd_open(2): a descriptor for process `pid`, or -1 with errno (ESRCH
// once the process is neither running nor a zombie).
int open_pidfd(int pid);

// Whether process `pid` is gone (neither running nor a zombie) within
// `within`; checked every few milliseconds.
bool wait_until_gone(int pid, std::chrono::milliseconds within);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The host's environment with the API key fall-backs (TMDB_API_KEY,
// OMDB_API_KEY) removed, then `added` set over it.
std::vector<std::string> plugin_environment(const EnvPairs& added);

class ChildProcess {
 public:
  // Starts `program` with `args` in `cwd` (when given). Failures are the
  // system's text.
  [[nodiscard]] static tl::expected<ChildProcess, std::string> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const EnvPairs& env, const std::optional<std::filesystem::path>& cwd);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was not reaped yet.
  ~ChildProcess();

  int pid() const { return pid_; }
  // The host's ends of the pipes; callers take them over.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The pidfd: readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }
  // Sends SIGKILL through the pidfd and to the child's process group, until
  // the child is reaped (harmless once it has ended; the group id cannot be
  // reused while the child is not reaped).
  void kill();
  // Whether the child ended within `timeout` (it is not reaped here).
  bool wait_for_exit(std::chrono::milliseconds timeout);
  // Reaps the child, waiting as long as it takes; the system's text on failure.
  [[nodiscard]] tl::expected<ExitStatus, std::string> wait();

 private:
  ChildProcess() = default;
  int pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace quillery::plugin::connection
