#include "app/shell/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/core/commands/handler.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/replace/rewrite_intent.h"
#include "app/plugin/connection.h"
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
  // Stop at a safe point first: from here on nothing begins a new change
  // (each operation gives up before its first move or its next item), so
  // what is waited for is only what has already begun.
  journal::refuse_new_intents();
  if (commands::wait_for_file_changing_commands(0)) return true;

  // A move cut short would leave a video without its undo record (the
  // start-up pass would put it back, but the user asked for the apply).
  // An operation inside its intent is waited for while it progresses (a
  // long copy across volumes grows its temporary); a command outside any
  // intent (about to give up, replying, or a change that writes none) is
  // given the commands' wait from the last sign of file activity.
  constexpr int kPollMs = 100;
  std::uint64_t copied = own_copy_bytes();
  journal::note_file_progress();
  while (!commands::wait_for_file_changing_commands(kPollMs)) {
    const bool inside_intent =
        journal::open_intents_in_process() > 0 || replace::rewrites_in_process() > 0;
    if (inside_intent) {
      if (const std::uint64_t now = own_copy_bytes(); now != copied) {
        copied = now;
        journal::note_file_progress();
      }
    }
    const std::int64_t idle_ms =
        (journal::steady_nanos() - journal::last_file_progress_nanos()) / 1000000;
    if (inside_intent && idle_ms > stall_ms) {
      LOG_TARGET(log::Level::Warn, "quillery::shell",
                 "{}: a file operation made no progress for {} ms; ending anyway", why, stall_ms);
      return false;
    }
    if (!inside_intent && idle_ms > commands_wait_ms) {
      LOG_TARGET(log::Level::Warn, "quillery::shell",
                 "{}: file-changing commands still running after {} ms, none of them inside a "
                 "change; ending",
                 why, commands_wait_ms);
      return false;
    }
  }
  return true;
}

void prepare_to_end(std::string_view why) {
  (void)wait_for_file_changes_before_exit(why);
  (void)plugin::connection::stop_every_plugin(why);
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quillery::shell
