/*
 * Runs the TMDB provider against local HTTP fakes and checks the candidates or errors it returns,
 * often together with the exact request targets it sent. The fixture points the process-wide
 * endpoints at two fakes and hands the provider callbacks that read the fixture's key and
 * settings, so a test changes those members and then makes a call. Fake answers are registered by
 * path, and registering a path again replaces its answer. Request logs grow until cleared, so the
 * order of calls and clears within a test matters. The last two suites need no fake server: one
 * covers the stored-key sources, the other the pure text and number helpers.
 */
#include "app/metadata/providers/tmdb/tmdb.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/net/endpoints/endpoints.h"
#include "tests/fake_services/fake_service.h"
#include "tests/support_http/test_server.h"

namespace quillery::providers::tmdb {
namespace {

using namespace std::chrono_literals;
using plugin_api::MediaKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Kind = ProviderError::Kind;
namespace qt = quillery::testing;

// A distinctive value, so that its absence from an error message shows the key was redacted.
constexpr const char* kKey = "k3y";

DetectedQuery movie(std::string title, std::uint16_t year) {
  return {plugin_api::MovieQuery{std::move(title), year}};
}
DetectedQuery tv(std::string show, std::uint8_t season, std::uint8_t episode) {
  return {plugin_api::TvQuery{std::move(show), season, episode}};
}
DetectedQuery untyped(std::string text) { return {plugin_api::UntypedQuery{std::move(text)}}; }
// The last field stays "movie" for TV and custom targets too, so the expectations below rest on
// `target` alone. Leaving `query` out gives a TV lookup no season or episode to work with.
IdLookupRequest by_id(ExternalIdKind kind, std::string id, MediaKind target,
                      std::optional<DetectedQuery> query = std::nullopt) {
  return {kind, std::move(id), std::move(target), std::move(query), "movie"};
}

// A TMDB fake (and a second one standing for the alternate host) with the
// endpoints pointed at them; the key and settings are what each test sets.
class TmdbTest : public ::testing::Test {
 protected:
  // The endpoints are global to the process, so the current set is saved before the override and
  // put back in TearDown. The environment variables are cleared as well, because a developer's own
  // key or language would otherwise change the URLs that the tests compare exactly.
  void SetUp() override {
    for (const char* name : {"TMDB_API_KEY", "TMDB_LANGUAGE", "TMDB_REGION"}) unsetenv(name);
    ASSERT_TRUE(fake_.start());
    ASSERT_TRUE(alt_.start());
    saved_ = endpoints::current();
    endpoints::Endpoints e = saved_;
    e.tmdb_api = fake_.base_url();
    // Both fakes run on this machine, so the alternate one is addressed as "localhost" and the
    // primary as 127.0.0.1. The differing names are what let a test choose between them through
    // tmdb_api_base.
    e.tmdb_api_alt = fmt::format("http://localhost:{}", alt_.port());
    e.tmdb_images = "https://images.test";
    endpoints::set_for_testing(e);
  }
  void TearDown() override {
    endpoints::set_for_testing(saved_);
    for (const char* name : {"TMDB_API_KEY", "TMDB_LANGUAGE", "TMDB_REGION"}) unsetenv(name);
  }

  // Builds a new provider on each call. The source callbacks capture the fixture and read `key_`
  // and `settings_` when an operation runs, so the provider must not outlive the test. The fetcher
  // is a bare HttpClientFetch without kRateLimits, which spares the multi-request tests the 250 ms
  // spacing and the 429 cases the 30 s pause.
  TmdbProvider provider() {
    auto fetch = http::HttpClientFetch::for_provider(nullptr, 5s);
    // EXPECT rather than ASSERT, since a fatal assertion returns void and does not compile in a
    // function that returns a value.
    EXPECT_TRUE(fetch);
    TmdbSources sources;
    sources.stored_key = [this] { return key_; };
    sources.settings = [this] { return settings_; };
    return TmdbProvider(*fetch, std::move(sources));
  }
  // The request targets that reached the primary fake.
  std::vector<std::string> seen() const { return fake_.requests(); }

  qt::FakeService fake_, alt_;
  // The defaults are a stored key and blank settings; nullopt stands for no stored key, or for
  // settings that cannot be read.
  std::optional<std::string> key_ = kKey;
  std::optional<settings::Settings> settings_ = settings::Settings{};
  endpoints::Endpoints saved_;
};

// Builds a search body with ids 1 to `count`. The two-digit padding keeps the years four
// characters long, as in 2001 for the first hit, which holds up to a count of 99.
std::string hits(int count) {
  std::string out = R"({"results":[)";
  for (int i = 1; i <= count; ++i) {
    out += fmt::format(R"({}{{"id":{},"title":"T{}","release_date":"20{:02}-01-01"}})",
                       i > 1 ? "," : "", i, i, i);
  }
  return out + "]}";
}

// Covers the search URL, the mapping of a hit with its fallbacks and clamps, and the cut to ten
// results.
TEST_F(TmdbTest, MovieSearchSendsOneRequestAndMapsAtMostTenHits) {
  // The inner space has to survive as %20, while the spaces around the region are trimmed before
  // it is upper-cased to DE.
  settings_->tmdb_language = "pt BR";
  settings_->tmdb_region = " de ";
  fake_.json("/3/search/movie", R"({"results":[
    {"id":603,"title":"The Matrix","overview":"  Neo.  ","release_date":"1999-03-31",
     "poster_path":"/p.jpg","backdrop_path":"/b.jpg","vote_average":8.2,"extra":1},
    {"id":550,"title":"No date","release_date":"","poster_path":"/only.jpg","vote_average":12},
    {"id":1,"title":"B\u0000a\u001bre\r","vote_average":-3}]})");
  auto found = provider().search(movie("The Matrix", 1999));
  ASSERT_TRUE(found) << found.error().message;
  // The comparison is exact, so it fixes the parameter order as well: key, query, adult flag,
  // year, then language and region.
  EXPECT_THAT(seen(), ElementsAre("/3/search/movie?api_key=k3y&query=The%20Matrix&include_adult="
                                  "false&year=1999&language=pt%20BR&region=DE"));
  ASSERT_EQ(found->size(), 3u);
  const Candidate& m = (*found)[0];
  EXPECT_EQ(m.id, "tmdb:movie:603");
  EXPECT_EQ(m.external_id, "tmdb:movie:603");
  EXPECT_EQ(m.provider_id, "tmdb");
  EXPECT_EQ(m.provider_name, "TMDB");
  EXPECT_EQ(m.title, "The Matrix");
  EXPECT_EQ(m.premiered, "1999-03-31");
  // The backdrop is preferred for the cover, while poster_url takes the poster path.
  EXPECT_EQ(m.cover_url, "https://images.test/t/p/original/b.jpg");
  EXPECT_EQ(m.poster_url, "https://images.test/t/p/original/p.jpg");
  EXPECT_EQ(m.plot, "Neo.");
  EXPECT_EQ(m.year, 1999);
  EXPECT_EQ(m.tmdb_id, 603u);
  EXPECT_FLOAT_EQ(m.confidence, 0.82f);
  // 603 × 2654435761 mod 2^32 is 2896929771, and that mod 360 is 51.
  EXPECT_EQ(m.poster_hue, 51u);
  EXPECT_EQ(m.media_kind, MediaKind::movie());
  // Search hits carry none of these details; `enrich` or a lookup by id fills them from the detail
  // record.
  EXPECT_TRUE(m.runtime.empty() && m.director.empty() && m.actors.empty());
  EXPECT_FALSE(m.mpaa_rating || m.imdb_id || m.show_title || m.season);

