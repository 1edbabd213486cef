// The undo journal's record store: one `UndoRecord` per apply (and per
// manual edit that creates an NFO file), one pretty-printed JSON file
// "{id}.json" per record in the folder `undo` of the application data
// directory, written atomically under a unique id, kept to the newest 5000.
//
// The journal takes no lock: record ids are unique within a process (time,
// process id and one atomic counter) and each record is written to a fresh
// exclusive temporary that is renamed into place, so readers only ever see
// whole records.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::journal {

// What the program last wrote at one sidecar's path, and only that: undo
// deletes the file only while it still holds exactly these bytes, so a file
// the user put in its place, or edited, is the user's and stays. An identity
// is made from the bytes the program itself wrote (identify_sidecar_bytes),
// or handed on from a record that holds it (claim_identity); it is never
// taken from whatever stands on disk, which may already be the user's.
struct SidecarIdentity {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  bool operator==(const SidecarIdentity&) const = default;
};

// Which file one moved video is: its directory entry's device and inode at
// `path` (an applied path) right after the program moved it there, with its
// size and modification time beside them. A file the user edited in place
// is still the video (same device and inode); a file the user put at the
// path is not, whatever it holds.
struct VideoIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_nanos = 0;

  bool operator==(const VideoIdentity&) const = default;
};

// What one apply did, in the order of the record file's keys.
struct UndoRecord {
  std::string id;          // assigned by record_apply
  std::string applied_at;  // assigned by record_apply: "YYYY-MM-DDTHH:MM:SSZ"
  std::string provider_id;
  std::string provider_name;
  std::string candidate_title;
  std::string base_name;
  // [original path, applied path] per moved video, in move order.
  std::vector<std::pair<std::string, std::string>> video_renames;
  // Sidecar files the apply created.
  std::vector<std::string> sidecars;
  // Folders the apply created, in creation order.
  std::vector<std::string> created_dirs;
  std::optional<std::string> batch_id;
  std::optional<std::string> scanned_kind_id;
  // Existing app-managed sidecars this apply kept and therefore also claims.
  std::vector<std::string> depends_on_sidecars;
  // Every writer sets 1; older records lack it.
  std::optional<std::uint16_t> sidecar_ref_schema_version;
  // One identity per sidecar of `sidecars` or `depends_on_sidecars`, where
  // known. Records written before identities existed have none: their
  // sidecars are deleted by undo whatever they hold.
  std::vector<SidecarIdentity> sidecar_identities;
  // One identity per moved video (at its applied path), where known.
  // Records written before video identities existed have none: their
  // videos are moved back whatever stands at the applied path.
  std::vector<VideoIdentity> video_identities;

  bool operator==(const UndoRecord&) const = default;
};

// The number of record files the journal keeps.
inline constexpr std::size_t kMaxRecords = 5000;

// ---------------------------------------------------------------------------
// Ids. Record ids and batch ids draw from one process-wide counter, so ids
// made by one process in the same millisecond differ.

// Takes the counter's current value and adds one (ID_COUNTER).
std::uint64_t draw_id_counter();
// The counter's current value, without drawing (tests, diagnostics).
std::uint64_t peek_id_counter();

// "{millis:013}-{pid:08x}-{counter:08x}" (each field at least that wide).
std::string format_id(std::int64_t millis, std::uint64_t pid, std::uint64_t counter);
// A fresh record id, drawn now (for an operation that names its record
// before it writes it).
std::string new_record_id();
// Whether `id` has the form of a record id: 13 to 20 decimal digits, a
// hyphen, 8 to 16 lower-case hexadecimal digits, a hyphen, 8 to 16 more.
// Nothing else (no "/", "..", NUL, space or other letter) names a record.
bool is_valid_record_id(std::string_view id);
// Success for a valid id, else "invalid undo record id: {id, quoted}".
[[nodiscard]] Status check_record_id(std::string_view id);
// The process that wrote the record: the id's second field; none for an id
// that is not valid or whose field names no process (0, or beyond pid_t).
std::optional<pid_t> record_id_pid(std::string_view id);
// A batch id for a batch apply: "batch-" + the three fields of an id, drawn
// now from the shared counter and the wall clock.
std::string new_batch_id();
// The UTC time stamp "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch
// (0 and below: 1970-01-01T00:00:00Z).
std::string format_applied_at(std::int64_t seconds);

