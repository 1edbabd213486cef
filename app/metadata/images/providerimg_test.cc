#include "app/metadata/images/providerimg.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/metadata/images/codec.h"
#include "app/core/runtime/runtime.h"
#include "base/url/url.h"
#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::imgproxy {
namespace {

using plugin_api::Candidate;
using plugin_api::DetectedQuery;

// Claims image URLs by port (the built-in providers judge by host name, and
// every loopback server shares 127.0.0.1), sending fixed image headers.
class PortProvider final : public plugin_api::provider::MetadataProvider {
 public:
  PortProvider(std::string id, std::set<int> ports, HeaderList headers)
      : id_(std::move(id)), ports_(std::move(ports)), headers_(std::move(headers)) {}
  std::string_view id() const override { return id_; }
  std::string_view display_name() const override { return id_; }
  bool matches_query(const DetectedQuery&) const override { return false; }
  std::vector<std::string> supported_kinds() const override { return {}; }
  std::vector<plugin_api::ExternalIdKind> supported_external_ids() const override { return {}; }
  plugin_api::ProviderResult<std::vector<Candidate>> search(const DetectedQuery&) const override {
    return std::vector<Candidate>{};
  }
  // A URL that does not parse, or that yields no port, is declined. Since the port alone decides,
  // two providers may claim the same URL, and their order in the registry then matters.
  bool accepts_image_url(std::string_view u) const override {
    auto parsed = url::parse(u);
    return parsed && parsed->port_or_default() && ports_.count(*parsed->port_or_default()) != 0;
  }
  // The tests give each provider its own X-Token value, so the token a server logs tells which
  // provider's headers were sent.
  HeaderList image_request_headers() const override { return headers_; }
  plugin_api::naming::NamingPlan naming_template(const std::filesystem::path&,
                                                 const std::vector<std::string>&,
                                                 const Candidate&) const override {
    return {};
  }

 private:
  std::string id_;
  std::set<int> ports_;
  HeaderList headers_;
};

// A lossless (PNG) cover whose columns from `cut` on are blue, red before.
std::string cover(std::uint32_t width, std::uint32_t cut) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < 60; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // With width 1000 and cut 530, columns 0 to 529 are red and 530 to 999 are blue, leaving 470
      // blue columns.
      const bool right = x >= cut;
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(right ? 0 : 255), 0,
                                   static_cast<std::uint8_t>(right ? 255 : 0)});
    }
  }
  // Zeroing the struct matters: libpng expects its opaque pointer to be null before a write, and
  // the version must be set by the caller.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = 60;
  image.format = PNG_FORMAT_RGB;
  // The first write has no buffer and just reports the size needed; the second fills a string of
  // that size. The row stride of 0 tells libpng that the rows are packed without gaps.
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  // The second call stores the number of bytes it wrote in size, so the string is cut to the real
  // PNG length.
  out.resize(size);
  return out;
}

// Two image hosts on loopback; each records the requests it saw with the
// X-Token header they carried.
class ProviderImageProxy : public ::testing::Test {
 protected:
  struct Seen {
    std::string target;
    std::string token;
  };