  const Candidate& no_date = (*found)[1];
  EXPECT_EQ(no_date.year, 1999);  // the query's year
  // Without a backdrop the cover falls back to the poster.
  EXPECT_EQ(no_date.cover_url, "https://images.test/t/p/original/only.jpg");
  // 12 / 10 is 1.2, clamped to 1; the -3 of the next hit gives -0.3, clamped to 0.
  EXPECT_FLOAT_EQ(no_date.confidence, 1.0f);
  EXPECT_EQ(no_date.poster_hue, 46u);
  EXPECT_FALSE(no_date.plot);
  const Candidate& bare = (*found)[2];
  // With no image at all the cover is an empty string, whereas poster_url is absent.
  EXPECT_EQ(bare.cover_url, "");
  EXPECT_FALSE(bare.poster_url);
  EXPECT_FLOAT_EQ(bare.confidence, 0.0f);
  EXPECT_EQ(bare.title, "Bare");  // the answer's control characters are dropped
  EXPECT_EQ(bare.poster_hue, 241u);

  // Of 25 hits the first ten are kept in the order the service gave them, so the last one has id
  // 10.
  fake_.json("/3/search/movie", hits(25));
  auto many = provider().search(movie("x", 0));
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 10u);
  EXPECT_EQ((*many)[9].id, "tmdb:movie:10");
  // A year of 0 is sent like any other instead of being dropped. The language set above is still
  // in force and supplies the "&" that follows.
  EXPECT_THAT(seen().back(), HasSubstr("&year=0&"));
}

// An empty result list is a success with no candidates for a movie query, but NotFound for free
// text, whose message quotes the typed text with its inner quotes escaped.
TEST_F(TmdbTest, EmptyResultsAreEmptyForMoviesAndNotFoundForFreeText) {
  fake_.json("/3/search/movie", R"({"results":[]})");
  auto movies = provider().search(movie("Nothing", 2001));
  ASSERT_TRUE(movies);
  EXPECT_TRUE(movies->empty());

  auto free_text = provider().search(untyped(" Say \"hi\" "));
  ASSERT_FALSE(free_text);
  EXPECT_EQ(free_text.error(),
            ProviderError::not_found(R"(no TMDB movie results for " Say \"hi\" ")"));
  // Not trimmed, percent-encoded, no year.
  EXPECT_EQ(seen().back(),
            "/3/search/movie?api_key=k3y&query=%20Say%20%22hi%22%20&include_adult=false");

  // The interface's lookup: the first candidate, or "no results".
  auto first = provider().lookup(movie("Nothing", 2001));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ProviderError::not_found("no results"));
}

// Follows one episode search over three shows: the first lacks the episode, the second is
// complete, and the third has gaps and a failing external-ids request.
TEST_F(TmdbTest, TvSearchTriesShowsInOrderAndSkipsThoseWithoutTheEpisode) {
  settings_->tmdb_language = "de";
  // The service writes null for dates it does not know, in a show and in an episode.
  fake_.json("/3/search/tv", R"({"results":[
    {"id":11,"name":"Other"},
    {"id":22,"name":"Show","backdrop_path":"/sb.jpg","poster_path":"/sp.jpg","vote_average":7.5},
    {"id":33,"name":"","poster_path":"/p33.jpg","first_air_date":null,"overview":null}]})");
  // The padded name separates two fields: `title` keeps the spaces and `episode_title` is trimmed.
  fake_.json("/3/tv/22/season/1/episode/2",
             R"({"id":1001,"name":" Pilot ","overview":"Ep.","air_date":"2010-07-16",
                 "runtime":44,"still_path":"/still.jpg","external_ids":{"imdb_id":"tt01"}})");
  fake_.json("/3/tv/22/external_ids", R"({"imdb_id":"tt22"})");
  fake_.json("/3/tv/33/season/1/episode/2",
             R"({"id":1002,"still_path":"/s2.jpg","air_date":null,"name":null})");
  fake_.json("/3/tv/33/external_ids", "{}", 500);

  auto found = provider().search(tv("My Show", 1, 2));
  ASSERT_TRUE(found) << found.error().message;
  // Requests go show by show: the episode, then that show's external ids. Show 11 has no such
  // episode and so costs one request, while 22 and 33 cost two each. The external-ids requests
  // carry no language.
  EXPECT_THAT(
      seen(),
      ElementsAre("/3/search/tv?api_key=k3y&query=My%20Show&include_adult=false&language=de",
                  "/3/tv/11/season/1/episode/2?api_key=k3y&append_to_response=external_ids"
                  "&language=de",
                  "/3/tv/22/season/1/episode/2?api_key=k3y&append_to_response=external_ids"
                  "&language=de",
                  "/3/tv/22/external_ids?api_key=k3y",
                  "/3/tv/33/season/1/episode/2?api_key=k3y&append_to_response=external_ids"
                  "&language=de",
                  "/3/tv/33/external_ids?api_key=k3y"));
  ASSERT_EQ(found->size(), 2u);
  const Candidate& e = (*found)[0];
  // The id is built from the show's id and the padded season and episode numbers, not from the
  // episode's own id 1001.
  EXPECT_EQ(e.id, "tmdb:tv:22:S01E02");
  EXPECT_EQ(e.title, " Pilot ");
  EXPECT_EQ(e.episode_title, "Pilot");
  EXPECT_EQ(e.show_title, "Show");
  EXPECT_EQ(e.premiered, "2010-07-16");
  EXPECT_EQ(e.runtime, "44");
  // The show's backdrop comes before the episode's still in the choice of cover.
  EXPECT_EQ(e.cover_url, "https://images.test/t/p/original/sb.jpg");
  EXPECT_EQ(e.poster_url, "https://images.test/t/p/original/sp.jpg");
  // The episode's IMDb id arrives appended to the episode record; the show's comes from the
  // separate external-ids request.
  EXPECT_EQ(e.imdb_id, "tt01");
  EXPECT_EQ(e.show_imdb_id, "tt22");
  // `tmdb_id` is the episode's id and `show_tmdb_id` the show's. TV enrichment builds its URLs
  // from the latter, so the two must not be swapped.
  EXPECT_EQ(e.tmdb_id, 1001u);
  EXPECT_EQ(e.show_tmdb_id, 22u);
  EXPECT_EQ(e.season, 1);
  EXPECT_EQ(e.episode, 2);
  EXPECT_EQ(e.year, 2010);
  EXPECT_FLOAT_EQ(e.confidence, 0.75f);  // the show's vote
  EXPECT_EQ(e.poster_hue, poster_hue(1001));
  EXPECT_EQ(e.media_kind, MediaKind::tv_episode());

  const Candidate& second = (*found)[1];
  EXPECT_EQ(second.show_title, "");  // present even when empty
  // Show 33 has no backdrop, so the still is used, ahead of the show's poster /p33.jpg.
  EXPECT_EQ(second.cover_url, "https://images.test/t/p/original/s2.jpg");  // the still
  EXPECT_FALSE(second.show_imdb_id);  // its external-ids request failed
  EXPECT_FALSE(second.episode_title);
  // A null air date becomes an empty string and leaves the year unset, since a TV query has no
  // year to fall back on.
  EXPECT_EQ(second.premiered, "");
  EXPECT_FALSE(second.year);
}

