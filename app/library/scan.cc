#include "app/library/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "app/library/mounts.h"
#include "app/library/names.h"
#include "app/library/nfo_reader.h"
#include "app/library/part.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::scan {

namespace {

using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::QueueItem;
using plugin_api::QueueStatus;
using Clock = std::chrono::system_clock;

constexpr std::string_view kUnrecognised = "Could not extract an identifier from the filename";
constexpr std::string_view kNoDuration = "\xE2\x80\x94";  // U+2014

constexpr std::array<std::string_view, 13> kSkippedFolders = {".AppleDouble",
                                                              ".fseventsd",
                                                              ".Spotlight-V100",
                                                              ".Trashes",
                                                              ".TemporaryItems",
                                                              ".DocumentRevisions-V100",
                                                              ".VolumeIcon.icns",
                                                              "@eaDir",
                                                              "@Recycle",
                                                              "#recycle",
                                                              "lost+found",
                                                              "$RECYCLE.BIN",
                                                              "System Volume Information"};

constexpr std::array<std::string_view, 12> kVideoExtensions = {
    "mp4", "mkv", "avi", "wmv", "mov", "m4v", "flv", "mpg", "mts", "ts", "mpeg", "m2ts"};

// The built-in patterns are fixed and known to compile.
regex::Regex compiled(std::string_view pattern) { return *regex::Regex::compile(pattern); }

const regex::Regex& TV_SE_RE() {
  static const regex::Regex re =
      compiled(R"((?i)^(?P<show>.+?)[. ]S(?P<s>\d{1,2})E(?P<e>\d{1,2})\b)");
  return re;
}
const regex::Regex& TV_X_RE() {
  static const regex::Regex re = compiled(R"(^(?P<show>.+?) - (?P<s>\d{1,2})x(?P<e>\d{2})\b)");
  return re;
}
const regex::Regex& MOVIE_PAREN_RE() {
  static const regex::Regex re = compiled(R"(^(?P<title>.+?)[. ]\((?P<y>\d{4})\))");
  return re;
}
// The year is followed by a dot or ends the stem ("Alien.1979").
const regex::Regex& MOVIE_DOT_RE() {
  static const regex::Regex re = compiled(R"(^(?P<title>.+?)\.(?P<y>\d{4})(?:\.|$))");
  return re;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Text as UTF-8, U+FFFD for what is not; names are mostly ASCII.
std::string lossy(std::string_view s) { return is_ascii(s) ? std::string(s) : text::lossy_utf8(s); }
std::string lossy(std::string&& s) { return is_ascii(s) ? std::move(s) : text::lossy_utf8(s); }

// `prefix` followed by lossy(s), built in one string.
std::string prefixed_lossy(std::string_view prefix, std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.reserve(prefix.size() + s.size());
    out.append(prefix).append(s);
  } else {
    out.append(prefix).append(text::lossy_utf8(s));
  }
  return out;
}

// ASCII case-insensitive equality, without lower-casing copies.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equals_ascii_ci(s.substr(s.size() - suffix.size()), suffix);
}

bool is_skipped_folder(std::string_view name) {
  return std::any_of(kSkippedFolders.begin(), kSkippedFolders.end(),
                     [&](std::string_view s) { return equals_ascii_ci(name, s); });
}

// `name` is one file name (no separator).
bool has_video_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return false;
  return std::any_of(kVideoExtensions.begin(), kVideoExtensions.end(),
                     [&](std::string_view v) { return equals_ascii_ci(ext, v); });
}

// The name without its last extension, by the rules of library::file_stem_of.
std::string_view stem_of_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return name;
  return name.substr(0, dot);
}

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::optional<Clock::time_point> created;
  bool has_nfo = false;
};

Clock::time_point birth_time(const struct statx& stx) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(stx.stx_btime.tv_sec) +
                                                  std::chrono::nanoseconds(stx.stx_btime.tv_nsec)));
}

// Size and creation (birth) time of `name` in the folder open as `dirfd`
// (AT_FDCWD: `name` is a path); none when the metadata cannot be read.
// Where the file system keeps no birth time the age reads as "now".
std::optional<FileEntry> read_metadata(int dirfd, const char* name, std::string path, bool follow) {
  FileEntry entry;
  entry.path = std::move(path);
  struct statx stx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(dirfd, name, flags, STATX_SIZE | STATX_BTIME, &stx) == 0) {
    entry.size = stx.stx_size;
    if ((stx.stx_mask & STATX_BTIME) != 0) entry.created = birth_time(stx);
    return entry;
  }
  if (errno != ENOSYS) return std::nullopt;
  auto st = follow ? fs::stat_path(entry.path) : fs::lstat_path(entry.path);
  if (!st) return std::nullopt;
  entry.size = static_cast<std::uint64_t>(st->st_size);
  return entry;
}

