/*
 * Keeps an undo journal on disk: each apply becomes one pretty-printed JSON file named by its
 * record id, from which it can later be loaded, amended or deleted. New and amended records both
 * go through a temporary file that is flushed, renamed into place and followed by a flush of the
 * folder, so a reader never meets a half-written record. Ids begin with zero-padded milliseconds,
 * and pruning relies on this to find the oldest names by text order alone. Identities of sidecars
 * and videos travel inside the record and are compared with the disk to tell whether a path still
 * holds what was recorded.
 */
#include "app/organise/journal/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cinttypes>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock/clock.h"
#include "base/digest/digest.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::journal {

namespace {

// Shared by record ids and batch ids and stepped atomically, so two threads that draw within the
// same millisecond still get different ids. It starts at 0 in each process; the pid in the id
// keeps concurrent processes apart.
std::atomic<std::uint64_t> ID_COUNTER{0};

// Record files are small; this only bounds a stray huge file.
constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

// One hour. A temporary younger than this may belong to a write still in progress in another
// process, so prune leaves it alone.
constexpr std::int64_t kStaleTempNanos = 3600LL * 1000 * 1000 * 1000;

// Sidecars are NFO texts and artwork; a kept file larger than this is not
// read to identify it.
constexpr std::uint64_t kMaxIdentifiedSidecarBytes = 64 * 1024 * 1024;

// One wall-clock reading: milliseconds and seconds since the epoch, 0 when
// the clock lies before it.
struct Stamp {
  std::int64_t millis;
  std::int64_t seconds;
};

// Both units come from a single reading, so they can't straddle a tick. Clamping at 0 keeps a
// minus sign out of ids, where is_valid_record_id accepts only digits before the first hyphen.
Stamp read_clock() {
  const std::int64_t nanos = std::max<std::int64_t>(clock::unix_nanos(), 0);
  return Stamp{nanos / 1000000, nanos / 1000000000};
}

std::string next_id(const Stamp& stamp) {
  return format_id(stamp.millis, static_cast<std::uint64_t>(::getpid()), draw_id_counter());
}

// Lets a Result pass through unchanged on success and wraps only its error, so a fallible call can
// be given a phrase inside ASSIGN_OR_RETURN.
template <typename T>
Result<T> caused(Result<T> result, std::string_view phrase) {
  if (!result) return tl::unexpected<Error>(caused(std::move(result.error()), phrase));
  return result;
}

// Serves both as the context record_apply_with_id attaches and as the text is_prune_failure
// compares with; the two must go on sharing this constant.
constexpr std::string_view kPruneFailure = "prune older undo records";

// Both bounds are inclusive. The length is tested first, so an empty part fails whenever min is
// above 0.
bool all_of_class(std::string_view s, std::string_view allowed, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         s.find_first_not_of(allowed) == std::string_view::npos;
}

// JSON text is UTF-8, so a path with other bytes could not be written and read back exactly.
// Refusing it here fails the whole serialization before any file is created.
Status check_path(const std::string& path) {
  if (text::is_valid_utf8(path)) return {};
  return make_error("path contains invalid UTF-8 characters");
}

Result<json::OrderedValue> path_list(const std::vector<std::string>& paths) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const std::string& path : paths) {
    RETURN_IF_ERROR(check_path(path));
    out.push_back(path);
  }
  return out;
}

