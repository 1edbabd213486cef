#include "app/organise/manual_edit/retag_settle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/settle_paths.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/rename.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/process/process.h"

namespace quillery::manual_edit_rename {

namespace {

bool absent(const fs::FsError& error) {
  return error.os_errno() == ENOENT || error.os_errno() == ENOTDIR;
}

// Why the marker must not be acted on, if it must not (journal::SettlePaths):
// every name absolute and plain, outside the journal (also through a linked
// folder), no video named twice however spelt (one file under two names
// would be taken for two copies), no sidecar that is one of the videos'
// entries (its snapshot would be written over the video), and no snapshot
// of a path its record does not list among its sidecars (the write-back
// would put bytes where the re-tag never wrote).
std::optional<std::string> untrusted_marker(const RetagMarker& marker,
                                            const std::string& journal_dir) {
  const journal::UndoRecord& record = marker.record;
  journal::SettlePaths paths(journal_dir);
  for (const auto& [original, applied] : record.video_renames) {
    for (const std::string* path : {&original, &applied})
      if (auto why = paths.add_video(*path)) return why;
  }
  for (const auto* list : {&record.sidecars, &record.depends_on_sidecars}) {
    for (const std::string& path : *list)
      if (auto why = paths.add_file(path, false)) return why;
  }
  for (const auto& [copy, path] : marker.kept_copies) {
    if (auto why = paths.add_file(copy, false)) return why;
    const bool snapshotted =
        marker.snapshotted &&
        std::any_of(marker.snapshotted->begin(), marker.snapshotted->end(),
                    [&](const std::string& p) { return fs::paths_equal(p, path); });
    if (!snapshotted)
      return fmt::format("names a kept copy of {}, which it did not snapshot", path);
  }
  if (!marker.snapshotted) return std::nullopt;
  for (const std::string& path : *marker.snapshotted) {
    const auto listed = [&](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const std::string& p) { return fs::paths_equal(p, path); });
    };
    if (!listed(record.sidecars) && !listed(record.depends_on_sidecars))
      return fmt::format("names a snapshot of {}, which its record does not list", path);
  }
  return std::nullopt;
}

// Moves forward every video that is at its original path and not yet at its
// applied one; a video at neither (or at both) cannot be settled, and only
// a regular file is ever moved. The moves were checked (untrusted_moves).
// Which file each video moved is goes to `moved`; which file stands at the
// applied path of each video found there already, to `found` when given.
Status settle_videos_forward(const std::vector<std::pair<std::string, std::string>>& videos,
                             std::vector<std::string>* created_dirs,
                             std::vector<journal::VideoIdentity>* moved,
                             std::vector<journal::VideoIdentity>* found = nullptr) {
  for (const auto& [original, applied] : videos) {
    auto at_applied = fs::lstat_path(applied);
    auto at_original = fs::lstat_path(original);
    for (const auto* st : {&at_applied, &at_original}) {
      if (!*st && !absent(st->error())) return make_error(st->error().message());
    }
    if (at_applied && !at_original) {
      // Moved forward already (by the rollback of the re-tag cut short).
      if (found != nullptr && S_ISREG(at_applied->st_mode))
        if (auto there = journal::identify_video(applied)) found->push_back(std::move(*there));
      continue;
    }
    if (!at_original) {
      return make_error(fmt::format("video is neither at {} nor at {}", original, applied));
    }
    if (!S_ISREG(at_original->st_mode)) {
      return make_error(fmt::format("not a regular file: {}", original));
    }
    if (at_applied && at_original->st_dev == at_applied->st_dev &&
        at_original->st_ino == at_applied->st_ino) {
      // A move by link and unlink that ended between the two: the file is
      // at its applied path already, and its second name goes, but only
      // when the two are two entries (never one entry under two spellings,
      // as through a linked folder).
      ASSIGN_OR_RETURN(bool two,
                       file_ops::two_entries_of_one_file(original, *at_original, applied));
      if (!two) {
        return make_error(fmt::format("{} and {} are one file under two names; left as it is",
                                      original, applied));
      }
      if (auto removed = fs::remove_file(original); !removed) {
        return make_error(removed.error().message());
      }
      continue;
    }
    RETURN_IF_ERROR(
        restore_videos_forward({{original, applied}}, std::nullopt, created_dirs, moved));
  }
  return {};
}

