/*
 * Pins which URLs a compiled allowlist grants, which it refuses, and what the refusals say. Table
 * rows go through `matcher`, which builds the allowlist, and `outcome`, which folds a check into
 * one string, so that success and the reason for a refusal are compared alike. Tests of bad
 * entries call HostMatcher::create or normalize_host directly, since they need the error itself.
 * The text an error carries shows how far an entry had been taken apart before it was refused.
 */
#include "app/plugin/allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillery::plugin::allowlist {
namespace {

// For lists that must compile. EXPECT is used because gtest's ASSERT macros need a function
// returning void. After a failed build the test goes on with an empty matcher, which grants no
// host.
HostMatcher matcher(std::vector<std::string> patterns, std::vector<std::string> http_hosts = {}) {
  auto built = HostMatcher::create(patterns, http_hosts);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
  return built ? *built : HostMatcher{};
}

// "" stands for success; otherwise the refusal's message.
std::string outcome(const HostMatcher& m, const std::string& url) {
  auto checked = m.check(url);
  return checked ? "" : checked.error().message();
}

TEST(HostMatcherCheck, PatternsSchemesAndPorts) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> http_hosts;
    std::string url;
    std::string expected;
  };
  // `host` is the normalised form, so a row gives it in lower case and with its trailing dot.
  auto host_refused = [](const std::string& host) {
    return "host `" + host + "` is not in the manifest's allowed_hosts";
  };
  auto port_refused = [](const std::string& host, int port) {
    return "host `" + host + "` matched but port " + std::to_string(port) +
           " is not in the manifest's allowed list";
  };
  const std::string http_refused =
      "scheme `http` is not allowed (https-only by default; opt-in http via allow_http_hosts)";
  const std::vector<Case> cases = {
      // One more label in front of a wildcard's domain, and only one.
      {{"*.example.com"}, {}, "https://api.example.com/x", ""},
      {{"*.example.com"}, {}, "https://a.b.example.com/", host_refused("a.b.example.com")},
      {{"*.example.com"}, {}, "https://example.com/", host_refused("example.com")},
      {{"*.example.com"}, {}, "https://xexample.com/", host_refused("xexample.com")},
      // A plain pattern: the default port only.
      {{"example.com"}, {}, "https://example.com/", ""},
      {{"example.com"}, {}, "https://example.com:443/", ""},
      {{"example.com"}, {}, "https://example.com:8443/", port_refused("example.com", 8443)},
      {{"example.com"}, {}, "http://example.com/", http_refused},
      {{"example.com"}, {"example.com"}, "http://example.com/", ""},
      {{"example.com"},
       {"example.com"},
       "http://example.com:8080/",
       port_refused("example.com", 8080)},
      // A pattern's own port replaces the default, for either scheme.
      {{"example.com:8443"}, {}, "https://example.com:8443/", ""},
      {{"example.com:8443"}, {"example.com"}, "http://example.com:8443/", ""},
      {{"example.com:8443"}, {}, "https://example.com/", port_refused("example.com", 443)},
      {{"example.com:+443"}, {}, "https://example.com/", ""},
      // A later pattern can still allow the port.
      {{"example.com:8443", "example.com"}, {}, "https://example.com/", ""},
      // Case and IDN: both sides compared in lower-case ASCII.
      {{"Api.Example.COM"}, {}, "https://API.EXAMPLE.com/", ""},
      {{"bücher.example"}, {}, "https://xn--bcher-kva.example/", ""},
      {{"xn--bcher-kva.example"}, {}, "https://BÜCHER.example/", ""},
      // The trailing dot is part of the host.
      {{"example.com"}, {}, "https://example.com./", host_refused("example.com.")},
      // IP literals come before the scheme test.
      {{"example.com"},
       {},
       "https://127.0.0.1/",
       "only domain hosts are supported (got IP literal)"},
      {{"example.com"}, {}, "https://[::1]/", "only domain hosts are supported (got IP literal)"},
      {{"example.com"}, {}, "ftp://127.0.0.1/", "only domain hosts are supported (got IP literal)"},
      {{"example.com"},
       {},
       "ftp://example.com/",
       "scheme `ftp` is not allowed (https-only by default; opt-in http via allow_http_hosts)"},
      {{"example.com"}, {}, "mailto:someone", "URL has no host"},
      {{}, {}, "https://example.com/", host_refused("example.com")},
  };
  // A new matcher for each row keeps rows independent, and the URL is printed to tell which row
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(matcher(c.patterns, c.http_hosts), c.url), c.expected) << c.url;
  }
}

