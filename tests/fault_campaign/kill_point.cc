#include "tests/fault_campaign/kill_point.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/fs/fs.h"

namespace quillery::testing {

namespace {

// The killing table: every call of the seam is numbered, and the process
// kills itself at the numbered one, before making it. Only the child
// installs it.
long g_calls = 0;
long g_kill_at = 0;
const fs::Syscalls* g_base = nullptr;

void count() {
  if (++g_calls == g_kill_at) {
    ::kill(::getpid(), SIGKILL);
    ::pause();  // Invariant: SIGKILL cannot be caught; never reached.
  }
}

fs::Syscalls killing_table(const fs::Syscalls& base) {
  g_base = &base;
  fs::Syscalls t = base;
  t.open = [](const char* p, int f, mode_t m) { return count(), g_base->open(p, f, m); };
  t.read = [](int fd, void* b, size_t n) { return count(), g_base->read(fd, b, n); };
  t.write = [](int fd, const void* b, size_t n) { return count(), g_base->write(fd, b, n); };
  t.fsync = [](int fd) { return count(), g_base->fsync(fd); };
  t.close = [](int fd) { return count(), g_base->close(fd); };
  t.fstat = [](int fd, struct stat* st) { return count(), g_base->fstat(fd, st); };
  t.stat = [](const char* p, struct stat* st) { return count(), g_base->stat(p, st); };
  t.lstat = [](const char* p, struct stat* st) { return count(), g_base->lstat(p, st); };
  t.rename = [](const char* a, const char* b) { return count(), g_base->rename(a, b); };
  t.renameat2 = [](int fa, const char* a, int fb, const char* b, unsigned flags) {
    return count(), g_base->renameat2(fa, a, fb, b, flags);
  };
  t.link = [](const char* a, const char* b) { return count(), g_base->link(a, b); };
  t.unlink = [](const char* p) { return count(), g_base->unlink(p); };
  t.rmdir = [](const char* p) { return count(), g_base->rmdir(p); };
  t.mkdir = [](const char* p, mode_t m) { return count(), g_base->mkdir(p, m); };
  t.readlink = [](const char* p, char* b, size_t n) { return count(), g_base->readlink(p, b, n); };
  t.opendir = [](const char* p) { return count(), g_base->opendir(p); };
  t.readdir = [](DIR* d) { return count(), g_base->readdir(d); };
  t.closedir = [](DIR* d) { return count(), g_base->closedir(d); };
  t.fchmod = [](int fd, mode_t m) { return count(), g_base->fchmod(fd, m); };
  t.mkdtemp = [](char* p) { return count(), g_base->mkdtemp(p); };
  t.openat = [](int d, const char* n, int f, mode_t m) {
    return count(), g_base->openat(d, n, f, m);
  };
  t.unlinkat = [](int d, const char* n, int f) { return count(), g_base->unlinkat(d, n, f); };
  t.fdopendir = [](int fd) { return count(), g_base->fdopendir(fd); };
  t.symlink = [](const char* a, const char* b) { return count(), g_base->symlink(a, b); };
  return t;
}

enum class ChildEnd { Completed, Failed, Killed, Other };

// Runs the operation in a child killed at its `kill_at`-th seam call.
ChildEnd run_child(const std::function<bool()>& operation, long kill_at, std::string& detail) {
  const pid_t child = ::fork();
  if (child < 0) {
    detail = "fork failed";
    return ChildEnd::Other;
  }
  if (child == 0) {
    g_calls = 0;
    g_kill_at = kill_at;
    bool completed = false;
    {
      fs::ScopedSyscalls table(killing_table(fs::syscalls()));
      completed = operation();
    }
    ::_exit(completed ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::Completed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return ChildEnd::Failed;
  detail = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                               : fmt::format("exit status {}", WEXITSTATUS(status));
  return ChildEnd::Other;
}

bool is_temporary_name(std::string_view name) {
  if (name.find(".quillery-copy-") != std::string_view::npos) return true;
  if (!name.empty() && name.front() == '.' && name.find(".replace.tmp.") != std::string_view::npos)
    return true;
  return name.starts_with(".tmp.") || name.starts_with(".intent.");
}

bool under_any(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots)
    if (fs::is_within(root, path)) return true;
  return false;
}

}  // namespace

std::string KillPointReport::summary() const {
  std::string out = fmt::format("{} runs, {} killed", runs, kills);
  for (const std::string& problem : problems) out += "\n" + problem;
  return out;
}

std::string describe_temporaries(const Tree& tree) {
  std::string out;
  for (const auto& [path, entry] : tree)
    if (is_temporary_name(fs::file_name(path))) out += fmt::format("temporary left: {}\n", path);
  return out;
}

std::string describe_user_files(const Tree& before, const Tree& after,
                                const std::vector<std::string>& under,
                                const std::vector<Tree>& also_known) {
  std::map<std::string, int> wanted;
  std::map<std::string, int> have;
  std::map<std::string, std::string> a_path;
  for (const auto& [path, entry] : before)
    if (entry.kind == 'f' && under_any(path, under)) {
      ++wanted[entry.digest];
      a_path.emplace(entry.digest, path);
    }
  std::set<std::string> known;
  for (const Tree& tree : also_known)
    for (const auto& [path, entry] : tree)
      if (entry.kind == 'f') known.insert(entry.digest);
  std::string out;
  for (const auto& [path, entry] : after) {
    if (entry.kind != 'f' || !under_any(path, under)) continue;
    ++have[entry.digest];
    if (wanted.count(entry.digest) == 0 && known.count(entry.digest) == 0)
      out += fmt::format("{} holds contents that were never there (partial?)\n", path);
  }
  for (const auto& [digest, n] : wanted) {
    const int found = have.count(digest) != 0 ? have[digest] : 0;
    if (found != n)
      out += fmt::format("contents of {} found {} times, expected {}\n", a_path[digest], found, n);
  }
  return out;
}

KillPointReport run_kill_point_campaign(const KillPointCampaign& campaign) {
  KillPointReport report;
  empty_roots(campaign.roots);
  campaign.prepare();
  const Tree before = snapshot_tree(campaign.roots);

  for (long n = 1; n <= campaign.max_runs; ++n) {
    if (n > 1) {
      empty_roots(campaign.roots);
      campaign.prepare();
    }
    std::string detail;
    const ChildEnd end = run_child(campaign.operation, n, detail);
    ++report.runs;
    const std::string label = fmt::format("killed at call #{}", n);
    if (end == ChildEnd::Other) {
      report.problems.push_back(fmt::format("call #{}: the child ended with {}", n, detail));
      return report;
    }
    if (end != ChildEnd::Killed) {
      if (end == ChildEnd::Failed)
        report.problems.push_back("the operation fails without any kill");
      const Tree after = snapshot_tree(campaign.roots);
      if (std::string found = campaign.check(before, after, false) + describe_temporaries(after);
          !found.empty())
        report.problems.push_back("the run that was not killed left:\n" + found);
      return report;
    }
    ++report.kills;
    campaign.recover();
    const Tree recovered = snapshot_tree(campaign.roots);
    std::string found = describe_temporaries(recovered);
    campaign.recover();
    if (std::string again = describe_tree_diff(recovered, snapshot_tree(campaign.roots));
        !again.empty())
      found += "a second recovery pass changed:\n" + again;
    // Last, since a check may go on with the operation (a retried undo).
    found += campaign.check(before, recovered, true);
    if (!found.empty()) report.problems.push_back(label + ":\n" + found);
    if (report.problems.size() > 10) return report;
  }
  report.problems.push_back(fmt::format("no run finished within {} runs", campaign.max_runs));
  return report;
}

}  // namespace quillery::testing
