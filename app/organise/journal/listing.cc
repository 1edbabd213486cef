#include "app/organise/journal/listing.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/organise/journal/intent.h"
#include "app/organise/journal/record_cache.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::journal {

namespace {

void sort_newest_first(std::vector<RecordPtr>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const RecordPtr& a, const RecordPtr& b) { return a->id > b->id; });
}

std::vector<UndoRecord> copies(const std::vector<RecordPtr>& records) {
  std::vector<UndoRecord> out;
  out.reserve(records.size());
  for (const RecordPtr& r : records) out.push_back(*r);
  return out;
}

// One walk over the record files of the folder, past the cache.
// `on_entry_error` is told of a listing failure (the walk then ends);
// `on_file` gets the listing's descriptor and each record file's name and
// path, and returns false to stop. A missing folder walks nothing.
using OnRecordFile = std::function<bool(int, const std::string&, const std::string&)>;

Result<Walk> walk_record_files(const std::string& dir, std::string_view open_phrase,
                               const std::function<void(const fs::FsError&)>& on_entry_error,
                               const OnRecordFile& on_file) {
  auto listing = fs::open_directory(dir);
  if (!listing) {
    if (listing.error().kind() == fs::ErrorKind::NotFound) return Walk::Missing;
    return make_error(caused(std::move(listing).error(), open_phrase));
  }
  while (true) {
    auto entry = listing->next();
    if (!entry) {
      on_entry_error(entry.error());
      return Walk::Stopped;
    }
    if (!*entry) return Walk::Done;
    if (!is_record_file_name(**entry)) continue;
    if (!on_file(listing->fd(), **entry, fs::join_path(dir, **entry))) return Walk::Stopped;
  }
}

// The tolerant reading's records and health, before intents and recovery
// statuses (the lock held).
struct Tolerant {
  std::vector<RecordPtr> records;
  UndoJournalHealth health;
  bool folder_missing = false;
};

Result<Tolerant> read_tolerant(CachedFolder& folder) {
  Tolerant out;
  auto walked = folder.walk(
      "read undo journal dir", [&](const fs::FsError&) { ++out.health.unreadable_entries; },
      [&](const std::string&, RecordFileFailure& failed) {
        ++(failed.read_error ? out.health.unreadable_records : out.health.corrupt_records);
        return true;
      },
      &out.records);
  if (!walked) return make_error(std::move(walked).error());
  out.folder_missing = *walked == Walk::Missing;
  sort_newest_first(out.records);
  return out;
}

Result<std::vector<RecordPtr>> tolerant_records(const std::string& journal_dir) {
  CachedFolder folder(journal_dir);
  ASSIGN_OR_RETURN(Tolerant read, read_tolerant(folder));
  return std::move(read.records);
}

// The strict reading (the lock held): fails on the first record file it
// cannot read or parse. Its records go to `records` when given, unordered.
Status check_strict(CachedFolder& folder, std::vector<RecordPtr>* records) {
  std::optional<Error> failure;
  auto walked = folder.walk(
      "read undo journal dir (strict)",
      [&](const fs::FsError& error) {
        failure = caused(Error(error), "read undo journal entry (strict)");
      },
      [&](const std::string& path, RecordFileFailure& failed) {
        failure =
            failed.read_error
                ? caused(std::move(*failed.read_error),
                         fmt::format("read undo record (strict) {}", text::lossy_utf8(path)))
                : caused(std::move(*failed.parse_error),
                         fmt::format("parse undo record (strict) {}", text::lossy_utf8(path)));
        return false;
      },
      records);
  if (!walked) return make_error(std::move(walked).error());
  if (failure) return make_error(std::move(*failure));
  return {};
}

// The strict reading's records, newest first (the lock held).
Result<std::vector<RecordPtr>> read_strict(CachedFolder& folder) {
  std::vector<RecordPtr> records;
  RETURN_IF_ERROR(check_strict(folder, &records));
  sort_newest_first(records);
  return records;
}

std::string_view state_name(UndoRecoveryState state) {
  switch (state) {
    case UndoRecoveryState::Ready:
      return "ready";
    case UndoRecoveryState::Partial:
      return "partial";
    case UndoRecoveryState::Blocked:
      return "blocked";
  }
  return "ready";
}

}  // namespace

