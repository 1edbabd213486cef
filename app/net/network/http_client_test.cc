#include "app/net/network/http_client.h"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::network {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace qt = quillery::testing;

// Proxy variables of the environment are cleared for every test and put back
// afterwards, so a developer's own proxy never leaks into a result.
class HttpClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                               "no_proxy", "NO_PROXY"};
  void SetUp() override {
    for (const char* name : kProxyVars) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  static HttpClient client(ProxyMode mode = ProxyMode::None,
                           std::optional<std::string_view> url = std::nullopt,
                           std::chrono::milliseconds timeout = 5s) {
    auto builder = provider_client_builder_for_proxy(timeout, mode, url);
    EXPECT_TRUE(builder) << builder.error().message();
    auto built = builder->build();
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An origin server that records what reached it.
struct Origin {
  qt::HttpServer server;
  std::mutex mutex;
  std::vector<httplib::Request> requests;

  Origin() {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex);
      requests.push_back(req);
    };
    server.routes().Get("/hello", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("hello", "text/plain");
    });
    server.routes().Get(R"(/a/.*)", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("ok", "text/plain");
    });
    server.routes().Post("/echo", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(req.body, "application/octet-stream");
    });
    server.routes().Get("/multi", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      res.set_content("m", "text/plain");
    });
    server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "application/octet-stream");
    });
    server.routes().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    server.routes().Get("/to-hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 301);
    });
    EXPECT_TRUE(server.start());
  }

  httplib::Request last() {
    std::lock_guard lock(mutex);
    return requests.empty() ? httplib::Request() : requests.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

TEST_F(HttpClientTest, GetSendsApplicationUserAgentAndReturnsResponse) {
  Origin origin;
  auto r = client().get(origin.server.url("/hello"), {{"X-Test", "1"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->effective_url, origin.server.url("/hello"));
  EXPECT_EQ(origin.last().get_header_value("User-Agent"), kApplicationUserAgent);
  EXPECT_THAT(std::string(kApplicationUserAgent), StartsWith("quillery/0.1 ("));
  EXPECT_EQ(origin.last().get_header_value("X-Test"), "1");

  auto builder = provider_client_builder_for_proxy(5s, ProxyMode::None, std::nullopt);
  builder->user_agent("Mozilla/5.0 test");
  ASSERT_TRUE(builder->build()->get(origin.server.url("/hello")));
  EXPECT_EQ(origin.last().get_header_value("User-Agent"), "Mozilla/5.0 test");
}

TEST_F(HttpClientTest, RequestGoesToTheSerialisedUrl) {
  Origin origin;
  auto r = client().get(fmt::format("  http://127.0.0.1:{}/a/./b/../c?x y\t", origin.server.port()));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(origin.last().path, "/a/c");
  EXPECT_EQ(origin.last().target, "/a/c?x%20y");
}

TEST_F(HttpClientTest, HeadersKeepRepeatsWithLowerCaseNames) {
  Origin origin;
  auto r = client().get(origin.server.url("/multi"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(r->header_values("x-multi"), ::testing::ElementsAre("one", "two"));
  bool any_upper = false;
  for (const auto& h : r->headers) {
    for (char c : h.first) any_upper = any_upper || (c >= 'A' && c <= 'Z');
  }
  EXPECT_FALSE(any_upper);
}

TEST_F(HttpClientTest, PostSendsBody) {
  Origin origin;
  std::string body("a\0b=c&d", 7);
  auto r = client().post(origin.server.url("/echo"), body, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(origin.last().method, "POST");
  EXPECT_EQ(origin.last().get_header_value("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, HeaderInjectionIsRefused) {
  Origin origin;
  auto r = client().get(origin.server.url("/hello"), {{"X-A", "1\r\nX-Evil: 2"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(origin.count(), 0u);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreRequested) {
  for (const char* target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    auto r = client().get(target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidUrl) << target;
  }
}

TEST_F(HttpClientTest, RedirectPolicies) {
  Origin origin;
  // The default follows.
  auto followed = client().get(origin.server.url("/to-hello"));
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->effective_url, origin.server.url("/hello"));

  // Not followed: the redirect is the response.
  auto builder = *provider_client_builder_for_proxy(5s, ProxyMode::None, std::nullopt);
  builder.redirects(RedirectPolicy::none());
  auto direct = builder.build()->get(origin.server.url("/to-hello"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 301);
  EXPECT_EQ(direct->header("location"), "/hello");

  // Too many.
  builder.redirects(RedirectPolicy::follow(3));
  auto looped = builder.build()->get(origin.server.url("/loop"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, HttpErrorKind::Redirect);
  EXPECT_THAT(classify_http_client_error(looped.error()), StartsWith("redirect: too many redirects"));

  // A per-hop check sees each target and can refuse it.
  std::vector<std::string> hops;
  builder.redirects(RedirectPolicy::checked(5, [&](const url::Url& from, const url::Url& to) -> Status {
    hops.push_back(from.path() + ">" + to.path());
    if (to.path() == "/hello") return make_error("host not allowed");
    return {};
  }));
  auto refused = builder.build()->get(origin.server.url("/to-hello"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Redirect);
  EXPECT_THAT(refused.error().text, HasSubstr("host not allowed"));
  EXPECT_THAT(hops, ::testing::ElementsAre("/to-hello>/hello"));
}

TEST_F(HttpClientTest, AuthorizationDoesNotFollowACrossOriginRedirect) {
  Origin other;
  qt::HttpServer first;
  const std::string elsewhere = other.server.url("/hello");
  first.routes().Get("/same", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization")) res.set_redirect("/final");
  });
  first.routes().Get("/final", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  first.routes().Get("/away", [elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere);
  });
  ASSERT_TRUE(first.start());
  const Headers auth = {{"Authorization", "Bearer t0ken"}};
  auto same = client().get(first.url("/same"), auth);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "Bearer t0ken");
  auto away = client().get(first.url("/away"), auth);
  ASSERT_TRUE(away) << away.error().text;
  EXPECT_EQ(away->body, "hello");
  EXPECT_FALSE(other.last().has_header("Authorization"));
}

TEST_F(HttpClientTest, DefaultCredentialHeadersDoNotFollowACrossOriginRedirect) {
  Origin other;
  qt::HttpServer first;
  const std::string elsewhere = other.server.url("/hello");
  first.routes().Get("/away", [elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere);
  });
  ASSERT_TRUE(first.start());
  auto builder = provider_client_builder_for_proxy(5s, ProxyMode::None, std::nullopt);
  ASSERT_TRUE(builder);
  builder->default_header("Authorization", "Bearer t0ken")
      .default_header("Cookie", "session=s3cret")
      .default_header("X-Trace", "kept");
  auto built = builder->build();
  ASSERT_TRUE(built);
  auto away = built->get(first.url("/away"));
  ASSERT_TRUE(away) << away.error().text;
  EXPECT_EQ(away->body, "hello");
  const httplib::Request seen = other.last();
  EXPECT_FALSE(seen.has_header("Authorization"));
  EXPECT_FALSE(seen.has_header("Cookie"));
  EXPECT_EQ(seen.get_header_value("X-Trace"), "kept");
  // On the first origin the defaults were sent.
  auto direct = built->get(other.server.url("/hello"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(other.last().get_header_value("Authorization"), "Bearer t0ken");
}

TEST_F(HttpClientTest, ErrorTextsMaskKeysAndCredentialsOfEveryUrl) {
  const int dead = qt::free_loopback_port();
  Origin origin;
  qt::HttpServer redirector;
  redirector.routes().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop?api_key=SECRET3");
  });
  redirector.routes().Get("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://u:SECRET4@h/?apikey=SECRET4");
  });
  ASSERT_TRUE(redirector.start());
  struct Row {
    std::string url;
    HttpErrorKind kind;
  };
  const Row rows[] = {
      {fmt::format("http://127.0.0.1:{}/x?apikey=SECRET1&page=2", dead), HttpErrorKind::Connect},
      {fmt::format("http://me:SECRET2@127.0.0.1:{}/x?API_KEY=SECRET2", dead),
       HttpErrorKind::Connect},
      {redirector.url("/loop?apiKey=SECRET3"), HttpErrorKind::Redirect},
      {redirector.url("/bad?ApiKey=SECRET4"), HttpErrorKind::Redirect},
      {"ftp://u:SECRET5@h/?apikey=SECRET5", HttpErrorKind::InvalidUrl},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto failed = client().get(row.url);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, row.kind);
    EXPECT_THAT(failed.error().text, Not(HasSubstr("SECRET"))) << failed.error().text;
    EXPECT_THAT(failed.error().text, HasSubstr("=***")) << failed.error().text;
  }
  auto connect = client().get(fmt::format("http://127.0.0.1:{}/x?apikey=SECRET1&page=2", dead));
  EXPECT_THAT(connect.error().text,
              HasSubstr(fmt::format("(http://127.0.0.1:{}/x?apikey=***&page=2)", dead)));
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  qt::SilentListener silent;
  auto slow = client(ProxyMode::None, std::nullopt, 300ms)
                  .get(fmt::format("http://127.0.0.1:{}/", silent.port()));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);
  EXPECT_THAT(classify_http_client_error(slow.error()), StartsWith("timeout: "));
  EXPECT_THAT(slow.error().text, HasSubstr(fmt::format("127.0.0.1:{}", silent.port())));

  const int dead = qt::free_loopback_port();
  auto refused = client().get(fmt::format("http://127.0.0.1:{}/", dead));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_THAT(classify_http_client_error(refused.error()), StartsWith("connect: "));

  HttpError other{HttpErrorKind::BodyTooLarge, "too big"};
  EXPECT_EQ(classify_http_client_error(other), "too big");
}

TEST_F(HttpClientTest, BodyCapIsEnforcedWhileReading) {
  Origin origin;
  auto builder = *provider_client_builder_for_proxy(5s, ProxyMode::None, std::nullopt);
  builder.max_body_bytes(1000);
  auto r = builder.build()->get(origin.server.url("/big"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::BodyTooLarge);
  EXPECT_THAT(r.error().text, HasSubstr("exceeds the limit of 1000 bytes"));
  builder.max_body_bytes(10000);
  auto fits = builder.build()->get(origin.server.url("/big"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 10000u);
}

TEST_F(HttpClientTest, HeadOnlyRequestStopsBeforeTheBody) {
  Origin origin;
  Request request;
  request.url = origin.server.url("/big");
  request.read_body = false;
  auto r = client().send(request);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());

  // The head alone is the answer: a body that is slow to start does not turn
  // it into a time-out.
  // The body does not start before the answer is in: a request that waited
  // for it would run into its time-out.
  std::atomic<bool> release{false};
  Origin stalled;
  stalled.server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/jpeg", [&](std::size_t, httplib::DataSink& sink) {
      while (!release) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  request.url = stalled.server.url("/stall");
  auto head = client(ProxyMode::None, std::nullopt, qt::scaled(5s)).send(request);
  release = true;
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "image/jpeg");
}

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST_F(HttpClientTest, CompressedResponsesAreDecodedAndCappedAfterDecoding) {
  const std::string text = std::string(5000, 'a') + "{\"title\":\"Amélie\"}";
  qt::HttpServer server;
  std::string accept_encoding;
  server.routes().Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    accept_encoding = req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzip(text), "application/json");
  });
  server.routes().Get("/br", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "br");
    res.set_content(brotli(text), "application/json");
  });
  ASSERT_TRUE(server.start());
  auto gz = client().get(server.url("/gz"));
  ASSERT_TRUE(gz) << gz.error().text;
  EXPECT_EQ(gz->body, text);
  EXPECT_THAT(accept_encoding, HasSubstr("gzip"));
  EXPECT_THAT(accept_encoding, HasSubstr("br"));
  auto br = client().get(server.url("/br"));
  ASSERT_TRUE(br) << br.error().text;
  EXPECT_EQ(br->body, text);

  // The compressed body is small; the cap counts the decoded bytes.
  auto builder = *provider_client_builder_for_proxy(5s, ProxyMode::None, std::nullopt);
  builder.max_body_bytes(1000);
  auto capped = builder.build()->get(server.url("/gz"));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpErrorKind::BodyTooLarge);
  EXPECT_EQ(capped.error().status, 200);  // the head had arrived
}