// The parser's own wording is left open: the kind and the fixed prefix are compared, so a change
// of the parser's messages does not break this test.
TEST(HostMatcherCheck, TextThatIsNoUrlFailsToParse) {
  auto checked = matcher({"example.com"}).check("not a url");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), AllowlistErrorKind::UrlParse);
  EXPECT_TRUE(checked.error().message().starts_with("URL parse failed: "))
      << checked.error().message();
}

// Covers the overload that takes a parsed URL. The parser has already lowered EXAMPLE.com, and the
// error must carry that form together with port 8443.
TEST(HostMatcherCheck, ParsedUrlIsCheckedAsGiven) {
  const HostMatcher m = matcher({"example.com"});
  auto parsed = url::parse("https://EXAMPLE.com:8443/a");
  ASSERT_TRUE(parsed);
  auto checked = m.check(*parsed);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), AllowlistError::port_not_allowed("example.com", 8443));
  EXPECT_EQ(checked.error().debug(), R"(PortNotAllowed { host: "example.com", got: 8443 })");
}

// `carried` is what remained of the entry when it was refused. "*.*." loses its leading "*." and
// carries "*.", while "[::1]:443" loses its port and carries "[::1]". A plain-http entry is
// carried whole, as "..:80" shows.
TEST(HostMatcherCreate, RefusedPatternsNameTheirText) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> http_hosts;
    std::string carried;
  };
  const std::vector<Case> cases = {
      {{"*"}, {}, "*"},
      {{"*example.com"}, {}, "*example.com"},
      {{"api.*.example.com"}, {}, "api.*.example.com"},
      {{"example.com:"}, {}, "example.com:"},
      {{"example.com:99999"}, {}, "example.com:99999"},
      {{"example.com:-1"}, {}, "example.com:-1"},
      {{"example.com:+"}, {}, "example.com:+"},
      {{"*."}, {}, ""},
      // What a URL parser takes for a host but names no host.
      {{"."}, {}, "."},
      {{".."}, {}, ".."},
      {{"~"}, {}, "~"},
      {{"a..b"}, {}, "a..b"},
      {{"*.*."}, {}, "*."},
      {{"ok.example"}, {"..:80"}, "..:80"},
      {{":443"}, {}, ""},
      {{""}, {}, ""},
      {{"10.0.0.1"}, {}, "10.0.0.1"},
      // Every IPv4 spelling a URL parser accepts is an address, not a name.
      {{"127.1"}, {}, "127.1"},
      {{"0x7f.0.0.1"}, {}, "0x7f.0.0.1"},
      {{"2130706433"}, {}, "2130706433"},
      {{"*.10.0.0.1"}, {}, "10.0.0.1"},
      {{"[::1]:443"}, {}, "[::1]"},
      // The first bad entry wins; the http hosts come after every pattern.
      {{"ok.example", "bad*", "*"}, {}, "bad*"},
      {{"ok.example"}, {"127.0.0.1"}, "127.0.0.1"},
      {{"bad*"}, {"127.0.0.1"}, "bad*"},
      {{"ok.example"}, {""}, ""},
  };
  // The failure output reads `patterns.front()`, so a row needs at least one pattern even when the
  // bad entry is a plain-http host.
  for (const Case& c : cases) {
    auto built = HostMatcher::create(c.patterns, c.http_hosts);
    ASSERT_FALSE(built) << c.patterns.front();
    EXPECT_EQ(built.error(), AllowlistError::invalid_pattern(c.carried)) << c.patterns.front();
    EXPECT_EQ(built.error().message(), "invalid allowlist pattern `" + c.carried + "`");
  }
}

TEST(AllowlistError, MessagesEscapeControlBytes) {
  EXPECT_EQ(AllowlistError::invalid_pattern("a\nb\x1b[31m").message(),
            "invalid allowlist pattern `a\\u{a}b\\u{1b}[31m`");
  // The two UTF-8 bytes of the accented letter both lie above 0x7F and pass unchanged; the 0x7F
  // byte after them is escaped.
  EXPECT_EQ(escape_control_bytes("caf\u00e9\x7f"), "caf\u00e9\\u{7f}");
}

