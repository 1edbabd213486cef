#include "base/url/url.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillery::url {
namespace {

std::string with_prefix(const std::optional<std::string>& part, char prefix) {
  if (!part || part->empty()) return "";
  return std::string(1, prefix) + *part;
}

// The table was produced once by Node's built-in URL parser (see
// testdata/make_cases.js); every accessor must agree with it.
TEST(UrlTable, MatchesReferenceParser) {
  std::ifstream in(std::string(QUILLERY_SOURCE_DIR) + "/base/url/testdata/url_cases.json");
  ASSERT_TRUE(in) << "missing testdata/url_cases.json";
  auto cases = nlohmann::json::parse(in);
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    SCOPED_TRACE("input: " + input + (c.contains("base") ? " base: " + c["base"].get<std::string>() : ""));
    Result<Url> parsed = make_error("unset");
    if (c.contains("base")) {
      auto base = parse(c["base"].get<std::string>());
      ASSERT_TRUE(base) << base.error().message();
      parsed = parse(input, *base);
    } else {
      parsed = parse(input);
    }
    if (c.value("failure", false)) {
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    const Url& u = *parsed;
    EXPECT_EQ(u.href(), c["href"].get<std::string>());
    EXPECT_EQ(u.scheme() + ":", c["protocol"].get<std::string>());
    EXPECT_EQ(u.username(), c["username"].get<std::string>());
    EXPECT_EQ(u.password(), c["password"].get<std::string>());
    EXPECT_EQ(u.host(), c["hostname"].get<std::string>());
    EXPECT_EQ(u.port() ? std::to_string(*u.port()) : "", c["port"].get<std::string>());
    EXPECT_EQ(u.path(), c["pathname"].get<std::string>());
    EXPECT_EQ(with_prefix(u.query(), '?'), c["search"].get<std::string>());
    EXPECT_EQ(with_prefix(u.fragment(), '#'), c["hash"].get<std::string>());
    EXPECT_EQ(u.origin(), c["origin"].get<std::string>());
  }
}

// The two look-alike cases an allowlist check must read exactly as a browser
// does: user info in front of the real host, and a backslash that ends it.
TEST(UrlParse, LookAlikeHostsResolveToTheRealHost) {
  auto a = parse("https://img.test@evil.test/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host(), "evil.test");
  EXPECT_EQ(a->username(), "img.test");
  EXPECT_EQ(a->host_kind(), HostKind::Domain);

  auto b = parse("https://evil.test\\@img.test/");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host(), "evil.test");
  EXPECT_EQ(b->username(), "");
  EXPECT_EQ(b->path(), "/@img.test/");
  EXPECT_EQ(b->href(), "https://evil.test/@img.test/");
}

TEST(UrlParse, HostKindsAndPorts) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* hostname;
    std::optional<std::uint16_t> port_or_default;
  };
  const Case cases[] = {
      {"https://bücher.example/", HostKind::Domain, "xn--bcher-kva.example", 443},
      {"http://0x7f.1:8080/", HostKind::Ipv4, "127.0.0.1", 8080},
      {"http://[::ffff:1.2.3.4]/", HostKind::Ipv6, "::ffff:102:304", 80},
      {"socks5h://Proxy.Test:1080", HostKind::Opaque, "Proxy.Test", 1080},
      {"file:///tmp/x", HostKind::Empty, "", std::nullopt},
      {"socks5:word", HostKind::None, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host_kind(), c.kind);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port_or_default(), c.port_or_default);
    EXPECT_EQ(u->has_host(), c.kind != HostKind::None);
  }
}

TEST(UrlParse, ErrorsNameTheFault) {
  EXPECT_EQ(parse("nope").error().message(), "relative URL without a base");
  EXPECT_EQ(parse("http://h:99999/").error().message(), "invalid port");
  EXPECT_EQ(parse("http://[::1/").error().message(), "invalid IPv6 address");
  EXPECT_EQ(parse("http://1.2.3.256/").error().message(), "invalid IPv4 address");
  EXPECT_EQ(parse("http://a<b/").error().message(), "invalid host");
  // Forbidden code points are refused once decoded, whether the host is
  // ASCII or goes through the international mapping.
  for (const char* url :
       {"http://evil.com%00.\xE4\xBE\x8B\xE3\x81\x88.jp/", "http://evil.com%00.jp/",
        "http://evil.com%2F.\xE4\xBE\x8B.jp/", "http://a%20b.\xE4\xBE\x8B.jp/"}) {
    auto refused = parse(url);
    ASSERT_FALSE(refused) << url << " parsed as " << refused->href();
    EXPECT_EQ(refused.error().message(), "invalid host") << url;
  }
  EXPECT_EQ(parse("http://").error().message(), "missing host");
  // A very long port must not overflow into a valid one.
  EXPECT_FALSE(parse("http://h:18446744073709551696/"));
}

