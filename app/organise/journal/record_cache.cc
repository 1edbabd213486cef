#include "app/organise/journal/record_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <numeric>
#include <set>
#include <system_error>
#include <unordered_map>

#include "app/organise/journal/change_notices.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::journal {

// A listing stats each record file and reuses the record parsed earlier
// when the file still has the identity it had when it was read: device,
// inode, size, modification and status-change times. Any write to a file
// sets its status-change time to the current time, but only to the
// granularity of the file system's clock, so a file rewritten within the
// same tick as the read keeps its identity. A record is therefore reused
// only when its file had not changed for a settle window when it was read
// (measured on the wall clock the kernel stamps files with): 100 ms, or
// twice the coarsest granularity its stamps allow, or 3 s when they hold
// whole seconds only. A younger file is read again by the next listing.
// Only files that parse are kept, so every failure is met afresh and
// reported as before. When the clock is seen to go back, a folder's cache is
// dropped. The journal lives on a local file system, whose stamps come from
// this machine's clock.
//
// Where the kernel gives change notices for the folder (change_notices.h),
// a listing after a complete one under the watch checks only the files
// named by a notice since, those that failed, and those not yet confirmed
// as plain files with one link whose status showed them unchanged (a file
// the last apply wrote is confirmed by the next listing; a link or a file
// with other links is checked every time). The rest are known unchanged
// without a call per file. Notices cannot tell a change made through
// another link or a shared mapping of a file that had one link when it was
// confirmed, so every cached file is still checked by its status at least
// every two seconds (no listing is needed for that: the notices tell every
// name; while the process is idle the app's journal has that check made
// ahead by a thread of its own, IdleIdentityChecks), and the whole folder
// is listed again whenever a notice says the folder itself changed or some
// may have been lost.

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

// What a walk is told of each record file it cannot use.
using OnFailure = std::function<bool(const std::string&, RecordFileFailure&)>;

