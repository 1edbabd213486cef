// The fake-services program: TMDB, OMDb, TVMaze and an image host, each on a
// loopback port of its own, answering from the JSON fixtures of a folder.
//
//   fake_services [--fixtures DIR]
//
// Prints one line once every server listens, then serves until its standard
// input ends or it is sent SIGTERM or SIGINT:
//   {"tmdb":"http://127.0.0.1:P1","omdb":"...","tvmaze":"...","images":"..."}
// Each server answers GET /__requests with the request targets it saw.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/fake_services/fake_service.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_signal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path fixtures = QUILLERY_FAKE_SERVICES_FIXTURES;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fixtures" && i + 1 < argc) {
      fixtures = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake_services [--fixtures DIR]\n");
      return 2;
    }
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  using quillery::testing::FakeService;
  FakeService tmdb, omdb, tvmaze, images;
  const std::pair<FakeService*, const char*> services[] = {
      {&tmdb, "tmdb"}, {&omdb, "omdb"}, {&tvmaze, "tvmaze"}, {&images, "images"}};
  for (const auto& [service, name] : services) {
    const auto file = fixtures / (std::string(name) + ".json");
    if (std::filesystem::exists(file)) {
      if (auto loaded = service->load_fixture(file); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
        return 1;
      }
    }
    if (auto started = service->start(); !started) {
      std::fprintf(stderr, "start %s: %s\n", name, started.error().message().c_str());
      return 1;
    }
  }
  std::printf("%s\n",
              fmt::format(R"({{"tmdb":"{}","omdb":"{}","tvmaze":"{}","images":"{}"}})",
                          tmdb.base_url(), omdb.base_url(), tvmaze.base_url(), images.base_url())
                  .c_str());
  std::fflush(stdout);

  // Standard input closing (the parent went away) ends the program too.
  std::thread([] {
    while (std::fgetc(stdin) != EOF) {
    }
    stop_requested = 1;
  }).detach();
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
