// Change notices for one folder: the names of the entries that were
// created, written, renamed, removed or had their status changed since the
// last look, told by the kernel (inotify), so that a reader that has read
// the whole folder once reads again only what changed.
//
// Notices are had only where the kernel tells every change made through the
// folder: a folder on a local file system (ext4, XFS, Btrfs, tmpfs, F2FS),
// watched by this very process (a forked child never reads its parent's
// queue, which would take the notices from the parent). They do not tell a
// file changed through a hard link in another folder, through a shared
// mapping, or through the target of a symbolic link: the reader checks
// such files itself. Anywhere else there are none: `watch` fails and the
// reader reads the whole folder each time.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace quillery::journal {

class ChangeNotices {
 public:
  ChangeNotices() = default;
  ~ChangeNotices();
  ChangeNotices(const ChangeNotices&) = delete;
  ChangeNotices& operator=(const ChangeNotices&) = delete;

  // Starts watching `dir`, dropping any earlier watch. False when notices
  // cannot be had for it; there is then no watch.
  bool watch(const std::string& dir);
  // Drops the watch.
  void stop();
  // Whether this process watches a folder.
  bool watching() const;

  // Adds to `names` the entries changed since the watch began or since the
  // last call. False when a change may have gone untold since: the queue
  // overflowed, the folder itself was changed, moved or removed, its path
  // now names another folder, or the queue could not be read. The watch is
  // then dropped.
  bool take(std::set<std::string>& names);

 private:
  int fd_ = -1;
  pid_t owner_ = 0;
  std::string dir_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// For tests: while one is alive, `watch` fails, as on a file system
// without notices.
class ScopedNoChangeNoticesForTesting {
 public:
  ScopedNoChangeNoticesForTesting();
  ~ScopedNoChangeNoticesForTesting();
  ScopedNoChangeNoticesForTesting(const ScopedNoChangeNoticesForTesting&) = delete;
  ScopedNoChangeNoticesForTesting& operator=(const ScopedNoChangeNoticesForTesting&) = delete;

 private:
  bool previous_;
};

}  // namespace quillery::journal
