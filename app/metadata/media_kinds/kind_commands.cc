// list_media_kinds and the per-kind default-provider and plugin-setting
// commands.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/metadata/media_kinds/kind_template_read.h"
#include "app/metadata/media_kinds/kind_template_write.h"
#include "app/metadata/media_kinds/media_kinds.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/core/settings/settings.h"
#include "base/text/text.h"

namespace quillery::media_kinds {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

// Folder below the app data directory in which installed plugins are looked up.
constexpr std::string_view kPluginsDirName = "plugins";

// A registry managed by the app takes precedence. Otherwise the built-in set is used, which is
// created on first need and then shared by later callers.
std::shared_ptr<const MediaKindRegistry> shared_kinds(const AppHandle& app) {
  if (auto shared = app.try_state<MediaKindRegistry>()) return shared;
  static const auto built_in =
      std::make_shared<const MediaKindRegistry>(MediaKindRegistry::default_set());
  return built_in;
}

// Asks the app's provider registry. The plugin commands use declares_provider_for_kind instead,
// which looks at the plugin's own manifest.
bool provider_supports(const AppHandle& app, std::string_view provider_id,
                       std::string_view kind_id) {
  return builtin_provider_supports_kind(providers::shared_registry(app)->providers(), provider_id,
                                        kind_id);
}

Error fail(std::string message) { return Error(std::move(message)); }

// The trimmed text argument `key`.
Result<std::string> trimmed_arg(const Args& args, std::string_view key) {
  // Text that is all blanks comes back as an empty string and not as an error, so a caller that
  // needs a value has to check for that.
  auto value = args.required<std::string>(key);
  if (!value) return tl::unexpected(std::move(value).error());
  return std::string(text::trim(*value));
}

// The required text arguments named by `keys`, in order (untrimmed); the
// first missing or ill-typed one's error.
template <std::size_t N>
Result<std::array<std::string, N>> required_texts(const Args& args, const char* const (&keys)[N]) {
  // N follows from the length of the key list at the call, so the structured binding that unpacks
  // the result must name just as many variables.
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = args.required<std::string>(keys[i]);
    if (!value) return tl::unexpected(std::move(value).error());
    out[i] = std::move(*value);
  }
  return out;
}

