// Test support: a stand-in for a keyring whose prompt is up or whose service
// does not answer. Every read waits until release(), then answers from a
// memory store; writes go to the memory store at once.
#pragma once

#include <condition_variable>
#include <mutex>

#include "app/net/secrets/secret_store.h"

namespace quillery::secrets::testing {

class HoldingSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view name) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.wait(lock, [&] { return released_; });
    return memory_.get(name);
  }
  Status set(std::string_view name, std::string_view value) override {
    return memory_.set(name, value);
  }
  Status clear(std::string_view name) override { return memory_.clear(name); }

  // From now on every read, the held ones too, answers.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Reads begun so far.
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  MemorySecretStore memory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int reads_ = 0;
};

}  // namespace quillery::secrets::testing
