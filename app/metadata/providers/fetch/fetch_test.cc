/*
 * Tests the redaction of keys in error texts, the rate limiter and the real HTTP fetcher. The
 * limiter tests share one driven clock between the limiter and a fake inner fetcher, so spacing
 * and cooldowns show up as exact differences between the recorded request starts. Answers must be
 * pushed into the scripted fake before the requests that consume them, and clock, fake and limiter
 * must be built in that order. The client tests use real sockets on the loopback address instead,
 * with the proxy variables removed and a settings store in a temporary directory.
 */
#include "app/metadata/providers/fetch/fetch.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::providers::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Kind = ProviderError::Kind;
namespace qt = quillery::testing;

TEST(RedactSecretsTest, ReplacesKeyValuesOnly) {
  struct Case {
    std::string in, out;
  };
  // The name matches in either letter case, with or without the underscore. A value ends at "&",
  // ")", white space or the end of the text, so what follows it survives. An empty value, as in
  // "api_key=" at the end, gets no <redacted> mark.
  const std::vector<Case> cases = {
      {"GET https://h/3/x?API_KEY=abc123&language=de failed",
       "GET https://h/3/x?API_KEY=<redacted>&language=de failed"},
      {"error (https://h/?apikey=s3cret) timed out",
       "error (https://h/?apikey=<redacted>) timed out"},
      {"a ApiKey=1 b api_key=2\tc", "a ApiKey=<redacted> b api_key=<redacted>\tc"},
      {"url ends ?api_key=tail", "url ends ?api_key=<redacted>"},
      {"no key here: https://h/?q=1&api_key=", "no key here: https://h/?q=1&api_key="},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets_in_url_error(c.in), c.out) << c.in;
}

// An inner fetcher that answers from a script and notes the driven clock's
// reading at the start of each request; `duration` is how long each request
// "takes" on that clock.
class ScriptedFetch final : public HttpFetch {
 public:
  ScriptedFetch(std::shared_ptr<DrivenClock> clock, std::chrono::nanoseconds duration)
      : clock_(std::move(clock)), duration_(duration) {}
  // Answers are handed out in the order they were pushed, one for each request.
  void push(ProviderResult<HttpResponse> answer) { answers_.push_back(std::move(answer)); }
  ProviderResult<HttpResponse> get(std::string_view url, const HeaderList& headers) const override {
    // The start is noted before the clock moves on, so the difference between two starts holds the
    // first request's duration as well as any wait of the limiter.
    starts_.push_back(clock_->now());
    urls_.emplace_back(url);
    last_headers_ = headers;
    clock_->advance(duration_);
    // at() throws when a test sends more requests than it pushed answers for, so a surplus request
    // cannot pass unnoticed.
    auto answer = answers_.at(calls_++);
    return answer;
  }
  std::vector<MonotonicClock::TimePoint> starts() const { return starts_; }
  std::vector<std::string> urls() const { return urls_; }
  HeaderList last_headers() const { return last_headers_; }

 private:
  // This must be the clock the limiter runs on, or the recorded starts would not show its waits.
  std::shared_ptr<DrivenClock> clock_;
  std::chrono::nanoseconds duration_;
  std::vector<ProviderResult<HttpResponse>> answers_;
  // The recording members are mutable because get() is const in the interface. No lock guards
  // them, so this fake suits one thread at a time; the concurrent test uses GatedFetch.
  mutable std::size_t calls_ = 0;
  mutable std::vector<MonotonicClock::TimePoint> starts_;
  mutable std::vector<std::string> urls_;
  mutable HeaderList last_headers_;
};

ProviderResult<HttpResponse> status(std::uint16_t code) { return HttpResponse{code, "body"}; }
ProviderResult<HttpResponse> failure(Kind kind) {
  return plugin_api::provider_failure(ProviderError{kind, "inner failure"});
}