// What a folder's file system tells of how it finds names. A name is found
// only when spelled byte for byte as listed on the common local file
// systems, unless the folder folds case (which only some of them allow).
// Elsewhere (FAT, NTFS, network and FUSE file systems, ZFS, which may fold
// case or normalise names) a name missing from the listing may still be
// found, so the disk is asked.
struct NameMatching {
  bool known = false;       // the kernel answered
  bool exact_type = false;  // a file system that keeps names as given
  bool may_fold = false;    // one where a folder can be made to fold case
};

NameMatching file_system_of(int dirfd) {
  struct statfs info {};
  if (::fstatfs(dirfd, &info) != 0) return {};
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // as its layers
      return {true, true, true};
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
      return {true, true, false};
    default:
      return {true, false, false};
  }
}

// Whether the folder open as `dirfd`, on the file system `fs`, finds a name
// only when it is spelled byte for byte as listed.
bool names_match_exactly(int dirfd, const NameMatching& fs) {
  if (!fs.exact_type) return false;
  if (!fs.may_fold) return true;
  int flags = 0;
  return !(::ioctl(dirfd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0);
}

// The file system of each folder the walk lists, asked of the kernel once
// per file system: below the root, a folder is on its parent's file system
// unless it is a mount point, and the mount points below the root are read
// once, before the walk. Where they cannot be read, every folder is asked.
class FileSystems {
 public:
  explicit FileSystems(const std::string& root) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) return;
    const std::string canonical(real);
    std::free(real);
    if (auto below = library::mount_points_below(canonical)) {
      mounts_.insert(below->begin(), below->end());
      known_ = true;
    }
  }

  // Whether `of` needs the folder's path below the root.
  bool wants_relative_paths() const { return known_ && !mounts_.empty(); }

  // The file system of the folder open as `dirfd`, `relative` below the root
  // (read only when wants_relative_paths()), whose parent folder's is
  // `parent` (none for the root).
  NameMatching of(int dirfd, const std::string& relative, const NameMatching* parent) const {
    if (known_ && parent != nullptr && parent->known &&
        (mounts_.empty() || mounts_.count(relative) == 0)) {
      return *parent;
    }
    return file_system_of(dirfd);
  }

 private:
  bool known_ = false;
  std::set<std::string> mounts_;
};

// The NFO and artwork names the scan may ask about all end in one of these.
bool is_sidecar_name(std::string_view name) {
  return ends_with_ascii_ci(name, ".nfo") || ends_with_ascii_ci(name, ".jpg") ||
         ends_with_ascii_ci(name, ".png") || ends_with_ascii_ci(name, ".webp");
}

// What the walk saw of every folder it listed, so that "does this NFO or
// artwork file exist" is answered from the listing instead of a metadata
// query per name. A question the listing cannot settle (a name listed as a
// link or of unknown type, a name listed in another case, a folder not
// listed or on a file system that matches names loosely) goes to the disk,
// so the answer is always the one a metadata query following links gives.
class Listings {
 public:
  struct Folder {
    bool exact = false;
    std::vector<std::pair<std::string, unsigned char>> sidecars;  // (name, d_type), sorted
  };

  // `folder` as the walk spelled it; `listed` sorted by sort_names.
  const Folder& add(std::string_view folder, Folder listed) {
    return folders_.insert_or_assign(fs::normalize_path(folder), std::move(listed)).first->second;
  }
  static void sort_names(Folder& listed) {
    std::sort(listed.sidecars.begin(), listed.sidecars.end());
  }

