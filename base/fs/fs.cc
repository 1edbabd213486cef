/*
 * Wraps POSIX file calls so that failures come back as FsError values with a message and an errno.
 * Operations on paths refuse NUL bytes, then act through the sys_* wrappers, which consult the
 * installed faults and then the table in force, so tests can fail or replace a call. File and
 * Directory own a descriptor or stream and close it on destruction. The path functions work on
 * text alone and never touch the disk. The table pointer and the fault list are process wide, so a
 * guard acts on every thread.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace quillery::fs {

// ---------------------------------------------------------------------------
// Errors

bool FsError::means_absent() const { return os_errno_ == ENOENT || os_errno_ == ENOTDIR; }

// Both EEXIST and ENOTEMPTY become Exists, since a rename onto a filled folder may report either.
// ENOTDIR falls under Other although means_absent accepts it, so testing for NotFound is narrower
// than calling means_absent.
ErrorKind FsError::kind() const {
  switch (os_errno_) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::Exists;
    case EXDEV:
      return ErrorKind::CrossDevice;
    case EFBIG:
      return ErrorKind::TooLarge;
    default:
      return ErrorKind::Other;
  }
}

// Takes the errno as an argument, so callers have to read it before another call can change it.
tl::unexpected<FsError> make_os_error(std::string_view operation, std::string_view path, int err) {
  return tl::unexpected<FsError>(
      FsError(fmt::format("{} {}: {}", operation, path, std::strerror(err)), err));
}

namespace {

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The path for a message, its NUL bytes written as "\0".
std::string printable(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::string_view kNulReason = "path holds a NUL byte";

// C calls would cut a path at its first NUL byte and act on another file:
// such a path is refused before any call is made.
FsStatus refuse_nul(std::string_view operation, std::string_view path) {
  if (!holds_nul(path)) return {};
  return tl::unexpected<FsError>(
      FsError(fmt::format("{} {}: {}", operation, printable(path), kNulReason), EINVAL));
}

// A NUL in either path refuses the whole operation; the message prints both paths, so the bad one
// shows its "\0".
FsStatus refuse_nul(std::string_view operation, std::string_view from, std::string_view to) {
  if (!holds_nul(from) && !holds_nul(to)) return {};
  return tl::unexpected<FsError>(
      FsError(fmt::format("{} {} to {}: {}", operation, printable(from), printable(to), kNulReason),
              EINVAL));
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into `path`, whose bytes have to outlive the list.
  std::vector<std::string_view> out;
  // The root is a component of its own, so "/a" gives {"/", "a"} and stays distinct from "a".
  if (!path.empty() && path.front() == '/') out.push_back(path.substr(0, 1));
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    // Doubled and trailing slashes leave empty parts: "/a//./b/" gives {"/", "a", "b"}. A ".." is
    // kept, because cancelling it against the name before it would be wrong where that name is a
    // symbolic link.
    if (!part.empty() && part != ".") out.push_back(part);
    pos = next + 1;
  }
  return out;
}

namespace {

// `count` must not exceed parts.size(). The root part already ends in a slash, so {"/", "a", "b"}
// gives "/a/b", not "//a/b".
std::string join_components(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i] == "/" && i == 0) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

// A path without components, such as "" or "./", becomes "."; "a/./b//" becomes "a/b". Links and
// ".." stay as written.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return ".";
  return join_components(parts, parts.size());
}

namespace {

// The components path_components gives, read one at a time in place, so that
// comparing paths builds no list (paths are compared in sorts and ordered
// sets, many times each).
class Components {
 public:
  // root_ makes the first next() hand out "/" once. The scan then begins at that same slash, which
  // gives an empty part and is passed over.
  explicit Components(std::string_view path)
      : path_(path), root_(!path.empty() && path.front() == '/') {}

  // The next component into `out`; false once there is none.
  bool next(std::string_view& out) {
    if (root_) {
      root_ = false;
      out = path_.substr(0, 1);
      return true;
    }
    while (pos_ < path_.size()) {
      std::size_t end = path_.find('/', pos_);
      if (end == std::string_view::npos) end = path_.size();
      const std::string_view part = path_.substr(pos_, end - pos_);
      // Steps past the slash before the part is judged, so a skipped part is not read again. After
      // the last part pos_ is beyond the end, and later calls return false.
      pos_ = end + 1;
      if (!part.empty() && part != ".") {
        out = part;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool root_;
};

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  return compare_paths(a, b) == std::strong_ordering::equal;
}

// Orders by component, not by byte: "a/b" comes before "a-b" because "a" is less than "a-b",
// although '-' sorts before '/' as a byte. Spellings that differ only in "." parts or extra
// slashes compare equal, so an ordered set keeps just one of them.
std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
  // Paths compared in bulk (the journal's claims) mostly share a long
  // leading stretch of bytes. Up to the last '/' of that stretch both split
  // into the same components, so only what follows it is compared by
  // component; the slashes that begin it are empty parts, as they are in
  // the whole path.
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t same = 0;
  while (same < shorter && a[same] == b[same]) ++same;
  if (same == a.size() && same == b.size()) return std::strong_ordering::equal;
  while (same > 0 && a[same - 1] != '/') --same;
  // For "/x/ab" and "/x/ac", `same` is 4 and steps back to 3, which leaves "ab" and "ac". Slashes
  // left in front are dropped, or Components would take one for the root.
  if (same > 0) {
    a.remove_prefix(same);
    b.remove_prefix(same);
    while (!a.empty() && a.front() == '/') a.remove_prefix(1);
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  }
  Components ca(a);
  Components cb(b);
  std::string_view pa;
  std::string_view pb;
  for (;;) {
    const bool has_a = ca.next(pa);
    const bool has_b = cb.next(pb);
    // The path that ends first sorts first, so a folder comes before what it holds; if both end
    // together they are equal.
    if (!has_a || !has_b) return has_a <=> has_b;
    const int c = pa.compare(pb);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
}

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. A
// root without components, "" or ".", holds every path. A ".." is compared like any other name, so
// "/a/../b" counts as within "/a"; has_dot_dot tells such paths apart.
bool is_within(std::string_view root, std::string_view path) {
  Components cr(root);
  Components cp(path);
  std::string_view pr;
  std::string_view pp;
  while (cr.next(pr)) {
    if (!cp.next(pp) || pr != pp) return false;
  }
  return true;
}

// Matches a whole component only: "a/../b" has one, "a/..b" has not.
bool has_dot_dot(std::string_view path) {
  Components parts(path);
  for (std::string_view part; parts.next(part);)
    if (part == "..") return true;
  return false;
}

// An absolute `name` replaces the base altogether. An empty name leaves a trailing slash: "a" and
// "" give "a/".
std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The last component, whatever slashes follow it: "a/b/" gives "b". The root and paths without
// components have no name and give an empty string.
std::string file_name(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/" && path.front() == '/')) return {};
  return std::string(parts.back());
}

// "/a" gives "/", "a" gives "." and "a/b/" gives "a". The root gives an empty string, which
// callers here have to turn back into "/" before opening it.
std::string parent_path(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  const bool absolute = !path.empty() && path.front() == '/';
  if (parts.empty() || (absolute && parts.size() == 1)) return {};
  if (parts.size() == 1) return ".";
  return join_components(parts, parts.size() - 1);
}

// ---------------------------------------------------------------------------
// The system call seam

namespace {

// Filled by position, so the entries have to keep the order of the fields in Syscalls; two
// neighbours of the same type could be swapped without an error from the compiler.
const Syscalls kDefaultSyscalls = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int fd, void* buf, size_t count) { return ::read(fd, buf, count); },
    [](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); },
    [](int fd) { return ::fsync(fd); },
    [](int fd) { return ::close(fd); },
    [](int fd, struct stat* st) { return ::fstat(fd, st); },
    [](const char* path, struct stat* st) { return ::stat(path, st); },
    [](const char* path, struct stat* st) { return ::lstat(path, st); },
    [](const char* from, const char* to) { return ::rename(from, to); },
    [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
      return ::renameat2(from_dir, from, to_dir, to, flags);
    },
    [](const char* from, const char* to) { return ::link(from, to); },
    [](const char* path) { return ::unlink(path); },
    [](const char* path) { return ::rmdir(path); },
    [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
    [](const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); },
    [](const char* path) { return ::opendir(path); },
    [](DIR* dir) { return ::readdir(dir); },
    [](DIR* dir) { return ::closedir(dir); },
    [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    [](char* path_template) { return ::mkdtemp(path_template); },
    [](int dir_fd, const char* name, int flags, mode_t mode) {
      return ::openat(dir_fd, name, flags, mode);
    },
    [](int dir_fd, const char* name, int flags) { return ::unlinkat(dir_fd, name, flags); },
    [](int fd) { return ::fdopendir(fd); },
    [](const char* target, const char* path) { return ::symlink(target, path); },
    [](int fd, const struct timespec times[2]) { return ::futimens(fd, times); },
    [](int dir_fd, const char* name, struct stat* st, int flags) {
      return ::fstatat(dir_fd, name, st, flags);
    },
};

// Holds a pointer, not a copy, so a table has to stay alive for as long as it is in force.
std::atomic<const Syscalls*> g_table{&kDefaultSyscalls};

// One installed failure. It counts matching calls in `seen` and fails them from call `nth` on, for
// `times` calls or without end if `times` is negative. An empty path_contains matches every call
// of the operation.
struct Fault {
  int id;
  Op op;
  int err;
  int nth;
  int times;
  std::string path_contains;
  int seen = 0;
  int failed = 0;
};

// Guards g_faults, the counters inside it and g_next_fault_id.
std::mutex g_fault_mutex;
std::vector<Fault> g_faults;  // outermost first
// Follows the size of g_faults, so that with no fault installed a call costs one atomic load and
// takes no lock.
std::atomic<int> g_fault_count{0};
int g_next_fault_id = 1;

// The errno an installed fault gives this call, or 0 to let it run.
int injected_error(Op op, const char* path) {
  if (g_fault_count.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  int err = 0;
  for (Fault& fault : g_faults) {
    if (fault.op != op) continue;
    // Calls on a descriptor pass no path, so a fault with a path filter never matches them.
    if (!fault.path_contains.empty() &&
        (path == nullptr || std::strstr(path, fault.path_contains.c_str()) == nullptr))
      continue;
    ++fault.seen;
    // With nth = 2 and times = 1 the first call runs, the second fails (2 >= 2 and 2 < 3) and the
    // third runs again.
    const bool in_window =
        fault.seen >= fault.nth && (fault.times < 0 || fault.seen < fault.nth + fault.times);
    if (in_window) {
      ++fault.failed;
      err = fault.err;  // later (inner) guards override earlier ones
    }
  }
  return err;
}

// The caller has to hold g_fault_mutex for as long as it uses the pointer, since adding or erasing
// a fault can move the entries.
Fault* find_fault(int id) {
  for (Fault& fault : g_faults)
    if (fault.id == id) return &fault;
  return nullptr;
}

// The calls as this module makes them: a path holding a NUL byte is refused
// (EINVAL) before anything else, then injected faults, then the table in
// force. Paths come in as std::string so that the check sees the whole path,
// not what a C string would cut it to.
int refused(Op op, const std::string* path) {
  if (path != nullptr && holds_nul(*path)) return EINVAL;
  return injected_error(op, path != nullptr ? path->c_str() : nullptr);
}
// Two-path calls: a NUL in either path refuses; faults match the first.
int refused(Op op, const std::string& from, const std::string& to) {
  if (holds_nul(to)) return EINVAL;
  return refused(op, &from);
}

// Imitates a failing system call, errno set and -1 returned, so it fits only wrappers whose
// failure value is -1. Those that return a pointer write the check out.
#define QUILLERY_FS_FAULT(op, ...)                 \
  do {                                             \
    if (int refused_ = refused(op, __VA_ARGS__)) { \
      errno = refused_;                            \
      return -1;                                   \
    }                                              \
  } while (0)

int sys_open(const std::string& path, int flags, mode_t mode) {
  QUILLERY_FS_FAULT(Op::Open, &path);
  return syscalls().open(path.c_str(), flags, mode);
}
ssize_t sys_read(int fd, void* buf, size_t count) {
  QUILLERY_FS_FAULT(Op::Read, nullptr);
  return syscalls().read(fd, buf, count);
}
ssize_t sys_write(int fd, const void* buf, size_t count) {
  QUILLERY_FS_FAULT(Op::Write, nullptr);
  return syscalls().write(fd, buf, count);
}
int sys_fsync(int fd) {
  QUILLERY_FS_FAULT(Op::Fsync, nullptr);
  return syscalls().fsync(fd);
}
int sys_close(int fd) {
  if (int injected = injected_error(Op::Close, nullptr)) {
    // The descriptor is released whatever close reports, as on Linux.
    syscalls().close(fd);
    // Set after the real close, which may change errno itself.
    errno = injected;
    return -1;
  }
  return syscalls().close(fd);
}
int sys_fstat(int fd, struct stat* st) {
  QUILLERY_FS_FAULT(Op::Fstat, nullptr);
  return syscalls().fstat(fd, st);
}
int sys_stat(const std::string& path, struct stat* st) {
  QUILLERY_FS_FAULT(Op::Stat, &path);
  return syscalls().stat(path.c_str(), st);
}
int sys_lstat(const std::string& path, struct stat* st) {
  QUILLERY_FS_FAULT(Op::Lstat, &path);
  return syscalls().lstat(path.c_str(), st);
}
int sys_rename(const std::string& from, const std::string& to) {
  QUILLERY_FS_FAULT(Op::Rename, from, to);
  return syscalls().rename(from.c_str(), to.c_str());
}
int sys_renameat2(const std::string& from, const std::string& to, unsigned flags) {
  QUILLERY_FS_FAULT(Op::Renameat2, from, to);
  return syscalls().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}
int sys_link(const std::string& from, const std::string& to) {
  QUILLERY_FS_FAULT(Op::Link, from, to);
  return syscalls().link(from.c_str(), to.c_str());
}
int sys_unlink(const std::string& path) {
  QUILLERY_FS_FAULT(Op::Unlink, &path);
  return syscalls().unlink(path.c_str());
}
int sys_rmdir(const std::string& path) {
  QUILLERY_FS_FAULT(Op::Rmdir, &path);
  return syscalls().rmdir(path.c_str());
}
int sys_mkdir(const std::string& path, mode_t mode) {
  QUILLERY_FS_FAULT(Op::Mkdir, &path);
  return syscalls().mkdir(path.c_str(), mode);
}
ssize_t sys_readlink(const std::string& path, char* buf, size_t size) {
  QUILLERY_FS_FAULT(Op::Readlink, &path);
  return syscalls().readlink(path.c_str(), buf, size);
}
int sys_symlink(const std::string& target, const std::string& path) {
  QUILLERY_FS_FAULT(Op::Symlink, path, target);  // faults match the link's own path
  return syscalls().symlink(target.c_str(), path.c_str());
}

DIR* sys_opendir(const std::string& path) {
  if (int err = refused(Op::Opendir, &path)) {
    errno = err;
    return nullptr;
  }
  return syscalls().opendir(path.c_str());
}
// readdir(3) signals an error by nullptr with errno set, the end by nullptr
// with errno unchanged.
struct dirent* sys_readdir(DIR* dir) {
  if (int injected = injected_error(Op::Readdir, nullptr)) {
    errno = injected;
    return nullptr;
  }
  return syscalls().readdir(dir);
}
int sys_fchmod(int fd, mode_t mode) {
  QUILLERY_FS_FAULT(Op::Fchmod, nullptr);
  return syscalls().fchmod(fd, mode);
}
int sys_futimens(int fd, const struct timespec times[2]) {
  QUILLERY_FS_FAULT(Op::Futimens, nullptr);
  return syscalls().futimens(fd, times);
}

// mkdtemp(3) fills in the template where it stands.
char* sys_mkdtemp(std::string& path_template) {
  if (int err = refused(Op::Mkdtemp, &path_template)) {
    errno = err;
    return nullptr;
  }
  // data() gives a writable, NUL-terminated buffer; the name has the template's length, so the
  // string needs no resizing.
  return syscalls().mkdtemp(path_template.data());
}
int sys_openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
  QUILLERY_FS_FAULT(Op::Openat, &name);
  return syscalls().openat(dir_fd, name.c_str(), flags, mode);
}
int sys_unlinkat(int dir_fd, const std::string& name, int flags) {
  QUILLERY_FS_FAULT(Op::Unlinkat, &name);
  return syscalls().unlinkat(dir_fd, name.c_str(), flags);
}
// `name` goes to the kernel, relative to dir_fd, while faults are matched against the full `path`.
// They count as Lstat, so one fault covers this call and sys_lstat alike.
int sys_fstatat(int dir_fd, const std::string& name, const std::string& path, struct stat* st,
                int flags) {
  if (holds_nul(name)) {
    errno = EINVAL;
    return -1;
  }
  QUILLERY_FS_FAULT(Op::Lstat, &path);
  return syscalls().fstatat(dir_fd, name.c_str(), st, flags);
}
DIR* sys_fdopendir(int fd) {
  if (int injected = injected_error(Op::Fdopendir, nullptr)) {
    errno = injected;
    return nullptr;
  }
  return syscalls().fdopendir(fd);
}

#undef QUILLERY_FS_FAULT

}  // namespace

const Syscalls& default_syscalls() { return kDefaultSyscalls; }

const Syscalls& syscalls() { return *g_table.load(std::memory_order_acquire); }

// Remembers the table it displaces, so nested guards have to end in reverse order of creation.
ScopedSyscalls::ScopedSyscalls(const Syscalls& table) : previous_(g_table.load()), table_(table) {
  g_table.store(&table_, std::memory_order_release);
}

ScopedSyscalls::~ScopedSyscalls() { g_table.store(previous_, std::memory_order_release); }

ScopedSyscallFault::ScopedSyscallFault(Op op, int err, int nth, int times,
                                       std::string path_contains) {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  id_ = g_next_fault_id++;
  // Added at the end, so injected_error reaches it after the older faults and its errno wins.
  g_faults.push_back(Fault{id_, op, err, nth, times, std::move(path_contains)});
  g_fault_count.fetch_add(1, std::memory_order_release);
}

// Finds its entry by id, not by position, so fault guards may end in any order.
ScopedSyscallFault::~ScopedSyscallFault() {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
    if (it->id == id_) {
      g_faults.erase(it);
      break;
    }
  }
  g_fault_count.fetch_sub(1, std::memory_order_release);
}

// Counts each matching call, whether it failed or ran. A call repeated after EINTR counts again.
int ScopedSyscallFault::calls_seen() const {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  const Fault* fault = find_fault(id_);
  return fault ? fault->seen : 0;
}

int ScopedSyscallFault::calls_failed() const {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  const Fault* fault = find_fault(id_);
  return fault ? fault->failed : 0;
}

// ---------------------------------------------------------------------------
// Open files

File::~File() {
  // A failing close goes unreported here; callers who need to know call close() first, after which
  // fd_ is -1 and nothing is left to do.
  if (fd_ >= 0) sys_close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source without a descriptor, or both destructors would close the same number, which
  // may by then belong to another file.
  other.fd_ = -1;
}

// Closes the descriptor held so far, so assigning an empty File() ends a file early, as the write
// helpers below do before they unlink it. Self-assignment has to be skipped, or the file would
// close itself.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) sys_close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FsStatus File::write_all(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write(2) may take fewer bytes than offered, so each round goes on from `done`. After an
    // error the file can hold a part of `data`.
    const ssize_t n = sys_write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_os_error("write", path_, errno);
    }
    // Taking no bytes without an error would repeat for ever, so it is reported as EIO.
    if (n == 0) return make_os_error("write", path_, EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes one successful read, which may return less than `size`; 0 means the end of the file when
// `size` is not 0.
FsResult<std::size_t> File::read_some(void* buf, std::size_t size) {
  while (true) {
    const ssize_t n = sys_read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_os_error("read", path_, errno);
  }
}

FsResult<struct stat> File::stat() const {
  struct stat st {};
  if (sys_fstat(fd_, &st) != 0) return make_os_error("stat", path_, errno);
  return st;
}

FsStatus File::set_mode(mode_t mode) {
  if (sys_fchmod(fd_, mode) != 0) return make_os_error("chmod", path_, errno);
  return {};
}

FsStatus File::set_times(const struct timespec& accessed, const struct timespec& modified) {
  const struct timespec times[2] = {accessed, modified};
  if (sys_futimens(fd_, times) != 0) return make_os_error("set times", path_, errno);
  return {};
}

FsResult<std::string> File::read_all(std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = sys_read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_os_error("read", path_, errno);
    }
    if (n == 0) break;
    // Tested before appending, so out.size() never exceeds max_bytes and the subtraction cannot
    // wrap. A file of exactly max_bytes is accepted; one byte more gives EFBIG, which kind()
    // reports as TooLarge.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return tl::unexpected<FsError>(
          FsError(fmt::format("read {}: file is larger than {} bytes", path_, max_bytes), EFBIG));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

FsStatus File::sync() {
  while (sys_fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    return make_os_error("fsync", path_, errno);
  }
  return {};
}

FsStatus File::close() {
  const int fd = fd_;
  // Cleared before the call, so that neither a second close() nor the destructor closes the number
  // again, even if this close fails. Closing an empty File succeeds.
  fd_ = -1;
  if (fd < 0) return {};
  // Not retried on EINTR: Linux releases the descriptor regardless.
  if (sys_close(fd) != 0) return make_os_error("close", path_, errno);
  return {};
}

// Hands the descriptor to the caller, who has to close it from now on; gives -1 if there was none.
int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

FsResult<File> open_file(const std::string& path, int flags, mode_t mode) {
  const char* operation = (flags & O_CREAT) ? "create" : "open";
  RETURN_IF_ERROR(refuse_nul(operation, path));
  // O_CLOEXEC is added whatever the caller passes, so programs started by exec do not inherit the
  // descriptor.
  const int fd = sys_open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return make_os_error(operation, path, errno);
  return File(fd, path);
}

// The kernel resolves `name` from dir_fd; `path` serves only for messages and for the File. The
// mode passed is 0, so `flags` should not include O_CREAT.
FsResult<File> open_file_at(int dir_fd, const std::string& name, std::string path, int flags) {
  RETURN_IF_ERROR(refuse_nul("open", name));
  const int fd = sys_openat(dir_fd, name, flags | O_CLOEXEC, 0);
  if (fd < 0) return make_os_error("open", path, errno);
  return File(fd, std::move(path));
}

// O_EXCL fails with EEXIST if the name is taken in any way, even by a link that leads nowhere.
FsResult<File> create_new_file(const std::string& path, mode_t mode) {
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

namespace {

// The target a link holds; failures read "<operation> <what>: ...".
FsResult<std::string> link_text(const std::string& link, std::string_view operation,
                                std::string_view what) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = sys_readlink(link, buf.data(), buf.size());
    if (n < 0) return make_os_error(operation, what, errno);
    // readlink(2) cuts a long target short without saying so. A result that fills the buffer is
    // therefore doubtful: a target of 256 bytes is read again with room for 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // Possibly cut short: try again with more room.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

FsResult<std::string> fd_path(int fd) {
  const std::string what = fmt::format("descriptor {}", fd);
  struct stat st {};
  if (sys_fstat(fd, &st) != 0) return make_os_error("real path of", what, errno);
  // For a deleted file the /proc link still gives the old path with a suffix added, which names no
  // real file, so the link count is tested first.
  if (st.st_nlink == 0) {
    return tl::unexpected<FsError>(
        FsError(fmt::format("real path of {}: file was deleted", what), ENOENT));
  }
  return link_text(fmt::format("/proc/self/fd/{}", fd), "real path of", what);
}

// ---------------------------------------------------------------------------
// Whole-file helpers

FsResult<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  RETURN_IF_ERROR(refuse_nul("open", path));
  // Opened without blocking: a FIFO put where a file was expected would
  // otherwise hold open() until a writer comes, which may be never. The
  // descriptor then says what was opened, and only a regular file is read.
  ASSIGN_OR_RETURN(File file, open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  ASSIGN_OR_RETURN(struct stat st, file.stat());
  // Tested on the open descriptor and not on the path, so the answer holds for the very file that
  // is read next.
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected<FsError>(FsError(fmt::format("not a regular file: {}", path),
                                           S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  ASSIGN_OR_RETURN(std::string bytes, file.read_all(max_bytes));
  RETURN_IF_ERROR(file.close());
  return bytes;
}

FsStatus write_new_file(const std::string& path, std::string_view contents, mode_t mode,
                        Durability durability) {
  RETURN_IF_ERROR(refuse_nul("create", path));
  const bool durable = durability == Durability::Durable;
  ASSIGN_OR_RETURN(File file, create_new_file(path, mode));
  // Each later step runs only if the ones before it worked, so `written` keeps the first failure.
  FsStatus written = file.write_all(contents);
  if (written && durable) written = file.sync();
  if (written) written = file.close();
  if (written && durable) {
    // A new file's name is stored in its folder, so syncing the file alone would not make the name
    // last through a crash.
    std::string dir = parent_path(path);
    if (dir.empty()) dir = "/";
    written = sync_directory(dir);
  }
  if (!written) {
    // The file is ours (O_EXCL made it): take the partial file away again.
    file = File();
    sys_unlink(path);
    return written;
  }
  return {};
}

std::string fresh_temp_name(std::string_view prefix) {
  // Makes names unique within the process, so atomicity is enough and no memory order is needed.
  // Process 1234 gets "0000001234-0000000000" after the prefix on its first call. Ten digits hold
  // any 32-bit value, so the length is fixed.
  static std::atomic<std::uint32_t> counter{0};
  return fmt::format("{}{:010}-{:010}", prefix, static_cast<std::uint32_t>(::getpid()),
                     counter.fetch_add(1, std::memory_order_relaxed));
}

std::optional<pid_t> fresh_temp_owner(std::string_view file_name, std::string_view prefix) {
  // prefix, 10 digits, '-', 10 digits
  if (file_name.size() != prefix.size() + 21 || file_name.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  // For "0000001234-0000000007" the digits before the dash give 1234; those after it only have to
  // be digits.
  const std::string_view rest = file_name.substr(prefix.size());
  if (rest[10] != '-') return std::nullopt;
  std::uint64_t pid = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i == 10) continue;
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    if (i < 10) pid = pid * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  }
  // Ten digits can exceed what a process id holds, and 0 names no process, so both are turned away
  // before the cast.
  if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Writes a temporary file, syncs it and renames it over `path`, so a reader finds the old contents
// or the complete new ones. The temporary file has to be on the same file system, or the rename
// fails with EXDEV. On success failed_step is left as it was, and also when `path` itself holds a
// NUL.
FsStatus write_file_atomic(const std::string& path, std::string_view contents,
                           const AtomicWriteOptions& options) {
  RETURN_IF_ERROR(refuse_nul("write", path));
  // An explicit temp_path wins over the prefix. Without either, the name is `path` with ".tmp"
  // added.
  const bool fresh = options.temp_path.empty() && !options.fresh_temp_prefix.empty();
  auto temp_name = [&] {
    if (!fresh) return options.temp_path.empty() ? path + ".tmp" : options.temp_path;
    const std::string dir = parent_path(path);
    return join_path(dir.empty() ? "/" : dir, fresh_temp_name(options.fresh_temp_prefix));
  };
  std::string temp = temp_name();
  auto failed = [&](AtomicWriteStep step) {
    if (options.failed_step != nullptr) *options.failed_step = step;
  };
  if (auto refused = refuse_nul("create", temp); !refused) {
    failed(AtomicWriteStep::CreateTemp);
    return refused;
  }
  // A fixed name left behind by an interrupted write would make O_EXCL fail each time. A fresh
  // name is not unlinked, since a file found there is passed over instead.
  if (options.replace_stale_temp && !fresh) sys_unlink(temp);
  auto created = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
  // A fresh name that is taken (left by an earlier process of the same id)
  // is passed over for the next one.
  for (int attempt = 0;
       fresh && !created && created.error().kind() == ErrorKind::Exists && attempt < 16;
       ++attempt) {
    temp = temp_name();
    created = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, options.mode);
  }
  if (!created) {
    failed(AtomicWriteStep::CreateTemp);
    return tl::unexpected(std::move(created).error());
  }
  File file = std::move(*created);
  FsStatus status = file.write_all(contents);
  if (!status) failed(AtomicWriteStep::Write);
  // Synced before the rename; otherwise a crash could leave `path` naming a file whose data never
  // reached the disk. Only the first failing step is recorded, as the later ones are skipped.
  if (status && !(status = file.sync())) failed(AtomicWriteStep::Sync);
  if (status && !(status = file.close())) failed(AtomicWriteStep::Close);
  if (status && !(status = rename_replace(temp, path))) failed(AtomicWriteStep::Rename);
  if (!status) {
    // The target has not been replaced at this point, so removing the temporary file restores the
    // former state.
    file = File();
    sys_unlink(temp);
    return status;
  }
  // Makes the rename itself durable. If this fails, the error is returned although `path` already
  // has the new contents.
  if (options.sync_directory) {
    std::string dir = parent_path(path);
    if (dir.empty()) dir = "/";
    if (auto synced = sync_directory(dir); !synced) {
      failed(AtomicWriteStep::SyncDirectory);
      return synced;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Renames, removal, directories, metadata

namespace {

tl::unexpected<FsError> rename_error(const std::string& from, const std::string& to, int err) {
  return tl::unexpected<FsError>(
      FsError(fmt::format("rename {} to {}: {}", from, to, std::strerror(err)), err));
}

// The last resort where neither RENAME_NOREPLACE nor hard links work: check
// the target, then rename. Only an empty directory can be replaced if
// another process creates the target in between.
FsStatus checked_rename(const std::string& from, const std::string& to) {
  struct stat st {};
  // lstat and not stat, so that a link leading nowhere still counts as a taken name.
  if (sys_lstat(to, &st) == 0) return rename_error(from, to, EEXIST);
  if (errno != ENOENT) return rename_error(from, to, errno);
  if (sys_rename(from, to) != 0) return rename_error(from, to, errno);
  return {};
}

}  // namespace

FsStatus rename_noreplace(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(refuse_nul("rename", from, to));
  if (sys_renameat2(from, to, RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These two say that the kernel or file system may lack the flag. Any other error, such as
  // EEXIST for a taken target, is final.
  if (err != EINVAL && err != ENOSYS) return rename_error(from, to, err);

  // RENAME_NOREPLACE is not supported here (or the rename itself is invalid,
  // which the fallbacks report again).
  struct stat st {};
  if (sys_lstat(from, &st) != 0) return rename_error(from, to, errno);
  if (S_ISDIR(st.st_mode)) return checked_rename(from, to);

  // link(2) fails with EEXIST if `to` is taken, which gives the same guarantee without the flag.
  // Until the unlink below the file has both names. Folders cannot be hard-linked, so they were
  // sent to checked_rename above.
  if (sys_link(from, to) != 0) {
    const int link_err = errno;
    if (link_err == EPERM || link_err == ENOTSUP || link_err == EOPNOTSUPP || link_err == EMLINK)
      return checked_rename(from, to);
    return rename_error(from, to, link_err);
  }
  if (sys_unlink(from) != 0) {
    // Saved first, because the unlink that undoes the link may change errno.
    const int unlink_err = errno;
    // Leave the file under its old name only, as before the call.
    sys_unlink(to);
    return rename_error(from, to, unlink_err);
  }
  return {};
}

FsStatus hard_link(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(refuse_nul("link", from, to));
  if (sys_link(from, to) != 0) {
    const int err = errno;
    return tl::unexpected<FsError>(
        FsError(fmt::format("link {} to {}: {}", from, to, std::strerror(err)), err));
  }
  return {};
}

FsStatus rename_replace(const std::string& from, const std::string& to) {
  RETURN_IF_ERROR(refuse_nul("rename", from, to));
  if (sys_rename(from, to) != 0) return rename_error(from, to, errno);
  return {};
}

FsStatus remove_file(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("remove", path));
  if (sys_unlink(path) != 0) return make_os_error("remove", path, errno);
  return {};
}

FsStatus remove_directory(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("remove directory", path));
  if (sys_rmdir(path) != 0) return make_os_error("remove directory", path, errno);
  return {};
}

FsStatus create_directory(const std::string& path, mode_t mode) {
  RETURN_IF_ERROR(refuse_nul("create directory", path));
  if (sys_mkdir(path, mode) != 0) return make_os_error("create directory", path, errno);
  return {};
}

namespace {

// mkdir of the first `count` components; when the folder above is missing
// (ENOENT) or not a folder (ENOTDIR), that one is made (or named in the
// error) first, and the mkdir tried again.
FsStatus create_prefix(const std::vector<std::string_view>& parts, std::size_t count, mode_t mode) {
  const std::string prefix = join_components(parts, count);
  int err = sys_mkdir(prefix, mode) == 0 ? 0 : errno;
  // Works upwards only as far as needed: for "/a/b/c" with just "/a" present, the first mkdir
  // fails, "/a/b" is made, and the second try succeeds. If "/f" is a file, "/f/x" fails with
  // ENOTDIR, and the inner call returns the error naming "/f".
  if ((err == ENOENT || err == ENOTDIR) && count > 1) {
    RETURN_IF_ERROR(create_prefix(parts, count - 1, mode));
    err = sys_mkdir(prefix, mode) == 0 ? 0 : errno;
  }
  if (err == 0) return {};
  if (err != EEXIST) return make_os_error("create directory", prefix, err);
  struct stat st {};
  // An existing folder is success, also when another process made it a moment ago. stat follows
  // links, so a link to a folder will do; anything else is reported as ENOTDIR.
  if (sys_stat(prefix, &st) != 0) return make_os_error("create directory", prefix, errno);
  if (!S_ISDIR(st.st_mode)) return make_os_error("create directory", prefix, ENOTDIR);
  return {};
}

}  // namespace

FsStatus create_directories(const std::string& path, mode_t mode) {
  RETURN_IF_ERROR(refuse_nul("create directory", path));
  const std::vector<std::string_view> parts = path_components(path);
  // "" and "." name the current folder, so nothing has to be made.
  if (parts.empty()) return {};
  return create_prefix(parts, parts.size(), mode);
}

FsResult<struct stat> stat_path(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("stat", path));
  struct stat st {};
  if (sys_stat(path, &st) != 0) return make_os_error("stat", path, errno);
  return st;
}

FsResult<struct stat> lstat_path(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("stat", path));
  struct stat st {};
  if (sys_lstat(path, &st) != 0) return make_os_error("stat", path, errno);
  return st;
}

// Looks `name` up in the folder open as dir_fd, without following a link; `path` appears in
// messages and is what faults match.
FsResult<struct stat> lstat_at(int dir_fd, const std::string& name, const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("stat", path));
  RETURN_IF_ERROR(refuse_nul("stat", name));
  struct stat st {};
  if (sys_fstatat(dir_fd, name, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return make_os_error("stat", path, errno);
  return st;
}

namespace {

FsResult<bool> found(const FsResult<struct stat>& st) {
  if (st) return true;
  // ENOENT and ENOTDIR prove that nothing is there. Other failures, such as a folder that may not
  // be searched, leave the question open and stay errors.
  if (st.error().means_absent()) return false;
  return tl::unexpected(st.error());
}

}  // namespace

// Follows links, so a link leading nowhere gives false here and true in exists_no_follow.
FsResult<bool> exists(const std::string& path) { return found(stat_path(path)); }

FsResult<bool> exists_no_follow(const std::string& path) { return found(lstat_path(path)); }

FsResult<std::string> read_link(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("read link", path));
  return link_text(path, "read link", path);
}

FsStatus create_symlink(const std::string& target, const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("create link", path, target));
  // The target is stored as text and need not exist.
  if (sys_symlink(target, path) != 0) {
    return make_os_error("create link", path, errno);
  }
  return {};
}

Directory::~Directory() {
  if (dir_ != nullptr) syscalls().closedir(dir_);
}

Directory::Directory(Directory&& other) noexcept : dir_(other.dir_), path_(std::move(other.path_)) {
  other.dir_ = nullptr;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) syscalls().closedir(dir_);
    dir_ = other.dir_;
    path_ = std::move(other.path_);
    other.dir_ = nullptr;
  }
  return *this;
}

FsResult<std::optional<std::string_view>> Directory::next_name() {
  while (true) {
    // readdir returns nullptr both at the end and on failure, and only errno tells them apart, so
    // it has to be cleared before each call.
    errno = 0;
    struct dirent* entry = sys_readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return make_os_error("read directory", path_, errno);
      return std::optional<std::string_view>();
    }
    // Points into the stream's own entry, which the next read may overwrite; next() returns a copy
    // for callers who keep the name.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<std::string_view>(name);
  }
}

FsResult<std::optional<std::string>> Directory::next() {
  auto name = next_name();
  if (!name) return tl::make_unexpected(std::move(name).error());
  if (!*name) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**name));
}

// The descriptor still belongs to the stream, so the caller must not close it. Gives -1 after a
// move.
int Directory::fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

FsResult<Directory> open_directory(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("open directory", path));
  DIR* dir = sys_opendir(path);
  if (dir == nullptr) return make_os_error("open directory", path, errno);
  return Directory(dir, path);
}

FsStatus sync_directory(const std::string& path) {
  RETURN_IF_ERROR(refuse_nul("open directory", path));
  const int fd = sys_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return make_os_error("open directory", path, errno);
  // Takes over the descriptor, so the error return below closes it too.
  File dir(fd, path);
  while (sys_fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return make_os_error("fsync directory", path, errno);
  }
  return dir.close();
}

FsResult<std::string> make_temp_directory(const std::string& path_template) {
  RETURN_IF_ERROR(refuse_nul("create temporary directory", path_template));
  // mkdtemp writes the name over the trailing XXXXXX, so it works on a copy and a failure can
  // still name the template.
  std::string buffer = path_template;
  if (sys_mkdtemp(buffer) == nullptr)
    return make_os_error("create temporary directory", path_template, errno);
  return buffer;
}

namespace {

FsStatus remove_folder_contents(int fd, const std::string& path, std::string_view last,
                                dev_t device);

// Removes the entry `name` of the folder open as `dir_fd`: a file or a link
// is unlinked; only a real folder on `device` is entered.
FsStatus remove_entry_at(int dir_fd, const std::string& parent, const std::string& name,
                         dev_t device) {
  const std::string path = join_path(parent, name);
  // Tried on every entry without asking its type first: unlinkat without AT_REMOVEDIR removes
  // files and links, and on Linux answers EISDIR for a folder. An entry that is already gone
  // counts as removed.
  if (sys_unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR) return make_os_error("remove", path, errno);
  // O_NOFOLLOW makes this fail if the folder has been swapped for a link since, so the removal
  // cannot wander out of the tree.
  const int fd = sys_openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return make_os_error("open directory", path, errno);
  struct stat st {};
  if (sys_fstat(fd, &st) != 0) {
    // Saved before close, which may change errno. No File owns the descriptor yet, so each return
    // up to the hand-over closes it by hand.
    const int err = errno;
    syscalls().close(fd);
    return make_os_error("stat", path, err);
  }
  if (st.st_dev != device) {
    // A mount point: what is mounted there is not part of this tree.
    syscalls().close(fd);
    return tl::unexpected<FsError>(
        FsError(fmt::format("remove {}: folder is on another file system", path), EXDEV));
  }
  // Has closed fd by the time it returns. The empty `last` confines the special order to the top
  // folder.
  RETURN_IF_ERROR(remove_folder_contents(fd, path, {}, device));
  if (sys_unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return make_os_error("remove directory", path, errno);
  return {};
}

// Removes everything inside the folder open as `fd` (which this takes over).
FsStatus remove_folder_contents(int fd, const std::string& path, std::string_view last,
                                dev_t device) {
  DIR* dir = sys_fdopendir(fd);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor with the caller, so it is closed here to keep the
    // promise of taking it over.
    const int err = errno;
    syscalls().close(fd);
    return make_os_error("open directory", path, err);
  }
  Directory listing(dir, path);
  // All names are read before the first removal, because POSIX leaves open what readdir returns
  // for entries removed during a listing.
  std::vector<std::string> names;
  while (true) {
    auto name = listing.next();
    if (!name) return tl::unexpected(std::move(name).error());
    if (!*name) break;
    names.push_back(std::move(**name));
  }
  if (!last.empty()) {
    // Moves `last` to the end and keeps the others in order: a, m, b with `last` = m becomes a, b,
    // m. If an earlier removal fails, that entry is therefore still there.
    std::stable_partition(names.begin(), names.end(),
                          [&](const std::string& n) { return n != last; });
  }
  // The descriptor stays valid because `listing` keeps the stream open through the loop. The first
  // failure stops it and leaves the remaining entries in place.
  for (const std::string& name : names)
    RETURN_IF_ERROR(remove_entry_at(::dirfd(dir), path, name, device));
  return {};
}

}  // namespace

// A missing path is success, here and at the later steps, so a tree that something else is
// removing meanwhile causes no error. A link is unlinked and never followed. After a failure, part
// of the tree may already be gone.
FsStatus remove_tree(const std::string& path, std::string_view top_level_last) {
  RETURN_IF_ERROR(refuse_nul("remove", path));
  struct stat st {};
  if (sys_lstat(path, &st) != 0) {
    if (errno == ENOENT) return {};
    return make_os_error("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (sys_unlink(path) != 0 && errno != ENOENT) return make_os_error("remove", path, errno);
    return {};
  }
  const int fd = sys_open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) {
      // Swapped for a link or a file since the lstat: remove that entry only.
      if (sys_unlink(path) != 0 && errno != ENOENT) return make_os_error("remove", path, errno);
      return {};
    }
    return make_os_error("open directory", path, errno);
  }
  // The device found by lstat bounds the descent: a folder on another file system stops the
  // removal with EXDEV. The descriptor is closed by this call whether it succeeds or not.
  RETURN_IF_ERROR(remove_folder_contents(fd, path, top_level_last, st.st_dev));
  // Works only on an empty folder, so an entry added during the removal makes this fail and is not
  // lost.
  if (sys_rmdir(path) != 0 && errno != ENOENT)
    return make_os_error("remove directory", path, errno);
  return {};
}

}  // namespace quillery::fs
