// Exercises SecretServiceStore against a real Secret Service (a throwaway
// GNOME Keyring started by run_with_keyring.sh under dbus-run-session).
#include <libsecret/secret.h>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/net/secrets/secret_store.h"

namespace quillery::secrets {
namespace {

// Looks the entry up with libsecret directly, by the schema and attribute
// the store promises, to show where the key really lives.
std::optional<std::string> raw_lookup(const char* account) {
  SecretSchema schema{};
  schema.name = "app.quillery.quillery";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  gchar* v = secret_password_lookup_sync(&schema, nullptr, &error, "account", account, nullptr);
  if (error != nullptr) g_error_free(error);
  if (v == nullptr) return std::nullopt;
  std::string out(v);
  secret_password_free(v);
  return out;
}

// Set by the ctest entry whose daemon has no keyring.
bool without_keyring() { return getenv("QUILLERY_TEST_NO_KEYRING") != nullptr; }

TEST(SecretServiceStore, SetReadBackReplaceAndClear) {
  if (without_keyring()) GTEST_SKIP() << "this daemon has no keyring";
  SecretServiceStore store;
  auto missing = store.get(kTmdbApiKeyEntry);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(store.set(kTmdbApiKeyEntry, "tmdb-key-1"));
  ASSERT_TRUE(store.set(kOmdbApiKeyEntry, "omdb-key"));
  ASSERT_TRUE(store.set(kTmdbApiKeyEntry, "tmdb-key-2"));
  EXPECT_EQ(*store.get(kTmdbApiKeyEntry), "tmdb-key-2");
  EXPECT_EQ(*store.get(kOmdbApiKeyEntry), "omdb-key");
  EXPECT_EQ(raw_lookup("tmdb_api_key"), "tmdb-key-2");

  ASSERT_TRUE(store.clear(kTmdbApiKeyEntry));
  EXPECT_EQ(*store.get(kTmdbApiKeyEntry), std::nullopt);
  EXPECT_EQ(raw_lookup("tmdb_api_key"), std::nullopt);
  EXPECT_EQ(*store.get(kOmdbApiKeyEntry), "omdb-key");
  EXPECT_TRUE(store.clear(kTmdbApiKeyEntry)) << "clearing a missing entry is not an error";
}

// The daemon's own answer to a write when no keyring exists reads as what the
// user can do, not as raw D-Bus text; a read finds nothing and is no error.
TEST(SecretServiceStore, WithoutAKeyringAWriteSaysSo) {
  if (!without_keyring()) GTEST_SKIP() << "this daemon has a keyring";
  SecretServiceStore store;
  auto set = store.set(kTmdbApiKeyEntry, "never-stored");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "There is no keyring to keep the key in. Create a keyring in your desktop's passwords "
            "and keys app, or start Quillery with the key in the TMDB_API_KEY environment "
            "variable.");
  auto got = store.get(kTmdbApiKeyEntry);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace quillery::secrets