// An unset value is written as an explicit null, so its key is present in every record.
json::OrderedValue optional_text(const std::optional<std::string>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

// A sidecar's path as it stands now, examined without following a link.
struct OnDisk {
  enum class Kind { Absent, Other, TooLarge, File } kind = Kind::Absent;
  std::string bytes;  // File only
};

// Only a regular file of at most max_bytes is read; a symbolic link counts as Other, since lstat
// describes the link itself. An error is returned only when the path can't be examined or read, so
// absence and excess size are ordinary answers.
Result<OnDisk> examine_sidecar(const std::string& path, std::uint64_t max_bytes) {
  auto info = fs::lstat_path(path);
  if (!info) {
    if (info.error().means_absent()) return OnDisk{};
    return make_error(Error(info.error()));
  }
  if (!S_ISREG(info->st_mode)) return OnDisk{OnDisk::Kind::Other, {}};
  if (static_cast<std::uint64_t>(info->st_size) > max_bytes)
    return OnDisk{OnDisk::Kind::TooLarge, {}};
  // The file may vanish or grow between the lstat and this read, so absence and excess size are
  // checked a second time and give the same answers as above.
  auto bytes = fs::read_file(path, max_bytes);
  if (!bytes) {
    if (bytes.error().means_absent()) return OnDisk{};
    if (bytes.error().kind() == fs::ErrorKind::TooLarge) return OnDisk{OnDisk::Kind::TooLarge, {}};
    return make_error(Error(bytes.error()));
  }
  return OnDisk{OnDisk::Kind::File, std::move(*bytes)};
}

// The keys must match those the SidecarIdentity reader below declares, or written records could
// not be read back.
json::OrderedValue identity_json(const SidecarIdentity& identity) {
  json::OrderedValue out = json::OrderedValue::object();
  out["path"] = identity.path;
  out["size"] = identity.size;
  out["sha256"] = identity.sha256;
  return out;
}

// Each rename is an array of exactly two strings, the original path and then the applied one.
// Errors are tied to the offending JSON value. On failure out may already hold the pairs read
// before the bad one.
Status read_renames(const json::Value& v, UndoRecord& out) {
  if (!v.is_array()) return make_error(json::error_at(v, json::invalid_type(v, "a sequence")));
  out.video_renames.clear();
  for (const json::Value& pair : v) {
    if (!pair.is_array())
      return make_error(json::error_at(pair, json::invalid_type(pair, "a tuple of size 2")));
    if (pair.size() != 2)
      return make_error(
          json::error_at(pair, json::invalid_length(pair.size(), "a tuple of size 2")));
    std::string from, to;
    RETURN_IF_ERROR(json::read_into(pair[0], from));
    RETURN_IF_ERROR(json::read_into(pair[1], to));
    out.video_renames.emplace_back(std::move(from), std::move(to));
  }
  return {};
}

const json::RecordReader<UndoRecord>& record_reader() {
  using json::Presence;
  // Built once, on first use, and shared by every later read. The keys mirror those record_to_json
  // writes. Fields marked Defaulted may be missing from a record; the three that record_to_json
  // can leave out have to stay among them.
  static const json::RecordReader<UndoRecord> reader = [] {
    json::RecordReader<UndoRecord> r("UndoRecord");
    r.field("id", &UndoRecord::id)
        .field("applied_at", &UndoRecord::applied_at)
        .field("provider_id", &UndoRecord::provider_id)
        .field("provider_name", &UndoRecord::provider_name)
        .field("candidate_title", &UndoRecord::candidate_title)
        .field("base_name", &UndoRecord::base_name)
        .custom("video_renames", Presence::Required, &read_renames)
        .field("sidecars", &UndoRecord::sidecars)
        .field("created_dirs", &UndoRecord::created_dirs, Presence::Defaulted)
        .field("batch_id", &UndoRecord::batch_id, Presence::Defaulted)
        .field("scanned_kind_id", &UndoRecord::scanned_kind_id, Presence::Defaulted)
        .field("depends_on_sidecars", &UndoRecord::depends_on_sidecars, Presence::Defaulted)
        .field("sidecar_ref_schema_version", &UndoRecord::sidecar_ref_schema_version,
               Presence::Defaulted)
        .field("sidecar_identities", &UndoRecord::sidecar_identities, Presence::Defaulted)
        .field("video_identities", &UndoRecord::video_identities, Presence::Defaulted);
    return r;
  }();
  return reader;
}

std::string record_path(const std::string& dir, std::string_view id) {
  return fs::join_path(dir, std::string(id) + ".json");
}

// Writes `bytes` to the new file `temp` and makes it durable; on failure the
// temporary is removed again. Returns the failing step's error.
fs::FsStatus write_durably(fs::File file, const std::string& temp, std::string_view bytes) {
  // Each step runs only if the one before it succeeded, so status keeps the first failure. The
  // flush has to come before the caller's rename; otherwise a crash could leave the final name on
  // a file whose contents never reached the disk.
  fs::FsStatus status = file.write_all(bytes);
  if (status) status = file.sync();
  if (status) status = file.close();
  // The handle is let go before the temporary is removed, and the result of the removal is dropped
  // so that the caller sees the original error.
  if (!status) {
    file = fs::File();
    (void)fs::remove_file(temp);
  }
  return status;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ids

std::uint64_t draw_id_counter() { return ID_COUNTER.fetch_add(1, std::memory_order_seq_cst); }

// Reads the counter without using up a value; another thread may draw that number right
// afterwards.
std::uint64_t peek_id_counter() { return ID_COUNTER.load(); }

std::string new_record_id() { return next_id(read_clock()); }

// Accepts three hyphen-separated parts: 13 to 20 decimal digits, then two groups of 8 to 16
// lower-case hex digits, as format_id produces. A third hyphen would fall into the last part and
// fail its character check. No slash or dot can pass, so an accepted id always names a file
// directly inside the journal folder.
bool is_valid_record_id(std::string_view id) {
  const auto first = id.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = id.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kHex = "0123456789abcdef";
  return all_of_class(id.substr(0, first), kDigits, 13, 20) &&
         all_of_class(id.substr(first + 1, second - first - 1), kHex, 8, 16) &&
         all_of_class(id.substr(second + 1), kHex, 8, 16);
}

// Recovers the process id from the middle part. For "1700000000000-00001092-00000007" the loop
// reaches 1, 16, 265 and then 4242.
std::optional<pid_t> record_id_pid(std::string_view id) {
  if (!is_valid_record_id(id)) return std::nullopt;
  const auto first = id.find('-');
  const std::string_view hex = id.substr(first + 1, id.find('-', first + 1) - first - 1);
  std::uint64_t pid = 0;
  // The validity check above guarantees digits and a to f only, which this arithmetic depends on.
  // At most 16 hex digits fit exactly into 64 bits, so the sum can't wrap.
  for (char c : hex) pid = pid * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  // Zero is no ordinary process, and a value above the largest signed 32-bit number would not
  // survive the cast to pid_t.
  if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Called before an id becomes part of a path. The id is quoted in the message because a refused
// one may hold arbitrary bytes.
Status check_record_id(std::string_view id) {
  if (is_valid_record_id(id)) return {};
  return make_error(fmt::format("invalid undo record id: {}", text::debug_quote(id)));
}

bool is_prune_failure(const Error& error) { return error.message() == kPruneFailure; }

// Wider than is_record_file_name: another hidden name such as ".x.json" counts here but not there.
// Only the ".tmp." prefix is shut out, which leaves temporaries to the age rule in prune.
bool is_prune_candidate_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.size() >= 5 && !starts_with(name, ".tmp.") &&
         ends_with(name, ".json");
}

// The length test comes before front(), which must not be called on an empty name. The bare name
// ".json" is long enough but fails on its leading dot.
bool is_record_file_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.size() >= 5 && ends_with(name, ".json") &&
         name.front() != '.';
}

// Orders paths by fs::compare_paths rather than by plain string comparison, for use as the
// comparator of sorted containers.
bool PathLess::operator()(std::string_view a, std::string_view b) const {
  return fs::compare_paths(a, b) < 0;
}

// The widths are minimums and pad with zeros: millis 1700000000000, pid 4242 and counter 7 give
// "1700000000000-00001092-00000007". Equal widths make text order follow time order, which prune
// needs, and the padding meets the minimum lengths is_valid_record_id demands.
std::string format_id(std::int64_t millis, std::uint64_t pid, std::uint64_t counter) {
  return fmt::format("{:013}-{:08x}-{:08x}", millis, pid, counter);
}

// The prefix makes this fail is_valid_record_id, so a batch id can't be passed off as a record id.
std::string new_batch_id() { return "batch-" + next_id(read_clock()); }

// Gives a UTC time such as "2000-02-29T00:00:00Z"; negative input counts as 0. The date is worked
// out arithmetically, so neither the local time zone nor shared C library state plays a part.
std::string format_applied_at(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  // Civil date from a day count, with eras of 400 years counted from
  // 0000-03-01.
  const std::int64_t z = days + 719468;
  // Starting years in March puts the leap day at the end of the year. For 951782400 seconds, days
  // is 11016 and z is 730484, which gives era 4 and day-of-era 146096, the last day of its era.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. In the same example this is
  // (146096 - 100 + 4 - 1) / 365 = 399, and the day of the year below becomes 365, counted from 1
  // March as 0.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the number of days in each run of five months from
  // March. Day 365 gives mp 11, day 365 - 337 + 1 = 29 and month 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so they need one
  // more: 399 + 1600 + 1 = 2000.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                     rest % 3600 / 60, rest % 60);
}

// ---------------------------------------------------------------------------
// Sidecar identities

SidecarIdentity identify_sidecar_bytes(std::string path, std::string_view bytes) {
  return SidecarIdentity{std::move(path), bytes.size(), digest::sha256_hex(bytes)};
}

SidecarIdentity identify_sidecar_bytes(std::string path, const std::vector<std::uint8_t>& bytes) {
  return identify_sidecar_bytes(
      std::move(path), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The recorded size doubles as the read limit: if 1200 bytes were recorded, a file of 1201 is
// Changed without being read. A shorter file is told apart by its size before any digest is
// computed. An identity with an empty digest never gives Same, since even an empty file has a
// digest.
Result<SidecarMatch> match_sidecar(const SidecarIdentity& identity) {
  ASSIGN_OR_RETURN(OnDisk found, examine_sidecar(identity.path, identity.size));
  switch (found.kind) {
    case OnDisk::Kind::Absent:
      return SidecarMatch::Absent;
    case OnDisk::Kind::Other:
    case OnDisk::Kind::TooLarge:
      return SidecarMatch::Changed;
    case OnDisk::Kind::File:
      break;
  }
  const bool same =
      found.bytes.size() == identity.size && digest::sha256_hex(found.bytes) == identity.sha256;
  return same ? SidecarMatch::Same : SidecarMatch::Changed;
}

// Returns the first match, or null when the record has none. The pointer leads into the record's
// own vector, so adding or erasing identities there invalidates it.
const SidecarIdentity* find_sidecar_identity(const UndoRecord& record, std::string_view path) {
  for (const SidecarIdentity& identity : record.sidecar_identities)
    if (fs::paths_equal(identity.path, path)) return &identity;
  return nullptr;
}

SidecarIdentity unmatchable_identity(std::string path) {
  // No file holds an empty digest: undo keeps whatever is at its path.
  return {std::move(path), 0, ""};
}

// The empty digest is the only mark; the size plays no part in the test.
bool is_unmatchable(const SidecarIdentity& identity) { return identity.sha256.empty(); }

// Decides what identity a file found at path may have in a record. Nothing there gives nullopt. A
// file whose size and digest equal one in held gets that identity under its new path; the held
// path itself is not compared. Other contents, a link, an oversized file or an unreadable one give
// an unmatchable identity, so undo keeps it.
std::optional<SidecarIdentity> claim_identity(const std::string& path,
                                              const std::vector<SidecarIdentity>& held) {
  auto found = examine_sidecar(path, kMaxIdentifiedSidecarBytes);
  if (!found) {
    LOG_WARN("sidecar {} cannot be read; undo will keep it: {}", text::lossy_utf8(path),
             found.error().chain());
    return unmatchable_identity(path);
  }
  if (found->kind == OnDisk::Kind::Absent) return std::nullopt;
  if (found->kind == OnDisk::Kind::File) {
    const std::string digest = digest::sha256_hex(found->bytes);
    for (const SidecarIdentity& identity : held) {
      // Unmatchable entries in held are skipped: they describe no known contents and must not
      // vouch for a file.
      if (!is_unmatchable(identity) && identity.size == found->bytes.size() &&
          identity.sha256 == digest)
        return SidecarIdentity{path, identity.size, identity.sha256};
    }
  }
  return unmatchable_identity(path);
}

// Fills in identities from the bytes that were written, without reading the disk again. A sidecar
// that is missing from written, or already has an identity, is left as it is, so a path listed
// twice gets one entry. The lookup in written needs the exact string, while the identity lookup
// uses fs::paths_equal.
void identify_written_sidecars(UndoRecord& record,
                               const std::map<std::string, std::string>& written) {
  for (const std::string& path : record.sidecars) {
    auto bytes = written.find(path);
    if (bytes == written.end() || find_sidecar_identity(record, path) != nullptr) continue;
    record.sidecar_identities.push_back(identify_sidecar_bytes(path, bytes->second));
  }
}


// Examines the path itself, so a symbolic link is refused as not being a regular file, even when
// it points to one.
Result<VideoIdentity> identify_video(const std::string& path) {
  auto st = fs::lstat_path(path);
  if (!st) return make_error(Error(st.error()));
  if (!S_ISREG(st->st_mode)) return make_error(fmt::format("{} is not a regular file", path));
  VideoIdentity out;
  out.path = path;
  out.device = static_cast<std::uint64_t>(st->st_dev);
  out.inode = static_cast<std::uint64_t>(st->st_ino);
  out.size = static_cast<std::uint64_t>(st->st_size);
  out.mtime_nanos =
      static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
  return out;
}

const VideoIdentity* find_video_identity(const UndoRecord& record, std::string_view path) {
  for (const VideoIdentity& identity : record.video_identities)
    if (fs::paths_equal(identity.path, path)) return &identity;
  return nullptr;
}

// Device and inode decide alone. A rename within one file system keeps both, and so does editing
// in place, so a changed size or modification time does not make it a different video.
bool is_same_video(const VideoIdentity& identity, const struct stat& st) {
  return identity.device == static_cast<std::uint64_t>(st.st_dev) &&
         identity.inode == static_cast<std::uint64_t>(st.st_ino);
}

// Returns a reason when something other than the recorded video stands at applied, and nullopt
// when there is no objection. A missing file is no objection either, so nullopt does not prove
// that the video is there.
std::optional<std::string> why_not_the_video(const UndoRecord& record,
                                             const std::string& applied) {
  const VideoIdentity* identity = find_video_identity(record, applied);
  if (identity == nullptr) return std::nullopt;  // a record from before identities
  auto st = fs::lstat_path(applied);
  if (!st) {
    if (st.error().means_absent()) return std::nullopt;
    // When the path can't be examined, the error text itself is the reason: an unknown state
    // counts against the file.
    return st.error().message();
  }
  if (S_ISREG(st->st_mode) && is_same_video(*identity, *st)) return std::nullopt;
  return fmt::format("the file at {} is not the video this apply moved", applied);
}

// Checks the applied side of each rename, where the videos stand after an apply, and stops at the
// first objection. Nothing on disk is changed.
Status check_recorded_videos(const UndoRecord& record) {
  for (const auto& [original, applied] : record.video_renames)
    if (auto why = why_not_the_video(record, applied)) return make_error(std::move(*why));
  return {};
}

json::OrderedValue video_identity_json(const VideoIdentity& identity) {
  json::OrderedValue out = json::OrderedValue::object();
  out["path"] = identity.path;
  out["device"] = identity.device;
  out["inode"] = identity.inode;
  out["size"] = identity.size;
  out["mtime_nanos"] = identity.mtime_nanos;
  return out;
}

// None of the five fields is marked Defaulted, unlike the later ones of UndoRecord. The reader is
// built once and reused.
Status read_into(const json::Value& value, VideoIdentity& out) {
  static const json::RecordReader<VideoIdentity> reader = [] {
    json::RecordReader<VideoIdentity> r("VideoIdentity");
    r.field("path", &VideoIdentity::path)
        .field("device", &VideoIdentity::device)
        .field("inode", &VideoIdentity::inode)
        .field("size", &VideoIdentity::size)
        .field("mtime_nanos", &VideoIdentity::mtime_nanos);
    return r;
  }();
  return reader.read(value, out);
}

Status read_into(const json::Value& value, SidecarIdentity& out) {
  static const json::RecordReader<SidecarIdentity> reader = [] {
    json::RecordReader<SidecarIdentity> r("SidecarIdentity");
    r.field("path", &SidecarIdentity::path)
        .field("size", &SidecarIdentity::size)
        .field("sha256", &SidecarIdentity::sha256);
    return r;
  }();
  return reader.read(value, out);
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

// Identities in their JSON form, each path checked.
template <typename Identity>
Result<json::OrderedValue> identity_list(const std::vector<Identity>& identities,
                                         json::OrderedValue (*to_json)(const Identity&)) {
  // The first path with invalid UTF-8 ends the whole list with an error, so a record is never
  // written with an identity silently dropped.
  json::OrderedValue out = json::OrderedValue::array();
  for (const Identity& identity : identities) {
    RETURN_IF_ERROR(check_path(identity.path));
    out.push_back(to_json(identity));
  }
  return out;
}

}  // namespace

// Writes keys in a fixed order. Twelve are always present; the schema version and the two identity
// lists appear only when set or non-empty, which makes the 15 given here the full count. Any path
// with invalid UTF-8 fails the whole conversion. A new field needs an entry in record_reader as
// well, or it will not be read back.
Result<json::OrderedValue> record_to_json(const UndoRecord& r) {
  json::OrderedValue out = json::ordered_object(15);
  out["id"] = r.id;
  out["applied_at"] = r.applied_at;
  out["provider_id"] = r.provider_id;
  out["provider_name"] = r.provider_name;
  out["candidate_title"] = r.candidate_title;
  out["base_name"] = r.base_name;
  json::OrderedValue renames = json::OrderedValue::array();
  for (const auto& [from, to] : r.video_renames) {
    RETURN_IF_ERROR(check_path(from));
    RETURN_IF_ERROR(check_path(to));
    renames.push_back(json::OrderedValue::array({from, to}));
  }
  out["video_renames"] = std::move(renames);
  ASSIGN_OR_RETURN(out["sidecars"], path_list(r.sidecars));
  ASSIGN_OR_RETURN(out["created_dirs"], path_list(r.created_dirs));
  out["batch_id"] = optional_text(r.batch_id);
  out["scanned_kind_id"] = optional_text(r.scanned_kind_id);
  ASSIGN_OR_RETURN(out["depends_on_sidecars"], path_list(r.depends_on_sidecars));
  if (r.sidecar_ref_schema_version)
    out["sidecar_ref_schema_version"] = *r.sidecar_ref_schema_version;
  if (!r.sidecar_identities.empty()) {
    ASSIGN_OR_RETURN(out["sidecar_identities"], identity_list(r.sidecar_identities, &identity_json));
  }
  if (!r.video_identities.empty()) {
    ASSIGN_OR_RETURN(out["video_identities"], identity_list(r.video_identities, &video_identity_json));
  }
  return out;
}

Result<std::string> serialize_record(const UndoRecord& record) {
  ASSIGN_OR_RETURN(json::OrderedValue value, record_to_json(record));
  return json::write_pretty(value);
}

Status read_into(const json::Value& value, UndoRecord& out) {
  return record_reader().read(value, out);
}

// A text that repeats a key is refused, instead of one of the two values being quietly chosen.
Result<UndoRecord> parse_record(std::string_view text) {
  json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  return json::read_text<UndoRecord>(text, options);
}

// ---------------------------------------------------------------------------
// The journal folder

Result<std::string> ensure_journal_dir(const std::string& app_data_dir) {
  const std::string dir = fs::join_path(app_data_dir, "undo");
  if (auto made = fs::create_directories(dir); !made)
    return make_error(std::move(made).error().add_context("create undo journal dir"));
  return dir;
}

// Creates the folder when needed. A failure is logged and returned as nullopt, so callers carry on
// without a journal rather than stop.
std::optional<std::string> resolve_journal_dir(const commands::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    LOG_WARN("app_data_dir unavailable, undo journal disabled: {}", data_dir.error().message());
    return std::nullopt;
  }
  auto dir = ensure_journal_dir(data_dir->string());
  if (!dir) {
    LOG_WARN("failed to create undo journal dir: {}", dir.error().message());
    return std::nullopt;
  }
  return *dir;
}

// Unlike resolve_journal_dir this creates nothing, so merely looking for records leaves no empty
// folder behind.
std::optional<std::string> existing_journal_dir(const commands::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::nullopt;
  std::string journal_dir = fs::join_path(data_dir->string(), "undo");
  auto exists = fs::exists(journal_dir);
  // Only a definite "no" gives nullopt. If the check itself fails the path is still returned, so
  // that the caller's own access meets the real error instead of seeing an empty journal.
  if (exists && !*exists) return std::nullopt;
  return journal_dir;
}

// ---------------------------------------------------------------------------
// Records

Result<UndoRecord> record_apply(const std::string& journal_dir, UndoRecord record) {
  // Replaces any id the caller had set; a caller that must know the id beforehand uses
  // record_apply_with_id.
  record.id = new_record_id();
  return record_apply_with_id(journal_dir, std::move(record));
}

Result<UndoRecord> record_apply_with_id(const std::string& journal_dir, UndoRecord record) {
  // The record is committed before pruning starts, so it counts among the kept ones. If pruning
  // then fails, the caller gets that error in place of the stored record and has to tell it apart
  // with is_prune_failure.
  ASSIGN_OR_RETURN(UndoRecord stored, record_apply_unpruned(journal_dir, std::move(record)));
  // Callers recognise this exact phrase: the record stands all the same.
  RETURN_IF_ERROR(context(prune(journal_dir), kPruneFailure));
  return stored;
}

Result<UndoRecord> record_apply_unpruned(const std::string& journal_dir, UndoRecord record) {
  // The id becomes a file name below, so it is checked first. The applied_at given by the caller
  // is overwritten with the current time, and the returned record carries the new value.
  RETURN_IF_ERROR(check_record_id(record.id));
  record.applied_at = format_applied_at(read_clock().seconds);

  // Serializing before any file is created means that a path the journal can't hold leaves nothing
  // behind.
  ASSIGN_OR_RETURN(std::string bytes, caused(serialize_record(record), "serialize undo record"));
  const std::string file_name = record.id + ".json";
  const std::string temp = fs::join_path(journal_dir, ".tmp." + file_name);
  const std::string target = fs::join_path(journal_dir, file_name);

  // Exclusive: a name that exists already is left exactly as it is.
  auto file = fs::create_new_file(temp, 0666);
  if (!file) return make_error(caused(std::move(file).error(), "create new tmp for undo record"));
  if (auto written = write_durably(std::move(*file), temp, bytes); !written)
    return make_error(caused(std::move(written).error(), "write undo record tmp"));
  // The rename refuses an existing target, so a second record with the same id fails here and the
  // first stays untouched.
  if (auto committed = fs::rename_noreplace(temp, target); !committed) {
    (void)fs::remove_file(temp);
    return make_error(caused(std::move(committed).error(), "commit undo record"));
  }
  // The rename is an entry in the folder, and that entry is durable only once the folder itself
  // has been flushed.
  if (auto synced = fs::sync_directory(journal_dir); !synced) {
    // A record that may not survive a crash is not one to trust an undo to.
    (void)fs::remove_file(target);
    return make_error(caused(std::move(synced).error(), "commit undo record"));
  }
  return record;
}

// Removes temporaries older than an hour and all but the newest kMaxRecords record files. Only a
// folder that can't be opened is an error; a file that can't be removed is logged or passed over,
// and a later prune can try again.
Status prune(const std::string& journal_dir) {
  auto listing = fs::open_directory(journal_dir);
  if (!listing)
    return make_error(std::move(listing).error().add_context("read undo journal dir for prune"));

  std::vector<std::string> candidates;  // names of record files
  const std::int64_t now = clock::unix_nanos();
  while (true) {
    auto entry = listing->next();
    // Stopping early does no harm to newer records: a name is dropped only if at least kMaxRecords
    // newer names were seen, however much of the listing was read.
    if (!entry) break;  // the rest of the listing cannot be read
    if (!*entry) break;
    std::string& name = **entry;
    if (!text::is_valid_utf8(name) || name.size() < 5) continue;
    if (starts_with(name, ".tmp.")) {
      const std::string path = fs::join_path(journal_dir, name);
      auto info = fs::lstat_path(path);
      if (!info) continue;
      const std::int64_t modified =
          static_cast<std::int64_t>(info->st_mtim.tv_sec) * 1000000000 + info->st_mtim.tv_nsec;
      // A modification time in the future gives a negative age, so such a file stays.
      if (now - modified > kStaleTempNanos) (void)fs::remove_file(path);
      continue;
    }
    if (is_prune_candidate_name(name)) candidates.push_back(std::move(name));
  }
  // Past this point there are more than kMaxRecords names, so kept_end lies inside the vector, as
  // nth_element and the ranges below need.
  if (candidates.size() <= kMaxRecords) return {};

  // The newest kMaxRecords names stay; only the older ones are ordered,
  // newest first. (Names in one folder are unique.)
  const auto kept_end = candidates.begin() + static_cast<std::ptrdiff_t>(kMaxRecords);
  // With descending order, the names before kept_end are the newest. If the limit were 3 and there
  // were 5 names, the first three places would hold the newest three in no particular order, and
  // the last two would then be sorted for removal.
  std::nth_element(candidates.begin(), kept_end, candidates.end(), std::greater<>());
  std::sort(kept_end, candidates.end(), std::greater<>());
  (void)remove_pruned_records(journal_dir, candidates.size(),
                              std::vector<std::string>(kept_end, candidates.end()));
  return {};
}

// One failed removal does not stop the others. The returned names are those actually removed, so a
// caller can see which remain by comparing them with names.
std::vector<std::string> remove_pruned_records(const std::string& journal_dir, std::size_t total,
                                               const std::vector<std::string>& names) {
  LOG_INFO("pruning old undo journal records: dir={}, total={}, max={}, prune_count={}",
           journal_dir, total, kMaxRecords, names.size());
  std::vector<std::string> removed_names;
  for (const std::string& name : names) {
    const std::string path = fs::join_path(journal_dir, name);
    if (auto removed = fs::remove_file(path); removed) {
      LOG_INFO("pruned old undo journal record: id={}, path={}", name, path);
      removed_names.push_back(name);
    } else {
      LOG_WARN("failed to prune old undo journal record: id={}, path={}, error={}", name, path,
               removed.error().message());
    }
  }
  return removed_names;
}

// Has three outcomes: the record, an empty optional when no such file exists, and an error for a
// bad id, a failed read or a text that doesn't parse. The id inside the file is not compared with
// the one asked for; amend_record does that itself.
Result<std::optional<UndoRecord>> load_record(const std::string& journal_dir, std::string_view id) {
  RETURN_IF_ERROR(check_record_id(id));
  auto bytes = fs::read_file(record_path(journal_dir, id), kMaxRecordBytes);
  if (!bytes) {
    if (bytes.error().kind() == fs::ErrorKind::NotFound) return std::optional<UndoRecord>();
    return make_error(caused(std::move(bytes).error(), "read undo record"));
  }
  ASSIGN_OR_RETURN(UndoRecord record, caused(parse_record(*bytes), "parse undo record"));
  return std::optional<UndoRecord>(std::move(record));
}

// A record that is already gone counts as deleted, so repeating the call succeeds.
Status delete_record(const std::string& journal_dir, std::string_view id) {
  RETURN_IF_ERROR(check_record_id(id));
  auto removed = fs::remove_file(record_path(journal_dir, id));
  if (removed || removed.error().kind() == fs::ErrorKind::NotFound) return {};
  return make_error(caused(std::move(removed).error(), "delete undo record"));
}

namespace {

// Rewrites the record file "{id}.json" with `bytes` through a fresh
// exclusive temporary: a leftover of an earlier failure is never reused, and
// two amendments never write into one file. `renamed`, when given, tells
// whether the new text took the record's name (a failure of the folder's
// flush after the rename).
Status replace_record_file(const std::string& journal_dir, std::string_view id,
                           std::string_view bytes, bool* renamed = nullptr) {
  // Process id and counter make the name unique, as in ".tmp.<id>.json.4242-0". The ".tmp." prefix
  // hides it from the record listings and lets prune clear it after an hour if a crash leaves it
  // behind.
  static std::atomic<std::uint64_t> amend_counter{0};
  const std::string temp = fs::join_path(
      journal_dir, fmt::format(".tmp.{}.json.{}-{}", id, ::getpid(), amend_counter.fetch_add(1)));
  auto file = fs::create_new_file(temp, 0666);
  if (!file)
    return make_error(caused(std::move(file).error(), "create tmp for updated undo record"));
  if (auto written = write_durably(std::move(*file), temp, bytes); !written)
    return make_error(caused(std::move(written).error(), "write updated undo record tmp"));
  if (auto committed = fs::rename_replace(temp, record_path(journal_dir, id)); !committed) {
    (void)fs::remove_file(temp);
    return make_error(caused(std::move(committed).error(), "commit updated undo record"));
  }
  // Set before the folder is flushed, because from here on the record has its new text whatever
  // the flush returns. The flag is never set to false here, so the caller must initialise it.
  if (renamed != nullptr) *renamed = true;
  if (auto synced = fs::sync_directory(journal_dir); !synced)
    return make_error(caused(std::move(synced).error(), "commit updated undo record"));
  return {};
}

// The file is chosen by record.id, so callers must first make sure that this id is the one the
// file was loaded under.
Status rewrite_record(const std::string& journal_dir, const UndoRecord& record,
                      bool* renamed = nullptr) {
  ASSIGN_OR_RETURN(std::string bytes,
                   caused(serialize_record(record), "serialize updated undo record"));
  return replace_record_file(journal_dir, record.id, bytes, renamed);
}

bool lists_sidecar(const UndoRecord& record, std::string_view path) {
  auto same = [&](const std::string& p) { return fs::paths_equal(p, path); };
  return std::any_of(record.sidecars.begin(), record.sidecars.end(), same) ||
         std::any_of(record.depends_on_sidecars.begin(), record.depends_on_sidecars.end(), same);
}

// Sets the identity of each of `written` that `record` lists; whether any
// changed.
bool set_identities(UndoRecord& record, const std::vector<SidecarIdentity>& written) {
  // Sidecars the record does not list are ignored, and an identity equal to the held one changes
  // nothing. A second run with the same single identity per path therefore returns false, which
  // lets callers skip a needless rewrite.
  bool changed = false;
  for (const SidecarIdentity& identity : written) {
    if (!lists_sidecar(record, identity.path)) continue;
    const SidecarIdentity* held = find_sidecar_identity(record, identity.path);
    if (held != nullptr && held->size == identity.size && held->sha256 == identity.sha256)
      continue;
    // held points into this vector and must not be used after the erase. The replacement goes to
    // the end, so the order of the identities can change.
    std::erase_if(record.sidecar_identities,
                  [&](const SidecarIdentity& i) { return fs::paths_equal(i.path, identity.path); });
    record.sidecar_identities.push_back(identity);
    changed = true;
  }
  return changed;
}

// What one record file held before update_sidecar_identities rewrote it.
struct RecordBackup {
  std::string id;
  std::string text;
};

// Puts back, newest amendment first, what the records held; the ids of
// those that could not be put back.
std::vector<std::string> restore_records(const std::string& journal_dir,
                                         const std::vector<RecordBackup>& backups) {
  std::vector<std::string> not_restored;
  // Going backwards matters if one record was amended twice: its earliest text is then written
  // last and wins. A record that can't be put back does not keep the rest from being tried.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    if (auto restored = replace_record_file(journal_dir, it->id, it->text); !restored) {
      LOG_WARN("undo record {} could not be put back after a failed identity update: {}", it->id,
               restored.error().chain());
      not_restored.push_back(it->id);
    }
  }
  return not_restored;
}

}  // namespace