// A non-blank string at `value`, trimmed.
std::optional<std::string> trimmed_string(const json::Value* value) {
  // Absent, of another type and blank all give nullopt, so callers treat a damaged setting like
  // one that was not stored.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string trimmed(text::trim(value->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The member `key` of an object, or null.
const json::Value* member(const json::Value* object, std::string_view key) {
  // Accepting null and non-objects lets calls be nested: a break at any level of the path comes
  // out as null at the end.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  // Points into the object passed in, so it holds while that object lives and is not changed.
  return it == object->end() ? nullptr : &*it;
}

// `parent[key]` as an object: a missing entry, or one of another type, is
// replaced by an empty object.
json::Value& object_at(json::Value& parent, const std::string& key) {
  // Indexing inserts a missing key, so this belongs in code that changes settings; the read
  // commands go through member().
  json::Value& slot = parent[key];
  if (!slot.is_object()) slot = json::Value::object();
  return slot;
}

// Counterpart of object_at for the top level of the plugin settings: it creates the entry if
// needed, and replaces one that is not an object.
json::Value& plugin_entry(settings::Settings& s, const std::string& plugin_id) {
  json::Value& entry = s.plugin_settings[plugin_id];
  if (!entry.is_object()) entry = json::Value::object();
  return entry;
}

// Looks up without inserting, so reading leaves the settings as they are. The pointer refers into
// s and must not outlive it.
const json::Value* stored_plugin_entry(const settings::Settings& s, const std::string& plugin_id) {
  auto it = s.plugin_settings.find(plugin_id);
  return it == s.plugin_settings.end() ? nullptr : &it->second;
}

bool declares_provider_for_kind(const InstalledPlugin& plugin, std::string_view provider_id,
                                std::string_view kind_id) {
  // The id and the kind must match on the same provider entry. A plugin that declares provider x
  // for films and y for series does not thereby offer x for series.
  return std::any_of(plugin.providers.begin(), plugin.providers.end(), [&](const auto& p) {
    return p.id == provider_id && std::find(p.supported_kinds.begin(), p.supported_kinds.end(),
                                            kind_id) != p.supported_kinds.end();
  });
}

// The callers' lambdas capture locals by reference, so the change has to be applied before this
// returns. A missing store is reported without running the change.
Status modify(const AppHandle& app, const std::function<void(settings::Settings&)>& change) {
  auto store = commands::require_settings_store(app);
  if (!store) return tl::unexpected(std::move(store).error());
  return (*store)->modify(change);
}

Reply text_or_error(const Result<std::string>& result) {
  if (!result) return commands::error_reply(result.error());
  return Reply::value(*result);
}

// ---------------------------------------------------------------------------

Reply list_media_kinds(AppHandle& app, const Args&) {
  // A copy of the registry's list, so the defaults replaced below affect this reply alone.
  std::vector<MediaKindInfo> kinds = shared_kinds(app)->list();
  // Stays empty if there is no store or the settings cannot be read. The kinds are then listed
  // with their registry defaults, whereas get_media_kind_default_provider reports such a failure.
  std::optional<settings::Settings> loaded;
  if (auto store = app.try_state<settings::SettingsStore>()) {
    if (auto read = settings::load_settings(store->app_data_dir())) loaded = std::move(*read);
  }
  json::OrderedValue out = json::OrderedValue::array();
  for (MediaKindInfo& kind : kinds) {
    if (loaded) {
      auto stored = loaded->media_kind_default_providers.find(kind.id);
      // A stored choice counts just while its provider still supports the kind; otherwise the
      // registry's default stays in the entry.
      if (stored != loaded->media_kind_default_providers.end() &&
          provider_supports(app, stored->second, kind.id)) {
        kind.default_provider_id = stored->second;
      }
    }
    out.push_back(to_json(kind));
  }
  return Reply::value(std::move(out));
}

// Answers with the stored provider if it still supports the kind, then with the kind's own
// default, and with JSON null if it has none.
Reply get_media_kind_default_provider(AppHandle& app, const Args& args) {
  auto kind_id = trimmed_arg(args, "kindId");
  if (!kind_id) return commands::error_reply(kind_id.error());
  // A blank id gets no message of its own here: it is looked up like any other, and reported as
  // unknown if the registry has no such kind.
  auto kind = shared_kinds(app)->get(*kind_id);
  if (!kind) return Reply::message(fmt::format("unknown media kind `{}`", *kind_id));
  auto loaded = commands::load_stored_settings(app);
  if (!loaded) return commands::error_reply(loaded.error());
  auto stored = loaded->media_kind_default_providers.find(*kind_id);
  if (stored != loaded->media_kind_default_providers.end() &&
      provider_supports(app, stored->second, *kind_id)) {
    return Reply::value(stored->second);
  }
  return Reply::value(kind->default_provider_id ? json::OrderedValue(*kind->default_provider_id)
                                                : json::OrderedValue());
}

// All checks come before the write, so a refused request leaves the settings untouched. Blank ids
// are reported first, to give a clearer message than an unknown kind would.
Reply set_media_kind_default_provider(AppHandle& app, const Args& args) {
  auto kind_id = trimmed_arg(args, "kindId");
  if (!kind_id) return commands::error_reply(kind_id.error());
  auto provider_id = trimmed_arg(args, "providerId");
  if (!provider_id) return commands::error_reply(provider_id.error());
  if (kind_id->empty()) return Reply::message("kind_id must not be empty");
  if (provider_id->empty()) return Reply::message("provider_id must not be empty");
  if (!shared_kinds(app)->get(*kind_id)) {
    return Reply::message(fmt::format("unknown media kind `{}`", *kind_id));
  }
  // The same test that listing and reading apply, so a value accepted here is also returned later,
  // as long as the provider goes on supporting the kind.
  if (!provider_supports(app, *provider_id, *kind_id)) {
    return Reply::message(
        fmt::format("provider `{}` does not support media kind `{}`", *provider_id, *kind_id));
  }
  Status stored = modify(
      app, [&](settings::Settings& s) { s.media_kind_default_providers[*kind_id] = *provider_id; });
  if (!stored) return commands::error_reply(stored.error());
  // Returns the trimmed id, which is the form that was stored.
  return Reply::value(*provider_id);
}

Result<std::string> get_plugin_default_provider(const AppHandle& app, std::string_view plugin_id,
                                                std::string_view kind_id) {
  // Trims both ids and makes sure the plugin declares the kind. From here on found.kind_id is
  // used, not the raw argument.
  ASSIGN_OR_RETURN(PluginAndKind found, installed_plugin_and_kind(app, plugin_id, kind_id));
  const InstalledPlugin& plugin = found.plugin;
  // The default from the plugin's manifest. The lookup above has proved that the kind is declared,
  // so the loop finds it; its provider id is returned without a check against the plugin's
  // providers.
  std::string fallback;
  for (const PluginMediaKindDecl& kind : plugin.media_kinds) {
    if (kind.id == found.kind_id) {
      fallback = kind.default_provider_id;
      break;
    }
  }
  ASSIGN_OR_RETURN(settings::Settings loaded, commands::load_stored_settings(app));
  // Reads default_provider_id_by_kind, then the kind, from the plugin's stored entry. Any missing
  // or mistyped level gives no value, and the fallback is used.
  auto stored = trimmed_string(
      member(member(stored_plugin_entry(loaded, plugin.plugin_id), "default_provider_id_by_kind"),
             found.kind_id));
  // After a plugin update a stored provider may no longer be declared for the kind; it is then
  // passed over but left in the settings.
  if (stored && declares_provider_for_kind(plugin, *stored, found.kind_id)) return *stored;
  return fallback;
}

Result<std::string> set_plugin_default_provider(const AppHandle& app, std::string_view plugin_id,
                                                std::string_view kind_id,
                                                std::string_view provider_id) {
  ASSIGN_OR_RETURN(PluginAndKind found, installed_plugin_and_kind(app, plugin_id, kind_id));
  const std::string provider(text::trim(provider_id));
  // Checked against the manifest before anything is written. A blank provider id gets no message
  // of its own and normally fails here as undeclared.
  if (!declares_provider_for_kind(found.plugin, provider, found.kind_id)) {
    return tl::unexpected(
        fail(fmt::format("provider `{}` is not declared by plugin `{}` for kind `{}`", provider,
                         found.plugin.plugin_id, found.kind_id)));
  }
  RETURN_IF_ERROR(modify(app, [&](settings::Settings& s) {
    // Creates the levels that are missing and sets this one kind; choices stored for the plugin's
    // other kinds are kept.
    object_at(plugin_entry(s, found.plugin.plugin_id),
              "default_provider_id_by_kind")[found.kind_id] = provider;
  }));
  return provider;
}

Result<std::string> get_plugin_kind_setting(const AppHandle& app, std::string_view plugin_id,
                                            std::string_view kind_id, std::string_view setting_id) {
  ASSIGN_OR_RETURN(PluginAndKind found, installed_plugin_and_kind(app, plugin_id, kind_id));
  // Also validates the declaration, so a faulty schema is reported even if a usable value is
  // stored.
  ASSIGN_OR_RETURN(PluginKindSettingDecl decl,
                   plugin_kind_setting_decl(found.plugin, found.kind_id, setting_id));
  ASSIGN_OR_RETURN(settings::Settings loaded, commands::load_stored_settings(app));
  auto stored = trimmed_string(
      member(member(member(stored_plugin_entry(loaded, found.plugin.plugin_id), "kind_settings"),
                    found.kind_id),
             decl.id));
  // A stored value that has since been dropped from the options is ignored. If "large" is stored
  // and the options are now "small" and "medium", the default is returned.
  if (stored &&
      std::find(decl.options.begin(), decl.options.end(), *stored) != decl.options.end()) {
    return *stored;
  }
  // Known to be one of the options, because plugin_kind_setting_decl refuses a declaration whose
  // default is not.
  return decl.default_value;
}

}  // namespace

