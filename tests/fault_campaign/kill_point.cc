/*
 * Crashes an operation at one chosen file-system call after another and checks what recovery makes
 * of the remains. The campaign loop forks a child per run; the child installs a table of counting
 * functions over the fs seam, runs the operation and sends a call count and reply back through a
 * pipe. The parent reads the pipe, reaps the child and, if it was killed, runs recovery twice and
 * compares tree snapshots. The tables are plain function pointers, so their state sits in globals
 * that must be set before the operation starts. A second table, reversing folder listings, can be
 * laid beneath the counting one.
 */
#include "tests/fault_campaign/kill_point.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fs/fs.h"

namespace quillery::testing {

namespace {

// The killing table: every call of the seam is numbered, and the process
// kills itself at the numbered one, before making it. Only the child
// installs it. Counted atomically: a listing may make its calls on a few
// threads.
std::atomic<long> g_calls{0};
// Zero means no kill: the counter is incremented before it is compared, so the first value seen is
// 1.
long g_kill_at = 0;
// The replacements are captureless lambdas, as a plain function pointer requires, so they reach
// the real calls through this global. Only an address is kept: the base table must outlive the
// calls made through it.
const fs::Syscalls* g_base = nullptr;

// Each caller compares the number its own increment returned, so one thread at most matches. With
// g_kill_at at 3, two calls go through and the third dies before it has any effect.
void count() {
  if (++g_calls == g_kill_at) {
    ::kill(::getpid(), SIGKILL);
    ::pause();  // Invariant: SIGKILL cannot be caught; never reached.
  }
}

// Starts from a copy of the base, so a slot not replaced below would still work but go uncounted;
// uncounted_slots() looks for such slots. In each lambda the comma operator finishes count()
// before the base call begins.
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
  t.futimens = [](int fd, const struct timespec times[2]) {
    return count(), g_base->futimens(fd, times);
  };
  t.fstatat = [](int d, const char* n, struct stat* st, int f) {
    return count(), g_base->fstatat(d, n, st, f);
  };
  return t;
}

// The seam's table seen as its function pointers, one slot per call.
constexpr std::size_t kSlots = sizeof(fs::Syscalls) / sizeof(void (*)());
// The division above rounds down, so this rejects a table with bytes left over and lets the memcpy
// below fill the array exactly.
static_assert(sizeof(fs::Syscalls) == kSlots * sizeof(void (*)()),
              "the seam's table holds function pointers only");
std::array<void (*)(), kSlots> slots_of(const fs::Syscalls& table) {
  std::array<void (*)(), kSlots> out{};
  // Copying the bytes avoids reading pointers of many signatures through one type. The results are
  // compared, not called.
  std::memcpy(out.data(), &table, sizeof table);
  return out;
}

// The slots of the seam's table that the killing table leaves as they are:
// a call made through one of them would never be counted, nor killed at.
std::vector<std::size_t> uncounted_slots() {
  // Both sides derive from the same default table, so equal pointers mean killing_table() did not
  // replace that slot.
  const auto base = slots_of(fs::default_syscalls());
  const auto killing = slots_of(killing_table(fs::default_syscalls()));
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kSlots; ++i)
    if (base[i] == killing[i]) out.push_back(i);
  return out;
}

// The listing order turned around: a folder's entries are read in full at
// its first readdir and handed out last to first, as a file system that
// lists in creation order would (ext4 lists by hash), so code that depends
// on the order it finds entries in is seen under both.
const fs::Syscalls* g_listing_base = nullptr;
struct Listing {
  // Not changed once the listing is stored, so pointers handed out into it stay valid until
  // closedir drops the listing.
  std::vector<struct dirent> entries;  // reversed
  std::size_t next = 0;
};
std::map<DIR*, Listing>& listings() {
  static std::map<DIR*, Listing> open;
  return open;
}

// Entries a, b, c come out as c, b, a, then null. The first call for a folder does all the
// reading; later ones just advance `next`.
struct dirent* reversed_readdir(DIR* dir) {
  auto found = listings().find(dir);
  if (found == listings().end()) {
    Listing listing;
    while (true) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so errno must be cleared before each call to tell the two apart.
      errno = 0;
      struct dirent* entry = g_listing_base->readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return nullptr;  // the error, as the listing would give it
        break;
      }
      // Field by field: the C library's entry may be shorter than the type.
      struct dirent copy {};
      copy.d_ino = entry->d_ino;
      copy.d_off = entry->d_off;
      copy.d_reclen = entry->d_reclen;
      copy.d_type = entry->d_type;
      // The copy starts zeroed and its last byte is never written, so the name stays terminated.
      std::strncpy(copy.d_name, entry->d_name, sizeof copy.d_name - 1);
      listing.entries.push_back(copy);
    }
    std::reverse(listing.entries.begin(), listing.entries.end());
    // An empty folder is stored too, so its next readdir finds the listing instead of reading
    // again.
    found = listings().emplace(dir, std::move(listing)).first;
  }
  Listing& listing = found->second;
  if (listing.next == listing.entries.size()) {
    // Cleared so that the caller takes this null for the end of the folder and not for an error.
    errno = 0;
    return nullptr;
  }
  return &listing.entries[listing.next++];
}

