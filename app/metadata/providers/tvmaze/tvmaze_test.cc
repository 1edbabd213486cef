/*
 * Runs the provider against a local HTTP server that plays the TVMaze API, and checks the mapping
 * functions directly. A server test fills `shows_` and `episodes_`, calls the provider, then
 * compares the candidates or the error and, where order matters, the recorded request targets. The
 * replies stay set until a test replaces them, so later steps of one test build on what earlier
 * steps left. The mapping test needs no server: it builds a hit and an episode by hand and checks
 * fields, fall-backs and tag removal.
 */
#include "app/metadata/providers/tvmaze/tvmaze.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/metadata/providers/fetch/fetch.h"
#include "tests/support_http/test_server.h"

namespace quillery::providers::tvmaze {
namespace {

using namespace std::chrono_literals;
using Kind = ProviderError::Kind;

// A stand-in for the TVMaze API: the show search answers `shows_`, each
// episode request the reply set for its show id (404 when none), and every
// request target is recorded.
class FakeTvMaze : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads `shows_` when a request arrives, so a test can change the reply after the
    // route is registered.
    server_.routes().Get("/search/shows",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           targets_.push_back(req.target);
                           res.set_content(shows_, "application/json");
                         });
    // Only the show id picks the reply. Season and number stay in the query string, where the
    // recorded target lets a test check them.
    server_.routes().Get(R"(/shows/(\d+)/episodebynumber)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           targets_.push_back(req.target);
                           auto it = episodes_.find(std::stoi(req.matches[1]));
                           if (it == episodes_.end()) {
                             res.status = 404;
                             return;
                           }
                           // The pair is status and body, so one show can fail with {500, "boom"}
                           // while its neighbours answer 200.
                           res.status = it->second.first;
                           res.set_content(it->second.second, "application/json");
                         });
    // A fatal failure here ends SetUp, and googletest then skips the test body, so no test meets a
    // null `provider_`.
    ASSERT_TRUE(server_.start());
    provider_ = std::make_unique<TvMazeProvider>(
        providers::http::HttpClientFetch::for_provider(nullptr, 5s).value(),
        TvMazeService{server_.url(""), "https://img.test"});
  }
  std::string base() { return server_.url(""); }

  // Hits for shows 1..n.
  static std::string hits(int n) {
    std::string out = "[";
    for (int i = 1; i <= n; ++i) {
      // Doubled braces are fmt's escape for literal ones. The comma goes before every hit but the
      // first, so hits(0) is a valid empty array.
      out += fmt::format(R"({}{{"score":0.5,"show":{{"id":{},"name":"Show {}"}}}})",
                         i > 1 ? "," : "", i, i);
    }
    return out + "]";
  }
  static std::string episode(int id) {
    // Carries no season or number, so the S01E02 in the expected candidate ids can only come from
    // the query.
    return fmt::format(R"({{"id":{},"name":"Ep {}"}})", id, id);
  }

  // Returns a copy made under the lock, because the handlers append from the server's threads.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  testing::HttpServer server_;
  std::unique_ptr<TvMazeProvider> provider_;
  std::mutex mutex_;
  std::string shows_ = "[]";
  std::map<int, std::pair<int, std::string>> episodes_;
  std::vector<std::string> targets_;
};

// Takes plain ints for short calls and narrows them to 8 bits; 256 would wrap to 0, so keep the
// arguments within 0..255.
DetectedQuery tv(std::string show, int season, int episode) {
  return DetectedQuery{DetectedQuery::Tv{std::move(show), static_cast<std::uint8_t>(season),
                                         static_cast<std::uint8_t>(episode)}};
}

TEST_F(FakeTvMaze, SearchAsksTheFirstTenShowsInOrderAndSkipsThoseWithoutTheEpisode) {
  shows_ = hits(15);
  // Show 12 has the episode too but lies past the tenth hit, so only shows 2 and 5 give
  // candidates.
  episodes_ = {{2, {200, episode(20)}}, {5, {200, episode(50)}}, {12, {200, episode(120)}}};
  auto found = provider_->search(tv("The Office ", 1, 2));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "tvmaze:show:2:episode:20:S01E02");
  EXPECT_EQ((*found)[1].id, "tvmaze:show:5:episode:50:S01E02");
  // The trailing space arrives as %20: the name is sent untrimmed. Comparing the whole list also
  // proves the order and that an eleventh show is not asked.
  std::vector<std::string> expected = {"/search/shows?q=The%20Office%20"};
  for (int i = 1; i <= 10; ++i)
    expected.push_back(fmt::format("/shows/{}/episodebynumber?season=1&number=2", i));
  EXPECT_EQ(targets(), expected);
}

