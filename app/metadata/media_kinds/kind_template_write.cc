/*
 * Stores plugin kind templates in normalised form and reads them all back normalised. The command
 * handler checks and normalises its arguments before it asks for the store, so refused input
 * changes nothing. The resolving function loads the settings and normalises every entry again on
 * each call, so it does not rely on entries having come through the command.
 */
#include "app/metadata/media_kinds/kind_template_write.h"

#include <string>

#include "app/core/commands/state.h"
#include "app/core/settings/settings_store.h"
#include "base/text/text.h"

namespace quillery::media_kinds {

namespace tpl = plugin_kind_filename_template;
using commands::AppHandle;
using commands::Args;
using commands::Command;
using commands::error_reply;
using commands::Mode;
using commands::Reply;
using commands::require_settings_store;
using settings::PluginKindFilenameTemplateSettings;

Result<tpl::TemplatesByKind> resolved_plugin_kind_filename_templates(const AppHandle& app) {
  auto loaded = commands::load_stored_settings(app);
  if (!loaded) return make_error(loaded.error().message());
  auto all = tpl::normalize_all(loaded->plugin_kind_filename_templates);
  if (!all) return make_error(all.error().message());
  return std::move(*all);
}

void register_kind_template_write(commands::Registry& registry) {
  registry.add(Command{
      .name = "set_plugin_kind_filename_template",
      .mode = Mode::Sync,
      .run = [](AppHandle& app, const Args& args) -> Reply {
        auto kind_arg = args.required<std::string>("kindId");
        if (!kind_arg) return error_reply(kind_arg.error());
        auto templates = args.required<PluginKindFilenameTemplateSettings>("settings");
        if (!templates) return error_reply(templates.error());
        const std::string kind_id(text::trim(*kind_arg));
        // Tested after trimming, so an id of spaces alone is refused too and cannot become an
        // entry under an empty key.
        if (kind_id.empty()) return Reply::message("kind_id must not be empty");
        auto normalized = tpl::normalize_settings(*templates);
        if (!normalized) return Reply::message(normalized.error().message());
        auto store = require_settings_store(app);
        if (!store) return error_reply(store.error());
        auto saved = (*store)->modify([&](settings::Settings& s) {
          // The result is known to be good here; this tests the optional inside it, which is empty
          // when there is nothing to store.
          if (*normalized) {
            s.plugin_kind_filename_templates[kind_id] = **normalized;
          } else {
            // Erasing an absent key does nothing, so clearing a kind without an entry is no error.
            s.plugin_kind_filename_templates.erase(kind_id);
          }
        });
        if (!saved) return error_reply(saved.error());
        return Reply::value(
            settings::to_json(normalized->value_or(PluginKindFilenameTemplateSettings{})));
      },
  });
}

}  // namespace quillery::media_kinds
