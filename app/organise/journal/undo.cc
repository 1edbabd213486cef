#include "app/organise/journal/undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/core/preferences/preferences.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::journal {

namespace {

std::string quoted(const std::string& path) { return text::debug_quote(path); }

// The size of an existing file, following links; 0 when it cannot be read.
std::uint64_t size_of(const std::string& path) {
  auto info = fs::stat_path(path);
  return info ? static_cast<std::uint64_t>(info->st_size) : 0;
}

bool same_fast_root(const std::string& original, const std::string& applied,
                    const std::vector<std::filesystem::path>& roots) {
  const std::filesystem::path* a = settings::matched_fast_root(original, roots);
  if (a == nullptr) return false;
  const std::filesystem::path* b = settings::matched_fast_root(applied, roots);
  return b != nullptr && fs::paths_equal(a->string(), b->string());
}

// Where `original` and `applied` are two entries of one regular file, the
// entry at `applied` is removed. True when nothing stands at `applied` any
// more; anything else is left as it is. Fails when a status or the removal
// fails.
Result<bool> finish_half_done_move_back(const std::string& original, const std::string& applied) {
  auto at_original = fs::lstat_path(original);
  auto at_applied = fs::lstat_path(applied);
  if (!at_applied) return at_applied.error().means_absent();
  if (!at_original) return false;
  if (!S_ISREG(at_original->st_mode) || at_original->st_dev != at_applied->st_dev ||
      at_original->st_ino != at_applied->st_ino)
    return false;
  ASSIGN_OR_RETURN(bool two, file_ops::two_entries_of_one_file(original, *at_original, applied));
  if (!two) return false;
  if (auto removed = fs::remove_file(applied); !removed && !removed.error().means_absent())
    return make_error(removed.error().message());
  return true;
}

// The videos whose applied path holds another file than the one the apply
// moved there (the user moved the video away and put another file in its
// place), each reported as a restore failure. Nothing is moved while one
// is: the undo changes nothing and its record stays. So it is while a
// status cannot be read (for any reason but "not found"): which file stands
// there is not known.
bool refuse_foreign_videos(const UndoRecord& record, UndoReport& report) {
  for (auto it = record.video_renames.rbegin(); it != record.video_renames.rend(); ++it) {
    const auto& [original, applied] = *it;
    const std::optional<std::string> why = why_not_the_video(record, applied);
    if (!why) continue;
    const std::string& reason = *why;
    LOG_WARN("[undo] restore_failure (not the video): {}", reason);
    report.restore_failures.push_back({original, applied, reason});
  }
  return !report.restore_failures.empty();
}

void restore_videos(const UndoRecord& record,
                    const std::vector<std::filesystem::path>& fast_undo_roots,
                    const UndoProgressFn& progress, UndoReport& report) {
  std::uint64_t total = 0;
  for (const auto& [original, applied] : record.video_renames) total += size_of(applied);

  std::uint64_t done = 0;
  for (auto it = record.video_renames.rbegin(); it != record.video_renames.rend(); ++it) {
    const std::string& original = it->first;
    const std::string& applied = it->second;
    // Only "not found" says nothing is there. After any other status error
    // the video's place is unknown: nothing moves, and the record stays for
    // a retry.
    const fs::FsResult<bool> applied_found = fs::exists(applied);
    const fs::FsResult<bool> original_found = fs::exists(original);
    if (!applied_found || !original_found) {
      const std::string reason = (applied_found ? original_found : applied_found).error().message();
      LOG_WARN("[undo] restore_failure (status): orig_src={} current_dst={}: {}", quoted(original),
               quoted(applied), reason);
      report.restore_failures.push_back({original, applied, reason});
      continue;
    }
    if (!*applied_found) {
      if (*original_found) {
        report.restored_videos.push_back(original);
        continue;
      }
      LOG_WARN("[undo] restore_failure (vanished): orig_src={} current_dst={}", quoted(original),
               quoted(applied));
      report.restore_failures.push_back(
          {original, applied, "file is at neither orig_src nor current_dst"});
      continue;
    }

    // Both names of one file: an earlier move back by link and unlink
    // ended between its two steps. The video is at its original path
    // already; its second name goes.
    if (*original_found) {
      const Result<bool> finished = finish_half_done_move_back(original, applied);
      if (!finished) {
        LOG_WARN("[undo] restore_failure (second name): {} -> {}: {}", quoted(applied),
                 quoted(original), finished.error().message());
        report.restore_failures.push_back({original, applied, finished.error().message()});
        continue;
      }
      if (*finished) {
        report.restored_videos.push_back(original);
        continue;
      }
    }

    const std::uint64_t size = size_of(applied);
    const bool fast = same_fast_root(original, applied, fast_undo_roots);
    auto per_move = std::make_shared<const file_ops::CopyProgressFn>(
        [&progress, done, total](std::uint64_t copied, std::uint64_t) {
          note_file_progress();
          if (!progress) return;
          try {
            progress(done + copied, total);
          } catch (...) {
            // A failing progress report never affects the undo.
          }
        });
    Status moved = file_ops::with_copy_progress(per_move, [&]() -> Status {
      return fast ? file_ops::fast_rename_no_clobber(applied, original)
                  : file_ops::rename_no_clobber_with_xdev_fallback(applied, original);
    });
    if (moved) {
      report.restored_videos.push_back(original);
      done += size;
      continue;
    }
    LOG_WARN("[undo] restore_failure (rename): {} -> {}: {}", quoted(applied), quoted(original),
             moved.error().message());
    report.restore_failures.push_back({original, applied, moved.error().message()});
  }
}

void delete_sidecars(const std::string& journal_dir, const UndoRecord& record,
                     ChangedSidecars changed, UndoReport& report) {
  std::vector<std::string> candidates;
  PathSet seen;
  for (const auto* list : {&record.sidecars, &record.depends_on_sidecars}) {
    for (const std::string& path : *list)
      if (seen.insert(path).second) candidates.push_back(path);
  }
  if (candidates.empty()) return;

  auto referenced = collect_still_referenced_paths(journal_dir, {record.id});
  if (!referenced) {
    const std::string message = fmt::format(
        "journal read failed; refusing to verify shared-sidecar references — this record is "
        "retained for retry: {}",
        referenced.error().message());
    LOG_WARN("[undo] {}", message);
    for (const std::string& path : candidates) report.sidecar_failures.push_back({path, message});
    return;
  }
  auto fail = [&report](const std::string& path, std::string reason, bool changed = false) {
    LOG_WARN("[undo] sidecar_failure: {}: {}", quoted(path), reason);
    report.sidecar_failures.push_back({path, std::move(reason), changed});
  };
  for (const std::string& path : candidates) {
    if (referenced->count(path) != 0) continue;
    // A sidecar whose identity the record holds is deleted only while it
    // still holds what the apply left there: a file the user put in its
    // place, or edited, is theirs.
    const SidecarIdentity* identity = find_sidecar_identity(record, path);
    if (identity != nullptr && changed == ChangedSidecars::Keep) {
      auto match = match_sidecar(*identity);
      if (!match) {
        fail(path, match.error().message());
        continue;
      }
      if (*match == SidecarMatch::Absent) {
        report.deleted_sidecars.push_back(path);
        continue;
      }
      if (*match == SidecarMatch::Changed) {
        fail(path, "changed since the apply; kept", true);
        continue;
      }
    }
    auto removed = fs::remove_file(path);
    if (removed || removed.error().means_absent()) {
      report.deleted_sidecars.push_back(path);
      continue;
    }
    fail(path, removed.error().os_errno() != 0
                   ? std::string(std::strerror(removed.error().os_errno()))
                   : removed.error().message());
  }
}

void remove_created_dirs(const UndoRecord& record, UndoReport& report) {
  for (auto it = record.created_dirs.rbegin(); it != record.created_dirs.rend(); ++it) {
    auto removed = fs::remove_directory(*it);
    if (removed || removed.error().kind() == fs::ErrorKind::NotFound)
      report.removed_dirs.push_back(*it);
    else
      report.kept_non_empty_dirs.push_back(*it);
  }
}

// Whether `path` lies inside `dir`.
bool inside(const std::string& dir, const std::string& path) {
  return fs::is_within(dir, path) && !fs::paths_equal(dir, path);
}

// The folders this record made that stay because another record's files
// are in them (a season folder with the next episode) pass to the newest
// such record, so the undo of the last of them removes each once it is
// empty. Best effort: a folder that cannot be handed over only stays.
void hand_over_kept_dirs(const std::string& journal_dir, const UndoRecord& record,
                         const UndoReport& report) {
  if (report.kept_non_empty_dirs.empty()) return;
  auto records = list_records(journal_dir);
  if (!records) {
    LOG_WARN("[undo] folders kept for other records: {}", records.error().message());
    return;
  }
  std::map<std::string, std::vector<std::string>> by_receiver;  // record id -> dirs
  for (const std::string& dir : record.created_dirs) {  // creation order
    const bool kept = std::any_of(report.kept_non_empty_dirs.begin(),
                                  report.kept_non_empty_dirs.end(),
                                  [&](const std::string& d) { return fs::paths_equal(d, dir); });
    if (!kept) continue;
    for (const UndoRecord& other : *records) {  // newest first
      if (other.id == record.id) continue;
      bool holds = false;
      for (const auto& [original, applied] : other.video_renames)
        holds = holds || inside(dir, applied);
      for (const auto* list : {&other.sidecars, &other.depends_on_sidecars})
        for (const std::string& path : *list) holds = holds || inside(dir, path);
      if (!holds) continue;
      by_receiver[other.id].push_back(dir);
      break;
    }
  }
  for (const auto& [id, dirs] : by_receiver) {
    if (auto added = add_created_dirs_to_record(journal_dir, id, dirs); !added)
      LOG_WARN("[undo] folders not handed to record {}: {}", id, added.error().message());
  }
}

Result<json::OrderedValue> strings_json(const std::vector<std::string>& paths) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const std::string& path : paths) {
    if (!text::is_valid_utf8(path)) return make_error("path contains invalid UTF-8 characters");
    out.push_back(path);
  }
  return out;
}