// Tells apart three outcomes: no show found, shows found but none with the episode, and a refusal
// that ends the search.
TEST_F(TmdbTest, TvSearchFailuresAndEmptyOutcomes) {
  fake_.json("/3/search/tv", R"({"results":[]})");
  auto none = provider().search(tv("Nope", 1, 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ProviderError::not_found(R"(TMDB found no shows matching "Nope")"));

  fake_.json("/3/search/tv", R"({"results":[{"id":1},{"id":2},{"id":3},{"id":4}]})");
  auto without = provider().search(tv("Show", 3, 14));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(),
            ProviderError::not_found(R"(TMDB found shows matching "Show" but none with S03E14)"));

  // The first two shows have the episode; the third answers 401: the whole
  // search fails and the fourth is never asked.
  fake_.json("/3/tv/1/season/3/episode/14", R"({"id":5})");
  fake_.json("/3/tv/2/season/3/episode/14", R"({"id":6})");
  fake_.json("/3/tv/3/season/3/episode/14", "{}", 401);
  // The search just above asked all four shows. Without this clear its request for show 4 would
  // still be in the log and fail the loop below.
  fake_.clear_requests();
  auto forbidden = provider().search(tv("Show", 3, 14));
  ASSERT_FALSE(forbidden);
  // A 401 fails the whole search, and the candidates already found for shows 1 and 2 are not
  // returned.
  EXPECT_EQ(forbidden.error(), ProviderError::forbidden("TMDB returned 401 — check API key"));
  for (const auto& target : seen()) EXPECT_THAT(target, Not(StartsWith("/3/tv/4/")));
}

// Checks how a status or an unusable body turns into an error kind and message, and that no
// message shows the key.
TEST_F(TmdbTest, StatusesAndBodiesMapToProviderErrors) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string message;
  };
  const std::string url = "/3/search/movie?api_key=REDACTED&query=x&include_adult=false&year=1";
  // At 313 characters it is longer than the body head an error quotes, so the cut can be observed
  // below.
  const std::string html = "<html>" + std::string(300, 'a') + "</html>";
  // An empty message means that only the kind is compared. The 304 case shows that a status which
  // is neither success nor failure is reported as Other as well.
  const std::vector<Case> cases = {
      {404, "{}", Kind::NotFound, "TMDB 404 " + fake_.base_url() + url},
      {401, "{}", Kind::Forbidden, "TMDB returned 401 — check API key"},
      {403, "{}", Kind::Forbidden, "TMDB returned 403 — check API key"},
      {429, "{}", Kind::RateLimited, "TMDB returned 429 — slow down or wait"},
      {500, "{}", Kind::Other, "TMDB returned 500 for " + fake_.base_url() + url},
      {304, "", Kind::Other, "TMDB returned 304 for " + fake_.base_url() + url},
      {200, html, Kind::ParseError, ""},
  };
  for (const Case& c : cases) {
    fake_.json("/3/search/movie", c.body, c.status);
    auto result = provider().search(movie("x", 1));
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().kind, c.kind) << c.status;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_THAT(result.error().message, Not(HasSubstr(kKey)));
  }
  fake_.json("/3/search/movie", html);
  auto parse = provider().search(movie("x", 1));
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().message, StartsWith("TMDB JSON: "));
  // The quoted head is 200 characters: the 6 of "<html>" and 194 of the 300 letters.
  EXPECT_THAT(parse.error().message,
              HasSubstr(" — body head: \"<html>" + std::string(194, 'a') + "\""));

  // Strict reading names the record that failed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"results":[{"title":"no id"}]})", "struct MovieSearchHit"},
      {R"({"results":[{"id":1,"title":7}]})", "struct MovieSearchHit"},
      {R"({"results":[{"id":-1}]})", "struct MovieSearchHit"},
      {R"({"results":{}})", "struct SearchMovieResponse"},
  };
  for (const auto& [body, record] : bad) {
    fake_.json("/3/search/movie", body);
    auto result = provider().search(movie("x", 1));
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind, Kind::ParseError) << body;
    EXPECT_THAT(result.error().message, HasSubstr(record)) << result.error().message;
  }
  // null is accepted where the record allows none.
  fake_.json("/3/search/movie", R"({"results":[{"id":1,"poster_path":null}]})");
  EXPECT_TRUE(provider().search(movie("x", 1)));
}