// ---------------------------------------------------------------------------
// What is still the program's. Every road that deletes, overwrites or claims
// a listed file asks match_sidecar, and every identity a record stores comes
// from identify_sidecar_bytes over what the program wrote, from
// claim_identity, or is unmatchable_identity.

// The identity of `bytes`, about to be or just written at `path` by the
// program.
SidecarIdentity identify_sidecar_bytes(std::string path, std::string_view bytes);
SidecarIdentity identify_sidecar_bytes(std::string path, const std::vector<std::uint8_t>& bytes);

// The identity no file matches (an empty digest): for a path whose file is
// the user's, or cannot be told, so whatever is there is kept.
SidecarIdentity unmatchable_identity(std::string path);
bool is_unmatchable(const SidecarIdentity& identity);

// Whether the file at an identity's path still holds what the program wrote
// there: Same is the program's, Changed the user's, Absent nothing.
enum class SidecarMatch { Absent, Same, Changed };
// The file is examined without following a link at its path: a link, a
// folder or anything but a regular file is Changed, and so is a file of
// another size or digest. Fails only when its status or its bytes cannot be
// read ("stat {path}: ...", "open {path}: ...", "read {path}: ...").
[[nodiscard]] Result<SidecarMatch> match_sidecar(const SidecarIdentity& identity);

// The identity with which an operation claims the file at `path` that it
// did not write itself (a kept sidecar another record lists, a sidecar put
// back from a snapshot): the first of `held` (the identities records hold
// for the path) that the file still matches, as the program wrote it;
// otherwise (the user changed it, no record knows what the program wrote,
// it is no regular file or cannot be read) the unmatchable identity, after
// a logged warning when it could not be read. Nothing at the path: none.
std::optional<SidecarIdentity> claim_identity(const std::string& path,
                                              const std::vector<SidecarIdentity>& held);

// The identity `record` holds for `path` (compared component by component),
// or null.
const SidecarIdentity* find_sidecar_identity(const UndoRecord& record, std::string_view path);

// Records the identity of each listed sidecar (`sidecars`) that has none yet
// and whose bytes `written` holds (path -> the bytes written there): for
// writers that still have what they wrote.
void identify_written_sidecars(UndoRecord& record,
                               const std::map<std::string, std::string>& written);

// ---------------------------------------------------------------------------
// Which file is the video. An identity is taken from the file the program
// has just moved to `path` (identify_video), never from whatever is
// found there later.

// The identity of the regular file at `path`, examined without following a
// link: "stat {path}: ..." when its status cannot be read, "{path} is not a
// regular file" for anything else.
[[nodiscard]] Result<VideoIdentity> identify_video(const std::string& path);

// The identity `record` holds for the video at applied path `path`
// (compared component by component), or null.
const VideoIdentity* find_video_identity(const UndoRecord& record, std::string_view path);

// Whether the file with status `st` is the file `identity` names: the same
// device and inode.
bool is_same_video(const VideoIdentity& identity, const struct stat& st);

// Why the file at applied path `applied` may not be moved as the video of
// `record`: "the file at {path} is not the video this apply moved", or the
// status error when which file stands there cannot be told. None when it is
// the video, when nothing is there, or when the record names no identity
// for it.
std::optional<std::string> why_not_the_video(const UndoRecord& record,
                                             const std::string& applied);

// Checks, before anything moves, that each video of `record` that stands at
// its applied path is the file the record names there (records without an
// identity for a video pass for it). Fails with "the file at {path} is not
// the video this apply moved" for the first that is not, or with the status
// error of one that cannot be examined; nothing is changed either way.
[[nodiscard]] Status check_recorded_videos(const UndoRecord& record);

