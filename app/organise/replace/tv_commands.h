// The page's TV show and season refresh commands: preview_tv_shared_sidecars
// (the target paths and the profile's name; nothing changes) and
// apply_tv_shared_sidecars (file-changing). Both run as pool tasks.
#pragma once

#include "app/core/commands/handler.h"

namespace quillery::replace {

void register_tv_shared_commands(commands::Registry& registry);

}  // namespace quillery::replace
