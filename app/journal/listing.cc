/*
 * Reads a folder of undo record files and turns it into record lists, path sets, recovery states
 * and JSON. A shared directory walk serves three uses: a tolerant listing that counts what it
 * cannot read or parse, a strict listing that fails on the first such problem, and deletion.
 * Lookups by content or batch build on the tolerant listing, while the sidecar path sets build on
 * the strict one, so a damaged record gives an error there instead of a shorter set. Both listings
 * come back in descending id order, which the search for the last batch relies on.
 */
#include "app/journal/listing.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/journal/intent.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::journal {

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

// The length test must come first: for a shorter `s` the unsigned subtraction would wrap and
// substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Ids compare as text, so "9" sorts ahead of "10"; the order matches age only as far as the ids'
// text order does. Records with equal ids keep the order of the walk.
void sort_newest_first(std::vector<UndoRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const UndoRecord& a, const UndoRecord& b) { return a.id > b.id; });
}

// One walk over the record files of the folder. `on_entry_error` is told of
// a listing failure (the walk then ends); `on_file` gets each record file's
// path and returns false to stop. A missing folder walks nothing.
enum class Walk { Done, Missing };

// Only a failure to open the folder comes back as an error. A failure on an entry, or a stop asked
// for by `on_file`, still returns Done, so a caller that cares must note it in a variable its
// callbacks capture and check that after the walk.
Result<Walk> walk_record_files(const std::string& dir, std::string_view open_phrase,
                               const std::function<bool(const fs::FsError&)>& on_entry_error,
                               const std::function<bool(const std::string&)>& on_file) {
  auto listing = fs::open_directory(dir);
  if (!listing) {
    if (listing.error().kind() == fs::ErrorKind::NotFound) return Walk::Missing;
    return make_error(caused(std::move(listing).error(), open_phrase));
  }
  while (true) {
    auto entry = listing->next();
    if (!entry) {
      on_entry_error(entry.error());
      return Walk::Done;
    }
    // A successful read that holds no name marks the end of the folder.
    if (!*entry) return Walk::Done;
    if (!is_record_file_name(**entry)) continue;
    if (!on_file(fs::join_path(dir, **entry))) return Walk::Done;
  }
}

// A null `excluded_ids` leaves no record out. Both the sidecars a record lists and those it
// depends on go into the set.
Result<PathSet> collect_paths(const std::string& journal_dir,
                              const std::set<std::string>* excluded_ids) {
  ASSIGN_OR_RETURN(std::vector<UndoRecord> records, list_records_strict(journal_dir));
  PathSet out;
  for (const UndoRecord& r : records) {
    if (excluded_ids != nullptr && excluded_ids->count(r.id) != 0) continue;
    out.insert(r.sidecars.begin(), r.sidecars.end());
    out.insert(r.depends_on_sidecars.begin(), r.depends_on_sidecars.end());
  }
  return out;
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
  // Reached only if the value is none of the enumerators.
  return "ready";
}

}  // namespace

// Paths for which compare_paths gives 0 count as the same key, so a container ordered by this
// keeps one of them.
bool PathLess::operator()(std::string_view a, std::string_view b) const {
  return fs::compare_paths(a, b) < 0;
}

// The suffix test is case-sensitive. A bare ".json" passes the length and suffix tests and is
// turned down by the leading dot, as are other dot files. The length test also guarantees that
// front() has a character to read.
bool is_record_file_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.size() >= 5 && ends_with(name, ".json") &&
         name.front() != '.';
}