Status update_sidecar_identities(const std::string& journal_dir,
                                 const std::vector<UndoRecord>& listed,
                                 const std::vector<SidecarIdentity>& written) {
  // The records are amended as a group: backups grows with each changed file, and fail writes all
  // of them back before returning. The error then also names the records that could not be
  // restored, so the caller knows which still hold new identities.
  std::vector<RecordBackup> backups;
  auto fail = [&](Error error, std::string_view id) -> Status {
    error = caused(std::move(error), fmt::format("update sidecar identities in undo record {}", id));
    const std::vector<std::string> kept = restore_records(journal_dir, backups);
    if (!kept.empty()) {
      std::string outer =
          fmt::format("{} (undo records not restored: {})", error.message(), fmt::join(kept, ", "));
      error.add_context(std::move(outer));
    }
    return make_error(std::move(error));
  };
  for (const UndoRecord& seen : listed) {
    // A trial on a copy of the listed record shows whether it would change at all, so that files
    // of unaffected records are not even read.
    UndoRecord probe = seen;
    if (!set_identities(probe, written)) continue;
    // No record file is named by an id of another form.
    if (!is_valid_record_id(seen.id)) continue;
    // The listing may be older than the file: the record is read afresh,
    // and its text kept to put back.
    auto text = fs::read_file(record_path(journal_dir, seen.id), kMaxRecordBytes);
    if (!text) {
      if (text.error().means_absent()) continue;  // undone or pruned meanwhile
      return fail(caused(std::move(text).error(), "read undo record"), seen.id);
    }
    auto parsed = parse_record(*text);
    if (!parsed) return fail(caused(std::move(parsed).error(), "parse undo record"), seen.id);
    UndoRecord record = std::move(*parsed);
    // Rewriting goes by the id inside the record, so a mismatch would overwrite another record's
    // file.
    if (record.id != seen.id) {
      return fail(Error(fmt::format("undo record {} holds the id {}", seen.id, record.id)),
                  seen.id);
    }
    // The fresh text may already hold these identities, or no longer list the sidecars; then there
    // is nothing to write or to back up.
    if (!set_identities(record, written)) continue;
    bool renamed = false;
    Status rewritten = rewrite_record(journal_dir, record, &renamed);
    // A failure after the rename (the folder's flush) has changed the file
    // all the same: it is put back too.
    if (rewritten || renamed) backups.push_back({record.id, std::move(*text)});
    if (!rewritten) return fail(std::move(rewritten).error(), seen.id);
  }
  return {};
}

