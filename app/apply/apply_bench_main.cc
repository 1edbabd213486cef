// Batch-apply benchmark tool (run by scripts/bench-apply.sh, not a test):
// applies N generated movies one after the other with the in-process
// transaction, artwork downloaded from the given image host, journaled, and
// prints "total_ms per_item_ms applied".
//
//   apply_bench DIR N IMAGE_BASE_URL
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/apply/test_provider.h"
#include "app/apply/transaction.h"
#include "app/profiles/built_in.h"
#include "base/fs/fs.h"

// Exits with 2 when the argument count is wrong, 1 when a directory cannot be created or an item
// failed, and 0 when all N items were applied.
int main(int argc, char** argv) {
  using namespace quillery;
  if (argc != 4) {
    std::fprintf(stderr, "usage: apply_bench DIR N IMAGE_BASE_URL\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Text that is not a number gives 0 here, and the loop then runs no item.
  const int n = std::atoi(argv[2]);
  const std::string images = argv[3];
  const std::string in = dir + "/in";
  const std::string journal = dir + "/journal";
  if (!fs::create_directories(in) || !fs::create_directories(journal)) return 1;

  apply::testing::ImageHostProvider provider("tmdb", images);
  const auto profile = profiles::plex_first_profile();
  apply::ApplyOptions options;
  options.journal_dir = journal;

  // The clock starts after the folders, provider and profile are ready, so the total covers the
  // apply loop alone.
  const auto start = std::chrono::steady_clock::now();
  int applied = 0;
  for (int i = 0; i < n; ++i) {
    const std::string src = fmt::format("{}/film.{}.mkv", in, i);
    plugin_api::Candidate c;
    c.provider_id = "tmdb";
    c.provider_name = "TMDB";
    c.title = fmt::format("Film {}", i);
    c.year = 2000;
    c.media_kind = plugin_api::MediaKind::movie();
    c.cover_url = images + "/t/p/original/heat-backdrop.jpg";
    c.poster_url = images + "/t/p/original/heat-poster.jpg";
    auto report = apply::apply_candidate_with_profile_and_settings(dir + "/out", {src}, c, provider,
                                                                   profile, options);
    // A failed item goes to stderr and the run continues, so stdout carries just the result line.
    if (!report) {
      std::fprintf(stderr, "item %d: %s\n", i, report.error().chain().c_str());
      continue;
    }
    ++applied;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The mean divides by N, failed items included: 200 ms for 4 items gives 50.00. With N at 0 it
  // prints 0.00 instead of dividing by zero.
  std::printf("%.0f %.2f %d\n", ms, n > 0 ? ms / n : 0.0, applied);
  return applied == n ? 0 : 1;
}
