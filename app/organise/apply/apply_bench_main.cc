// Batch-apply benchmark tool (run by scripts/bench-apply.sh, not a test):
// applies N generated movies one after the other with the in-process
// transaction, artwork downloaded from the given image host, journaled, and
// prints "total_ms per_item_ms applied first_ms later_median_ms": the first
// apply of the process beside the median of the later ones.
//
//   apply_bench DIR N IMAGE_BASE_URL [JOURNAL_RECORDS [warm|warm-idle]]
//
// With JOURNAL_RECORDS the journal first holds that many older records of
// one movie each (written untimed), so every apply meets a journal as full
// as a long-used library's. With "warm" the process first does what the app
// does once its window is up: it starts the journal warm and waits for it to
// end, and keeps the journal's identities checked while idle, as a user
// looks at the window before the first apply. "warm-idle" then waits 3 s
// more, past the listing's periodic check of every record file's identity
// (every two seconds), which the first apply pays unless the idle checks
// ran it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/organise/apply/recovery.h"
#include "app/organise/apply/test_provider.h"
#include "app/organise/apply/transaction.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record_cache.h"
#include "app/organise/journal/record.h"
#include "app/organise/profiles/built_in.h"
#include "base/fs/fs.h"

namespace {

using namespace quillery;

// `count` records dated a day back, one per millisecond, so that they sort
// before every record the timed applies write and are the ones pruned.
bool seed_journal(const std::string& journal, const std::string& dir, int count) {
  const std::int64_t day_ago =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() -
      86'400'000;
  for (int i = 0; i < count; ++i) {
    journal::UndoRecord record;
    record.id = journal::format_id(day_ago + i, static_cast<std::uint64_t>(::getpid()),
                                   static_cast<std::uint64_t>(i));
    record.applied_at = journal::format_applied_at(day_ago / 1000);
    record.provider_id = "tmdb";
    record.provider_name = "TMDB";
    record.candidate_title = fmt::format("Old Film {}", i);
    record.base_name = fmt::format("Old Film {} (1990)", i);
    const std::string folder = fmt::format("{}/old/Movies/Old Film {} (1990)", dir, i);
    record.video_renames = {{fmt::format("{}/old/in/old.{}.mkv", dir, i),
                             folder + "/" + record.base_name + ".mkv"}};
    record.sidecars = {folder + "/" + record.base_name + ".nfo", folder + "/poster.jpg",
                       folder + "/fanart.jpg"};
    record.created_dirs = {folder};
    record.sidecar_ref_schema_version = 1;
    auto text = journal::serialize_record(record);
    if (!text) return false;
    std::ofstream out(fmt::format("{}/{}.json", journal, record.id), std::ios::binary);
    out << *text;
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc == 6 && std::strcmp(argv[5], "warm-idle") == 0;
  const bool warm = idle || (argc == 6 && std::strcmp(argv[5], "warm") == 0);
  if (argc < 4 || argc > 6 || (argc == 6 && !warm)) {
    std::fprintf(stderr,
                 "usage: apply_bench DIR N IMAGE_BASE_URL [JOURNAL_RECORDS [warm|warm-idle]]\n");
    return 2;
  }
  using namespace quillery;
  const std::string dir = argv[1];
  const int n = std::atoi(argv[2]);
  const std::string images = argv[3];
  const std::string in = dir + "/in";
  const std::string journal = dir + "/journal";
  if (!fs::create_directories(in) || !fs::create_directories(journal)) return 1;
  if (argc >= 5) {
    if (!seed_journal(journal, dir, std::atoi(argv[4]))) {
      std::fprintf(stderr, "could not fill the journal\n");
      return 1;
    }
    // A long-used journal was written before the process started: its files
    // have stood unchanged for longer than the listing's settle window.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (warm) {
    if (!apply::start_journal_warm(journal) || !apply::wait_for_journal_warm(120'000)) {
      std::fprintf(stderr, "the journal warm did not run\n");
      return 1;
    }
    journal::keep_identities_checked_while_idle(journal);
    if (idle) std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  apply::testing::ImageHostProvider provider("tmdb", images);
  const auto profile = profiles::plex_first_profile();
  apply::ApplyOptions options;
  options.journal_dir = journal;

  const auto start = std::chrono::steady_clock::now();
  int applied = 0;
  std::vector<double> item_ms;
  for (int i = 0; i < n; ++i) {
    const auto item_start = std::chrono::steady_clock::now();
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
    if (!report) {
      std::fprintf(stderr, "item %d: %s\n", i, report.error().chain().c_str());
      continue;
    }
    ++applied;
    item_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - item_start)
            .count());
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double first = item_ms.empty() ? 0.0 : item_ms.front();
  std::vector<double> later(item_ms.begin() + (item_ms.empty() ? 0 : 1), item_ms.end());
  std::sort(later.begin(), later.end());
  const double later_median = later.empty() ? 0.0 : later[later.size() / 2];
  std::printf("%.0f %.2f %d %.2f %.2f\n", ms, n > 0 ? ms / n : 0.0, applied, first, later_median);
  return applied == n ? 0 : 1;
}
