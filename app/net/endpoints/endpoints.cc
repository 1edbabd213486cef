#include "app/net/endpoints/endpoints.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/url/url.h"

namespace quillery::endpoints {
namespace {

void override_from(const char* variable, std::string& target) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return;
  std::string text(value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  target = std::move(text);
}

std::unique_ptr<Endpoints>& slot() {
  static std::unique_ptr<Endpoints> endpoints;
  return endpoints;
}

}  // namespace

Endpoints defaults() {
  return Endpoints{
      .tmdb_api = "https://api.themoviedb.org",
      .tmdb_api_alt = "https://api.tmdb.org",
      .tmdb_images = "https://image.tmdb.org",
      .omdb_api = "https://www.omdbapi.com",
      // OMDb records point their "Poster" at the Amazon image host, not at
      // OMDb's own poster API, so that is the host whose posters are kept.
      .omdb_posters = "https://m.media-amazon.com",
      .tvmaze_api = "https://api.tvmaze.com",
      .tvmaze_images = "https://static.tvmaze.com",
      .feedback = "https://feedback.quillery.app",
      .update = "https://updates.quillery.app",
  };
}

Endpoints from_environment() {
  Endpoints e = defaults();
  override_from("QUILLERY_TMDB_API_URL", e.tmdb_api);
  override_from("QUILLERY_TMDB_API_ALT_URL", e.tmdb_api_alt);
  override_from("QUILLERY_TMDB_IMAGE_URL", e.tmdb_images);
  override_from("QUILLERY_OMDB_API_URL", e.omdb_api);
  override_from("QUILLERY_OMDB_POSTER_URL", e.omdb_posters);
  override_from("QUILLERY_TVMAZE_API_URL", e.tvmaze_api);
  override_from("QUILLERY_TVMAZE_IMAGE_URL", e.tvmaze_images);
  override_from("QUILLERY_FEEDBACK_URL", e.feedback);
  override_from("QUILLERY_UPDATE_URL", e.update);
  return e;
}

const Endpoints& current() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!slot()) slot() = std::make_unique<Endpoints>(from_environment());
  });
  return *slot();
}

void set_for_testing(const Endpoints& endpoints) {
  current();
  *slot() = endpoints;
}

std::string host_of(std::string_view base_url) {
  // The same parser as every check and fetch, so the host named here is the
  // host a request to this base URL reaches.
  auto parsed = url::parse(base_url);
  if (!parsed) return {};
  return parsed->host();
}

}  // namespace quillery::endpoints