// Holds the clock and the inner fetcher that limiter() wires together. Tests that replace either
// one must do so before they call limiter(), which takes whatever the members hold at that moment.
class RateLimiterTest : public ::testing::Test {
 protected:
  // In order: the spacing between request starts, the cooldown after a rate-limit answer and the
  // cooldown after a network time-out.
  static constexpr RateLimits kLimits{250ms, 30s, 10s};
  std::shared_ptr<DrivenClock> clock_ = std::make_shared<DrivenClock>();
  // A request of 2 s outlasts the 250 ms spacing, so with this inner fetcher only a cooldown can
  // make the limiter wait.
  std::shared_ptr<ScriptedFetch> inner_ = std::make_shared<ScriptedFetch>(clock_, 2s);
  RateLimitedHttpFetch limiter(RateLimits limits = kLimits) {
    return RateLimitedHttpFetch(inner_, limits, clock_);
  }
};

TEST_F(RateLimiterTest, FirstRequestStartsAtOnceAndPassesEverythingThrough) {
  inner_->push(status(200));
  const auto before = clock_->now();
  auto fetch = limiter();
  // The repeated header name checks that duplicates arrive unmerged and in order.
  auto result = fetch.get("http://127.0.0.1:1/a", {{"X-A", "1"}, {"X-A", "2"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (HttpResponse{200, "body"}));
  EXPECT_THAT(inner_->starts(), ElementsAre(before));
  EXPECT_THAT(inner_->urls(), ElementsAre("http://127.0.0.1:1/a"));
  EXPECT_EQ(inner_->last_headers(), (HeaderList{{"X-A", "1"}, {"X-A", "2"}}));
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(RateLimiterTest, SpacingCountsFromTheStartOfThePreviousRequest) {
  // At 100 ms a request is shorter than the spacing, so the limiter has to wait for the rest. The
  // first starts at 0 and ends at 100 ms, and the second starts at 250 ms; counted from the end of
  // the first it would be 350 ms.
  inner_ = std::make_shared<ScriptedFetch>(clock_, 100ms);
  for (int i = 0; i < 3; ++i) inner_->push(status(200));
  auto fetch = limiter();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch.get("u", {}));
  clock_->advance(1s);  // long after the spacing: no wait
  ASSERT_TRUE(fetch.get("u", {}));
  const auto starts = inner_->starts();
  EXPECT_EQ(starts[1] - starts[0], 250ms);
  // The second request starts at 250 ms and ends at 350 ms. The extra second moves the clock to
  // 1350 ms, where the third starts at once, 1100 ms after the second.
  EXPECT_EQ(starts[2] - starts[1], 1s + 100ms);
  EXPECT_EQ(clock_->sleeps().size(), 1u);
}

TEST_F(RateLimiterTest, CooldownsRunFromTheMomentTheFailureArrived) {
  struct Case {
    const char* what;
    ProviderResult<HttpResponse> answer;
    std::chrono::nanoseconds pause;
  };
  // With a first request of 2 s, the second is expected 32 s, 32 s and 12 s after the first one's
  // start. A limited rate counts the same whether it comes as a status or as an error.
  const std::vector<Case> cases = {
      {"429 response", status(429), 30s},
      {"RateLimited error", failure(Kind::RateLimited), 30s},
      {"NetworkTimeout error", failure(Kind::NetworkTimeout), 10s},
  };
  for (const Case& c : cases) {
    // A new clock and a new inner fetcher for each case keep starts and answers of the case before
    // out of the result.
    clock_ = std::make_shared<DrivenClock>();
    inner_ = std::make_shared<ScriptedFetch>(clock_, 2s);
    inner_->push(c.answer);
    inner_->push(status(200));
    auto fetch = limiter();
    auto first = fetch.get("u", {});
    EXPECT_EQ(first, c.answer) << c.what;  // returned as received
    ASSERT_TRUE(fetch.get("u", {}));
    const auto starts = inner_->starts();
    // The request took 2 s; the pause counts from its end.
    EXPECT_EQ(starts[1] - starts[0], 2s + c.pause) << c.what;
  }
}

TEST_F(RateLimiterTest, OtherOutcomesAddNoPause) {
  // Server errors such as 500 and 503 are in the list on purpose: among the statuses tried in
  // these tests, only 429 starts a cooldown.
  const std::vector<ProviderResult<HttpResponse>> answers = {status(500),
                                                             status(503),
                                                             status(404),
                                                             failure(Kind::NotFound),
                                                             failure(Kind::Forbidden),
                                                             failure(Kind::ParseError),
                                                             failure(Kind::Other)};
  for (const auto& answer : answers) {
    clock_ = std::make_shared<DrivenClock>();
    inner_ = std::make_shared<ScriptedFetch>(clock_, 2s);
    inner_->push(answer);
    inner_->push(status(200));
    auto fetch = limiter();
    (void)fetch.get("u", {});
    ASSERT_TRUE(fetch.get("u", {}));
    // The second request starts the moment the first ends, since the 250 ms spacing ran out during
    // its 2 s.
    EXPECT_EQ(inner_->starts()[1] - inner_->starts()[0], 2s);
    EXPECT_TRUE(clock_->sleeps().empty());
  }
}

TEST_F(RateLimiterTest, BlockEndingNowDoesNotDelayAndZeroCooldownNeverBlocks) {
  // With requests that take no time, the 429 arrives at the instant the request starts, so the
  // block ends exactly 30 s after that.
  inner_ = std::make_shared<ScriptedFetch>(clock_, 0s);
  inner_->push(status(429));
  inner_->push(status(200));
  // Zero spacing leaves the block as the only thing that could delay the second request.
  auto fetch = limiter({0s, 30s, 10s});
  (void)fetch.get("u", {});
  clock_->advance(30s);  // exactly the end of the block
  ASSERT_TRUE(fetch.get("u", {}));
  EXPECT_TRUE(clock_->sleeps().empty());

  // The second half sends a 429, a time-out and a success through a limiter whose limits are all
  // zero. All three must start at the same reading of the clock.
  auto unpaced = std::make_shared<ScriptedFetch>(clock_, 0s);
  unpaced->push(status(429));
  unpaced->push(failure(Kind::NetworkTimeout));
  unpaced->push(status(200));
  RateLimitedHttpFetch zero(unpaced, {0s, 0s, 0s}, clock_);
  for (int i = 0; i < 3; ++i) (void)zero.get("u", {});
  EXPECT_EQ(unpaced->starts()[2], unpaced->starts()[0]);
  EXPECT_TRUE(clock_->sleeps().empty());
}

// Blocks every request until released, and checks that requests never overlap.
class GatedFetch final : public HttpFetch {
 public:
  explicit GatedFetch(std::shared_ptr<DrivenClock> clock) : clock_(std::move(clock)) {}
  ProviderResult<HttpResponse> get(std::string_view url, const HeaderList&) const override {
    // fetch_add gives the count before this request, so anything but 0 means another one is still
    // inside. The count is kept apart from the mutex because the wait below lets go of the mutex,
    // and a second request could then get in.
    if (running_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::unique_lock lock(mutex_);
      order_.emplace_back(url);
      starts_.push_back(clock_->now());
      entered_.notify_all();
      // The gate stays open once opened, so later requests pass here without waiting.
      released_.wait(lock, [&] { return open_; });
    }
    // The clock moves while the request still counts as running. As 50 ms is less than the 250 ms
    // spacing, the limiter must add a wait before the next request.
    clock_->advance(50ms);
    running_.fetch_sub(1);
    return HttpResponse{200, std::string(url)};
  }
  // Returns once at least `n` requests have reached the inner fetcher, counted by the entries in
  // order_.
  void wait_entered(std::size_t n) {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return order_.size() >= n; });
  }
  void open() {
    // The flag changes under the mutex, so a request between its check of the flag and its sleep
    // cannot miss the notification.
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::vector<MonotonicClock::TimePoint> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::shared_ptr<DrivenClock> clock_;
  // Guards order_, starts_ and open_; the two atomics are used without it.
  mutable std::mutex mutex_;
  mutable std::condition_variable entered_, released_;
  mutable std::vector<std::string> order_;
  mutable std::vector<MonotonicClock::TimePoint> starts_;
  mutable std::atomic<int> running_{0};
  mutable std::atomic<bool> overlapped_{false};
  bool open_ = false;
};

TEST_F(RateLimiterTest, ConcurrentCallersRunOneAtATimeInArrivalOrder) {
  auto gated = std::make_shared<GatedFetch>(clock_);
  RateLimitedHttpFetch fetch(gated, kLimits, clock_);
  std::vector<std::thread> callers;
  auto call = [&](std::string url) {
    // `url` is captured by copy because the parameter is gone when call() returns, while the
    // thread may still need it. `fetch` is captured by reference and outlives the threads, which
    // are joined below.
    callers.emplace_back([&fetch, url] { ASSERT_TRUE(fetch.get(url, {})); });
  };
  call("a");
  // Until "a" is inside the inner fetcher, "b" could overtake it and the expected order would not
  // be certain.
  gated->wait_entered(1);
  // While the gate is shut nobody leaves the queue, so a changed waiting() means that the caller
  // just started has joined it. Only then is the next one started, which fixes the arrival order.
  for (const char* url : {"b", "c", "d"}) {
    const std::size_t before = fetch.waiting();
    call(url);
    while (fetch.waiting() == before) std::this_thread::yield();
  }
  gated->open();
  for (auto& t : callers) t.join();
  EXPECT_THAT(gated->order(), ElementsAre("a", "b", "c", "d"));
  EXPECT_FALSE(gated->overlapped());
  const auto starts = gated->starts();
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 250ms);
  EXPECT_EQ(fetch.waiting(), 0u);
}

