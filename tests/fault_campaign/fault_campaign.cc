/*
 * Runs an operation over and over with a different system call failing each time, and checks the
 * file tree it leaves. The wrappers of counting_table ask fail_now, which numbers the calls in
 * process-wide globals; run_fault_campaign and ArmedFault both set these, so the two must not
 * overlap. The campaign compares a snapshot taken after each run with the prepared and the
 * expected tree, and ends at the first run in which no fault fired. The remaining helpers make
 * temporary files and a second volume for tests that cross file systems.
 */
#include "tests/fault_campaign/fault_campaign.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace quillery::testing {

namespace {

// Gives 64 hex digits for the 32-byte digest; the 02 in the format keeps leading zeros, so byte 10
// becomes "0a".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_plain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Walks with plain system calls, never through the seam, so snapshots do
// not count as calls of the operation.
void walk(const std::string& path, bool file_times, Tree& out) {
  struct stat st {};
  // A path that is not there adds no entry, so the diff reports it as missing. lstat keeps a link
  // from being followed, so a link is recorded as itself and a link to a folder is not walked.
  if (::lstat(path.c_str(), &st) != 0) return;
  TreeEntry entry;
  entry.mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    entry.kind = 'f';
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.digest = sha256_hex(read_plain(path));
    // Times are recorded for regular files alone, as nanoseconds: 2 s and 5 ns give 2000000005.
    // Without file_times the field keeps its default and cannot make two trees differ.
    if (file_times)
      entry.mtime_ns =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = 'd';
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = 'l';
    // The permission bits of a link carry no meaning of their own, so they are kept out of the
    // comparison.
    entry.mode = 0;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // readlink returns a length and writes no terminator, so the buffer is cut to that length; a
    // failure (-1) leaves an empty target.
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    entry.size = target.size();
    entry.digest = sha256_hex(target);
  }
  // Stored before the descent, so a folder that cannot be opened still appears in the snapshot.
  out[path] = entry;
  if (entry.kind != 'd') return;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (struct dirent* child = ::readdir(dir)) {
    const std::string_view name = child->d_name;
    if (name == "." || name == "..") continue;
    walk(path + "/" + std::string(name), file_times, out);
  }
  ::closedir(dir);
}

// Shortens the digest to 12 digits for reading; the comparison itself uses whole entries.
std::string describe_entry(const TreeEntry& e) {
  std::string out =
      fmt::format("{} size={} mode={:o} digest={}", e.kind, e.size, e.mode, e.digest.substr(0, 12));
  if (e.mtime_ns != 0) out += fmt::format(" mtime={}", e.mtime_ns);
  return out;
}

// ---------------------------------------------------------------------------
// The counting table: every call of the seam is numbered while a run is
// armed, and the numbered one fails.

std::atomic<bool> g_armed{false};
// These are globals because the wrappers in counting_table capture nothing and have no other place
// to find the state of the run.
std::atomic<long> g_calls{0};
std::atomic<long> g_fail_at{0};
std::atomic<int> g_errno{EIO};
std::atomic<bool> g_fired{false};
std::atomic<bool> g_second_fault{false};
std::atomic<long> g_fail_times{1};  // calls failing from the numbered one on
std::set<fs::Op> g_ops;  // written only while no run is armed
// The table the wrappers pass calls on to. There is one for the whole process, set by the latest
// counting_table call.
const fs::Syscalls* g_base = nullptr;

// Decides whether the current call fails, and sets errno when it does. With g_fail_at 3 and two
// failures, calls 3 and 4 fail and call 5 goes through. While disarmed, calls are neither counted
// nor failed.
bool fail_now(fs::Op op) {
  if (!g_armed.load()) return false;
  // Calls of other kinds pass uncounted, so the numbers refer to the chosen kinds only; an empty
  // set means all kinds.
  if (!g_ops.empty() && g_ops.count(op) == 0) return false;
  // fetch_add returns the old value, so the first call is number 1. Being atomic, it gives calls
  // from several threads distinct numbers.
  const long n = g_calls.fetch_add(1) + 1;
  const long at = g_fail_at.load();
  const long times = g_second_fault.load() ? 2 : g_fail_times.load();
  if (n == at) {
    // Set by the numbered call alone. This flag tells the campaign whether the operation got as
    // far as that call.
    g_fired.store(true);
  } else if (!(n > at && n < at + times)) {
    return false;
  }
  errno = g_errno.load();
  return true;
}

