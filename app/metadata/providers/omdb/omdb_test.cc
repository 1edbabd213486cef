/*
 * Checks the OMDb provider from the request it sends to the candidate or error it returns. The
 * FakeOmdb tests run a provider against a local HTTP server: a test sets a reply, calls the
 * provider, then compares the result and, where it matters, the recorded request targets. The
 * OmdbMapping tests call the mapping functions directly and need no server. One of them repeats
 * the rating table under a locale with a decimal comma, which changes process-wide state and puts
 * it back afterwards.
 */
#include "app/metadata/providers/omdb/omdb.h"

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/providers/fetch/fetch.h"
#include "app/net/endpoints/endpoints.h"
#include "tests/support_http/test_server.h"

namespace quillery::providers::omdb {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ProviderError::Kind;

// A stand-in for the OMDb API on 127.0.0.1: answers every request with the
// current reply and records the request targets (path and query as sent).
class FakeOmdb : public ::testing::Test {
 protected:
  // The handler runs on the server's side while the test runs on its own thread, so reply, body
  // and recorded targets are shared under mutex_. The server has to be started before its URL is
  // taken for service_.
  void SetUp() override {
    server_.routes().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    ASSERT_TRUE(server_.start());
    service_ = OmdbService{server_.url("/"), "https://img.test"};
  }

  // Status and body change under one lock, so a request cannot see the status of one reply with
  // the body of another. The reply stays in force until the next call.
  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // Builds a new provider for each call. The stored key is captured by value; std::nullopt stands
  // for "nothing stored", while a blank text is a stored key that trims to nothing.
  OmdbProvider provider(std::optional<std::string> stored = "KEY") {
    return OmdbProvider(
        providers::http::HttpClientFetch::for_provider(nullptr, 5s).value(),
        [stored] { return stored; }, service_);
  }

  // Keeps a key in the surrounding environment from reaching the provider, which would spoil the
  // tests that expect a missing key.
  commands::testing::ClearedEnv env_{"OMDB_API_KEY"};
  testing::HttpServer server_;
  OmdbService service_;
  std::mutex mutex_;
  int status_ = 200;
  // An empty object decodes to a record with default fields, which FixedAnswers relies on.
  std::string body_ = "{}";
  std::vector<std::string> targets_;
};

DetectedQuery movie(std::string title, std::uint16_t year) {
  return DetectedQuery{DetectedQuery::Movie{std::move(title), year}};
}
DetectedQuery untyped(std::string text) {
  return DetectedQuery{DetectedQuery::Untyped{std::move(text)}};
}

// The poster is "N/A", so the resulting candidate has none; the enrichment test needs that gap.
constexpr const char* kOneHit =
    R"({"Search":[{"Title":"Heat","Year":"1995","imdbID":"tt0113277","Type":"movie","Poster":"N/A"}],"Response":"True"})";

// Sends a series of requests and compares their targets in one list at the end, so both the exact
// query text and the order of sending are checked.
TEST_F(FakeOmdb, RequestFormsAndKeyResolution) {
  reply(200, kOneHit);
  ASSERT_TRUE(provider().search(movie("Heat & Dust", 1999)));
  ASSERT_TRUE(provider("  spaced  ").search(untyped("Heat")));
  // From here on the environment holds a key too. It is used when the stored key is blank or
  // absent, but the later calls with a stored key still send the stored one.
  setenv("OMDB_API_KEY", " envkey ", 1);
  ASSERT_TRUE(provider("   ").search(untyped("Heat")));
  ASSERT_TRUE(provider(std::nullopt).search(untyped("x")));
  // The next calls are lookups and decode a single record, so the reply changes shape. It has no
  // "Type", which a lookup accepts.
  reply(200, R"({"Title":"Heat","imdbID":"tt0113277","Response":"True"})");
  // The spaces in the id show that it is encoded but not trimmed: " tt 1" is sent as "%20tt%201".
  IdLookupRequest lookup{plugin_api::ExternalIdKind::Imdb, " tt 1", plugin_api::MediaKind::movie(),
                         std::nullopt, "movie"};
  ASSERT_TRUE(provider().lookup_by_id(lookup));
  // A key is one query value: its "&" and "=" cannot add pairs.
  ASSERT_TRUE(provider("k&i=tt9 x").lookup_by_id(lookup));
  reply(200, kOneHit);
  ASSERT_TRUE(provider("k&type=series").search(untyped("Heat")));
  // The year comes last because it is appended after the fixed parameters, and it is left out for
  // an untyped query.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/?apikey=KEY&s=Heat%20%26%20Dust&type=movie&r=json&y=1999",
                           "/?apikey=spaced&s=Heat&type=movie&r=json",
                           "/?apikey=envkey&s=Heat&type=movie&r=json",
                           "/?apikey=envkey&s=x&type=movie&r=json",
                           "/?apikey=KEY&i=%20tt%201&type=movie&plot=short&r=json",
                           "/?apikey=k%26i%3Dtt9%20x&i=%20tt%201&type=movie&plot=short&r=json",
                           "/?apikey=k%26type%3Dseries&s=Heat&type=movie&r=json",
                       }));
}