TEST_F(FakeTvMaze, SearchFailures) {
  // Compared again after the loop, to prove that queries of the wrong kind are turned down without
  // a request.
  const std::size_t before = targets().size();
  for (const DetectedQuery& q : {DetectedQuery{DetectedQuery::Movie{"Heat", 1995}},
                                 DetectedQuery{DetectedQuery::Untyped{"Heat"}},
                                 DetectedQuery{DetectedQuery::Custom{"anime", {}}}}) {
    EXPECT_EQ(provider_->search(q).error(),
              ProviderError::not_found("TVMaze only resolves detected TV episodes"));
    EXPECT_FALSE(provider_->matches_query(q));
  }
  EXPECT_TRUE(provider_->matches_query(tv("x", 1, 1)));
  EXPECT_EQ(targets().size(), before);

  shows_ = "[]";
  EXPECT_EQ(provider_->search(tv("Nope \"q\"", 1, 2)).error(),
            ProviderError::not_found("TVMaze found no shows matching \"Nope \\\"q\\\"\""));

  // `episodes_` is still empty, so all three shows answer 404. That is a miss for each show, and
  // its message differs from the one for no shows at all.
  shows_ = hits(3);
  EXPECT_EQ(provider_->search(tv("Show", 1, 2)).error(),
            ProviderError::not_found("TVMaze found shows matching \"Show\" but none with S01E02"));

  // A server error after two shows gave candidates fails the whole search.
  shows_ = hits(5);
  // Unlike a 404, the 500 of show 3 discards the candidates of shows 1 and 2. Show 4 would answer,
  // but the last recorded target shows that it is not asked.
  episodes_ = {
      {1, {200, episode(1)}}, {2, {200, episode(2)}}, {3, {500, "boom"}}, {4, {200, episode(4)}}};
  auto failed = provider_->search(tv("Show", 3, 4));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            ProviderError::other(fmt::format(
                "TVMaze returned 500 for {}/shows/3/episodebynumber?season=3&number=4", base())));
  EXPECT_EQ(targets().back(), "/shows/3/episodebynumber?season=3&number=4");

  // The five hits from the step above still stand; the first show's 429 ends the search with an
  // error kind of its own.
  episodes_ = {{1, {429, ""}}};
  EXPECT_EQ(provider_->search(tv("Show", 1, 1)).error(),
            ProviderError::rate_limited("TVMaze returned 429 \u2014 slow down or wait"));

  // Undecodable episodes: a season beyond 8 bits, a network without a name.
  for (const char* body : {R"({"id":1,"season":300})", R"({"id":1,"name":null})", "<html>"}) {
    // A reply with status 200 that cannot be decoded must fail the search, not count as a show
    // without the episode. A null name is an error, whereas a missing one is accepted elsewhere in
    // these tests.
    episodes_ = {{1, {200, body}}};
    auto parse = provider_->search(tv("Show", 1, 1));
    ASSERT_FALSE(parse) << body;
    EXPECT_EQ(parse.error().kind, Kind::ParseError) << body;
    EXPECT_TRUE(parse.error().message.starts_with("TVMaze JSON: ")) << parse.error().message;
  }
  shows_ = R"([{"show":{"id":1,"network":{}}}])";
  EXPECT_EQ(provider_->search(tv("Show", 1, 1)).error().kind, Kind::ParseError);

  // TvMazeProvider declares no by-id lookup, so this is the answer it inherits.
  EXPECT_EQ(provider_->lookup_by_id({}).error(),
            ProviderError::unsupported_id_kind("this provider does not support by-id lookup"));
}

// Sets every optional field, so that a test can reach each fall-back by resetting one. The name
// has blanks around it to show trimming, and both network and web channel are set to show that the
// network wins.
SearchHit show_hit(float score = 0.5f) {
  SearchHit hit;
  hit.score = score;
  hit.show.id = 7;
  hit.show.name = " Lost ";
  hit.show.genres = {"Drama", "Mystery"};
  hit.show.runtime = 45;
  hit.show.summary = "<p>The <b>show</b>.</p>";
  hit.show.image = TvMazeImage{"https://img.test/show-m.jpg", "https://img.test/show-o.jpg"};
  hit.show.network = TvMazeName{"ABC"};
  hit.show.web_channel = TvMazeName{"Web"};
  hit.show.externals.imdb = "tt0411008";
  return hit;
}