fs::Syscalls counting_table(const fs::Syscalls& base) {
  // Keeps the address and not a copy, so the base table must outlive the use of the returned one.
  g_base = &base;
  // Starting from a copy leaves any entry not replaced below pointing at the base function,
  // uncounted.
  fs::Syscalls t = base;
  t.open = [](const char* p, int f, mode_t m) {
    return fail_now(fs::Op::Open) ? -1 : g_base->open(p, f, m);
  };
  t.read = [](int fd, void* b, size_t n) -> ssize_t {
    return fail_now(fs::Op::Read) ? -1 : g_base->read(fd, b, n);
  };
  t.write = [](int fd, const void* b, size_t n) -> ssize_t {
    return fail_now(fs::Op::Write) ? -1 : g_base->write(fd, b, n);
  };
  t.fsync = [](int fd) { return fail_now(fs::Op::Fsync) ? -1 : g_base->fsync(fd); };
  t.close = [](int fd) {
    if (fail_now(fs::Op::Close)) {
      // The real close may overwrite errno, so the injected value is saved and put back for the
      // caller.
      const int err = errno;
      g_base->close(fd);  // released whatever close reports, as on Linux
      errno = err;
      return -1;
    }
    return g_base->close(fd);
  };
  t.fstat = [](int fd, struct stat* st) {
    return fail_now(fs::Op::Fstat) ? -1 : g_base->fstat(fd, st);
  };
  t.stat = [](const char* p, struct stat* st) {
    return fail_now(fs::Op::Stat) ? -1 : g_base->stat(p, st);
  };
  t.lstat = [](const char* p, struct stat* st) {
    return fail_now(fs::Op::Lstat) ? -1 : g_base->lstat(p, st);
  };
  t.rename = [](const char* a, const char* b) {
    return fail_now(fs::Op::Rename) ? -1 : g_base->rename(a, b);
  };
  t.renameat2 = [](int fa, const char* a, int fb, const char* b, unsigned flags) {
    return fail_now(fs::Op::Renameat2) ? -1 : g_base->renameat2(fa, a, fb, b, flags);
  };
  t.link = [](const char* a, const char* b) {
    return fail_now(fs::Op::Link) ? -1 : g_base->link(a, b);
  };
  t.unlink = [](const char* p) { return fail_now(fs::Op::Unlink) ? -1 : g_base->unlink(p); };
  t.rmdir = [](const char* p) { return fail_now(fs::Op::Rmdir) ? -1 : g_base->rmdir(p); };
  t.mkdir = [](const char* p, mode_t m) {
    return fail_now(fs::Op::Mkdir) ? -1 : g_base->mkdir(p, m);
  };
  t.readlink = [](const char* p, char* b, size_t n) -> ssize_t {
    return fail_now(fs::Op::Readlink) ? -1 : g_base->readlink(p, b, n);
  };
  t.opendir = [](const char* p) -> DIR* {
    return fail_now(fs::Op::Opendir) ? nullptr : g_base->opendir(p);
  };
  // A null return alone also means the end of the folder; it is the errno set by fail_now that
  // marks this one as an error.
  t.readdir = [](DIR * d) -> struct dirent* {
    return fail_now(fs::Op::Readdir) ? nullptr : g_base->readdir(d);
  };
  t.fchmod = [](int fd, mode_t m) { return fail_now(fs::Op::Fchmod) ? -1 : g_base->fchmod(fd, m); };
  t.symlink = [](const char* target, const char* path) {
    return fail_now(fs::Op::Symlink) ? -1 : g_base->symlink(target, path);
  };
  t.mkdtemp = [](char* path_template) -> char* {
    return fail_now(fs::Op::Mkdtemp) ? nullptr : g_base->mkdtemp(path_template);
  };
  t.openat = [](int dir_fd, const char* name, int flags, mode_t mode) {
    return fail_now(fs::Op::Openat) ? -1 : g_base->openat(dir_fd, name, flags, mode);
  };
  t.unlinkat = [](int dir_fd, const char* name, int flags) {
    return fail_now(fs::Op::Unlinkat) ? -1 : g_base->unlinkat(dir_fd, name, flags);
  };
  t.fdopendir = [](int fd) -> DIR* {
    return fail_now(fs::Op::Fdopendir) ? nullptr : g_base->fdopendir(fd);
  };
  t.futimens = [](int fd, const struct timespec times[2]) {
    return fail_now(fs::Op::Futimens) ? -1 : g_base->futimens(fd, times);
  };
  return t;
}