TEST_F(FakeOmdb, RefusalsBeforeAnyRequest) {
  const std::string missing =
      "OMDb API key not configured \u2014 please configure it in Settings, or set OMDB_API_KEY "
      "env var (dev). Hint marker: omdb_key_missing";
  auto no_key = provider(std::nullopt);
  auto tv = DetectedQuery{DetectedQuery::Tv{"Show", 1, 2}};
  // The same TV query gives two different errors: without a key the missing key is reported, with
  // one the query kind is.
  EXPECT_EQ(no_key.search(tv).error(), ProviderError::forbidden(missing));
  EXPECT_EQ(provider().search(tv).error(),
            ProviderError::not_found("OMDb only resolves movie metadata"));
  EXPECT_EQ(provider().search(DetectedQuery{DetectedQuery::Custom{"anime", {}}}).error(),
            ProviderError::not_found("OMDb does not resolve plugin kind `anime`"));

  // The lookups below run without a key. The first three still report the wrong kind or id, which
  // shows that those checks come first; just the movie lookup with an IMDb id gets as far as the
  // key.
  auto request = [](plugin_api::MediaKind kind, plugin_api::ExternalIdKind id_kind) {
    return IdLookupRequest{id_kind, "tt1", std::move(kind), std::nullopt, "movie"};
  };
  using plugin_api::ExternalIdKind;
  using plugin_api::MediaKind;
  EXPECT_EQ(no_key.lookup_by_id(request(MediaKind::tv_episode(), ExternalIdKind::Imdb)).error(),
            ProviderError::wrong_media_kind("OMDb is registered as a movie provider only"));
  EXPECT_EQ(no_key.lookup_by_id(request(MediaKind::custom("anime"), ExternalIdKind::Imdb)).error(),
            ProviderError::wrong_media_kind("OMDb does not serve kind `anime`"));
  EXPECT_EQ(no_key.lookup_by_id(request(MediaKind::movie(), ExternalIdKind::Tmdb)).error(),
            ProviderError::unsupported_id_kind("OMDb only supports IMDb id lookup"));
  EXPECT_EQ(no_key.lookup_by_id(request(MediaKind::movie(), ExternalIdKind::Imdb)).error(),
            ProviderError::forbidden(missing));
  // Covers the refusals made with a key as well: none of them reached the server.
  EXPECT_TRUE(targets().empty());
}

