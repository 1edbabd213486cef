#include "base/process/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quillery::process {

namespace {

// The "state" and "starttime" fields of /proc/<pid>/stat; none when the
// process is not there.
struct ProcStat {
  char state = '?';
  std::uint64_t start = 0;
};
std::optional<ProcStat> read_proc_stat(pid_t pid) {
  // /proc is not the user's files: read directly, not through the seam.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The command name is in parentheses and may hold spaces: fields after
  // the last ')' are "state ppid pgrp ... starttime" (starttime is field 22).
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcStat out;
  fields >> out.state;
  std::string skip;
  for (int i = 4; i <= 21 && fields; ++i) fields >> skip;
  fields >> out.start;
  return out;
}

}  // namespace

std::uint64_t own_start() {
  static const std::uint64_t start = [] {
    auto stat = read_proc_stat(::getpid());
    return stat ? stat->start : 0;
  }();
  return start;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto stat = read_proc_stat(pid);
  // EPERM or a process /proc does not show: take it as alive.
  if (!stat) return ::kill(pid, 0) == 0 || errno == EPERM;
  return stat->state != 'Z' && stat->state != 'X';
}

bool alive(pid_t pid, std::uint64_t start) {
  if (!alive(pid)) return false;
  if (start == 0) return true;
  // This very process is the one only if it started then itself.
  if (pid == ::getpid()) return start == own_start();
  auto stat = read_proc_stat(pid);
  return !stat || stat->start == 0 || stat->start == start;
}

}  // namespace quillery::process
