// Where the API keys live: the platform's secret store, behind one interface
// so unit tests can use an in-memory store instead.
//
// A store that cannot be reached is an error for the caller to report; there
// is never a fallback to a file. No implementation logs a secret or puts one
// into an error text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

struct _GError;

namespace quillery::secrets {

// Entry names of the two API keys.
inline constexpr std::string_view kTmdbApiKeyEntry = "tmdb_api_key";
inline constexpr std::string_view kOmdbApiKeyEntry = "omdb_api_key";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret stored under `name`, or none when there is no such entry.
  [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Stores `value` under `name`, replacing an earlier entry.
  [[nodiscard]] virtual Status set(std::string_view name, std::string_view value) = 0;
  // Removes the entry; a missing entry is not an error.
  [[nodiscard]] virtual Status clear(std::string_view name) = 0;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Entries
// carry the schema "app.quillery.quillery" and the attribute "account" set to
// the entry name.
class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view value) override;
  Status clear(std::string_view name) override;
};

// The error of a failed Secret Service call on entry `name`; takes `error`
// (which may be null) and frees it. A keyring that does not exist (the
// desktop has no default collection yet) reads as what the user can do about
// it; any other failure carries the service's own message.
[[nodiscard]] Error secret_service_error(std::string_view action, std::string_view name,
                                         _GError* error);

// An in-memory store for tests. make_unavailable() turns every later call
// into the error a missing secret service gives.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view value) override;
  Status clear(std::string_view name) override;

  void make_unavailable(std::string reason);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> unavailable_;
};

}  // namespace quillery::secrets