  // Most routes are set before start(); those built from a server's address, and the registry
  // built from the ports, come after both servers are up.
  void SetUp() override {
    for (testing::HttpServer* server : {&a_, &b_}) {
      // The handler outlives this loop body, but seen is a reference to a fixture member, so
      // capturing it by reference stays valid after the iteration ends.
      auto& seen = server == &a_ ? seen_a_ : seen_b_;
      server->routes().set_pre_routing_handler(
          [this, &seen](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            // The target keeps the query string as sent. A missing header reads as an empty
            // string, which is how a test sees that no token was forwarded.
            seen.push_back({req.target, req.get_header_value("X-Token")});
            // Unhandled lets httplib go on to the matching route; the hook just records.
            return httplib::Server::HandlerResponse::Unhandled;
          });
      server->routes().Get(
          R"(/hop/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Each step redirects to the next number until both are equal: /hop/0/2 leads to
            // /hop/1/2, then to /hop/2/2, which answers with the image. A chain from 0 to n thus
            // takes n redirects and n + 1 requests.
            const int at = std::stoi(req.matches[1]), last = std::stoi(req.matches[2]);
            if (at == last) {
              res.set_content("image", "image/png");
            } else {
              res.status = 302;
              res.set_header("Location", fmt::format("/hop/{}/{}", at + 1, last));
            }
          });
      server->routes().Get("/img", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("picture", "image/png");
      });
      server->routes().Get("/cover1000", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(cover(1000, 530), "image/png");
      });
      server->routes().Get("/cover999", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(cover(999, 529), "image/png");
      });
      server->routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
      });
      // Answers with a status in the redirect range but no Location, which the proxy has to turn
      // into an error of its own.
      server->routes().Get("/not-modified", [](const httplib::Request&, httplib::Response& res) {
        res.status = 304;
      });
      // The content type holds non-ASCII bytes and the body is no image, so one route serves both
      // the type fallback and the failed crop.
      server->routes().Get("/odd-type", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("junk", "image/p\xC3\xA9ng");
      });
      server->routes().Get("/plus", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "image/gif");
      });
    }
    a_.routes().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // Counts arrivals and is not lowered when a handler leaves. The wait releases the mutex, so
      // other handlers can still log and count meanwhile.
      ++stalled_;
      stall_cv_.notify_all();
      stall_cv_.wait_for(lock, testing::scaled(std::chrono::seconds(60)), [this] { return open_; });
      res.set_content("late", "image/png");
    });
    // Declares a gigabyte and sends a few bytes before it hangs up: only a
    // client that reads the declared length refuses this as too large.
    a_.routes().Get("/huge-declared", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(std::size_t{1} << 30, "image/jpeg",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("\xFF\xD8\xFF", 3);
                                 return false;
                               });
    });
    // A body of 1 MiB in two steps: 1 KiB, then, once `mib_requests_`
    // requests have had theirs, the rest.
    a_.routes().Get("/mib", [this](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider repeatedly with the bytes sent so far. After the first 1024
      // bytes, 1047552 remain: 15 chunks of 65536 and a last one of 64512.
      res.set_content_provider(
          kMib, "image/jpeg", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              sink.write(std::string(1024, 'p').data(), 1024);
              std::unique_lock lock(mutex_);
              // The count is raised before the wait, so the last request expected satisfies the
              // condition itself, and the notify wakes those already waiting.
              ++mib_started_;
              stall_cv_.notify_all();
              stall_cv_.wait_for(lock, testing::scaled(std::chrono::seconds(60)),
                                 [this] { return mib_started_ >= mib_requests_; });
              return true;
            }
            const std::string chunk(std::min<std::size_t>(kMib - offset, 65536), 'p');
            sink.write(chunk.data(), chunk.size());
            return true;
          });
    });
    // Room for every stalled request at once.
    a_.routes().new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A fatal failure here ends SetUp and keeps the test body from running against a server that
    // is not up.
    ASSERT_TRUE(a_.start());
    ASSERT_TRUE(b_.start());
    // Registered once both servers have started, because the handler asks b_ for its URL.
    a_.routes().Get("/to-b", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", b_.url("/img"));
    });
    a_.routes().Get("/to-self", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/img");
    });
    // Order counts: both providers claim a_'s port, and a request that names no provider gets the
    // first match, "a". For b_'s port "ab" is the sole claimant.
    registry_ = providers::ProviderRegistry({
        std::make_shared<PortProvider>("a", std::set<int>{a_.port()}, HeaderList{{"X-Token", "a"}}),
        std::make_shared<PortProvider>("ab", std::set<int>{a_.port(), b_.port()},
                                       HeaderList{{"X-Token", "ab"}}),
    });
  }

  // Encoding the target keeps its own ? and & from being read as part of the outer query. The
  // extra text is appended as it is, so it must bring its leading & and any escapes it needs.
  schemes::SchemeResponse get(const std::string& target, const std::string& extra = "",
                              const Limits& limits = {}) {
    return respond("providerimg://localhost/?u=" + url::percent_encode_component(target) + extra,
                   registry_, nullptr, limits);
  }
  // Returns a copy made under the lock, so a test can inspect it while handlers go on logging.
  std::vector<Seen> seen(testing::HttpServer& server) {
    std::lock_guard lock(mutex_);
    return &server == &a_ ? seen_a_ : seen_b_;
  }

  // Runs after a failed assertion too, so handlers parked in /stall are let go without waiting out
  // their time limit.
  void TearDown() override { open_stalls(); }
  void open_stalls() {
    std::lock_guard lock(mutex_);
    // Stays true for the rest of the test, so a /stall request that arrives later is answered at
    // once. Waiters in /mib wake too but check their own condition again.
    open_ = true;
    stall_cv_.notify_all();
  }
  int stalled() {
    std::lock_guard lock(mutex_);
    return stalled_;
  }

  static constexpr std::size_t kMib = std::size_t{1} << 20;
  testing::HttpServer a_, b_;
  providers::ProviderRegistry registry_;
  int mib_started_ = 0;
  // Zero lets /mib run without waiting; a test that wants its requests to overlap sets it before
  // sending them.
  int mib_requests_ = 0;
  // Guards the request logs, both arrival counters and open_, which server threads and the test
  // thread share.
  std::mutex mutex_;
  std::vector<Seen> seen_a_, seen_b_;
  // Serves two waits with different conditions, so it is signalled with notify_all; waking a
  // single waiter could pick one whose condition is still false.
  std::condition_variable stall_cv_;
  int stalled_ = 0;
  bool open_ = false;
};

