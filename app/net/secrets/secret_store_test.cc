/*
 * Exercises the in-memory store, the libsecret-backed store against an unreachable bus, and the
 * function that words a GError for the user. A get gives a result around an optional, so a missing
 * entry is a success holding nullopt, while a store that cannot be reached is an error. No running
 * secret service is needed: two tests stay in memory, one points the bus address at a dead path,
 * and the last builds its GErrors by hand.
 */
#include "app/net/secrets/secret_store.h"

#include <stdlib.h>

#include <libsecret/secret.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillery::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Two entries are used so that a store with a single slot would fail: clearing the first must
// leave the second in place. The second set on the same entry replaces the value rather than being
// refused.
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
  // Stored before the switch, since set fails afterwards. The entry is therefore present when get
  // fails, which tells an unavailable store apart from a missing entry.
  ASSERT_TRUE(store.set(kOmdbApiKeyEntry, "kept"));
  store.make_unavailable("secret store unavailable: test");
  EXPECT_EQ(store.get(kOmdbApiKeyEntry).error().message(), "secret store unavailable: test");
  EXPECT_FALSE(store.set(kOmdbApiKeyEntry, "x"));
  EXPECT_FALSE(store.clear(kOmdbApiKeyEntry));
}

// Without a reachable session bus the real store reports an error; it does
// not fall back to anything, and the secret is not in the message.
TEST(SecretServiceStore, UnreachableServiceIsAnErrorWithoutTheSecret) {
  // Set before the store is created and used, because GIO reads the address when it opens the
  // process's shared session bus connection. The last argument, 1, replaces an address already in
  // the environment, so a developer's real keyring stays out of the test. The change lasts for the
  // rest of the process.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillery-test-bus", 1);
  SecretServiceStore store;
  // The value is an unusual marker, so finding it in an error text can only mean that the text
  // repeats the secret.
  auto set = store.set(kTmdbApiKeyEntry, "do-not-leak-4f2a");
  ASSERT_FALSE(set);
  // Only the start is compared: what follows the operation and entry name comes from the failed
  // bus connection.
  EXPECT_THAT(set.error().message(), StartsWith("secret store unavailable: write tmdb_api_key"));
  EXPECT_THAT(set.error().chain(), Not(HasSubstr("do-not-leak-4f2a")));
  auto got = store.get(kTmdbApiKeyEntry);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("secret store unavailable: read"));
  EXPECT_FALSE(store.clear(kTmdbApiKeyEntry));
}

// A missing keyring, whether libsecret or the service itself reports it,
// reads as what to do; other failures keep the service's message.
TEST(SecretServiceError, AMissingKeyringSaysWhatToDo) {
  // One error as it would arrive, with the full text expected for it. The entry matters twice: it
  // picks the environment variable named in the advice, and it appears by name in the general
  // message.
  struct Case {
    const char* what;
    std::string_view entry;
    GError* error;
    std::string expected;
  };
  // The shared start of the advice. Each missing-keyring row adds its own ending, so a TMDB row
  // ends in "TMDB_API_KEY environment variable." and an OMDb row in the OMDb name.
  const std::string create =
      "There is no keyring to keep the key in. Create a keyring in your desktop's passwords "
      "and keys app, or start Quillery with the key in the ";
  // The error code alone does not decide the wording. G_DBUS_ERROR_UNKNOWN_METHOD gives the advice
  // for a missing object under /org/freedesktop/secrets/, but keeps the service's text for
  // /org/example/other and for a missing interface. g_dbus_error_new_for_dbus_error puts
  // "GDBus.Error:" and the remote name before the message, which is why the ServiceUnknown row
  // expects that prefix while the g_error_new rows have none.
  const Case cases[] = {
      {"libsecret's own", kTmdbApiKeyEntry,
       g_error_new(SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT,
                   "No such secret collection at path: /org/freedesktop/secrets/aliases/default"),
       create + "TMDB_API_KEY environment variable."},
      {"the service's remote error", kOmdbApiKeyEntry,
       g_dbus_error_new_for_dbus_error("org.freedesktop.Secret.Error.NoSuchObject",
                                       "The collection does not exist"),
       create + "OMDB_API_KEY environment variable."},
      // What gnome-keyring answers a write when there is no keyring to write
      // into: GDBus's reply for an object nobody exported, its remote name
      // stripped by libsecret.
      {"the daemon's unknown object, default alias", kTmdbApiKeyEntry,
       g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                   "Object does not exist at path \u201c/org/freedesktop/secrets/aliases/default\u201d"),
       create + "TMDB_API_KEY environment variable."},
      {"the daemon's unknown object, login collection", kOmdbApiKeyEntry,
       g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                   "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d"),
       create + "OMDB_API_KEY environment variable."},
      {"newer GLib's UnknownObject, name not stripped", kTmdbApiKeyEntry,
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.UnknownObject",
                                       "Object does not exist at path \u201c/org/freedesktop/secrets/aliases/default\u201d"),
       create + "TMDB_API_KEY environment variable."},
      {"an unknown object outside the service's tree", kTmdbApiKeyEntry,
       g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                   "Object does not exist at path \u201c/org/example/other\u201d"),
       "secret store unavailable: write tmdb_api_key: Object does not exist at path "
       "\u201c/org/example/other\u201d"},
      {"a missing interface on the service's own object", kTmdbApiKeyEntry,
       g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                   "No such interface \u201corg.freedesktop.Secret.Service\u201d on object at path "
                   "/org/freedesktop/secrets"),
       "secret store unavailable: write tmdb_api_key: No such interface "
       "\u201corg.freedesktop.Secret.Service\u201d on object at path /org/freedesktop/secrets"},
      {"a locked keyring", kTmdbApiKeyEntry,
       g_error_new(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection"),
       "secret store unavailable: write tmdb_api_key: Cannot create an item in a locked collection"},
      {"no secret service", kTmdbApiKeyEntry,
       g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown",
                                       "The name org.freedesktop.secrets was not provided"),
       "secret store unavailable: write tmdb_api_key: GDBus.Error:org.freedesktop.DBus.Error."
       "ServiceUnknown: The name org.freedesktop.secrets was not provided"},
      {"no error at all", kTmdbApiKeyEntry, nullptr,
       "secret store unavailable: write tmdb_api_key: unknown error"},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the row's label is what identifies a failing case in the
    // output.
    SCOPED_TRACE(c.what);
    // The operation word is fixed to "write" and appears in the general message: with tmdb_api_key
    // and a null error the result is "secret store unavailable: write tmdb_api_key: unknown
    // error".
    EXPECT_EQ(secret_service_error("write", c.entry, c.error).message(), c.expected);
  }
}

}  // namespace
}  // namespace quillery::secrets