// The original paths of a record's moves.
std::set<std::string> originals_of(const journal::UndoRecord& record) {
  std::set<std::string> out;
  for (const auto& [original, applied] : record.video_renames) {
    out.insert(fs::normalize_path(original));
  }
  return out;
}

// The process a preservation handle ("{pid}-{nanos}") names.
std::optional<std::int64_t> handle_pid(std::string_view handle) {
  const std::string_view digits = handle.substr(0, handle.find('-'));
  std::int64_t pid = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return pid;
}

// The process that ran the re-tag: the marker's owner, or for a marker
// without one the process its handle names.
std::optional<std::int64_t> marker_owner_pid(const RetagMarker& marker,
                                             std::string_view handle) {
  return marker.owner_pid ? marker.owner_pid : handle_pid(handle);
}

Result<RetagMarker> read_marker(const std::string& dir) {
  ASSIGN_OR_RETURN(std::string text,
                   fs::read_file(fs::join_path(dir, kRetagMarkerName), kMaxSnapshotBytes));
  return parse_retag_marker(text);
}

// Whether the re-tag that wrote the marker still runs: the process its
// marker names, at the same start time; a marker without an owner names its
// process in the handle ("{pid}-{nanos}"), its start time unknown.
bool owner_alive(const RetagMarker& marker, std::string_view handle) {
  if (marker.owner_pid)
    return process::alive(static_cast<pid_t>(*marker.owner_pid), marker.owner_start);
  const std::optional<std::int64_t> pid = handle_pid(handle);
  return pid && process::alive(static_cast<pid_t>(*pid));
}

// Puts the item of a re-tag that did not finish back in its tagged state.
// The user's files that this leaves only in the folder's snapshots go
// beside their old paths, named in `beside`.
Status put_back_tagged(const std::string& dir, const RetagMarker& marker,
                       const std::string& journal_dir, PutBeside& beside);
Status put_back_undone(const PreUndoState& state, const RetagMarker& marker,
                       const std::string& journal_dir);

Status settle_one(const std::string& dir, const RetagMarker& marker,
                  const std::string& journal_dir, PutBeside& beside) {
  if (auto why = untrusted_marker(marker, journal_dir))
    return make_error(fmt::format("its marker {}", *why));
  // The re-tag finished once its marker named its new record: the user's
  // files were kept beside the new layout by then, and were named in its
  // reply. Whatever became of that record since (the user undid it, or
  // re-tagged the item again) is the user's doing: only the folder is left
  // to remove, and no video moves and no copy goes.
  if (marker.new_record_id) return {};
  return put_back_tagged(dir, marker, journal_dir, beside);
}

