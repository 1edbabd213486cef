#include "app/net/secrets/secret_store.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(MemorySecretStore, SetGetReplaceClear) {
  MemorySecretStore store;
  EXPECT_EQ(*store.get(kTmdbApiKeyEntry), std::nullopt);
  ASSERT_TRUE(store.set(kTmdbApiKeyEntry, "first"));
  ASSERT_TRUE(store.set(kTmdbApiKeyEntry, "second"));
  ASSERT_TRUE(store.set(kOmdbApiKeyEntry, "omdb"));
  EXPECT_EQ(*store.get(kTmdbApiKeyEntry), "second");
  ASSERT_TRUE(store.clear(kTmdbApiKeyEntry));
  EXPECT_EQ(*store.get(kTmdbApiKeyEntry), std::nullopt);
  EXPECT_EQ(*store.get(kOmdbApiKeyEntry), "omdb");
  EXPECT_TRUE(store.clear(kTmdbApiKeyEntry)) << "clearing a missing entry is not an error";
}

TEST(MemorySecretStore, UnavailableFailsEveryCall) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set(kOmdbApiKeyEntry, "kept"));
  store.make_unavailable("secret store unavailable: test");
  EXPECT_EQ(store.get(kOmdbApiKeyEntry).error().message(), "secret store unavailable: test");
  EXPECT_FALSE(store.set(kOmdbApiKeyEntry, "x"));
  EXPECT_FALSE(store.clear(kOmdbApiKeyEntry));
}

// Without a reachable session bus the real store reports an error; it does
// not fall back to anything, and the secret is not in the message.
TEST(SecretServiceStore, UnreachableServiceIsAnErrorWithoutTheSecret) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillery-test-bus", 1);
  SecretServiceStore store;
  auto set = store.set(kTmdbApiKeyEntry, "do-not-leak-4f2a");
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error().message(), StartsWith("secret store unavailable: write tmdb_api_key"));
  EXPECT_THAT(set.error().chain(), Not(HasSubstr("do-not-leak-4f2a")));
  auto got = store.get(kTmdbApiKeyEntry);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("secret store unavailable: read"));
  EXPECT_FALSE(store.clear(kTmdbApiKeyEntry));
}

}  // namespace
}  // namespace quillery::secrets
