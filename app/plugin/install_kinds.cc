/*
 * Adapts the installed-plugin reader of install.h to the interface the media-kind commands use. A
 * read goes through read_installed_manifest, and the validated manifest is cut down to ids,
 * supported kinds, default providers and the settings schema.
 */
#include "app/plugin/install_kinds.h"

#include <utility>

#include "app/plugin/install.h"

namespace quillery::plugin::install {

namespace {

class ManifestReader final : public media_kinds::InstalledPluginManifests {
 public:
  Result<media_kinds::InstalledPlugin> read_installed(const std::filesystem::path& plugins_dir,
                                                      std::string_view plugin_id) const override {
    auto read = read_installed_manifest(plugins_dir, plugin_id);
    // The error kind is dropped here; callers get the message text alone.
    if (!read) return make_error(read.error().message);
    // The manifest is a local about to be discarded, so its strings are moved out instead of
    // copied.
    manifest::Manifest& m = *read;
    media_kinds::InstalledPlugin out;
    out.plugin_id = std::move(m.id);
    out.settings_schema = std::move(m.settings_schema);
    for (manifest::ProviderDecl& p : m.providers)
      out.providers.push_back({std::move(p.id), std::move(p.supported_kinds)});
    for (manifest::MediaKindDecl& k : m.media_kinds)
      out.media_kinds.push_back({std::move(k.id), std::move(k.default_provider_id)});
    return out;
  }
};

}  // namespace

std::shared_ptr<media_kinds::InstalledPluginManifests> make_installed_plugin_manifests() {
  return std::make_shared<ManifestReader>();
}

void share_installed_plugin_manifests(commands::AppHandle& app) {
  app.manage<media_kinds::InstalledPluginManifests>(make_installed_plugin_manifests());
}

}  // namespace quillery::plugin::install