namespace {

struct UnsettledAtStart {
  std::vector<std::string> problems;
  std::uint64_t operations = 0;
};
std::mutex& unsettled_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, UnsettledAtStart>& unsettled_notes() {
  static std::map<std::string, UnsettledAtStart> notes;
  return notes;
}

}  // namespace

void note_unsettled_at_start(const std::string& journal_dir, std::vector<std::string> problems,
                             std::uint64_t operations) {
  std::lock_guard lock(unsettled_mutex());
  UnsettledAtStart& note = unsettled_notes()[fs::normalize_path(journal_dir)];
  for (std::string& line : problems) note.problems.push_back(std::move(line));
  note.operations += operations;
}

void forget_unsettled_at_start(const std::string& journal_dir) {
  std::lock_guard lock(unsettled_mutex());
  unsettled_notes().erase(fs::normalize_path(journal_dir));
}

namespace {

// The tolerant reading with the journal's whole health: the interrupted
// operations of the folder's intents and of the start-up settles' notes
// counted in.
Result<Tolerant> read_with_health(const std::string& journal_dir) {
  Tolerant read;
  {
    CachedFolder folder(journal_dir);
    ASSIGN_OR_RETURN(read, read_tolerant(folder));
  }
  if (!read.folder_missing) {
    if (auto intents = list_intents(journal_dir)) {
      for (const ListedIntent& listed : *intents) {
        if (!listed.intent || !intent_owner_alive(*listed.intent))
          ++read.health.interrupted_operations;
      }
    } else {
      ++read.health.unreadable_entries;
    }
  }
  {
    std::lock_guard lock(unsettled_mutex());
    auto it = unsettled_notes().find(fs::normalize_path(journal_dir));
    if (it != unsettled_notes().end()) {
      read.health.interrupted_operations += it->second.operations;
      read.health.interrupted_problems = it->second.problems;
    }
  }
  return read;
}

UndoJournalStats stats_of(const Tolerant& read) {
  UndoJournalStats stats;
  stats.journal_entry_count =
      read.records.size() + read.health.unreadable_records + read.health.corrupt_records;
  return stats;
}

// The compact reply text of each record the history has sent, by record: a
// record the cache still holds is written once however often the history is
// read. An entry counts only for the very record it was made from (its
// address may be reused once that record is gone).
struct WrittenRecord {
  std::string text;
  std::string tag;  // names the text: 16 hex digits of its 64-bit FNV-1a hash
};

struct RecordText {
  std::weak_ptr<const UndoRecord> record;
  std::shared_ptr<const WrittenRecord> written;
};

std::string tag_of(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

std::mutex& record_texts_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<const UndoRecord*, RecordText>& record_texts() {
  static std::unordered_map<const UndoRecord*, RecordText> texts;
  return texts;
}

// The texts of the first `count` records; with `whole`, the memo is left
// holding those records' texts only, so it never outgrows the journal.
Result<std::vector<std::shared_ptr<const WrittenRecord>>> texts_of(
    const std::vector<RecordPtr>& records, std::size_t count, bool whole) {
  std::vector<std::shared_ptr<const WrittenRecord>> out;
  out.reserve(count);
  std::lock_guard lock(record_texts_mutex());
  auto& memo = record_texts();
  std::unordered_map<const UndoRecord*, RecordText> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const RecordPtr& record = records[i];
    std::shared_ptr<const WrittenRecord> text;
    if (auto it = memo.find(record.get()); it != memo.end() && it->second.record.lock() == record)
      text = it->second.written;
    if (!text) {
      ASSIGN_OR_RETURN(json::OrderedValue value, record_to_json(*record));
      std::string written = json::write_compact(value);
      std::string tag = tag_of(written);
      text = std::make_shared<const WrittenRecord>(WrittenRecord{std::move(written), std::move(tag)});
    }
    if (whole)
      kept.insert_or_assign(record.get(), RecordText{record, text});
    else
      memo.insert_or_assign(record.get(), RecordText{record, text});
    out.push_back(std::move(text));
  }
  if (whole) memo = std::move(kept);
  return out;
}

json::OrderedValue health_json(const UndoJournalHealth& health) {
  return json::OrderedValue{
      {"unreadable_entries", health.unreadable_entries},
      {"unreadable_records", health.unreadable_records},
      {"corrupt_records", health.corrupt_records},
      {"interrupted_operations", health.interrupted_operations},
      {"interrupted_problems", health.interrupted_problems},
  };
}

json::OrderedValue stats_json(const UndoJournalStats& stats) {
  return json::OrderedValue{
      {"journal_entry_count", stats.journal_entry_count},
      {"max_records", stats.max_records},
  };
}

json::OrderedValue status_json(const UndoRecoveryStatus& s) {
  json::OrderedValue item = json::ordered_object(6);
  item["id"] = s.id;
  item["state"] = std::string(state_name(s.state));
  item["reason"] = s.reason ? json::OrderedValue(*s.reason) : json::OrderedValue(nullptr);
  item["missing_known_locations"] = s.missing_known_locations;
  item["occupied_original_paths"] = s.occupied_original_paths;
  item["already_restored_paths"] = s.already_restored_paths;
  return item;
}

}  // namespace