TEST_F(FakeOmdb, ErrorTable) {
  struct Case {
    int status;
    std::string body;
    ProviderError expected;
  };
  // 313 characters in all, longer than the part of a body that a parse error quotes.
  const std::string html = "<html>" + std::string(300, 'x') + "</html>";
  // The first rows are decided by the HTTP status, the later ones by the body of a 200 answer.
  // "Invalid API key!" appears in both groups: with a 401 the message is built from the status,
  // with a 200 the service's own text is kept and the marker added.
  const std::vector<Case> cases = {
      {401, "",
       ProviderError::forbidden("OMDb returned HTTP 401 \u2014 check your API key. Hint "
                                "marker: omdb_key_invalid")},
      {403, "",
       ProviderError::forbidden("OMDb returned HTTP 403 \u2014 check your API key. Hint "
                                "marker: omdb_key_invalid")},
      {401, R"({"Response":"False","Error":"Invalid API key!"})",
       ProviderError::forbidden("OMDb returned HTTP 401 \u2014 check your API key. Hint "
                                "marker: omdb_key_invalid")},
      // The daily limit, as the service answers it.
      {401, R"({"Response":"False","Error":"Request limit reached!"})",
       ProviderError::rate_limited("Request limit reached!")},
      {429, "",
       ProviderError::rate_limited("OMDb returned 429 \u2014 rate limited; try again later.")},
      {500, "", ProviderError::other("OMDb returned HTTP 500")},
      {200, R"({"Response":"false","Error":"Movie not found!"})",
       ProviderError::not_found("Movie not found!")},
      {200, R"({"Response":"False","Error":"Invalid API key!"})",
       ProviderError::forbidden("Invalid API key! Hint marker: omdb_key_invalid")},
      {200, R"({"Response":"False","Error":"No API key provided."})",
       ProviderError::forbidden("No API key provided.")},
      {200, R"({"Response":"False","Error":"Request limit reached!"})",
       ProviderError::rate_limited("Request limit reached!")},
      {200, R"({"Response":"False","Error":"could not generate"})",
       ProviderError::rate_limited("could not generate")},
      {200, R"({"Response":"False"})", ProviderError::not_found("OMDb returned no result")},
      {200, R"({"Response":"True"})",
       ProviderError::not_found("OMDb found no movies matching \"Heat \\\"x\\\"\"")},
      {200, R"({"Search":[{"Title":"S","Type":"series"}],"Response":"True"})",
       ProviderError::not_found("OMDb found no movies matching \"Heat \\\"x\\\"\"")},
  };
  for (const Case& c : cases) {
    reply(c.status, c.body);
    // The quotes in the query come back escaped in the "no movies matching" rows, so those rows
    // also check how the title is quoted.
    auto result = provider().search(untyped("Heat \"x\""));
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error(), c.expected) << c.status << " " << c.body;
  }

  // A web page sent with status 200 passes the status checks and fails in decoding.
  reply(200, html);
  auto parse = provider().search(untyped("Heat"));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, Kind::ParseError);
  EXPECT_TRUE(parse.error().message.starts_with("OMDb JSON: ")) << parse.error().message;
  // The quoted head is 200 characters long: the 6 of "<html>" and 194 of the 300 "x".
  EXPECT_TRUE(
      parse.error().message.ends_with(" \u2014 body head: \"<html>" + std::string(194, 'x') + "\""))
      << parse.error().message;

  // A null where a text is expected makes the whole answer undecodable.
  reply(200, R"({"Search":[{"Title":null,"Type":"movie"}],"Response":"True"})");
  EXPECT_EQ(provider().search(untyped("Heat")).error().kind, Kind::ParseError);
}