// Digests of regular files.
std::multiset<std::string> file_digests(const Tree& tree) {
  // Paths are dropped, so a file that was moved or renamed still counts as present.
  std::multiset<std::string> out;
  for (const auto& [path, entry] : tree)
    if (entry.kind == 'f') out.insert(entry.digest);
  return out;
}

// After a failed run that may keep some of what it did: nothing `keep`
// holds is lost, and every file holds contents of `keep` or `other` (no
// partial copy).
std::string check_nothing_lost(const Tree& keep, const Tree& other, const Tree& actual) {
  std::string out;
  const std::multiset<std::string> have = file_digests(actual);
  for (const auto& [path, entry] : keep) {
    // Looks for the contents anywhere in the actual tree, not at the old path, because an
    // interrupted move may have left them at either end.
    if (entry.kind == 'f' && have.count(entry.digest) == 0)
      out += fmt::format("contents of {} lost\n", path);
  }
  // A half-written copy has a digest found in neither tree, which is how partial writes show up.
  std::set<std::string> known;
  for (const auto& d : file_digests(keep)) known.insert(d);
  for (const auto& d : file_digests(other)) known.insert(d);
  for (const auto& [path, entry] : actual) {
    if (entry.kind == 'f' && known.count(entry.digest) == 0)
      out += fmt::format("{} holds contents that were never there (partial write?)\n", path);
  }
  return out;
}

// Returns the differences, empty when there are none. With allow_empty_dirs, unexpected folders
// are left out first, provided that all they hold is more such folders. If only /r is expected,
// /r/a and /r/a/b are both ignored, but with a file /r/a/b/f all three are reported.
std::string compare(const Tree& expected, const Tree& actual, bool allow_empty_dirs) {
  if (!allow_empty_dirs) return describe_tree_diff(expected, actual);
  // Folders that are not expected and hold nothing but such folders.
  auto extra_dir = [&](const std::string& path, const TreeEntry& entry) {
    return entry.kind == 'd' && expected.count(path) == 0;
  };
  Tree trimmed;
  for (const auto& [path, entry] : actual) {
    bool tolerated = extra_dir(path, entry);
    if (tolerated) {
      // The trailing slash keeps a sibling such as /r/a-b from being taken for a child of /r/a.
      // Paths are sorted, so everything below the folder forms one run starting at lower_bound.
      const std::string prefix = path + "/";
      for (auto it = actual.lower_bound(prefix);
           it != actual.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        if (!extra_dir(it->first, it->second)) tolerated = false;
      }
    }
    if (!tolerated) trimmed.emplace(path, entry);
  }
  return describe_tree_diff(expected, trimmed);
}

}  // namespace

ArmedFault::ArmedFault(long fail_at, int times, int error_number)
    : table_(counting_table(fs::syscalls())) {
  // An empty set makes calls of every kind count, whatever an earlier campaign had chosen.
  g_ops.clear();
  g_second_fault.store(false);
  // At least one call fails, even when times is zero or negative.
  g_fail_times.store(times < 1 ? 1 : times);
  g_errno.store(error_number);
  g_calls.store(0);
  g_fail_at.store(fail_at);
  g_fired.store(false);
  // Armed last, so no call is counted against half-set values.
  g_armed.store(true);
}

ArmedFault::~ArmedFault() {
  g_armed.store(false);
  // run_fault_campaign does not set this value and relies on it being 1 when second_fault is off.
  g_fail_times.store(1);
}

long ArmedFault::calls() const { return g_calls.load(); }
bool ArmedFault::fired() const { return g_fired.load(); }

// Remembers the earlier state, so pauses can nest: an inner one finds faults already off and
// restores off, and the outer one turns them on again. The call count is kept and goes on from
// where it stood.
PausedFaults::PausedFaults() : was_armed_(g_armed.exchange(false)) {}
PausedFaults::~PausedFaults() { g_armed.store(was_armed_); }

// Removes what is inside the roots and keeps the roots themselves. Errors are dropped here; in a
// campaign, leftovers come to light when the rebuilt tree is compared.
void empty_roots(const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    std::error_code ec;
    for (const auto& child : std::filesystem::directory_iterator(root, ec))
      std::filesystem::remove_all(child.path(), ec);
  }
}

// The roots themselves get entries too, so a changed mode on a root is noticed. Paths are keyed as
// given, so two snapshots compare only when taken with the same root strings.
Tree snapshot_tree(const std::vector<std::string>& roots, bool file_times) {
  Tree out;
  for (const std::string& root : roots) walk(root, file_times, out);
  return out;
}

