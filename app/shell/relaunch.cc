#include "app/shell/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/shell/lifecycle.h"
#include "app/shell/painting.h"

namespace quillery::shell {

[[noreturn]] void relaunch_process(std::vector<std::string> args) {
  // The plugins end before the next instance starts its own in the same
  // plugin folders.
  prepare_to_end("relaunch");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // A new instance of the same program with the same arguments and
  // environment, then this one ends with status 0. (Replacing this process
  // with exec would leave the old web processes behind as zombies of the
  // new image.) The web processes see their connection close and end;
  // nothing of the core needs saving, every persistent value is already on
  // disk.
  // The program's own path keeps the new process's name (a process started
  // through /proc/self/exe is called "exe"); /proc/self/exe is the fallback
  // when the file was replaced or removed since this process started.
  std::string program = "/proc/self/exe";
  std::error_code ec;
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::is_regular_file(resolved, ec)) program = resolved.string();
  // The new instance starts clean whatever thread relaunches: no signals
  // blocked (worker threads block them all), and none of this process's
  // descriptors beyond the standard three (an inherited WebKit connection
  // would keep an old web process alive).
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t child = 0;
  std::vector<char*> env = environment_as_started();
  int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), env.data());
  if (rc != 0) {
    std::fprintf(stderr, "quillery: relaunch failed: %s\n", std::strerror(rc));
    std::_Exit(1);
  }
  std::fprintf(stderr, "quillery: relaunched as pid %ld; pid %ld ends\n", static_cast<long>(child),
               static_cast<long>(getpid()));
  // No atexit handlers or static destructors run while the GTK main loop
  // and worker threads are still live.
  end_process(0);
}

}  // namespace quillery::shell