TEST_F(FakeOmdb, SearchKeepsTheFirstTenMovieHitsInOrder) {
  std::string hits;
  for (int i = 0; i < 15; ++i) {
    // Three of the fifteen hits are series, which leaves twelve movies, two more than the limit.
    const bool series = i == 2 || i == 5 || i == 8;
    if (!hits.empty()) hits += ",";
    hits += fmt::format(
        R"({{"Title":"T\u0000{}","Year":"{}","imdbID":"tt{}","Type":"{}","Poster":"{}"}})", i,
        i == 0 ? "2010\u20132014" : "N/A", i, series ? "series" : (i == 1 ? "Movie" : "movie"),
        i == 0 ? "  https://img.test/p0.jpg " : (i == 1 ? "https://other.test/p.jpg" : ""));
  }
  reply(200, R"({"Search":[)" + hits + R"(],"Response":"True"})");
  auto found = provider().search(untyped("T"));
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> titles;
  for (const Candidate& c : *found) titles.push_back(c.title);
  // The NUL of each answered title is dropped.
  EXPECT_EQ(titles, (std::vector<std::string>{"T0", "T1", "T3", "T4", "T6", "T7", "T9", "T10",
                                              "T11", "T12"}));
  // Hit 0 has a year range and a poster with spaces around it, so the checks below see the leading
  // year taken and the URL trimmed.
  const Candidate& first = found->front();
  EXPECT_EQ(first.id, "omdb:movie:tt0");
  EXPECT_EQ(first.external_id, "imdb:tt0");
  EXPECT_EQ(first.imdb_id, "tt0");
  EXPECT_EQ(first.provider_id, "omdb");
  EXPECT_EQ(first.provider_name, "OMDb");
  EXPECT_EQ(first.year, 2010);
  EXPECT_EQ(first.poster_url, "https://img.test/p0.jpg");
  EXPECT_FLOAT_EQ(first.confidence, 0.72f);
  EXPECT_EQ(first.media_kind, plugin_api::MediaKind::movie());
  // Positions here are those of the kept hits: [1] is answered hit 1, but [2] is answered hit 3,
  // because hit 2 was a series.
  EXPECT_FALSE((*found)[1].poster_url);  // another host
  EXPECT_FALSE((*found)[2].poster_url);  // empty
  EXPECT_FALSE((*found)[1].year);        // "N/A"
}

// "imdbRating" texts and the confidence each gives; 0.75 stands for "no
// rating".
void expect_rating_confidences() {
  // Mapping sends no request, so the address merely fills the struct.
  const OmdbService service{"http://127.0.0.1:1/", "https://img.test"};
  // " 6.1 /10" is cut at the slash and then trimmed, and "1e0" is 1, which gives 0.1. The last
  // rows are texts that a looser number reader might accept, such as hexadecimal, NaN and
  // infinity.
  struct Rating {
    const char* in;
    float confidence;
  } ratings[] = {
      {"7.8", 0.78f}, {"N/A", 0.75f},       {"", 0.75f},     {"12", 1.0f},
      {"-3", 0.0f},   {" 6.1 /10", 0.61f},  {"+6.5", 0.65f}, {"1e0", 0.1f},
      {"6,1", 0.75f}, {"0x5", 0.75f},       {"nan", 0.75f},  {"NaN", 0.75f},
      {"inf", 0.75f}, {"-infinity", 0.75f}, {"1e99", 0.75f}, {"+-1", 0.75f},
  };
  OmdbMovieDetail d;
  for (const Rating& r : ratings) {
    d.imdb_rating = r.in;
    // The record is passed by value, so the one d can be reused with nothing but its rating
    // changed.
    const float confidence = detail_to_candidate(d, service).confidence;
    EXPECT_TRUE(std::isfinite(confidence)) << r.in;
    EXPECT_FLOAT_EQ(confidence, r.confidence) << r.in;
  }
}