// An empty result means the trees are equal, and callers test for exactly that. Differences come
// one to a line, missing and changed entries first, extra ones after.
std::string describe_tree_diff(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& [path, entry] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += fmt::format("missing {} ({})\n", path, describe_entry(entry));
    } else if (!(it->second == entry)) {
      out += fmt::format("changed {}: {} -> {}\n", path, describe_entry(entry),
                         describe_entry(it->second));
    }
  }
  for (const auto& [path, entry] : actual) {
    if (expected.count(path) == 0)
      out += fmt::format("extra {} ({})\n", path, describe_entry(entry));
  }
  return out;
}

std::string CampaignReport::summary() const {
  std::string out = fmt::format("{} runs, {} failed", runs, failed_runs);
  for (const std::string& problem : problems) out += "\n" + problem;
  return out;
}

// Precondition: the operation makes its calls in the same order each time, since run n is meant to
// hit the n-th call. prepare must build the same tree from empty roots on every call.
CampaignReport run_fault_campaign(const FaultCampaign& campaign) {
  CampaignReport report;
  empty_roots(campaign.roots);
  campaign.prepare();
  const bool times = campaign.file_times;
  const Tree before = snapshot_tree(campaign.roots, times);
  // Without an expected tree, success too must leave everything as prepared.
  const Tree expected = campaign.expected ? *campaign.expected : before;

  g_ops = std::set<fs::Op>(campaign.ops.begin(), campaign.ops.end());
  g_errno.store(campaign.error_number);
  g_second_fault.store(campaign.second_fault);
  // prepare may use this table as well, but g_armed is false outside the operation, so its calls
  // go uncounted.
  fs::ScopedSyscalls table_guard(counting_table(fs::syscalls()));

  // An operation with 5 counted calls takes 6 runs: calls 1 to 5 fail in turn, and in the sixth
  // nothing fires, which ends the campaign.
  for (long n = 1; n <= campaign.max_runs; ++n) {
    if (n > 1) {
      empty_roots(campaign.roots);
      campaign.prepare();
      // If the start differed between runs, call n could be another call and every later
      // comparison would be against the wrong tree.
      if (std::string diff = describe_tree_diff(before, snapshot_tree(campaign.roots, times));
          !diff.empty()) {
        report.problems.push_back("prepare does not rebuild the same tree:\n" + diff);
        break;
      }
    }
    g_calls.store(0);
    g_fail_at.store(n);
    g_fired.store(false);
    // Armed around the operation alone, so that the number n counts its calls and no others.
    g_armed.store(true);
    const bool completed = campaign.operation();
    g_armed.store(false);
    const bool fired = g_fired.load();
    ++report.runs;
    if (!completed) ++report.failed_runs;
    const Tree after = snapshot_tree(campaign.roots, times);
    const std::string label = campaign.second_fault
                                  ? fmt::format("calls #{} and #{} failing", n, n + 1)
                                  : fmt::format("call #{} failing", n);

    // The operation ended before reaching call n, so all its calls have had their turn. This run
    // doubles as the check of normal behaviour: it must succeed and leave exactly the expected
    // tree, with no allowance for empty folders.
    if (!fired) {
      if (!completed) report.problems.push_back("the operation fails without any fault");
      if (std::string diff = describe_tree_diff(expected, after); !diff.empty())
        report.problems.push_back("the run without a fault left:\n" + diff);
      return report;
    }
    // An operation may work around a fault and still report success, but then the result has to be
    // complete.
    if (completed) {
      if (std::string diff = compare(expected, after, campaign.allow_leftover_empty_dirs);
          !diff.empty())
        report.problems.push_back(label + ": reported success but left:\n" + diff);
      continue;
    }
    if (campaign.after_failure == AfterFailure::Unchanged && campaign.second_fault) {
      // The undo of a step may meet the second fault: leftovers are
      // accepted, a loss or a partial file is not.
      if (std::string lost = check_nothing_lost(before, expected, after); !lost.empty())
        report.problems.push_back(label + ": " + lost);
      continue;
    }
    // With a single fault the operation must have undone its steps fully, so the comparison is
    // with the prepared tree and is exact.
    if (campaign.after_failure == AfterFailure::Unchanged) {
      if (std::string diff = describe_tree_diff(before, after); !diff.empty())
        report.problems.push_back(label + ": failed and changed the tree:\n" + diff);
      continue;
    }
    // Here a failed run may stop partway, but the contents of the expected tree must all still
    // exist somewhere.
    if (std::string lost = check_nothing_lost(expected, before, after); !lost.empty()) {
      report.problems.push_back(label + ": " + lost);
      continue;
    }
    bool retried = false;
    // Starts from what the failed run left, with no rebuild, and faults are disarmed. The loop
    // ends at the first success, and the tree must then match the expected one exactly.
    for (int attempt = 0; attempt < 3 && !retried; ++attempt) retried = campaign.operation();
    if (!retried) {
      report.problems.push_back(label + ": the retry without faults does not complete");
      continue;
    }
    if (std::string diff = describe_tree_diff(expected, snapshot_tree(campaign.roots, times));
        !diff.empty())
      report.problems.push_back(label + ": after the retry:\n" + diff);
  }
  // max_runs has to exceed the number of counted calls by at least one, because the run without a
  // fault comes after the last of them.
  report.problems.push_back(fmt::format("no fault-free run within {} runs", campaign.max_runs));
  return report;
}