Result<UndoHistory> list_records_with_health(const std::string& journal_dir) {
  ASSIGN_OR_RETURN(Tolerant read, read_with_health(journal_dir));
  UndoHistory history;
  history.health = read.health;
  history.stats = stats_of(read);
  history.records = copies(read.records);
  for (const UndoRecord& r : history.records)
    history.recovery_statuses.push_back(recovery_status_for_record(r));
  return history;
}

namespace {

// Recovery statuses found on one thread at a time: enough that a helper's
// start is worth it, few enough that a journal of thousands is shared out.
constexpr std::size_t kStatusesPerStretch = 512;

// {"records":[<the first `sent` texts>]<between>,"health":…,"stats":…,
// "recovery_statuses":[<the first `statuses` records', the ready ones left
// out when `only_not_ready`>]}
std::string history_text(const Tolerant& read,
                         const std::vector<std::shared_ptr<const WrittenRecord>>& texts,
                         std::size_t sent, std::string_view between, std::size_t statuses,
                         bool only_not_ready) {
  // Each status asks the disk where the record's videos are: a long
  // journal's are found on a few threads, each written where it stands.
  std::vector<std::string> written(statuses);
  in_stretches(statuses, kStatusesPerStretch, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      UndoRecoveryStatus status = recovery_status_for_record(*read.records[i]);
      if (only_not_ready && status.state == UndoRecoveryState::Ready) continue;
      written[i] = json::write_compact(status_json(status));
    }
  });
  std::string status_list = "[";
  for (const std::string& text : written) {
    if (text.empty()) continue;
    if (status_list.size() > 1) status_list.push_back(',');
    status_list.append(text);
  }
  status_list.push_back(']');
  const std::string rest = fmt::format(R"({},"health":{},"stats":{},"recovery_statuses":{}}})",
                                       between, json::write_compact(health_json(read.health)),
                                       json::write_compact(stats_json(stats_of(read))),
                                       status_list);
  std::size_t size = rest.size() + 16;
  for (std::size_t i = 0; i < sent; ++i) size += texts[i]->text.size() + 1;
  std::string out;
  out.reserve(size);
  out.append(R"({"records":[)");
  for (std::size_t i = 0; i < sent; ++i) {
    if (i != 0) out.push_back(',');
    out.append(texts[i]->text);
  }
  out.push_back(']');
  out.append(rest);
  return out;
}

}  // namespace

Result<std::string> history_reply_text(const std::string& journal_dir,
                                       std::optional<std::size_t> limit) {
  ASSIGN_OR_RETURN(Tolerant read, read_with_health(journal_dir));
  const std::size_t count = limit ? std::min(*limit, read.records.size()) : read.records.size();
  ASSIGN_OR_RETURN(std::vector<std::shared_ptr<const WrittenRecord>> texts,
                   texts_of(read.records, count, !limit));
  return history_text(read, texts, count, "", count, false);
}

