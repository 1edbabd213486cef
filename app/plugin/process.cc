/*
 * Starts a plugin program with piped standard streams and controls its life until it is reaped.
 * spawn() makes the pipes, describes the child's descriptors, signals and process group, starts it
 * and opens a pidfd on it. From then on the pidfd and the reaped flag decide what kill(),
 * wait_for_exit() and the destructor may still do. wait() is the step that reaps and so ends that
 * state; wait_for_exit() only watches.
 */
#include "app/plugin/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillery::plugin::connection {

// The source is emptied before reset() closes the old descriptor, so two objects never own the
// same number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

// Must not be given the number already held: it would be closed and then kept as if open.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Looks before it tests the deadline, so a zero `within` still checks once. Errors other than
// ESRCH, such as running out of descriptors, do not count as gone and are retried.
bool wait_until_gone(int pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    const int fd = open_pidfd(pid);
    if (fd < 0 && errno == ESRCH) return true;
    if (fd >= 0) ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> plugin_environment(const EnvPairs& added) {
  std::set<std::string> dropped{"TMDB_API_KEY", "OMDB_API_KEY"};
  // Names about to be added are dropped from the inherited entries first, so the child does not
  // see an old and a new value for one name.
  for (const auto& [name, value] : added) dropped.insert(name);
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // Without an equals sign `eq` is npos and the whole entry is taken as the name.
    const std::string name(text.substr(0, eq));
    if (dropped.count(name) == 0) out.emplace_back(text);
  }
  for (const auto& [name, value] : added) out.push_back(name + "=" + value);
  return out;
}

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

tl::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is created, leaving no moment in which a program started by
  // another thread could inherit it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

tl::expected<ChildProcess, std::string> ChildProcess::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::optional<std::filesystem::path>& cwd) {
  auto in = make_pipe();
  if (!in) return tl::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return tl::unexpected(err.error());

  SpawnSetup setup;
  // The child gets exactly 0, 1 and 2: the dup2 copies lose close-on-exec,
  // every other descriptor is closed before the program runs.
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  // File actions run in the order they were added: closing from 3 up before the dup2 calls would
  // destroy their sources.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The change of directory happens before the program is started, so a relative `program` is
  // looked up from `cwd`.
  if (cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd->c_str());
  // The host ignores SIGPIPE; a plugin starts with the default behaviour and
  // nothing blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  // A group of its own: the plugin's own children are killed with it.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // The attributes set above take effect only when their flags are given here. Group 0 means a new
  // group numbered like the child's pid, which kill(-pid) relies on.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Pointers are collected only once the strings are all in place; a growing vector would move
  // them and leave the pointers dangling.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = plugin_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return tl::unexpected(std::string(std::strerror(rc)));

  ChildProcess child;
  child.pid_ = pid;
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    // The text is taken first because kill and waitpid may overwrite errno.
    const std::string text = std::strerror(errno);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    child.reaped_ = true;
    return tl::unexpected(text);
  }
  child.pidfd_.reset(pidfd);
  // The child's ends stay in the local pipes and are closed on return. If the host kept a write
  // end open, it would not see end of file on stdout or stderr.
  child.stdin_ = std::move(in->write);
  child.stdout_ = std::move(out->read);
  child.stderr_ = std::move(err->read);
  return child;
}

ChildProcess::~ChildProcess() {
  // A move copies pid_ and reaped_ but empties pidfd_, so testing pidfd_ keeps a moved-from object
  // from killing the child its successor owns.
  if (pid_ > 0 && !reaped_ && pidfd_) {
    kill();
    (void)wait();
  }
}

void ChildProcess::kill() {
  if (reaped_) return;
  // Reaches the child even if it has moved to another process group; the next line covers the rest
  // of its group.
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (reaped_ || !pidfd_) return true;
  pollfd p{pidfd_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll treats a negative timeout as no limit. The remaining time is
    // worked out again after each interruption, so signals do not prolong the wait.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

tl::expected<ExitStatus, std::string> ChildProcess::wait() {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // After a failed wait the pid can no longer be relied on to name this child, so later kills
    // are turned off as well.
    reaped_ = true;
    return tl::unexpected(std::string(std::strerror(errno)));
  }
  reaped_ = true;
  pidfd_.reset();
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status)};
  return ExitStatus{std::nullopt};
}

}  // namespace quillery::plugin::connection