  bool exists(const std::string& path) const {
    if (auto known = from_listing(path)) return *known;
    return nfo_parse::path_exists(path);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::optional<bool> from_listing(std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    const std::string_view name = path.substr(slash + 1);
    if (!is_sidecar_name(name)) return std::nullopt;
    auto it = folders_.find(folder);
    if (it == folders_.end()) return std::nullopt;
    return in_folder(it->second, name);
  }

 public:
  // What the listing `listed` settles about the sidecar name `name` in it.
  static std::optional<bool> in_folder(const Folder& listed, std::string_view name) {
    if (!listed.exact) return std::nullopt;
    const auto& names = listed.sidecars;
    auto found = std::lower_bound(
        names.begin(), names.end(), name,
        [](const auto& entry, std::string_view n) { return std::string_view(entry.first) < n; });
    if (found != names.end() && found->first == name) {
      if (found->second == DT_LNK || found->second == DT_UNKNOWN) return std::nullopt;
      return true;  // a file, a folder or another kind of entry: a metadata query succeeds
    }
    const bool other_case = std::any_of(names.begin(), names.end(), [&](const auto& entry) {
      return equals_ascii_ci(entry.first, name);
    });
    if (other_case) return std::nullopt;
    return false;
  }

 private:
  std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether some `at` from 1 on starts `before` (one of its bytes) followed by
// what `then` accepts from at + 1: a condition every match of a pattern
// "^(.+?)[before]..." meets, checked before running it, so that most names
// are turned away without the expression. Only for ASCII text, where case
// folding cannot reach other letters.
template <typename Then>
bool has_marker(std::string_view text, std::string_view before, Then then) {
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (before.find(text[at]) != std::string_view::npos && then(text.substr(at + 1))) return true;
  }
  return false;
}

// Necessary conditions for a match of each built-in pattern (a name that
// fails one cannot match it); only for ASCII names.
bool may_match_tv_se(std::string_view s) {
  return has_marker(s, ". ", [](std::string_view r) {
    return r.size() >= 2 && (r[0] == 'S' || r[0] == 's') && is_digit(r[1]);
  });
}
bool may_match_tv_x(std::string_view s) {
  return has_marker(s, " ", [](std::string_view r) {
    return r.size() >= 3 && r[0] == '-' && r[1] == ' ' && is_digit(r[2]);
  });
}
bool four_digits(std::string_view r) {
  return r.size() >= 4 && is_digit(r[0]) && is_digit(r[1]) && is_digit(r[2]) && is_digit(r[3]);
}
bool may_match_movie_paren(std::string_view s) {
  return has_marker(s, ". ", [](std::string_view r) {
    return r.size() >= 6 && r[0] == '(' && four_digits(r.substr(1)) && r[5] == ')';
  });
}
bool may_match_movie_dot(std::string_view s) {
  return has_marker(
      s, ".", [](std::string_view r) { return four_digits(r) && (r.size() == 4 || r[4] == '.'); });
}

std::optional<DetectedQuery> builtin_query(std::string_view stem) {
  auto number = [](std::optional<std::string_view> g, auto max) -> std::optional<decltype(max)> {
    if (!g) return std::nullopt;
    auto v = library::parse_plain_decimal(*g);
    if (!v || *v > max) return std::nullopt;
    return static_cast<decltype(max)>(*v);
  };
  const bool ascii = is_ascii(stem);
  using Condition = bool (*)(std::string_view);
  const std::pair<const regex::Regex*, Condition> tv[] = {{&TV_SE_RE(), may_match_tv_se},
                                                          {&TV_X_RE(), may_match_tv_x}};
  for (const auto& [re, may_match] : tv) {
    if (ascii && !may_match(stem)) continue;
    auto m = re->find(stem);
    if (!m) continue;
    auto season = number(m->group("s"), std::uint8_t{255});
    auto episode = number(m->group("e"), std::uint8_t{255});
    std::string show = clean_title(m->group("show").value_or(""));
    if (!season || !episode || show.empty()) continue;
    return DetectedQuery{plugin_api::TvQuery{std::move(show), *season, *episode}};
  }
  const std::pair<const regex::Regex*, Condition> movie[] = {
      {&MOVIE_PAREN_RE(), may_match_movie_paren}, {&MOVIE_DOT_RE(), may_match_movie_dot}};
  for (const auto& [re, may_match] : movie) {
    if (ascii && !may_match(stem)) continue;
    auto m = re->find(stem);
    if (!m) continue;
    auto year = number(m->group("y"), std::uint16_t{65535});
    std::string title = clean_title(m->group("title").value_or(""));
    if (!year || title.empty()) continue;
    return DetectedQuery{plugin_api::MovieQuery{std::move(title), *year}};
  }
  return std::nullopt;
}

struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return fs::compare_paths(a, b) == std::strong_ordering::less;
  }
};