// Damage is counted, not returned: the only error is a folder that exists but cannot be opened. A
// missing folder gives no records and an entry count of 0.
Result<UndoHistory> list_records_with_health(const std::string& journal_dir) {
  UndoHistory history;
  auto walked = walk_record_files(
      journal_dir, "read undo journal dir",
      [&](const fs::FsError&) {
        // The walk ends here, so records found earlier are kept and later ones go unseen.
        ++history.health.unreadable_entries;
        return false;
      },
      [&](const std::string& path) {
        auto bytes = fs::read_file(path, kMaxRecordBytes);
        if (!bytes) {
          // Returning true moves on to the next file, so one bad record does not hide the others.
          ++history.health.unreadable_records;
          return true;
        }
        auto record = parse_record(*bytes);
        if (!record) {
          ++history.health.corrupt_records;
          return true;
        }
        history.records.push_back(std::move(*record));
        return true;
      });
  if (!walked) return make_error(std::move(walked).error());
  if (*walked != Walk::Missing) {
    if (auto intents = list_intents(journal_dir)) {
      for (const ListedIntent& listed : *intents) {
        // An intent that is listed without contents counts as interrupted, as does one whose owner
        // is gone; one with a live owner is still in progress.
        if (!listed.intent || !intent_owner_alive(*listed.intent))
          ++history.health.interrupted_operations;
      }
    } else {
      ++history.health.unreadable_entries;
    }
  }
  // Sorting has to come before the statuses are built, so that recovery_statuses[i] describes
  // records[i]. Each status probes the disk for every rename in its record.
  sort_newest_first(history.records);
  for (const UndoRecord& r : history.records)
    history.recovery_statuses.push_back(recovery_status_for_record(r));
  // Bad files count too: 10 parsed, 1 unreadable and 2 corrupt records give 13.
  history.stats.journal_entry_count =
      history.records.size() + history.health.unreadable_records + history.health.corrupt_records;
  return history;
}

// The health counts are dropped here, so a damaged record is simply absent from the result.
Result<std::vector<UndoRecord>> list_records(const std::string& journal_dir) {
  ASSIGN_OR_RETURN(UndoHistory history, list_records_with_health(journal_dir));
  return std::move(history.records);
}

// Matches on content and ignores the id, so the stored id may differ from the one in `mine`. With
// several matches the first in descending id order wins. A failed listing looks the same as no
// match.
std::optional<UndoRecord> find_committed_record(const std::string& journal_dir,
                                                const UndoRecord& mine) {
  auto records = list_records(journal_dir);
  if (!records) return std::nullopt;
  for (UndoRecord& r : *records) {
    if (r.video_renames == mine.video_renames && r.sidecars == mine.sidecars &&
        r.created_dirs == mine.created_dirs && r.base_name == mine.base_name) {
      return std::move(r);
    }
  }
  return std::nullopt;
}

// Records without a batch id are dropped; the rest keep their descending id order.
Result<std::vector<UndoRecord>> list_records_by_batch(const std::string& journal_dir,
                                                      std::string_view batch_id) {
  ASSIGN_OR_RETURN(std::vector<UndoRecord> records, list_records(journal_dir));
  std::erase_if(records,
                [&](const UndoRecord& r) { return !r.batch_id || *r.batch_id != batch_id; });
  return records;
}

// Takes batches in the order of their highest id and returns the first that qualifies. With
// records (b2, k1), (b2, k1), (b1, k2) and kind k2, b2 fails, its second record is skipped as
// already considered, and b1 is returned. An empty optional is a success meaning no batch fits.
Result<std::optional<std::string>> last_batch_id(const std::string& journal_dir,
                                                 const std::optional<std::string>& kind_id) {
  ASSIGN_OR_RETURN(std::vector<UndoRecord> records, list_records(journal_dir));
  std::set<std::string> considered;
  for (const UndoRecord& r : records) {
    if (!r.batch_id || !considered.insert(*r.batch_id).second) continue;
    if (!kind_id) return r.batch_id;
    // One record is enough to qualify the batch, and a record with no scanned kind matches any
    // kind.
    const bool qualifies = std::any_of(records.begin(), records.end(), [&](const UndoRecord& o) {
      return o.batch_id == r.batch_id && (!o.scanned_kind_id || *o.scanned_kind_id == *kind_id);
    });
    if (qualifies) return r.batch_id;
  }
  return std::optional<std::string>();
}

