// The undo journal's record cache: the records read from a journal folder,
// kept per folder, process-wide under one lock, by file identity (device,
// inode, size, modification and status-change times). A file is parsed
// again whenever its identity changed, when it had changed shortly before it
// was read (a rewrite within one tick of the file system's clock keeps its
// identity), and after it failed to read or parse, so every walk answers as
// reading every file now would. A walk lists the folder and checks each
// file's identity (a large folder's on a few threads while the listing is
// read), except where the kernel's change notices for the folder
// (change_notices.h) say which files changed since a complete listing: then
// only those are checked, and at least every two seconds every cached file
// by its status (the notices tell every name made or removed there, so no
// listing is needed for that). While the process is idle that periodic
// check can be made ahead on a thread of its own (IdleIdentityChecks).
//
// The listing (listing.h) reads the journal through it; nothing else needs
// to but the start-up of those idle checks and the tests' settings below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/organise/journal/record.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace quillery::journal {

// A record as the cache keeps it: shared, never changed.
using RecordPtr = std::shared_ptr<const UndoRecord>;

// How a walk over a folder's record files ended: every file met, stopped
// (by the caller's answer or a listing failure), or no folder there.
enum class Walk { Done, Stopped, Missing };

// Why a record file could not be used: one of the two is set.
struct RecordFileFailure {
  std::optional<Error> read_error;   // it could not be read
  std::optional<Error> parse_error;  // read, but not a valid record
};

struct FolderCache;

// The cache of one journal folder, its lock held while this lives. One lock
// serves every folder: hold one at a time, and briefly.
class CachedFolder {
 public:
  explicit CachedFolder(const std::string& dir);
  CachedFolder(const CachedFolder&) = delete;
  CachedFolder& operator=(const CachedFolder&) = delete;

  // Every record file of the folder, through the cache, in no order. A file
  // that cannot be read or parsed goes to `on_failure` with its path, which
  // returns whether to go on; a failure of the listing itself to
  // `on_entry_error` (the walk then stops). The records go to `records` when
  // given. Fails only when the folder cannot be opened for another reason
  // than its absence: "{open_phrase}: {cause}". After a complete walk the
  // cache holds exactly the folder's readable records.
  [[nodiscard]] Result<Walk> walk(
      std::string_view open_phrase, const std::function<void(const fs::FsError&)>& on_entry_error,
      const std::function<bool(const std::string& path, RecordFileFailure&)>& on_failure,
      std::vector<RecordPtr>* records);

  // The record file `name` of the folder, taken from the cache while its
  // file's identity holds, else read; null when it cannot be read or parsed.
  RecordPtr read(const std::string& name);

  // Every path the cached records list in `sidecars` or
  // `depends_on_sidecars`: exactly the folder's claims after a complete walk.
  // Shared and never changed afterwards (a later walk that changes the
  // claims changes a copy of its own).
  std::shared_ptr<const PathSet> claimed_paths() const;

  // Keeps the newest kMaxRecords record files, as prune does. Under trusted
  // change notices the names come from the cache, with no listing;
  // otherwise, and while a temporary file lies in the folder (at most every
  // two seconds), prune lists the folder itself, which sweeps old ones.
  [[nodiscard]] Status prune();

 private:
  std::lock_guard<std::mutex> lock_;
  const std::string dir_;
  FolderCache& cache_;
};

// Runs `work(begin, end)` over the stretches of [0, count) `stretch` long:
// a long run's on a few threads at once (the caller's among them), a short
// one's, or any in a child forked from the program (which must start no
// thread), on the caller's alone. Returns once every stretch is done; what
// a stretch throws is thrown again then. For work on records that asks the
// disk for each (their recovery statuses).
void in_stretches(std::size_t count, std::size_t stretch,
                  const std::function<void(std::size_t begin, std::size_t end)>& work);

// Keeps the periodic check of `journal_dir` off the readers' path while the
// process is idle: a thread of its own checks every cached file by its
// status, and reads those found changed, a little before the check would
// fall due, so the next reading (an apply after the user looked at the
// window a while) finds it done; ten minutes after the last reading it
// rests until the next. It stops when the folder can no longer be kept
// under trusted change notices (none to be had, the folder gone or
// unreadable): then every reading lists the folder anyway. Destroying it
// stops its thread.
class IdleIdentityChecks {
 public:
  explicit IdleIdentityChecks(std::string journal_dir);
  ~IdleIdentityChecks();
  IdleIdentityChecks(const IdleIdentityChecks&) = delete;
  IdleIdentityChecks& operator=(const IdleIdentityChecks&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};
// The same for the rest of the process's life, started once per folder.
void keep_identities_checked_while_idle(const std::string& journal_dir);

// For tests: while one is alive, a cached record is reused when its file had
// stood unchanged for `nanos` before it was read (0: any file not stamped in
// the future), in place of the window that guards against a rewrite within
// one tick of the file system's clock.
class ScopedSettleWindowForTesting {
 public:
  explicit ScopedSettleWindowForTesting(std::int64_t nanos);
  ~ScopedSettleWindowForTesting();
  ScopedSettleWindowForTesting(const ScopedSettleWindowForTesting&) = delete;
  ScopedSettleWindowForTesting& operator=(const ScopedSettleWindowForTesting&) = delete;

 private:
  std::int64_t previous_;
};

// For tests: while one is alive, the whole folder is listed and checked at
// least every `nanos` (in place of two seconds) under change notices.
class ScopedFullCheckIntervalForTesting {
 public:
  explicit ScopedFullCheckIntervalForTesting(std::int64_t nanos);
  ~ScopedFullCheckIntervalForTesting();
  ScopedFullCheckIntervalForTesting(const ScopedFullCheckIntervalForTesting&) = delete;
  ScopedFullCheckIntervalForTesting& operator=(const ScopedFullCheckIntervalForTesting&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace quillery::journal