Result<std::string> history_changes_text(const std::string& journal_dir, std::string_view since) {
  ASSIGN_OR_RETURN(Tolerant read, read_with_health(journal_dir));
  const std::size_t count = read.records.size();
  ASSIGN_OR_RETURN(std::vector<std::shared_ptr<const WrittenRecord>> texts,
                   texts_of(read.records, count, true));
  // Newest first: the records newer than `since` lead the list.
  std::size_t newer = 0;
  while (newer < count && read.records[newer]->id > since) ++newer;
  std::string order = R"(,"order":[)";
  order.reserve(order.size() + count * 48);
  for (std::size_t i = 0; i < count;) {
    // A record file copied under another name holds its original's id: the
    // records of one id sit together, and the order names the id once, by
    // the record of the file that the id names (the first when none is).
    std::size_t end = i + 1;
    while (end < count && read.records[end]->id == read.records[i]->id) ++end;
    std::size_t named = i;
    if (end - i > 1) {
      const RecordPtr by_name = CachedFolder(journal_dir).read(read.records[i]->id + ".json");
      for (std::size_t k = i; by_name && k < end; ++k) {
        if (*read.records[k] == *by_name) {
          named = k;
          break;
        }
      }
    }
    if (i != 0) order.push_back(',');
    order.push_back('[');
    order.append(json::write_compact(json::OrderedValue(read.records[named]->id)));
    order.append(",\"").append(texts[named]->tag).append("\"]");
    i = end;
  }
  order.push_back(']');
  return history_text(read, texts, newer, order, count, true);
}

Result<std::vector<UndoRecord>> list_records(const std::string& journal_dir) {
  ASSIGN_OR_RETURN(std::vector<RecordPtr> records, tolerant_records(journal_dir));
  return copies(records);
}

Result<std::vector<UndoRecord>> list_newest_records(const std::string& journal_dir,
                                                    std::size_t count) {
  {
    CachedFolder folder(journal_dir);
    std::vector<std::pair<std::string, std::string>> files;  // stem, name
    auto walked = walk_record_files(
        journal_dir, "read undo journal dir", [](const fs::FsError&) {},
        [&](int, const std::string& name, const std::string&) {
          files.emplace_back(name.substr(0, name.size() - 5), name);
          return true;
        });
    if (!walked) return make_error(std::move(walked).error());
    std::sort(files.begin(), files.end(), std::greater<>());
    std::vector<UndoRecord> out;
    bool ids_match_names = true;
    for (const auto& [stem, name] : files) {
      if (out.size() >= count) break;
      // The listing is closed by now: a few files, each by its path.
      const RecordPtr record = folder.read(name);
      if (!record) continue;
      if (record->id != stem) {
        ids_match_names = false;
        break;
      }
      out.push_back(*record);
    }
    if (ids_match_names) return out;
  }
  ASSIGN_OR_RETURN(std::vector<RecordPtr> records, tolerant_records(journal_dir));
  if (records.size() > count) records.resize(count);
  return copies(records);
}

std::optional<UndoRecord> find_committed_record(const std::string& journal_dir,
                                                const UndoRecord& mine) {
  auto records = tolerant_records(journal_dir);
  if (!records) return std::nullopt;
  for (const RecordPtr& r : *records) {
    if (r->video_renames == mine.video_renames && r->sidecars == mine.sidecars &&
        r->created_dirs == mine.created_dirs && r->base_name == mine.base_name) {
      return *r;
    }
  }
  return std::nullopt;
}

Result<UndoRecord> store_apply_record(const std::string& journal_dir, const UndoRecord& record) {
  UndoRecord storing = record;
  if (storing.id.empty()) storing.id = new_record_id();
  ASSIGN_OR_RETURN(UndoRecord stored, record_apply_unpruned(journal_dir, std::move(storing)));
  // The record is committed: a failed prune leaves the apply journaled.
  if (auto pruned = CachedFolder(journal_dir).prune(); !pruned)
    LOG_WARN("undo journal kept its older records: prune older undo records: {}",
             pruned.error().chain());
  return stored;
}

Result<std::vector<UndoRecord>> list_records_by_batch(const std::string& journal_dir,
                                                      std::string_view batch_id) {
  ASSIGN_OR_RETURN(std::vector<RecordPtr> records, tolerant_records(journal_dir));
  std::erase_if(records,
                [&](const RecordPtr& r) { return !r->batch_id || *r->batch_id != batch_id; });
  return copies(records);
}