std::mutex& guard_mutex() {
  static std::mutex m;
  return m;
}
UndoPathGuard& path_guard() {
  static UndoPathGuard guard;
  return guard;
}

Status ask_path_guard(const std::string& journal_dir, const UndoRecord& record) {
  UndoPathGuard guard;
  {
    std::lock_guard lock(guard_mutex());
    guard = path_guard();
  }
  if (!guard) return {};
  std::vector<std::string> paths;
  for (const auto& [original, applied] : record.video_renames) paths.push_back(applied);
  for (const auto* list : {&record.sidecars, &record.depends_on_sidecars})
    paths.insert(paths.end(), list->begin(), list->end());
  return guard(journal_dir, paths);
}

}  // namespace

void set_undo_path_guard(UndoPathGuard guard) {
  std::lock_guard lock(guard_mutex());
  path_guard() = std::move(guard);
}

Result<UndoReport> undo_with_options(const std::string& journal_dir, const UndoRecord& record,
                                     const std::vector<std::filesystem::path>& fast_undo_roots,
                                     const UndoProgressFn& progress, ChangedSidecars changed) {
  UndoReport report;
  report.id = record.id;
  RETURN_IF_ERROR(check_record_id(record.id));

  // A quitting process begins no change: nothing moves, every video is
  // reported where it is, and the record stays for a retry.
  auto refuse = [&](const Error& quitting) -> Result<UndoReport> {
    LOG_WARN("[undo] no video moved: {}", quitting.message());
    if (record.video_renames.empty()) return tl::unexpected(quitting);
    for (auto it = record.video_renames.rbegin(); it != record.video_renames.rend(); ++it)
      report.restore_failures.push_back({it->first, it->second, quitting.message()});
    return report;
  };
  if (auto open = refuse_if_quitting(); !open) return refuse(open.error());
  if (auto free = ask_path_guard(journal_dir, record); !free) return refuse(free.error());
  if (refuse_foreign_videos(record, report)) return report;

  // The moves back are the one step a crash can leave half-done in a way a
  // retry cannot settle (a video under both names): an intent names them.
  std::optional<Intent> intent;
  if (!record.video_renames.empty()) {
    Intent planned;
    planned.kind = IntentKind::Undo;
    planned.record_id = record.id;
    for (auto it = record.video_renames.rbegin(); it != record.video_renames.rend(); ++it)
      planned.moves.emplace_back(it->second, it->first);
    auto begun = begin_intent(journal_dir, std::move(planned));
    if (begun) {
      intent = std::move(*begun);
    } else if (is_quitting_error(begun.error())) {
      return refuse(begun.error());
    } else {
      // A full disk or a read-only journal folder must not stop the undo
      // that frees the space: it goes on without its crash record, as the
      // apply does. Each move still never replaces a file, and the record
      // stays until the end, so a crash leaves nothing lost.
      LOG_WARN("[undo] goes on without a crash record: {}", begun.error().message());
    }
  }
  restore_videos(record, fast_undo_roots, progress, report);
  if (intent) {
    // Every move has ended one way or the other: the record tells the rest.
    if (auto ended = end_intent(journal_dir, intent->id); !ended)
      LOG_WARN("[undo] intent stays for the next start: {}", ended.error().message());
  }
  if (!report.restore_failures.empty()) return report;

  delete_sidecars(journal_dir, record, changed, report);
  if (!report.sidecar_failures.empty()) return report;

  remove_created_dirs(record, report);
  hand_over_kept_dirs(journal_dir, record, report);

  if (auto deleted = delete_record(journal_dir, record.id); !deleted)
    return make_error(std::move(deleted).error().add_context(fmt::format(
        "delete journal record after successful undo failed: {}", deleted.error().message())));
  report.fully_undone = true;
  return report;
}

