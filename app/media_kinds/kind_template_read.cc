/*
 * Registers a synchronous command that looks up the filename templates stored for one plugin kind
 * and returns them as JSON. Each run checks the kindId argument, then the settings store, then
 * loads the settings; the first failure becomes the error reply and ends the run.
 */
#include "app/media_kinds/kind_template_read.h"

#include <string>

#include "app/commands/state.h"
#include "app/settings/settings.h"
#include "base/text/text.h"

namespace quillery::media_kinds {

using commands::AppHandle;
using commands::Args;
using commands::Command;
using commands::error_reply;
using commands::Mode;
using commands::Reply;
using commands::require_settings_store;

void register_kind_template_read(commands::Registry& registry) {
  registry.add(Command{
      .name = "get_plugin_kind_filename_template",
      .mode = Mode::Sync,
      .run = [](AppHandle& app, const Args& args) -> Reply {
        auto kind_id = args.required<std::string>("kindId");
        if (!kind_id) return error_reply(kind_id.error());
        auto store = require_settings_store(app);
        if (!store) return error_reply(store.error());
        auto loaded = settings::load_settings((*store)->app_data_dir());
        if (!loaded) return error_reply(loaded.error());
        // The lookup uses the trimmed id, so spaces around it do not cause a miss.
        const std::string key(text::trim(*kind_id));
        auto it = loaded->plugin_kind_filename_templates.find(key);
        // A kind with no entry is not an error: the reply then holds default-constructed settings.
        const settings::PluginKindFilenameTemplateSettings templates =
            it == loaded->plugin_kind_filename_templates.end()
                ? settings::PluginKindFilenameTemplateSettings{}
                : it->second;
        return Reply::value(settings::to_json(templates));
      },
  });
}

}  // namespace quillery::media_kinds
