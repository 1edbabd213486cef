/*
 * Checks which URLs count as being on an image origin, first many URL shapes against one https
 * origin, then local endpoints, several origins and unusable ones. Nothing is fetched.
 */
#include "app/net/urls/urls.h"

#include <gtest/gtest.h>

namespace quillery::urls {
namespace {

TEST(OnImageOrigin, MatchesTheHostItsSubdomainsTheSchemeAndThePort) {
  const std::vector<std::string> img{"https://img.test"};
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://img.test/t/p/w92/a.jpg", true},
      {"https://IMG.TEST/a.jpg", true},
      {"https://img.test:443/a.jpg", true},
      {"https://cdn.img.test/a.jpg", true},
      {"https://a.b.img.test/a.jpg", true},
      {"https://.img.test/a.jpg", true},
      // The image host over plain http, or on any other port, is not it.
      {"http://img.test/a.jpg", false},
      {"http://img.test:443/a.jpg", false},
      {"https://img.test:8443/a.jpg", false},
      {"http://cdn.img.test:8080/a.jpg", false},
      {"https://badimg.test/a.jpg", false},
      {"https://img.test.evil.test/a.jpg", false},
      {"https://user:pw@evil.test/?img.test", false},
      {"ftp://img.test/a.jpg", false},
      {"img.test/a.jpg", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(on_image_origin(c.url, img), c.allowed) << c.url;
}

TEST(OnImageOrigin, ATestEndpointIsMatchedWithItsOwnSchemeAndPort) {
  EXPECT_TRUE(on_image_origin("http://127.0.0.1:9000/x", {"http://127.0.0.1:9000"}));
  EXPECT_FALSE(on_image_origin("http://127.0.0.1:9001/x", {"http://127.0.0.1:9000"}));
  EXPECT_FALSE(on_image_origin("https://127.0.0.1:9000/x", {"http://127.0.0.1:9000"}));
  EXPECT_TRUE(on_image_origin("http://[::1]:9000/x", {"http://[::1]:9000"}));
  // Capitals in the origin are folded too, and both sides fall back to port 80.
  EXPECT_TRUE(on_image_origin("http://img.test/a.jpg", {"http://IMG.test"}));
  // Origins are walked in order; one that does not parse matches nothing.
  EXPECT_TRUE(on_image_origin("https://static.b.test/a.jpg", {"https://a.test", "https://b.test"}));
  EXPECT_FALSE(on_image_origin("https://img.test/a.jpg", {}));
  // An empty entry and a bare host without a scheme give no usable origin, so both lists refuse
  // just as the empty list does.
  EXPECT_FALSE(on_image_origin("https://img.test/a.jpg", {""}));
  EXPECT_FALSE(on_image_origin("https://img.test/a.jpg", {"img.test"}));
}

}  // namespace
}  // namespace quillery::urls