constexpr std::int64_t kSettleNanos = 100'000'000;
constexpr std::int64_t kWholeSecondSettleNanos = 3'000'000'000;
// Overrides the settle window when not negative (tests).
std::atomic<std::int64_t> settle_window_override{-1};
constexpr std::size_t kMaxCachedFolders = 8;
constexpr std::int64_t kFullCheckNanos = 2'000'000'000;
// A full walk checks its files' identities in blocks of this many, a large
// folder's on up to this many threads (the walk's own among them).
constexpr std::size_t kFilesPerLookingBlock = 512;
constexpr std::size_t kMaxLookingThreads = 8;
// Overrides kFullCheckNanos when not negative (tests).
std::atomic<std::int64_t> full_check_override{-1};
std::int64_t full_check_nanos() {
  const std::int64_t set = full_check_override.load();
  return set >= 0 ? set : kFullCheckNanos;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// How long a file must have stood unchanged before its stamps tell every
// later change: a stamp's granularity divides its nanoseconds and (for
// every granularity Linux allows below a second) a whole second.
std::int64_t settle_window_for(const struct stat& st) {
  if (const std::int64_t set = settle_window_override.load(); set >= 0) return set;
  if (st.st_mtim.tv_nsec == 0 || st.st_ctim.tv_nsec == 0) return kWholeSecondSettleNanos;
  const std::int64_t coarsest = std::max(std::gcd<std::int64_t>(st.st_mtim.tv_nsec, 1'000'000'000),
                                         std::gcd<std::int64_t>(st.st_ctim.tv_nsec, 1'000'000'000));
  return std::max(kSettleNanos, 2 * coarsest);
}

// The real wall clock, never a test's override: file stamps come from it.
std::int64_t wall_clock_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

struct CachedFile {
  FileIdentity identity;
  bool settled = false;  // reusable while the identity holds
  // Its own status showed it unchanged, a plain file with one link: a
  // listing under change notices leaves it unchecked until one names it.
  bool confirmed = false;
  RecordPtr record;
  std::uint64_t walk = 0;  // the last walk that met the file
};

// What a full walk learns of a record file before its turn: the cached
// entry its status showed unchanged (none when it must be read), and
// whether it is a plain file with one link. For a check of every identity,
// whether its status showed the identity expected.
struct Looked {
  CachedFile* unchanged = nullptr;
  bool one_link = false;
  bool same = false;
};

// A record file read and parsed, not yet kept in any cache: what
// read_record_file gives, on whichever thread read it.
struct FileRead {
  std::optional<Error> read_error;   // it could not be read
  std::optional<Error> parse_error;  // read, but not a valid record
  bool missing = false;              // no file by that name to open
  std::shared_ptr<UndoRecord> record;
  std::optional<struct stat> status;  // of the very file read
};

// What a check of every identity expects of a cached file: the identity it
// was read with, and whether its record may be reused while that holds.
struct Expected {
  FileIdentity identity;
  bool settled = false;
};

// A run of record file names in listing order, and what looking at them
// found. Every record file's name is one pruning counts; the block also
// holds the other names of its stretch of the listing that pruning counts,
// and whether the folder's cache holds all of those names already. The
// names lie one after the other in one buffer, and a cleared block keeps
// its memory for the next listing.
struct Block {
  std::string names;
  std::vector<std::uint32_t> ends;  // where each name ends in `names`
  std::vector<Looked> looked;
  std::vector<std::string> other_prune_names;
  bool prune_names_held = true;
  // What each name's cached entry expects, when the names came from the
  // cache rather than a listing: looking at them then needs no cache.
  std::vector<Expected> expected;
  bool from_cache = false;
  // For a full walk: each file whose cached record could not be reused,
  // already read (the others hold nothing). The helpers read them while
  // they look, so a cold walk of a long journal parses its records on
  // several threads; the walk then only keeps them.
  std::vector<std::optional<FileRead>> read;

  std::size_t size() const { return ends.size(); }
  std::string_view file(std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(names).substr(begin, ends[i] - begin);
  }
  void add(std::string_view name) {
    names += name;
    ends.push_back(static_cast<std::uint32_t>(names.size()));
  }
  void add(std::string_view name, const CachedFile& file) {
    add(name);
    expected.push_back(Expected{file.identity, file.settled});
    from_cache = true;
  }
  void clear() {
    names.clear();
    ends.clear();
    looked.clear();
    other_prune_names.clear();
    prune_names_held = true;
    expected.clear();
    from_cache = false;
    read.clear();
  }
};

// Hashes a name as std::string does, so that a view finds its entry.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

}  // namespace

struct FolderCache {
  std::unordered_map<std::string, CachedFile, NameHash, std::equal_to<>> files;  // by file name
  // How many cached records list each path in `sidecars` or
  // `depends_on_sidecars`; exact after a complete walk.
  std::map<std::string, std::size_t, PathLess> claimed;
  // The keys of `claimed`, ready to be handed out. Shared with the callers
  // of app_managed_paths_snapshot: while one still holds it, a change goes
  // to a copy (the lock held, nobody can take a new hold, so a count of one
  // is exact and a higher one at worst makes a copy not needed).
  std::shared_ptr<PathSet> claimed_paths = std::make_shared<PathSet>();

  PathSet& own_claimed_paths() {
    if (claimed_paths.use_count() > 1) claimed_paths = std::make_shared<PathSet>(*claimed_paths);
    return *claimed_paths;
  }
  std::int64_t last_listed = 0;
  std::int64_t last_asked = 0;  // monotonic: the last reading a caller asked for
  std::uint64_t last_used = 0;
  std::uint64_t walks = 0;

  ChangeNotices notices;
  // A complete walk ran under the watch and nothing since went untold.
  bool notices_trusted = false;
  // Monotonic: when the last check of every file's identity began (a
  // complete walk, or under notices a check of every cached file).
  std::int64_t last_full_check = 0;
  std::set<std::string> changed;      // names told since, not checked yet
  std::set<std::string> failed;       // record files the last walk could not read
  std::set<std::string> unconfirmed;  // cached files not confirmed
  // The names pruning counts, as of the complete walk and the notices
  // taken since (when `prune_names_known`).
  std::set<std::string, std::less<>> prune_names;
  bool prune_names_known = false;
  // Monotonic: when pruning last listed the folder itself (unset: never).
  std::optional<std::int64_t> last_full_prune;
  // The names a record is written under first (".tmp."), as of the
  // complete walk and the notices taken since (when `prune_names_known`):
  // only a folder that holds one needs pruning's own listing, which sweeps
  // those a writer left behind.
  std::set<std::string> temporaries;
  // The blocks of the names a full walk listed or a check of every
  // identity took from the cache, cleared and filled anew by each: a check
  // after an idle moment allocates no memory for its names.
  std::deque<Block> blocks;

  void count(const UndoRecord& r, bool add) {
    for (const auto* list : {&r.sidecars, &r.depends_on_sidecars}) {
      for (const std::string& path : *list) {
        if (add) {
          if (++claimed[path] == 1) own_claimed_paths().insert(path);
        } else if (auto it = claimed.find(path); it != claimed.end() && --it->second == 0) {
          own_claimed_paths().erase(it->first);
          claimed.erase(it);
        }
      }
    }
  }
  void forget_all() {
    notices_trusted = false;
    prune_names_known = false;
    prune_names.clear();
    temporaries.clear();
    unconfirmed.clear();
    files.clear();
    claimed.clear();
    claimed_paths = std::make_shared<PathSet>();
  }
  void erase(const std::string& name) {
    auto it = files.find(name);
    if (it == files.end()) return;
    count(*it->second.record, false);
    unconfirmed.erase(name);
    files.erase(it);
  }
  void put(const std::string& name, CachedFile file) {
    erase(name);
    count(*file.record, true);
    if (!file.confirmed) unconfirmed.insert(name);
    files.emplace(name, std::move(file));
  }
  void set_confirmed(CachedFile& file, const std::string& name, bool confirmed) {
    file.confirmed = confirmed;
    if (confirmed)
      unconfirmed.erase(name);
    else
      unconfirmed.insert(name);
  }
};

namespace {

std::int64_t monotonic_nanos();

// Neither the lock nor the caches are ever destroyed: the thread that
// checks identities while the process is idle may still be at work when
// the program exits.
std::mutex& cache_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// The cache of `dir` (the lock held), made when missing; the least recently
// used folder goes when too many are kept. `asked`: for a caller's reading
// (the idle checks' own are not).
FolderCache& folder_cache(const std::string& dir, bool asked = true) {
  static auto& folders = *new std::map<std::string, FolderCache>;
  static std::uint64_t uses = 0;
  auto it = folders.find(dir);
  if (it == folders.end()) {
    if (folders.size() >= kMaxCachedFolders) {
      folders.erase(std::min_element(
          folders.begin(), folders.end(),
          [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; }));
    }
    it = folders.try_emplace(dir).first;
  }
  it->second.last_used = ++uses;
  const std::int64_t now = wall_clock_nanos();
  if (now < it->second.last_listed) it->second.forget_all();
  it->second.last_listed = now;
  if (asked) it->second.last_asked = monotonic_nanos();
  return it->second;
}

// One record file read: its record, or why it could not be read or parsed.
struct Loaded : RecordFileFailure {
  RecordPtr record;
  bool missing = false;  // no file by that name to open

  static Loaded of(RecordPtr record) { return Loaded{{}, std::move(record)}; }
  static Loaded unreadable(Error error) { return Loaded{{std::move(error), {}}, {}}; }
  static Loaded corrupt(Error error) { return Loaded{{{}, std::move(error)}, {}}; }
};

// Reads and parses the record file at `path`, touching no cache (any
// thread, no lock).
FileRead read_record_file(const std::string& path) {
  FileRead read;
  // Opened without blocking, and read only when it is a regular file: a FIFO
  // named like a record would otherwise hold every reading of the journal
  // until a writer comes, which may be never.
  auto file = fs::open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    read.missing = file.error().kind() == fs::ErrorKind::NotFound;
    read.read_error = Error(file.error());
    return read;
  }
  // The status of the very file read; without it the record is used once.
  if (auto st = file->stat()) read.status = *st;
  if (read.status && !S_ISREG(read.status->st_mode)) {
    read.read_error = Error("not a regular file: " + path);
    return read;
  }
  auto bytes = file->read_all(kMaxRecordBytes);
  if (!bytes) {
    read.read_error = Error(bytes.error());
    return read;
  }
  if (auto closed = file->close(); !closed) {
    read.read_error = Error(closed.error());
    return read;
  }
  auto record = parse_record(*bytes);
  if (!record) {
    read.parse_error = std::move(record).error();
    return read;
  }
  read.record = std::make_shared<UndoRecord>(std::move(*record));
  return read;
}

// Keeps what read_record_file gave for the file `name` in the cache (the
// lock held, its entry for `name` already erased) and says what the walk
// makes of it.
Loaded keep_read(FolderCache& cache, const std::string& name, FileRead read) {
  if (read.read_error) {
    Loaded failed = Loaded::unreadable(std::move(*read.read_error));
    failed.missing = read.missing;
    return failed;
  }
  if (read.parse_error) return Loaded::corrupt(std::move(*read.parse_error));
  CachedFile cached;
  cached.record = std::move(read.record);
  if (read.status && S_ISREG(read.status->st_mode)) {
    cached.identity = identity_of(*read.status);
    const std::int64_t last_change = std::max(cached.identity.modified, cached.identity.changed);
    cached.settled = cache.last_listed - last_change >= settle_window_for(*read.status);
  }
  RecordPtr out = cached.record;
  cache.put(name, std::move(cached));
  return Loaded::of(std::move(out));
}

// Reads the record file `name` of the folder through its cache (the lock
// held), as fs::read_file and parse_record would: the cached record while
// the file's status shows the identity it was read with, else the file
// read again. The status does not follow a link, so a record file that is
// a link is never taken as unchanged and is read again each time (through
// the link, as before); the answer is the same.
Loaded load_record_file(FolderCache& cache, const std::string& name, const std::string& path) {
  if (auto it = cache.files.find(name); it != cache.files.end() && it->second.settled) {
    auto st = fs::lstat_path(path);
    if (st && S_ISREG(st->st_mode) && identity_of(*st) == it->second.identity) {
      cache.set_confirmed(it->second, name, st->st_nlink == 1);
      return Loaded::of(it->second.record);
    }
  }
  cache.erase(name);
  return keep_read(cache, name, read_record_file(path));
}

std::int64_t monotonic_nanos() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return nanos(now);
}

// Whether `path`'s own status shows the cached `file` as it was read: a
// plain file with one link, whose every later change a notice will tell.
bool plain_as_read(const CachedFile& file, const std::string& path) {
  auto st = fs::lstat_path(path);
  return st && S_ISREG(st->st_mode) && st->st_nlink == 1 && identity_of(*st) == file.identity;
}

// Brings the names pruning counts up to the notices taken (the lock held):
// each such name told is looked up. Any answer but "not found" means the
// folder lists it, as a listing now would.
void refresh_prune_names(const std::string& dir, FolderCache& cache) {
  if (!cache.prune_names_known) return;
  for (const std::string& name : cache.changed) {
    const bool temporary = name.starts_with(".tmp.");
    if (!temporary && !is_prune_candidate_name(name)) continue;
    auto st = fs::lstat_path(fs::join_path(dir, name));
    const bool gone = !st && st.error().kind() == fs::ErrorKind::NotFound;
    if (temporary) {
      if (gone)
        cache.temporaries.erase(name);
      else
        cache.temporaries.insert(name);
    } else if (gone) {
      cache.prune_names.erase(name);
    } else {
      cache.prune_names.insert(name);
    }
  }
}

// A walk under trusted change notices (the lock held). A file a notice
// named, one that failed and one not yet cached are read; a cached file not
// yet confirmed is confirmed by its status or read again (by the rules of
// load_record_file); the others' records are taken as they are. A file read
// here was read after the notices were taken, so any later change through
// the folder will be told: it needs no settle window, only confirming.
Walk walk_told(const std::string& dir, FolderCache& cache,
               const OnFailure& on_failure,
               std::vector<RecordPtr>* records) {
  refresh_prune_names(dir, cache);
  std::set<std::string> check = std::move(cache.changed);
  cache.changed.clear();
  for (const std::string& name : check) cache.erase(name);  // read anew
  check.insert(cache.failed.begin(), cache.failed.end());
  cache.failed.clear();
  check.insert(cache.unconfirmed.begin(), cache.unconfirmed.end());
  for (auto it = check.begin(); it != check.end(); ++it) {
    const std::string& name = *it;
    if (!is_record_file_name(name)) continue;
    const std::string path = fs::join_path(dir, name);
    if (auto cached = cache.files.find(name);
        cached != cache.files.end() && plain_as_read(cached->second, path)) {
      cache.set_confirmed(cached->second, name, true);
      continue;
    }
    Loaded loaded = load_record_file(cache, name, path);
    if (loaded.record) {
      if (auto cached = cache.files.find(name); cached != cache.files.end() &&
                                                !cached->second.confirmed &&
                                                plain_as_read(cached->second, path))
        cache.set_confirmed(cached->second, name, true);
      continue;
    }
    // Gone since: nothing to read, as a listing now would not name it.
    if (loaded.missing) continue;
    cache.failed.insert(name);
    if (!on_failure(path, loaded)) {
      // What was not checked yet is checked next time.
      cache.changed.insert(std::next(it), check.end());
      return Walk::Stopped;
    }
  }
  if (records != nullptr)
    for (const auto& [name, file] : cache.files) records->push_back(file.record);
  return Walk::Done;
}

// Checks the identity of each file of a block that has a settled cached
// record, as load_record_file would, by its name in the listing's own
// descriptor: the identity check is the one call a listing makes per
// unchanged file, and the kernel then looks up one name instead of walking
// the folder's whole path again for each of thousands of records. In a full
// walk's block each file whose record cannot be reused so is read here
// (read_record_file), for the walk to keep. It only reads the cache (find
// counts as a reading for threads sharing it); the walk that asked changes
// the entries. A block of cached names holds what it expects of each, so it
// needs no cache (none is given: the lock may not be held), nor the names
// pruning counts.
void look_at(FolderCache* cache, const std::string& dir, int dir_fd, Block& block) {
  block.looked.assign(block.size(), Looked{});
  if (!block.from_cache) {
    block.read.clear();
    block.read.resize(block.size());
  }
  std::string path = dir + "/";  // each file's, for messages and faults
  const std::size_t dir_size = path.size();
  std::string name;
  for (std::size_t i = 0; i < block.size(); ++i) {
    name = block.file(i);
    const FileIdentity* identity = nullptr;  // the one expected, when reusable by it
    CachedFile* file = nullptr;
    if (block.from_cache) {
      if (block.expected[i].settled) identity = &block.expected[i].identity;
    } else if (auto it = cache->files.find(name); it != cache->files.end() && it->second.settled) {
      file = &it->second;
      identity = &file->identity;
    }
    path.resize(dir_size);
    path += name;
    if (identity != nullptr) {
      auto st = fs::lstat_at(dir_fd, name, path);
      if (st && S_ISREG(st->st_mode) && identity_of(*st) == *identity) {
        block.looked[i] = Looked{file, st->st_nlink == 1, true};
        continue;
      }
    }
    if (!block.from_cache) block.read[i] = read_record_file(path);
  }
  if (block.from_cache) return;
  bool held = true;
  for (std::size_t i = 0; held && i < block.size(); ++i)
    held = cache->prune_names.count(block.file(i)) != 0;
  block.prune_names_held =
      held &&
      std::all_of(block.other_prune_names.begin(), block.other_prune_names.end(),
                  [&](const std::string& other) { return cache->prune_names.count(other) != 0; });
}

// The names pruning counts of a complete listing: the cache's own set when
// it holds exactly those names (most listings change none), else a new one.
void take_prune_names(FolderCache& cache, std::size_t blocks) {
  std::size_t listed = 0;
  bool held = true;
  for (std::size_t b = 0; b < blocks; ++b) {
    const Block& block = cache.blocks[b];
    listed += block.size() + block.other_prune_names.size();
    held = held && block.prune_names_held;
  }
  // Names in one listing are unique: all held and as many is the same set.
  if (held && listed == cache.prune_names.size()) return;
  std::vector<std::string> names;
  names.reserve(listed);
  for (std::size_t b = 0; b < blocks; ++b) {
    const Block& block = cache.blocks[b];
    for (std::size_t i = 0; i < block.size(); ++i) names.emplace_back(block.file(i));
    names.insert(names.end(), block.other_prune_names.begin(), block.other_prune_names.end());
  }
  // Sorted first, the names go into the set in one pass.
  std::sort(names.begin(), names.end());
  cache.prune_names = std::set<std::string, std::less<>>(std::make_move_iterator(names.begin()),
                                                         std::make_move_iterator(names.end()));
}

// The process the program started as: a child forked from it (as the
// crash tests do) holds only the thread that forked, and whatever locks the
// others held stay held in it (the allocator's among them), so it makes no
// thread of its own.
const pid_t started_as = ::getpid();

class Lookers;

// The threads that help full walks look at their blocks. They are started
// by the first walks that need them and then kept, waiting, for the next:
// a walk after an idle moment starts no thread, so it pays neither the
// thread's start nor its first use of fresh stack and allocator memory.
// Never destroyed: at exit its threads are waiting and hold nothing.
class LookingPool {
 public:
  static LookingPool& get() {
    static LookingPool* const pool = new LookingPool;
    return *pool;
  }

  // Has a waiting thread help `lookers`, starting one when none waits and
  // fewer than the bound run; false when no thread can be had.
  bool post(Lookers* lookers);
  // Takes back the requests of `lookers` that no thread has picked up yet;
  // returns how many.
  std::size_t withdraw(Lookers* lookers) {
    std::lock_guard lock(mutex_);
    const auto kept = std::remove(requests_.begin(), requests_.end(), lookers);
    const auto taken = static_cast<std::size_t>(requests_.end() - kept);
    requests_.erase(kept, requests_.end());
    return taken;
  }

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Lookers*> requests_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
};

// The status calls are what a full walk of a long-kept journal spends its
// time on, one per file, so the full blocks of a large folder are looked at
// by a few helper threads while the listing is still being read; the last
// block, the only one of a small folder, by the walk's own. The cache is
// only read until finish() returns (the lock held throughout by the walk);
// blocks of cached names are looked at with no cache (none given).
class Lookers {
 public:
  Lookers(FolderCache* cache, const std::string& dir, int dir_fd)
      : cache_(cache), dir_(dir), dir_fd_(dir_fd) {}
  Lookers(const Lookers&) = delete;
  Lookers& operator=(const Lookers&) = delete;
  ~Lookers() { finish(nullptr); }

  // Hands a full block to the helpers, asking for one more when all those
  // asked for are busy.
  void add(Block& block) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&block);
      if (idle_ > 0 || asked_ >= kMaxLookingThreads - 1 || ::getpid() != started_as) {
        ready_.notify_one();
        return;
      }
      ++asked_;
    }
    if (!LookingPool::get().post(this)) {
      // No thread to be had: finish() looks at the block.
      std::lock_guard lock(mutex_);
      --asked_;
    }
  }

  // Looks at `last` (when given) and at what no helper has taken, then
  // waits for the helpers still looking.
  void finish(Block* last) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    if (last != nullptr) look_at(cache_, dir_, dir_fd_, *last);
    while (Block* block = take(false)) look_at(cache_, dir_, dir_fd_, *block);
    std::unique_lock lock(mutex_);
    if (asked_ == 0) return;
    lock.unlock();
    const std::size_t withdrawn = LookingPool::get().withdraw(this);
    lock.lock();
    asked_ -= withdrawn;
    helped_.wait(lock, [&] { return asked_ == 0; });
  }

  // Run by a pool thread: looks at blocks until the listing is done and
  // none is left, then lets finish() know (the last use of this object).
  void help() {
    while (Block* block = take(true)) look_at(cache_, dir_, dir_fd_, *block);
    std::lock_guard lock(mutex_);
    --asked_;
    helped_.notify_all();
  }

 private:
  // The next block, waiting for one while the listing goes on when `wait`.
  Block* take(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
      ++idle_;
      ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
      --idle_;
    }
    if (queue_.empty()) return nullptr;
    Block* block = queue_.front();
    queue_.pop_front();
    return block;
  }

  FolderCache* const cache_;
  const std::string& dir_;
  const int dir_fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable helped_;
  std::deque<Block*> queue_;
  std::size_t idle_ = 0;
  std::size_t asked_ = 0;  // helpers asked of the pool that have not ended
  bool done_ = false;
};