Status put_back_tagged(const std::string& dir, const RetagMarker& marker,
                       const std::string& journal_dir, PutBeside& beside) {
  const journal::UndoRecord& old = marker.record;
  PreUndoState state;
  state.handle = fs::file_name(dir);
  state.video_renames = old.video_renames;
  state.old_record = old;
  // Every snapshot the marker names must be there: one that is missing means
  // the folder was being removed, and what it held is not known any more.
  const std::vector<std::string> expected = marker.snapshotted.value_or(old.sidecars);
  for (const std::string& path : expected) {
    auto bytes = fs::read_file(fs::join_path(dir, "sidecars/" + sidecar_snapshot_name(path)),
                               kMaxSnapshotBytes);
    if (bytes) {
      state.sidecars.emplace(path, std::move(*bytes));
    } else if (absent(bytes.error())) {
      return make_error(
          fmt::format("the snapshot of {} is missing: the folder was being removed", path));
    } else {
      return make_error(bytes.error().message());
    }
  }
  // Whatever the outcome, none of the user's bytes is left only in the
  // folder: no user looks there, and a later sweep may remove it.
  const auto keep_beside = [&](Status done) -> Status {
    beside = keep_snapshots_beside(state, marker.kept_copies);
    if (!beside.failures.empty() && done)
      return make_error("the user's files could not be kept beside their old places");
    return done;
  };
  ASSIGN_OR_RETURN(std::optional<journal::UndoRecord> standing,
                   journal::load_record(journal_dir, old.id));
  if (standing) {
    // The undo did not finish: the old record still describes the item, so
    // what the undo moved back or deleted is put back under it.
    std::vector<journal::VideoIdentity> moved;
    Status forward = settle_videos_forward(state.video_renames, nullptr, &moved);
    refresh_kept_record(journal_dir, old, moved);
    return keep_beside(forward ? write_missing_snapshots(state) : forward);
  }
  return keep_beside(put_back_undone(state, marker, journal_dir));
}

// The item of a re-tag whose undo finished: the copies of the user's files
// it had begun to keep go (their bytes come back from the snapshots), a
// re-apply that reached the journal is undone, and the tagged state is
// written back with its rollback record.
Status put_back_undone(const PreUndoState& state, const RetagMarker& marker,
                       const std::string& journal_dir) {
  const journal::UndoRecord& old = marker.record;
  // The undo finished. The copies of the user's files it had begun to keep
  // go (their bytes come back from the snapshots below), then a re-apply
  // that reached the journal, which moved exactly the videos the undo put
  // back, is undone.
  remove_abandoned_copies(marker, state);
  ASSIGN_OR_RETURN(std::vector<journal::UndoRecord> records, journal::list_records(journal_dir));
  const std::set<std::string> originals = originals_of(old);
  const std::optional<std::int64_t> owner = marker_owner_pid(marker, state.handle);
  for (const journal::UndoRecord& record : records) {
    if (record.id == old.id || record.video_renames.empty() || originals_of(record) != originals) {
      continue;
    }
    // Only the re-tag's own re-apply is undone. A record made before the
    // re-tag began is left to itself; one another process made since (the
    // user applied the item again after a start that could not settle
    // this) means the item has moved on, and nothing is moved back for a
    // re-tag it outlived.
    if (record.id < old.id) continue;
    const std::optional<pid_t> writer = journal::record_id_pid(record.id);
    if (!owner || !writer || *writer != *owner) {
      return make_error(fmt::format(
          "its videos were applied again since (record {}); left as they are", record.id));
    }
    ASSIGN_OR_RETURN(journal::UndoReport undone,
                     journal::undo_with_options(journal_dir, record, {}, {}));
    if (undone.fully_undone) continue;
    // What the user changed of what the re-apply wrote stays where it is,
    // theirs from now on: the re-apply's record goes with the rest of it,
    // so no later undo moves videos for an apply that was put back. Any
    // other failure leaves the re-tag to the next start.
    const bool only_users_kept =
        undone.restore_failures.empty() &&
        std::all_of(undone.sidecar_failures.begin(), undone.sidecar_failures.end(),
                    [](const journal::SidecarFailure& f) { return f.changed; });
    if (!only_users_kept) return make_error("undo of new apply did not complete fully");
    if (auto deleted = journal::delete_record(journal_dir, record.id); !deleted)
      return make_error(deleted.error().message());
  }
  std::vector<std::string> created_dirs;
  std::vector<journal::VideoIdentity> moved;
  std::vector<journal::VideoIdentity> found;
  RETURN_IF_ERROR(settle_videos_forward(state.video_renames, &created_dirs, &moved, &found));
  // The rollback record names its videos: those moved now, and those the
  // re-tag's own rollback had moved forward before it was cut short.
  moved.insert(moved.end(), found.begin(), found.end());
  return write_back_pre_undo_state(state, journal_dir, std::move(created_dirs), moved);
}