// Switches LC_NUMERIC, for the scope, to a locale that writes decimals with
// a comma, as a German desktop session does (the window toolkit sets the
// process locale from the environment): de_DE.UTF-8 when the system has it,
// else a locale holding only that category, compiled into a temporary folder.
class CommaDecimalLocale {
 public:
  // Called with a null name, setlocale just reports the current setting. The result is copied into
  // a string because a later setlocale call may overwrite the storage it points to.
  CommaDecimalLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
    if (use("de_DE.UTF-8")) return;
    const stdfs::path source = dir_.path() / "comma";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before localedef reads it.
    std::ofstream(source) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                             "grouping 3;3\nEND LC_NUMERIC\n";
    // localedef warns about the categories left out and exits with 1; the
    // locale is written all the same (-c), and use() checks the outcome.
    const std::string command =
        fmt::format("localedef -c -i '{}' -f UTF-8 '{}' >/dev/null 2>&1", source.string(),
                    (dir_.path() / "xx_COMMA.UTF-8").string());
    (void)std::system(command.c_str());
    // The old value has to be read before the next line replaces it. The C library searches the
    // folder named by LOCPATH for compiled locales, which is how the new one is found.
    if (const char* old = std::getenv("LOCPATH")) saved_locpath_ = old;
    setenv("LOCPATH", dir_.path().c_str(), 1);
    use("xx_COMMA.UTF-8");
  }
  ~CommaDecimalLocale() {
    // This runs before dir_ is destroyed, so the process has left the temporary locale by the time
    // its folder is removed.
    std::setlocale(LC_NUMERIC, saved_.c_str());
    if (saved_locpath_) {
      setenv("LOCPATH", saved_locpath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  bool active() const { return active_; }

 private:
  // An accepted name is not enough: the locale counts as active when the decimal point the C
  // library now reports is a comma. Otherwise the constructor goes on to build its own.
  bool use(const char* name) {
    if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
    active_ = std::string_view(std::localeconv()->decimal_point) == ",";
    return active_;
  }

  quillery::testing::TempDir dir_;
  std::string saved_;
  std::optional<std::string> saved_locpath_;
  bool active_ = false;
};

TEST(OmdbMapping, RatingsReadTheSameUnderADecimalCommaLocale) {
  CommaDecimalLocale comma;
  // A machine without the locale and without a working localedef skips the test, since nothing
  // could be shown there.
  if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale could be set up";
  // The C library now stops at the full stop.
  ASSERT_EQ(std::strtof("7.8", nullptr), 7.0f);
  expect_rating_confidences();
}

TEST(OmdbMapping, DetailRecordToCandidate) {
  const OmdbService service{"http://127.0.0.1:1/", "https://img.test"};
  OmdbMovieDetail d;
  d.title = " Inception ";
  // Left without a usable year on purpose, so that the fallback to the release text is tried.
  d.year = "N/A";
  d.released = "16 Jul 2010";
  d.runtime = " 148 min ";
  d.genre = "Action, Adventure,Sci-Fi";
  d.director = " Christopher Nolan ";
  // Holds stray spaces, an "N/A" entry and a trailing comma; two names should be left.
  d.actors = " Leonardo DiCaprio ,Joseph Gordon-Levitt, N/A,";
  d.plot = "N/A";
  d.rated = "PG-13";
  d.poster = "https://cdn.img.test/x.jpg";
  d.imdb_rating = "8.5/10";
  d.imdb_id = "tt0111161";
  Candidate c = detail_to_candidate(d, service);
  // The title is moved over as it stands, unlike the director below, which is trimmed.
  EXPECT_EQ(c.title, " Inception ");
  EXPECT_EQ(c.premiered, "2010-07-16");
  EXPECT_EQ(c.runtime, "148");
  EXPECT_EQ(c.director, "Christopher Nolan");
  EXPECT_EQ(c.actors, (std::vector<std::string>{"Leonardo DiCaprio", "Joseph Gordon-Levitt"}));
  EXPECT_EQ(c.tags, (std::vector<std::string>{"Action", "Adventure", "Sci-Fi"}));
  EXPECT_FALSE(c.plot);
  EXPECT_EQ(c.mpaa_rating, "PG-13");
  EXPECT_FALSE(c.year);  // "N/A", and "16 Jul 2010" has no leading year
  EXPECT_EQ(c.poster_url, "https://cdn.img.test/x.jpg");
  EXPECT_FLOAT_EQ(c.confidence, 0.85f);
  EXPECT_EQ(c.poster_hue, 131u);
  EXPECT_EQ(c.cover_url, "");

  // The year is still "N/A", but the release text now starts with one, so the fallback finds 2010.
  d.released = "2010-07-16";
  EXPECT_EQ(detail_to_candidate(d, service).year, 2010);

  struct Text {
    const char* in;
    std::optional<std::string> out;
  };
  // Covers padding of a one-digit day, a month in the wrong letter case, a missing third word and
  // a day of 256, beyond the limit of 255.
  for (const Text& t : {Text{"5 Mar 1999", "1999-03-05"}, Text{"0 Jan x", "x-01-00"},
                        Text{"16 jul 2010", std::nullopt}, Text{"16 Jul", std::nullopt},
                        Text{"256 Jul 2010", std::nullopt}, Text{"N/A", std::nullopt}}) {
    EXPECT_EQ(release_date(t.in), t.out) << t.in;
  }
  // "090" loses its leading zero because the text goes through a number, 70000 is above the limit
  // of 65535, and " min" is trimmed to "min", which holds no digits.
  for (const Text& t :
       {Text{"142 min", "142"}, Text{"090 min", "90"}, Text{"70000 min", std::nullopt},
        Text{"N/A", std::nullopt}, Text{"2 h", std::nullopt}, Text{" min", std::nullopt}}) {
    EXPECT_EQ(runtime_minutes(t.in), t.out) << t.in;
  }
  expect_rating_confidences();
  // With no bytes to hash the loop does not run, and the start value 0 is the result.
  EXPECT_EQ(poster_hue(""), 0u);
  EXPECT_EQ(poster_hue("tt0000001"), 241u);
  EXPECT_EQ(split_csv(""), std::vector<std::string>{});
}

TEST(OmdbMapping, PostersOfRealRecordsOnTheConfiguredHost) {
  // Takes the service as the program configures it instead of the invented image host, so the
  // first row depends on the poster origin in effect and the next two on the older hosts that
  // configured() adds.
  const OmdbService service = OmdbService::configured();
  struct Poster {
    const char* in;
    bool kept;
  };
  // The fourth row begins with the name of a real host but belongs to another domain, so comparing
  // the start of the host would wrongly accept it. The last row is on an OMDb host that is not an
  // image origin.
  for (const Poster& p : {
           Poster{"https://m.media-amazon.com/images/M/"
                  "MV5BMjA5NTYzMDMyM15BMl5BanBnXkFtZTgwNjU3NDU2MTE@._V1_SX300.jpg",
                  true},
           Poster{"https://ia.media-imdb.com/images/M/"
                  "MV5BMTM1MTk2ODQxNV5BMl5BanBnXkFtZTcwOTY5MDg0NA@@._V1_SX300.jpg",
                  true},
           Poster{"https://images-na.ssl-images-amazon.com/images/M/"
                  "MV5BMTk4ODQzNDY3Ml5BMl5BanBnXkFtZTcwODA0NTM4Nw@@._V1_SX300.jpg",
                  true},
           Poster{"https://media-amazon.com.example/x.jpg", false},
           Poster{"N/A", false},
           Poster{"https://img.omdbapi.com/?apikey=k&i=tt0944947", false},
       }) {
    // The fields are given by position, in the order title, year, id, type, poster. Each address
    // goes through both mappings, which must agree.
    OmdbSearchHit hit{"Game of Thrones", "2011–2019", "tt0944947", "movie", p.in};
    EXPECT_EQ(search_hit_to_candidate(hit, service).poster_url.has_value(), p.kept) << p.in;
    OmdbMovieDetail detail;
    detail.poster = p.in;
    EXPECT_EQ(detail_to_candidate(detail, service).poster_url.has_value(), p.kept) << p.in;
  }
}

// Has no "Type", like a record from a service that leaves it out, and is still accepted as a
// movie.
constexpr const char* kDetail =
    R"({"Title":"Heat","Year":"1995","Rated":"R","Released":"15 Dec 1995","Runtime":"170 min",
        "Genre":"Crime, Drama","Director":"Michael Mann","Actors":"Al Pacino, Robert De Niro",
        "Plot":"A heist.","Poster":"https://img.test/heat.jpg","imdbRating":"8.3",
        "imdbID":"tt0113277","Response":"True"})";