struct GroupKey {
  std::string kind_id;
  std::string canonical_id;
  std::string folder;
  bool operator<(const GroupKey& o) const {
    if (auto c = kind_id.compare(o.kind_id); c != 0) return c < 0;
    if (auto c = canonical_id.compare(o.canonical_id); c != 0) return c < 0;
    return PathLess{}(folder, o.folder);
  }
};

struct GroupedRow {
  std::vector<FileEntry> files;
  DetectedQuery query;
  std::optional<regex::Regex> part_expression;
};

// Deques: entries are never moved once added (a query's move may throw, so a
// growing vector would copy them all).
struct Collected {
  std::deque<std::pair<DetectedQuery, FileEntry>> typed;
  std::map<GroupKey, GroupedRow> grouped;
  std::map<std::pair<std::string, std::string>, std::set<std::string, PathLess>> folders_of;
  std::deque<FileEntry> unrecognised;
  Listings listings;
};

bool has_nfo_file(const std::string& video, const Listings& listings) {
  for (const std::string& nfo : nfo_parse::candidate_nfo_paths(video)) {
    if (listings.exists(nfo)) return true;
  }
  return false;
}

// has_nfo_file for the video file `name` listed in `folder`, whose listing
// is `listed`: the NFO names candidate_nfo_paths gives, looked up in that
// listing without building their paths; only a name it cannot settle is
// asked of the disk by its path.
bool has_nfo_in_folder(const std::string& folder, std::string_view name,
                       const Listings::Folder& listed, std::string& scratch) {
  const std::string_view stem = stem_of_name(name);
  if (!text::is_valid_utf8(stem)) return false;
  auto exists = [&](std::string_view nfo_name) {
    if (auto known = Listings::in_folder(listed, nfo_name)) return *known;
    const std::string video = library::join(folder, name);
    return nfo_parse::path_exists(library::join(library::parent_of(video).value_or(""), nfo_name));
  };
  scratch.assign(stem).append(".nfo");
  if (exists(scratch) || exists("movie.nfo")) return true;
  if (auto whole = nfo_parse::whole_title_stem(stem)) {
    scratch.assign(*whole).append(".nfo");
    return exists(scratch);
  }
  return false;
}

// `name` is the file name of `entry.path`.
void sort_entry(FileEntry entry, std::string_view name,
                const detection::DetectionRegistry* registry, Collected& out) {
  const std::string_view raw_stem = stem_of_name(name);
  std::string converted;  // only for a stem that is not ASCII
  const std::string_view stem =
      is_ascii(raw_stem) ? raw_stem : std::string_view(converted = text::lossy_utf8(raw_stem));
  if (auto query = builtin_query(stem)) {
    out.typed.emplace_back(*std::move(query), std::move(entry));
    return;
  }
  if (registry != nullptr) {
    if (auto match = registry->detect(lossy(name))) {
      if (match->strategy == detection::GroupingStrategy::PerFile) {
        out.typed.emplace_back(std::move(match->query), std::move(entry));
        return;
      }
      std::string folder = library::parent_of(entry.path).value_or("");
      out.folders_of[{match->kind_id, match->canonical_id}].insert(folder);
      GroupKey key{match->kind_id, match->canonical_id, std::move(folder)};
      auto it = out.grouped.find(key);
      if (it == out.grouped.end()) {
        it =
            out.grouped
                .emplace(std::move(key),
                         GroupedRow{{}, std::move(match->query), std::move(match->part_expression)})
                .first;
      }
      it->second.files.push_back(std::move(entry));
      return;
    }
  }
  out.unrecognised.push_back(std::move(entry));
}

// What the walk goes on with from one listed folder, in listing order: the
// folders to enter and the video files whose metadata could be read.
struct Pending {
  std::string name;
  bool is_folder = false;
  std::optional<FileEntry> video;
};

// Folders this deep or deeper are opened by their path, and their own
// descriptor is closed once listed, so a deep tree holds few descriptors.
constexpr std::size_t kDepthOpenAt = 64;

// Opens the folder `folder`, named `name` in its parent, for listing:
// relative to the parent's open descriptor when there is one (the kernel then
// walks one name, not the whole path), else by its path. A path too long for
// the system fails by its path as it always did. Opened through the
// file-system seam, so tests can make a folder unreadable.
fs::FsResult<fs::File> open_folder(const fs::File* parent, const std::string& name,
                                   const std::string& folder) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  if (parent != nullptr && parent->is_open() && folder.size() < PATH_MAX) {
    return fs::open_file_at(parent->fd(), name, folder, kFlags);
  }
  return fs::open_file(folder, kFlags);
}

