/*
 * Answers film and TV-episode searches, id lookups and enrichment from the TMDB web service,
 * turning its JSON records into candidates. Search, lookup and enrichment each settle the API key
 * and the locale first, bundle them with the fetcher in a Context, and pass it to the function for
 * their case. That function builds a URL, sends it through http_json, which turns HTTP statuses
 * into error kinds, and copies the decoded record into a Candidate. The kinds steer what follows:
 * a not-found answer may be skipped or lead to another request, while other failures mostly end
 * the operation. Key and settings are asked for anew each time.
 */
#include "app/metadata/providers/tmdb/tmdb.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/net/endpoints/endpoints.h"
#include "app/net/network_commands/network_commands.h"
#include "app/metadata/providers/fields/fields.h"
#include "app/metadata/providers/naming/naming.h"
#include "app/net/urls/urls.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::providers::tmdb {

using plugin_api::MediaKind;
using plugin_api::provider_failure;
using plugin_api::provider::HttpFetch;
using Kind = ProviderError::Kind;

// ---------------------------------------------------------------------------
// Records read from the service. Absent keys take their defaults; only the
// ids marked required must be there.

struct ExternalIds {
  // An absent member and an empty text both count as no id once read through imdb_of.
  std::optional<std::string> imdb_id;
};
// The order of the service's list is kept, since actors_of takes names from its front.
struct CastMember {
  std::string name;
};
struct CrewMember {
  std::string name;
  // Compared with the exact text "Director"; other jobs are read but not used.
  std::string job;
};
struct Credits {
  std::vector<CastMember> cast;
  std::vector<CrewMember> crew;
};
// The id is required because the candidate's id, its tmdb_id and its hue are derived from it. The
// texts may be missing and then stay empty.
struct MovieSearchHit {
  std::uint32_t id = 0;
  std::string title, overview, release_date;
  std::optional<std::string> poster_path, backdrop_path;
  // A missing rating stays 0 and so gives confidence 0, not the 0.5 that confidence() keeps for a
  // value that is not a number.
  float vote_average = 0;
};
struct SearchMovieResponse {
  std::vector<MovieSearchHit> results;
};
// Also the show record of "/tv/{id}" (TvShowDetail), whose id is not required.
struct TvShowDetail {
  std::uint32_t id = 0;
  std::string name, overview, first_air_date;
  std::optional<std::string> poster_path, backdrop_path;
  float vote_average = 0;
};
// Has the same members as TvShowDetail, but its reader insists on the id, because the episode
// request that follows a search hit needs it.
struct TvSearchHit {
  std::uint32_t id = 0;
  std::string name, overview, first_air_date;
  std::optional<std::string> poster_path, backdrop_path;
  float vote_average = 0;

  TvShowDetail show() const {
    // Filled by position, so the order must match the members of TvShowDetail. The two image paths
    // have the same type, and swapping them there would still compile.
    return {id, name, overview, first_air_date, poster_path, backdrop_path, vote_average};
  }
};
struct SearchTvResponse {
  std::vector<TvSearchHit> results;
};
// external_ids and credits are extra parts that the URL asks for with append_to_response. The
// search asks for external_ids alone, the lookup for both.
struct EpisodeDetails {
  std::uint32_t id = 0;
  std::string name, overview, air_date;
  std::optional<std::uint32_t> runtime;
  std::optional<std::string> still_path;
  std::optional<ExternalIds> external_ids;
  std::optional<Credits> credits;
};
struct FindMovieResult {
  std::uint32_t id = 0;
};
struct FindTvResult {
  std::uint32_t id = 0;
};
// Holds all that is needed to fetch the episode: its show and its two numbers. A show_id of 0 is
// treated by the lookup as no usable show.
struct FindTvEpisodeResult {
  std::uint32_t id = 0, show_id = 0;
  std::uint8_t season_number = 0, episode_number = 0;
};
// Holds what an IMDb id was found to be, one list per kind. The lookups use the first entry of a
// list and ignore the rest.
struct FindResponse {
  std::vector<FindMovieResult> movie_results;
  std::vector<FindTvResult> tv_results;
  std::vector<FindTvEpisodeResult> tv_episode_results;
};
struct ReleaseDate {
  std::string certification;
};
// The country code is compared exactly with the upper-case region of the locale, for example "US".
struct ReleaseDatesByCountry {
  std::string iso_3166_1;
  std::vector<ReleaseDate> release_dates;
};
struct ReleaseDatesEnvelope {
  std::vector<ReleaseDatesByCountry> results;
};
// The part of a film record that enrichment merges. It has no id or title, since the candidate
// being enriched already carries its own.
struct MovieDetails {
  std::optional<std::uint32_t> runtime;
  std::optional<Credits> credits;
  std::optional<ReleaseDatesEnvelope> release_dates;
  std::optional<ExternalIds> external_ids;
};
// The film record for a lookup, where no candidate exists yet, so it also holds the texts, images
// and rating that a search hit would supply.
struct MovieFullDetail {
  std::optional<std::uint32_t> runtime;
  std::optional<Credits> credits;
  std::optional<ReleaseDatesEnvelope> release_dates;
  std::optional<ExternalIds> external_ids;
  std::uint32_t id = 0;
  std::string title, overview, release_date;
  std::optional<std::string> poster_path, backdrop_path;
  float vote_average = 0;
};
// Enrichment asks the same address as EpisodeDetails but reads just the credits, so a reply
// without an id does not fail here.
struct EpisodeCredits {
  std::optional<Credits> credits;
};
struct ContentRating {
  std::string iso_3166_1;
  std::string rating;
};
struct ContentRatingsEnvelope {
  std::vector<ContentRating> results;
};

