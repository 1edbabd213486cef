// The page's Replace commands: preview_replace_sidecars (the plan; nothing
// changes) and apply_replace_sidecars (file-changing). Both run as pool
// tasks.
#pragma once

#include "app/core/commands/handler.h"

namespace quillery::replace {

void register_replace_commands(commands::Registry& registry);

}  // namespace quillery::replace