Result<std::optional<std::string>> last_batch_id(const std::string& journal_dir,
                                                 const std::optional<std::string>& kind_id) {
  ASSIGN_OR_RETURN(std::vector<RecordPtr> records, tolerant_records(journal_dir));
  std::set<std::string> considered;
  for (const RecordPtr& r : records) {
    if (!r->batch_id || !considered.insert(*r->batch_id).second) continue;
    if (!kind_id) return r->batch_id;
    const bool qualifies = std::any_of(records.begin(), records.end(), [&](const RecordPtr& o) {
      return o->batch_id == r->batch_id && (!o->scanned_kind_id || *o->scanned_kind_id == *kind_id);
    });
    if (qualifies) return r->batch_id;
  }
  return std::optional<std::string>();
}

Result<std::vector<UndoRecord>> list_records_strict(const std::string& journal_dir) {
  CachedFolder folder(journal_dir);
  ASSIGN_OR_RETURN(std::vector<RecordPtr> records, read_strict(folder));
  return copies(records);
}

Result<std::shared_ptr<const PathSet>> app_managed_paths_snapshot(const std::string& journal_dir) {
  CachedFolder folder(journal_dir);
  RETURN_IF_ERROR(check_strict(folder, nullptr));
  // The walk was complete: the claims are those of every record.
  return folder.claimed_paths();
}

Result<PathSet> collect_app_managed_paths(const std::string& journal_dir) {
  ASSIGN_OR_RETURN(std::shared_ptr<const PathSet> paths, app_managed_paths_snapshot(journal_dir));
  return *paths;
}

namespace {

// Whether two paths end in the same name: a cheap test before the
// component-wise comparison, since most identities of a long-kept journal
// are of other files.
bool same_last_name(std::string_view a, std::string_view b) {
  auto last = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  return last(a) == last(b);
}

// Whether the record lists `path` among its sidecars or those it keeps.
bool lists_sidecar(const UndoRecord& record, std::string_view path) {
  for (const auto* list : {&record.sidecars, &record.depends_on_sidecars})
    for (const std::string& listed : *list)
      if (same_last_name(listed, path) && fs::paths_equal(listed, path)) return true;
  return false;
}

}  // namespace

Result<std::vector<SidecarIdentity>> claim_identities(const std::string& journal_dir,
                                                      const std::vector<std::string>& paths) {
  std::vector<std::vector<SidecarIdentity>> held(paths.size());
  {
    CachedFolder folder(journal_dir);
    ASSIGN_OR_RETURN(std::vector<RecordPtr> records, read_strict(folder));
    for (const RecordPtr& r : records) {
      for (const SidecarIdentity& identity : r->sidecar_identities) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
          if (same_last_name(identity.path, paths[i]) && fs::paths_equal(identity.path, paths[i]))
            held[i].push_back(identity);
        }
      }
    }
  }
  // The files are read outside the lock.
  std::vector<SidecarIdentity> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto claimed = claim_identity(paths[i], held[i])) out.push_back(std::move(*claimed));
  }
  return out;
}

Result<PathSet> paths_still_written_by_program(const std::string& journal_dir,
                                               const std::vector<std::string>& paths) {
  // What the records say of each path.
  struct Said {
    bool listed = false;
    bool listed_by_newer = false;  // by a record that holds identities
    std::vector<SidecarIdentity> held;
  };
  std::vector<Said> said(paths.size());
  {
    CachedFolder folder(journal_dir);
    ASSIGN_OR_RETURN(std::vector<RecordPtr> records, read_strict(folder));
    for (const RecordPtr& r : records) {
      // A record without any identity was written before they existed
      // (the schema version is older than identities), as undo reads it.
      const bool newer = !r->sidecar_identities.empty();
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!lists_sidecar(*r, paths[i])) continue;
        said[i].listed = true;
        said[i].listed_by_newer = said[i].listed_by_newer || newer;
        if (const SidecarIdentity* identity = find_sidecar_identity(*r, paths[i]))
          said[i].held.push_back(*identity);
      }
    }
  }
  // The files are read outside the lock.
  PathSet out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Said& s = said[i];
    if (!s.listed) continue;
    if (s.held.empty()) {
      if (!s.listed_by_newer) out.insert(paths[i]);
      continue;
    }
    for (const SidecarIdentity& identity : s.held) {
      if (is_unmatchable(identity)) continue;
      auto match = match_sidecar(identity);
      if (!match) {
        LOG_WARN("cannot tell whether {} is still the program's: {}", text::lossy_utf8(paths[i]),
                 match.error().message());
        break;
      }
      if (*match == SidecarMatch::Same) {
        out.insert(paths[i]);
        break;
      }
    }
  }
  return out;
}