// ---------------------------------------------------------------------------
// Test files

std::string make_temp_folder(std::string_view prefix) {
  // An empty TMPDIR is treated like an unset one. mkdtemp replaces the X characters in place, so
  // pattern holds the real name afterwards.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // Invariant: tests can always create a temporary folder.
  }
  return pattern;
}

ScopedTempDir::ScopedTempDir(std::string_view prefix) : dir_(make_temp_folder(prefix)) {}

ScopedTempDir::~ScopedTempDir() {
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ScopedTempDir::path(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

void put_file(const std::string& path, std::string_view contents, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temporary stream is closed at the end of this statement, so the contents are written
  // before the mode changes; a read-only mode would otherwise get in the way. The chmod sets the
  // mode whatever the umask is.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  ::chmod(path.c_str(), mode);
}

std::string file_contents(const std::string& path) { return read_plain(path); }

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  // Folder iteration has no fixed order; sorting lets tests compare against a plain list. A folder
  // that cannot be read gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// A second volume

std::unique_ptr<SecondVolume> SecondVolume::create(const std::string& near, std::string* why_not) {
  struct stat near_st {};
  if (::stat(near.c_str(), &near_st) != 0) {
    if (why_not) *why_not = fmt::format("cannot stat {}", near);
    return nullptr;
  }
  struct stat shm {};
  // Different device numbers mean different file systems, where a rename fails with EXDEV. This
  // way needs no mount, so it is tried first.
  if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != near_st.st_dev) {
    std::string pattern = "/dev/shm/quillery-xdev-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
      return std::unique_ptr<SecondVolume>(new SecondVolume(pattern, ""));
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillery-tmpfs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (why_not) *why_not = "cannot create a mount point";
    return nullptr;
  }
  // Mounting normally needs privileges, so failure here is an expected outcome, reported through
  // why_not.
  if (::mount("quillery-test", pattern.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0) {
    // The message is built before rmdir runs, since that call could overwrite errno.
    if (why_not)
      *why_not = fmt::format("/dev/shm is on the same file system and mounting a tmpfs failed: {}",
                             std::strerror(errno));
    ::rmdir(pattern.c_str());
    return nullptr;
  }
  struct stat mounted {};
  // Checked again after mounting, because the tests mean nothing unless the two folders really are
  // on separate devices.
  if (::stat(pattern.c_str(), &mounted) != 0 || mounted.st_dev == near_st.st_dev) {
    ::umount2(pattern.c_str(), MNT_DETACH);
    ::rmdir(pattern.c_str());
    if (why_not) *why_not = "the mounted tmpfs is not a separate file system";
    return nullptr;
  }
  return std::unique_ptr<SecondVolume>(new SecondVolume(pattern, pattern));
}

SecondVolume::~SecondVolume() {
  std::error_code ec;
  // With no mount point the volume is an ordinary folder and its contents must be deleted; a
  // mounted tmpfs loses its contents when unmounted, leaving just the empty folder to remove.
  if (mount_point_.empty()) {
    std::filesystem::remove_all(dir_, ec);
    return;
  }
  ::umount2(mount_point_.c_str(), MNT_DETACH);
  ::rmdir(mount_point_.c_str());
}

// The body runs once with null for the single-volume case, then again with the volume if one could
// be made. A machine without one skips the second run with a note on stderr, and the test does not
// fail for it.
void on_one_volume_and_across(const std::string& near,
                              const std::function<void(const SecondVolume* second)>& body) {
  std::string why;
  auto volume = SecondVolume::create(near, &why);
  body(nullptr);
  if (volume) {
    body(volume.get());
  } else {
    std::fprintf(stderr, "across volumes skipped: %s\n", why.c_str());
  }
}

}  // namespace quillery::testing
