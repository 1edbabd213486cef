// The library area's commands (`scan_folder`, `check_sidecar_presence`), its
// shared state and the `localimg` scheme glue.
#pragma once

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"

namespace quillery::library {

// scan_folder {path}: async; replies the list of queue rows and registers
// the local artwork of every tagged row for the localimg scheme.
// check_sidecar_presence {request: {paths}}: sync; replies
// {"present": {path: bool}} with the paths in byte order.
void register_library_commands(commands::Registry& registry);

// Shares an empty local image allow-list (a set-up collaborator).
void share_local_image_access(commands::AppHandle& app);

// Installs the localimg scheme handler: every request is answered from its
// own task on the runtime.
void install_localimg_scheme_handler();

}  // namespace quillery::library