namespace {

// Reads the record "{id}", lets `change` amend it, and rewrites it when that
// changed anything.
Status amend_record(const std::string& journal_dir, std::string_view id,
                    const std::function<void(UndoRecord&)>& change) {
  ASSIGN_OR_RETURN(std::optional<UndoRecord> loaded, load_record(journal_dir, id));
  if (!loaded) return make_error(fmt::format("undo record not found: {}", id));
  UndoRecord record = std::move(*loaded);
  // Without this check rewrite_record would write to the file named by the inner id and leave the
  // one that was asked for unchanged.
  if (record.id != id)
    return make_error(fmt::format("undo record {} holds the id {}", id, record.id));
  // The copy allows a full comparison after change has run, so an amendment that alters nothing
  // causes no write. For the same reason as the check above, change must leave the id alone.
  const UndoRecord before = record;
  change(record);
  if (record == before) return {};
  return rewrite_record(journal_dir, record);
}

}  // namespace

// Adds each path to the sidecars unless it is listed already, and makes its identity the one
// given. Appending the same files again leaves the record equal to before, so no file is
// rewritten.
Status append_sidecars_to_record(const std::string& journal_dir, std::string_view id,
                                 const std::vector<SidecarIdentity>& written) {
  return amend_record(journal_dir, id, [&](UndoRecord& record) {
    for (const SidecarIdentity& identity : written) {
      const bool listed =
          std::any_of(record.sidecars.begin(), record.sidecars.end(),
                      [&](const std::string& p) { return fs::paths_equal(p, identity.path); });
      if (!listed) record.sidecars.push_back(identity.path);
      const SidecarIdentity* held = find_sidecar_identity(record, identity.path);
      if (held != nullptr && held->size == identity.size && held->sha256 == identity.sha256)
        continue;
      // The caller has just written the file: what it wrote there is ours.
      std::erase_if(record.sidecar_identities, [&](const SidecarIdentity& i) {
        return fs::paths_equal(i.path, identity.path);
      });
      record.sidecar_identities.push_back(identity);
    }
  });
}