// Common entry check of the plugin commands here. It tests for blank ids, then the data directory,
// the manifest and the declared kind, and the first failure decides the message.
Result<PluginAndKind> installed_plugin_and_kind(const AppHandle& app, std::string_view plugin_id,
                                                std::string_view kind_id) {
  const std::string plugin(text::trim(plugin_id));
  const std::string kind(text::trim(kind_id));
  if (plugin.empty()) return tl::unexpected(fail("plugin_id must not be empty"));
  if (kind.empty()) return tl::unexpected(fail("kind_id must not be empty"));
  ASSIGN_OR_RETURN(std::filesystem::path data_dir, commands::require_app_data_dir(app));
  // Without a manifest reader the request fails like an unreadable plugin: the reason is wrapped
  // in the same "is not installed" message.
  auto manifests = app.try_state<InstalledPluginManifests>();
  Result<InstalledPlugin> installed =
      manifests ? manifests->read_installed(data_dir / kPluginsDirName, plugin)
                : tl::unexpected(fail("no installed plugin can be read"));
  if (!installed) {
    return tl::unexpected(
        fail(fmt::format("plugin `{}` is not installed: {}", plugin, installed.error().message())));
  }
  const bool declared = std::any_of(installed->media_kinds.begin(), installed->media_kinds.end(),
                                    [&](const PluginMediaKindDecl& k) { return k.id == kind; });
  if (!declared) {
    return tl::unexpected(
        fail(fmt::format("plugin `{}` does not declare media kind `{}`", plugin, kind)));
  }
  // Hands over the whole plugin with the trimmed kind id, so callers need neither read the
  // manifest again nor trim.
  return PluginAndKind{std::move(*installed), kind};
}