namespace {

using json::Presence;
constexpr Presence kDefaulted = Presence::Defaulted;
constexpr Presence kRequired = Presence::Required;

// Reads one record; a failure that does not yet say which record it was in
// is prefixed with the record's name.
template <typename T>
Status read_record(const json::RecordReader<T>& reader, std::string_view name, const json::Value& v,
                   T& out) {
  Status status = reader.read(v, out);
  // A success passes straight through. A failure inside a nested record is named by the inner
  // record, so the outer one leaves it alone: a bad id in a search hit is reported for
  // MovieSearchHit and not once more for SearchMovieResponse.
  if (status || status.error().root().find("struct ") != std::string::npos) return status;
  return make_error(fmt::format("struct {}: {}", name, status.error().root()));
}

// A text member that may be absent reads a JSON null as absent (empty): the
// service writes null for unknown dates and missing overviews and names.
template <typename T>
typename json::RecordReader<T>::ReadFn null_as_empty(std::string T::*member) {
  // The pointer to member is captured by value, because the returned function is kept in a static
  // reader long after this call has ended. Clearing the text on null also drops whatever the
  // target held before.
  return [member](const json::Value& v, T& out) -> Status {
    if (v.is_null()) {
      (out.*member).clear();
      return {};
    }
    return json::read_into(v, out.*member);
  };
}

// Defines the read_into overload for one record type. The remaining arguments are the chained
// field calls, pasted behind the reader r; being variadic lets them contain commas. The reader is
// a function-local static, so it is built once, on first use, and C++ makes that initialization
// thread-safe.
#define QUILLERY_TMDB_RECORD(Type, ...)                 \
  Status read_into(const json::Value& v, Type& out) {   \
    static const json::RecordReader<Type> reader = [] { \
      json::RecordReader<Type> r(#Type);                \
      r __VA_ARGS__;                                    \
      return r;                                         \
    }();                                                \
    return read_record(reader, #Type, v, out);          \
  }

}  // namespace

// These overloads stand outside the unnamed namespace, in the namespace of the record types
// themselves, because argument-dependent lookup from a template searches there and does not look
// into an unnamed namespace inside it. A record that contains others comes after them.
QUILLERY_TMDB_RECORD(ExternalIds, .field("imdb_id", &ExternalIds::imdb_id, kDefaulted))
QUILLERY_TMDB_RECORD(CastMember, .custom("name", kDefaulted, null_as_empty(&CastMember::name)))
QUILLERY_TMDB_RECORD(CrewMember, .custom("name", kDefaulted, null_as_empty(&CrewMember::name))
                                     .custom("job", kDefaulted, null_as_empty(&CrewMember::job)))
QUILLERY_TMDB_RECORD(
    Credits, .field("cast", &Credits::cast, kDefaulted).field("crew", &Credits::crew, kDefaulted))
QUILLERY_TMDB_RECORD(MovieSearchHit,
                     .field("id", &MovieSearchHit::id, kRequired)
                         .custom("title", kDefaulted, null_as_empty(&MovieSearchHit::title))
                         .custom("overview", kDefaulted, null_as_empty(&MovieSearchHit::overview))
                         .custom("release_date", kDefaulted,
                                 null_as_empty(&MovieSearchHit::release_date))
                         .field("poster_path", &MovieSearchHit::poster_path, kDefaulted)
                         .field("backdrop_path", &MovieSearchHit::backdrop_path, kDefaulted)
                         .field("vote_average", &MovieSearchHit::vote_average, kDefaulted))
QUILLERY_TMDB_RECORD(SearchMovieResponse,
                     .field("results", &SearchMovieResponse::results, kDefaulted))
QUILLERY_TMDB_RECORD(TvShowDetail,
                     .field("id", &TvShowDetail::id, kDefaulted)
                         .custom("name", kDefaulted, null_as_empty(&TvShowDetail::name))
                         .custom("overview", kDefaulted, null_as_empty(&TvShowDetail::overview))
                         .custom("first_air_date", kDefaulted,
                                 null_as_empty(&TvShowDetail::first_air_date))
                         .field("poster_path", &TvShowDetail::poster_path, kDefaulted)
                         .field("backdrop_path", &TvShowDetail::backdrop_path, kDefaulted)
                         .field("vote_average", &TvShowDetail::vote_average, kDefaulted))
QUILLERY_TMDB_RECORD(TvSearchHit,
                     .field("id", &TvSearchHit::id, kRequired)
                         .custom("name", kDefaulted, null_as_empty(&TvSearchHit::name))
                         .custom("overview", kDefaulted, null_as_empty(&TvSearchHit::overview))
                         .custom("first_air_date", kDefaulted,
                                 null_as_empty(&TvSearchHit::first_air_date))
                         .field("poster_path", &TvSearchHit::poster_path, kDefaulted)
                         .field("backdrop_path", &TvSearchHit::backdrop_path, kDefaulted)
                         .field("vote_average", &TvSearchHit::vote_average, kDefaulted))
QUILLERY_TMDB_RECORD(SearchTvResponse, .field("results", &SearchTvResponse::results, kDefaulted))
QUILLERY_TMDB_RECORD(EpisodeDetails,
                     .field("id", &EpisodeDetails::id, kRequired)
                         .custom("name", kDefaulted, null_as_empty(&EpisodeDetails::name))
                         .custom("overview", kDefaulted, null_as_empty(&EpisodeDetails::overview))
                         .custom("air_date", kDefaulted, null_as_empty(&EpisodeDetails::air_date))
                         .field("runtime", &EpisodeDetails::runtime, kDefaulted)
                         .field("still_path", &EpisodeDetails::still_path, kDefaulted)
                         .field("external_ids", &EpisodeDetails::external_ids, kDefaulted)
                         .field("credits", &EpisodeDetails::credits, kDefaulted))
QUILLERY_TMDB_RECORD(FindMovieResult, .field("id", &FindMovieResult::id, kRequired))
QUILLERY_TMDB_RECORD(FindTvResult, .field("id", &FindTvResult::id, kRequired))
QUILLERY_TMDB_RECORD(FindTvEpisodeResult,
                     .field("id", &FindTvEpisodeResult::id, kRequired)
                         .field("show_id", &FindTvEpisodeResult::show_id, kRequired)
                         .field("season_number", &FindTvEpisodeResult::season_number, kRequired)
                         .field("episode_number", &FindTvEpisodeResult::episode_number, kRequired))
QUILLERY_TMDB_RECORD(FindResponse, .field("movie_results", &FindResponse::movie_results, kDefaulted)
                                       .field("tv_results", &FindResponse::tv_results, kDefaulted)
                                       .field("tv_episode_results",
                                              &FindResponse::tv_episode_results, kDefaulted))
QUILLERY_TMDB_RECORD(ReleaseDate, .custom("certification", kDefaulted,
                                          null_as_empty(&ReleaseDate::certification)))
QUILLERY_TMDB_RECORD(ReleaseDatesByCountry,
                     .custom("iso_3166_1", kDefaulted,
                             null_as_empty(&ReleaseDatesByCountry::iso_3166_1))
                         .field("release_dates", &ReleaseDatesByCountry::release_dates, kDefaulted))
QUILLERY_TMDB_RECORD(ReleaseDatesEnvelope,
                     .field("results", &ReleaseDatesEnvelope::results, kDefaulted))
QUILLERY_TMDB_RECORD(MovieDetails,
                     .field("runtime", &MovieDetails::runtime, kDefaulted)
                         .field("credits", &MovieDetails::credits, kDefaulted)
                         .field("release_dates", &MovieDetails::release_dates, kDefaulted)
                         .field("external_ids", &MovieDetails::external_ids, kDefaulted))
QUILLERY_TMDB_RECORD(MovieFullDetail,
                     .field("id", &MovieFullDetail::id, kDefaulted)
                         .custom("title", kDefaulted, null_as_empty(&MovieFullDetail::title))
                         .custom("overview", kDefaulted, null_as_empty(&MovieFullDetail::overview))
                         .custom("release_date", kDefaulted,
                                 null_as_empty(&MovieFullDetail::release_date))
                         .field("poster_path", &MovieFullDetail::poster_path, kDefaulted)
                         .field("backdrop_path", &MovieFullDetail::backdrop_path, kDefaulted)
                         .field("vote_average", &MovieFullDetail::vote_average, kDefaulted)
                         .field("runtime", &MovieFullDetail::runtime, kDefaulted)
                         .field("credits", &MovieFullDetail::credits, kDefaulted)
                         .field("release_dates", &MovieFullDetail::release_dates, kDefaulted)
                         .field("external_ids", &MovieFullDetail::external_ids, kDefaulted))
QUILLERY_TMDB_RECORD(EpisodeCredits, .field("credits", &EpisodeCredits::credits, kDefaulted))
QUILLERY_TMDB_RECORD(ContentRating,
                     .custom("iso_3166_1", kDefaulted, null_as_empty(&ContentRating::iso_3166_1))
                         .custom("rating", kDefaulted, null_as_empty(&ContentRating::rating)))
QUILLERY_TMDB_RECORD(ContentRatingsEnvelope,
                     .field("results", &ContentRatingsEnvelope::results, kDefaulted))

#undef QUILLERY_TMDB_RECORD

// ---------------------------------------------------------------------------
// Small text functions.

std::string redacted(std::string_view url) {
  // Cuts the query at each "&" and replaces a piece that starts with "api_key=" as a whole.
  // "/movie/5?api_key=abc&language=de" becomes "/movie/5?api_key=REDACTED&language=de"; the order
  // and the other pieces stay as they were.
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, question + 1));
  std::string_view rest = url.substr(question + 1);
  // The separator is written before each piece except the first, and the loop ends after the piece
  // with no "&" behind it. Empty pieces are therefore kept, and a query that is empty adds
  // nothing.
  for (bool first = true;; first = false) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!first) out += '&';
    // rfind with position 0 tests for a prefix, so a parameter whose name merely ends in api_key
    // is left alone.
    out += piece.rfind("api_key=", 0) == 0 ? std::string_view("api_key=REDACTED") : piece;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Reads the first four characters and ignores the rest: "1995-12-15" gives 1995. A null date was
