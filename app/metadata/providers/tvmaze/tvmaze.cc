/*
 * Finds TVMaze entries for a detected TV episode and maps them to Candidates. A search first asks
 * for shows by name, then asks each of the leading hits for the wanted season and episode, and
 * merges show and episode into one Candidate. Both requests go through http_json, which turns HTTP
 * statuses into provider errors and decodes the body into the records described by the read_into
 * overloads. The error kind steers the search: NotFound skips one show, while another kind ends
 * the whole search.
 */
#include "app/metadata/providers/tvmaze/tvmaze.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/net/endpoints/endpoints.h"
#include "app/metadata/providers/fields/fields.h"
#include "app/metadata/providers/naming/naming.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace quillery::providers::tvmaze {

using plugin_api::provider_failure;

namespace {

constexpr auto kDefaulted = json::Presence::Defaulted;

// The scan resumes after the inserted text, so a replacement is never rescanned and a match formed
// across the join is missed; strip_html_summary repeats its passes for that reason. The pattern
// must not be empty, or the loop would match forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// "original", else "medium"; a blank pick gives none without trying the other.
std::optional<std::string> image_pick(const std::optional<TvMazeImage>& image) {
  if (!image) return std::nullopt;
  // Both arms are fields of the same type, so the reference binds to the chosen one and no string
  // is copied until the return. The trim below only tests for blankness; the text is returned
  // untrimmed.
  const std::optional<std::string>& taken = image->original ? image->original : image->medium;
  if (!taken || text::trim(*taken).empty()) return std::nullopt;
  return taken;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

Status read_into(const json::Value& v, TvMazeImage& out) {
  // The reader is built once, on the first call, and shared by later ones; C++ makes that
  // initialisation thread-safe. The other overloads follow the same pattern.
  static const json::RecordReader<TvMazeImage> reader = [] {
    json::RecordReader<TvMazeImage> r("TvMazeImage");
    r.field("medium", &TvMazeImage::medium, kDefaulted)
        .field("original", &TvMazeImage::original, kDefaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, TvMazeName& out) {
  static const json::RecordReader<TvMazeName> reader = [] {
    json::RecordReader<TvMazeName> r("TvMazeName");
    r.field("name", &TvMazeName::name);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, TvMazeExternals& out) {
  static const json::RecordReader<TvMazeExternals> reader = [] {
    json::RecordReader<TvMazeExternals> r("TvMazeExternals");
    r.field("imdb", &TvMazeExternals::imdb, kDefaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, Show& out) {
  static const json::RecordReader<Show> reader = [] {
    json::RecordReader<Show> r("Show");
    // Registered without kDefaulted, unlike the other fields here: the id is needed to build the
    // episode URL and the candidate's id.
    r.field("id", &Show::id)
        .field("name", &Show::name, kDefaulted)
        .field("genres", &Show::genres, kDefaulted)
        .field("runtime", &Show::runtime, kDefaulted)
        .field("summary", &Show::summary, kDefaulted)
        .field("image", &Show::image, kDefaulted)
        .field("network", &Show::network, kDefaulted)
        .field("webChannel", &Show::web_channel, kDefaulted)
        .field("externals", &Show::externals, kDefaulted);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, SearchHit& out) {
  static const json::RecordReader<SearchHit> reader = [] {
    json::RecordReader<SearchHit> r("SearchHit");
    r.field("score", &SearchHit::score, kDefaulted).field("show", &SearchHit::show);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, Episode& out) {
  static const json::RecordReader<Episode> reader = [] {
    json::RecordReader<Episode> r("Episode");
    r.field("id", &Episode::id)
        .field("name", &Episode::name, kDefaulted)
        .field("season", &Episode::season, kDefaulted)
        .field("number", &Episode::number, kDefaulted)
        .field("airdate", &Episode::airdate, kDefaulted)
        .field("runtime", &Episode::runtime, kDefaulted)
        .field("summary", &Episode::summary, kDefaulted)
        .field("image", &Episode::image, kDefaulted);
    return r;
  }();
  return reader.read(v, out);
}

TvMazeService TvMazeService::configured() {
  const endpoints::Endpoints& e = endpoints::current();
  return TvMazeService{e.tvmaze_api, e.tvmaze_images};
}

// ---------------------------------------------------------------------------
// Requests

template <typename T>
ProviderResult<T> http_json(const HttpFetch& fetcher, const std::string& url) {
  auto answer = fetcher.get(url, {});
  if (!answer) return provider_failure(std::move(answer).error());
  const std::uint16_t status = answer->status;
  // 429 and 404 must be tested before the general range check, which would otherwise report them
  // as plain errors. TvMazeProvider::search depends on 404 arriving as NotFound.
  if (status == 429) {
    return provider_failure(
        ProviderError::rate_limited("TVMaze returned 429 \u2014 slow down or wait"));
  }
  if (status == 404) return provider_failure(ProviderError::not_found("TVMaze 404 " + url));
  if (status < 200 || status > 299) {
    return provider_failure(
        ProviderError::other(fmt::format("TVMaze returned {} for {}", status, url)));
  }
  return fields::decode_body<T>("TVMaze", answer->body);
}

// The template body lives in this source file, so other source files can link only to the types
// instantiated here. A new result type used elsewhere needs its own line.
template ProviderResult<std::vector<SearchHit>> http_json(const HttpFetch&, const std::string&);
template ProviderResult<Episode> http_json(const HttpFetch&, const std::string&);

ProviderResult<Episode> search_tv_episode(const HttpFetch& fetcher, const TvMazeService& service,
                                          std::uint32_t show_id, std::uint8_t season,
                                          std::uint8_t episode) {
  // fmt prints std::uint8_t as a number, not a character: show 82, season 1, episode 5 gives
  // "/shows/82/episodebynumber?season=1&number=5".
  return http_json<Episode>(fetcher, fmt::format("{}/shows/{}/episodebynumber?season={}&number={}",
                                                 service.api_base, show_id, season, episode));
}

// ---------------------------------------------------------------------------
// Mapping

std::optional<std::string> strip_html_summary(std::string_view summary) {
  std::string s(summary);
  // Removing a tag can join its neighbours into a new one ("<b<b>>" leaves
  // "<b>"), so the passes repeat until one changes nothing. Each replacement
  // shortens the text, so this ends.
  for (std::string before; before != s;) {
    before = s;
    replace_all(s, "<p>", "");
    // Closing paragraphs and breaks become newlines so that neighbouring text stays apart:
    // "<p>One</p><p>Two</p>" becomes "One", newline, "Two", newline before the final trim.
    replace_all(s, "</p>", "\n");
    replace_all(s, "<br>", "\n");
    replace_all(s, "<br/>", "\n");
    replace_all(s, "<br />", "\n");
    for (std::string_view tag : {"<b>", "</b>", "<i>", "</i>"}) replace_all(s, tag, "");
  }
  // The trimmed view points into the local string, so it has to be copied into a new string before
  // returning.
  const std::string_view trimmed = text::trim(s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> option_from_string(std::string text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Candidate candidate_from_show_episode(SearchHit hit, Episode episode, std::uint8_t season,
                                      std::uint8_t number) {
  Show& show = hit.show;
  Candidate c;
  // Built from the requested numbers, not those in the episode record. Show 82, episode 4952,
  // season 1, number 5 gives "tvmaze:show:82:episode:4952:S01E05".
  c.id = fmt::format("tvmaze:show:{}:episode:{}:S{:02}E{:02}", show.id, episode.id, season, number);
  c.provider_id = "tvmaze";
  c.provider_name = "TVMaze";
  c.external_id = fmt::format("tvmaze:episode:{}", episode.id);
  c.episode_title = option_from_string(episode.name);
  c.title = c.episode_title.value_or(fmt::format("S{:02}E{:02}", season, number));
  c.premiered = episode.airdate.value_or("");
  // The episode's own runtime wins whenever it is present, even if it is 0; with neither present
  // the candidate gets an empty string.
  const std::optional<std::uint32_t> runtime = episode.runtime ? episode.runtime : show.runtime;
  c.runtime = runtime ? std::to_string(*runtime) : "";
  if (show.network) {
    c.studio = show.network->name;
  } else if (show.web_channel) {
    c.studio = show.web_channel->name;
  }
  // Moves the genres out of the hit, which this function owns by value; show.genres must not be
  // read after this.
  c.tags = std::move(show.genres);
  const std::optional<std::string> episode_image = image_pick(episode.image);
  const std::optional<std::string> show_image = image_pick(show.image);
  // The cover prefers the episode image and the poster the show image, each falling back to the
  // other. With neither, the cover is empty and the poster is unset.
  c.cover_url = episode_image ? *episode_image : show_image.value_or("");
  c.poster_url = show_image ? show_image : episode_image;
  // std::clamp keeps a NaN score, which the candidate writer turns into 0.
  c.confidence = std::clamp(hit.score, 0.0f, 1.0f);
  // Depends only on the episode id, so an episode keeps its hue between searches: id 5 gives 685 %
  // 360 = 325.
  c.poster_hue = (episode.id * 137u) % 360u;
  c.media_kind = plugin_api::MediaKind::tv_episode();
  if (episode.summary) c.plot = strip_html_summary(*episode.summary);
  // Tests the stripped plot, not the raw summary, so an episode summary of bare tags such as
  // "<p></p>" also falls back to the show's.
  if (!c.plot && show.summary) c.plot = strip_html_summary(*show.summary);
  if (episode.airdate) c.year = fields::leading_year(*episode.airdate);
  // A 0 in the record yields to the requested number, while a larger recorded number wins. The
  // season and episode here can therefore differ from those in the id.
  c.season = std::max(season, episode.season);
  c.episode = std::max(number, episode.number);
  c.show_title = option_from_string(show.name);
  if (show.externals.imdb && !text::trim(*show.externals.imdb).empty()) {
    c.show_imdb_id = show.externals.imdb;
  }
  return c;
}

// ---------------------------------------------------------------------------
// The provider

TvMazeProvider::TvMazeProvider(SharedHttpFetch fetcher, TvMazeService service)
    : ServiceProvider(std::move(fetcher), std::move(service)) {}

bool TvMazeProvider::matches_query(const DetectedQuery& query) const {
  return std::holds_alternative<DetectedQuery::Tv>(query.value);
}

ProviderResult<std::vector<Candidate>> TvMazeProvider::search(const DetectedQuery& query) const {
  // Repeats the test in matches_query, so a call with another kind of query gets NotFound instead
  // of a null dereference.
  const auto* tv = std::get_if<DetectedQuery::Tv>(&query.value);
  if (tv == nullptr) {
    return provider_failure(ProviderError::not_found("TVMaze only resolves detected TV episodes"));
  }
  auto hits = http_json<std::vector<SearchHit>>(
      *fetcher_, service_.api_base + "/search/shows?q=" + url::percent_encode_component(tv->show));
  if (!hits) return provider_failure(std::move(hits).error());
  if (hits->empty()) {
    return provider_failure(ProviderError::not_found(
        fmt::format("TVMaze found no shows matching {}", text::debug_quote(tv->show))));
  }
  // Each hit costs one more request, so this caps a search at eleven. The first ten are kept in
  // the order the response gave them.
  if (hits->size() > 10) hits->resize(10);
  std::vector<Candidate> out;
  for (SearchHit& hit : *hits) {
    auto episode = search_tv_episode(*fetcher_, service_, hit.show.id, tv->season, tv->episode);
    if (!episode) {
      // NotFound only means that this show lacks the episode, so the next one is tried. Another
      // error, such as a 429, ends the search and drops the candidates gathered so far.
      if (episode.error().kind == ProviderError::Kind::NotFound) continue;
      return provider_failure(std::move(episode).error());
    }
    out.push_back(
        candidate_from_show_episode(std::move(hit), std::move(*episode), tv->season, tv->episode));
  }
  // Shows were found but each lookup ended in NotFound; the message differs from the one for an
  // unknown show name, so the two cases can be told apart.
  if (out.empty()) {
    return provider_failure(ProviderError::not_found(
        fmt::format("TVMaze found shows matching {} but none with S{:02}E{:02}",
                    text::debug_quote(tv->show), tv->season, tv->episode)));
  }
  return out;
}

plugin_api::naming::NamingPlan TvMazeProvider::naming_template(
    const std::filesystem::path& out_root, const std::vector<std::string>& src_paths,
    const Candidate& candidate) const {
  return naming::tv_template(out_root, src_paths, candidate);
}

}  // namespace quillery::providers::tvmaze
