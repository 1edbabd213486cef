#include "app/shell/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core/commands/handler.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "base/fs/fs.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

// Bytes held by this process's copy temporaries in the folders its open
// operations move files through: grows while a copy runs.
std::uint64_t own_copy_bytes() {
  std::uint64_t total = 0;
  for (const std::string& folder : journal::open_intent_folders_in_process()) {
    auto listing = fs::open_directory(folder);
    if (!listing) continue;
    while (true) {
      auto entry = listing->next();
      if (!entry || !*entry) break;
      auto owner = file_ops::copy_temporary_owner(**entry);
      if (!owner || *owner != ::getpid()) continue;
      if (auto st = fs::lstat_path(fs::join_path(folder, **entry)))
        total += static_cast<std::uint64_t>(st->st_size);
    }
  }
  return total;
}

}  // namespace

bool wait_for_file_changes_before_exit(std::string_view why) {
  return wait_for_file_changes_before_exit(why, commands::kFileChangingCommandsWaitMs,
                                           kMoveStallMs);
}

bool wait_for_file_changes_before_exit(std::string_view why, int commands_wait_ms,
                                       std::int64_t stall_ms) {
  // A move cut short would leave a video without its undo record (the
  // start-up pass would put it back, but the user asked for the apply).
  if (commands::wait_for_file_changing_commands(commands_wait_ms)) return true;

  // Stop at a safe point: nothing begins a new change from here on, and an
  // operation under way is waited for while it progresses.
  journal::refuse_new_intents();
  std::uint64_t copied = own_copy_bytes();
  journal::note_file_progress();
  while (journal::open_intents_in_process() > 0) {
    if (commands::wait_for_file_changing_commands(250)) return true;
    if (const std::uint64_t now = own_copy_bytes(); now != copied) {
      copied = now;
      journal::note_file_progress();
    }
    if (journal::steady_nanos() - journal::last_file_progress_nanos() > stall_ms * 1000000) {
      LOG_TARGET(log::Level::Warn, "quillery::shell",
                 "{}: a file operation made no progress for {} ms; ending anyway", why, stall_ms);
      return false;
    }
  }
  // Commands refused their next change now; give them a moment to reply.
  if (commands::wait_for_file_changing_commands(1000)) return true;
  LOG_TARGET(log::Level::Warn, "quillery::shell",
             "{}: file-changing commands still running after {} ms, none of them inside a "
             "change; ending",
             why, commands_wait_ms);
  return false;
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quillery::shell