// Looks at the compiled form itself: "*." turns into the wildcard flag, "+8443" into the number
// 8443, and a pattern without a port keeps nullopt rather than a default of 443.
TEST(HostMatcherCreate, CompiledPatterns) {
  const HostMatcher m =
      matcher({"*.Example.com", "api.example.org:+8443", "bücher.example"}, {"LOCAL.example"});
  const std::vector<HostPattern> expected = {
      {"example.com", std::nullopt, true},
      {"api.example.org", 8443, false},
      {"xn--bcher-kva.example", std::nullopt, false},
  };
  // Compared as whole lists, so the order of the manifest's entries is part of the result.
  EXPECT_EQ(m.patterns(), expected);
  EXPECT_EQ(m.http_hosts(), std::vector<std::string>{"local.example"});
}

// The trailing dot survives normalising, so "example.com." and "example.com" remain two different
// hosts.
TEST(NormalizeHost, TakesOnlyABareHost) {
  EXPECT_EQ(normalize_host("Example.COM."), "example.com.");
  EXPECT_EQ(normalize_host("Bücher.example"), "xn--bcher-kva.example");
  // Text that a URL parser would read as another host, or as more than a
  // host, is refused: the entry shown is the host granted.
  for (const char* entry :
       {"api.good.example@evil.example", "user@example.com/path?q", "ex%41mple.com",
        "exa mple.com", "example.com/", "example.com\\x", "example.com?q", "example.com#f",
        "example.com:443", "example.com\t", " example.com", "exam\nple.com", "example.com\x7f"}) {
    // The error must carry the entry byte for byte, including its tab, space or line break. The
    // escaping belongs to message(), not to the stored text.
    EXPECT_EQ(normalize_host(entry).error(), AllowlistError::invalid_pattern(entry)) << entry;
  }
}

TEST(HostMatcherCreate, EntriesThatAreNoBareHostAreRefused) {
  // In a pattern the port is split off first, so the host part is carried.
  EXPECT_EQ(HostMatcher::create({"api.good.example@evil.example"}, {}).error(),
            AllowlistError::invalid_pattern("api.good.example@evil.example"));
  EXPECT_EQ(HostMatcher::create({"*.good.example@evil.example:443"}, {}).error(),
            AllowlistError::invalid_pattern("good.example@evil.example"));
  // The split is at the last colon, which leaves "a.example:1", and a host with a colon still in
  // it is refused.
  EXPECT_EQ(HostMatcher::create({"a.example:1:443"}, {}).error(),
            AllowlistError::invalid_pattern("a.example:1"));
  // A plain-http entry is reported with its port, unlike a pattern.
  EXPECT_EQ(HostMatcher::create({"a.example"}, {"u@a.example:80"}).error(),
            AllowlistError::invalid_pattern("u@a.example:80"));
  EXPECT_EQ(HostMatcher::create({"a.example"}, {"a.example/x:80"}).error(),
            AllowlistError::invalid_pattern("a.example/x:80"));
  // A plain-http entry may name its port, which does not narrow the match.
  auto with_port = HostMatcher::create({"a.example:8080"}, {"a.example:8080"});
  // The port comes from the pattern here: "a.example:8080" allows 8080, and the plain-http entry
  // adds the scheme for that host.
  ASSERT_TRUE(with_port);
  EXPECT_TRUE(with_port->check("http://a.example:8080/"));
}

// Kinds without data print as a bare name and kinds with one text as a quoted argument. The form
// with named fields is covered by ParsedUrlIsCheckedAsGiven.
TEST(AllowlistError, DebugForms) {
  EXPECT_EQ(AllowlistError::no_host().debug(), "NoHost");
  EXPECT_EQ(AllowlistError::ip_literal_not_supported().debug(), "IpLiteralNotSupported");
  EXPECT_EQ(AllowlistError::host_not_allowed("a.example").debug(),
            R"(HostNotAllowed("a.example"))");
  EXPECT_EQ(AllowlistError::invalid_pattern("*").debug(), R"(InvalidPattern("*"))");
}

}  // namespace
}  // namespace quillery::plugin::allowlist
