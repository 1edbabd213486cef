// The start-up pass over the re-tags that did not end: a preservation
// folder that still holds a re-tag marker (preservation.h) belongs to a
// re-tag whose process ended between its snapshot and the end of its
// transaction, and the item is put back in the state it was tagged in.
#pragma once

#include <string>
#include <vector>

#include "app/core/commands/handler.h"

namespace quillery::manual_edit_rename {

struct RetagSettleReport {
  int settled = 0;                    // put back, their folders removed
  int live = 0;                       // left to the running process that owns them
  int unsettled = 0;                  // kept, with a warning, for the next start
  // One line per folder kept unsettled, and one per folder settled whose
  // put-back kept some of the user's files beside their old places.
  std::vector<std::string> problems;
};

// Settles each marked folder of the preservation root, unless the process
// named in its marker (or, for a marker without one, in its handle) still
// runs with the same start time. A marker that names its new record belongs
// to a re-tag that finished (the user's files were kept beside the new
// layout and named in its reply): whatever became of that record since, only
// the folder goes, and nothing moves. While the old record still stands (the
// undo did not finish), the videos it moved back go forward again and the
// sidecars it deleted are written back. Once it is gone, a re-apply that
// reached the journal is undone first (only a record the re-tag's own
// process wrote; what the user changed of its files stays theirs, and its
// record goes), then the pre-undo state is restored as a failed re-apply
// restores it, with the rollback record. A record of the same videos that
// another process wrote since means the item has moved on: the folder is
// kept and counted unsettled. Whatever the put-back's outcome, each of the
// user's files that would be left only in the folder's snapshots is kept
// beside its old path (keep_snapshots_beside) and named in the problems. A
// settled folder is removed, its marker first; a marker that cannot be
// removed keeps it, counted unsettled.
//
// Nothing is trusted: a folder whose marker cannot be read, a marker whose
// paths the start-up passes' check refuses (journal::SettlePaths: a path
// that is not absolute or is dotted, lies in the journal folder also
// through a link, a video named twice however spelt, a sidecar that is one
// of the videos), a marker whose snapshot list names a path its record does
// not list, anything but a regular file where a video is moved from, or a
// marker whose snapshot is missing (a folder that was being removed) is
// kept and counted unsettled.
RetagSettleReport settle_interrupted_retags(const commands::AppHandle& app);

// The number of marked folders that no running re-tag owns: those a start-up
// settle could not settle, left for the next one. For the undo history's
// health; 0 without a data directory.
int count_unsettled_retags(const commands::AppHandle& app);

// The re-tag step of the start-up pass (app/organise/startup/startup.h):
// settle_interrupted_retags, with what it could not settle noted for the
// undo history's health (journal::note_unsettled_at_start).
RetagSettleReport settle_interrupted_retags_at_start(const commands::AppHandle& app);

// The re-tag side of a start as the set-up runs it:
// settle_interrupted_retags_at_start, then the sweep of stale preservation
// folders (sweep_stale_preservation_folders).
void cleanup_stale_preservation_handles(const commands::AppHandle& app);

}  // namespace quillery::manual_edit_rename
