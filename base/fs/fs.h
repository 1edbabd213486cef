// Path comparison and the file operations that must never lose or half-write
// a file: exclusive creation, atomic replacement, renames that never replace
// an existing target, and the real path of an open descriptor.
//
// Every system call made here goes through one table (`Syscalls`), so tests
// can make any of them fail with a chosen errno (`ScopedSyscallFault`); CI
// runs as root, where permission bits stop nothing.
//
// Errors: operations return `FsResult<T>` / `FsStatus`, whose error type
// `FsError` is a `quillery::Error` (same message and context chain) that also
// carries the errno of the failing call (`os_errno()`, 0 when the failure was
// not a system call's) and its broad `kind()`. An `FsResult<T>` converts
// implicitly to `Result<T>`, so RETURN_IF_ERROR / ASSIGN_OR_RETURN work
// unchanged in functions returning `Result`; `fs::context(...)` adds a phrase
// and keeps the errno. Root messages read "<operation> <path>: <OS reason>",
// for example "create /x/settings.json.tmp: File exists".
//
// A path holding a NUL byte is refused by every function here that takes a
// path (the temporary of an atomic write included), before any system call:
// C calls would cut it at the NUL and act on another file. The error reads
// "<operation> <path>: path holds a NUL byte", the NUL shown as "\0", with
// errno EINVAL. The seam's own path-taking calls refuse such a path too.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error/error.h"

namespace quillery::fs {

// ---------------------------------------------------------------------------
// Errors

// The broad cause of a failure, derived from its errno.
enum class ErrorKind {
  Other,
  NotFound,     // ENOENT
  Exists,       // EEXIST (also ENOTEMPTY from a directory rename)
  CrossDevice,  // EXDEV: the two paths lie on different file systems
  TooLarge,     // EFBIG: a read ran over its size cap
};

class FsError : public Error {
 public:
  FsError() = default;
  FsError(std::string message, int os_errno) : Error(std::move(message)), os_errno_(os_errno) {}

  // The errno of the system call that failed; 0 when none did.
  int os_errno() const { return os_errno_; }
  ErrorKind kind() const;
  // True when the call found nothing at the path (ENOENT, or ENOTDIR: a
  // component on the way is not a folder). Every other failure, EIO or
  // EACCES say, leaves open what is there and is no proof of absence.
  bool means_absent() const;

 private:
  int os_errno_ = 0;
};

template <typename T>
using FsResult = tl::expected<T, FsError>;
using FsStatus = FsResult<void>;

// The error "<operation> <path>: <strerror(err)>" with that errno.
tl::unexpected<FsError> make_os_error(std::string_view operation, std::string_view path, int err);

// Adds a context phrase to the error of an FsResult, keeping its errno.
template <typename T>
[[nodiscard]] FsResult<T> context(FsResult<T> result, std::string_view phrase) {
  if (!result) result.error().add_context(std::string(phrase));
  return result;
}

// ---------------------------------------------------------------------------
// Paths, compared component by component.
//
// A path is split at '/'; empty components (doubled or trailing separators)
// and "." components are dropped, so "/a//b/./c/" and "/a/b/c" are the same
// path. A leading '/' makes the path absolute, and an absolute path never
// equals a relative one. ".." is NOT resolved lexically (that would be wrong
// across symlinks): it is an ordinary component, so "/a/b/.." and "/a" are
// different paths and is_within("/a", "/a/../b") is true. Callers that must
// refuse escapes check for ".." components (has_dot_dot) or resolve the path
// on disk first. Nothing here touches the disk.

// The components of `path` after dropping empty and "." components; an
// absolute path's first component is "/".
std::vector<std::string_view> path_components(std::string_view path);

// The canonical spelling: components joined with '/', "/" for the root and
// "." for an empty relative path.
std::string normalize_path(std::string_view path);

// True when both paths have the same components.
bool paths_equal(std::string_view a, std::string_view b);

// A total order consistent with paths_equal: component-wise, bytewise within
// a component, a prefix before its extensions ("/a" < "/a/b" < "/a-b").
std::strong_ordering compare_paths(std::string_view a, std::string_view b);

// True when `path` lies at or below `root`: the components of `root` are a
// prefix of those of `path`. "/a/bc" is not within "/a/b".
bool is_within(std::string_view root, std::string_view path);

// True when some component of `path` is "..".
bool has_dot_dot(std::string_view path);

// `base` joined with `name` by one '/' (just `name` when it is absolute or
// `base` is empty). Spelling is kept; nothing is normalised.
std::string join_path(std::string_view base, std::string_view name);

// The final component ("c" for "/a/b/c/"), empty for "/" and "".
std::string file_name(std::string_view path);

// Everything before the final component, normalised ("/a/b" for "/a/b/c",
// "/" for "/a", "." for "a", "" for "/" and "" for "").
std::string parent_path(std::string_view path);

// ---------------------------------------------------------------------------
// The system call seam.

// The calls this module makes. The default table holds the C library's
// functions; tests replace the table (ScopedSyscalls) or fail single calls
// (ScopedSyscallFault).
struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*rename)(const char* from, const char* to);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*fchmod)(int fd, mode_t mode);
  char* (*mkdtemp)(char* path_template);
  int (*openat)(int dir_fd, const char* name, int flags, mode_t mode);
  int (*unlinkat)(int dir_fd, const char* name, int flags);
  DIR* (*fdopendir)(int fd);
  int (*symlink)(const char* target, const char* path);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*fstatat)(int dir_fd, const char* name, struct stat* st, int flags);
};

