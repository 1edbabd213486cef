#include "app/library/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "app/apply/part.h"
#include "app/library/names.h"
#include "app/library/nfo_reader.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::scan {

namespace {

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
const regex::Regex& MOVIE_DOT_RE() {
  static const regex::Regex re = compiled(R"(^(?P<title>.+?)\.(?P<y>\d{4})\.)");
  return re;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && library::ascii_lower(a) == library::ascii_lower(b);
}

bool is_skipped_folder(std::string_view name) {
  return std::any_of(kSkippedFolders.begin(), kSkippedFolders.end(),
                     [&](std::string_view s) { return equals_ascii_ci(name, s); });
}

bool has_video_extension(std::string_view path) {
  auto ext = library::extension_of(path);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string lower = library::ascii_lower(*ext);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) !=
         kVideoExtensions.end();
}

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::optional<Clock::time_point> created;
  bool has_nfo = false;
};

// Size and creation (birth) time; none when the metadata cannot be read.
// Where the file system keeps no birth time the age reads as "now".
std::optional<FileEntry> read_metadata(const std::string& path, bool follow) {
  FileEntry entry;
  entry.path = path;
  struct statx stx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_SIZE | STATX_BTIME, &stx) == 0) {
    entry.size = stx.stx_size;
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      entry.created = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(stx.stx_btime.tv_sec) +
          std::chrono::nanoseconds(stx.stx_btime.tv_nsec)));
    }
    return entry;
  }
  if (errno != ENOSYS) return std::nullopt;
  auto st = follow ? fs::stat_path(path) : fs::lstat_path(path);
  if (!st) return std::nullopt;
  entry.size = static_cast<std::uint64_t>(st->st_size);
  return entry;
}

bool has_nfo_file(const std::string& video) {
  return nfo_parse::first_existing(nfo_parse::candidate_nfo_paths(video)).has_value();
}