TEST(ProviderImageQuery, ReadsTheThreeKeys) {
  ImageQuery q = extract_query(
      "providerimg://localhost/?u=a%2Bb+c%zz&crop=poster&U=x&provider_id=t%6Ddb&u=later");
  // The last of two u keys wins, and the key U is ignored because names are case-sensitive.
  EXPECT_EQ(q.u, "later");
  EXPECT_EQ(q.crop, "poster");
  EXPECT_EQ(q.provider_id, "tmdb");
  q = extract_query("providerimg://localhost/?u=a%2Bb+c%zz");
  // %2B decodes to a plus, a literal plus is kept and not turned into a space, and the malformed
  // %zz passes through unchanged.
  EXPECT_EQ(q.u, "a+b+c%zz");
  q = extract_query("providerimg://localhost/?u=&crop=&provider_id=");
  // A key given without a value is present but empty, unlike a missing key. The next test shows
  // the difference: 403 for an empty u, 400 for none.
  EXPECT_EQ(q.u, "");
  EXPECT_EQ(q.crop, "");
  EXPECT_EQ(q.provider_id, "");
  q = extract_query("providerimg://localhost/?u=%FF&provider_id=%FE");
  // The bytes FF and FE cannot occur in UTF-8, so such values count as absent.
  EXPECT_FALSE(q.u);
  EXPECT_FALSE(q.provider_id);
  q = extract_query("providerimg://localhost/u=x");
  // Without a question mark there is no query, so u=x is part of the path.
  EXPECT_FALSE(q.u);

  // The target replaces the base's query along with its path; a relative one replaces the last
  // path segment, and one starting with // keeps just the scheme.
  EXPECT_EQ(resolve_redirect("http://h:81/a/b?q", "/c").value(), "http://h:81/c");
  EXPECT_EQ(resolve_redirect("http://h:81/a/b", "d").value(), "http://h:81/a/d");
  EXPECT_EQ(resolve_redirect("https://h/a", "//g/x").value(), "https://g/x");
  EXPECT_TRUE(resolve_redirect("not a url", "/x").error().starts_with("base URL parse: "));
  EXPECT_TRUE(resolve_redirect("http://h/", "http://[").error().starts_with("Location resolve: "));

  const HeaderList headers{{"X-Token", "t"}};
  // Headers follow a hop to the same origin. Port 443 is the https default, so writing it out
  // changes nothing, while another scheme, port or host drops them.
  EXPECT_EQ(image_headers_for_hop(headers, "https://h/x", "https://h:443/y", true), headers);
  EXPECT_TRUE(image_headers_for_hop(headers, "https://h/x", "http://h/y", true).empty());
  EXPECT_TRUE(image_headers_for_hop(headers, "https://h/x", "https://h:8443/y", true).empty());
  EXPECT_TRUE(image_headers_for_hop(headers, "https://h/x", "https://g/x", true).empty());
  // A first URL that cannot be parsed has no origin to compare, so the headers are withheld.
  EXPECT_TRUE(image_headers_for_hop(headers, "bad", "https://h/x", true).empty());
  // With the last argument false the origin is not compared, and the headers go to another host as
  // well.
  EXPECT_EQ(image_headers_for_hop(headers, "https://h/x", "https://g/x", false), headers);
}

TEST_F(ProviderImageProxy, RefusalsAndProviderChoice) {
  schemes::SchemeResponse r = respond("providerimg://localhost/?crop=poster", registry_, nullptr);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "missing ?u=");
  EXPECT_TRUE(r.headers.empty());
  r = respond("providerimg://localhost/?u=", registry_, nullptr);
  // An empty u passes the presence check and fails at the provider check, so the message ends with
  // an empty URL.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no provider claims host: ");

  // A named provider is never replaced by another that would claim the URL.
  r = get(b_.url("/img"), "&provider_id=a");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no provider claims host: " + b_.url("/img"));
  r = get(b_.url("/img"), "&provider_id=nobody");
  EXPECT_EQ(r.status, 403);
  // Neither refusal reached the server: the claim is checked before a request is sent.
  EXPECT_TRUE(seen(b_).empty());
  // Without a name (or an empty one) the first claiming provider is used.
  EXPECT_EQ(get(b_.url("/img"), "&provider_id=").status, 200);
  EXPECT_EQ(seen(b_).back().token, "ab");
  EXPECT_EQ(get(a_.url("/img")).status, 200);
  EXPECT_EQ(seen(a_).back().token, "a");
}