// Lists `folder`, open as `handle` (empty when it could not be opened), and
// records its NFO and artwork names in `listings`. The metadata of each
// video file is read here, relative to the open folder, and its NFO presence
// answered from the complete listing.
std::vector<Pending> list_folder(const std::string& folder, const fs::FsResult<fs::File>& handle,
                                 const NameMatching& fs, Listings& listings) {
  std::vector<Pending> pending;
  if (!handle) return pending;
  const int fd = handle->fd();
  Listings::Folder listed;
  listed.exact = names_match_exactly(fd, fs);
  // The entries straight from the kernel, a buffer at a time; a read error
  // ends the listing with what was read (as readdir would).
  alignas(dirent64) char buffer[32 * 1024];
  ssize_t filled = 0;
  std::size_t offset = 0;
  for (;;) {
    if (offset >= static_cast<std::size_t>(filled)) {
      filled = ::getdents64(fd, buffer, sizeof buffer);
      if (filled <= 0) break;
      offset = 0;
    }
    const auto* d = reinterpret_cast<const dirent64*>(buffer + offset);
    offset += d->d_reclen;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (is_sidecar_name(name)) listed.sidecars.emplace_back(std::string(name), d->d_type);
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (!is_skipped_folder(name)) pending.push_back(Pending{std::string(name), true, {}});
      continue;
    }
    if (type != DT_REG || !has_video_extension(name)) continue;
    auto entry = read_metadata(fd, d->d_name, library::join(folder, name), false);
    if (entry) pending.push_back(Pending{std::string(name), false, std::move(entry)});
  }
  Listings::sort_names(listed);
  const Listings::Folder& kept = listings.add(folder, std::move(listed));
  std::string scratch;
  for (Pending& p : pending) {
    if (p.video) p.video->has_nfo = has_nfo_in_folder(folder, p.name, kept, scratch);
  }
  return pending;
}

// Pre-order, no links followed below the root, skipped folder names never
// entered; errors drop only the entry (or folder) they concern.
void walk(const std::string& root, const detection::DetectionRegistry* registry, Collected& out) {
  auto root_info = fs::stat_path(root);
  if (!root_info) return;
  if (!S_ISDIR(root_info->st_mode)) {
    if (!S_ISREG(root_info->st_mode)) return;
    const std::string name = library::file_name_of(root).value_or("");
    if (!has_video_extension(name)) return;
    auto entry = read_metadata(AT_FDCWD, root.c_str(), root, true);
    if (!entry) return;
    entry->has_nfo = has_nfo_file(entry->path, out.listings);
    sort_entry(*std::move(entry), name, registry, out);
    return;
  }
  struct Frame {
    std::string folder;
    std::vector<Pending> entries;
    fs::File dir;  // open while its subfolders are still to be opened
    NameMatching fs;
    std::string relative;  // below the root, when the file systems ask for it
    std::size_t next = 0;
  };
  const FileSystems file_systems(root);
  // The folder's descriptor stays open for its subfolders' openat, unless it
  // has none or lies too deep.
  auto frame_of = [&out, &file_systems](std::string folder, std::string relative,
                                        fs::FsResult<fs::File> handle, const Frame* parent,
                                        std::size_t depth) {
    NameMatching matching;
    if (handle) {
      matching = file_systems.of(handle->fd(), relative, parent != nullptr ? &parent->fs : nullptr);
    }
    std::vector<Pending> entries = list_folder(folder, handle, matching, out.listings);
    fs::File dir;
    const bool has_folders =
        std::any_of(entries.begin(), entries.end(), [](const Pending& p) { return p.is_folder; });
    if (handle && has_folders && depth < kDepthOpenAt) dir = *std::move(handle);
    return Frame{std::move(folder), std::move(entries), std::move(dir), matching, std::move(relative)};
  };
  std::vector<Frame> stack;
  stack.push_back(frame_of(root, {}, open_folder(nullptr, root, root), nullptr, 0));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    Pending entry = std::move(frame.entries[frame.next++]);
    if (entry.is_folder) {
      std::string folder = library::join(frame.folder, entry.name);
      std::string relative;
      if (file_systems.wants_relative_paths()) {
        relative = frame.relative.empty() ? entry.name : frame.relative + "/" + entry.name;
      }
      auto handle = open_folder(&frame.dir, entry.name, folder);
      Frame child = frame_of(std::move(folder), std::move(relative), std::move(handle), &frame,
                             stack.size());
      stack.push_back(std::move(child));  // `frame` is not used after this
      continue;
    }
    sort_entry(*std::move(entry.video), entry.name, registry, out);
  }
}

