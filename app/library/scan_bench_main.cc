// Measures one scan for scripts/bench-scan.sh the way the page asks for it:
// the `scan_folder` command runs on the runtime's pool and replies with the
// JSON text of the rows, which is then dropped. Prints
// "<milliseconds> <peak resident KiB> <rows> <reply bytes>" for
// `scan_bench <folder>`, or, for `scan_bench --exec <program> <args...>`, the
// same figures (rows and bytes 0) of that program run as a child, so both
// sides of the comparison are measured the same way.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/library/commands.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace {

using quillery::commands::AppHandle;
using quillery::commands::Reply;

// The little of the shell that the scan command uses: shared state.
class BenchApp final : public AppHandle {
 public:
  quillery::Result<std::filesystem::path> app_data_dir() const override {
    return tl::unexpected(quillery::Error("no data directory in the benchmark"));
  }
  void emit(std::string_view, const quillery::json::Value&) override {}
  [[noreturn]] void relaunch() override { std::abort(); }
  void post_to_main(std::function<void()> task) override { task(); }
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Rows in the reply text: every row object opens with its id, and scan rows
// carry no candidates, so "{"id":" after '[' or ',' starts a row.
std::size_t count_rows(std::string_view text) {
  std::size_t rows = 0;
  for (std::size_t at = text.find(R"({"id":)"); at != std::string_view::npos;
       at = text.find(R"({"id":)", at + 1)) {
    if (at > 0 && (text[at - 1] == '[' || text[at - 1] == ',')) ++rows;
  }
  return rows;
}

int run_child(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[0], argv);
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return 1;
  std::printf("%.1f %ld 0 0\n", ms_since(start), usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillery;
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench <folder> | scan_bench --exec <program> [args...]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--exec") == 0 && argc >= 3) return run_child(argv + 2);

  BenchApp app;
  library::share_local_image_access(app);
  commands::Registry registry;
  library::register_library_commands(registry);

  const auto start = std::chrono::steady_clock::now();
  std::promise<Reply> replied;
  const bool handled = commands::handle_invoke(app, registry, "scan_folder",
                                               json::Value{{"path", argv[1]}},
                                               [&](Reply r) { replied.set_value(std::move(r)); });
  if (!handled) return 1;
  Reply reply = replied.get_future().get();
  // What a reply built as a document would still have to be written into.
  std::string text = reply.value_text ? std::move(*reply.value_text)
                                      : json::write_compact(reply.payload);
  const double ms = ms_since(start);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %ld %zu %zu\n", ms, usage.ru_maxrss, count_rows(text), text.size());
  return reply.ok ? 0 : 1;
}