TEST_F(ProviderImageProxy, RedirectsAreFollowedByHandAndVettedOnEveryHop) {
  schemes::SchemeResponse r = get(a_.url("/hop/0/5"), "&provider_id=a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "image");
  // Five redirects are followed, so /hop/0/5 up to /hop/5/5 makes six requests. The chain to 6
  // below needs a sixth redirect and hits the cap.
  EXPECT_EQ(seen(a_).size(), 6u);
  r = get(a_.url("/hop/0/6"), "&provider_id=a");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "redirect cap exceeded (5)");
  EXPECT_TRUE(r.headers.empty());

  // Hop 2 goes to a host the named provider does not claim.
  r = get(a_.url("/to-b"), "&provider_id=a");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no provider claims host: " + b_.url("/img"));
  // The redirect target is vetted before it is requested, so b_ sees nothing.
  EXPECT_TRUE(seen(b_).empty());

  // The named provider's headers stay with the first URL's origin.
  r = get(a_.url("/to-b"), "&provider_id=ab");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen(a_).back().token, "ab");
  // Provider "ab" claims both servers, so the hop is allowed, but b_ has another port and
  // therefore another origin, and the token is left out.
  EXPECT_EQ(seen(b_).back().token, "");
  r = get(a_.url("/to-self"), "&provider_id=ab");
  EXPECT_EQ(r.body, "picture");
  EXPECT_EQ(seen(a_).back().target, "/img");
  EXPECT_EQ(seen(a_).back().token, "ab");

  // 304 is a redirect too; without a Location it ends the request.
  r = get(a_.url("/not-modified"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, a_.url("/not-modified") + " redirect without Location");

  // Nothing listens on this port, so the connection fails. The provider has to claim it, or the
  // reply would be the 403 for unclaimed hosts.
  const int closed = testing::free_loopback_port();
  providers::ProviderRegistry anyone(
      {std::make_shared<PortProvider>("x", std::set<int>{closed}, HeaderList{})});
  r = respond(fmt::format("providerimg://localhost/?u=http://127.0.0.1:{}/x", closed), anyone,
              nullptr);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("upstream: ")) << r.body;
}

TEST_F(ProviderImageProxy, PassesStatusTypeAndBodyWithTheCacheHeaders) {
  // Compared as a vector, so the order of the headers is checked along with their values.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "max-age=86400"},
      {"Access-Control-Allow-Origin", "*"},
      {"X-Content-Type-Options", "nosniff"}};
  // An upstream error is passed on with its own status and body even when a crop was asked for.
  schemes::SchemeResponse r = get(a_.url("/missing"), "&crop=poster");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");
  EXPECT_EQ(r.mime, "text/plain");
  EXPECT_EQ(r.headers, headers);

  r = get(a_.url("/odd-type"), "&crop=poster");  // undecodable: unchanged, labelled JPEG
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "junk");
  EXPECT_EQ(r.mime, "image/jpeg");
  r = get(a_.url("/odd-type"));
  EXPECT_EQ(r.mime, "image/jpeg");

  EXPECT_EQ(get(a_.url("/plus?q=a+b")).mime, "image/gif");
  // The plus sign reaches the server as written, so the target survives being encoded by get() and
  // decoded again.
  EXPECT_EQ(seen(a_).back().target, "/plus?q=a+b");

  // A body beyond the cap is refused, not held.
  r = get(a_.url("/img"), "", Limits{std::chrono::milliseconds(30000), 4});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "upstream body exceeds 4 bytes");
  // A declared length over the cap is refused on the head, before any body.
  r = get(a_.url("/huge-declared"), "", Limits{std::chrono::milliseconds(30000), 1 << 20});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "upstream body exceeds 1048576 bytes");
}