// Turns one entry of the plugin's settings schema into a checked declaration: at least one option,
// none of them blank, and a default that is among them. The kind id is compared as given, so it
// must be trimmed already.
Result<PluginKindSettingDecl> plugin_kind_setting_decl(const InstalledPlugin& plugin,
                                                       std::string_view kind_id,
                                                       std::string_view setting_id) {
  const std::string setting(text::trim(setting_id));
  const json::Value* declared = nullptr;
  // The path is kind_settings, then the kind, and ends in an array. A plugin without a schema
  // gives null here and ends in the "does not declare setting" error.
  const json::Value* list =
      member(member(plugin.settings_schema ? &*plugin.settings_schema : nullptr, "kind_settings"),
             kind_id);
  if (list != nullptr && list->is_array()) {
    for (const json::Value& element : *list) {
      const json::Value* id = member(&element, "id");
      // The first element with the id wins. Elements that are not objects or have no text id are
      // passed over.
      if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == setting) {
        declared = &element;
        break;
      }
    }
  }
  if (declared == nullptr) {
    return tl::unexpected(
        fail(fmt::format("plugin `{}` does not declare setting `{}` for kind `{}`",
                         plugin.plugin_id, setting, kind_id)));
  }
  const json::Value* type = member(declared, "type");
  // A missing type, or one that is not text, is taken as "enum"; any other text is refused below.
  const std::string type_text =
      type != nullptr && type->is_string() ? type->get<std::string>() : std::string("enum");
  if (type_text != "enum") {
    return tl::unexpected(
        fail(fmt::format("plugin setting `{}` has unsupported type `{}`", setting, type_text)));
  }
  const json::Value* options = member(declared, "options");
  if (options == nullptr || !options->is_array()) {
    return tl::unexpected(fail(fmt::format("plugin setting `{}` must declare options", setting)));
  }
  PluginKindSettingDecl decl{setting, "", {}};
  // Options without a usable text value are dropped, not reported. Values " hd ", "" and 5 leave
  // the single option "hd".
  for (const json::Value& option : *options) {
    if (auto value = trimmed_string(member(&option, "value")))
      decl.options.push_back(std::move(*value));
  }
  if (decl.options.empty()) {
    return tl::unexpected(
        fail(fmt::format("plugin setting `{}` must declare non-empty options", setting)));
  }
  const json::Value* default_value = member(declared, "default");
  // A missing default leaves an empty string. Blank options were dropped above, so an empty
  // default matches none of them and the check below refuses it: a default is mandatory.
  if (default_value != nullptr && default_value->is_string()) {
    decl.default_value = std::string(text::trim(default_value->get_ref<const std::string&>()));
  }
  if (std::find(decl.options.begin(), decl.options.end(), decl.default_value) ==
      decl.options.end()) {
    return tl::unexpected(
        fail(fmt::format("plugin setting `{}` default `{}` is not one of its options", setting,
                         decl.default_value)));
  }
  return decl;
}