// read as empty text and gives none here, as does a non-digit among the four. The largest result,
// 9999, fits in 16 bits.
std::optional<std::uint16_t> parse_year(std::string_view date) {
  if (date.size() < 4) return std::nullopt;
  std::uint16_t year = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = static_cast<std::uint16_t>(year * 10 + (c - '0'));
  }
  return year;
}

// The path is joined as it stands, with no slash added, so it has to bring its own. The host comes
// from the current endpoints, the same source accepts_image_url checks against.
std::optional<std::string> image_url(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  return endpoints::current().tmdb_images + "/t/p/original" + *path;
}

std::uint32_t poster_hue(std::uint32_t id) {
  // The unsigned product wraps at 32 bits by design of the language, so the result is the same on
  // each run and lies in 0 to 359. Neighbouring ids land apart: id 1 gives 241 and id 2 gives 226.
  return static_cast<std::uint32_t>(id * 2654435761u) % 360u;
}

float confidence(float vote_average) {
  // Maps the rating from 0 to 10 onto 0 to 1: 8.4 becomes 0.84 and 12 is cut to 1. The test for a
  // value that is not a number comes before the clamp, which would let it through.
  const float c = vote_average / 10.0f;
  if (std::isnan(c)) return 0.5f;
  return std::clamp(c, 0.0f, 1.0f);
}

// Has the same error kind as a key that the service refuses with 401 or 403; the message tells the
// two apart.
ProviderError missing_key_error() {
  return ProviderError::forbidden(
      "TMDB API key not configured — please configure it in Settings, or set TMDB_API_KEY env var "
      "(dev). Hint marker: configure");
}