// Many bodies under the cap at once hold no more than the shared budget:
// the requests beyond it wait for room and are all answered in full; a body
// the whole budget cannot hold is refused.
TEST_F(ProviderImageProxy, BodiesAtOnceHoldNoMoreThanTheBudget) {
  // Room for three of the eight 1 MiB bodies at a time. The cap for a single body is 2 MiB, so it
  // is the shared budget that limits them.
  network::BodyBudget budget(3 * kMib);
  const Limits limits{std::chrono::milliseconds(testing::scaled(std::chrono::seconds(60))),
                      2 * kMib, &budget};
  mib_requests_ = 8;
  // Sized before the threads start: each thread writes its own element through a reference, so no
  // lock is needed as long as the vector does not grow.
  std::vector<schemes::SchemeResponse> replies(mib_requests_);
  std::vector<std::thread> requests;
  for (auto& reply : replies)
    requests.emplace_back([&] { reply = get(a_.url("/mib"), "", limits); });
  for (std::thread& t : requests) t.join();
  for (const schemes::SchemeResponse& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, std::string(kMib, 'p'));
  }
  // A peak of at least one body shows that bytes are really charged to the budget, and zero in use
  // at the end shows that they are given back.
  EXPECT_GE(budget.peak(), kMib);
  EXPECT_LE(budget.peak(), 3 * kMib);
  EXPECT_EQ(budget.in_use(), 0u);

  // Half a MiB can never hold this body, so waiting for room would be pointless. The route does
  // not pause here: eight requests have started already, and this one makes nine.
  network::BodyBudget small(kMib / 2);
  const schemes::SchemeResponse r =
      get(a_.url("/mib"), "", Limits{limits.request_timeout, 2 * kMib, &small});
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("no room for its body of 1048576 bytes"), std::string::npos) << r.body;
  EXPECT_EQ(small.in_use(), 0u);
}

TEST_F(ProviderImageProxy, PosterCropOfTheCover) {
  for (const char* path : {"/cover1000", "/cover999"}) {
    schemes::SchemeResponse r = get(a_.url(path), "&crop=poster");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "image/jpeg");
    images::Image poster = images::decode(r.body).value();
    // Both covers keep their right-hand part: 1000 - 530 and 999 - 529 are each 470 columns.
    EXPECT_EQ(poster.width, 470u) << path;
    EXPECT_EQ(poster.height, 60u);
    // The cut starts on the first blue column (530 of 1000, 529 of 999): a
    // red column at the left edge would bleed into it.
    EXPECT_GT(poster.pixels[(30 * 470) * 3 + 2], 235) << path;
    EXPECT_LT(poster.pixels[(30 * 470) * 3], 20) << path;
  }
  // The crop name must match exactly: other spellings, other values and no value leave the width
  // at 1000.
  for (const char* crop : {"&crop=Poster", "&crop=none", ""}) {
    schemes::SchemeResponse r = get(a_.url("/cover1000"), crop);
    EXPECT_EQ(images::probe_dimensions(r.body).value().width, 1000u) << crop;
  }
}

// Image requests to a host that stalls take image threads only: more of them
// than the general pool has threads leave it free.
TEST_F(ProviderImageProxy, StalledImageHostsHoldNoGeneralThreads) {
  commands::testing::HeadlessApp app;
  app.manage(std::make_shared<providers::ProviderRegistry>(registry_));
  // Four more than the general pool has threads: if these requests ran there, they would block all
  // of it and no task below could run.
  const int requests = static_cast<int>(runtime::general_pool_size()) + 4;
  // Shared with the callbacks, so the counter stays alive if one of them runs after the test has
  // given up waiting.
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < requests; ++i) {
    handle(app, "providerimg://localhost/?u=" + url::percent_encode_component(a_.url("/stall")),
           [answered](schemes::SchemeResponse r) {
             if (r.status == 200 && r.body == "late") answered->fetch_add(1);
           });
  }
  // Each stalled request holds one image thread, so the rest queue up. With 12 requests and 6
  // image threads, the server would see 6.
  const int stalled_at_once = std::min(requests, static_cast<int>(runtime::image_pool_size()));
  EXPECT_TRUE(testing::eventually([&] { return stalled() == stalled_at_once; })) << stalled();

  std::atomic<int> ran{0};
  const int tasks = static_cast<int>(runtime::general_pool_size()) * 2;
  for (int i = 0; i < tasks; ++i) runtime::spawn([&ran] { ran.fetch_add(1); });
  EXPECT_TRUE(testing::eventually([&] { return ran.load() == tasks; }))
      << ran.load() << " of " << tasks << " general tasks ran while the image host stalled";

  // Lets the parked requests finish; those still queued then find the route open and are answered
  // without a pause.
  open_stalls();
  EXPECT_TRUE(testing::eventually([&] { return answered->load() == requests; }))
      << answered->load() << " of " << requests << " answered";
}

}  // namespace
}  // namespace quillery::imgproxy
