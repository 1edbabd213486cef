// The diff_apply command: the page sends back a previewed apply plan and gets
// the per-folder listing of what the apply would change.
#pragma once

#include "app/core/commands/handler.h"

namespace quillery::apply_diff {

// diff_apply {plan} (a pool task): the array of DirDiff, or "read_dir {dir}".
void register_diff_command(commands::Registry& registry);

}  // namespace quillery::apply_diff
