// `get_plugin_kind_filename_template`: the stored file-name templates of one
// plugin media kind, read straight from settings.json by the handler.
#pragma once

#include "app/core/commands/handler.h"

namespace quillery::media_kinds {

// Registers `get_plugin_kind_filename_template` (sync, argument `kindId`):
// replies the stored templates for the trimmed kind id, or both templates
// empty when none are stored. The kind is not checked against the media
// kinds: a plugin kind's templates can be read before the plugin runs.
void register_kind_template_read(commands::Registry& registry);

}  // namespace quillery::media_kinds