Result<std::string> set_plugin_kind_setting(const AppHandle& app, std::string_view plugin_id,
                                            std::string_view kind_id, std::string_view setting_id,
                                            std::string_view value) {
  ASSIGN_OR_RETURN(PluginAndKind found, installed_plugin_and_kind(app, plugin_id, kind_id));
  ASSIGN_OR_RETURN(PluginKindSettingDecl decl,
                   plugin_kind_setting_decl(found.plugin, found.kind_id, setting_id));
  // The options were trimmed when the declaration was read, so the value must be trimmed as well
  // to compare equal.
  const std::string chosen(text::trim(value));
  if (std::find(decl.options.begin(), decl.options.end(), chosen) == decl.options.end()) {
    return tl::unexpected(
        fail(fmt::format("setting `{}` does not accept value `{}`", decl.id, chosen)));
  }
  RETURN_IF_ERROR(modify(app, [&](settings::Settings& s) {
    // Stored under kind_settings, then the kind, then the setting id, the same path that
    // get_plugin_kind_setting reads. Levels that are missing or not objects are created on the
    // way.
    json::Value& kinds = object_at(plugin_entry(s, found.plugin.plugin_id), "kind_settings");
    object_at(kinds, found.kind_id)[decl.id] = chosen;
  }));
  return chosen;
}

// The helper holds the registry by reference and is used just during this call; the commands
// themselves do not capture it.
void register_media_kind_commands(commands::Registry& registry) {
  auto sync = [&](const char* name, commands::CommandFn run) {
    registry.add(
        commands::Command{.name = name, .mode = commands::Mode::Sync, .run = std::move(run)});
  };
  sync("list_media_kinds", &list_media_kinds);
  sync("get_media_kind_default_provider", &get_media_kind_default_provider);
  sync("set_media_kind_default_provider", &set_media_kind_default_provider);
  sync("get_plugin_default_provider", [](AppHandle& app, const Args& args) -> Reply {
    // The texts are passed on untrimmed here and in the three commands below; the functions they
    // call do the trimming.
    auto a = required_texts(args, {"pluginId", "kindId"});
    if (!a) return commands::error_reply(a.error());
    // The bindings refer to the array inside a, so they stay valid until the call below has
    // returned.
    const auto& [plugin_id, kind_id] = *a;
    return text_or_error(get_plugin_default_provider(app, plugin_id, kind_id));
  });
  sync("set_plugin_default_provider", [](AppHandle& app, const Args& args) -> Reply {
    auto a = required_texts(args, {"pluginId", "kindId", "providerId"});
    if (!a) return commands::error_reply(a.error());
    const auto& [plugin_id, kind_id, provider_id] = *a;
    return text_or_error(set_plugin_default_provider(app, plugin_id, kind_id, provider_id));
  });
  sync("get_plugin_kind_setting", [](AppHandle& app, const Args& args) -> Reply {
    auto a = required_texts(args, {"pluginId", "kindId", "settingId"});
    if (!a) return commands::error_reply(a.error());
    const auto& [plugin_id, kind_id, setting_id] = *a;
    return text_or_error(get_plugin_kind_setting(app, plugin_id, kind_id, setting_id));
  });
  sync("set_plugin_kind_setting", [](AppHandle& app, const Args& args) -> Reply {
    auto a = required_texts(args, {"pluginId", "kindId", "settingId", "value"});
    if (!a) return commands::error_reply(a.error());
    const auto& [plugin_id, kind_id, setting_id, value] = *a;
    return text_or_error(set_plugin_kind_setting(app, plugin_id, kind_id, setting_id, value));
  });
  // The kind template commands are registered through here too, so one call to this function
  // covers them.
  register_kind_template_read(registry);
  register_kind_template_write(registry);
}

}  // namespace quillery::media_kinds