TEST_F(FakeOmdb, EnrichmentFillsEmptyFieldsOfAnyMovieCandidate) {
  reply(200, kOneHit);
  // A search hit has no release date, runtime, director or plot, and this one has no poster
  // either, so enrichment has gaps to fill.
  Candidate hit = provider().search(untyped("Heat")).value().front();
  reply(200, kDetail);
  auto enriched = provider().enrich(hit);
  ASSERT_TRUE(enriched) << enriched.error().message;
  EXPECT_EQ(enriched->id, hit.id);
  EXPECT_EQ(enriched->title, "Heat");
  EXPECT_EQ(enriched->poster_hue, hit.poster_hue);
  EXPECT_EQ(enriched->poster_url, "https://img.test/heat.jpg");  // was absent ("N/A")
  EXPECT_EQ(enriched->premiered, "1995-12-15");
  EXPECT_EQ(enriched->runtime, "170");
  EXPECT_EQ(enriched->director, "Michael Mann");
  EXPECT_EQ(enriched->actors, (std::vector<std::string>{"Al Pacino", "Robert De Niro"}));
  EXPECT_EQ(enriched->tags, (std::vector<std::string>{"Crime", "Drama"}));
  EXPECT_EQ(enriched->plot, "A heist.");
  EXPECT_EQ(enriched->mpaa_rating, "R");
  // The hit's fixed 0.72 has been replaced by the rating of 8.3 divided by ten.
  EXPECT_FLOAT_EQ(enriched->confidence, 0.83f);

  // Another provider's movie keeps its identity and what it already has.
  Candidate other;
  other.id = "tmdb:movie:949";
  other.provider_id = "tmdb";
  other.title = "Heat (TMDB)";
  other.director = "Someone";
  other.plot = "Kept.";
  other.poster_url = "https://image.test/p.jpg";
  other.imdb_id = "tt0113277";
  other.media_kind = plugin_api::MediaKind::movie();
  auto completed = provider().enrich(other);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->id, "tmdb:movie:949");
  EXPECT_EQ(completed->provider_id, "tmdb");
  EXPECT_EQ(completed->director, "Someone");
  EXPECT_EQ(completed->plot, "Kept.");
  EXPECT_EQ(completed->poster_url, "https://image.test/p.jpg");
  EXPECT_EQ(completed->runtime, "170");
  EXPECT_EQ(completed->year, 1995);
  EXPECT_EQ(targets().back(), "/?apikey=KEY&i=tt0113277&type=movie&plot=short&r=json");

  // No request for a TV candidate, a blank IMDb id or without a key.
  const std::size_t sent = targets().size();
  // The number of targets was noted just before, so an unchanged count at the end shows that these
  // calls sent nothing.
  Candidate tv = other;
  tv.media_kind = plugin_api::MediaKind::tv_episode();
  EXPECT_EQ(provider().enrich(tv).value(), tv);
  Candidate blank_id = other;
  blank_id.imdb_id = "  ";
  EXPECT_EQ(provider().enrich(blank_id).value(), blank_id);
  // A missing key is no error for enrich, unlike for search and lookup_by_id: the candidate comes
  // back as it was.
  EXPECT_EQ(provider(std::nullopt).enrich(other).value(), other);
  EXPECT_EQ(targets().size(), sent);

  // Lenient: only rate limits and key refusals reach the caller.
  reply(404, "");
  // A 404 becomes a general error inside the lookup and the next reply a parse error; both are
  // swallowed, and the candidate is returned unchanged.
  EXPECT_EQ(provider().enrich(other).value(), other);
  reply(200, "not json");
  EXPECT_EQ(provider().enrich(other).value(), other);
  reply(401, "");
  EXPECT_EQ(provider().enrich(other).error().kind, Kind::Forbidden);
  reply(429, "");
  EXPECT_EQ(provider().enrich(other).error().kind, Kind::RateLimited);
}

