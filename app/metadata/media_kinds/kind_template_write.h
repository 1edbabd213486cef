// Storing the file-name templates of a plugin media kind, and reading all of
// them, normalised, for a plugin-driven preview or apply.
#pragma once

#include "app/core/commands/handler.h"
#include "app/metadata/media_kinds/plugin_kind_filename_template.h"
#include "base/error/error.h"

namespace quillery::media_kinds {

// Every stored template normalised, kind id to templates. Fails without a
// settings store, on a settings read error, and with the first invalid
// entry's message: a hand-edited bad entry stops every plugin apply until it
// is corrected.
[[nodiscard]] Result<plugin_kind_filename_template::TemplatesByKind>
resolved_plugin_kind_filename_templates(const commands::AppHandle& app);

// Registers `set_plugin_kind_filename_template` (sync, arguments `kindId`
// and `settings`): normalises the templates and stores them, or removes the
// kind's entry when both are blank; replies the templates as stored (both
// empty after a removal). The kind is not checked against the media kinds.
void register_kind_template_write(commands::Registry& registry);

}  // namespace quillery::media_kinds