// Names one entry of the table, for fault injection.
enum class Op {
  Open,
  Read,
  Write,
  Fsync,
  Close,
  Fstat,
  Stat,
  Lstat,
  Rename,
  Renameat2,
  Link,
  Unlink,
  Rmdir,
  Mkdir,
  Readlink,
  Opendir,
  Readdir,
  Fchmod,
  Mkdtemp,
  Openat,
  Unlinkat,
  Fdopendir,
  Symlink,
  Futimens,
  // fstatat(2) of a name in an open folder (lstat_at) is counted and failed
  // as an Lstat: it is one, minus the walk of the folder's path.
  // Not an operation: the number of them, for code that goes through every
  // one (the fault campaigns' table is checked that way). Keep it last.
  Count,
};

// The C library's functions.
const Syscalls& default_syscalls();
// The table in force for the process.
const Syscalls& syscalls();

// Replaces the process-wide table for the guard's lifetime (tests only; not
// to be nested across threads).
class ScopedSyscalls {
 public:
  explicit ScopedSyscalls(const Syscalls& table);
  ~ScopedSyscalls();
  ScopedSyscalls(const ScopedSyscalls&) = delete;
  ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

 private:
  const Syscalls* previous_;
  Syscalls table_;
};

// While alive, makes the `nth` call (1 = the next one) of `op` made through
// this module fail with `err`, and, when `times` is above one, that many
// calls in a row from there (a negative `times` fails every call from the
// nth on). With `path_contains` set, only calls whose (first) path contains
// that text are counted; calls on descriptors count only without it.
// Guards may be nested: every guard whose operation and path match counts
// the call, and the innermost one that fails it gives the errno.
class ScopedSyscallFault {
 public:
  ScopedSyscallFault(Op op, int err, int nth = 1, int times = 1, std::string path_contains = {});
  ~ScopedSyscallFault();
  ScopedSyscallFault(const ScopedSyscallFault&) = delete;
  ScopedSyscallFault& operator=(const ScopedSyscallFault&) = delete;

  // How many calls of the operation this guard has seen, and how many it failed.
  int calls_seen() const;
  int calls_failed() const;

 private:
  int id_;
};

// ---------------------------------------------------------------------------
// Open files.

// An open descriptor, closed on destruction (errors of that close are lost:
// call close() to see them).
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the file was opened by (for messages).
  const std::string& path() const { return path_; }

  // Writes every byte, retrying short writes and EINTR. "write <path>: ...".
  [[nodiscard]] FsStatus write_all(std::string_view data);
  // Reads up to `size` bytes (0 at the end of the file), retrying EINTR.
  // "read <path>: ...".
  [[nodiscard]] FsResult<std::size_t> read_some(void* buf, std::size_t size);
  // fstat(2). "stat <path>: ...".
  [[nodiscard]] FsResult<struct stat> stat() const;
  // fchmod(2): sets the permission bits. "chmod <path>: ...".
  [[nodiscard]] FsStatus set_mode(mode_t mode);
  // futimens(2): sets the access and modification times (a copy keeps its
  // source's). "set times <path>: ...".
  [[nodiscard]] FsStatus set_times(const struct timespec& accessed,
                                   const struct timespec& modified);
  // Reads to the end; more than `max_bytes` fails with EFBIG
  // ("read <path>: file is larger than N bytes").
  [[nodiscard]] FsResult<std::string> read_all(std::size_t max_bytes);
  // fsync(2), retried while interrupted. "fsync <path>: ...".
  [[nodiscard]] FsStatus sync();
  // Closes the descriptor and reports the result. "close <path>: ...".
  [[nodiscard]] FsStatus close();
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_ = -1;
  std::string path_;
};

// open(2) with O_CLOEXEC added. Failure: "open <path>: ..." — or "create
// <path>: ..." when `flags` hold O_CREAT.
[[nodiscard]] FsResult<File> open_file(const std::string& path, int flags, mode_t mode = 0666);