TEST(TvMazeMapping, ShowAndEpisodeToCandidate) {
  Episode ep;
  ep.id = 3;
  ep.name = "Pilot";
  ep.season = 1;
  ep.number = 5;
  ep.airdate = "2004-09-22";
  ep.summary = "<p>Part <i>one</i><br>and<br />two</p>";
  ep.image = TvMazeImage{std::nullopt, "https://img.test/ep.jpg"};
  // The score lies above 1 and the asked number, 2, differs from the episode's own 5: the id keeps
  // the asked S01E02 while `episode` becomes 5.
  Candidate c = candidate_from_show_episode(show_hit(1.7f), ep, 1, 2);
  EXPECT_EQ(c.id, "tvmaze:show:7:episode:3:S01E02");
  EXPECT_EQ(c.external_id, "tvmaze:episode:3");
  EXPECT_EQ(c.provider_id, "tvmaze");
  EXPECT_EQ(c.provider_name, "TVMaze");
  EXPECT_EQ(c.title, "Pilot");
  EXPECT_EQ(c.episode_title, "Pilot");
  EXPECT_EQ(c.show_title, "Lost");
  EXPECT_EQ(c.premiered, "2004-09-22");
  EXPECT_EQ(c.year, 2004);
  // The episode has no runtime, so the show's 45 is used, as text.
  EXPECT_EQ(c.runtime, "45");
  EXPECT_EQ(c.studio, "ABC");
  EXPECT_EQ(c.tags, (std::vector<std::string>{"Drama", "Mystery"}));
  EXPECT_EQ(c.cover_url, "https://img.test/ep.jpg");
  EXPECT_EQ(c.poster_url, "https://img.test/show-o.jpg");
  EXPECT_FLOAT_EQ(c.confidence, 1.0f);
  EXPECT_EQ(c.poster_hue, 51u);
  // The episode's summary wins over the show's. The line feed from the closing paragraph tag is
  // trimmed off the end.
  EXPECT_EQ(c.plot, "Part one\nand\ntwo");
  EXPECT_EQ(c.season, 1);
  EXPECT_EQ(c.episode, 5);  // the episode's larger number
  EXPECT_EQ(c.show_imdb_id, "tt0411008");
  EXPECT_EQ(c.media_kind, plugin_api::MediaKind::tv_episode());

  // Fall-backs.
  SearchHit bare = show_hit(-2.0f);
  bare.show.network.reset();
  bare.show.image = TvMazeImage{"https://img.test/m.jpg", "   "};  // a blank original gives none
  bare.show.externals.imdb = "  ";
  bare.show.runtime.reset();
  Episode plain;
  plain.id = 100;
  plain.name = "   ";
  plain.airdate = " 2004-09-22";
  plain.summary = "<p> <b></b> </p>";
  Candidate f = candidate_from_show_episode(bare, plain, 2, 9);
  // A blank episode name gives way to a code built from the asked numbers, 2 and 9; the episode's
  // own are both 0.
  EXPECT_EQ(f.title, "S02E09");
  EXPECT_FALSE(f.episode_title);
  EXPECT_EQ(f.studio, "Web");
  EXPECT_EQ(f.cover_url, "");
  EXPECT_FALSE(f.poster_url);
  // Confidence is held within 0..1: -2.0 gives 0 here, as 1.7 gave 1 above.
  EXPECT_FLOAT_EQ(f.confidence, 0.0f);
  EXPECT_EQ(f.poster_hue, 20u);
  // The episode's summary holds only tags and blanks, so nothing is left of it and the show's is
  // taken.
  EXPECT_EQ(f.plot, "The show.");
  EXPECT_EQ(f.runtime, "");
  EXPECT_FALSE(f.year);  // the airdate is not trimmed
  EXPECT_EQ(f.episode, 9);
  EXPECT_FALSE(f.show_imdb_id);

  // An episode without an image shows the show's picture twice; "medium" alone is used.
  bare.show.image = TvMazeImage{"https://img.test/m.jpg", std::nullopt};
  Candidate m = candidate_from_show_episode(bare, plain, 1, 1);
  EXPECT_EQ(m.cover_url, "https://img.test/m.jpg");
  EXPECT_EQ(m.poster_url, "https://img.test/m.jpg");

  // Tags outside the known set and entities pass through unchanged, as the first row shows. In the
  // last row, removing the bold tag from "<<b>p>" forms a paragraph tag, which becomes a line feed
  // and is trimmed away, leaving none.
  struct Summary {
    const char* in;
    std::optional<std::string> out;
  } summaries[] = {
      {"<a href=\"x\">A &amp; B</a>", "<a href=\"x\">A &amp; B</a>"},
      {"<p>One <b>two</b><br />three</p>", "One two\nthree"},
      // Removed tags never leave a new one behind.
      {"<b<b>>bold</</b>b>", "bold"},
      {"<<i>b>x<</i>/b>", "x"},
      {"x<<p>/p>y", "x\ny"},
      {"a<b<i>r>x", "a\nx"},
      {"<<b>p>", std::nullopt},
  };
  for (const Summary& c : summaries) EXPECT_EQ(strip_html_summary(c.in), c.out) << c.in;
}

TEST_F(FakeTvMaze, FixedAnswers) {
  EXPECT_EQ(provider_->id(), "tvmaze");
  EXPECT_EQ(provider_->display_name(), "TVMaze");
  EXPECT_EQ(provider_->supported_kinds(), std::vector<std::string>{"tv_episode"});
  EXPECT_TRUE(provider_->supported_external_ids().empty());
  // A subdomain of the image host is accepted; a host that merely begins with the same text is
  // not.
  EXPECT_TRUE(provider_->accepts_image_url("https://static.img.test/a.jpg"));
  EXPECT_FALSE(provider_->accepts_image_url("https://img.test.evil/a.jpg"));
  Candidate c;
  c.title = "unchanged";
  EXPECT_EQ(provider_->enrich(c).value(), c);
}

}  // namespace
}  // namespace quillery::providers::tvmaze