// Walks through the precedence of key, host, language and region. The steps build on each other,
// as environment variables and settings stay in place from one to the next.
TEST_F(TmdbTest, KeyAndLocaleResolution) {
  fake_.json("/3/search/movie", R"({"results":[]})");
  alt_.json("/3/search/movie", R"({"results":[]})");

  // No key anywhere: refused before any request, whatever the query.
  key_ = std::nullopt;
  // The key is checked before the kind of query, so a custom query gets the configure error here;
  // with a key it is refused for its kind instead.
  for (const DetectedQuery& q :
       {movie("x", 1), DetectedQuery{plugin_api::CustomQuery{"jav", {}}}}) {
    auto refused = provider().search(q);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), missing_key_error());
    EXPECT_THAT(refused.error().message, HasSubstr("Hint marker: configure"));
  }
  auto lookup = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "1", MediaKind::movie()));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), missing_key_error());
  EXPECT_TRUE(seen().empty());

  // The environment stands in; an empty stored key does not count.
  key_ = "";
  setenv("TMDB_API_KEY", "from-env", 1);
  EXPECT_EQ(provider().resolve_api_key(), "from-env");
  // A stored key of spaces is used as it is (and encoded in the URL); so is
  // a key with "&", which cannot add a parameter.
  key_ = "  ";
  ASSERT_TRUE(provider().search(movie("x", 1)));
  EXPECT_THAT(seen().back(), StartsWith("/3/search/movie?api_key=%20%20&query=x"));
  key_ = "a&query=evil";
  ASSERT_TRUE(provider().search(movie("x", 1)));
  EXPECT_THAT(seen().back(), StartsWith("/3/search/movie?api_key=a%26query%3Devil&query=x&"));

  // The alternate host, named with spaces around it; in upper case it is not it.
  key_ = kKey;
  // The name is trimmed and then compared with the alternate host case-sensitively. This one
  // therefore matches, while "LOCALHOST" below goes to the primary.
  settings_->tmdb_api_base = "  localhost ";
  settings_->tmdb_language = "  ";  // blank: the environment's language
  setenv("TMDB_LANGUAGE", " fr ", 1);
  setenv("TMDB_REGION", "be", 1);
  ASSERT_TRUE(provider().search(movie("x", 1)));
  ASSERT_EQ(alt_.requests().size(), 1u);
  EXPECT_EQ(alt_.requests()[0],
            "/3/search/movie?api_key=k3y&query=x&include_adult=false&year=1&language=fr&region=BE");
  settings_->tmdb_api_base = "LOCALHOST";
  // The primary's log already holds earlier requests, so the check counts one more there and none
  // more on the alternate.
  const std::size_t before = seen().size();
  ASSERT_TRUE(provider().search(movie("x", 1)));
  EXPECT_EQ(seen().size(), before + 1);
  EXPECT_EQ(alt_.requests().size(), 1u);

  // Unreadable settings: environment values, primary host.
  settings_ = std::nullopt;
  // Language and region still come from the variables set above, and the host is the primary
  // endpoint's name without its port.
  const TmdbLocale locale = provider().resolve_locale();
  EXPECT_EQ(locale.host, "127.0.0.1");
  EXPECT_EQ(locale.language, "fr");
  EXPECT_EQ(locale.region, "BE");
}

// Covers the movie detail record, and the second request that decides whether an unknown movie id
// belongs to a show.
TEST_F(TmdbTest, MovieLookupByTmdbIdAndTheTvProbe) {
  // The fixture holds near misses: a cast member and a director without a name, a job in lower
  // case, and an empty German certification ahead of "16". Lana, Keanu and Carrie are what
  // remains.
  fake_.json("/3/movie/603",
             R"({"id":603,"title":"The Matrix","overview":"Neo","release_date":"1999-03-31",
    "poster_path":"/p.jpg","runtime":136,"vote_average":8.2,
    "credits":{"cast":[{"name":"Keanu"},{"name":""},{"name":"Carrie"}],
               "crew":[{"name":"","job":"Director"},{"name":"lower","job":"director"},
                       {"name":"Lana","job":"Director"}]},
    "release_dates":{"results":[{"iso_3166_1":"DE","release_dates":[{"certification":""},{"certification":"16"}]},
                                {"iso_3166_1":"US","release_dates":[{"certification":"R"}]}]},
    "external_ids":{"imdb_id":"tt0133093"}})");
  auto found = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "603", MediaKind::movie()));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(seen(), ElementsAre("/3/movie/603?api_key=k3y&append_to_response=credits,release_"
                                  "dates,external_ids"));
  EXPECT_EQ(found->id, "tmdb:movie:603");
  EXPECT_EQ(found->runtime, "136");
  EXPECT_EQ(found->director, "Lana");
  EXPECT_THAT(found->actors, ElementsAre("Keanu", "Carrie"));
  EXPECT_EQ(found->mpaa_rating, "R");  // no region: US
  EXPECT_EQ(found->imdb_id, "tt0133093");
  EXPECT_EQ(found->cover_url, "https://images.test/t/p/original/p.jpg");
  EXPECT_EQ(found->year, 1999);
  EXPECT_EQ(found->plot, "Neo");

  // The region is upper-cased to match "DE"; its first entry is empty, so the next one, "16", is
  // taken.
  settings_->tmdb_region = "de";
  auto german = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "603", MediaKind::movie()));
  ASSERT_TRUE(german);
  EXPECT_EQ(german->mpaa_rating, "16");

  // A show id on the movie tab: the probe decides between the two answers.
  fake_.clear_requests();
  fake_.json("/3/tv/1399", R"({"id":1399})");
  auto show = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "1399", MediaKind::movie()));
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error(), ProviderError::wrong_media_kind(
                              "TMDB id 1399 is a TV show, but the active tab is Movie"));
  EXPECT_THAT(seen(), ElementsAre(StartsWith("/3/movie/1399?"), "/3/tv/1399?api_key=k3y"));
  // Only a probe that succeeds changes the answer. When it fails, even with a 429, the caller gets
  // the plain not-found error of the original lookup and not the probe's own.
  fake_.json("/3/tv/1399", "{}", 429);
  auto busy = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "1399", MediaKind::movie()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ProviderError::not_found("no TMDB movie with id 1399"));

  // Other failures are returned without a probe; a typed id is one path segment.
  fake_.clear_requests();
  fake_.json("/3/movie/7", "{}", 500);
  auto broken = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "7", MediaKind::movie()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Other);
  // Unencoded, the slashes and "?" would point the request at another path. As %2F and %3F they
  // stay inside one segment, while the error message shows the id as typed.
  auto odd = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "1/../x?y", MediaKind::movie()));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), ProviderError::not_found("no TMDB movie with id 1/../x?y"));
  // Id 7 appears once because a 500 starts no probe; the odd id appears twice, as the movie
  // request and then as the probe.
  EXPECT_THAT(seen(), ElementsAre(StartsWith("/3/movie/7?"),
                                  StartsWith("/3/movie/1%2F..%2Fx%3Fy?api_key=k3y&"),
                                  "/3/tv/1%2F..%2Fx%3Fy?api_key=k3y"));
}