TEST_F(HttpClientTest, CertificatesAreVerifiedAgainstTrustedRoots) {
  qt::TempDir dir;
  auto certs = qt::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  qt::HttpServer server(certs->server_cert, certs->server_key);
  server.routes().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  ASSERT_TRUE(server.start());

  auto refused = client().get(server.url("/secure"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);

  auto builder = *provider_client_builder_for_proxy(5s, ProxyMode::None, std::nullopt);
  builder.add_ca_file_for_testing(certs->ca_cert);
  auto trusted = builder.build()->get(server.url("/secure"));
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->body, "secure");

  // A name the certificate does not carry stays refused even with the CA.
  auto wrong_name = builder.build()->get(fmt::format("https://127.0.0.2:{}/secure", server.port()));
  EXPECT_FALSE(wrong_name);
}

// tinyproxy as a child process on a free loopback port.
struct Tinyproxy {
  qt::TempDir dir;
  qt::ChildProcess process;
  int port = 0;

  Status start() {
    port = qt::free_loopback_port();
    const auto conf = dir.path() / "tinyproxy.conf";
    std::ofstream(conf) << fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        "LogLevel Critical\nLogFile \"{}\"\nPidFile \"{}\"\n",
        port, (dir.path() / "tinyproxy.log").string(), (dir.path() / "tinyproxy.pid").string());
    ASSIGN_OR_RETURN(process, qt::ChildProcess::spawn({"tinyproxy", "-d", "-c", conf.string()}));
    if (!qt::wait_for_port(port, qt::scaled(20s))) return make_error("tinyproxy did not start");
    return {};
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

bool via_tinyproxy(const httplib::Request& req) {
  return req.get_header_value("Via").find("tinyproxy") != std::string::npos;
}

TEST_F(HttpClientTest, CustomHttpProxyCarriesEveryRequest) {
  Origin origin;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.start());
  // no_proxy naming the origin must not bypass a custom proxy.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  auto r = client(ProxyMode::Custom, "  " + proxy.url() + "  ").get(origin.server.url("/hello"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(via_tinyproxy(origin.last()));
}

