// Measures one scan for scripts/bench-scan.sh: prints
// "<milliseconds> <peak resident KiB> <rows>" for `scan_bench <folder>`, or,
// for `scan_bench --exec <program> <args...>`, the same figures (rows 0) of
// that program run as a child, so both sides of the comparison are measured
// the same way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/library/scan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench <folder> | scan_bench --exec <program> [args...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  if (std::strcmp(argv[1], "--exec") == 0 && argc >= 3) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execvp(argv[2], argv + 2);
      std::_Exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return 1;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %ld 0\n", ms, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  const auto rows = quillery::scan::scan_folder(argv[1], nullptr);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %ld %zu\n", ms, usage.ru_maxrss, rows.size());
  return 0;
}
