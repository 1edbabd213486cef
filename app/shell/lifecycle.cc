#include "app/shell/lifecycle.h"

#include <cstdio>
#include <cstdlib>

#include "app/commands/handler.h"
#include "base/log/log.h"

namespace quillery::shell {

bool wait_for_file_changes_before_exit(std::string_view why) {
  // A move cut short would leave a video without its undo record.
  if (commands::wait_for_file_changing_commands(commands::kFileChangingCommandsWaitMs)) return true;
  LOG_TARGET(log::Level::Warn, "quillery::shell",
             "{}: file-changing commands still running after {} ms; ending anyway", why,
             commands::kFileChangingCommandsWaitMs);
  return false;
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quillery::shell
