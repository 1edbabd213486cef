// The remote services the application talks to. Each is a base URL (scheme,
// host and optional port, no trailing slash) with a compiled-in default that
// an environment variable can replace at start-up, so tests and the
// end-to-end suite can point the application at local stand-ins.
#pragma once

#include <string>
#include <string_view>

namespace quillery::endpoints {

struct Endpoints {
  std::string tmdb_api;          // QUILLERY_TMDB_API_URL
  std::string tmdb_api_alt;      // QUILLERY_TMDB_API_ALT_URL
  std::string tmdb_images;       // QUILLERY_TMDB_IMAGE_URL
  std::string omdb_api;          // QUILLERY_OMDB_API_URL
  std::string omdb_posters;      // QUILLERY_OMDB_POSTER_URL (the host of OMDb's "Poster" URLs)
  std::string tvmaze_api;        // QUILLERY_TVMAZE_API_URL
  std::string tvmaze_images;     // QUILLERY_TVMAZE_IMAGE_URL
  std::string feedback;          // QUILLERY_FEEDBACK_URL
  std::string update;            // QUILLERY_UPDATE_URL
};

// The compiled-in defaults.
Endpoints defaults();
// The defaults with every environment override applied (an empty variable is ignored).
Endpoints from_environment();

// The endpoints in effect: read from the environment on first use.
const Endpoints& current();
// Replaces the endpoints in effect (tests only; not thread-safe against readers).
void set_for_testing(const Endpoints& endpoints);

// The host of a base URL as the URL parser serialises it:
// "https://API.example.org:8443" -> "api.example.org", "http://[::1]" ->
// "[::1]"; empty when the text does not parse as an absolute URL.
std::string host_of(std::string_view base_url);

}  // namespace quillery::endpoints