// ---------------------------------------------------------------------------
// JSON forms. Paths that are not valid UTF-8 cannot be stored: "path
// contains invalid UTF-8 characters".

// The record with its keys in order; batch_id and scanned_kind_id null when
// absent, sidecar_ref_schema_version left out when absent, and
// "sidecar_identities" ([{"path", "size", "sha256"}, ...]) left out when
// empty, so records without identities read and write as before;
// "video_identities" ([{"path", "device", "inode", "size", "mtime_nanos"},
// ...]) likewise.
[[nodiscard]] Result<json::OrderedValue> record_to_json(const UndoRecord& record);
// The record file's text: two-space indentation, no final newline.
[[nodiscard]] Result<std::string> serialize_record(const UndoRecord& record);
// Reads a record file's text: the eight required keys with their types,
// undeclared keys ignored, any repeated key, a rename that is not two
// strings, a schema version outside 0..65535 or trailing text refused.
[[nodiscard]] Result<UndoRecord> parse_record(std::string_view text);
[[nodiscard]] Status read_into(const json::Value& value, UndoRecord& out);
[[nodiscard]] Status read_into(const json::Value& value, SidecarIdentity& out);
[[nodiscard]] Status read_into(const json::Value& value, VideoIdentity& out);
json::OrderedValue video_identity_json(const VideoIdentity& identity);

// ---------------------------------------------------------------------------
// The journal folder.

// The folder `undo` of the application data directory, created when missing
// (with its parents). Failure: "create undo journal dir".
[[nodiscard]] Result<std::string> ensure_journal_dir(const std::string& app_data_dir);

// The journal folder for `app`, or none after a logged warning when the
// data directory is unavailable or the folder cannot be created. Every
// command that touches the journal calls it afresh.
std::optional<std::string> resolve_journal_dir(const commands::AppHandle& app);

// The journal folder for `app` when it exists, or whether it does cannot be
// told; none without a data directory. Never creates it: for the start-up
// passes, which have nothing to do where no journal was ever written.
std::optional<std::string> existing_journal_dir(const commands::AppHandle& app);

// ---------------------------------------------------------------------------
// Records.

// Assigns the id and time stamp, writes "{id}.json" through a fresh
// exclusive ".tmp.{id}.json" (fsynced, closed, renamed into place, folder
// fsynced), then prunes. Errors by their outermost phrase, each followed by
// ": " and its cause ("commit undo record failed: rename ...: No space left
// on device"): "serialize undo record failed", "create new tmp for undo
// record failed", "write undo record tmp failed" (also a failed fsync or
// close), "commit undo record failed"; and exactly "prune older undo
// records" (the cause in the chain) after the record was committed. A
// failure before the commit leaves nothing behind except a temporary name
// that existed already.
[[nodiscard]] Result<UndoRecord> record_apply(const std::string& journal_dir, UndoRecord record);

// record_apply for a record whose id the caller reserved (new_record_id):
// the id is kept, the time stamp assigned. An invalid id is refused before
// anything is written.
[[nodiscard]] Result<UndoRecord> record_apply_with_id(const std::string& journal_dir,
                                                      UndoRecord record);

// record_apply_with_id without the pruning that follows the commit, for a
// caller that prunes by itself (store_apply_record).
[[nodiscard]] Result<UndoRecord> record_apply_unpruned(const std::string& journal_dir,
                                                       UndoRecord record);

// Whether `error` is record_apply's report of a failed prune after the
// record was committed.
bool is_prune_failure(const Error& error);

// Whether a directory entry's name is that of a record file: valid UTF-8,
// at least 5 bytes, ending in ".json" and not beginning with ".".
bool is_record_file_name(std::string_view name);

// Paths compared component by component ("/a//b/" equals "/a/b").
struct PathLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using PathSet = std::set<std::string, PathLess>;

