/*
 * Pins how environment variables replace the built-in base URLs and which host is read out of a
 * base URL. The first test unsets its variables again, since they would otherwise stay in place
 * for the rest of the process.
 */
#include "app/net/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillery::endpoints {
namespace {

TEST(Endpoints, EnvironmentReplacesDefaults) {
  ::setenv("QUILLERY_TVMAZE_API_URL", "http://127.0.0.1:4567/", 1);
  ::setenv("QUILLERY_OMDB_API_URL", "", 1);
  Endpoints e = from_environment();
  EXPECT_EQ(e.tvmaze_api, "http://127.0.0.1:4567") << "a trailing slash is dropped";
  EXPECT_EQ(e.omdb_api, defaults().omdb_api) << "an empty variable is ignored";
  EXPECT_EQ(e.tmdb_api, defaults().tmdb_api);
  ::unsetenv("QUILLERY_TVMAZE_API_URL");
  ::unsetenv("QUILLERY_OMDB_API_URL");
}

TEST(Endpoints, HostOf) {
  EXPECT_EQ(host_of("https://api.themoviedb.org"), "api.themoviedb.org");
  EXPECT_EQ(host_of("http://127.0.0.1:8080/x"), "127.0.0.1");
  EXPECT_EQ(host_of("http://[::1]:8080"), "[::1]");
  EXPECT_EQ(host_of("https://u:p@img.test"), "img.test");
  // What a request would reach, not what a hand-made split would guess.
  EXPECT_EQ(host_of("https://IMG.Test"), "img.test");
  // The literal holds one backslash, which the parser treats like a slash in an http URL, so
  // `@img.test/` falls into the path.
  EXPECT_EQ(host_of("http://evil.test\\@img.test/"), "evil.test");
  EXPECT_EQ(host_of("http://img%2Etest"), "img.test");
  EXPECT_EQ(host_of("not a url"), "");
}

}  // namespace
}  // namespace quillery::endpoints
