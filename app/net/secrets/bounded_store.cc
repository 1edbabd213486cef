/*
 * Puts a time limit on reads of a wrapped store, while writes and clears pass straight through. A
 * read adds a waiter under its entry's name in a map guarded by one mutex; the first waiter of an
 * entry posts the lookup, and a detached timer thread runs while waiters remain. Whichever of the
 * two takes a waiter out of the map calls it, so no callback runs twice. Both share ownership of
 * the state, so they may outlive the store object. A blocking get first tries the answers handed
 * to its thread, then waits on the same path.
 */
#include "app/net/secrets/bounded_store.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core/runtime/runtime.h"

namespace quillery::secrets {

namespace {

// Both the writer and the recogniser of the time-out text use this prefix, so they cannot drift
// apart.
constexpr std::string_view kTimeoutStart = "the keyring did not answer within ";

std::string limit_text(std::chrono::milliseconds limit) {
  // Whole seconds are shortened: 5000 gives "5 s", while 300 and 1500 stay "300 ms" and "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// The innermost answer handed to a use on this thread.
thread_local BoundedSecretStore::HandedAnswer* handed = nullptr;

}  // namespace

std::string keyring_timeout_text(std::string_view name, std::chrono::milliseconds limit) {
  return fmt::format("{}{}; unlock it or set {}", kTimeoutStart, limit_text(limit),
                     name == kOmdbApiKeyEntry ? "OMDB_API_KEY" : "TMDB_API_KEY");
}

// Only the start of the text is tested, so an error that puts other words in front is no longer
// recognised.
bool is_keyring_timeout(const Error& error) { return error.message().starts_with(kTimeoutStart); }

struct BoundedSecretStore::State {
  struct Waiter {
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Answer)> done;
  };

  std::mutex mutex;
  std::condition_variable waiters_changed;
  // The waiters of each entry's lookup in flight; an entry is present while
  // its lookup is.
  std::map<std::string, std::vector<Waiter>, std::less<>> in_flight;
  // Guarded by mutex. The timer clears it under the same lock that showed no waiters, so a new
  // read is either seen by the running timer or starts another.
  bool timer_running = false;

  // Hands every waiter whose deadline passed its time-out; ends when no
  // waiter is left (the next read starts it again).
  void run_timer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    while (true) {
      std::optional<std::chrono::steady_clock::time_point> earliest;
      for (const auto& [name, waiters] : in_flight) {
        for (const Waiter& waiter : waiters) {
          if (!earliest || waiter.deadline < *earliest) earliest = waiter.deadline;
        }
      }
      if (!earliest) {
        timer_running = false;
        return;
      }
      // The mutex is released while waiting. A notification, the deadline or a spurious wake-up
      // all lead to a fresh scan.
      waiters_changed.wait_until(lock, *earliest);
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::pair<std::string, std::function<void(Answer)>>> expired;
      // Only waiters are removed, not the entry: its lookup is still running, and a later read
      // must join it instead of posting a second one.
      for (auto& [name, waiters] : in_flight) {
        std::erase_if(waiters, [&, &entry = name](Waiter& waiter) {
          if (waiter.deadline > now) return false;
          expired.emplace_back(entry, std::move(waiter.done));
          return true;
        });
      }
      if (expired.empty()) continue;
      // Callbacks run unlocked because they may call read_async, which takes this mutex.
      lock.unlock();
      for (auto& [name, done] : expired) {
        done(make_error(keyring_timeout_text(name, limit)));
      }
      lock.lock();
    }
  }
};

BoundedSecretStore::BoundedSecretStore(std::shared_ptr<SecretStore> store,
                                       std::chrono::milliseconds limit)
    : store_(std::move(store)), limit_(limit), state_(std::make_shared<State>()) {}

BoundedSecretStore::~BoundedSecretStore() = default;

void BoundedSecretStore::read_async(std::string_view name, std::function<void(Answer)> done) {
  // Taken before queueing, so time spent behind other keyring tasks counts. A read that joins a
  // lookup still gets its own full limit.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  bool start_lookup = false;
  bool start_timer = false;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->in_flight.find(name);
    if (it == state_->in_flight.end()) {
      it = state_->in_flight.emplace(std::string(name), std::vector<State::Waiter>()).first;
      start_lookup = true;
    }
    // The waiter is stored before either thread starts; a timer that found none would end at once.
    it->second.push_back({deadline, std::move(done)});
    if (!state_->timer_running) {
      state_->timer_running = true;
      start_timer = true;
    }
    state_->waiters_changed.notify_all();
  }
  if (start_timer) {
    std::thread([state = state_, limit = limit_] { state->run_timer(limit); }).detach();
  }
  if (!start_lookup) return;
  runtime::spawn(runtime::PoolKind::Keyring, [state = state_, store = store_,
                                              entry = std::string(name)] {
    // This preset text remains the answer when something other than a std::exception is thrown.
    Answer answer = make_error(fmt::format("secret store unavailable: read {}", entry));
    try {
      answer = store->get(entry);
    } catch (const std::exception& e) {
      answer = make_error(fmt::format("secret store unavailable: read {}: {}", entry, e.what()));
    } catch (...) {
    }
    std::vector<State::Waiter> waiters;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->in_flight.find(entry);
      if (it != state->in_flight.end()) {
        // Waiters that timed out are already gone, so a late answer reaches only the rest,
        // possibly nobody.
        waiters = std::move(it->second);
        state->in_flight.erase(it);
      }
      // Wakes the timer so that it can end or pick a new deadline.
      state->waiters_changed.notify_all();
    }
    for (State::Waiter& waiter : waiters) waiter.done(answer);
  });
}

BoundedSecretStore::Answer BoundedSecretStore::get(std::string_view name) {
  // Searched from the innermost outwards: a nested answer for the same name hides the outer one,
  // and other names stay reachable.
  for (const HandedAnswer* answer = handed; answer != nullptr; answer = answer->outer_) {
    if (answer->name_ == name) return answer->answer_;
  }
  // On the keyring's own thread a lookup posted there could not run while
  // this waits: read inline, as the keyring's tasks do.
  if (runtime::keyring_pool().get_executor().running_in_this_thread()) return store_->get(name);
  struct Reply {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Answer> answer;
  };
  // Shared with the callback, which may still be releasing the mutex when this call returns.
  auto reply = std::make_shared<Reply>();
  read_async(name, [reply](Answer answer) {
    std::lock_guard lock(reply->mutex);
    reply->answer = std::move(answer);
    reply->ready.notify_all();
  });
  std::unique_lock lock(reply->mutex);
  // The timer answers within the limit; the wait has no deadline of its own.
  reply->ready.wait(lock, [&] { return reply->answer.has_value(); });
  return std::move(*reply->answer);
}

Status BoundedSecretStore::set(std::string_view name, std::string_view value) {
  return store_->set(name, value);
}

Status BoundedSecretStore::clear(std::string_view name) { return store_->clear(name); }

// outer_ saves the previous head before this object replaces it, so answers must be destroyed in
// reverse order on the thread that made them, as scoped variables are.
BoundedSecretStore::HandedAnswer::HandedAnswer(std::string name, Answer answer)
    : name_(std::move(name)), answer_(std::move(answer)), outer_(handed) {
  handed = this;
}

BoundedSecretStore::HandedAnswer::~HandedAnswer() { handed = outer_; }

}  // namespace quillery::secrets
