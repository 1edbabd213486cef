/*
 * Tests http_get_bytes_with_store by fetching from two local servers, an origin and another, that
 * share one set of routes. The handler notes each request in the Seen of its server before it
 * answers, so a test can check both the bytes or error text of a fetch and which requests were
 * really sent, with which header. The store handed to each fetch has to hold readable settings,
 * because the proxy settings are read from it before a request goes out.
 */
#include "app/organise/apply/artwork.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support_http/test_server.h"

namespace quillery::apply {
namespace {

using namespace std::chrono_literals;
namespace qt = quillery::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// What one server saw: per request, its path and the value of the provider's
// header (empty when it was not sent).
struct Seen {
  // The server's handler threads write here, so record() takes the lock; the tests read the list
  // only after the fetch has returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> requests;
  std::string user_agent;

  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.emplace_back(req.path, req.get_header_value("X-Image-Key"));
    user_agent = req.get_header_value("User-Agent");
  }
};

// The length is given because the bytes include NULs: from the bare literal the string would end
// after 8 of its 16 bytes.
const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class ArtworkTest : public ::testing::Test {
 protected:
  // Turns proxies off so that the fetches go straight to the two servers, and sets the routes
  // before either server starts.
  void SetUp() override {
    ASSERT_TRUE(store_.modify(
        [](settings::Settings& s) { s.network_proxy = network::NetworkProxySettings::none(); }));
    serve(origin_, origin_seen_);
    serve(other_, other_seen_);
    ASSERT_TRUE(origin_.start());
    ASSERT_TRUE(other_.start());
  }

  // /img answers the image; /r/N redirects N more times, then to /img;
  // /to-other goes to the other server; /404, /nolocation and /big as named.
  void serve(qt::HttpServer& server, Seen& seen) {
    server.routes().Get(
        R"(/.*)", [this, &seen](const httplib::Request& req, httplib::Response& res) {
          seen.record(req);
          const std::string& path = req.path;
          if (path == "/img") {
            res.set_content(kImage, "image/png");
          } else if (path.starts_with("/r/")) {
            const int left = std::stoi(path.substr(3));
            res.status = 302;
            // /r/4 leads through /r/3, /r/2, /r/1 and /r/0 to /img, which makes five redirects and
            // six requests.
            res.set_header("Location", left == 0 ? "/img" : fmt::format("/r/{}", left - 1));
          } else if (path == "/to-other") {
            res.status = 301;
            res.set_header("Location", other_.url("/img"));
          } else if (path == "/nolocation") {
            res.status = 302;
          } else if (path == "/big") {
            res.set_content(std::string(body_size_, 'x'), "image/jpeg");
          } else {
            res.status = 404;
            res.set_content("missing", "text/plain");
          }
        });
  }

  Result<std::vector<std::uint8_t>> get(const std::string& url, const ImageUrlCheck& check,
                                        const ArtworkLimits& limits = {}) {
    return http_get_bytes_with_store(url, {{"X-Image-Key", "k1"}}, &store_, check, limits);
  }
  Result<std::vector<std::uint8_t>> get(const std::string& url) {
    return get(url, [](std::string_view) { return true; });
  }

  // Declared before store_, which takes its path while the members are constructed in this order.
  qt::TempDir dir_;
  settings::SettingsStore store_{dir_.path()};
  qt::HttpServer origin_;
  qt::HttpServer other_;
  Seen origin_seen_;
  Seen other_seen_;
  std::size_t body_size_ = 0;
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(ArtworkTest, ReturnsTheBodyWithTheProviderHeaders) {
  auto bytes = get(origin_.url("/img"));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(text_of(*bytes), kImage);
  EXPECT_THAT(origin_seen_.requests,
              ElementsAre(std::pair<std::string, std::string>("/img", "k1")));
  EXPECT_EQ(origin_seen_.user_agent, kBrowserUserAgent);
  // The line above would hold for any value of the constant; the length makes an edit of it show.
  EXPECT_EQ(kBrowserUserAgent.size(), 117u);
}

TEST_F(ArtworkTest, StatusOutsideTwoHundreds) {
  const std::string url = origin_.url("/nothing");
  auto missing = get(url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download " + url + " returned 404 Not Found");
  // A code without a known reason phrase gives the bare number, with no space after it.
  EXPECT_EQ(status_with_reason(599), "599");
}

// An image address can carry a key (a poster service's api_key) or a
// password: error texts show neither.
TEST_F(ArtworkTest, ErrorTextsMaskKeysAndPasswords) {
  const std::string url = origin_.url("/nothing?api_key=SECRET1");
  const std::string with_password =
      "http://user:SECRET2@" + origin_.url("/nothing").substr(std::string("http://").size());
  for (const std::string& address : {url, with_password}) {
    auto missing = get(address);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr(" returned 404 Not Found"));
    // Matches the common start of SECRET1 and SECRET2, so one check serves both addresses.
    EXPECT_THAT(missing.error().message(), Not(HasSubstr("SECRET")));
  }
  auto blocked = get(url, [](std::string_view) { return false; });
  ASSERT_FALSE(blocked);
  // The refusal builds a different text from the 404 above; the parameter's name stays and its
  // value becomes ***.
  EXPECT_THAT(blocked.error().message(), HasSubstr("api_key=***"));
  EXPECT_THAT(blocked.error().message(), Not(HasSubstr("SECRET")));
}

TEST_F(ArtworkTest, FollowsRedirectsUpToTheCap) {
  auto followed = get(origin_.url("/r/4"));  // five redirects
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(text_of(*followed), kImage);
  ASSERT_EQ(origin_seen_.requests.size(), 6u);
  for (const auto& [path, key] : origin_seen_.requests) EXPECT_EQ(key, "k1") << path;

  // /r/5 needs six redirects, one more than the cap, and the error names the address first asked
  // for, not the hop that was refused.
  const std::string six = origin_.url("/r/5");
  auto capped = get(six);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "download " + six + ": redirect cap exceeded (5)");

  const std::string bare = origin_.url("/nolocation");
  auto no_location = get(bare);
  ASSERT_FALSE(no_location);
  EXPECT_EQ(no_location.error().message(),
            "download " + bare + ": 302 Found response without Location");
}

TEST_F(ArtworkTest, EveryHopMustPassTheProviderCheck) {
  // The closing slash ends the port, so a server whose port merely begins with the same digits
  // does not pass.
  const std::string origin_prefix = origin_.url("/");
  auto origin_only = [&](std::string_view url) { return url.starts_with(origin_prefix); };

  auto blocked = get(origin_.url("/to-other"), origin_only);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "download blocked: " + other_.url("/img"));
  // The check runs before the hop is requested, so the other server sees nothing.
  EXPECT_THAT(other_seen_.requests, IsEmpty());

