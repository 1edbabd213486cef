// Moves one file with the app's no-replace move (across volumes: the
// checked, durable copy, then the source removed) and prints the wall time
// in milliseconds. Run by scripts/bench-move.sh beside cp + sync + rm.
//
//   move_bench FROM TO
#include <chrono>
#include <cstdio>
#include <string>

#include "app/organise/file_ops/moves.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: move_bench FROM TO\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto moved = quillery::file_ops::rename_no_clobber_with_xdev_fallback(argv[1], argv[2]);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (!moved) {
    std::fprintf(stderr, "move failed: %s\n", moved.error().message().c_str());
    return 1;
  }
  std::printf("%.1f\n", ms.count());
  return 0;
}