// openat(2) of `name` in the folder open as `dir_fd`, with O_CLOEXEC added:
// the kernel walks one name instead of a whole path. `path` is the file's
// full path, kept for messages ("open <path>: ..."). Faults injected for
// Op::Openat see `name`.
[[nodiscard]] FsResult<File> open_file_at(int dir_fd, const std::string& name, std::string path,
                                          int flags);

// Creates a file that did not exist: O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, so
// an existing file, directory or symlink (dangling or not) makes it fail
// with EEXIST and nothing is followed. "create <path>: File exists".
[[nodiscard]] FsResult<File> create_new_file(const std::string& path, mode_t mode = 0666);

// The path an open descriptor refers to now, following renames of the file
// (readlink of /proc/self/fd/N). A file that has been deleted fails with
// ENOENT ("real path of descriptor N: file was deleted").
[[nodiscard]] FsResult<std::string> fd_path(int fd);

// ---------------------------------------------------------------------------
// Whole-file helpers.

// Reads a whole file, following symlinks; over `max_bytes` fails with EFBIG.
// A missing file fails with kind NotFound; a directory with EISDIR.
[[nodiscard]] FsResult<std::string> read_file(const std::string& path, std::size_t max_bytes);

// Whether a write waits until its data and its folder entry are on the
// storage device (fsync of the file before it is closed, then of its folder).
enum class Durability { Buffered, Durable };

// Creates `path` as a new file (see create_new_file) and writes `contents`.
// When the write, the flush (durable writes) or the close fails the new file
// is removed again, so no half-written file is left; an existing file is
// never touched. A durable write whose folder flush fails removes the file
// too and reports the failure.
[[nodiscard]] FsStatus write_new_file(const std::string& path, std::string_view contents,
                                      mode_t mode = 0666,
                                      Durability durability = Durability::Buffered);

// The step of write_file_atomic that failed.
enum class AtomicWriteStep { CreateTemp, Write, Sync, Close, Rename, SyncDirectory };

struct AtomicWriteOptions {
  // Permission bits of the new file (0600 for files holding settings).
  mode_t mode = 0644;
  // The temporary sibling; empty means "<path>.tmp", or a fresh name when
  // `fresh_temp_prefix` is set.
  std::string temp_path{};
  // When set (and `temp_path` is empty), the temporary is a fresh sibling
  // named by fresh_temp_name(prefix), created exclusively; a name that is
  // taken is skipped for the next one. Writers that may run in two
  // processes at once use it, so neither can remove or rename the other's
  // half-written temporary.
  std::string fresh_temp_prefix{};
  // fsync the directory after the rename, so the rename itself is durable.
  bool sync_directory = true;
  // Remove a temporary of that name left behind by a crash before creating
  // it anew (for writers whose temporary name is fixed and their own).
  bool replace_stale_temp = false;
  // When set, receives the step that failed.
  AtomicWriteStep* failed_step = nullptr;
};

// A fresh temporary name: `prefix` then "{pid:010}-{n:010}", the process id
// and a counter of the names this process made. Its length depends only on
// the prefix.
std::string fresh_temp_name(std::string_view prefix);

// The process whose fresh_temp_name(prefix) `file_name` is; none when it is
// not such a name.
std::optional<pid_t> fresh_temp_owner(std::string_view file_name, std::string_view prefix);

// Replaces the contents of `path` in one step: creates the temporary sibling
// exclusively (O_EXCL|O_NOFOLLOW: a leftover temporary makes the call fail
// with "create <tmp>: File exists" rather than being reused, unless
// `replace_stale_temp` removes it first), writes,
// fsyncs, renames it over `path`, then fsyncs the directory. On any failure
// before the rename completes the temporary is removed and `path` keeps its
// old contents. A failure of the final directory fsync is reported, but the
// new contents are then already in place.
[[nodiscard]] FsStatus write_file_atomic(const std::string& path, std::string_view contents,
                                         const AtomicWriteOptions& options = {});

// ---------------------------------------------------------------------------
// Renames, removal, directories, metadata.

// Renames `from` to `to` unless `to` exists: renameat2(RENAME_NOREPLACE).
// An existing target fails with kind Exists (and stays as it was); another
// file system with kind CrossDevice (EXDEV), which callers answer by copying.
// Where the file system does not support RENAME_NOREPLACE (EINVAL), a file
// is moved by link() then unlink() of the old name (link refuses an existing
// target); where hard links are unsupported too, and for directories, the
// target is checked with lstat and then renamed — not atomic against another
// process creating the target in between, but rename(2) can then only
// replace an empty directory, never a file. Messages read
// "rename <from> to <to>: <reason>".
[[nodiscard]] FsStatus rename_noreplace(const std::string& from, const std::string& to);