TEST_F(TmdbTest, TypedIdsThatWouldLeaveTheirEndpointSendNothing) {
  // "." and ".." would be resolved away ("/3/movie/.." is the API root); an
  // empty id names no item. Every other text is encoded into one segment.
  fake_.clear_requests();
  for (const char* id : {"..", ".", ""}) {
    auto movie_tab = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, id, MediaKind::movie()));
    ASSERT_FALSE(movie_tab) << id;
    EXPECT_EQ(movie_tab.error(),
              ProviderError::not_found(fmt::format("no TMDB movie with id {}", id)));
    // The query supplies season and episode, so on the TV tab the refusal can only come from the
    // id. Both tabs give the same message.
    for (const MediaKind& tab : {MediaKind::movie(), MediaKind::tv_episode()}) {
      auto imdb = provider().lookup_by_id(by_id(ExternalIdKind::Imdb, id, tab, tv("S", 1, 2)));
      ASSERT_FALSE(imdb) << id;
      EXPECT_EQ(imdb.error(),
                ProviderError::not_found(fmt::format("no TMDB result for IMDb id {}", id)));
    }
  }
  EXPECT_THAT(seen(), ::testing::IsEmpty());
  // "..." and "%2e%2e" are ordinary segments.
  EXPECT_FALSE(provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "...", MediaKind::movie())));
  // The percent sign is itself encoded, giving %252e%252e, so the text cannot turn back into ".."
  // when the URL is resolved.
  EXPECT_FALSE(provider().lookup_by_id(by_id(ExternalIdKind::Imdb, "%2e%2e", MediaKind::movie())));
  EXPECT_THAT(seen(), ElementsAre(StartsWith("/3/movie/...?"), StartsWith("/3/tv/...?"),
                                  StartsWith("/3/find/%252e%252e?")));
}

// Covers a show's TMDB id combined with the season and episode of the detected query.
TEST_F(TmdbTest, TvLookupByShowId) {
  const auto tab = MediaKind::tv_episode();
  const DetectedQuery q = tv("Show", 2, 5);
  auto invalid = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "abc", tab, q));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), ProviderError::not_found("invalid TMDB id: abc"));
  // A show id has to parse as an unsigned 32-bit number: 4294967296 is 2^32, one too many, a lone
  // "+" has no digits, and neither a leading space nor a minus sign is accepted.
  for (const char* bad : {"", "+", "4294967296", " 7", "-7"}) {
    EXPECT_FALSE(provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, bad, tab, q))) << bad;
  }
  EXPECT_TRUE(seen().empty());
  // A movie query holds no season or episode, so the lookup is refused for lack of context even
  // though the id is valid.
  auto no_context = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "7", tab, movie("m", 1)));
  ASSERT_FALSE(no_context);
  EXPECT_EQ(no_context.error().kind, Kind::MissingEpisodeContext);

  fake_.json("/3/tv/7/season/2/episode/5", R"({"id":70,"name":"Ep","air_date":"2001-02-03",
      "credits":{"crew":[{"name":"Dee","job":"Director"}],"cast":[{"name":"A"}]},
      "external_ids":{"imdb_id":""}})");
  fake_.json("/3/tv/7", R"({"id":7,"name":"Seven","poster_path":"/7.jpg","vote_average":5})");
  fake_.json("/3/tv/7/external_ids", R"({"imdb_id":"tt7"})");
  // "+007" parses to 7, and the parsed number, not the typed text, goes into the URLs.
  auto found = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "+007", tab, q));
  ASSERT_TRUE(found) << found.error().message;
  // The log was not cleared in this test, so the exact list also proves that the refused lookups
  // above sent nothing. The episode is asked for first, then the show, then the show's external
  // ids.
  EXPECT_THAT(seen(), ElementsAre("/3/tv/7/season/2/episode/5?api_key=k3y&append_to_response="
                                  "external_ids,credits",
                                  "/3/tv/7?api_key=k3y", "/3/tv/7/external_ids?api_key=k3y"));
  EXPECT_EQ(found->id, "tmdb:tv:7:S02E05");
  EXPECT_EQ(found->director, "Dee");
  EXPECT_THAT(found->actors, ElementsAre("A"));
  EXPECT_EQ(found->show_imdb_id, "tt7");
  // An empty IMDb id in the record counts as none.
  EXPECT_FALSE(found->imdb_id);
  EXPECT_EQ(found->show_title, "Seven");
  // With neither backdrop nor still, the show's poster serves as the cover.
  EXPECT_EQ(found->cover_url, "https://images.test/t/p/original/7.jpg");
  EXPECT_FLOAT_EQ(found->confidence, 0.5f);

  // A movie id on the TV tab.
  fake_.json("/3/movie/8", R"({"id":8})");
  auto movie_id = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "8", tab, q));
  ASSERT_FALSE(movie_id);
  EXPECT_EQ(movie_id.error(), ProviderError::wrong_media_kind(
                                  "TMDB id 8 is a Movie, but the active tab is TV Episode"));
  auto missing = provider().lookup_by_id(by_id(ExternalIdKind::Tmdb, "9", tab, q));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ProviderError::not_found("no episode S02E05 for TMDB show 9"));
}

