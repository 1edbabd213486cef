/*
 * Adds one command to the registry. On each call its handler loads the stored settings, looks up
 * the templates under the trimmed kind id and replies them as JSON; a bad argument or a failed
 * load is replied as an error before the lookup.
 */
#include "app/metadata/media_kinds/kind_template_read.h"

#include <string>

#include "app/core/commands/state.h"
#include "app/core/settings/settings.h"
#include "base/text/text.h"

namespace quillery::media_kinds {

using commands::Reply;

void register_kind_template_read(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "get_plugin_kind_filename_template",
      .mode = commands::Mode::Sync,
      .run = [](commands::AppHandle& app, const commands::Args& args) -> Reply {
        auto kind_id = args.required<std::string>("kindId");
        if (!kind_id) return commands::error_reply(kind_id.error());
        auto loaded = commands::load_stored_settings(app);
        if (!loaded) return commands::error_reply(loaded.error());
        const std::string key(text::trim(*kind_id));
        auto it = loaded->plugin_kind_filename_templates.find(key);
        // The stored text goes out without normalising, so a malformed template stays readable.
        const settings::PluginKindFilenameTemplateSettings templates =
            it == loaded->plugin_kind_filename_templates.end()
                ? settings::PluginKindFilenameTemplateSettings{}
                : it->second;
        return Reply::value(settings::to_json(templates));
      },
  });
}

}  // namespace quillery::media_kinds