bool LookingPool::post(Lookers* lookers) {
  std::lock_guard lock(mutex_);
  requests_.push_back(lookers);
  if (waiting_ >= requests_.size() || threads_ >= kMaxLookingThreads - 1) {
    // A waiting thread takes it, or the next to end its request does.
    ready_.notify_one();
    return true;
  }
  try {
    std::thread([this] { serve(); }).detach();
    ++threads_;
    return true;
  } catch (const std::system_error&) {
    requests_.pop_back();
    return false;
  }
}

void LookingPool::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    ready_.wait(lock, [&] { return !requests_.empty(); });
    --waiting_;
    Lookers* lookers = requests_.front();
    requests_.pop_front();
    lock.unlock();
    lookers->help();
    lock.lock();
  }
}

// The next block of `blocks` to fill (`used` of them are filled), cleared
// with its memory kept, or made.
Block& next_block(std::deque<Block>& blocks, std::size_t& used) {
  if (used == blocks.size()) blocks.emplace_back();
  Block& block = blocks[used++];
  block.clear();
  return block;
}

// The listing of a full walk, its record files looked at as they come.
struct Listed {
  fs::Directory dir;                       // kept open: its entries are looked up in it
  std::size_t blocks = 0;                  // the cache's first blocks hold its record files
  std::optional<fs::FsError> entry_error;  // the listing ended on it
  std::set<std::string> temporaries;       // its names a record is written under first
};

