// Benchmark program (run by scripts/bench-diagnostics.sh, never by ctest):
// times export_diagnostics and the feedback payload with diagnostics over a
// journal of 5,000 records and a full log ring, beside a floor measured on
// the same data in the same run: reading every record file and writing a
// file of the report's size with plain system calls.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/support/diagnostics/export.h"
#include "app/support/diagnostics/ring_logger.h"
#include "app/support/feedback/feedback.h"
#include "app/organise/journal/record.h"
#include "app/net/secrets/secret_store.h"
#include "app/core/settings/settings_store.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quillery;

// The least an app handle needs for a run without a window: events are discarded, a relaunch
// aborts the benchmark, and tasks for the main thread run at once on the calling thread.
class BenchApp final : public commands::AppHandle {
 public:
  explicit BenchApp(stdfs::path dir) : dir_(std::move(dir)) {}
  Result<stdfs::path> app_data_dir() const override { return dir_; }
  void emit(std::string_view, const json::Value&) override {}
  [[noreturn]] void relaunch() override { std::abort(); }
  void post_to_main(std::function<void()> task) override { task(); }

 private:
  stdfs::path dir_;
};

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // With an even count this is the upper of the two middle samples: for 4 runs, index 2, the third
  // smallest. The vector must not be empty, which main ensures by asking for at least one run.
  return samples[samples.size() / 2];
}

template <typename F>
double time_ms(int runs, F&& run) {
  // Every run counts, the first one included; the median keeps a single slow run, such as one with
  // cold file caches, from deciding the result.
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return median_ms(std::move(samples));
}

// Reads every record file and writes `bytes` bytes to `out`: the least any
// export of this journal has to do.
void floor_run(const std::string& journal_dir, std::size_t bytes, const std::string& out) {
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : stdfs::directory_iterator(journal_dir)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    // An entry that cannot be opened is skipped, which makes the floor slightly lower instead of
    // ending the benchmark.
    if (fd < 0) continue;
    // The data is read and thrown away; the loop ends at end of file or on a read error.
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  // The text is built inside the timed function, so filling it is part of the floor.
  const std::string text(bytes, 'x');
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The whole text goes out in one call, and a partial write is reported like a failed one.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("floor write");
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 1, so there is always a sample to take the
  // median of.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // files.
  const stdfs::path root =
      stdfs::temp_directory_path() / fmt::format("quillery-bench-diagnostics-{}", ::getpid());
  const stdfs::path data = root / "data";
  stdfs::create_directories(data);

  auto journal_dir = journal::ensure_journal_dir(data.string());
  if (!journal_dir) {
    std::fprintf(stderr, "%s\n", journal_dir.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < 5000; ++i) {
    journal::UndoRecord r;
    r.provider_id = "tmdb";
    r.provider_name = "TMDB";
    r.candidate_title = fmt::format("Movie {}", i);
    r.base_name = fmt::format("Movie {} (1999)", i);
    r.scanned_kind_id = "movie";
    // The repeated {0} puts the same number in folder and file name: record 7 goes from m7.mkv to
    // "Movie 7 (1999)/Movie 7 (1999).mkv".
    r.video_renames = {{fmt::format("/Volumes/In/m{}.mkv", i),
                        fmt::format("/Volumes/Out/Movie {0} (1999)/Movie {0} (1999).mkv", i)}};
    r.sidecars = {fmt::format("/Volumes/Out/Movie {0} (1999)/Movie {0} (1999).nfo", i),
                  fmt::format("/Volumes/Out/Movie {0} (1999)/poster.jpg", i)};
    r.sidecar_ref_schema_version = 1;
    if (auto written = journal::record_apply(*journal_dir, std::move(r)); !written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return 1;
    }
  }
  // As many lines as the ring's capacity are added. Each holds a query string with a key and a
  // path under a user's folder, numbered so that no two lines are equal.
  for (std::size_t i = 0; i < diagnostics::kLogRingCapacity; ++i) {
    diagnostics::LOG_RING().append(diagnostics::format_ring_line(
        log::Level::Info,
        fmt::format("GET https://api.example/3/search/movie?api_key=k{}&query=x took {} ms; "
                    "wrote /Users/me/Movies/Movie {} (1999)/Movie.nfo",
                    i, i, i)));
  }

  BenchApp app(data);
  auto store = std::make_shared<settings::SettingsStore>(data);
  app.manage(store);
  // The type is spelled out so that the store is registered under the SecretStore interface;
  // deduction would have picked the concrete class.
  app.manage<secrets::SecretStore>(std::make_shared<secrets::MemorySecretStore>());
  const std::string dest = (root / "report.json").string();
  // The floor writes to a file of its own, so the report stays as the export left it.
  const std::string floor_dest = (root / "floor.json").string();

  const double export_ms = time_ms(runs, [&] {
    // A failed run is reported on stderr but still timed, so the figures mean something only when
    // no error was printed.
    if (auto done = diagnostics::export_diagnostics(app, dest); !done) {
      std::fprintf(stderr, "%s\n", done.error().message().c_str());
    }
  });
  // The export has to be timed before the floor, because the floor writes as many bytes as the
  // finished report holds.
  const std::size_t report_bytes = stdfs::file_size(dest);
  const double floor_ms = time_ms(runs, [&] { floor_run(*journal_dir, report_bytes, floor_dest); });

  feedback::FeedbackFormInput form;
  form.trigger = "manual";
  form.include_diagnostics = true;
  std::size_t payload_bytes = 0;
  // Building the payload is timed over the same journal and ring, and is later set against the
  // export's floor, not one of its own.
  const double payload_ms = time_ms(runs, [&] {
    auto payload = feedback::build_feedback_payload_json(app, data, *store, form);
    if (!payload) std::fprintf(stderr, "%s\n", payload.error().message().c_str());
    // The size printed at the end is that of the last run, or 0 if that run failed.
    payload_bytes = payload ? payload->size() : 0;
  });

  // The counts in this heading are fixed text and have to be changed by hand along with the loops
  // that fill the journal and the ring.
  std::printf("%-40s %12s %12s %8s\n", "operation (5000 records, 200 ring lines)", "ours ms",
              "floor ms", "ratio");
  // The ratio is time over floor: 12 ms against a floor of 3 ms prints 4.0.
  std::printf("%-40s %12.2f %12.2f %8.1f\n", "export_diagnostics", export_ms, floor_ms,
              export_ms / floor_ms);
  std::printf("%-40s %12.2f %12.2f %8.1f\n", "build_feedback_payload (diagnostics)", payload_ms,
              floor_ms, payload_ms / floor_ms);
  std::printf("report %zu bytes, payload %zu bytes, median of %d runs\n", report_bytes,
              payload_bytes, runs);
  std::error_code ec;
  // The error code form does not throw on a failed removal, so leftover files do not turn a
  // finished benchmark into a failure.
  stdfs::remove_all(root, ec);
  return 0;
}
