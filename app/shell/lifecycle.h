// How the process ends, whether the window was closed or the app relaunches:
// file-changing commands still running are waited for (bounded), then the
// process ends at once, without static destructors, since the pool threads
// may still be running commands that use process-wide objects.
#pragma once

#include <string_view>

namespace quillery::shell {

// Waits, at most commands::kFileChangingCommandsWaitMs, until no
// file-changing command is running; logs a warning naming `why` ("quit",
// "relaunch") when some are still running after that. Returns whether none is.
bool wait_for_file_changes_before_exit(std::string_view why);

// Flushes the C streams and ends the process with `status`; no atexit
// handler or static destructor runs.
[[noreturn]] void end_process(int status);

}  // namespace quillery::shell