Result<std::optional<Listed>> list_and_look(FolderCache& cache, const std::string& dir,
                                            std::string_view open_phrase) {
  auto opened = fs::open_directory(dir);
  if (!opened) {
    if (opened.error().kind() == fs::ErrorKind::NotFound) return std::optional<Listed>();
    return make_error(caused(std::move(opened).error(), open_phrase));
  }
  Listed listed;
  listed.dir = std::move(*opened);
  Lookers lookers(&cache, dir, listed.dir.fd());
  Block* block = &next_block(cache.blocks, listed.blocks);
  while (true) {
    auto entry = listed.dir.next_name();
    if (!entry) {
      listed.entry_error = std::move(entry).error();
      break;
    }
    if (!*entry) break;
    const std::string_view name = **entry;
    if (name.starts_with(".tmp.")) listed.temporaries.emplace(name);
    if (!is_record_file_name(name)) {
      if (is_prune_candidate_name(name)) block->other_prune_names.emplace_back(name);
      continue;
    }
    block->add(name);
    if (block->size() == kFilesPerLookingBlock) {
      lookers.add(*block);
      block = &next_block(cache.blocks, listed.blocks);
    }
  }
  lookers.finish(block);
  return std::optional<Listed>(std::move(listed));
}

// The periodic check under trusted notices, in three steps. The notices
// tell every name made, removed or renamed in the folder, so the cached
// files are all the record files there are; what no notice tells is a file
// changed through a link in another folder or through a shared mapping, so
// each is checked by its status as a full walk would (by a reading on the
// helpers, by the idle checks on their own thread, off the lock). A
// file found changed joins the told names, which walk_told then reads. No
// listing is read.
//
// First (the lock held): the cached files' names and the identities they
// expect, into `blocks`; returns how many blocks were filled.
std::size_t take_expected(FolderCache& cache, std::deque<Block>& blocks) {
  std::size_t used = 0;
  Block* block = &next_block(blocks, used);
  for (const auto& entry : cache.files) {
    if (cache.changed.count(entry.first) != 0) continue;
    block->add(entry.first, entry.second);
    if (block->size() == kFilesPerLookingBlock) block = &next_block(blocks, used);
  }
  return used;
}