TEST_F(HttpClientTest, HeadOnlyRequestThroughAProxyTunnelReturnsTheOriginsHead) {
  qt::TempDir dir;
  auto certs = qt::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  qt::HttpServer server(certs->server_cert, certs->server_key);
  server.routes().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content(std::string(10000, 'x'), "text/plain");
  });
  ASSERT_TRUE(server.start());
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.start());

  auto builder = *provider_client_builder_for_proxy(5s, ProxyMode::Custom, proxy.url());
  builder.add_ca_file_for_testing(certs->ca_cert);
  Request request;
  request.url = server.url("/gone");
  request.read_body = false;
  // The proxy's own answer to CONNECT is not the response.
  auto r = builder.build()->send(request);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(r->header("content-type"), "text/plain");
}

TEST_F(HttpClientTest, SystemModeFollowsTheEnvironmentAndNoneIgnoresIt) {
  Origin origin;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.start());

  setenv("http_proxy", proxy.url().c_str(), 1);
  auto system = client(ProxyMode::System).get(origin.server.url("/hello"));
  ASSERT_TRUE(system) << system.error().text;
  EXPECT_TRUE(via_tinyproxy(origin.last()));

  auto none = client(ProxyMode::None).get(origin.server.url("/hello"));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(via_tinyproxy(origin.last()));

  // A proxy variable naming a dead port: system mode fails, none still works.
  setenv("http_proxy", fmt::format("http://127.0.0.1:{}", qt::free_loopback_port()).c_str(), 1);
  setenv("all_proxy", getenv("http_proxy"), 1);
  EXPECT_FALSE(client(ProxyMode::System).get(origin.server.url("/hello")));
  auto bypass = client(ProxyMode::None).get(origin.server.url("/hello"));
  ASSERT_TRUE(bypass) << bypass.error().text;
  EXPECT_EQ(bypass->body, "hello");
}