// link(2): `to` becomes a second name of the file at `from`; an existing
// `to` fails with kind Exists, another file system with kind CrossDevice.
// Messages read "link <from> to <to>: <reason>".
[[nodiscard]] FsStatus hard_link(const std::string& from, const std::string& to);

// rename(2): replaces an existing target in one step.
[[nodiscard]] FsStatus rename_replace(const std::string& from, const std::string& to);

// unlink(2). "remove <path>: ...".
[[nodiscard]] FsStatus remove_file(const std::string& path);
// rmdir(2). "remove directory <path>: ...".
[[nodiscard]] FsStatus remove_directory(const std::string& path);

// mkdir(2) of one directory. "create directory <path>: ...".
[[nodiscard]] FsStatus create_directory(const std::string& path, mode_t mode = 0777);
// Creates `path` and its missing parents; an existing directory is fine.
// The leaf is tried first and parents are looked at only while they are
// missing, so an existing folder costs one mkdir (and one stat), whatever
// the state of folders further up.
[[nodiscard]] FsStatus create_directories(const std::string& path, mode_t mode = 0777);

// stat(2) / lstat(2). "stat <path>: ...".
[[nodiscard]] FsResult<struct stat> stat_path(const std::string& path);
[[nodiscard]] FsResult<struct stat> lstat_path(const std::string& path);
// lstat of `name` in the folder open as `dir_fd` (fstatat(2) with
// AT_SYMLINK_NOFOLLOW): the kernel looks up one name instead of a whole
// path. `path` is the entry's full path, kept for messages ("stat <path>:
// ...") and the one faults injected for Op::Lstat see.
[[nodiscard]] FsResult<struct stat> lstat_at(int dir_fd, const std::string& name,
                                             const std::string& path);

// Whether anything is at `path`, following links (exists) or not
// (exists_no_follow, so a dangling link counts). False only when the status
// call says nothing is there (FsError::means_absent); any other failure is
// the error, "stat <path>: ...".
[[nodiscard]] FsResult<bool> exists(const std::string& path);
[[nodiscard]] FsResult<bool> exists_no_follow(const std::string& path);

// readlink(2): the target a symbolic link holds. "read link <path>: ...".
[[nodiscard]] FsResult<std::string> read_link(const std::string& path);
// symlink(2): creates the link `path` holding `target`; an existing `path`
// fails with kind Exists. "create link <path>: ...".
[[nodiscard]] FsStatus create_symlink(const std::string& target, const std::string& path);

// An open directory listing, closed on destruction.
class Directory {
 public:
  Directory() = default;
  Directory(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The next entry's name ("." and ".." are skipped), none at the end, or
  // "read directory <path>: ..." when the listing fails.
  [[nodiscard]] FsResult<std::optional<std::string>> next();
  // The same as a view into the listing's own buffer, valid until the next
  // call: a long listing read this way copies no name it does not keep.
  [[nodiscard]] FsResult<std::optional<std::string_view>> next_name();
  // The listing's own descriptor (for lstat_at and open_file_at of its
  // entries), -1 when none is open; it stays owned by the listing.
  int fd() const;

 private:
  DIR* dir_ = nullptr;
  std::string path_;
};

// opendir(3). "open directory <path>: ..." (kind NotFound when missing).
[[nodiscard]] FsResult<Directory> open_directory(const std::string& path);

// mkdtemp(3): creates a fresh directory, mode 0700, from a template ending
// in "XXXXXX"; returns its path. "create temporary directory <template>: ...".
[[nodiscard]] FsResult<std::string> make_temp_directory(const std::string& path_template);

// Removes `path` and everything below it without following any symbolic
// link: a link (at `path` or inside) loses only the link itself, whatever it
// points to. Folders are walked through descriptors (openat, fdopendir,
// unlinkat), so a folder swapped for a link half-way is not entered. Inside
// the top folder, the entry named `top_level_last` (when given) is removed
// after every other one, so a removal that fails half-way keeps it. A path
// that does not exist is success. A folder below `path` on another file
// system than `path` itself (a mount point) is not entered: it fails with
// "remove <folder>: folder is on another file system" (EXDEV), and what is
// mounted there stays. Stops at the first failure ("remove <path>: ...",
// "open directory <path>: ...").
[[nodiscard]] FsStatus remove_tree(const std::string& path, std::string_view top_level_last = {});

// fsync of a directory (opened O_RDONLY|O_DIRECTORY), so entries created or
// renamed in it are durable.
[[nodiscard]] FsStatus sync_directory(const std::string& path);

}  // namespace quillery::fs
