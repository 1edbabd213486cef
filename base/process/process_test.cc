#include "base/process/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillery::process {
namespace {

// A child that waits until its pipe closes; the test ends it.
pid_t start_waiting_child(int& write_end) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[1]);
    char byte;
    (void)::read(fds[0], &byte, 1);
    ::_exit(0);
  }
  ::close(fds[0]);
  write_end = fds[1];
  return child;
}

TEST(Process, TheCallingProcessIsKnownByItsOwnStartOnly) {
  ASSERT_NE(own_start(), 0u);
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_TRUE(alive(::getpid(), 0));
  EXPECT_TRUE(alive(::getpid(), own_start()));
  EXPECT_FALSE(alive(::getpid(), own_start() + 1));
  for (pid_t none : {0, -1}) EXPECT_FALSE(alive(none)) << none;
}

TEST(Process, ARunningChildIsAliveUntilItEndsAndAnotherStartIsNotIt) {
  int write_end = -1;
  const pid_t child = start_waiting_child(write_end);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));
  EXPECT_TRUE(alive(child, 0));
  EXPECT_FALSE(alive(child, 1));  // no process started one tick after boot is still this one

  // Ended but not reaped: a zombie does not run.
  ::close(write_end);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(alive(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(alive(child));
  EXPECT_FALSE(alive(child, 0));
}

}  // namespace
}  // namespace quillery::process
