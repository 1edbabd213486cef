// The OMDb provider: movies only, searched by title (and year), looked up by
// IMDb id, and used to complete any movie candidate that carries an IMDb id.
// Every request carries the API key in effect at that moment; a missing or
// rejected key is a Forbidden error ending with a hint marker for the page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/metadata/providers/fetch/service_provider.h"
#include "app/net/secrets/bounded_store.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers::omdb {

using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::IdLookupRequest;
using plugin_api::ProviderError;
using plugin_api::ProviderResult;
using plugin_api::provider::HttpFetch;
using plugin_api::provider::SharedHttpFetch;

// One hit of a title search.
struct OmdbSearchHit {
  std::string title;    // "Title"
  std::string year;     // "Year"
  std::string imdb_id;  // "imdbID"
  std::string type;     // "Type"
  std::string poster;   // "Poster"
};

// The answer of a title search.
struct OmdbSearchResponse {
  std::vector<OmdbSearchHit> search;  // "Search"
  std::string response;               // "Response"
  std::optional<std::string> error;   // "Error"
};

// The answer of a lookup by IMDb id.
struct OmdbMovieDetail {
  std::string title, year, rated, released, runtime, genre, director, actors, plot, poster,
      imdb_rating, imdb_id, response;
  std::string type;  // "movie", "series", "episode", ...; empty when absent
  std::optional<std::string> error;
};

// Every key optional; a null or a value of another type (but for "Error",
// which may be null) makes the record undecodable.
[[nodiscard]] Status read_into(const json::Value& v, OmdbSearchHit& out);
[[nodiscard]] Status read_into(const json::Value& v, OmdbSearchResponse& out);
[[nodiscard]] Status read_into(const json::Value& v, OmdbMovieDetail& out);

// Where the service lives: the API base URL (ending in "/") and the image
// origin whose posters are accepted.
struct OmdbService : http::ServiceAddress {
  // From the configured endpoints (QUILLERY_OMDB_API_URL, QUILLERY_OMDB_POSTER_URL).
  static OmdbService configured();
};

// Reads the stored OMDb key (untrimmed; none when nothing is stored). Called
// anew for every operation; failures to read count as no key, a keyring that
// did not answer in time is reported when no other source has a key.
using StoredKeyReader = std::function<secrets::StoredKeyRead()>;

// The request helpers. `key` is percent-encoded like every other query value,
// so that no key text can change the query.
[[nodiscard]] ProviderResult<std::vector<Candidate>> search_movie(
    const HttpFetch& fetcher, const OmdbService& service, std::string_view key,
    std::string_view title, std::optional<std::uint16_t> year);
[[nodiscard]] ProviderResult<Candidate> lookup_movie_by_imdb(const HttpFetch& fetcher,
                                                             const OmdbService& service,
                                                             std::string_view key,
                                                             std::string_view id);
// Status mapping and decoding of one OMDb request.
template <typename T>
[[nodiscard]] ProviderResult<T> http_json(const HttpFetch& fetcher, const std::string& url);

// The service's "Error" text when the body is a JSON object whose "Error"
// speaks of the request limit. OMDb answers its daily limit with 401 and
// such a body, which must not read as a rejected key.
std::optional<std::string> request_limit_text(std::string_view body);

// The error of a response whose "Response" is "False".
ProviderError omdb_error(const std::optional<std::string>& error);

Candidate search_hit_to_candidate(OmdbSearchHit hit, const OmdbService& service);
Candidate detail_to_candidate(OmdbMovieDetail detail, const OmdbService& service);

// Trimmed text; none when empty or "N/A" in any case.
std::optional<std::string> clean_text(std::string_view text);
// clean_text, and the URL must lie on the service's image origins.
std::optional<std::string> clean_url(std::string_view text, const OmdbService& service);
// The clean pieces between commas.
std::vector<std::string> split_csv(std::string_view text);
// "16 Jul 2010" -> "2010-07-16".
std::optional<std::string> release_date(std::string_view released);
// "142 min" -> "142".
std::optional<std::string> runtime_minutes(std::string_view runtime);
// The trimmed text's leading year.
std::optional<std::uint16_t> year_of(std::string_view text);
// The placeholder hue of an IMDb id (a multiplicative hash mod 360).
std::uint32_t poster_hue(std::string_view imdb_id);

inline constexpr std::string_view kKeyMissingMarker = "omdb_key_missing";
inline constexpr std::string_view kKeyInvalidMarker = "omdb_key_invalid";

class OmdbProvider final : public http::ServiceProvider<OmdbService> {
 public:
  // `fetcher` carries every request (the rate-limited fetcher in the app).
  OmdbProvider(SharedHttpFetch fetcher, StoredKeyReader stored_key,
               OmdbService service = OmdbService::configured());

  // The stored key trimmed, else OMDB_API_KEY trimmed; none when both are blank.
  std::optional<std::string> resolve_api_key() const;
  // The key in effect; without one, the keyring's text when the keyring did
  // not answer in time (Other), else the missing-key error.
  ProviderResult<std::string> api_key_or_error() const;

  std::string_view id() const override { return "omdb"; }
  std::string_view display_name() const override { return "OMDb"; }
  bool matches_query(const DetectedQuery&) const override { return false; }
  std::vector<std::string> supported_kinds() const override { return {"movie"}; }
  std::vector<plugin_api::ExternalIdKind> supported_external_ids() const override {
    return {plugin_api::ExternalIdKind::Imdb};
  }
  ProviderResult<Candidate> lookup_by_id(const IdLookupRequest& request) const override;
  ProviderResult<std::vector<Candidate>> search(const DetectedQuery& query) const override;
  ProviderResult<Candidate> enrich(Candidate candidate) const override;
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path& out_root,
                                                 const std::vector<std::string>& src_paths,
                                                 const Candidate& candidate) const override;

 private:
  StoredKeyReader stored_key_;
};

}  // namespace quillery::providers::omdb
