/*
 * Tells a caller which names in one folder changed since it last asked, using a non-blocking
 * inotify descriptor on Linux. A successful watch() records the descriptor, process and folder
 * identity, and take() drains the queue and checks them again. Whenever the notices may be
 * incomplete, take() returns false and ends the watch, so the caller must read the whole folder
 * and call watch() again. On other platforms both return false.
 */
#include "app/organise/journal/change_notices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

namespace quillery::journal {

namespace {

// Consulted only in watch(), so setting it leaves a watch already running untouched.
std::atomic<bool> notices_off{false};

// A change set this large is read faster as a whole folder.
constexpr std::size_t kMostNames = 4096;

#if defined(__linux__)
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
// Notices that say the folder itself changed or its watch ended.
constexpr std::uint32_t kUntold =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// inotify does not report changes another machine makes on a network mount, so only the listed
// types qualify; an unknown type or a failed statfs counts as not local.
bool local_file_system(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
      return true;
    default:
      return false;
  }
}
#endif

}  // namespace

ChangeNotices::~ChangeNotices() { stop(); }

void ChangeNotices::stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A forked child shares the parent's inotify queue, and reading there would take notices from the
// parent. The process id check prevents that, and stop() in the child closes only its own
// descriptor.
bool ChangeNotices::watching() const { return fd_ >= 0 && owner_ == ::getpid(); }

bool ChangeNotices::watch(const std::string& dir) {
  stop();
#if defined(__linux__)
  if (notices_off.load() || !local_file_system(dir)) return false;
  struct stat before {};
  if (::stat(dir.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return false;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  struct stat after {};
  // The folder watched is the one the path named before the watch began.
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0 || ::stat(dir.c_str(), &after) != 0 ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  owner_ = ::getpid();
  dir_ = dir;
  device_ = after.st_dev;
  inode_ = after.st_ino;
  return true;
#else
  (void)dir;
  return false;
#endif
}

// Adds to names without clearing it, and may have added some before returning false, so the set is
// complete only on true.
bool ChangeNotices::take(std::set<std::string>& names) {
#if defined(__linux__)
  if (!watching()) {
    stop();
    return false;
  }
  bool told = true;
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (told) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so try again; EAGAIN below means the
    // queue is drained, the normal way out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      told = false;
      break;
    }
    // Records vary in length: a 16-byte header plus a name padded with nulls. For "a.txt" len is
    // 16, so the offset moves by 32, and strnlen drops the padding.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      // A notice without a name is of the folder itself (its status).
      if ((event->mask & kUntold) != 0 || event->len == 0) {
        told = false;
        break;
      }
      names.emplace(event->name, ::strnlen(event->name, event->len));
    }
    if (names.size() > kMostNames) told = false;
  }
  // Renaming a parent folder raises no notice on this one, so the path is checked to still lead to
  // the same device and inode.
  struct stat now {};
  if (told && (::stat(dir_.c_str(), &now) != 0 || now.st_dev != device_ || now.st_ino != inode_))
    told = false;
  if (!told) stop();
  return told;
#else
  (void)names;
  return false;
#endif
}

// Keeps the earlier value so that nested scopes work: an inner one restores true, and only the
// outermost brings back false.
ScopedNoChangeNoticesForTesting::ScopedNoChangeNoticesForTesting()
    : previous_(notices_off.exchange(true)) {}

ScopedNoChangeNoticesForTesting::~ScopedNoChangeNoticesForTesting() {
  notices_off.store(previous_);
}

}  // namespace quillery::journal
