#include "app/organise/file_ops/moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/process/process.h"
#include "base/text/text.h"

namespace quillery::file_ops {

namespace {

std::string shown(const std::string& path) { return text::lossy_utf8(path); }

// The OS error's own text ("File exists"), or the message when no system
// call failed.
std::string reason_of(const fs::FsError& error) {
  if (error.os_errno() != 0) return std::strerror(error.os_errno());
  return error.message();
}

// "This file system cannot do that": the next way is tried.
bool unsupported_errno(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// EPERM is also how Linux reports a file system without hard links.
bool link_unsupported_errno(int err) { return unsupported_errno(err) || err == EPERM; }

// ---------------------------------------------------------------------------
// The copy-progress slot and the lock that lets one progress-reporting move
// run at a time. Lock order: operation before slot.

std::mutex& progress_operation_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& progress_slot_mutex() {
  static std::mutex m;
  return m;
}

SharedCopyProgress& progress_slot() {
  static SharedCopyProgress slot;
  return slot;
}

SharedCopyProgress current_progress() {
  std::lock_guard lock(progress_slot_mutex());
  return progress_slot();
}

void set_progress(SharedCopyProgress progress) {
  SharedCopyProgress old;
  {
    std::lock_guard lock(progress_slot_mutex());
    old = std::exchange(progress_slot(), std::move(progress));
  }
  // `old` is released here, outside the lock.
}

class Reset {
 public:
  Reset() = default;
  ~Reset() { set_progress(nullptr); }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
};

// ---------------------------------------------------------------------------
// The checked copy across volumes.

enum class CopyStage {
  OpenSource,    // the source could not be opened or its status read
  Exists,        // something is at the destination
  CreateTarget,  // the destination could not be checked or the copy created
  Stream,        // reading, writing, syncing, checking or placing the copy failed
};

struct CopyFailure {
  CopyStage stage;
  fs::FsError error;
  // When the half-made copy could not be taken away again:
  // "; the copy {path} could not be removed: {reason}".
  std::string leftover;
};

using CopyResult = tl::expected<void, CopyFailure>;

tl::unexpected<CopyFailure> copy_failure(CopyStage stage, fs::FsError error,
                                         std::string leftover = {}) {
  return tl::unexpected<CopyFailure>(CopyFailure{stage, std::move(error), std::move(leftover)});
}

// The whole story of an error, paths in their display form.
std::string story(const Error& error) { return shown(error.chain()); }

// Removes `path` (a copy or a second name of ours); the note for the
// message when that fails, so the state left is never hidden.
std::string remove_again(const std::string& path, std::string_view what = "copy") {
  auto removed = fs::remove_file(path);
  if (removed || removed.error().means_absent()) return {};
  return fmt::format("; the {} {} could not be removed: {}", what, shown(path),
                     story(removed.error()));
}

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};

// The page size, which the copy chunk is a multiple of.
std::size_t copy_buffer_alignment() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return kCopyChunkBytes % size == 0 ? size : alignof(std::max_align_t);
}

// A fresh hidden sibling of `to`, created exclusively.
fs::FsResult<fs::File> create_copy_sibling(const std::string& to, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = fs::parent_path(to);
  for (int attempt = 0;; ++attempt) {
    temp = fs::join_path(dir.empty() ? "." : dir,
                         copy_temporary_name(::getpid(), process::own_start(),
                                             counter.fetch_add(1, std::memory_order_relaxed)));
    auto file = fs::create_new_file(temp, 0600);
    if (file || file.error().kind() != fs::ErrorKind::Exists || attempt >= 16) return file;
  }
}

// Copies `from` to a new file at `to` (see the header): contents, permission
// bits and times, reporting each chunk to the installed progress callback
// when `report_progress` holds.
CopyResult checked_copy(const std::string& from, const std::string& to, bool report_progress) {
  auto source = fs::open_file(from, O_RDONLY);
  if (!source) return copy_failure(CopyStage::OpenSource, std::move(source).error());
  // Without the source's status there is no mode to keep (a private file
  // would come out readable by all) and no size to check the copy against.
  auto info = source->stat();
  if (!info) return copy_failure(CopyStage::OpenSource, std::move(info).error());
  const std::uint64_t total = static_cast<std::uint64_t>(info->st_size);
  const mode_t mode = info->st_mode & 07777;

  // Refuse early rather than copy a whole video for nothing; the exclusive
  // rename below refuses again if something appears meanwhile.
  if (auto there = fs::lstat_path(to); there) {
    return copy_failure(CopyStage::Exists, fs::make_os_error("create", to, EEXIST).value());
  } else if (!there.error().means_absent()) {
    return copy_failure(CopyStage::CreateTarget, std::move(there).error());
  }

  std::string temp;
  auto target = create_copy_sibling(to, temp);
  if (!target) return copy_failure(CopyStage::CreateTarget, std::move(target).error());

  auto fail_stream = [&](fs::FsError error) {
    *target = fs::File();
    return copy_failure(CopyStage::Stream, std::move(error), remove_again(temp));
  };

  if (auto status = target->set_mode(mode); !status) return fail_stream(status.error());

  // Page-aligned: the kernel's copies into and out of a misaligned buffer
  // cost several times as much.
  const std::unique_ptr<char, FreeBuffer> buffer(
      static_cast<char*>(std::aligned_alloc(copy_buffer_alignment(), kCopyChunkBytes)));
  if (!buffer) return fail_stream(fs::FsError("no memory for the copy buffer", ENOMEM));
  std::uint64_t copied = 0;
  while (true) {
    auto n = source->read_some(buffer.get(), kCopyChunkBytes);
    if (!n) return fail_stream(n.error());
    if (*n == 0) break;
    if (auto status = target->write_all(std::string_view(buffer.get(), *n)); !status)
      return fail_stream(status.error());
    copied += *n;
    if (report_progress) {
      if (SharedCopyProgress progress = current_progress()) (*progress)(copied, total);
    }
  }

  // The times last, after every write; media servers sort by them.
  if (auto status = target->set_times(info->st_atim, info->st_mtim); !status)
    return fail_stream(status.error());
  if (auto status = target->sync(); !status) return fail_stream(status.error());
  auto written = target->stat();
  if (!written) return fail_stream(written.error());
  if (static_cast<std::uint64_t>(written->st_size) != copied || copied != total) {
    return fail_stream(fs::FsError(
        fmt::format("copy of {} holds {} of {} bytes", shown(from), written->st_size, total), EIO));
  }
  if (auto status = target->close(); !status) return fail_stream(status.error());

  if (auto placed = fs::rename_noreplace(temp, to); !placed) {
    const CopyStage stage =
        placed.error().kind() == fs::ErrorKind::Exists ? CopyStage::Exists : CopyStage::Stream;
    return copy_failure(stage, std::move(placed).error(), remove_again(temp));
  }
  const std::string dir = fs::parent_path(to);
  if (auto synced = fs::sync_directory(dir.empty() ? "." : dir); !synced) {
    // The copy is in place but may not survive a crash: take it away again
    // rather than delete the source on its strength.
    return copy_failure(CopyStage::Stream, std::move(synced).error(), remove_again(to));
  }
  return {};
}

Error destination_reappeared(std::string_view prefix, const std::string& to) {
  return Error(fmt::format("{} destination reappeared: {}", prefix, shown(to)));
}

// The streamed copy of the no-clobber move, then removal of the source.
Status rollback_copy(const std::string& from, const std::string& to) {
  CopyResult copy = checked_copy(from, to, /*report_progress=*/true);
  if (!copy) {
    const CopyFailure& failure = copy.error();
    switch (failure.stage) {
      case CopyStage::OpenSource:
        return make_error(fmt::format("open src for rollback copy: {}", story(failure.error)));
      case CopyStage::Exists:
        return make_error(destination_reappeared("rollback", to));
      case CopyStage::CreateTarget:
        return make_error(fmt::format("create_new {} for rollback copy failed: {}", shown(to),
                                      story(failure.error)));
      case CopyStage::Stream:
        return make_error(fmt::format("stream rollback copy failed: {}{}", story(failure.error),
                                      failure.leftover));
    }
  }
  if (auto removed = fs::remove_file(from); !removed) {
    // Leave the file at `from` only, as before the move, so it can be retried.
    return make_error(fmt::format("unlink src after rollback copy: {}{}", story(removed.error()),
                                  remove_again(to)));
  }
  return {};
}

}  // namespace