namespace {

// Turns text that is empty or just blanks into none, and trims the rest, so optional members never
// hold a blank text.
std::optional<std::string> option_from_string(std::string_view s) {
  std::string_view trimmed = text::trim(s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first row for the country decides. If its rating is empty the answer is none, and rows of
// other countries are not used instead.
std::optional<std::string> extract_tv_rating(const std::vector<ContentRating>& ratings,
                                             std::string_view country) {
  for (const ContentRating& r : ratings) {
    if (r.iso_3166_1 == country) {
      if (r.rating.empty()) return std::nullopt;
      return r.rating;
    }
  }
  return std::nullopt;
}

// The arguments are in order of preference. They are passed as pointers to avoid copying the
// optionals, and are used during the call alone. The result is empty text when no path is usable.
std::string first_image(std::initializer_list<const std::optional<std::string>*> paths) {
  for (const auto* p : paths) {
    if (auto url = image_url(*p)) return *url;
  }
  return {};
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both give none. A variable set to empty text
  // comes back as empty, so the callers must test for that. The value is copied because a later
  // change to the environment may invalidate the pointer.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Changes a to z alone, independent of the process locale. Country codes are compared exactly, so
// a region typed as "us" has to become "US".
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string enc(std::string_view s) { return url::percent_encode_component(s); }

// An id typed by the user, as one path segment below the endpoint it names.
// Encoding keeps every "/", "%" and "?" inside the segment; what is left that
// could leave the endpoint is a segment of its own: "." and ".." would be
// resolved away (sending "/movie/.." to the API root) and an empty id names
// the collection instead of an item. None for those.
std::optional<std::string> id_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return enc(id);
}

// "{base}{path}?api_key={key}"; the key is percent-encoded so that no key
// text can add or change a query parameter.
std::string url_for(const TmdbLocale& locale, std::string_view path, std::string_view key) {
  // The key parameter always comes first and brings the "?", so each later parameter can be
  // appended with a leading "&".
  return fmt::format("{}{}?api_key={}", locale.api_base(), path, enc(key));
}

// ---------------------------------------------------------------------------
// The request step.

template <typename T>
ProviderResult<T> http_json(const HttpFetch& fetcher, const std::string& url) {
  // Sends one GET and gives back the decoded body or an error. A transport failure is passed on
  // with its own kind. The status is judged before the body is decoded, so an error page is never
  // parsed as a record.
  auto response = fetcher.get(url, {});
  if (!response) return provider_failure(std::move(response).error());
  const std::uint16_t status = response->status;
  // Not-found has its own kind because callers branch on it, to skip a show or to try the other
  // media type. The URL carries the key and therefore enters a message in its redacted form.
  if (status == 404) return provider_failure(ProviderError::not_found("TMDB 404 " + redacted(url)));
  if (status == 401 || status == 403) {
    return provider_failure(
        ProviderError::forbidden(fmt::format("TMDB returned {} — check API key", status)));
  }
  if (status == 429) {
    return provider_failure(ProviderError::rate_limited("TMDB returned 429 — slow down or wait"));
  }
  // What remains outside 200 to 299, redirects included, becomes a general error.
  if (status < 200 || status > 299) {
    return provider_failure(
        ProviderError::other(fmt::format("TMDB returned {} for {}", status, redacted(url))));
  }
  return fields::decode_body<T>("TMDB", response->body);
}

// ---------------------------------------------------------------------------
// Selection rules.

std::optional<std::string> director_of(const Credits& credits) {
  // Of several directors the first one with a name is taken.
  for (const CrewMember& m : credits.crew) {
    if (m.job == "Director" && !m.name.empty()) return m.name;
  }
  return std::nullopt;
}

std::vector<std::string> actors_of(const Credits& credits) {
  std::vector<std::string> out;
  for (const CastMember& m : credits.cast) {
    // The limit is tested against the names already kept, so unnamed entries do not use up one of
    // the ten places.
    if (out.size() == 10) break;
    if (!m.name.empty()) out.push_back(m.name);
  }
  return out;
}

std::optional<std::string> movie_certification(const ReleaseDatesEnvelope& envelope,
                                               std::string_view country) {
  for (const ReleaseDatesByCountry& entry : envelope.results) {
    // Just the first entry for the country is looked at. Within it the first non-empty
    // certification wins: "" followed by "PG-13" gives "PG-13". If all are empty the answer is
    // none, without turning to another country.
    if (entry.iso_3166_1 != country) continue;
    for (const ReleaseDate& d : entry.release_dates) {
      if (!d.certification.empty()) return d.certification;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> imdb_of(const std::optional<ExternalIds>& ids) {
  if (!ids || !ids->imdb_id || ids->imdb_id->empty()) return std::nullopt;
  return ids->imdb_id;
}

Candidate base_candidate(std::string id) {
  Candidate c;
  // The id is copied here before the next line moves it; in the other order this copy would be
  // empty.
  c.id = id;
  c.external_id = std::move(id);
  c.provider_id = "tmdb";
  c.provider_name = "TMDB";
  return c;
}

std::string movie_id_text(std::uint32_t id) { return fmt::format("tmdb:movie:{}", id); }
// The width is a minimum: show 42, season 1, episode 5 gives "tmdb:tv:42:S01E05", while episode
// 120 gives "E120". fmt prints these 8-bit values as numbers, not as characters.
std::string tv_id_text(std::uint32_t show, std::uint8_t season, std::uint8_t episode) {
  return fmt::format("tmdb:tv:{}:S{:02}E{:02}", show, season, episode);
}

// Builds a candidate from the search record alone, without further requests. Runtime, credits,
// certification and IMDb id stay unset until enrichment fills them.
Candidate movie_hit_candidate(const MovieSearchHit& hit, std::optional<std::uint16_t> year) {
  Candidate c = base_candidate(movie_id_text(hit.id));
  c.title = hit.title;
  c.premiered = hit.release_date;
  // The cover prefers the wide backdrop and falls back to the poster, while the poster member
  // takes the poster path or nothing.
  c.cover_url = first_image({&hit.backdrop_path, &hit.poster_path});
  c.poster_url = image_url(hit.poster_path);
  c.plot = option_from_string(hit.overview);
  c.media_kind = MediaKind::movie();
  c.tmdb_id = hit.id;
  c.year = parse_year(hit.release_date);
  // The year of the query is used just when the hit has no readable release date.
  if (!c.year) c.year = year;
  c.confidence = confidence(hit.vote_average);
  c.poster_hue = poster_hue(hit.id);
  return c;
}

// A TV-episode candidate from a show record and one of its episodes.
Candidate tv_candidate(const TvShowDetail& show, const EpisodeDetails& episode,
                       std::optional<std::string> show_imdb_id, std::uint32_t show_id,
                       std::uint8_t season, std::uint8_t number) {
  // The show id and the two numbers are those of the request, not of the records. The show
  // record's own id may be absent and would then read as 0.
  Candidate c = base_candidate(tv_id_text(show_id, season, number));
  c.title = episode.name;
  c.premiered = episode.air_date;
  if (episode.runtime) c.runtime = std::to_string(*episode.runtime);
  // The show's backdrop comes first, then the episode's still, then the show's poster.
  c.cover_url = first_image({&show.backdrop_path, &episode.still_path, &show.poster_path});
  c.poster_url = image_url(show.poster_path);
  c.plot = option_from_string(episode.overview);
  c.show_title = show.name;
  // Unlike title, which is copied as it is, this member is trimmed and becomes none when the
  // episode has no name.
  c.episode_title = option_from_string(episode.name);
  c.imdb_id = imdb_of(episode.external_ids);
  c.show_imdb_id = std::move(show_imdb_id);
  c.media_kind = MediaKind::tv_episode();
  // This is the id of the episode and the next line that of the show. Enrichment works from the
  // show id with season and episode, so swapping them would send it to a wrong address.
  c.tmdb_id = episode.id;
  c.show_tmdb_id = show_id;
  c.year = parse_year(episode.air_date);
  c.season = season;
  c.episode = number;
  // The rating is the show's, since the episode record read here has none, whereas the hue follows
  // the episode so that episodes of one show can differ.
  c.confidence = confidence(show.vote_average);
  c.poster_hue = poster_hue(episode.id);
  return c;
}

// Builds a complete candidate from one reply. Parts that the service left out keep their defaults,
// and the director becomes empty text when the crew names none.
Candidate movie_full_detail_into_candidate(const MovieFullDetail& d, std::string_view country) {
  Candidate c = base_candidate(movie_id_text(d.id));
  c.title = d.title;
  c.premiered = d.release_date;
  if (d.runtime) c.runtime = std::to_string(*d.runtime);
  if (d.credits) {
    c.director = director_of(*d.credits).value_or("");
    c.actors = actors_of(*d.credits);
  }
  c.cover_url = first_image({&d.backdrop_path, &d.poster_path});
  c.poster_url = image_url(d.poster_path);
  c.plot = option_from_string(d.overview);
  if (d.release_dates) c.mpaa_rating = movie_certification(*d.release_dates, country);
  c.imdb_id = imdb_of(d.external_ids);
  c.media_kind = MediaKind::movie();
  c.tmdb_id = d.id;
  c.year = parse_year(d.release_date);
  c.confidence = confidence(d.vote_average);
  c.poster_hue = poster_hue(d.id);
  return c;
}

// Fills gaps alone: what the candidate already holds is never replaced, so a second run over an
// enriched candidate does not change the members set by the first.
Candidate merge_movie_details(Candidate c, const MovieDetails& d, std::string_view country) {
  if (c.runtime.empty() && d.runtime) c.runtime = std::to_string(*d.runtime);
  if (d.credits) {
    if (c.director.empty()) {
      if (auto director = director_of(*d.credits)) c.director = *director;
    }
    if (c.actors.empty()) c.actors = actors_of(*d.credits);
  }
  if (!c.mpaa_rating && d.release_dates)
    c.mpaa_rating = movie_certification(*d.release_dates, country);
  if (!c.imdb_id && d.external_ids) c.imdb_id = imdb_of(d.external_ids);
  return c;
}

// Follows the same gap-filling rule for an episode. Without credits in the reply the candidate
// comes back as it was.
Candidate merge_tv_episode_credits(Candidate c, const std::optional<Credits>& credits) {
  if (!credits) return c;
  if (c.director.empty()) {
    if (auto director = director_of(*credits)) c.director = *director;
  }
  if (c.actors.empty()) c.actors = actors_of(*credits);
  return c;
}

// ---------------------------------------------------------------------------
// Operations.

struct Context {
  // These are references, so a Context must not outlive the key, locale and fetcher it was made
  // from. The callers keep key and locale as locals beside it for the whole operation.
  const HttpFetch& fetcher;
  const std::string& key;
  const TmdbLocale& locale;

  std::string url(std::string_view path) const { return url_for(locale, path, key); }
  // Appends extra as it is, so it has to begin with "&". For "/tv/5" with
  // "&append_to_response=credits" and language "de" the query reads api_key, append_to_response,
  // language; with no language set the last one is left out.
  std::string url_with_language(std::string_view path, std::string_view extra = {}) const {
    std::string u = url(path);
    u += extra;
    locale.append_language(u);
    return u;
  }
};

ProviderResult<std::vector<Candidate>> search_movie(const Context& ctx, std::string_view text,
                                                    std::optional<std::uint16_t> year) {
  // The typed title is percent-encoded, so an "&" in a film's name stays part of the name and does
  // not start a new parameter.
  std::string u = ctx.url("/search/movie") + "&query=" + enc(text) + "&include_adult=false";
  if (year) u += fmt::format("&year={}", *year);
  ctx.locale.append_language(u);
  ctx.locale.append_region(u);
  auto response = http_json<SearchMovieResponse>(ctx.fetcher, u);
  if (!response) return provider_failure(std::move(response).error());
  std::vector<Candidate> out;
  for (const MovieSearchHit& hit : response->results) {
    // Keeps at most the first ten hits, in the order the service ranked them.
    if (out.size() == 10) break;
    out.push_back(movie_hit_candidate(hit, year));
  }
  // An empty list is a success here. The caller decides whether no hits should count as not found.
  return out;
}

// This id is an extra, so whatever goes wrong with the request simply leaves it out and does not
// fail the search or lookup that wanted it.
std::optional<std::string> show_imdb_id(const Context& ctx, std::uint32_t show) {
  auto ids = http_json<ExternalIds>(ctx.fetcher, ctx.url(fmt::format("/tv/{}/external_ids", show)));
  if (!ids) return std::nullopt;
  return imdb_of(*ids);
}

// Finds shows by name and then asks each for the wanted episode. Each show costs one request, and
// a second for its IMDb id when the episode exists, so with the first search a call makes at most
// 1 + 20 * 2 = 41 requests.
ProviderResult<std::vector<Candidate>> search_tv_episode(const Context& ctx, std::string_view show,
                                                         std::uint8_t season,
                                                         std::uint8_t episode) {
  std::string u = ctx.url("/search/tv") + "&query=" + enc(show) + "&include_adult=false";
  ctx.locale.append_language(u);
  auto response = http_json<SearchTvResponse>(ctx.fetcher, u);
  if (!response) return provider_failure(std::move(response).error());
  if (response->results.empty()) {
    return provider_failure(
        ProviderError::not_found("TMDB found no shows matching " + text::debug_quote(show)));
  }
  std::vector<Candidate> out;
  std::size_t tried = 0;
  for (const TvSearchHit& hit : response->results) {
    // The count is compared before it is raised, so 20 shows are asked and the 21st ends the loop.
    // It counts shows asked, not candidates found, which limits the requests even when no show has
    // the episode.
    if (tried++ == 20) break;
    auto details = http_json<EpisodeDetails>(
        ctx.fetcher,
        ctx.url_with_language(fmt::format("/tv/{}/season/{}/episode/{}", hit.id, season, episode),
                              "&append_to_response=external_ids"));
    if (!details) {
      // A show without this episode is normal and is passed over. Another kind of failure ends the
      // search with that error, and the candidates gathered so far are not returned.
      if (details.error().kind == Kind::NotFound) continue;
      return provider_failure(std::move(details).error());
    }
    out.push_back(
        tv_candidate(hit.show(), *details, show_imdb_id(ctx, hit.id), hit.id, season, episode));
  }
  // Shows were found but none has the episode, which gets its own message, different from that for
  // an unknown show name.
  if (out.empty()) {
    return provider_failure(ProviderError::not_found(
        fmt::format("TMDB found shows matching {} but none with S{:02}E{:02}",
                    text::debug_quote(show), season, episode)));
  }
  return out;
}

// The id stays text here and is not checked for digits; the service decides whether it names a
// film. An id that cannot be a path segment is answered as not found without a request.
ProviderResult<Candidate> lookup_movie_by_tmdb_id(const Context& ctx, std::string_view id) {
  const auto segment = id_segment(id);
  if (!segment) {
    return provider_failure(ProviderError::not_found(fmt::format("no TMDB movie with id {}", id)));
  }
  auto detail = http_json<MovieFullDetail>(
      ctx.fetcher, ctx.url_with_language("/movie/" + *segment,
                                         "&append_to_response=credits,release_dates,external_ids"));
  if (detail) {
    return movie_full_detail_into_candidate(*detail, ctx.locale.certification_country());
  }
  // Just a 404 leads on to the second request. After a timeout or a refused key it would say
  // nothing about the id.
  if (detail.error().kind != Kind::NotFound) return provider_failure(std::move(detail).error());
  // Asks whether the id names a show, purely to give a better message. The body may be whatever
  // JSON value, as it is not looked at, and if this request fails for whatever reason the answer
  // remains that no movie was found.
  if (http_json<json::Value>(ctx.fetcher, ctx.url("/tv/" + *segment))) {
    return provider_failure(ProviderError::wrong_media_kind(
        fmt::format("TMDB id {} is a TV show, but the active tab is Movie", id)));
  }
  return provider_failure(ProviderError::not_found(fmt::format("no TMDB movie with id {}", id)));
}

// Shared, so that an unusable id and an answer without a matching record read the same to the
// user.
ProviderError no_imdb_result(std::string_view imdb) {
  return ProviderError::not_found(fmt::format("no TMDB result for IMDb id {}", imdb));
}

// Success means that the service answered, not that it found something: the lists may all be
// empty, and the callers have to check them.
ProviderResult<FindResponse> find_by_imdb(const Context& ctx, std::string_view imdb) {
  const auto segment = id_segment(imdb);
  if (!segment) return provider_failure(no_imdb_result(imdb));
  return http_json<FindResponse>(
      ctx.fetcher, ctx.url_with_language("/find/" + *segment, "&external_source=imdb_id"));
}

ProviderError missing_episode_context() {
  return ProviderError::missing_episode_context(
      "TV episode lookup requires season/episode from detected query");
}

ProviderResult<Candidate> lookup_movie_by_imdb_id(const Context& ctx, std::string_view imdb) {
  auto found = find_by_imdb(ctx, imdb);
  if (!found) return provider_failure(std::move(found).error());
  // A film match is taken first even if a show is listed too. The record found has just an id, so
  // the full details come from a second lookup.
  if (!found->movie_results.empty()) {
    return lookup_movie_by_tmdb_id(ctx, std::to_string(found->movie_results.front().id));
  }
  if (!found->tv_results.empty()) {
    return provider_failure(ProviderError::wrong_media_kind(
        "IMDb id resolves to a TV show, but the active tab is Movie"));
  }
  return provider_failure(no_imdb_result(imdb));
}

// "+"? digits, at most 4294967295.
std::optional<std::uint32_t> parse_show_id(std::string_view text) {
  // One leading "+" is dropped: "+42" gives 42, while "+" alone, " 42" and "4294967296" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value stays far below its own limit however long the
    // text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Takes the show's id, not the episode's. It needs the episode and the show record, and fails if
// either is missing; the show's IMDb id comes from a third request that may fail without harm to
// the result.
ProviderResult<Candidate> lookup_tv_episode_by_show_tmdb_id(const Context& ctx,
                                                            std::string_view id_text,
                                                            std::uint8_t season,
                                                            std::uint8_t number) {
  const auto show = parse_show_id(id_text);
  if (!show) {
    return provider_failure(ProviderError::not_found(fmt::format("invalid TMDB id: {}", id_text)));
  }
  auto episode = http_json<EpisodeDetails>(
      ctx.fetcher,
      ctx.url_with_language(fmt::format("/tv/{}/season/{}/episode/{}", *show, season, number),
                            "&append_to_response=external_ids,credits"));
  if (!episode) {
    // As in the movie lookup, just a 404 leads to asking for the other media type.
    if (episode.error().kind != Kind::NotFound) return provider_failure(std::move(episode).error());
    if (http_json<json::Value>(ctx.fetcher, ctx.url(fmt::format("/movie/{}", *show)))) {
      return provider_failure(ProviderError::wrong_media_kind(
          fmt::format("TMDB id {} is a Movie, but the active tab is TV Episode", *show)));
    }
    return provider_failure(ProviderError::not_found(
        fmt::format("no episode S{:02}E{:02} for TMDB show {}", season, number, *show)));
  }
  // Supplies the show's name, images and rating. The request is made after the episode is known to
  // exist, so a wrong episode number does not cost it.
  auto show_detail =
      http_json<TvShowDetail>(ctx.fetcher, ctx.url_with_language(fmt::format("/tv/{}", *show)));
  if (!show_detail) return provider_failure(std::move(show_detail).error());
  Candidate c =
      tv_candidate(*show_detail, *episode, show_imdb_id(ctx, *show), *show, season, number);
  if (episode->credits) {
    c.director = director_of(*episode->credits).value_or("");
    c.actors = actors_of(*episode->credits);
  }
  return c;
}

const plugin_api::TvQuery* tv_query(const std::optional<DetectedQuery>& query) {
  // The pointer leads into the query passed in and is valid as long as that lives. It is null both
  // for no query and for a query of another kind.
  return query ? std::get_if<plugin_api::TvQuery>(&query->value) : nullptr;
}

// Tries the answers from the most exact to the least: an episode match gives show, season and
// episode by itself, a show match needs both numbers from the detected query, and a film match is
// the wrong kind.
ProviderResult<Candidate> lookup_tv_episode_by_imdb_id(const Context& ctx, std::string_view imdb,
                                                       const std::optional<DetectedQuery>& query) {
  auto found = find_by_imdb(ctx, imdb);
  if (!found) return provider_failure(std::move(found).error());
  // A show id of 0 cannot be asked for, so such a match is passed over and the lists below are
  // tried.
  if (!found->tv_episode_results.empty() && found->tv_episode_results.front().show_id != 0) {
    const FindTvEpisodeResult& e = found->tv_episode_results.front();
    // The number is turned into text and parsed again, so that this path shares the function for
    // ids typed by the user.
    return lookup_tv_episode_by_show_tmdb_id(ctx, std::to_string(e.show_id), e.season_number,
                                             e.episode_number);
  }
  if (!found->tv_results.empty()) {
    // The id of a show does not say which episode is meant, and without a TV query there is
    // nothing to take it from.
    const plugin_api::TvQuery* tv = tv_query(query);
    if (tv == nullptr) return provider_failure(missing_episode_context());
    return lookup_tv_episode_by_show_tmdb_id(ctx, std::to_string(found->tv_results.front().id),
                                             tv->season, tv->episode);
  }
  if (!found->movie_results.empty()) {
    return provider_failure(ProviderError::wrong_media_kind(
        "IMDb id resolves to a Movie, but the active tab is TV Episode"));
  }
  return provider_failure(no_imdb_result(imdb));
}

// A detail request of enrichment that failed: these kinds end the
// enrichment, every other failure only skips its step.
bool ends_enrichment(const ProviderError& error) {
  return error.kind == Kind::RateLimited || error.kind == Kind::NetworkTimeout ||
         error.kind == Kind::Forbidden;
}

ProviderResult<Candidate> enrich_movie(const Context& ctx, Candidate c) {
  // Without a TMDB id there is no address to ask, and the candidate goes back unchanged.
  if (!c.tmdb_id) return c;
  auto details = http_json<MovieDetails>(
      ctx.fetcher, ctx.url_with_language(fmt::format("/movie/{}", *c.tmdb_id),
                                         "&append_to_response=credits,release_dates,external_ids"));
  if (!details) {
    if (ends_enrichment(details.error())) return provider_failure(std::move(details).error());
    // The candidate has not been moved from yet, so it is returned as it came in.
    return c;
  }
  return merge_movie_details(std::move(c), *details, ctx.locale.certification_country());
}

ProviderResult<Candidate> enrich_tv_episode(const Context& ctx, Candidate c) {
  // All three parts make up the address, so a candidate lacking one of them is returned unchanged.
  // tv_candidate sets all three.
  if (!c.show_tmdb_id || !c.season || !c.episode) return c;
  const std::uint32_t show = *c.show_tmdb_id;
  auto credits = http_json<EpisodeCredits>(
      ctx.fetcher,
      ctx.url_with_language(fmt::format("/tv/{}/season/{}/episode/{}", show, *c.season, *c.episode),
                            "&append_to_response=credits"));
  if (credits) {
    // The candidate is moved in and assigned back, so it is whole again for the steps below.
    c = merge_tv_episode_credits(std::move(c), credits->credits);
  } else if (ends_enrichment(credits.error())) {
    return provider_failure(std::move(credits).error());
  }
  // A rating that is already known is kept, which also saves the second request.
  if (c.mpaa_rating) return c;
  auto ratings = http_json<ContentRatingsEnvelope>(
      ctx.fetcher, ctx.url(fmt::format("/tv/{}/content_ratings", show)));
  if (ratings) {
    // May assign none when the country is not listed, which loses nothing as the member was empty.
    c.mpaa_rating = extract_tv_rating(ratings->results, ctx.locale.certification_country());
  } else if (ends_enrichment(ratings.error())) {
    // The reply is then the error alone, without the credits merged above.
    return provider_failure(std::move(ratings).error());
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------

void TmdbLocale::append_language(std::string& url) const {
  // With no language set, no parameter is sent and the service makes the choice.
  if (language) url += "&language=" + enc(*language);
}

void TmdbLocale::append_region(std::string& url) const {
  if (region) url += "&region=" + enc(*region);
}

std::string TmdbLocale::api_base() const { return network::tmdb_api_url_base(host); }

// Films and shows need some country to take a rating from, so "US" stands in when no region is
// set. The search URL uses the region itself and sends none in that case.
std::string TmdbLocale::certification_country() const { return region.value_or("US"); }

TmdbSources sources_from_stores(std::shared_ptr<settings::SettingsStore> store,
                                std::shared_ptr<secrets::SecretStore> secrets) {
  TmdbSources sources;
  // Loads the settings on each call, so a change takes effect with the next operation. The
  // captured shared pointer keeps the store alive as long as the function. No store and an
  // unreadable file both give none.
  sources.settings = [store]() -> std::optional<settings::Settings> {
    if (!store) return std::nullopt;
    auto loaded = settings::load_settings(store->app_data_dir());
    if (!loaded) return std::nullopt;
    return *std::move(loaded);
  };
  // Captures its own copy of the settings function, since the local sources is gone by the time
  // this runs.
  sources.stored_key = [store, read = sources.settings, secrets]() -> secrets::StoredKeyRead {
    // Without a settings store the answer is empty, and the secret store is not asked either.
    if (!store) return {};
    secrets::StoredKeyRead out;
    // The secret store's entry counts even when settings.json is unreadable.
    if (secrets) {
      auto entry = secrets->get(secrets::kTmdbApiKeyEntry);
      // There are two levels to test: whether the read worked, and whether an entry exists. A
      // stored entry ends the search here, ahead of the settings file.
      if (entry && *entry) return {**entry};
      // A timeout does not end the read, but its message is kept so that api_key_or_error can name
      // the cause if no other source has a key. Other failures count as no entry.
      if (!entry && secrets::is_keyring_timeout(entry.error())) {
        out.keyring_timeout = entry.error().message();
      }
    }
    if (auto s = read()) out.key = s->tmdb_api_key;
    return out;
  };
  return sources;
}

TmdbProvider::TmdbProvider(SharedHttpFetch fetcher, TmdbSources sources)
    : fetcher_(std::move(fetcher)), sources_(std::move(sources)) {}

std::shared_ptr<TmdbProvider> TmdbProvider::with_settings(
    std::shared_ptr<settings::SettingsStore> store, std::shared_ptr<secrets::SecretStore> secrets) {
  // Takes the store before the next statement moves it away; the two cannot change places.
  auto limited = http::paced_provider_fetch(store, kRequestTimeout, kRateLimits, "TMDB");
  return std::make_shared<TmdbProvider>(std::move(limited),
                                        sources_from_stores(std::move(store), std::move(secrets)));
}

// Gives none for each failure, for callers that need no reason; api_key_or_error keeps it.
std::optional<std::string> TmdbProvider::resolve_api_key() const {
  auto key = api_key_or_error();
  if (!key) return std::nullopt;
  return *std::move(key);
}

// Tries the stored key, then the environment variable. An empty text counts as no key in both
// places, so an empty stored key does not hide the variable.
ProviderResult<std::string> TmdbProvider::api_key_or_error() const {
  secrets::StoredKeyRead stored;
  // The source is a function that may be unset, and calling an empty std::function would throw.
  if (sources_.stored_key) {
    stored = sources_.stored_key();
    if (stored.key && !stored.key->empty()) return *std::move(stored.key);
  }
  if (auto key = env_text("TMDB_API_KEY"); key && !key->empty()) return *std::move(key);
  // Comes after the environment variable, so a slow keyring does no harm when the variable has a
  // key. Otherwise the user learns of the timeout and is not told that no key was configured.
  if (stored.keyring_timeout)
    return provider_failure(ProviderError::other(*stored.keyring_timeout));
  return provider_failure(missing_key_error());
}

// Settles host, language and region. Settings come first and the environment fills what they leave
// unset; the host is taken from the settings alone.
TmdbLocale TmdbProvider::resolve_locale() const {
  TmdbLocale locale{network::tmdb_primary_api_host(), std::nullopt, std::nullopt};
  if (auto s = sources_.settings ? sources_.settings() : std::nullopt) {
    // The setting does not become the host itself. It merely selects between two known hosts, and
    // text that does not select the alternate one keeps the primary.
    if (s->tmdb_api_base && network::selects_alternate_tmdb_host(*s->tmdb_api_base)) {
      locale.host = network::tmdb_alternate_api_host();
    }
    // A blank setting counts as unset, so the environment variable is still consulted below.
    if (s->tmdb_language) locale.language = option_from_string(*s->tmdb_language);
    if (s->tmdb_region) {
      if (auto region = option_from_string(*s->tmdb_region)) locale.region = upper_ascii(*region);
    }
  }
  if (!locale.language) {
    if (auto env = env_text("TMDB_LANGUAGE")) locale.language = option_from_string(*env);
  }
  if (!locale.region) {
    if (auto env = env_text("TMDB_REGION")) {
      if (auto region = option_from_string(*env)) locale.region = upper_ascii(*region);
    }
  }
  return locale;
}

bool TmdbProvider::matches_query(const DetectedQuery& query) const {
  // Untyped queries are left out here although search accepts them, so TMDB answers those when
  // asked directly but does not claim them as its own.
  return std::holds_alternative<plugin_api::MovieQuery>(query.value) ||
         std::holds_alternative<plugin_api::TvQuery>(query.value);
}

std::vector<std::string> TmdbProvider::supported_kinds() const { return {"movie", "tv_episode"}; }

std::vector<ExternalIdKind> TmdbProvider::supported_external_ids() const {
  return {ExternalIdKind::Tmdb, ExternalIdKind::Imdb};
}

ProviderResult<std::vector<Candidate>> TmdbProvider::search(const DetectedQuery& query) const {
  // Comes before the kind of query is looked at, so without a key each search fails with the key
  // error and sends no request.
  const auto key = api_key_or_error();
  if (!key) return provider_failure(key.error());
  const TmdbLocale locale = resolve_locale();
  const Context ctx{*fetcher_, *key, locale};
  if (const auto* movie = std::get_if<plugin_api::MovieQuery>(&query.value)) {
    return search_movie(ctx, movie->title, movie->year);
  }
  if (const auto* untyped = std::get_if<plugin_api::UntypedQuery>(&query.value)) {
    // Plain text is tried as a film title without a year. For it an empty result becomes a
    // not-found error, while a typed movie query above returns the empty list.
    auto found = search_movie(ctx, untyped->query, std::nullopt);
    if (found && found->empty()) {
      return provider_failure(ProviderError::not_found("no TMDB movie results for " +
                                                       text::debug_quote(untyped->query)));
    }
    return found;
  }
  if (const auto* tv = std::get_if<plugin_api::TvQuery>(&query.value)) {
    return search_tv_episode(ctx, tv->show, tv->season, tv->episode);
  }
  // The other kinds have returned above. std::get throws if the query holds something else, so a
  // new kind of query needs its own branch before this line.
  const auto& custom = std::get<plugin_api::CustomQuery>(query.value);
  return provider_failure(ProviderError::not_found(
      fmt::format("TMDB does not resolve plugin kind `{}`", custom.kind_id)));
}

ProviderResult<Candidate> TmdbProvider::lookup_by_id(const IdLookupRequest& request) const {
  const auto key = api_key_or_error();
  if (!key) return provider_failure(key.error());
  const TmdbLocale locale = resolve_locale();
  const Context ctx{*fetcher_, *key, locale};
  // The kinds and ids TMDB does not serve are refused before a request is made.
  if (request.target_kind.is_custom()) {
    return provider_failure(ProviderError::wrong_media_kind(
        fmt::format("TMDB does not serve kind `{}`", request.target_kind.kind_id())));
  }
  if (request.id_kind == ExternalIdKind::Tvdb) {
    return provider_failure(
        ProviderError::unsupported_id_kind("TMDB provider does not support TVDB id lookup"));
  }
  // With TVDB refused above, an id that is not TMDB's is taken to be an IMDb id. A new id kind
  // would therefore have to be refused or handled before this line.
  const bool tmdb_id = request.id_kind == ExternalIdKind::Tmdb;
  if (request.target_kind.kind() == MediaKind::Kind::Movie) {
    return tmdb_id ? lookup_movie_by_tmdb_id(ctx, request.id)
                   : lookup_movie_by_imdb_id(ctx, request.id);
  }
  // The query is passed whole and unchecked, because an IMDb id may name an episode directly and
  // then needs no season or episode from it.
  if (!tmdb_id) return lookup_tv_episode_by_imdb_id(ctx, request.id, request.detected_query);
  const plugin_api::TvQuery* tv = tv_query(request.detected_query);
  // A TMDB id here names a show, so the season and episode have to come from the query, and their
  // absence is reported before a request is sent.
  if (tv == nullptr) return provider_failure(missing_episode_context());
  return lookup_tv_episode_by_show_tmdb_id(ctx, request.id, tv->season, tv->episode);
}

ProviderResult<Candidate> TmdbProvider::enrich(Candidate candidate) const {
  const auto key = resolve_api_key();
  // Enrichment is optional, so a missing key gives back the candidate as it is, where search and
  // lookup report an error.
  if (!key) return candidate;
  const TmdbLocale locale = resolve_locale();
  const Context ctx{*fetcher_, *key, locale};
  switch (candidate.media_kind.kind()) {
    case MediaKind::Kind::Movie:
      return enrich_movie(ctx, std::move(candidate));
    case MediaKind::Kind::TvEpisode:
      return enrich_tv_episode(ctx, std::move(candidate));
    case MediaKind::Kind::Custom:
      break;
  }
  return candidate;
}

bool TmdbProvider::accepts_image_url(std::string_view url) const {
  // Accepts the image origin that image_url builds its addresses on, read from the current
  // endpoints at the time of the call.
  return urls::on_image_origin(url, {endpoints::current().tmdb_images});
}

plugin_api::naming::NamingPlan TmdbProvider::naming_template(
    const std::filesystem::path& out_root, const std::vector<std::string>& src_paths,
    const Candidate& candidate) const {
  if (candidate.media_kind.kind() == MediaKind::Kind::TvEpisode) {
    return naming::tv_template(out_root, src_paths, candidate);
  }
  if (candidate.media_kind.is_custom()) {
    // Callers route only movie and TV-episode candidates here; lay a stray
    // one out as a movie rather than leave its files without a plan.
    LOG_WARN("TMDB naming_template reached for Custom kind `{}`", candidate.media_kind.kind_id());
  }
  return naming::movie_template(out_root, src_paths, candidate);
}

}  // namespace quillery::providers::tmdb
