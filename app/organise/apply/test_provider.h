// Test support: a provider standing in for a built-in one (or, with
// `in_process` false, for a plugin's), laid out like the built-in movie and
// TV providers, that accepts images from one test host.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/metadata/providers/naming/naming.h"
#include "plugin-api/provider/provider.h"

namespace quillery::apply::testing {

// Answers the provider interface with fixed values, so that an apply can run with no real metadata
// service. The id, the accepted image prefix and the in-process flag come from the constructor and
// never change; naming is delegated to the shared movie and TV templates, so planned paths follow
// the same layout code.
class ImageHostProvider : public plugin_api::provider::MetadataProvider {
 public:
  ImageHostProvider(std::string id, std::string image_host, bool in_process = true)
      : id_(std::move(id)), host_(std::move(image_host)), in_process_(in_process) {}
  // The view points into id_, so it must not outlive the provider.
  std::string_view id() const override { return id_; }
  std::string_view display_name() const override { return id_; }
  bool matches_query(const plugin_api::DetectedQuery&) const override { return true; }
  std::vector<std::string> supported_kinds() const override { return {"movie", "tv_episode"}; }
  std::vector<plugin_api::ExternalIdKind> supported_external_ids() const override { return {}; }
  // Succeeds with an empty list, so candidates must be built by the caller.
  plugin_api::ProviderResult<std::vector<plugin_api::Candidate>> search(
      const plugin_api::DetectedQuery&) const override {
    return std::vector<plugin_api::Candidate>{};
  }
  // A plain prefix test on the whole URL: image_host must include the scheme to match a full URL,
  // and an empty one accepts everything.
  bool accepts_image_url(std::string_view url) const override { return url.starts_with(host_); }
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path& out_root,
                                                 const std::vector<std::string>& srcs,
                                                 const plugin_api::Candidate& c) const override {
    // Any kind other than tv_episode falls through to the movie layout.
    return c.media_kind == plugin_api::MediaKind::tv_episode()
               ? providers::naming::tv_template(out_root, srcs, c)
               : providers::naming::movie_template(out_root, srcs, c);
  }
  bool supports_in_process_apply() const override { return in_process_; }

 private:
  std::string id_;
  std::string host_;
  bool in_process_;
};

}  // namespace quillery::apply::testing