std::uint32_t part_key(const std::string& path, const std::optional<regex::Regex>& expression) {
  const std::string stem = lossy(library::file_stem_of(path).value_or(""));
  if (expression) {
    if (auto n = part_number_from_regex(*expression, stem)) return *n;
  }
  if (auto digits = library::part_number(stem)) {
    if (auto n = parse_part_capture(*digits)) return *n;
  }
  return 0;
}

std::string added_ago(const std::vector<const FileEntry*>& files) {
  std::optional<Clock::time_point> earliest;
  for (const FileEntry* f : files) {
    if (f->created && (!earliest || *f->created < *earliest)) earliest = f->created;
  }
  return human_ago(earliest.value_or(clock::system_now()));
}

QueueItem base_item(const FileEntry& entry) {
  QueueItem item;
  item.src_paths.push_back(lossy(entry.path));
  item.filename = lossy(library::file_name_of(entry.path).value_or(""));
  item.bytes = size_text(entry.size);
  item.duration = std::string(kNoDuration);
  item.added_ago = human_ago(entry.created.value_or(clock::system_now()));
  return item;
}

void set_query(QueueItem& item, DetectedQuery query) {
  item.detected_label = query.label();
  item.detected_query = std::move(query);
}

// A code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// The most of one text an NFO brings into a scan's rows, for each text
// field and for each list (actors, genres) as a whole: far above any real
// title, plot or cast, so that only a file holding megabytes in a field is
// cut, and a folder of such files costs what a folder of ordinary ones does.
constexpr std::size_t kMaxAppliedTextBytes = 32 * 1024;

void bound_text(std::string& text) {
  if (text.size() > kMaxAppliedTextBytes)
    text.resize(text::cut_to_byte_budget(text, kMaxAppliedTextBytes).size());
}
void bound_text(std::optional<std::string>& text) {
  if (text) bound_text(*text);
}
// Whole entries while they fit; the first that does not is cut to what is
// left, and the rest are dropped.
void bound_list(std::vector<std::string>& entries) {
  std::size_t left = kMaxAppliedTextBytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size() <= left) {
      left -= entries[i].size();
      continue;
    }
    entries[i].resize(text::cut_to_byte_budget(entries[i], left).size());
    entries.resize(entries[i].empty() ? i : i + 1);
    break;
  }
}

// The applied metadata of a tagged row: what the NFO reader gives, each text
// bounded. (Paths, ids and numbers are bounded by what they are.)
std::optional<Candidate> applied_metadata(const std::string& video,
                                          const std::function<bool(const std::string&)>& exists) {
  std::optional<Candidate> read = nfo_parse::parse_applied_nfo(video, exists);
  if (!read) return read;
  for (std::string* text : {&read->external_id, &read->title, &read->premiered, &read->runtime,
                            &read->director, &read->studio})
    bound_text(*text);
  for (std::optional<std::string>* text :
       {&read->plot, &read->mpaa_rating, &read->show_title, &read->episode_title, &read->imdb_id})
    bound_text(*text);
  bound_list(read->actors);
  bound_list(read->tags);
  return read;
}

}  // namespace