fs::Syscalls reversing_table(const fs::Syscalls& base) {
  g_listing_base = &base;
  fs::Syscalls t = base;
  t.readdir = [](DIR* d) { return reversed_readdir(d); };
  t.closedir = [](DIR* d) {
    // The C library may give a later opendir the same address; a listing left here would then be
    // served for the wrong folder.
    listings().erase(d);
    return g_listing_base->closedir(d);
  };
  return t;
}

enum class ChildEnd { Completed, Failed, Killed, Other };

// Runs the operation in a child killed at its `kill_at`-th seam call.
ChildEnd run_child(const std::function<bool()>& operation, long kill_at, bool reversed,
                   std::string& detail) {
  const ChildRun run = run_in_killable_child(
      [&]() -> std::optional<std::string> {
        // A false result becomes an absent reply and exit status 1; true becomes an empty but
        // present reply and status 0.
        if (!operation()) return std::nullopt;
        return std::string();
      },
      kill_at, reversed);
  detail = run.detail;
  switch (run.end) {
    case ChildRun::End::Completed:
      return ChildEnd::Completed;
    case ChildRun::End::Failed:
      return ChildEnd::Failed;
    case ChildRun::End::Killed:
      return ChildEnd::Killed;
    case ChildRun::End::Other:
      break;
  }
  return ChildEnd::Other;
}