Result<std::vector<UndoRecord>> list_records_strict(const std::string& journal_dir) {
  std::vector<UndoRecord> records;
  std::optional<Error> failure;
  auto walked = walk_record_files(
      journal_dir, "read undo journal dir (strict)",
      [&](const fs::FsError& error) {
        failure = caused(Error(error), "read undo journal entry (strict)");
        return false;
      },
      [&](const std::string& path) {
        auto bytes = fs::read_file(path, kMaxRecordBytes);
        if (!bytes) {
          failure = caused(Error(bytes.error()),
                           fmt::format("read undo record (strict) {}", text::lossy_utf8(path)));
          return false;
        }
        auto record = parse_record(*bytes);
        if (!record) {
          failure = caused(std::move(record).error(),
                           fmt::format("parse undo record (strict) {}", text::lossy_utf8(path)));
          return false;
        }
        records.push_back(std::move(*record));
        return true;
      });
  if (!walked) return make_error(std::move(walked).error());
  // Must be checked before the records are used: the walk reports Done even when a callback
  // stopped it, and the list would then be cut short.
  if (failure) return make_error(std::move(*failure));
  sort_newest_first(records);
  return records;
}

Result<PathSet> collect_app_managed_paths(const std::string& journal_dir) {
  return collect_paths(journal_dir, nullptr);
}

// A path shared by an excluded and a kept record stays in the set: if A lists x and y and B lists
// y, excluding A leaves y.
Result<PathSet> collect_still_referenced_paths(const std::string& journal_dir,
                                               const std::set<std::string>& excluded_ids) {
  return collect_paths(journal_dir, &excluded_ids);
}

// A rename found only at its applied path is the normal case and counts nothing. Any missing,
// occupied or unknown file makes the record Blocked, even if others are restored: one file only at
// its original path and one at both give Blocked with restored 1 and occupied 1. With no count
// raised, the status keeps its initial state and has no reason set here.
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
      // Only the first failure's text is kept, and the applied path's error is preferred when both
      // probes fail. It is set whenever `unknown` is above zero, which the dereference below
      // depends on.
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

// Files are deleted as the walk meets them, without being parsed, so corrupt records go too. On a
// failure the earlier deletions stand and their count is not returned. A missing folder gives 0.
Result<std::uint64_t> clear_records(const std::string& journal_dir) {
  std::uint64_t count = 0;
  std::optional<Error> failure;
  auto walked = walk_record_files(
      journal_dir, "read undo journal dir",
      [&](const fs::FsError& error) {
        failure = caused(Error(error), "read undo journal entry");
        return false;
      },
      [&](const std::string& path) {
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

// One record that cannot be converted fails the whole array.
Result<json::OrderedValue> records_to_json(const std::vector<UndoRecord>& records) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const UndoRecord& r : records) {
    ASSIGN_OR_RETURN(json::OrderedValue value, record_to_json(r));
    out.push_back(std::move(value));
  }
  return out;
}

Result<json::OrderedValue> history_to_json(const UndoHistory& history) {
  json::OrderedValue out = json::OrderedValue::object();
  ASSIGN_OR_RETURN(out["records"], records_to_json(history.records));
  out["health"] = json::OrderedValue{
      {"unreadable_entries", history.health.unreadable_entries},
      {"unreadable_records", history.health.unreadable_records},
      {"corrupt_records", history.health.corrupt_records},
      {"interrupted_operations", history.health.interrupted_operations},
  };
  out["stats"] = json::OrderedValue{
      {"journal_entry_count", history.stats.journal_entry_count},
      {"max_records", history.stats.max_records},
  };
  json::OrderedValue statuses = json::OrderedValue::array();
  for (const UndoRecoveryStatus& s : history.recovery_statuses) {
    json::OrderedValue item = json::OrderedValue::object();
    item["id"] = s.id;
    item["state"] = std::string(state_name(s.state));
    // The key is present even without a reason, with null as its value.
    item["reason"] = s.reason ? json::OrderedValue(*s.reason) : json::OrderedValue(nullptr);
    item["missing_known_locations"] = s.missing_known_locations;
    item["occupied_original_paths"] = s.occupied_original_paths;
    item["already_restored_paths"] = s.already_restored_paths;
    statuses.push_back(std::move(item));
  }
  out["recovery_statuses"] = std::move(statuses);
  return out;
}

}  // namespace quillery::journal
