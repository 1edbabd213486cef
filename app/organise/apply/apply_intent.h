// The durable intent of an apply about to change the user's files, as both
// apply routes (in process and through a plugin) write it: begun before the
// first change, ended once nothing of it is left to settle.
#pragma once

#include <optional>
#include <string>

#include "app/organise/journal/intent.h"
#include "base/error/error.h"

namespace quillery::apply {

// Writes `planned` into the journal folder and returns it as begun. Fails
// (nothing was changed) with the quitting refusal, with the report of an
// intent that could not be written and stays on disk, and with any other
// failure to write it when the apply must be undoable; otherwise the
// failure is logged and the answer is none: an apply that need not be
// undoable goes on without its crash record, as it goes on when its undo
// record cannot be written.
[[nodiscard]] Result<std::optional<journal::Intent>> begin_apply_intent(
    const std::string& journal_dir, journal::Intent planned, bool require_undoable);

// Names in `planned.sources` which file each planned move's source is, as
// it stands now, before the first change (a source that cannot be examined
// gets none: its move fails on its own).
void identify_sources(journal::Intent& planned);

// Ends `intent` (none: nothing to do). A failure is logged and leaves the
// intent for the start-up pass, which then finds nothing to do.
void end_apply_intent(const std::string& journal_dir, const std::optional<journal::Intent>& intent);

}  // namespace quillery::apply
