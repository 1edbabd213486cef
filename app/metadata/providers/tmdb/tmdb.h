// The TMDB metadata provider: search by title or show, lookup by TMDB or
// IMDb id, and enrichment of a chosen candidate from TMDB's detail records.
//
// Every operation reads its configuration afresh (the key, then the host,
// language and region) and sends its requests one after another through the
// provider's rate-limited fetcher; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings/settings.h"
#include "app/core/settings/settings_store.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/net/secrets/bounded_store.h"
#include "app/net/secrets/secret_store.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers::tmdb {

using plugin_api::Candidate;
using plugin_api::DetectedQuery;
using plugin_api::ExternalIdKind;
using plugin_api::IdLookupRequest;
using plugin_api::ProviderError;
using plugin_api::ProviderResult;
using plugin_api::provider::SharedHttpFetch;

// The pacing of TMDB: one request at a time, 250 ms apart, 30 s of pause
// after a 429 or a time-out; each request may take 30 s in total.
inline constexpr http::RateLimits kRateLimits{std::chrono::milliseconds(250),
                                              std::chrono::seconds(30), std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};

// Where the provider reads its configuration, once per call.
struct TmdbSources {
  // The stored TMDB key: the secret store's entry, else the value an older
  // settings.json still holds; none when absent or unreadable (with the
  // keyring's text when the keyring did not answer in time).
  std::function<secrets::StoredKeyRead()> stored_key;
  // The settings record; none without a store or when it cannot be read.
  std::function<std::optional<settings::Settings>()> settings;
};

// Sources reading `store` and `secrets` (either may be null).
TmdbSources sources_from_stores(std::shared_ptr<settings::SettingsStore> store,
                                std::shared_ptr<secrets::SecretStore> secrets);

// The host and language settings of one operation.
struct TmdbLocale {
  std::string host;                     // the primary or the alternate API host name
  std::optional<std::string> language;  // trimmed, never empty
  std::optional<std::string> region;    // trimmed and upper-cased, never empty

  // "&language={percent-encoded}" when there is a language.
  void append_language(std::string& url) const;
  // "&region={percent-encoded}" when there is a region.
  void append_region(std::string& url) const;
  // "https://{host}/3" (or the configured endpoint of that host).
  std::string api_base() const;
  // The region, else "US".
  std::string certification_country() const;
};

class TmdbProvider final : public plugin_api::provider::MetadataProvider {
 public:
  TmdbProvider(SharedHttpFetch fetcher, TmdbSources sources);

  // The provider of the application: its own rate-limited fetcher over an
  // HttpClientFetch (per-request clients from `store` when there is one),
  // configuration read from `store` and `secrets`. Aborts only when the
  // one shared client of a store-less start cannot be built.
  static std::shared_ptr<TmdbProvider> with_settings(std::shared_ptr<settings::SettingsStore> store,
                                                     std::shared_ptr<secrets::SecretStore> secrets);

  // The stored key when not empty, else TMDB_API_KEY when set and not empty;
  // never trimmed.
  std::optional<std::string> resolve_api_key() const;
  // The key in effect; without one, the keyring's text when the keyring did
  // not answer in time (Other), else missing_key_error().
  ProviderResult<std::string> api_key_or_error() const;
  TmdbLocale resolve_locale() const;

  std::string_view id() const override { return "tmdb"; }
  std::string_view display_name() const override { return "TMDB"; }
  bool matches_query(const DetectedQuery& query) const override;
  std::vector<std::string> supported_kinds() const override;
  std::vector<ExternalIdKind> supported_external_ids() const override;
  [[nodiscard]] ProviderResult<Candidate> lookup_by_id(
      const IdLookupRequest& request) const override;
  [[nodiscard]] ProviderResult<std::vector<Candidate>> search(
      const DetectedQuery& query) const override;
  [[nodiscard]] ProviderResult<Candidate> enrich(Candidate candidate) const override;
  bool accepts_image_url(std::string_view url) const override;
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path& out_root,
                                                 const std::vector<std::string>& src_paths,
                                                 const Candidate& candidate) const override;

 private:
  SharedHttpFetch fetcher_;
  TmdbSources sources_;
};

// The "configure" refusal of an operation without a key.
ProviderError missing_key_error();

// The URL with every "api_key=" query piece replaced by "api_key=REDACTED".
std::string redacted(std::string_view url);
// The year of a date text whose first four characters are ASCII digits.
std::optional<std::uint16_t> parse_year(std::string_view date);
// The full image URL of a TMDB image path; none for no or an empty path.
std::optional<std::string> image_url(const std::optional<std::string>& path);
// (id × 2654435761 mod 2^32) mod 360.
std::uint32_t poster_hue(std::uint32_t id);
// The vote average over 10, clamped to 0..1; NaN gives 0.5.
float confidence(float vote_average);

}  // namespace quillery::providers::tmdb