// An IMDb id is first resolved by the find endpoint; the TMDB id it returns then goes through the
// regular detail requests.
TEST_F(TmdbTest, LookupByImdbIdGoesThroughFind) {
  fake_.route({"/3/find/tt0133093", std::nullopt, 200, R"({"movie_results":[{"id":603}]})"});
  fake_.json("/3/movie/603", R"({"id":603,"title":"The Matrix"})");
  auto found =
      provider().lookup_by_id(by_id(ExternalIdKind::Imdb, "tt0133093", MediaKind::movie()));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->title, "The Matrix");
  EXPECT_THAT(seen(), ElementsAre("/3/find/tt0133093?api_key=k3y&external_source=imdb_id",
                                  StartsWith("/3/movie/603?api_key=k3y&append_to_response=")));

  struct Case {
    std::string find_body;
    MediaKind tab;
    std::optional<DetectedQuery> query;
    ProviderError expected;
  };
  // Each row pairs a find result with a tab that cannot use it. A show or movie on the other tab
  // is a wrong kind, but an episode on the movie tab is merely not found. A show on the TV tab
  // without a query lacks its episode numbers.
  const std::vector<Case> cases = {
      {R"({"tv_results":[{"id":1}]})", MediaKind::movie(), std::nullopt,
       ProviderError::wrong_media_kind(
           "IMDb id resolves to a TV show, but the active tab is Movie")},
      {R"({"tv_episode_results":[{"id":1,"show_id":2,"season_number":1,"episode_number":1}]})",
       MediaKind::movie(), std::nullopt,
       ProviderError::not_found("no TMDB result for IMDb id tt1")},
      {R"({"movie_results":[{"id":1}]})", MediaKind::tv_episode(), tv("s", 1, 1),
       ProviderError::wrong_media_kind(
           "IMDb id resolves to a Movie, but the active tab is TV Episode")},
      {R"({"tv_results":[{"id":1}]})", MediaKind::tv_episode(), std::nullopt,
       ProviderError::missing_episode_context(
           "TV episode lookup requires season/episode from detected query")},
      {"{}", MediaKind::tv_episode(), tv("s", 1, 1),
       ProviderError::not_found("no TMDB result for IMDb id tt1")},
  };
  for (const Case& c : cases) {
    fake_.json("/3/find/tt1", c.find_body);
    auto result = provider().lookup_by_id(by_id(ExternalIdKind::Imdb, "tt1", c.tab, c.query));
    ASSERT_FALSE(result) << c.find_body;
    EXPECT_EQ(result.error(), c.expected) << c.find_body;
  }

  // An episode's IMDb id: that episode's own numbers, not the query's.
  fake_.clear_requests();
  // Both lists are filled, and the episode result wins over show 5. Its own S04E12 is used
  // although the query says S01E01.
  fake_.json("/3/find/tt9",
             R"({"tv_episode_results":[{"id":91,"show_id":9,"season_number":4,"episode_number":12}],
                 "tv_results":[{"id":5}]})");
  fake_.json("/3/tv/9/season/4/episode/12", R"({"id":91,"name":"Twelve"})");
  fake_.json("/3/tv/9", R"({"id":9,"name":"Nine"})");
  auto episode = provider().lookup_by_id(
      by_id(ExternalIdKind::Imdb, "tt9", MediaKind::tv_episode(), tv("Nine", 1, 1)));
  ASSERT_TRUE(episode) << episode.error().message;
  EXPECT_EQ(episode->id, "tmdb:tv:9:S04E12");
  // Index 0 is the find request, because the log was cleared just before.
  EXPECT_EQ(seen()[1],
            "/3/tv/9/season/4/episode/12?api_key=k3y&append_to_response=external_ids,"
            "credits");

  // A show's IMDb id on the TV tab takes the query's numbers.
  fake_.json("/3/find/tt5", R"({"tv_results":[{"id":9}]})");
  auto show = provider().lookup_by_id(
      by_id(ExternalIdKind::Imdb, "tt5", MediaKind::tv_episode(), tv("Nine", 4, 12)));
  ASSERT_TRUE(show);
  EXPECT_EQ(show->id, "tmdb:tv:9:S04E12");

  auto tvdb = provider().lookup_by_id(by_id(ExternalIdKind::Tvdb, "1", MediaKind::movie()));
  ASSERT_FALSE(tvdb);
  EXPECT_EQ(tvdb.error(),
            ProviderError::unsupported_id_kind("TMDB provider does not support TVDB id lookup"));
  auto custom = provider().lookup_by_id(by_id(ExternalIdKind::Imdb, "1", MediaKind::custom("jav")));
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error(), ProviderError::wrong_media_kind("TMDB does not serve kind `jav`"));
}

// The smallest candidate that movie enrichment acts on. Its title shows that fields already set
// are left alone.
Candidate movie_candidate(std::uint32_t id) {
  Candidate c;
  c.media_kind = MediaKind::movie();
  c.tmdb_id = id;
  c.title = "Kept";
  return c;
}