// Then (the lock held or not): each file's status against what its block
// expects, on the helpers when `helped`. False when the folder cannot be
// opened.
bool look_at_expected(const std::string& dir, std::deque<Block>& blocks, std::size_t used,
                      bool helped = true) {
  auto opened = fs::open_directory(dir);
  if (!opened) return false;
  if (!helped) {
    for (std::size_t b = 0; b < used; ++b) look_at(nullptr, dir, opened->fd(), blocks[b]);
    return true;
  }
  Lookers lookers(nullptr, dir, opened->fd());
  for (std::size_t b = 0; b + 1 < used; ++b) lookers.add(blocks[b]);
  lookers.finish(&blocks[used - 1]);
  return true;
}

// Last (the lock held): what the statuses showed, into the cache. A file
// whose status differed joins the told names, one whose status matched is
// confirmed by its links; an entry gone since, or read again with another
// identity, was read after the statuses were taken, and is left as it is.
void take_findings(FolderCache& cache, const std::deque<Block>& blocks, std::size_t used) {
  for (std::size_t b = 0; b < used; ++b) {
    const Block& block = blocks[b];
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::string_view name = block.file(i);
      auto it = cache.files.find(name);
      if (it == cache.files.end() || it->second.identity != block.expected[i].identity) continue;
      if (!block.looked[i].same) {
        cache.changed.emplace(name);
        continue;
      }
      const bool one_link = block.looked[i].one_link;
      if (it->second.confirmed != one_link) cache.set_confirmed(it->second, it->first, one_link);
    }
  }
}

