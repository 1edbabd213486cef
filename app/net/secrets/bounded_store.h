// Reads of the secret store that never wait long, for the providers that
// read their API key afresh for every use. While the desktop's keyring is
// locked with its prompt up, or the service does not answer, a read gives up
// after a few seconds with a text that names the keyring, instead of
// holding its caller until D-Bus gives up.
//
// Each read runs on the keyring's own thread (the keyring pool); reads of
// one entry that overlap share the one lookup in flight. A caller that must
// not hold its thread while the keyring takes its time starts the read with
// read_async and hands the answer to the use it was made for (HandedAnswer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/net/secrets/secret_store.h"

namespace quillery::secrets {

// How long a read waits for the keyring.
inline constexpr std::chrono::milliseconds kKeyringReadLimit{5000};

// "the keyring did not answer within 5 s; unlock it or set TMDB_API_KEY"
// (OMDB_API_KEY for the OMDb entry).
std::string keyring_timeout_text(std::string_view name, std::chrono::milliseconds limit);
// Whether `error` is a read that gave up waiting for the keyring.
bool is_keyring_timeout(const Error& error);

// A provider's read of its stored key: the key (none when nothing is stored
// or it could not be read) and, when the keyring did not answer in time,
// its text, for the provider to report when no other source has a key.
struct StoredKeyRead {
  std::optional<std::string> key;
  std::optional<std::string> keyring_timeout;

  StoredKeyRead() = default;
  // A read that found `key` (or nothing) without keyring trouble.
  StoredKeyRead(std::optional<std::string> found) : key(std::move(found)) {}  // NOLINT
};

class BoundedSecretStore final : public SecretStore {
 public:
  using Answer = Result<std::optional<std::string>>;

  explicit BoundedSecretStore(std::shared_ptr<SecretStore> store,
                              std::chrono::milliseconds limit = kKeyringReadLimit);
  ~BoundedSecretStore() override;
  BoundedSecretStore(const BoundedSecretStore&) = delete;
  BoundedSecretStore& operator=(const BoundedSecretStore&) = delete;

  // Starts a read of `name`, or joins the one in flight, and returns at once.
  // `done` is called once, on the keyring's thread or on the store's timer
  // thread: with the entry, the store's error, or after the limit with the
  // time-out error (keyring_timeout_text).
  void read_async(std::string_view name, std::function<void(Answer)> done);

  // The answer handed to this use on this thread (HandedAnswer), else a read
  // as read_async makes, waited for on this thread (at most the limit).
  Answer get(std::string_view name) override;
  // Written and cleared as the store does, without a limit: the key
  // commands wait for the keyring's prompt as long as the user takes.
  Status set(std::string_view name, std::string_view value) override;
  Status clear(std::string_view name) override;

  std::chrono::milliseconds limit() const { return limit_; }

  // While it lives, get(name) on this thread answers `answer` (read for
  // this use by read_async) without a new lookup.
  class HandedAnswer {
   public:
    HandedAnswer(std::string name, Answer answer);
    ~HandedAnswer();
    HandedAnswer(const HandedAnswer&) = delete;
    HandedAnswer& operator=(const HandedAnswer&) = delete;

   private:
    friend class BoundedSecretStore;
    std::string name_;
    Answer answer_;
    HandedAnswer* outer_;
  };

  struct State;  // shared with the lookups and the timer thread

 private:
  std::shared_ptr<SecretStore> store_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
};

}  // namespace quillery::secrets