// Checks that enrichment adds only what is missing, and which failures it reports rather than
// swallows.
TEST_F(TmdbTest, MovieEnrichmentFillsOnlyWhatIsMissing) {
  settings_->tmdb_region = "DE";
  std::string cast;
  // Twelve cast members, of whom number 1 has no name. Eleven remain, and the limit of ten drops
  // P11, so the list ends at P10.
  for (int i = 0; i < 12; ++i)
    cast +=
        fmt::format(R"({}{{"name":"{}"}})", i ? "," : "", i == 1 ? "" : "P" + std::to_string(i));
  // The doubled braces are fmt's escape for literal ones. The lower-case "de" entry must not match
  // region DE, and the empty certification in the real entry is skipped in favour of "PG-13".
  fake_.json("/3/movie/5", fmt::format(R"({{"runtime":96,
    "credits":{{"cast":[{}],"crew":[{{"name":"Z","job":"Director"}}]}},
    "release_dates":{{"results":[{{"iso_3166_1":"de","release_dates":[{{"certification":"X"}}]}},
                                {{"iso_3166_1":"DE","release_dates":[{{"certification":""}},{{"certification":"PG-13"}}]}}]}},
    "external_ids":{{"imdb_id":"tt5"}}}})",
                                       cast));

  auto filled = provider().enrich(movie_candidate(5));
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_THAT(seen(), ElementsAre("/3/movie/5?api_key=k3y&append_to_response=credits,release_dates,"
                                  "external_ids"));
  EXPECT_EQ(filled->runtime, "96");
  EXPECT_EQ(filled->director, "Z");
  EXPECT_THAT(filled->actors,
              ElementsAre("P0", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10"));
  EXPECT_EQ(filled->mpaa_rating, "PG-13");
  EXPECT_EQ(filled->imdb_id, "tt5");
  EXPECT_EQ(filled->title, "Kept");

  Candidate full = movie_candidate(5);
  full.runtime = "95";
  full.director = "Me";
  full.actors = {"a", "b", "c"};
  full.mpaa_rating = "G";
  full.imdb_id = "tt-own";
  // Each field the record could supply is already set, so the candidate must come back equal in
  // all its fields.
  auto kept = provider().enrich(full);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, full);

  // Failures: 404 leaves it unchanged, 429 and 403 end the enrichment.
  fake_.json("/3/movie/5", "{}", 404);
  auto unchanged = provider().enrich(movie_candidate(5));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, movie_candidate(5));
  // A body that cannot be parsed is tolerated like the 404: enrichment is optional, and the
  // candidate is still usable without it.
  fake_.json("/3/movie/5", "not json");
  EXPECT_TRUE(provider().enrich(movie_candidate(5)));
  fake_.json("/3/movie/5", "{}", 429);
  auto limited = provider().enrich(movie_candidate(5));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), ProviderError::rate_limited("TMDB returned 429 — slow down or wait"));
  fake_.json("/3/movie/5", "{}", 403);
  EXPECT_EQ(provider().enrich(movie_candidate(5)).error().kind, Kind::Forbidden);

  // Nothing to ask: no key, no TMDB id, a custom kind.
  fake_.clear_requests();
  Candidate no_id = movie_candidate(5);
  no_id.tmdb_id.reset();
  EXPECT_EQ(*provider().enrich(no_id), no_id);
  Candidate custom = movie_candidate(5);
  custom.media_kind = MediaKind::custom("jav");
  EXPECT_EQ(*provider().enrich(custom), custom);
  // A missing key is an error for search and lookup, but here the candidate is simply returned
  // unchanged.
  key_ = std::nullopt;
  EXPECT_EQ(*provider().enrich(movie_candidate(5)), movie_candidate(5));
  EXPECT_TRUE(seen().empty());
}

// Holds the three values that TV enrichment builds its URLs from: show id, season and episode.
Candidate episode_candidate() {
  Candidate c;
  c.media_kind = MediaKind::tv_episode();
  c.show_tmdb_id = 22;
  c.season = 1;
  c.episode = 2;
  return c;
}

// TV enrichment takes two requests, credits from the episode and then the rating from the show,
// and each can fail independently of the other.
TEST_F(TmdbTest, TvEnrichmentAsksCreditsThenRatings) {
  settings_->tmdb_language = "de";
  fake_.json("/3/tv/22/season/1/episode/2",
             R"({"credits":{"crew":[{"name":"D","job":"Director"}],"cast":[{"name":"A"}]}})");
  // For TV the first entry of the country decides. The empty US one therefore yields no rating and
  // the later "TV-14" is not considered, unlike movie certifications, where empty entries are
  // skipped.
  fake_.json("/3/tv/22/content_ratings", R"({"results":[{"iso_3166_1":"US","rating":""},
      {"iso_3166_1":"US","rating":"TV-14"},{"iso_3166_1":"DE","rating":"12"}]})");
  auto filled = provider().enrich(episode_candidate());
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_THAT(seen(), ElementsAre("/3/tv/22/season/1/episode/2?api_key=k3y&append_to_response="
                                  "credits&language=de",
                                  "/3/tv/22/content_ratings?api_key=k3y"));
  EXPECT_EQ(filled->director, "D");
  EXPECT_THAT(filled->actors, ElementsAre("A"));
  EXPECT_FALSE(filled->mpaa_rating);  // the first US entry is empty

  settings_->tmdb_region = "de";
  auto german = provider().enrich(episode_candidate());
  ASSERT_TRUE(german);
  EXPECT_EQ(german->mpaa_rating, "12");

  // A soft failure of the credits still asks for the ratings; a rating
  // already there asks for none.
  fake_.clear_requests();
  fake_.json("/3/tv/22/season/1/episode/2", "{}", 500);
  auto soft = provider().enrich(episode_candidate());
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->mpaa_rating, "12");
  EXPECT_EQ(seen().size(), 2u);
  Candidate rated = episode_candidate();
  rated.mpaa_rating = "X";
  fake_.clear_requests();
  EXPECT_TRUE(provider().enrich(rated));
  EXPECT_EQ(seen().size(), 1u);

  // The credits route still answers 500, which is tolerated; the 401 on the ratings is not, and it
  // fails the enrichment.
  fake_.json("/3/tv/22/content_ratings", "{}", 401);
  EXPECT_EQ(provider().enrich(episode_candidate()).error().kind, Kind::Forbidden);

  fake_.clear_requests();
  // Without a season no episode URL can be built, so the candidate comes back unchanged and
  // nothing is sent.
  Candidate no_season = episode_candidate();
  no_season.season.reset();
  EXPECT_EQ(*provider().enrich(no_season), no_season);
  EXPECT_TRUE(seen().empty());
}