Result<PathSet> collect_still_referenced_paths(const std::string& journal_dir,
                                               const std::set<std::string>& excluded_ids) {
  CachedFolder folder(journal_dir);
  ASSIGN_OR_RETURN(std::vector<RecordPtr> records, read_strict(folder));
  PathSet out;
  for (const RecordPtr& r : records) {
    if (excluded_ids.count(r->id) != 0) continue;
    out.insert(r->sidecars.begin(), r->sidecars.end());
    out.insert(r->depends_on_sidecars.begin(), r->depends_on_sidecars.end());
  }
  return out;
}

UndoRecoveryStatus recovery_status_for_record(const UndoRecord& record) {
  UndoRecoveryStatus status;
  status.id = record.id;
  std::uint64_t missing = 0, occupied = 0, restored = 0, unknown = 0;
  std::optional<std::string> first_status_error;
  for (const auto& [original, applied] : record.video_renames) {
    // Only "not found" says nothing is there; a video whose place cannot be
    // told blocks the undo, which would fail on it too.
    const fs::FsResult<bool> applied_found = fs::exists(applied);
    const fs::FsResult<bool> original_found = fs::exists(original);
    if (!applied_found || !original_found) {
      ++unknown;
      if (!first_status_error)
        first_status_error = (applied_found ? original_found : applied_found).error().message();
      continue;
    }
    const bool at_applied = *applied_found;
    const bool at_original = *original_found;
    if (!at_applied && !at_original) ++missing;
    if (!at_applied && at_original) ++restored;
    if (at_applied && at_original) ++occupied;
  }
  if (missing != 0 || occupied != 0 || unknown != 0) {
    std::vector<std::string> reasons;
    if (missing != 0)
      reasons.push_back(fmt::format(
          "{} video file(s) are at neither the applied path nor the original path", missing));
    if (occupied != 0)
      reasons.push_back(fmt::format("{} original path(s) are already occupied", occupied));
    if (unknown != 0)
      reasons.push_back(fmt::format("the place of {} video file(s) cannot be read: {}", unknown,
                                    *first_status_error));
    status.state = UndoRecoveryState::Blocked;
    status.reason = fmt::format("{}", fmt::join(reasons, "; "));
    status.missing_known_locations = missing;
    status.occupied_original_paths = occupied;
    status.already_restored_paths = restored;
  } else if (restored != 0) {
    status.state = UndoRecoveryState::Partial;
    status.reason = fmt::format(
        "{} video file(s) are already back at the original path; undo can still clean up sidecars",
        restored);
    status.already_restored_paths = restored;
  }
  return status;
}

Result<std::uint64_t> clear_records(const std::string& journal_dir) {
  std::uint64_t count = 0;
  std::optional<Error> failure;
  auto walked = walk_record_files(
      journal_dir, "read undo journal dir",
      [&](const fs::FsError& error) { failure = caused(Error(error), "read undo journal entry"); },
      [&](int, const std::string&, const std::string& path) {
        auto removed = fs::remove_file(path);
        if (!removed) {
          failure = caused(std::move(removed).error(),
                           fmt::format("delete undo journal record {}", text::debug_quote(path)));
          return false;
        }
        ++count;
        return true;
      });
  if (!walked) return make_error(std::move(walked).error());
  if (failure) return make_error(std::move(*failure));
  return count;
}

Result<json::OrderedValue> records_to_json(const std::vector<UndoRecord>& records) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const UndoRecord& r : records) {
    ASSIGN_OR_RETURN(json::OrderedValue value, record_to_json(r));
    out.push_back(std::move(value));
  }
  return out;
}

Result<json::OrderedValue> history_to_json(const UndoHistory& history) {
  // Room for all four members: "records" comes first and is by far the
  // largest, and a growing object copies what it holds.
  json::OrderedValue out = json::ordered_object(4);
  ASSIGN_OR_RETURN(out["records"], records_to_json(history.records));
  out["health"] = health_json(history.health);
  out["stats"] = stats_json(history.stats);
  json::OrderedValue statuses = json::OrderedValue::array();
  for (const UndoRecoveryStatus& s : history.recovery_statuses) statuses.push_back(status_json(s));
  out["recovery_statuses"] = std::move(statuses);
  return out;
}

}  // namespace quillery::journal