// The names of the root's entries that hold a re-tag marker.
std::vector<std::string> marked_handles(const std::string& root) {
  std::vector<std::string> marked;
  auto listing = fs::open_directory(root);
  if (!listing) return marked;
  while (true) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    const std::string marker = fs::join_path(fs::join_path(root, **entry), kRetagMarkerName);
    auto st = fs::lstat_path(marker);
    if (st || !absent(st.error())) marked.push_back(**entry);
  }
  return marked;
}

}  // namespace

RetagSettleReport settle_interrupted_retags(const commands::AppHandle& app) {
  RetagSettleReport report;
  const std::optional<std::string> root = preservation_root(app);
  if (!root) return report;
  const std::vector<std::string> marked = marked_handles(*root);
  if (marked.empty()) return report;
  const std::optional<std::string> journal_dir = journal::resolve_journal_dir(app);
  for (const std::string& handle : marked) {
    const std::optional<std::string> dir = validated_handle_dir(app, handle);
    if (!dir) {
      report.problems.push_back(
          fmt::format("re-tag marker under {} left alone: not a preservation folder",
                      fs::join_path(*root, handle)));
      LOG_WARN("{}", report.problems.back());
      ++report.unsettled;
      continue;
    }
    Result<RetagMarker> marker = read_marker(*dir);
    if (marker && owner_alive(*marker, handle)) {
      LOG_INFO("re-tag in {} is still running; left to its process", *dir);
      ++report.live;
      continue;
    }
    PutBeside beside;
    Status settled = !marker       ? Status(tl::unexpected(marker.error()))
                     : journal_dir ? settle_one(*dir, *marker, *journal_dir, beside)
                                   : Status(make_error("undo journal directory unavailable"));
    if (!settled) {
      report.problems.push_back(fmt::format(
          "interrupted re-tag could not be put back; its earlier sidecars and artwork are "
          "kept in {}: {}{}",
          *dir, settled.error().message(), beside.text()));
      LOG_WARN("{} ({})", report.problems.back(), settled.error().chain());
      ++report.unsettled;
      continue;
    }
    if (!beside.copies.empty()) {
      report.problems.push_back(
          fmt::format("interrupted re-tag put back from {}.{}", *dir, beside.text()));
      LOG_WARN("{}", report.problems.back());
    }
    // A marker that cannot be removed keeps its folder, and the health
    // says so.
    if (auto removed = remove_preservation_folder(app, handle); !removed) {
      report.problems.push_back(removed.error().message());
      LOG_WARN("{}", report.problems.back());
      ++report.unsettled;
      continue;
    }
    LOG_INFO("interrupted re-tag settled from {}", *dir);
    ++report.settled;
  }
  return report;
}

int count_unsettled_retags(const commands::AppHandle& app) {
  const std::optional<std::string> root = preservation_root(app);
  if (!root) return 0;
  int count = 0;
  for (const std::string& handle : marked_handles(*root)) {
    const std::optional<std::string> dir = validated_handle_dir(app, handle);
    Result<RetagMarker> marker =
        dir ? read_marker(*dir) : Result<RetagMarker>(make_error("not a preservation folder"));
    if (marker && owner_alive(*marker, handle)) continue;
    ++count;
  }
  return count;
}

RetagSettleReport settle_interrupted_retags_at_start(const commands::AppHandle& app) {
  RetagSettleReport settled = settle_interrupted_retags(app);
  // What could not be put back, and the user's files put beside their old
  // places, reach the undo history's health.
  if (!settled.problems.empty()) {
    if (const auto journal_dir = journal::resolve_journal_dir(app)) {
      journal::note_unsettled_at_start(*journal_dir, settled.problems,
                                       static_cast<std::uint64_t>(settled.unsettled));
    }
  }
  return settled;
}

void cleanup_stale_preservation_handles(const commands::AppHandle& app) {
  (void)settle_interrupted_retags_at_start(app);
  sweep_stale_preservation_folders(app);
}

}  // namespace quillery::manual_edit_rename