std::optional<DetectedQuery> builtin_query(const std::string& stem) {
  auto number = [](std::optional<std::string_view> g, auto max) -> std::optional<decltype(max)> {
    if (!g) return std::nullopt;
    auto v = library::parse_plain_decimal(*g);
    if (!v || *v > max) return std::nullopt;
    return static_cast<decltype(max)>(*v);
  };
  for (const regex::Regex* re : {&TV_SE_RE(), &TV_X_RE()}) {
    auto m = re->find(stem);
    if (!m) continue;
    auto season = number(m->group("s"), std::uint8_t{255});
    auto episode = number(m->group("e"), std::uint8_t{255});
    std::string show = clean_title(m->group("show").value_or(""));
    if (!season || !episode || show.empty()) continue;
    return DetectedQuery{plugin_api::TvQuery{std::move(show), *season, *episode}};
  }
  for (const regex::Regex* re : {&MOVIE_PAREN_RE(), &MOVIE_DOT_RE()}) {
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

struct Collected {
  std::vector<std::pair<DetectedQuery, FileEntry>> typed;
  std::map<GroupKey, GroupedRow> grouped;
  std::map<std::pair<std::string, std::string>, std::set<std::string, PathLess>> folders_of;
  std::vector<FileEntry> unrecognised;
};

void sort_entry(FileEntry entry, const detection::DetectionRegistry* registry, Collected& out) {
  entry.has_nfo = has_nfo_file(entry.path);
  const std::string name = text::lossy_utf8(library::file_name_of(entry.path).value_or(""));
  const std::string stem = text::lossy_utf8(library::file_stem_of(entry.path).value_or(""));
  if (auto query = builtin_query(stem)) {
    out.typed.emplace_back(*std::move(query), std::move(entry));
    return;
  }
  if (registry != nullptr) {
    if (auto match = registry->detect(name)) {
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

// Keeps the entry when it is a video file by the type the walk reports.
void consider(const std::string& path, bool is_regular, bool follow,
              const detection::DetectionRegistry* registry, Collected& out) {
  if (!is_regular || !has_video_extension(path)) return;
  auto entry = read_metadata(path, follow);
  if (!entry) return;
  sort_entry(*std::move(entry), registry, out);
}

struct DirEntry {
  std::string path;
  unsigned char type;
  std::string name;
};

// The entries of one folder in the order the file system gives them; empty
// when it cannot be read.
std::vector<DirEntry> list_folder(const std::string& folder) {
  std::vector<DirEntry> entries;
  // Opened through the file-system seam, so tests can make a folder unreadable.
  auto handle = fs::open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!handle) return entries;
  DIR* dir = ::fdopendir(handle->fd());
  if (dir == nullptr) return entries;
  handle->release();  // closedir closes it
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{library::join(folder, name), d->d_type, std::string(name)});
  }
  ::closedir(dir);
  return entries;
}

// Pre-order, no links followed below the root, skipped folder names never
// entered; errors drop only the entry (or folder) they concern.
void walk(const std::string& root, const detection::DetectionRegistry* registry, Collected& out) {
  auto root_info = fs::stat_path(root);
  if (!root_info) return;
  if (!S_ISDIR(root_info->st_mode)) {
    consider(root, S_ISREG(root_info->st_mode), true, registry, out);
    return;
  }
  struct Frame {
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{list_folder(root)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    DirEntry entry = std::move(frame.entries[frame.next++]);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      auto st = fs::lstat_path(entry.path);
      if (!st) continue;
      type = S_ISDIR(st->st_mode) ? DT_DIR : S_ISREG(st->st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (is_skipped_folder(entry.name)) continue;
      stack.push_back(Frame{list_folder(entry.path)});  // `frame` is not used after this
      continue;
    }
    consider(entry.path, type == DT_REG, false, registry, out);
  }
}

std::uint32_t part_key(const std::string& path, const std::optional<regex::Regex>& expression) {
  const std::string stem = text::lossy_utf8(library::file_stem_of(path).value_or(""));
  if (expression) {
    if (auto n = part_number_from_regex(*expression, stem)) return *n;
  }
  if (auto digits = apply::part_number(stem)) {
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
  item.src_paths = {text::lossy_utf8(entry.path)};
  item.filename = text::lossy_utf8(library::file_name_of(entry.path).value_or(""));
  item.bytes = size_text(entry.size);
  item.duration = std::string(kNoDuration);
  item.added_ago = added_ago({&entry});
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

std::vector<QueueItem> scan_folder(const std::string& folder,
                                   const detection::DetectionRegistry* registry) {
  Collected c;
  walk(folder, registry, c);

  std::vector<QueueItem> items;
  items.reserve(c.grouped.size() + c.typed.size() + c.unrecognised.size());
  for (auto& [key, row] : c.grouped) {
    std::vector<std::pair<std::uint32_t, const FileEntry*>> keyed;
    for (const FileEntry& f : row.files)
      keyed.emplace_back(part_key(f.path, row.part_expression), &f);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const FileEntry*> files;
    for (const auto& [k, f] : keyed) files.push_back(f);

    QueueItem item = base_item(*files.front());
    const bool several_folders = c.folders_of[{key.kind_id, key.canonical_id}].size() > 1;
    item.id = several_folders ? fmt::format("{}:{}::{}", key.kind_id, key.canonical_id,
                                            text::lossy_utf8(key.folder))
                              : fmt::format("{}:{}", key.kind_id, key.canonical_id);
    item.src_paths.clear();
    std::uint64_t total = 0;
    bool all_tagged = true;
    for (const FileEntry* f : files) {
      item.src_paths.push_back(text::lossy_utf8(f->path));
      total += f->size;
      all_tagged = all_tagged && f->has_nfo;
    }
    if (files.size() >= 2)
      item.filename = fmt::format("{} ({} parts)", item.filename, files.size());
    item.bytes = size_text(total);
    item.added_ago = added_ago(files);
    set_query(item, std::move(row.query));
    item.status = all_tagged ? QueueStatus::Tagged : QueueStatus::Untagged;
    if (all_tagged) item.applied_metadata = nfo_parse::parse_applied_nfo(files.front()->path);
    items.push_back(std::move(item));
  }
  for (auto& [query, entry] : c.typed) {
    QueueItem item = base_item(entry);
    item.id = "typed:" + text::lossy_utf8(entry.path);
    set_query(item, std::move(query));
    item.status = entry.has_nfo ? QueueStatus::Tagged : QueueStatus::Untagged;
    if (entry.has_nfo) item.applied_metadata = nfo_parse::parse_applied_nfo(entry.path);
    items.push_back(std::move(item));
  }
  for (const FileEntry& entry : c.unrecognised) {
    QueueItem item = base_item(entry);
    item.id = "unk:" + text::lossy_utf8(entry.path);
    item.status = QueueStatus::Error;
    item.error = std::string(kUnrecognised);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace quillery::scan