std::string copy_temporary_name(pid_t pid, std::uint64_t process_start, std::uint32_t n) {
  return fmt::format(".quillery-copy-{:010}-{:020}-{:010}", static_cast<std::uint32_t>(pid),
                     process_start, n);
}

std::string copy_temporary_name(pid_t pid, std::uint32_t n) {
  return fmt::format(".quillery-copy-{:010}-{:010}", static_cast<std::uint32_t>(pid), n);
}

namespace {

struct CopyTemporaryFields {
  pid_t pid = 0;
  std::uint64_t process_start = 0;
};

// The number `digits` spell (at most `max_digits` of them, fitting 64 bits).
std::optional<std::uint64_t> decimal(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t out = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// "{pid}-{n}" or "{pid}-{start}-{n}" after the marker.
std::optional<CopyTemporaryFields> parse_copy_temporary(std::string_view file_name) {
  static constexpr std::string_view kMarker = ".quillery-copy-";
  if (file_name.empty() || file_name.front() != '.') return std::nullopt;
  const auto at = file_name.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = file_name.substr(at + kMarker.size());
  std::vector<std::string_view> parts;
  for (std::size_t dash; (dash = rest.find('-')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const auto pid = decimal(parts.front(), 10);
  if (!pid || *pid == 0 || *pid > 0x7fffffff || !decimal(parts.back(), 10)) return std::nullopt;
  CopyTemporaryFields out{static_cast<pid_t>(*pid), 0};
  if (parts.size() == 3) {
    const auto start = decimal(parts[1], 20);
    if (!start) return std::nullopt;
    out.process_start = *start;
  }
  return out;
}

}  // namespace

Result<bool> two_entries_of_one_file(const std::string& a, const struct stat& st_a,
                                     const std::string& b) {
  if (st_a.st_nlink < 2) return false;
  auto fa = fs::stat_path(fs::parent_path(a));
  if (!fa) return make_error(fa.error().message());
  auto fb = fs::stat_path(fs::parent_path(b));
  if (!fb) return make_error(fb.error().message());
  const bool same_folder = fa->st_dev == fb->st_dev && fa->st_ino == fb->st_ino;
  return !same_folder || fs::file_name(a) != fs::file_name(b);
}

std::optional<pid_t> copy_temporary_owner(std::string_view file_name) {
  auto fields = parse_copy_temporary(file_name);
  if (!fields) return std::nullopt;
  return fields->pid;
}

std::uint64_t copy_temporary_process_start(std::string_view file_name) {
  auto fields = parse_copy_temporary(file_name);
  return fields ? fields->process_start : 0;
}

Status rename_with_xdev_fallback(const std::string& from, const std::string& to) {
  fs::FsStatus renamed = fs::rename_noreplace(from, to);
  if (renamed) return {};
  const fs::FsError& error = renamed.error();
  if (error.kind() == fs::ErrorKind::Exists) return make_error(destination_reappeared("apply", to));
  if (error.kind() != fs::ErrorKind::CrossDevice) {
    return make_error(
        fmt::format("rename {} -> {} failed: {}", shown(from), shown(to), reason_of(error)));
  }

  CopyResult copy = checked_copy(from, to, /*report_progress=*/false);
  if (!copy) {
    if (copy.error().stage == CopyStage::Exists)
      return make_error(destination_reappeared("apply", to));
    return make_error(fmt::format("cross-device copy failed: {}{}", story(copy.error().error),
                                  copy.error().leftover));
  }
  if (auto removed = fs::remove_file(from); !removed) {
    return make_error(fmt::format("failed to remove source after cross-device copy ({}): {}{}",
                                  shown(from), story(removed.error()), remove_again(to)));
  }
  return {};
}

Status rename_no_clobber_with_xdev_fallback(const std::string& from, const std::string& to) {
  // 1. A second name, then the old one removed.
  fs::FsStatus linked = fs::hard_link(from, to);
  if (linked) {
    if (auto removed = fs::remove_file(from); !removed) {
      // Take the new name away again: the file stays at `from` only.
      return make_error(fmt::format("unlink src after rollback hard_link: {}{}",
                                    story(removed.error()), remove_again(to, "new name")));
    }
    return {};
  }
  const fs::FsError& link_error = linked.error();
  if (link_error.kind() == fs::ErrorKind::Exists)
    return make_error(destination_reappeared("rollback", to));
  if (link_error.kind() == fs::ErrorKind::CrossDevice) return rollback_copy(from, to);
  if (!link_unsupported_errno(link_error.os_errno())) {
    return make_error(fmt::format(
        "rollback hard_link {} -> {} failed: {} (no atomic fallback available; leaving moved "
        "file at destination)",
        shown(from), shown(to), reason_of(link_error)));
  }

  // 2. No hard links here: an exclusive rename.
  fs::FsStatus renamed = fs::rename_noreplace(from, to);
  if (renamed) return {};
  const fs::FsError& rename_error = renamed.error();
  if (rename_error.kind() == fs::ErrorKind::Exists)
    return make_error(destination_reappeared("rollback", to));
  if (rename_error.kind() == fs::ErrorKind::CrossDevice ||
      unsupported_errno(rename_error.os_errno())) {
    // 3. The streamed copy.
    return rollback_copy(from, to);
  }
  return make_error(fmt::format("rollback atomic_rename {} -> {} failed: {}", shown(from),
                                shown(to), reason_of(rename_error)));
}

Status fast_rename_no_clobber(const std::string& from, const std::string& to) {
  if (fs::lstat_path(to)) return make_error(destination_reappeared("rollback", to));
  fs::FsStatus renamed = fs::rename_noreplace(from, to);
  if (renamed) return {};
  if (renamed.error().kind() == fs::ErrorKind::Exists)
    return make_error(destination_reappeared("rollback", to));
  return make_error(
      fmt::format("fast rename {} -> {}: {}", shown(from), shown(to), story(renamed.error())));
}

Status with_copy_progress(SharedCopyProgress progress, const std::function<Status()>& move) {
  std::lock_guard operation(progress_operation_mutex());
  set_progress(std::move(progress));
  Reset reset;
  return move();
}

bool copy_progress_installed() { return current_progress() != nullptr; }

}  // namespace quillery::file_ops
