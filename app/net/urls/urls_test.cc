#include "app/net/urls/urls.h"

#include <gtest/gtest.h>

namespace quillery::urls {
namespace {

TEST(HostInAllowlist, MatchesTheHostAndItsSubdomainsOnly) {
  const std::vector<std::string> img{"img.test"};
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://img.test/t/p/w92/a.jpg", true},
      {"https://IMG.TEST/a.jpg", true},
      {"http://img.test:8080/a.jpg", true},
      {"https://cdn.img.test/a.jpg", true},
      {"https://a.b.img.test/a.jpg", true},
      {"https://.img.test/a.jpg", true},
      {"https://badimg.test/a.jpg", false},
      {"https://img.test.evil.test/a.jpg", false},
      {"https://user:pw@evil.test/?img.test", false},
      {"ftp://img.test/a.jpg", false},
      {"img.test/a.jpg", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_in_allowlist(c.url, img), c.allowed) << c.url;
}

TEST(HostInAllowlist, EntriesAreComparedAsListedAndWalkedInOrder) {
  // A capital letter in an entry never matches the lower-cased host.
  EXPECT_FALSE(host_in_allowlist("https://img.test/a.jpg", {"IMG.test"}));
  EXPECT_TRUE(host_in_allowlist("https://static.b.test/a.jpg", {"a.test", "b.test"}));
  EXPECT_FALSE(host_in_allowlist("https://img.test/a.jpg", {}));
  EXPECT_FALSE(host_in_allowlist("https://img.test/a.jpg", {""}));
  // Address hosts compare in their serialised form.
  EXPECT_TRUE(host_in_allowlist("http://127.0.0.1:9000/x", {"127.0.0.1"}));
  EXPECT_TRUE(host_in_allowlist("http://[::1]:9000/x", {"[::1]"}));
  EXPECT_FALSE(host_in_allowlist("http://[::1]:9000/x", {"::1"}));
}

}  // namespace
}  // namespace quillery::urls
