#include "app/core/runtime/runtime.h"
#include "tests/timing/deadline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quillery::runtime {
namespace {

using namespace std::chrono_literals;

// A latch the blocked tasks wait on; released at the end of the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, quillery::testing::scaled(20s), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(RuntimeTest, OutsiderPacedTasksBlockingTheirWholePoolsDoNotStarveGeneralTasks) {
  // Shared with the blocked tasks, which still use it after the test ends.
  auto gate = std::make_shared<Gate>();
  int blocked = 0;
  for (const auto& [kind, size] : {std::pair{PoolKind::Provider, provider_pool_size()},
                                   std::pair{PoolKind::Plugin, plugin_pool_size()},
                                   std::pair{PoolKind::Image, image_pool_size()},
                                   std::pair{PoolKind::Keyring, keyring_pool_size()}}) {
    for (std::size_t i = 0; i < size; ++i) spawn(kind, [gate] { gate->wait(); });
    blocked += static_cast<int>(size);
    ASSERT_TRUE(gate->wait_for_waiting(blocked));
  }

  // Also occupy all but one general thread: the last one still serves.
  const int general_blockers = static_cast<int>(general_pool_size()) - 1;
  for (int i = 0; i < general_blockers; ++i) spawn(PoolKind::General, [gate] { gate->wait(); });
  ASSERT_TRUE(gate->wait_for_waiting(blocked + general_blockers));

  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  spawn([&] {
    std::lock_guard lock(mutex);
    ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, quillery::testing::scaled(20s), [&] { return ran; }));
  }
  gate->release();
}

TEST(RuntimeTest, ThrowingTaskDoesNotStopThePool) {
  spawn([] { throw std::runtime_error("boom"); });
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  for (std::size_t i = 0; i < general_pool_size() + 2; ++i) {
    spawn([&] {
      std::lock_guard lock(mutex);
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(
      cv.wait_for(lock, quillery::testing::scaled(20s), [&] { return done == static_cast<int>(general_pool_size()) + 2; }));
}

}  // namespace
}  // namespace quillery::runtime