// The three steps at once, the lock held. False when the folder cannot be
// opened: a full walk follows.
bool check_every_identity(const std::string& dir, FolderCache& cache) {
  const std::size_t used = take_expected(cache, cache.blocks);
  if (!look_at_expected(dir, cache.blocks, used)) return false;
  take_findings(cache, cache.blocks, used);
  return true;
}

// Every record file of `dir` through its cache (the lock held). A failed
// read or parse goes to `on_failure`, which returns whether to go on; a
// listing failure to `on_entry_error`. After a complete walk the cache holds
// exactly the folder's readable records.
Result<Walk> walk_cached(const std::string& dir, FolderCache& cache, std::string_view open_phrase,
                         const std::function<void(const fs::FsError&)>& on_entry_error,
                         const OnFailure& on_failure,
                         std::vector<RecordPtr>* records) {
  const std::int64_t began = monotonic_nanos();
  if (cache.notices_trusted && cache.notices.take(cache.changed)) {
    if (began - cache.last_full_check < full_check_nanos())
      return walk_told(dir, cache, on_failure, records);
    if (check_every_identity(dir, cache)) {
      cache.last_full_check = began;
      return walk_told(dir, cache, on_failure, records);
    }
  }

  // A full walk, under a watch begun before it when notices can be had.
  cache.notices_trusted = false;
  cache.changed.clear();
  if (!cache.notices.watching() || !cache.notices.take(cache.changed)) cache.notices.watch(dir);
  cache.changed.clear();
  cache.failed.clear();
  cache.prune_names_known = false;
  ASSIGN_OR_RETURN(std::optional<Listed> listed, list_and_look(cache, dir, open_phrase));
  if (!listed) {
    cache.forget_all();
    cache.notices.stop();
    return Walk::Missing;
  }
  const std::uint64_t walk = ++cache.walks;
  std::size_t met = 0;  // cached files this walk met
  std::string file_name;
  for (std::size_t b = 0; b < listed->blocks; ++b) {
    Block& block = cache.blocks[b];
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (CachedFile* file = block.looked[i].unchanged) {
        const bool one_link = block.looked[i].one_link;
        if (file->confirmed != one_link)
          cache.set_confirmed(*file, std::string(block.file(i)), one_link);
        file->walk = walk;
        ++met;
        if (records != nullptr) records->push_back(file->record);
        continue;
      }
      file_name = block.file(i);
      const std::string path = fs::join_path(dir, file_name);
      cache.erase(file_name);
      Loaded loaded =
          keep_read(cache, file_name,
                    block.read[i] ? std::move(*block.read[i]) : read_record_file(path));
      block.read[i].reset();
      if (!loaded.record) {
        cache.failed.insert(file_name);
        if (!on_failure(path, loaded)) return Walk::Stopped;
        continue;
      }
      CachedFile& file = cache.files.find(file_name)->second;
      file.walk = walk;
      ++met;
      // Read under the watch begun before the walk: its later changes
      // through the folder will be told, so its own status can confirm it
      // now (as a walk under notices does), not only the next walk's.
      if (cache.notices.watching() && !file.confirmed && plain_as_read(file, path))
        cache.set_confirmed(file, file_name, true);
      if (records != nullptr) records->push_back(std::move(loaded.record));
    }
  }
  if (listed->entry_error) {
    on_entry_error(*listed->entry_error);
    return Walk::Stopped;
  }
  if (met < cache.files.size()) {  // some cached files are gone
    std::vector<std::string> gone;
    for (const auto& [name, file] : cache.files)
      if (file.walk != walk) gone.push_back(name);
    for (const std::string& name : gone) cache.erase(name);
  }
  cache.notices_trusted = cache.notices.watching();
  cache.last_full_check = began;
  take_prune_names(cache, listed->blocks);
  cache.prune_names_known = cache.notices_trusted;
  cache.temporaries = std::move(listed->temporaries);
  return Walk::Done;
}

}  // namespace

