/*
 * Turns OMDb's JSON answers into movie candidates and its failures into typed provider errors. A
 * search or lookup resolves the API key, builds one URL, and hands it to http_json, which maps the
 * HTTP status and decodes the body; the mapping functions then clean the raw texts into a
 * Candidate. OMDb reports failure in two layers, by HTTP status and by a "Response" of "False" in
 * a 200 body, so the request helpers check both, in that order, before they map anything. enrich
 * reuses the lookup by id but treats most failures as "nothing to add". Nothing is remembered
 * between calls except the JSON record readers, which are built once.
 */
#include "app/metadata/providers/omdb/omdb.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/metadata/providers/fields/fields.h"
#include "app/metadata/providers/naming/naming.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/urls/urls.h"
#include "base/text/case.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::providers::omdb {

using plugin_api::MediaKind;
using plugin_api::provider_failure;

namespace {

using text::ascii_lower;
constexpr auto equals_ascii_ci = text::ascii_iequals;

// The error for the case where neither the stored key nor the environment gives a usable one. The
// tests compare the whole text, marker included.
ProviderError key_missing() {
  return ProviderError::forbidden(fmt::format(
      "OMDb API key not configured \u2014 please configure it in Settings, or set OMDB_API_KEY "
      "env var (dev). Hint marker: {}",
      kKeyMissingMarker));
}

// A 32-bit float read the way the service's numbers are written: decimal
// only (hexadecimal forms are not numbers here), one optional leading "+",
// and always with a full stop for the decimal point, whatever the process
// locale says (the window toolkit sets the locale from the environment).
// NaN, the infinities and values beyond the float range are not ratings.
std::optional<float> parse_f32(std::string_view text) {
  // std::from_chars does not accept a leading "+", so it is taken off by hand. What is left must
  // not begin with "-", or "+-1" would be read as -1.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float value = 0;
  const char* end = text.data() + text.size();
  // The whole text must be used up: "0x5" stops after the "0" and "6,1" at the comma, so both are
  // refused. "1e99" comes back as out of range. "nan" and "inf" do parse, hence the isfinite test;
  // a NaN would pass through std::clamp unchanged and end up as the confidence.
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Maps a rating out of ten to 0..1, reading just the part before a slash: "8.5/10" is cut to "8.5"
// and gives 0.85. Without a slash, find returns npos and substr keeps the whole text. Values off
// the scale are clamped ("12" gives 1, "-3" gives 0), and an unreadable rating such as "N/A" gives
// 0.75.
float rating_confidence(std::string_view rating) {
  const std::string_view first = text::trim(rating.substr(0, rating.find('/')));
  auto value = parse_f32(first);
  if (!value) return 0.75f;
  return std::clamp(*value / 10.0f, 0.0f, 1.0f);
}

// The part that a search hit and a detail record have in common. Both callers move the title out
// of the record whose imdb_id and poster they pass by reference; these are separate members, so
// the move leaves them intact.
Candidate base_candidate(const std::string& imdb_id, std::string title, const std::string& poster,
                         const OmdbService& service) {
  Candidate c;
  c.id = "omdb:movie:" + imdb_id;
  c.provider_id = "omdb";
  c.provider_name = "OMDb";
  c.external_id = "imdb:" + imdb_id;
  c.title = std::move(title);
  c.poster_url = clean_url(poster, service);
  c.poster_hue = poster_hue(imdb_id);
  c.media_kind = MediaKind::movie();
  c.imdb_id = imdb_id;
  return c;
}

// Whitespace alone counts as blank, so enrich neither looks up such an id nor keeps such a text.
bool blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

// ---------------------------------------------------------------------------
// Records

Status read_into(const json::Value& v, OmdbSearchHit& out) {
  // Built on the first call and reused afterwards; C++ guarantees that a function-local static is
  // initialised once even when several threads arrive together.
  static const json::RecordReader<OmdbSearchHit> reader = [] {
    json::RecordReader<OmdbSearchHit> r("OmdbSearchHit");
    r.field("Title", &OmdbSearchHit::title, json::Presence::Defaulted)
        .field("Year", &OmdbSearchHit::year, json::Presence::Defaulted)
        .field("imdbID", &OmdbSearchHit::imdb_id, json::Presence::Defaulted)
        .field("Type", &OmdbSearchHit::type, json::Presence::Defaulted)
        .field("Poster", &OmdbSearchHit::poster, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, OmdbSearchResponse& out) {
  static const json::RecordReader<OmdbSearchResponse> reader = [] {
    json::RecordReader<OmdbSearchResponse> r("OmdbSearchResponse");
    // A refused search has an "Error" and no "Search" array. With the fields defaulted it still
    // decodes, so search_movie gets to see "Response" and can report the service's own text.
    r.field("Search", &OmdbSearchResponse::search, json::Presence::Defaulted)
        .field("Response", &OmdbSearchResponse::response, json::Presence::Defaulted)
        .field("Error", &OmdbSearchResponse::error, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, OmdbMovieDetail& out) {
  static const json::RecordReader<OmdbMovieDetail> reader = [] {
    json::RecordReader<OmdbMovieDetail> r("OmdbMovieDetail");
    // "Type" is optional like the rest, and lookup_movie_by_imdb relies on its absence arriving as
    // an empty string.
    const auto d = json::Presence::Defaulted;
    r.field("Title", &OmdbMovieDetail::title, d)
        .field("Year", &OmdbMovieDetail::year, d)
        .field("Rated", &OmdbMovieDetail::rated, d)
        .field("Released", &OmdbMovieDetail::released, d)
        .field("Runtime", &OmdbMovieDetail::runtime, d)
        .field("Genre", &OmdbMovieDetail::genre, d)
        .field("Director", &OmdbMovieDetail::director, d)
        .field("Actors", &OmdbMovieDetail::actors, d)
        .field("Plot", &OmdbMovieDetail::plot, d)
        .field("Poster", &OmdbMovieDetail::poster, d)
        .field("imdbRating", &OmdbMovieDetail::imdb_rating, d)
        .field("imdbID", &OmdbMovieDetail::imdb_id, d)
        .field("Response", &OmdbMovieDetail::response, d)
        .field("Type", &OmdbMovieDetail::type, d)
        .field("Error", &OmdbMovieDetail::error, d);
    return r;
  }();
  return reader.read(v, out);
}

OmdbService OmdbService::configured() {
  const endpoints::Endpoints& e = endpoints::current();
  // The slash is added here because the request builders append "?apikey=" directly to api_base.
  OmdbService service{e.omdb_api + "/", e.omdb_posters};
  // Older OMDb records still point their posters at these two hosts.
  service.other_image_origins = {"https://ia.media-imdb.com",
                                 "https://images-na.ssl-images-amazon.com"};
  return service;
}

// ---------------------------------------------------------------------------
// Text rules

std::optional<std::string> clean_text(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty() || equals_ascii_ci(t, "N/A")) return std::nullopt;
  return std::string(t);
}

// A poster on another host is dropped without an error: the candidate is still good, it just has
// no picture.
std::optional<std::string> clean_url(std::string_view text, const OmdbService& service) {
  auto cleaned = clean_text(text);
  if (!cleaned || !urls::on_image_origin(*cleaned, service.image_origins())) return std::nullopt;
  return cleaned;
}

// Empty pieces and "N/A" vanish, so "Al Pacino, N/A," gives one name. An empty text runs the loop
// once and gives an empty list.
std::vector<std::string> split_csv(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto cleaned = clean_text(piece)) out.push_back(std::move(*cleaned));
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals text.size(). Both find and substr accept that position,
    // and the resulting empty piece is discarded.
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> release_date(std::string_view released) {
  auto cleaned = clean_text(released);
  if (!cleaned) return std::nullopt;
  // The words are views into cleaned, which therefore has to stay alive until the date has been
  // formatted.
  const std::vector<std::string_view> words = text::split_white_space(*cleaned);
  if (words.size() != 3) return std::nullopt;
  auto day = fields::parse_unsigned(words[0], 255);
  if (!day) return std::nullopt;
  // Names are matched with their case, so "jul" is refused. The position gives the number: "Jul"
  // is at index 6, plus one is 7, padded to "07".
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month = std::find(kMonths.begin(), kMonths.end(), words[1]);
  if (month == kMonths.end()) return std::nullopt;
  return fmt::format("{}-{:02}-{:02}", words[2], (month - kMonths.begin()) + 1, *day);
}

std::optional<std::string> runtime_minutes(std::string_view runtime) {
  std::string_view t = text::trim(runtime);
  // The text is already trimmed, so a bare " min" has become "min", keeps its letters and fails to
  // parse. Going through a number also normalises the digits: "090 min" gives "90". A count above
  // 65535 gives none.
  if (t.size() >= 4 && t.substr(t.size() - 4) == " min") t.remove_suffix(4);
  auto minutes = fields::parse_unsigned(t, 0xFFFF);
  if (!minutes) return std::nullopt;
  return std::to_string(*minutes);
}

std::optional<std::uint16_t> year_of(std::string_view text) {
  return fields::leading_year(text::trim(text));
}

std::uint32_t poster_hue(std::string_view imdb_id) {
  std::uint32_t value = 0;
  // The arithmetic is unsigned, so a long id wraps modulo 2^32 instead of overflowing. "tt" gives
  // 116 * 31 + 116 = 3712, and 3712 % 360 = 112. The same id gives the same hue in a search hit
  // and in its detail record.
  for (unsigned char byte : imdb_id) value = value * 31u + byte;
  return value % 360u;
}

// ---------------------------------------------------------------------------
// Mapping

Candidate search_hit_to_candidate(OmdbSearchHit hit, const OmdbService& service) {
  Candidate c = base_candidate(hit.imdb_id, std::move(hit.title), hit.poster, service);
  c.year = year_of(hit.year);
  // A hit carries no rating, so its confidence is a fixed value, a little below the 0.75 of an
  // unrated detail record. enrich replaces it once the record has been fetched.
  c.confidence = 0.72f;
  return c;
}

Candidate detail_to_candidate(OmdbMovieDetail detail, const OmdbService& service) {
  Candidate c = base_candidate(detail.imdb_id, std::move(detail.title), detail.poster, service);
  // premiered, runtime and director are plain strings, so "no value" is stored as "". plot and
  // mpaa_rating are optional and stay unset. enrich tests for gaps in the same two ways.
  c.premiered = release_date(detail.released).value_or("");
  c.runtime = runtime_minutes(detail.runtime).value_or("");
  c.director = clean_text(detail.director).value_or("");
  c.actors = split_csv(detail.actors);
  c.tags = split_csv(detail.genre);
  c.plot = clean_text(detail.plot);
  c.mpaa_rating = clean_text(detail.rated);
  c.year = year_of(detail.year);
  // Helps when the release text starts with the year: "2010-07-16" gives 2010, while "16 Jul 2010"
  // has no leading year and leaves it unset.
  if (!c.year) c.year = year_of(detail.released);
  c.confidence = rating_confidence(detail.imdb_rating);
  return c;
}

// ---------------------------------------------------------------------------
// Requests

template <typename T>
ProviderResult<T> http_json(const HttpFetch& fetcher, const std::string& url) {
  auto answer = fetcher.get(url, {});
  if (!answer) return provider_failure(std::move(answer).error());
  const std::uint16_t status = answer->status;
  // The body is read before the key is blamed, because the request limit arrives with the same
  // status. Otherwise an unreadable or unrelated body falls through to the key message.
  if (status == 401 || status == 403) {
    if (auto limit = request_limit_text(answer->body)) {
      return provider_failure(ProviderError::rate_limited(std::move(*limit)));
    }
    return provider_failure(ProviderError::forbidden(
        fmt::format("OMDb returned HTTP {} \u2014 check your API key. Hint marker: {}", status,
                    kKeyInvalidMarker)));
  }
  if (status == 429) {
    return provider_failure(
        ProviderError::rate_limited("OMDb returned 429 \u2014 rate limited; try again later."));
  }
  // Redirects land here as well as server errors. The special statuses have to be handled above,
  // or they would turn into this general error and enrich would swallow them.
  if (status < 200 || status > 299) {
    return provider_failure(ProviderError::other(fmt::format("OMDb returned HTTP {}", status)));
  }
  // A 2xx answer that decodes can still be a refusal, so callers must look at the record's
  // response field next.
  return fields::decode_body<T>("OMDb", answer->body);
}

// The template is defined in this source file and merely declared in the header, so each record
// type used from another source file needs an instantiation here to link.
template ProviderResult<OmdbSearchResponse> http_json(const HttpFetch&, const std::string&);
template ProviderResult<OmdbMovieDetail> http_json(const HttpFetch&, const std::string&);

std::optional<std::string> request_limit_text(std::string_view body) {
  auto parsed = json::parse(text::lossy_utf8(body));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto error = parsed->find("Error");
  if (error == parsed->end() || !error->is_string()) return std::nullopt;
  std::string message = error->get<std::string>();
  // The lower-case copy serves the comparison; the message is returned in the service's own
  // spelling.
  if (ascii_lower(message).find("request limit") == std::string::npos) return std::nullopt;
  return message;
}

ProviderError omdb_error(const std::optional<std::string>& error) {
  const std::string message = error ? *error : std::string("OMDb returned no result");
  const std::string lower = ascii_lower(message);
  // The order matters: "invalid api key" also contains "api key", so the narrower test comes first
  // and adds the marker. A text that matches none of the tests, such as "Movie not found!",
  // becomes not_found, and so does a refusal without a text.
  if (lower.find("invalid api key") != std::string::npos) {
    return ProviderError::forbidden(fmt::format("{} Hint marker: {}", message, kKeyInvalidMarker));
  }
  if (lower.find("api key") != std::string::npos) return ProviderError::forbidden(message);
  if (lower.find("request limit") != std::string::npos || lower.find("rate") != std::string::npos) {
    return ProviderError::rate_limited(message);
  }
  return ProviderError::not_found(message);
}

ProviderResult<std::vector<Candidate>> search_movie(const HttpFetch& fetcher,
                                                    const OmdbService& service,
                                                    std::string_view key, std::string_view title,
                                                    std::optional<std::uint16_t> year) {
  std::string url =
      fmt::format("{}?apikey={}&s={}&type=movie&r=json", service.api_base,
                  url::percent_encode_component(key), url::percent_encode_component(title));
  if (year) url += fmt::format("&y={}", *year);
  auto response = http_json<OmdbSearchResponse>(fetcher, url);
  if (!response) return provider_failure(std::move(response).error());
  // A missing "Response" is an empty string and passes; the hits then decide the outcome.
  if (equals_ascii_ci(response->response, "False")) {
    return provider_failure(omdb_error(response->error));
  }
  std::vector<Candidate> out;
  for (OmdbSearchHit& hit : response->search) {
    // The limit counts kept hits, not answered ones. With series at positions 2, 5 and 8, the
    // tenth movie is the one at position 12.
    if (out.size() == 10) break;
    // The type is checked again although the request asks for movies. A hit without a type is
    // skipped here, whereas a lookup by id accepts a record without one.
    if (!equals_ascii_ci(hit.type, "movie")) continue;
    out.push_back(search_hit_to_candidate(std::move(hit), service));
  }
  // No hits is an error, so a successful search holds at least one candidate.
  if (out.empty()) {
    return provider_failure(ProviderError::not_found(
        fmt::format("OMDb found no movies matching {}", text::debug_quote(title))));
  }
  return out;
}

ProviderResult<Candidate> lookup_movie_by_imdb(const HttpFetch& fetcher, const OmdbService& service,
                                               std::string_view key, std::string_view id) {
  const std::string url =
      fmt::format("{}?apikey={}&i={}&type=movie&plot=short&r=json", service.api_base,
                  url::percent_encode_component(key), url::percent_encode_component(id));
  auto detail = http_json<OmdbMovieDetail>(fetcher, url);
  if (!detail) return provider_failure(std::move(detail).error());
  if (equals_ascii_ci(detail->response, "False"))
    return provider_failure(omdb_error(detail->error));
  // The service answers a lookup by id with whatever record the id names,
  // whatever type the request asked for: a series or an episode is no movie.
  if (!detail->type.empty() && !equals_ascii_ci(detail->type, "movie")) {
    return provider_failure(ProviderError::wrong_media_kind(
        fmt::format("IMDb id resolves to an OMDb {}, but the active tab is Movie", detail->type)));
  }
  // A record without a "Type" gets this far too and is taken as a movie.
  return detail_to_candidate(std::move(*detail), service);
}

// ---------------------------------------------------------------------------
// The provider

OmdbProvider::OmdbProvider(SharedHttpFetch fetcher, StoredKeyReader stored_key, OmdbService service)
    : ServiceProvider(std::move(fetcher), std::move(service)), stored_key_(std::move(stored_key)) {}

// Drops the reason why there is no key, which suits enrich, where a missing key is no failure.
std::optional<std::string> OmdbProvider::resolve_api_key() const {
  auto key = api_key_or_error();
  if (!key) return std::nullopt;
  return *std::move(key);
}

ProviderResult<std::string> OmdbProvider::api_key_or_error() const {
  // Declared outside the branch because its keyring_timeout is looked at again after the
  // environment has had its turn.
  secrets::StoredKeyRead stored;
  // Calling an empty std::function throws, so a provider built without a reader goes straight on
  // to the environment.
  if (stored_key_) {
    stored = stored_key_();
    if (stored.key) {
      const std::string_view trimmed = text::trim(*stored.key);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  // std::getenv returns null for an unset variable. The value is returned as a copy, since a later
  // setenv may invalidate the pointer.
  if (const char* env = std::getenv("OMDB_API_KEY"); env != nullptr && text::is_valid_utf8(env)) {
    const std::string_view trimmed = text::trim(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (stored.keyring_timeout)
    return provider_failure(ProviderError::other(*stored.keyring_timeout));
  return provider_failure(key_missing());
}

ProviderResult<std::vector<Candidate>> OmdbProvider::search(const DetectedQuery& query) const {
  // The key comes before the query kind, so a TV query without a key reports the missing key.
  // lookup_by_id does it the other way round.
  auto key = api_key_or_error();
  if (!key) return provider_failure(key.error());
  if (const auto* movie = std::get_if<DetectedQuery::Movie>(&query.value)) {
    return search_movie(*fetcher_, service_, *key, movie->title, movie->year);
  }
  if (const auto* untyped = std::get_if<DetectedQuery::Untyped>(&query.value)) {
    return search_movie(*fetcher_, service_, *key, untyped->query, std::nullopt);
  }
  if (std::holds_alternative<DetectedQuery::Tv>(query.value)) {
    return provider_failure(ProviderError::not_found("OMDb only resolves movie metadata"));
  }
  // std::get throws std::bad_variant_access for an alternative not handled above, so a new query
  // kind needs its own branch before this line.
  const auto& custom = std::get<DetectedQuery::Custom>(query.value);
  return provider_failure(ProviderError::not_found(
      fmt::format("OMDb does not resolve plugin kind `{}`", custom.kind_id)));
}

ProviderResult<Candidate> OmdbProvider::lookup_by_id(const IdLookupRequest& request) const {
  switch (request.target_kind.kind()) {
    case MediaKind::Kind::Custom:
      return provider_failure(ProviderError::wrong_media_kind(
          fmt::format("OMDb does not serve kind `{}`", request.target_kind.kind_id())));
    case MediaKind::Kind::TvEpisode:
      return provider_failure(
          ProviderError::wrong_media_kind("OMDb is registered as a movie provider only"));
    case MediaKind::Kind::Movie:
      break;
  }
  // Media kind and id kind are settled before the key is read, so an unsuitable request gets its
  // own error even when no key is configured.
  if (request.id_kind != plugin_api::ExternalIdKind::Imdb) {
    return provider_failure(
        ProviderError::unsupported_id_kind("OMDb only supports IMDb id lookup"));
  }
  auto key = api_key_or_error();
  if (!key) return provider_failure(key.error());
  return lookup_movie_by_imdb(*fetcher_, service_, *key, request.id);
}

ProviderResult<Candidate> OmdbProvider::enrich(Candidate candidate) const {
  // The order of the tests matters: imdb_id is known to be set before blank dereferences it.
  // Candidates that fail here go back unchanged and cost no request.
  if (candidate.media_kind != MediaKind::movie() || !candidate.imdb_id ||
      blank(*candidate.imdb_id)) {
    return candidate;
  }
  auto key = resolve_api_key();
  if (!key) return candidate;
  auto looked_up = lookup_movie_by_imdb(*fetcher_, service_, *key, *candidate.imdb_id);
  if (!looked_up) {
    // The kind is copied out before the error is moved. Rate limits and refused keys concern the
    // user and are returned; other failures, such as an id that names a series, give the candidate
    // back unchanged.
    const ProviderError::Kind kind = looked_up.error().kind;
    if (kind == ProviderError::Kind::RateLimited || kind == ProviderError::Kind::Forbidden) {
      return provider_failure(std::move(looked_up).error());
    }
    return candidate;
  }
  Candidate& source = *looked_up;
  // Moves a value across when the candidate's own text is blank, so what another provider already
  // found is kept.
  auto fill_text = [](std::string& target, std::string& from) {
    if (blank(target)) target = std::move(from);
  };
  fill_text(candidate.premiered, source.premiered);
  fill_text(candidate.runtime, source.runtime);
  fill_text(candidate.director, source.director);
  if (candidate.actors.empty()) candidate.actors = std::move(source.actors);
  if (candidate.tags.empty()) candidate.tags = std::move(source.tags);
  if (!candidate.poster_url) candidate.poster_url = std::move(source.poster_url);
  if (!candidate.plot) candidate.plot = std::move(source.plot);
  if (!candidate.mpaa_rating) candidate.mpaa_rating = std::move(source.mpaa_rating);
  if (!candidate.imdb_id) candidate.imdb_id = std::move(source.imdb_id);
  if (!candidate.year) candidate.year = source.year;
  // Unlike the fields above, this one is replaced even when set: a search hit's 0.72 becomes 0.83
  // for a rating of 8.3, or 0.75 without a rating.
  candidate.confidence = source.confidence;
  return candidate;
}

plugin_api::naming::NamingPlan OmdbProvider::naming_template(
    const std::filesystem::path& out_root, const std::vector<std::string>& src_paths,
    const Candidate& candidate) const {
  return naming::movie_template(out_root, src_paths, candidate);
}

}  // namespace quillery::providers::omdb
