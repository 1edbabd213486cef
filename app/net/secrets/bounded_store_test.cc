/*
 * Checks the time limit, the shared lookup and the handed answers of BoundedSecretStore. One test
 * wraps a store that is held until release() and counts the lookups reaching it; the other uses
 * the in-memory store, where different texts show whether a value was handed over or read.
 */
#include "app/net/secrets/bounded_store.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/net/secrets/testing/holding_store.h"
#include "tests/timing/deadline.h"

namespace quillery::secrets {
namespace {

using namespace std::chrono_literals;

using secrets::testing::HoldingSecretStore;

// Gathers answers from callbacks on other threads; got may be read without the lock only once all
// of them have arrived.
struct Answers {
  std::mutex mutex;
  std::vector<BoundedSecretStore::Answer> got;
  void add(BoundedSecretStore::Answer answer) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(answer));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

TEST(BoundedSecretStore, OverlappingReadsShareOneLookupAndGiveUpAtTheLimit) {
  auto held = std::make_shared<HoldingSecretStore>();
  ASSERT_TRUE(held->set(kTmdbApiKeyEntry, "the-key"));
  // Not a multiple of 1000, so the expected texts count in milliseconds.
  BoundedSecretStore store(held, 300ms);

  Answers answers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    store.read_async(kTmdbApiKeyEntry, [&](auto answer) { answers.add(std::move(answer)); });
  }
  // A blocking read on another thread gives up the same way.
  std::optional<BoundedSecretStore::Answer> waited;
  std::thread reader([&] { waited = store.get(kOmdbApiKeyEntry); });
  // Joining makes the reader's write to waited visible here.
  reader.join();
  // Only a lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().message(),
            "the keyring did not answer within 300 ms; unlock it or set OMDB_API_KEY");
  EXPECT_TRUE(is_keyring_timeout(waited->error()));

  // The callbacks refer to the local answers, so all twenty must have run before it is read or
  // destroyed.
  ASSERT_TRUE(quillery::testing::eventually([&] { return answers.count() == 20; }));
  for (const auto& answer : answers.got) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(),
              "the keyring did not answer within 300 ms; unlock it or set TMDB_API_KEY");
  }
  // One lookup for the twenty TMDB reads: the OMDb read waits behind it on
  // the keyring's one thread.
  EXPECT_EQ(held->reads(), 1);

  // Once the keyring answers again, the next read finds the key.
  held->release();
  // This may join the earlier TMDB lookup, if it is still finishing, or start a new one; both give
  // the key.
  auto found = store.get(kTmdbApiKeyEntry);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, "the-key");
  EXPECT_FALSE(is_keyring_timeout(Error("secret store unavailable: read tmdb_api_key")));
}

TEST(BoundedSecretStore, AHandedAnswerServesItsUseWithoutALookup) {
  auto memory = std::make_shared<MemorySecretStore>();
  ASSERT_TRUE(memory->set(kTmdbApiKeyEntry, "stored"));
  // A generous limit keeps a slow machine from turning a stored value into a time-out.
  BoundedSecretStore store(memory, 20s);
  {
    BoundedSecretStore::HandedAnswer handed(std::string(kTmdbApiKeyEntry),
                                            std::optional<std::string>("handed"));
    EXPECT_EQ(*store.get(kTmdbApiKeyEntry), "handed");
    // Another entry, and another thread, read the store.
    EXPECT_EQ(*store.get(kOmdbApiKeyEntry), std::nullopt);
    std::optional<std::string> elsewhere;
    // The chain of handed answers is per thread, so this new thread starts with none.
    std::thread([&] { elsewhere = *store.get(kTmdbApiKeyEntry); }).join();
    EXPECT_EQ(elsewhere, "stored");
  }
  // Leaving the block removed the handed answer, so the store is read again.
  EXPECT_EQ(*store.get(kTmdbApiKeyEntry), "stored");
}

}  // namespace
}  // namespace quillery::secrets