// ---------------------------------------------------------------------------

class HttpClientFetchTest : public ::testing::Test {
 protected:
  // A proxy named in the environment could divert the requests meant for the local servers. Both
  // spellings are removed because variable names are case-sensitive.
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      unsetenv(name);
    }
  }
  // Declared before store_, whose initializer reads its path; destruction runs the other way
  // round, so the store goes before its directory.
  qt::TempDir dir_;
  std::shared_ptr<settings::SettingsStore> store_ =
      std::make_shared<settings::SettingsStore>(dir_.path());
};

TEST_F(HttpClientFetchTest, ReturnsEveryStatusWithItsBodyAndSendsTheHeadersInOrder) {
  qt::HttpServer server;
  // The handler runs on a thread of the server, so what it notes is shared with the test under
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> seen_values;
  std::string seen_agent;
  server.routes().Get("/missing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // equal_range yields each header of that name; a plain lookup would show only one of the two.
    for (auto [it, end] = req.headers.equal_range("X-Token"); it != end; ++it) {
      seen_values.push_back(it->second);
    }
    seen_agent = req.get_header_value("User-Agent");
    res.status = 404;
    res.set_content("gone \xff\xfe here", "text/plain");
  });
  ASSERT_TRUE(server.start());
  HttpClientFetch fetch(store_, 5s, std::string("agent/1"));
  auto result = fetch.get(server.url("/missing"), {{"X-Token", "one"}, {"X-Token", "two"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 404);
  // Each of the two bytes that are not valid UTF-8 turns into its own U+FFFD, written EF BF BD.
  // The 404 is still a successful result, as the limiter and the providers judge the status
  // themselves.
  EXPECT_EQ(result->body, "gone \xEF\xBF\xBD\xEF\xBF\xBD here");
  std::lock_guard lock(mutex);
  EXPECT_THAT(seen_values, ElementsAre("one", "two"));
  EXPECT_EQ(seen_agent, "agent/1");
}

TEST_F(HttpClientFetchTest, TimeOutBeforeTheHeadIsNetworkTimeoutWithTheKeyRedacted) {
  qt::SilentListener silent;
  HttpClientFetch fetch(store_, 300ms, std::nullopt);
  auto result =
      fetch.get(fmt::format("http://127.0.0.1:{}/x?api_key=s3cret&q=1", silent.port()), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::NetworkTimeout);
  // Only the key's value is replaced; the rest of the query stays readable in the message.
  EXPECT_THAT(result.error().message, HasSubstr("api_key=<redacted>&q=1"));
  EXPECT_THAT(result.error().message, Not(HasSubstr("s3cret")));
}

TEST_F(HttpClientFetchTest, TimeOutWhileReadingTheBodyIsReadBodyOther) {
  // The body's rest never comes while the client waits; the head comes at
  // once, well within the time-out.
  std::atomic<bool> release{false};
  qt::HttpServer server;
  server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The server calls this again and again with the number of bytes sent so far: at offset 0 it
    // sends "start", at offset 5 it holds back until released.
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("start", 5);
        return true;
      }
      while (!release) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(server.start());
  // Sets the flag on every way out, a failed ASSERT included. Being declared after the server, it
  // is destroyed first, so the handler can leave its loop before the server shuts down.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_at_end{release};
  auto fixed = network::ClientBuilder().timeout(qt::scaled(2s)).build();
  ASSERT_TRUE(fixed);
  HttpClientFetch fetch(*fixed);
  auto result = fetch.get(server.url("/slow?apikey=s3cret"), {});
  ASSERT_FALSE(result);
  // A time-out this late is Other and not NetworkTimeout, and that choice is what keeps the
  // limiter below from starting a cooldown.
  EXPECT_EQ(result.error().kind, Kind::Other);
  EXPECT_THAT(result.error().message, StartsWith("read body: "));
  EXPECT_THAT(result.error().message, Not(HasSubstr("s3cret")));

  // The limiter treats it as an ordinary failure: no pause.
  auto clock = std::make_shared<DrivenClock>();
  // Spacing is zero and both cooldowns are 30 s, so a pause of either kind would appear as a
  // recorded sleep.
  RateLimitedHttpFetch limited(std::make_shared<HttpClientFetch>(*fixed), {0s, 30s, 30s}, clock);
  (void)limited.get(server.url("/slow"), {});
  (void)limited.get(server.url("/slow"), {});
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(HttpClientFetchTest, ABodyBeyondTheCapFailsAsReadBody) {
  qt::HttpServer server;
  // The cap is inclusive: a body of exactly this size passes, and one byte more fails.
  const std::string at_cap(kMaxProviderBodyBytes, 'a');
  server.routes().Get("/at", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(at_cap, "application/octet-stream");  // sent as is
  });
  server.routes().Get("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(at_cap + "a", "application/octet-stream");
  });
  ASSERT_TRUE(server.start());
  auto without_store = HttpClientFetch::for_provider(nullptr, qt::scaled(20s));
  auto with_store = HttpClientFetch::for_provider(store_, qt::scaled(20s));
  ASSERT_TRUE(without_store);
  ASSERT_TRUE(with_store);
  // The fetcher with a store and the one without are built in different ways, so the cap is
  // checked on both.
  for (const auto& fetch : {*without_store, *with_store}) {
    auto over = fetch->get(server.url("/over?api_key=s3cret"), {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::Other);
    EXPECT_THAT(over.error().message, StartsWith("read body: "));
    EXPECT_THAT(over.error().message,
                HasSubstr(fmt::format("exceeds the limit of {} bytes", kMaxProviderBodyBytes)));
    EXPECT_THAT(over.error().message, Not(HasSubstr("s3cret")));
  }
  auto at = (*with_store)->get(server.url("/at"), {});
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(at->body.size(), kMaxProviderBodyBytes);
}

TEST_F(HttpClientFetchTest, UnreadableNetworkSettingsFailBeforeSending) {
  { std::ofstream(dir_.path() / "settings.json") << "{ not json"; }
  HttpClientFetch fetch(store_, 5s, std::nullopt);
  auto result = fetch.get("http://127.0.0.1:1/", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Other);
  // The prefix shows that the settings stopped the request, since a refused connection would be
  // worded differently. The constructor took the broken file without complaint; the error comes
  // from get().
  EXPECT_THAT(result.error().message, StartsWith("read network proxy settings: "));
}

TEST_F(HttpClientFetchTest, ProviderFetcherWithoutStoreSharesOneClient) {
  qt::HttpServer server;
  server.routes().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    // Echoing the agent back as the body lets the test read which one the client sent.
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  ASSERT_TRUE(server.start());
  auto fetch = HttpClientFetch::for_provider(nullptr, 5s);
  ASSERT_TRUE(fetch);
  auto result = (*fetch)->get(server.url("/"), {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, network::kApplicationUserAgent);
}

}  // namespace
}  // namespace quillery::providers::http