// Updates only identities the record already holds for the same path. Videos without one are not
// added, so a record that holds no video identities stays as it was and is not rewritten.
Status refresh_video_identities(const std::string& journal_dir, std::string_view id,
                                const std::vector<VideoIdentity>& moved) {
  return amend_record(journal_dir, id, [&](UndoRecord& record) {
    for (const VideoIdentity& video : moved)
      for (VideoIdentity& held : record.video_identities)
        if (fs::paths_equal(held.path, video.path)) held = video;
  });
}

// Puts the folders not yet listed in front of the existing ones, in the order given: with a and b
// recorded, adding x, a and y gives x, y, a, b. If all are listed already, the file is left alone.
Status add_created_dirs_to_record(const std::string& journal_dir, std::string_view id,
                                  const std::vector<std::string>& dirs) {
  return amend_record(journal_dir, id, [&](UndoRecord& record) {
    std::vector<std::string> added;
    for (const std::string& dir : dirs) {
      const bool listed =
          std::any_of(record.created_dirs.begin(), record.created_dirs.end(),
                      [&](const std::string& d) { return fs::paths_equal(d, dir); });
      if (!listed) added.push_back(dir);
    }
    record.created_dirs.insert(record.created_dirs.begin(), added.begin(), added.end());
  });
}

}  // namespace quillery::journal