Result<json::OrderedValue> undo_report_to_json(const UndoReport& report) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = report.id;
  out["fully_undone"] = report.fully_undone;
  ASSIGN_OR_RETURN(out["restored_videos"], strings_json(report.restored_videos));
  json::OrderedValue restore_failures = json::OrderedValue::array();
  for (const RestoreFailure& f : report.restore_failures) {
    ASSIGN_OR_RETURN(json::OrderedValue paths, strings_json({f.orig_src, f.current_dst}));
    json::OrderedValue item = json::OrderedValue::object();
    item["orig_src"] = paths[0];
    item["current_dst"] = paths[1];
    item["reason"] = f.reason;
    restore_failures.push_back(std::move(item));
  }
  out["restore_failures"] = std::move(restore_failures);
  ASSIGN_OR_RETURN(out["deleted_sidecars"], strings_json(report.deleted_sidecars));
  json::OrderedValue sidecar_failures = json::OrderedValue::array();
  for (const SidecarFailure& f : report.sidecar_failures) {
    ASSIGN_OR_RETURN(json::OrderedValue path, strings_json({f.path}));
    json::OrderedValue item = json::OrderedValue::object();
    item["path"] = path[0];
    item["reason"] = f.reason;
    sidecar_failures.push_back(std::move(item));
  }
  out["sidecar_failures"] = std::move(sidecar_failures);
  ASSIGN_OR_RETURN(out["removed_dirs"], strings_json(report.removed_dirs));
  ASSIGN_OR_RETURN(out["kept_non_empty_dirs"], strings_json(report.kept_non_empty_dirs));
  return out;
}

}  // namespace quillery::journal
