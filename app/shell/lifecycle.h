// How the process ends, whether the window was closed or the app relaunches:
// file-changing commands still running are waited for, the plugins are
// stopped, then the process ends at once, without static destructors, since
// the pool threads may still be running commands that use process-wide
// objects.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillery::shell {

// How long a file operation may go without visible progress (a move done, a
// copy temporary growing) before quitting stops waiting for it.
inline constexpr std::int64_t kMoveStallMs = 60000;

// Quitting: at once no operation may begin a new change (each gives up
// before its first move or its next item), then waits until no
// file-changing command is running. While one of this process's operations
// is between its intent and its end, the wait goes on as long as it keeps
// making progress (a long copy across volumes) and ends after kMoveStallMs
// without progress; a command outside any intent is waited for at most
// commands::kFileChangingCommandsWaitMs after the last file activity. Logs
// a warning naming `why` ("quit", "relaunch") when commands are still
// running at the end. Returns whether none is.
bool wait_for_file_changes_before_exit(std::string_view why);

// The same with the two limits given (for tests).
bool wait_for_file_changes_before_exit(std::string_view why, int commands_wait_ms,
                                       std::int64_t stall_ms);

// Everything quitting and relaunching do before the process ends: waits for
// the file changes (wait_for_file_changes_before_exit), then stops every
// plugin process (plugin::connection::stop_every_plugin), so that none
// outlives the app or runs beside its next instance.
void prepare_to_end(std::string_view why);

// Flushes the C streams and ends the process with `status`; no atexit
// handler or static destructor runs.
[[noreturn]] void end_process(int status);

}  // namespace quillery::shell