TEST(UrlMessage, MasksCredentialsAndKeyValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example/3/movie?api_key=SECRET&page=2",
       "https://api.example/3/movie?api_key=***&page=2"},
      {"http://h/?page=1&APIKEY=SECRET", "http://h/?page=1&APIKEY=***"},
      {"http://h/?Api_Key=SECRET&apikey=S2&api%5Fkey=S3&x=apikey",
       "http://h/?Api_Key=***&apikey=***&api%5Fkey=***&x=apikey"},
      {"http://user:pass@h/p?q=1", "http://***:***@h/p?q=1"},
      {"http://user@h/", "http://***@h/"},
      {"http://h/?apikey", "http://h/?apikey"},
      {"http://h/plain", "http://h/plain"},
  };
  for (const auto& [in, out] : cases) {
    auto parsed = parse(in);
    ASSERT_TRUE(parsed) << in;
    EXPECT_EQ(parsed->href_for_message(), out) << in;
    EXPECT_EQ(parsed->href(), url::parse(in)->href());  // the URL itself is unchanged
  }
}

TEST(UrlOrigin, ComparesSchemeHostAndPort) {
  auto a = *parse("https://Example.com:443/a");
  auto b = *parse("https://example.com/b?q");
  auto c = *parse("http://example.com/");
  auto d = *parse("https://example.com:8443/");
  auto f = *parse("file:///x");
  EXPECT_EQ(a.origin(), "https://example.com");
  EXPECT_TRUE(a.same_origin(b));
  EXPECT_FALSE(a.same_origin(c));
  EXPECT_FALSE(a.same_origin(d));
  EXPECT_EQ(d.origin(), "https://example.com:8443");
  EXPECT_FALSE(f.same_origin(f));
}

TEST(UrlMasking, PasswordNeverAppearsInMaskedHref) {
  EXPECT_EQ(parse("http://user:s3cret@proxy.test:3128/")->href_masked(),
            "http://user:***@proxy.test:3128/");
  EXPECT_EQ(parse("socks5h://tok@proxy.test:1080")->href_masked(), "socks5h://tok:***@proxy.test:1080");
  EXPECT_EQ(parse("http://proxy.test/")->href_masked(), "http://proxy.test/");
}

TEST(UrlQuery, SetQueryEncodesAndRebuilds) {
  auto u = *parse("https://api.test/3/search#top");
  u.set_query(form_urlencode({{"query", "Amélie & co"}, {"page", "1"}}));
  EXPECT_EQ(u.href(), "https://api.test/3/search?query=Am%C3%A9lie+%26+co&page=1#top");
  u.set_query("a b'c");
  EXPECT_EQ(u.href(), "https://api.test/3/search?a%20b%27c#top");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "https://api.test/3/search#top");
}

TEST(PercentEncoding, ComponentKeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("a b/c?d&e=f+g%"), "a%20b%2Fc%3Fd%26e%3Df%2Bg%25");
  EXPECT_EQ(percent_encode_component("é\xff"), "%C3%A9%FF");
  EXPECT_EQ(percent_encode_component(std::string("\0!", 2)), "%00%21");
}

TEST(PercentEncoding, DecodeRoundTripsAndKeepsStrayPercents) {
  EXPECT_EQ(percent_decode("%C3%a9%20x"), "é x");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  const std::string bytes = std::string("x\0y/é%", 7);
  EXPECT_EQ(percent_decode(percent_encode_component(bytes)), bytes);
}

TEST(FormUrlencode, MatchesBrowserSerialisation) {
  // URLSearchParams([["a b","c&d"],["e","~*'!"],["", "ü"]]).toString() in a browser.
  EXPECT_EQ(form_urlencode({{"a b", "c&d"}, {"e", "~*'!"}, {"", "ü"}}),
            "a+b=c%26d&e=%7E*%27%21&=%C3%BC");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace quillery::url