std::string clean_title(std::string_view captured) {
  std::string spaced(captured);
  std::replace(spaced.begin(), spaced.end(), '.', ' ');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::string out;
  for (std::string_view piece : text::split_white_space(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::optional<std::uint32_t> parse_part_capture(std::string_view captured) {
  const std::string_view s = text::trim(captured);
  if (s.empty()) return std::nullopt;
  if (auto n = library::parse_plain_decimal(s)) {
    if (*n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*n);
  }
  if (!text::is_valid_utf8(s)) return std::nullopt;
  std::size_t i = 0;
  char32_t first = next_code_point(s, i);
  if (i == s.size()) {
    if (first == U'\u524D' || first == U'\u4E0A') return 1;
    if (first == U'\u5F8C' || first == U'\u4E0B') return 2;
  }
  static constexpr char32_t kDigits[] = {U'\u4E00', U'\u4E8C', U'\u4E09', U'\u56DB', U'\u4E94',
                                         U'\u516D', U'\u4E03', U'\u516B', U'\u4E5D'};
  std::uint32_t sum = 0;
  std::uint32_t pending = 0;
  for (i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    if (c == U'\u3007' || c == U'\u96F6') {
      pending = 0;
    } else if (c == U'\u5341') {
      sum += pending == 0 ? 10 : pending * 10;
      pending = 0;
    } else if (auto it = std::find(std::begin(kDigits), std::end(kDigits), c);
               it != std::end(kDigits)) {
      pending = static_cast<std::uint32_t>(it - std::begin(kDigits)) + 1;
    } else {
      return std::nullopt;
    }
  }
  return sum + pending;
}

std::optional<std::uint32_t> part_number_from_regex(const regex::Regex& expression,
                                                    std::string_view text) {
  auto m = expression.find(text);
  if (!m) return std::nullopt;
  for (std::size_t g = 1; g < m->size(); ++g) {
    auto group = m->group(g);
    if (!group) continue;
    if (auto n = parse_part_capture(*group)) return n;
  }
  return std::nullopt;
}

std::string human_ago(Clock::time_point t) {
  const auto now = clock::system_now();
  const std::int64_t s =
      t >= now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  if (s < 60) return "just now";
  if (s < 3600) return fmt::format("{}m ago", s / 60);
  if (s < 86400) return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86400);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

void scan_folder_rows(const std::string& folder, const detection::DetectionRegistry* registry,
                      const std::function<void(std::size_t)>& count,
                      const std::function<void(QueueItem)>& row) {
  Collected c;
  walk(folder, registry, c);
  count(c.grouped.size() + c.typed.size() + c.unrecognised.size());
  const std::function<bool(const std::string&)> exists = [&c](const std::string& path) {
    return c.listings.exists(path);
  };

  for (auto& [key, group] : c.grouped) {
    std::vector<std::pair<std::uint32_t, const FileEntry*>> keyed;
    for (const FileEntry& f : group.files)
      keyed.emplace_back(part_key(f.path, group.part_expression), &f);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const FileEntry*> files;
    for (const auto& [k, f] : keyed) files.push_back(f);

    QueueItem item = base_item(*files.front());
    const bool several_folders = c.folders_of[{key.kind_id, key.canonical_id}].size() > 1;
    item.id = several_folders
                  ? fmt::format("{}:{}::{}", key.kind_id, key.canonical_id, lossy(key.folder))
                  : fmt::format("{}:{}", key.kind_id, key.canonical_id);
    item.src_paths.clear();
    std::uint64_t total = 0;
    bool all_tagged = true;
    for (const FileEntry* f : files) {
      item.src_paths.push_back(lossy(f->path));
      total += f->size;
      all_tagged = all_tagged && f->has_nfo;
    }
    if (files.size() >= 2)
      item.filename = fmt::format("{} ({} parts)", item.filename, files.size());
    item.bytes = size_text(total);
    item.added_ago = added_ago(files);
    set_query(item, std::move(group.query));
    item.status = all_tagged ? QueueStatus::Tagged : QueueStatus::Untagged;
    if (all_tagged) {
      item.applied_metadata = applied_metadata(files.front()->path, exists);
    }
    row(std::move(item));
  }
  for (auto& [query, entry] : c.typed) {
    QueueItem item = base_item(entry);
    item.id = prefixed_lossy("typed:", entry.path);
    set_query(item, std::move(query));
    item.status = entry.has_nfo ? QueueStatus::Tagged : QueueStatus::Untagged;
    if (entry.has_nfo) item.applied_metadata = applied_metadata(entry.path, exists);
    row(std::move(item));
  }
  for (const FileEntry& entry : c.unrecognised) {
    QueueItem item = base_item(entry);
    item.id = prefixed_lossy("unk:", entry.path);
    item.status = QueueStatus::Error;
    item.error = std::string(kUnrecognised);
    row(std::move(item));
  }
}

std::vector<QueueItem> scan_folder(const std::string& folder,
                                   const detection::DetectionRegistry* registry) {
  std::vector<QueueItem> items;
  scan_folder_rows(
      folder, registry, [&items](std::size_t rows) { items.reserve(rows); },
      [&items](QueueItem item) { items.push_back(std::move(item)); });
  return items;
}

}  // namespace quillery::scan