// Whether pruning counts a folder entry of this name among the records it
// keeps the newest of: valid UTF-8, at least 5 bytes, ending in ".json",
// and not a ".tmp." leftover.
bool is_prune_candidate_name(std::string_view name);

// Keeps the newest 5000 record files (by name) and removes ".tmp." leftovers
// modified more than an hour ago. Fails only when the folder cannot be
// listed: "read undo journal dir for prune".
[[nodiscard]] Status prune(const std::string& journal_dir);
// Pruning's removal of `names` (newest first) from a folder of `total`
// counted names, logged as prune logs it. Returns the names removed.
std::vector<std::string> remove_pruned_records(const std::string& journal_dir, std::size_t total,
                                               const std::vector<std::string>& names);

// The record "{id}.json": none when missing; "read undo record failed: {}"
// or "parse undo record failed: {}" otherwise. An id that is not a record
// id is refused before any path is formed: "invalid undo record id: {id}".
[[nodiscard]] Result<std::optional<UndoRecord>> load_record(const std::string& journal_dir,
                                                            std::string_view id);

// Removes "{id}.json"; a missing file is success. Failure: "delete undo
// record failed: {}"; an invalid id: "invalid undo record id: {id}".
[[nodiscard]] Status delete_record(const std::string& journal_dir, std::string_view id);

// Adds to the record's `sidecars` each written path it does not list yet
// (compared component by component), records the identity of what the
// caller wrote there, and rewrites the record atomically through a fresh
// exclusive temporary. "invalid undo record id:
// {id}", "undo record not found: {id}" when there is none, "undo record {id}
// holds the id {other}" when the file holds another record; then, each with
// ": " and its cause, "serialize updated undo record failed", "create tmp
// for updated undo record failed", "write updated undo record tmp failed",
// "commit updated undo record failed".
// Gives every record of `listed` (a listing of the journal) that lists one
// of the paths of `written` in `sidecars` or `depends_on_sidecars` the
// identity of what was just written there, and rewrites it atomically as
// append_sidecars_to_record does: for each program rewrite of a sidecar a
// record lists, in the same step as the write, since an identity means what
// the program last wrote at that path. Each record is read afresh from its
// file before it is changed; one gone meanwhile is passed over, one that
// already holds these identities is not rewritten. All or nothing: on the
// first failure the records already rewritten get their earlier text back
// and the error is "update sidecar identities in undo record {id} failed:
// {cause}", followed by " (undo records not restored: {ids})" when putting
// one back failed too.
[[nodiscard]] Status update_sidecar_identities(const std::string& journal_dir,
                                               const std::vector<UndoRecord>& listed,
                                               const std::vector<SidecarIdentity>& written);

// Adds `dirs` (in creation order) to the front of the record's
// `created_dirs`, each that it does not list yet, and rewrites the record
// as append_sidecars_to_record does: a folder an undone record made passes
// to a record whose files are still in it, so the undo of the last of them
// removes it once it is empty. Failures as append_sidecars_to_record's.
[[nodiscard]] Status add_created_dirs_to_record(const std::string& journal_dir,
                                                std::string_view id,
                                                const std::vector<std::string>& dirs);

// Gives the record "{id}" the identities of the videos the caller has just
// moved back to its applied paths (a record that stays after its files went
// back and forward again: a move across volumes makes another file), and
// rewrites it as append_sidecars_to_record does. Only identities the
// record holds are renewed: a record written before video identities stays
// as it was, and paths it names no video at are passed over. Failures as
// append_sidecars_to_record's.
[[nodiscard]] Status refresh_video_identities(const std::string& journal_dir, std::string_view id,
                                              const std::vector<VideoIdentity>& moved);

[[nodiscard]] Status append_sidecars_to_record(const std::string& journal_dir, std::string_view id,
                                               const std::vector<SidecarIdentity>& written);

}  // namespace quillery::journal