  auto refused_first = get(other_.url("/img"), origin_only);
  ASSERT_FALSE(refused_first);
  EXPECT_EQ(refused_first.error().message(), "download blocked: " + other_.url("/img"));
  EXPECT_THAT(other_seen_.requests, IsEmpty());
}

TEST_F(ArtworkTest, HeadersStayWithTheFirstOrigin) {
  // The check accepts everything here, so the missing header comes from the change of server and
  // not from a refusal.
  auto bytes = get(origin_.url("/to-other"));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(text_of(*bytes), kImage);
  EXPECT_THAT(origin_seen_.requests,
              ElementsAre(std::pair<std::string, std::string>("/to-other", "k1")));
  EXPECT_THAT(other_seen_.requests, ElementsAre(std::pair<std::string, std::string>("/img", "")));
}

TEST_F(ArtworkTest, BodyCap) {
  ArtworkLimits limits;
  limits.max_body_bytes = 4096;
  // A body of exactly the cap is accepted; 4097 bytes, one more, is refused below.
  body_size_ = 4096;
  auto all = [](std::string_view) { return true; };
  auto at_cap = get(origin_.url("/big"), all, limits);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(at_cap->size(), 4096u);

  body_size_ = 4097;
  const std::string url = origin_.url("/big");
  auto over = get(url, all, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "download " + url + " exceeds body cap of 4096 bytes");

  // Under the cap, but more than the memory that image bodies share.
  network::BodyBudget budget(4095);
  limits.body_budget = &budget;
  body_size_ = 4096;
  auto crowded = get(url, all, limits);
  ASSERT_FALSE(crowded);
  EXPECT_THAT(crowded.error().message(),
              ::testing::HasSubstr("no room for its body of 4096 bytes"));
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(ArtworkTest, TimeOutAndSettingsFailures) {
  qt::SilentListener silent;
  ArtworkLimits limits;
  limits.timeout = 300ms;
  auto slow = get(
      fmt::format("http://127.0.0.1:{}/img", silent.port()), [](std::string_view) { return true; },
      limits);
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), ::testing::StartsWith("timeout: "));

  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the fetch reads it.
  std::ofstream(dir_.path() / "settings.json") << "{ not json";
  auto unreadable = get(origin_.url("/img"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read network proxy settings: parse settings.json");
  // Unreadable proxy settings stop the fetch before a request is sent, rather than letting it go
  // out without them.
  EXPECT_THAT(origin_seen_.requests, IsEmpty());
}

}  // namespace
}  // namespace quillery::apply
