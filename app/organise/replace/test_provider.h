// Test support for Replace: a provider that accepts image URLs under one
// prefix and sends one image header, and the journal record of an apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/metadata/images/codec.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "base/fs/fs.h"
#include "plugin-api/provider/provider.h"

namespace quillery::replace::testing {

using namespace plugin_api;
using namespace plugin_api::provider;

class TestProvider : public MetadataProvider {
 public:
  explicit TestProvider(std::string image_prefix = "http://img.test/")
      : prefix_(std::move(image_prefix)) {}
  std::string_view id() const override { return "fake"; }
  std::string_view display_name() const override { return "Fake Source"; }
  bool matches_query(const DetectedQuery&) const override { return true; }
  std::vector<std::string> supported_kinds() const override { return {"movie", "tv_episode"}; }
  std::vector<ExternalIdKind> supported_external_ids() const override { return {}; }
  ProviderResult<std::vector<Candidate>> search(const DetectedQuery&) const override {
    return std::vector<Candidate>{};
  }
  bool accepts_image_url(std::string_view url) const override { return url.starts_with(prefix_); }
  HeaderList image_request_headers() const override { return {{"X-Image-Key", "k1"}}; }
  naming::NamingPlan naming_template(const std::filesystem::path&, const std::vector<std::string>&,
                                     const Candidate&) const override {
    return {};
  }
  // A plugin-rendered NFO: answers `nfo_answer` when set (else the default
  // refusal) and keeps the context it was asked with.
  ProviderResult<Bytes> make_nfo_with_context(
      const Candidate& candidate, naming::SidecarKind kind,
      const std::optional<protocol::FinalSidecarContext>& context) const override {
    seen_context = context;
    if (!nfo_answer) return MetadataProvider::make_nfo_with_context(candidate, kind, context);
    return *nfo_answer;
  }
  std::optional<ProviderResult<Bytes>> nfo_answer;
  mutable std::optional<protocol::FinalSidecarContext> seen_context;

 private:
  std::string prefix_;
};

// The record of the apply that placed `video`, without sidecars.
inline journal::UndoRecord owning_record(std::string id, const std::string& video) {
  journal::UndoRecord r;
  r.id = std::move(id);
  r.applied_at = "2026-01-01T00:00:00Z";
  r.provider_id = "fake";
  r.candidate_title = "Film";
  r.video_renames = {{"/in/Film.mkv", video}};
  return r;
}

inline void store_record(const std::string& journal_dir, const journal::UndoRecord& r) {
  (void)fs::create_directories(journal_dir);
  journal::testing::write_record_file(journal_dir, r);
}

// Writes the record of the apply that placed `video` with these sidecars
// into `journal_dir` (created when missing), as written before records held
// identities.
inline void write_owning_record(const std::string& journal_dir, const std::string& video,
                                std::vector<std::string> sidecars) {
  journal::UndoRecord r = owning_record("0000000000001-00000001-00000001", video);
  r.sidecars = std::move(sidecars);
  store_record(journal_dir, r);
}

// The same record as an apply writes it now: with the identity of the bytes
// it wrote at each sidecar (path, bytes).
inline void write_identified_record(const std::string& journal_dir, const std::string& video,
                                    const std::vector<std::pair<std::string, std::string>>& wrote) {
  journal::UndoRecord r = owning_record("0000000000002-00000001-00000001", video);
  r.sidecar_ref_schema_version = 1;
  for (const auto& [path, bytes] : wrote) {
    r.sidecars.push_back(path);
    r.sidecar_identities.push_back(journal::identify_sidecar_bytes(path, bytes));
  }
  store_record(journal_dir, r);
}

// A JPEG of the given size with a fixed pixel pattern.
inline std::string generated_jpeg(std::uint32_t width, std::uint32_t height) {
  images::Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  image.pixels.resize(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = i % 251;
  return images::encode_jpeg(image, 90).value();
}

}  // namespace quillery::replace::testing
