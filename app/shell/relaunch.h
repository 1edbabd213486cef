// Relaunching the app: a new instance of the same program, then this one
// ends.
#pragma once

#include <string>
#include <vector>

namespace quillery::shell {

// Waits for file-changing commands still running (bounded), stops the
// plugins (prepare_to_end), starts the
// program again with `argv` and the same environment, and ends this process
// with status 0 (end_process). When the new instance cannot be started, the
// process ends with status 1.
[[noreturn]] void relaunch_process(std::vector<std::string> argv);

}  // namespace quillery::shell
