#include "app/core/settings/network_proxy.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillery::network {
namespace {

using Mode = NetworkProxySettings::Mode;

TEST(NormalizeProxySettingsTest, ModesAndUrls) {
  struct Case {
    const char* mode;
    std::optional<std::string> url;
    std::optional<NetworkProxySettings> expected;  // none: an error
    const char* error;
  };
  const Case cases[] = {
      {"", std::nullopt, NetworkProxySettings::system(), ""},
      {" \t\u3000", std::nullopt, NetworkProxySettings::system(), ""},
      {"system", "not a url", NetworkProxySettings::system(), ""},
      {"none", "ftp://ignored", NetworkProxySettings::none(), ""},
      {" custom ", "  socks5h://127.0.0.1:1080  ",
       NetworkProxySettings::custom("socks5h://127.0.0.1:1080"), ""},
      {"custom", "HTTP://proxy.test:3128", NetworkProxySettings::custom("HTTP://proxy.test:3128"),
       ""},
      {"custom", "http://user:secret@proxy.test:3128/",
       NetworkProxySettings::custom("http://user:secret@proxy.test:3128/"), ""},
      {"custom", std::nullopt, std::nullopt, "custom proxy URL is required"},
      {"custom", " \n ", std::nullopt, "custom proxy URL is required"},
      {"System", std::nullopt, std::nullopt, "unknown proxy mode: System"},
      {" manual ", std::nullopt, std::nullopt, "unknown proxy mode: manual"},
      {"custom", "ftp://proxy.test", std::nullopt,
       "unsupported proxy scheme `ftp`; use http, https, socks5, or socks5h"},
      {"custom", "proxy.test:8080", std::nullopt,
       "unsupported proxy scheme `proxy.test`; use http, https, socks5, or socks5h"},
      {"custom", "socks5:word", std::nullopt, "proxy URL must include a host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.url.value_or("<none>"));
    auto result = normalize_proxy_settings(c.mode, c.url);
    if (c.expected) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(ValidateProxyUrlTest, UnparsableUrlNamesTheParserErrorButNotTheUrl) {
  auto result = validate_proxy_url("http://user:hunter2@[::1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("invalid proxy URL: ", 0), 0u)
      << result.error().message();
  EXPECT_EQ(result.error().message().find("hunter2"), std::string::npos);
  EXPECT_TRUE(validate_proxy_url("https://proxy.test"));
  EXPECT_FALSE(validate_proxy_url("relative/path"));
}

TEST(ProxySettingsWireTest, Pairs) {
  EXPECT_EQ(proxy_settings_to_wire(NetworkProxySettings::system()),
            std::make_pair(std::string("system"), std::optional<std::string>()));
  EXPECT_EQ(proxy_settings_to_wire(NetworkProxySettings::none()),
            std::make_pair(std::string("none"), std::optional<std::string>()));
  EXPECT_EQ(proxy_settings_to_wire(NetworkProxySettings::custom("http://p:1")),
            std::make_pair(std::string("custom"), std::optional<std::string>("http://p:1")));
}

TEST(ProxyPasswordMaskTest, ThePageSeesStarsAndGivesThePasswordBackOnlyToTheSameProxy) {
  struct Mask {
    const char* stored;
    std::optional<std::string> shown;
  } masks[] = {
      {"http://alice:s3cret@proxy.test:8080", "http://alice:***@proxy.test:8080/"},
      {"socks5h://alice:p%40ss@[::1]:1080", "socks5h://alice:***@[::1]:1080"},
      {"http://:pw@proxy.test", "http://:***@proxy.test/"},
      // Without a password the URL is shown as stored.
      {"HTTP://alice@Proxy.test:8080", "HTTP://alice@Proxy.test:8080"},
      {"socks5://proxy.test:1080", "socks5://proxy.test:1080"},
      {"http://alice:s3cret@[::1", std::nullopt},
  };
  for (const Mask& m : masks) EXPECT_EQ(masked_proxy_url(m.stored), m.shown) << m.stored;

  const auto stored = NetworkProxySettings::custom("http://alice:s3cret@proxy.test:8080");
  struct Restore {
    const char* sent;
    const char* kept;
  } restores[] = {
      {"http://alice:***@proxy.test:8080/", "http://alice:s3cret@proxy.test:8080/"},
      {"http://alice:***@PROXY.test:8080", "http://alice:s3cret@proxy.test:8080/"},
      // A new password, or none: taken as sent.
      {"http://alice:n3w@proxy.test:8080/", "http://alice:n3w@proxy.test:8080/"},
      {"http://alice@proxy.test:8080/", "http://alice@proxy.test:8080/"},
  };
  for (const Restore& r : restores) {
    EXPECT_EQ(restore_masked_proxy_password(r.sent, stored), r.kept) << r.sent;
  }
  // Stars for another proxy or user stand for no password the page knows.
  for (const char* sent : {"http://alice:***@other.test:8080/", "http://alice:***@proxy.test:8081/",
                           "https://alice:***@proxy.test:8080/", "http://bob:***@proxy.test:8080/"}) {
    auto refused = restore_masked_proxy_password(sent, stored);
    ASSERT_FALSE(refused) << sent;
    EXPECT_EQ(refused.error().message(), kMaskedPasswordElsewhere);
  }
  // Nor when no password is stored.
  for (const auto& other : {NetworkProxySettings::none(),
                            NetworkProxySettings::custom("http://alice@proxy.test:8080")}) {
    EXPECT_FALSE(restore_masked_proxy_password("http://alice:***@proxy.test:8080/", other));
  }
}

TEST(ValidateStoredProxyTest, ACustomUrlIsCheckedAsASavedOneIs) {
  EXPECT_TRUE(validate_stored_proxy(NetworkProxySettings::system()));
  EXPECT_TRUE(validate_stored_proxy(NetworkProxySettings::custom("socks5h://proxy.test:1")));
  auto ftp = validate_stored_proxy(NetworkProxySettings::custom("ftp://u:pw@proxy.test"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(),
            "unsupported proxy scheme `ftp`; use http, https, socks5, or socks5h");
  auto hostless = validate_stored_proxy(NetworkProxySettings::custom("socks5:word"));
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().message(), "proxy URL must include a host");
}

TEST(ProxySettingsJsonTest, WritesModeFirstAndReadsStrictly) {
  EXPECT_EQ(json::write_compact(to_json(NetworkProxySettings::custom("http://p:1"))),
            R"({"mode":"custom","url":"http://p:1"})");
  EXPECT_EQ(json::write_compact(to_json(NetworkProxySettings::none())), R"({"mode":"none"})");

  struct Case {
    const char* json;
    std::optional<NetworkProxySettings> expected;
  };
  const Case cases[] = {
      {R"({"url":"http://p:1","mode":"custom"})", NetworkProxySettings::custom("http://p:1")},
      {R"({"mode":"none","url":"http://p:1"})", NetworkProxySettings::none()},
      {R"({"mode":"system","other":1})", NetworkProxySettings::system()},
      {R"({"mode":"custom"})", std::nullopt},
      {R"({"mode":"custom","url":5})", std::nullopt},
      {R"({"mode":"System"})", std::nullopt},
      {R"({"url":"http://p:1"})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("system")", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    NetworkProxySettings out = NetworkProxySettings::none();
    auto status = read_into(json::Value::parse(c.json), out);
    if (c.expected) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(out, *c.expected);
    } else {
      EXPECT_FALSE(status);
    }
  }
  NetworkProxySettings out;
  auto as_text = read_into(json::Value("http://alice:hunter2@proxy.test:3128"), out);
  ASSERT_FALSE(as_text);
  EXPECT_EQ(
      as_text.error().message(),
      "invalid type: string \"http://alice:***@proxy.test:3128/\", expected internally tagged enum "
      "NetworkProxySettings");
  auto missing = read_into(json::Value::parse(R"({"mode":"custom"})"), out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `url`");
}

}  // namespace
}  // namespace quillery::network
