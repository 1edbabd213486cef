// The TVMaze provider: TV episodes only, no key. A search looks the show name
// up, then asks for the one episode of each of the first ten shows, one after
// another, and answers one candidate per show that has it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metadata/providers/fetch/service_provider.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers::tvmaze {

using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::ProviderError;
using plugin_api::ProviderResult;
using plugin_api::provider::HttpFetch;
using plugin_api::provider::SharedHttpFetch;

struct TvMazeImage {
  std::optional<std::string> medium;
  std::optional<std::string> original;
};
struct TvMazeName {
  std::string name;  // required
};
struct TvMazeExternals {
  std::optional<std::string> imdb;
};
struct Show {
  std::uint32_t id = 0;  // required
  std::string name;
  std::vector<std::string> genres;
  std::optional<std::uint32_t> runtime;
  std::optional<std::string> summary;
  std::optional<TvMazeImage> image;
  std::optional<TvMazeName> network;
  std::optional<TvMazeName> web_channel;  // "webChannel"
  TvMazeExternals externals;
};
struct SearchHit {
  float score = 0.0f;
  Show show;  // required
};
struct Episode {
  std::uint32_t id = 0;  // required
  std::string name;
  std::uint8_t season = 0;
  std::uint8_t number = 0;
  std::optional<std::string> airdate;
  std::optional<std::uint32_t> runtime;
  std::optional<std::string> summary;
  std::optional<TvMazeImage> image;
};

[[nodiscard]] Status read_into(const json::Value& v, TvMazeImage& out);
[[nodiscard]] Status read_into(const json::Value& v, TvMazeName& out);
[[nodiscard]] Status read_into(const json::Value& v, TvMazeExternals& out);
[[nodiscard]] Status read_into(const json::Value& v, Show& out);
[[nodiscard]] Status read_into(const json::Value& v, SearchHit& out);
[[nodiscard]] Status read_into(const json::Value& v, Episode& out);

// Where the service lives: the API base URL (no trailing slash) and the
// image origin whose pictures are accepted.
struct TvMazeService : http::ServiceAddress {
  // From the configured endpoints (QUILLERY_TVMAZE_API_URL, QUILLERY_TVMAZE_IMAGE_URL).
  static TvMazeService configured();
};

// Status mapping and decoding of one TVMaze request.
template <typename T>
[[nodiscard]] ProviderResult<T> http_json(const HttpFetch& fetcher, const std::string& url);
[[nodiscard]] ProviderResult<Episode> search_tv_episode(const HttpFetch& fetcher,
                                                        const TvMazeService& service,
                                                        std::uint32_t show_id, std::uint8_t season,
                                                        std::uint8_t episode);
Candidate candidate_from_show_episode(SearchHit hit, Episode episode, std::uint8_t season,
                                      std::uint8_t number);
// Paragraph and line-break tags to line feeds, bold and italic tags removed
// (also those that removing others forms), trimmed; none when nothing is left.
std::optional<std::string> strip_html_summary(std::string_view summary);
// Trimmed; none when empty.
std::optional<std::string> option_from_string(std::string text);

class TvMazeProvider final : public http::ServiceProvider<TvMazeService> {
 public:
  // `fetcher` carries every request (the rate-limited fetcher in the app).
  explicit TvMazeProvider(SharedHttpFetch fetcher,
                          TvMazeService service = TvMazeService::configured());

  std::string_view id() const override { return "tvmaze"; }
  std::string_view display_name() const override { return "TVMaze"; }
  bool matches_query(const DetectedQuery& query) const override;
  std::vector<std::string> supported_kinds() const override { return {"tv_episode"}; }
  std::vector<plugin_api::ExternalIdKind> supported_external_ids() const override { return {}; }
  ProviderResult<std::vector<Candidate>> search(const DetectedQuery& query) const override;
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path& out_root,
                                                 const std::vector<std::string>& src_paths,
                                                 const Candidate& candidate) const override;
};

}  // namespace quillery::providers::tvmaze