TEST_F(FakeOmdb, SeriesAndEpisodeRecordsAreNoMovies) {
  // The shape of the service's answer for a series looked up by its IMDb id.
  reply(200, R"({"Title":"Game of Thrones","Year":"2011–2019","Rated":"TV-MA",
      "Released":"17 Apr 2011","Runtime":"57 min","Genre":"Action, Adventure, Drama",
      "Director":"N/A","Actors":"Emilia Clarke, Peter Dinklage, Kit Harington",
      "Plot":"Nine noble families fight for control.","Poster":"N/A","imdbRating":"9.2",
      "imdbID":"tt0944947","Type":"series","totalSeasons":"8","Response":"True"})");
  IdLookupRequest lookup{plugin_api::ExternalIdKind::Imdb, "tt0944947",
                         plugin_api::MediaKind::movie(), std::nullopt, "movie"};
  // The lookup asked for a movie, but the fake, like the service, answers with a series. The
  // message names the type found.
  EXPECT_EQ(provider().lookup_by_id(lookup).error(),
            ProviderError::wrong_media_kind(
                "IMDb id resolves to an OMDb series, but the active tab is Movie"));

  Candidate movie_candidate;
  movie_candidate.id = "tmdb:movie:1";
  movie_candidate.provider_id = "tmdb";
  movie_candidate.imdb_id = "tt0944947";
  movie_candidate.media_kind = plugin_api::MediaKind::movie();
  // The same mismatch is no error for enrich, and nothing of the series is mixed into the movie:
  // the candidate compares equal to the one passed in.
  EXPECT_EQ(provider().enrich(movie_candidate).value(), movie_candidate);

  reply(200, R"({"Title":"Winter Is Coming","imdbID":"tt1480055","Type":"episode",
      "Season":"1","Episode":"1","seriesID":"tt0944947","Response":"True"})");
  // The lookup is the same as before; the fake answers by its current reply and not by the id
  // asked for.
  EXPECT_EQ(provider().lookup_by_id(lookup).error().kind, Kind::WrongMediaKind);
  // "Movie" in another letter case is a movie.
  reply(200, R"({"Title":"Heat","imdbID":"tt0113277","Type":"Movie","Response":"True"})");
  EXPECT_EQ(provider().lookup_by_id(lookup).value().title, "Heat");
}