void in_stretches(std::size_t count, std::size_t stretch,
                  const std::function<void(std::size_t, std::size_t)>& work) {
  stretch = std::max<std::size_t>(stretch, 1);
  const std::size_t stretches = (count + stretch - 1) / stretch;
  std::atomic<std::size_t> next{0};
  // What a stretch throws ends the others' taking of stretches and is
  // thrown again here, on the caller's thread.
  std::mutex failed_mutex;
  std::exception_ptr failed;
  const auto run = [&] {
    try {
      for (std::size_t s = next++; s < stretches; s = next++)
        work(s * stretch, std::min(count, (s + 1) * stretch));
    } catch (...) {
      next = stretches;
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  if (::getpid() == started_as) {
    const std::size_t wanted = std::min(stretches, kMaxLookingThreads) - (stretches > 0 ? 1 : 0);
    try {
      while (helpers.size() < wanted) helpers.emplace_back(run);
    } catch (const std::system_error&) {
      // No more threads to be had: those started and this one do the rest.
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  if (failed) std::rethrow_exception(failed);
}

CachedFolder::CachedFolder(const std::string& dir)
    : lock_(cache_mutex()), dir_(dir), cache_(folder_cache(dir_)) {}

Result<Walk> CachedFolder::walk(std::string_view open_phrase,
                                const std::function<void(const fs::FsError&)>& on_entry_error,
                                const OnFailure& on_failure, std::vector<RecordPtr>* records) {
  return walk_cached(dir_, cache_, open_phrase, on_entry_error, on_failure, records);
}

RecordPtr CachedFolder::read(const std::string& name) {
  return load_record_file(cache_, name, fs::join_path(dir_, name)).record;
}

std::shared_ptr<const PathSet> CachedFolder::claimed_paths() const {
  return cache_.claimed_paths;
}

Status CachedFolder::prune() {
  FolderCache& cache = cache_;
  const std::string& journal_dir = dir_;
  const std::int64_t now = monotonic_nanos();
  if (cache.notices_trusted && cache.prune_names_known) {
    if (cache.notices.take(cache.changed)) {
      refresh_prune_names(journal_dir, cache);
    } else {
      cache.notices_trusted = false;  // some change may have gone untold
      cache.prune_names_known = false;
    }
  }
  // The names are known, and no temporary file waits for pruning's own
  // listing to sweep it (one younger than a sweep takes stays for a while:
  // it is listed again only after the periodic interval).
  if (cache.notices_trusted && cache.prune_names_known &&
      (cache.temporaries.empty() ||
       (cache.last_full_prune && now - *cache.last_full_prune < full_check_nanos()))) {
    if (cache.prune_names.size() <= kMaxRecords) return {};
    const std::size_t excess = cache.prune_names.size() - kMaxRecords;
    // The oldest names come first; they go newest first, as prune takes them.
    std::vector<std::string> oldest(
        cache.prune_names.begin(),
        std::next(cache.prune_names.begin(), static_cast<std::ptrdiff_t>(excess)));
    std::reverse(oldest.begin(), oldest.end());
    for (const std::string& name :
         remove_pruned_records(journal_dir, cache.prune_names.size(), oldest))
      cache.prune_names.erase(name);
    return {};
  }
  cache.last_full_prune = now;
  return journal::prune(journal_dir);
}

struct IdleIdentityChecks::State {
  std::mutex mutex;
  std::condition_variable stop_asked;
  bool stopping = false;
};

namespace {

// The rounds of IdleIdentityChecks: each runs the periodic check a quarter
// of its interval before it falls due, then waits for the next one due (a
// reading that ran the check in between moves the next round on). The
// status calls, the long part of a check, are made without the lock, so a
// reading asked for meanwhile waits for none of them: the round takes only
// the names and identities under the lock, and afterwards what it found of
// the entries that are still as they were (the check counts from when the
// names were taken). When the notices are not trusted now, the round is the
// folder's full walk, under the lock as any reading's. The status calls are
// made on this thread alone: nobody waits for them, and the helpers stay
// free for a reading. Ten minutes after the last reading a caller asked for,
// the rounds rest until the next one (which then makes the check itself
// when due): a window left open costs no status calls.
constexpr std::int64_t kIdleChecksForNanos = 600'000'000'000;

void check_identities_while_idle(const std::string& dir, IdleIdentityChecks::State& state) {
  const auto tolerant = [](const std::string&, RecordFileFailure&) { return true; };
  std::deque<Block> blocks;  // kept from round to round, with their memory
  std::int64_t wait_nanos = full_check_nanos() - full_check_nanos() / 4;
  while (true) {
    {
      std::unique_lock lock(state.mutex);
      if (state.stop_asked.wait_for(
              lock, std::chrono::nanoseconds(std::max<std::int64_t>(wait_nanos, 1'000'000)),
              [&] { return state.stopping; }))
        return;
    }
    std::int64_t began = 0;
    std::size_t used = 0;
    bool walk_in_full = false;
    {
      std::lock_guard lock(cache_mutex());
      FolderCache& cache = folder_cache(dir, false);
      const std::int64_t early = full_check_nanos() - full_check_nanos() / 4;
      began = monotonic_nanos();
      if (cache.notices_trusted && began - cache.last_full_check < early) {
        wait_nanos = cache.last_full_check + early - began;
        continue;
      }
      if (cache.notices_trusted && began - cache.last_asked > kIdleChecksForNanos) {
        wait_nanos = early;
        continue;
      }
      walk_in_full = !cache.notices_trusted;
      if (!walk_in_full) used = take_expected(cache, blocks);
    }
    if (!walk_in_full) walk_in_full = !look_at_expected(dir, blocks, used, false);
    std::lock_guard lock(cache_mutex());
    FolderCache& cache = folder_cache(dir, false);
    const std::int64_t interval = full_check_nanos();
    if (!walk_in_full && cache.notices_trusted && cache.notices.take(cache.changed)) {
      take_findings(cache, blocks, used);
      cache.last_full_check = std::max(cache.last_full_check, began);
      (void)walk_told(dir, cache, tolerant, nullptr);
    } else {
      // Due now. What fails to read is met again, and reported, by the next
      // reading.
      cache.last_full_check = std::min(cache.last_full_check, monotonic_nanos() - interval);
      auto walked = walk_cached(
          dir, cache, "read undo journal dir", [](const fs::FsError&) {}, tolerant, nullptr);
      if (!walked || !cache.notices_trusted) return;
    }
    wait_nanos = cache.last_full_check + (interval - interval / 4) - monotonic_nanos();
  }
}

}  // namespace

IdleIdentityChecks::IdleIdentityChecks(std::string journal_dir)
    : state_(std::make_shared<State>()), thread_([dir = std::move(journal_dir), state = state_] {
        check_identities_while_idle(dir, *state);
      }) {}

IdleIdentityChecks::~IdleIdentityChecks() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop_asked.notify_all();
  thread_.join();
}

void keep_identities_checked_while_idle(const std::string& journal_dir) {
  static auto* const mutex = new std::mutex;
  static auto& kept = *new std::map<std::string, std::unique_ptr<IdleIdentityChecks>>;
  std::lock_guard lock(*mutex);
  if (kept.count(journal_dir) != 0) return;
  try {
    kept.emplace(journal_dir, std::make_unique<IdleIdentityChecks>(journal_dir));
  } catch (const std::system_error& error) {
    // No thread to be had: the readings run the check themselves, as before.
    LOG_WARN("idle identity checks of {}: {}", text::lossy_utf8(journal_dir), error.what());
  }
}

ScopedSettleWindowForTesting::ScopedSettleWindowForTesting(std::int64_t nanos)
    : previous_(settle_window_override.exchange(nanos)) {}

ScopedSettleWindowForTesting::~ScopedSettleWindowForTesting() {
  settle_window_override.store(previous_);
}

ScopedFullCheckIntervalForTesting::ScopedFullCheckIntervalForTesting(std::int64_t nanos)
    : previous_(full_check_override.exchange(nanos)) {}

ScopedFullCheckIntervalForTesting::~ScopedFullCheckIntervalForTesting() {
  full_check_override.store(previous_);
}

}  // namespace quillery::journal