TEST_F(TmdbTest, FixedAnswersOfTheInterface) {
  auto p = provider();
  EXPECT_EQ(p.id(), "tmdb");
  EXPECT_EQ(p.display_name(), "TMDB");
  EXPECT_TRUE(p.matches_query(movie("x", 1)));
  EXPECT_TRUE(p.matches_query(tv("x", 1, 1)));
  // Free text is not claimed here although `search` answers it when called directly.
  EXPECT_FALSE(p.matches_query(untyped("x")));
  EXPECT_FALSE(p.matches_query(DetectedQuery{plugin_api::CustomQuery{"jav", {}}}));
  EXPECT_THAT(p.supported_kinds(), ElementsAre("movie", "tv_episode"));
  EXPECT_THAT(p.supported_external_ids(), ElementsAre(ExternalIdKind::Tmdb, ExternalIdKind::Imdb));
  // The image host is the configured tmdb_images endpoint, here images.test. A subdomain passes,
  // but the match has to fall on a dot, so "evilimages.test" does not.
  EXPECT_TRUE(p.accepts_image_url("https://images.test/t/p/original/a.jpg"));
  EXPECT_TRUE(p.accepts_image_url("https://cdn.images.test/a.jpg"));
  // The image host over plain http or on another port is not it.
  EXPECT_FALSE(p.accepts_image_url("http://cdn.images.test/a.jpg"));
  EXPECT_FALSE(p.accepts_image_url("https://images.test:8443/a.jpg"));
  EXPECT_FALSE(p.accepts_image_url("https://evilimages.test/a.jpg"));
  EXPECT_FALSE(p.accepts_image_url("ftp://images.test/a.jpg"));
  // With a key in place the query gets past the key check and is refused for its kind.
  auto custom = provider().search(DetectedQuery{plugin_api::CustomQuery{"jav", {}}});
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error(), ProviderError::not_found("TMDB does not resolve plugin kind `jav`"));
}

// The fixtures that the fake-services program serves to the end-to-end
// suite answer the provider's requests the way the suite expects.
TEST_F(TmdbTest, ServiceFixturesAnswerTheEndToEndScenarios) {
  // The source directory macro is a string literal, joined with the path at compile time, so the
  // test does not depend on the working directory.
  ASSERT_TRUE(fake_.load_fixture(QUILLERY_SOURCE_DIR "/tests/fake_services/fixtures/tmdb.json"));
  key_ = "e2e-tmdb-key";
  auto movies = provider().search(movie("Heat", 1995));
  ASSERT_TRUE(movies) << movies.error().message;
  ASSERT_EQ(movies->size(), 2u);
  // Search and enrichment run as a chain, each found candidate being passed on as it is, so the
  // fixture has to answer the detail request for the ids its own search returns.
  auto heat = provider().enrich((*movies)[0]);
  ASSERT_TRUE(heat) << heat.error().message;
  EXPECT_EQ(heat->runtime, "170");
  EXPECT_EQ(heat->director, "Michael Mann");
  EXPECT_EQ(heat->mpaa_rating, "R");
  EXPECT_EQ(heat->imdb_id, "tt0113277");

  auto episodes = provider().search(tv("Breaking Bad", 1, 1));
  ASSERT_TRUE(episodes) << episodes.error().message;
  ASSERT_EQ(episodes->size(), 1u);
  EXPECT_EQ((*episodes)[0].show_imdb_id, "tt0903747");
  auto pilot = provider().enrich((*episodes)[0]);
  ASSERT_TRUE(pilot) << pilot.error().message;
  EXPECT_EQ(pilot->director, "Vince Gilligan");
  EXPECT_EQ(pilot->mpaa_rating, "TV-MA");

  auto by_imdb =
      provider().lookup_by_id(by_id(ExternalIdKind::Imdb, "tt0113277", MediaKind::movie()));
  ASSERT_TRUE(by_imdb) << by_imdb.error().message;
  EXPECT_EQ(by_imdb->id, "tmdb:movie:949");
}

// A plain TEST has no fixture to clear the environment, so the variables are unset by hand here
// and again at the end.
TEST(TmdbSourcesTest, StoredKeyComesFromTheSecretStoreThenTheOlderSettingsValue) {
  for (const char* name : {"TMDB_API_KEY", "TMDB_LANGUAGE", "TMDB_REGION"}) unsetenv(name);
  qt::TempDir dir;
  auto store = std::make_shared<settings::SettingsStore>(dir.path());
  ASSERT_TRUE(store->modify([](settings::Settings& s) {
    s.tmdb_api_key = "legacy";
    s.tmdb_language = "nl";
  }));
  auto secrets = std::make_shared<secrets::MemorySecretStore>();
  auto fetch = *http::HttpClientFetch::for_provider(nullptr, 5s);
  TmdbProvider provider(fetch, sources_from_stores(store, secrets));
  EXPECT_EQ(provider.resolve_api_key(), "legacy");
  EXPECT_EQ(provider.resolve_locale().language, "nl");
  // The same provider sees the new entry at once because the sources are read on each call. The
  // secret store's value takes precedence over the one in the settings.
  ASSERT_TRUE(secrets->set(secrets::kTmdbApiKeyEntry, "kept"));
  EXPECT_EQ(provider.resolve_api_key(), "kept");

  // Without a settings store nothing is stored: only the environment counts.
  TmdbProvider bare(fetch, sources_from_stores(nullptr, secrets));
  EXPECT_EQ(bare.resolve_api_key(), std::nullopt);
  setenv("TMDB_API_KEY", "env", 1);
  EXPECT_EQ(bare.resolve_api_key(), "env");
  unsetenv("TMDB_API_KEY");
}

TEST(TmdbTextTest, RedactionYearsAndHues) {
  EXPECT_EQ(redacted("https://h/3/x?api_key=abc&language=de"),
            "https://h/3/x?api_key=REDACTED&language=de");
  EXPECT_EQ(redacted("https://h/3/x"), "https://h/3/x");
  // Only a piece that starts with exactly "api_key=" is replaced, even when its value is empty. A
  // bare "api_key", the upper-case name and the empty piece between the two "&" stay as they are.
  EXPECT_EQ(redacted("https://h/?api_key&&API_KEY=x&api_key="),
            "https://h/?api_key&&API_KEY=x&api_key=REDACTED");
  EXPECT_EQ(parse_year("2010-07-16"), 2010);
  // Year 0 is a valid result, distinct from none. In " 2010" the first four characters are " 201",
  // so the leading space rules it out.
  EXPECT_EQ(parse_year("0000"), 0);
  for (const char* none : {"", "201", "20x0", " 2010"}) EXPECT_FALSE(parse_year(none)) << none;
  EXPECT_EQ(poster_hue(0), 0u);
  EXPECT_EQ(poster_hue(1), 241u);
  EXPECT_EQ(poster_hue(550), 46u);
  EXPECT_EQ(poster_hue(603), 51u);
  // NaN compares false with both bounds and would pass through an ordinary clamp, hence a fixed
  // middle value for it.
  EXPECT_FLOAT_EQ(confidence(std::nanf("")), 0.5f);
}

}  // namespace
}  // namespace quillery::providers::tmdb