bool is_temporary_name(std::string_view name) {
  if (name.find(".quillery-copy-") != std::string_view::npos) return true;
  // Needs both the leading dot and the inner marker: ".a.nfo.replace.tmp.1" matches,
  // "a.nfo.replace.tmp.1" does not.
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

ScopedListingOrder::ScopedListingOrder(bool reversed) {
  // When not reversed, guard_ stays null and the current table is left in place.
  if (reversed) guard_ = std::make_unique<fs::ScopedSyscalls>(reversing_table(fs::syscalls()));
}
ScopedListingOrder::~ScopedListingOrder() = default;

ChildRun run_in_killable_child(const std::function<std::optional<std::string>()>& operation,
                               long kill_at, bool reversed_listing) {
  // `end` starts as Other, so the early returns below report that with their detail.
  ChildRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    run.detail = "pipe failed";
    return run;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    run.detail = "fork failed";
    return run;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Set before the table goes in, so numbering starts at 1 with the operation's first call.
    g_calls = 0;
    g_kill_at = kill_at;
    std::optional<std::string> reply;
    {
      // The reversing table goes in first and the killing table wraps it. The bulk read inside
      // reversed_readdir() therefore goes uncounted: a folder of three entries costs four counted
      // readdirs, the end included, in either order.
      const ScopedListingOrder order(reversed_listing);
      fs::ScopedSyscalls table(killing_table(fs::syscalls()));
      reply = operation();
    }
    // Plain calls, past the seam: the count, then the reply.
    std::string out = fmt::format("{}\n", g_calls.load()) + reply.value_or("");
    // A write to a pipe may take only part of the data, so the rest is offered again.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(reply ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The read loop ends when the last write end closes, which is why the parent closed its own copy
  // first. Draining comes before waitpid: a child with a reply larger than the pipe holds would
  // block in write while the parent waited for its exit.
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // "42\nok" gives 42 calls and the reply "ok"; later newlines belong to the reply. A child killed
  // during the operation has written nothing, so calls stays 0.
  if (const std::size_t line = received.find('\n'); line != std::string::npos) {
    run.calls = std::atol(received.substr(0, line).c_str());
    run.reply = received.substr(line + 1);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.end = ChildRun::End::Killed;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.end = ChildRun::End::Completed;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    run.end = ChildRun::End::Failed;
  } else {
    // `end` keeps its initial Other here, for example after a crash by another signal.
    run.detail = WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                     : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  return run;
}

std::string KillPointReport::summary() const {
  std::string out = fmt::format("{} runs, {} killed", runs, kills);
  for (const std::string& problem : problems) out += "\n" + problem;
  return out;
}

std::string describe_temporaries(const Tree& tree) {
  std::string out;
  // Tests the last path component of each entry, whatever its kind, so a leftover temporary folder
  // is named too.
  for (const auto& [path, entry] : tree)
    if (is_temporary_name(fs::file_name(path))) out += fmt::format("temporary left: {}\n", path);
  return out;
}

// Files are matched by digest and count, not by path, so a move or rename within `under` is no
// problem.
std::string describe_user_files(const Tree& before, const Tree& after,
                                const std::vector<std::string>& under,
                                const std::vector<Tree>& also_known) {
  std::map<std::string, int> wanted;
  std::map<std::string, int> have;
  std::map<std::string, std::string> a_path;
  for (const auto& [path, entry] : before)
    if (entry.kind == 'f' && under_any(path, under)) {
      ++wanted[entry.digest];
      // emplace keeps the first path seen for a digest, which stands for all its duplicates in the
      // message.
      a_path.emplace(entry.digest, path);
    }
  // Taken from the whole of each extra tree, not just from the paths under `under`.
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
    // Two identical files before and one after give "found 1 times, expected 2".
    const int found = have.count(digest) != 0 ? have[digest] : 0;
    if (found != n)
      out += fmt::format("contents of {} found {} times, expected {}\n", a_path[digest], found, n);
  }
  return out;
}

namespace {

// For an operation making 40 calls, runs 1 to 40 are killed and run 41 finishes, giving 41 runs
// and 40 kills.
KillPointReport run_in_one_order(const KillPointCampaign& campaign) {
  KillPointReport report;
  const auto recover = [&] {
    const ScopedListingOrder order(campaign.reversed_listing);
    campaign.recover();
  };
  empty_roots(campaign.roots);
  campaign.prepare();
  // Taken once and compared with every later run, so prepare() must build the same tree each time.
  const Tree before = snapshot_tree(campaign.roots);

  for (long n = 1; n <= campaign.max_runs; ++n) {
    if (n > 1) {
      empty_roots(campaign.roots);
      campaign.prepare();
    }
    std::string detail;
    const ChildEnd end = run_child(campaign.operation, n, campaign.reversed_listing, detail);
    ++report.runs;
    const std::string label = fmt::format("killed at call #{}", n);
    if (end == ChildEnd::Other) {
      report.problems.push_back(fmt::format("call #{}: the child ended with {}", n, detail));
      return report;
    }
    // Not killed means the operation ended before its n-th call, so larger values of n would add
    // nothing and the campaign ends here. No recovery runs first: the tree is judged as the
    // operation left it.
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
    // Must precede recover(), which may change the traces this callback wants to see.
    if (campaign.after_kill) campaign.after_kill();
    recover();
    const Tree recovered = snapshot_tree(campaign.roots);
    std::string found = describe_temporaries(recovered);
    // The snapshot above is what gets judged; this pass only shows whether recovery is idempotent.
    recover();
    if (std::string again = describe_tree_diff(recovered, snapshot_tree(campaign.roots));
        !again.empty())
      found += "a second recovery pass changed:\n" + again;
    // Last, since a check may go on with the operation (a retried undo).
    found += campaign.check(before, recovered, true);
    if (!found.empty()) report.problems.push_back(label + ":\n" + found);
    // Stops at the eleventh problem, so one repeated failure does not fill the report.
    if (report.problems.size() > 10) return report;
  }
  report.problems.push_back(fmt::format("no run finished within {} runs", campaign.max_runs));
  return report;
}

}  // namespace

KillPointReport run_kill_point_campaign(const KillPointCampaign& campaign) {
  KillPointReport report;
  // Checked before any child starts, since a kill could never land on an uncounted call and the
  // results would look complete.
  for (std::size_t slot : uncounted_slots())
    report.problems.push_back(fmt::format("the killing table does not count seam call #{}", slot));
  if (!report.problems.empty()) return report;
  if (!campaign.both_listing_orders) return run_in_one_order(campaign);
  for (const bool reversed : {false, true}) {
    // The campaign is const, so each order gets its own copy with the flag set. Each half has its
    // own run bound and problem limit, and the second runs even if the first found problems.
    KillPointCampaign one = campaign;
    one.reversed_listing = reversed;
    const KillPointReport part = run_in_one_order(one);
    report.runs += part.runs;
    report.kills += part.kills;
    for (const std::string& problem : part.problems)
      report.problems.push_back((reversed ? "listed in reverse, " : "listed as is, ") + problem);
  }
  return report;
}

}  // namespace quillery::testing