TEST_F(FakeOmdb, FixedAnswers) {
  auto p = provider();
  EXPECT_EQ(p.id(), "omdb");
  EXPECT_EQ(p.display_name(), "OMDb");
  EXPECT_FALSE(p.matches_query(movie("Heat", 1995)));
  EXPECT_EQ(p.supported_kinds(), std::vector<std::string>{"movie"});
  // The image origin covers the host itself and its subdomains over https on the default port.
  EXPECT_TRUE(p.accepts_image_url("https://img.test/a.jpg"));
  EXPECT_TRUE(p.accepts_image_url("https://a.img.test/a.jpg"));
  // The poster host over plain http or on another port is not it.
  EXPECT_FALSE(p.accepts_image_url("http://a.img.test/a.jpg"));
  EXPECT_FALSE(p.accepts_image_url("https://a.img.test:8080/a.jpg"));
  // Ends in the same letters as the image host but without a dot before them, so it is a different
  // host and not a subdomain.
  EXPECT_FALSE(p.accepts_image_url("https://evilimg.test/a.jpg"));
  EXPECT_TRUE(p.image_request_headers().empty());
  // The empty object has no "Response", which does not count as "False", so the search goes on,
  // finds no hits and reports NotFound.
  EXPECT_EQ(p.lookup(movie("x", 1)).error().kind, Kind::NotFound);  // answered from the fake's "{}"
}

}  // namespace
}  // namespace quillery::providers::omdb