TEST_F(HttpClientTest, Socks5SendsAnAddressAndSocks5hAName) {
  Origin origin;
  qt::Socks5Proxy socks;
  socks.allow_host("origin.test");
  ASSERT_TRUE(socks.start());

  auto by_address = client(ProxyMode::Custom, fmt::format("socks5://127.0.0.1:{}", socks.port()))
                        .get(origin.server.url("/hello"));
  ASSERT_TRUE(by_address) << by_address.error().text;
  EXPECT_EQ(by_address->body, "hello");

  // Only the proxy knows origin.test, so this can only succeed through it.
  auto by_name = client(ProxyMode::Custom, fmt::format("socks5h://127.0.0.1:{}", socks.port()))
                     .get(fmt::format("http://origin.test:{}/hello", origin.server.port()));
  ASSERT_TRUE(by_name) << by_name.error().text;
  EXPECT_EQ(by_name->body, "hello");

  auto seen = socks.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].by_name);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, origin.server.port());
  EXPECT_TRUE(seen[1].by_name);
  EXPECT_EQ(seen[1].host, "origin.test");
}

TEST_F(HttpClientTest, CustomProxyUrlIsValidated) {
  struct Case {
    std::optional<std::string_view> url;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "invalid proxy URL: relative URL without a base"},
      {"ftp://proxy.test:21", "unsupported proxy scheme `ftp`; use http, https, socks5, or socks5h"},
      {"proxy.test:3128",
       "unsupported proxy scheme `proxy.test`; use http, https, socks5, or socks5h"},
      {"socks5:word", "proxy URL must include a host"},
      {"http://[::1", "invalid proxy URL: invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto b = provider_client_builder_for_proxy(5s, ProxyMode::Custom, c.url);
    ASSERT_FALSE(b) << c.url.value_or("(none)");
    EXPECT_EQ(b.error().message(), c.message);
  }
  EXPECT_TRUE(provider_client_builder_for_proxy(5s, ProxyMode::Custom, "HTTPS://proxy.test:8443"));
  EXPECT_TRUE(provider_client_builder_for_proxy(5s, ProxyMode::None, "ftp://ignored"));
}

TEST_F(HttpClientTest, ProxyPasswordNeverAppearsInErrors) {
  const int dead = qt::free_loopback_port();
  for (const char* scheme : {"http", "socks5h"}) {
    auto c = client(ProxyMode::Custom, fmt::format("{}://alice:hunter2pw@127.0.0.1:{}", scheme, dead));
    auto r = c.get("http://127.0.0.1:1/hello");
    ASSERT_FALSE(r) << scheme;
    EXPECT_THAT(r.error().text, Not(HasSubstr("hunter2pw"))) << r.error().text;
    EXPECT_THAT(classify_http_client_error(r.error()), Not(HasSubstr("hunter2pw")));
  }
}

}  // namespace
}  // namespace quillery::network
