#include "app/shell/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <future>

#include <fmt/format.h>
#include <unistd.h>

#include "app/core/commands/handler.h"
#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/intent.h"
#include "app/organise/replace/rewrite_intent.h"
#include "tests/timing/deadline.h"

namespace quillery::shell {
namespace {

using namespace std::chrono_literals;

// Written by its destructor: shows whether static destructors ran.
struct DestructorMarker {
  std::filesystem::path path;
  ~DestructorMarker() {
    if (!path.empty()) std::ofstream(path) << "ran";
  }
};

TEST(EndProcessDeathTest, WaitsForFileChangesThenEndsWithoutStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start; the environment it
  // inherits hands it the parent's folder.
  const char* inherited = std::getenv("QUILLERY_LIFECYCLE_TEST_DIR");
  const std::filesystem::path dir = inherited != nullptr
                                        ? std::filesystem::path(inherited)
                                        : commands::testing::make_temp_dir("quillery-lifecycle");
  ::setenv("QUILLERY_LIFECYCLE_TEST_DIR", dir.c_str(), 1);
  const auto moved = dir / "moved";
  const auto destructed = dir / "destructed";
  EXPECT_EXIT(
      {
        static DestructorMarker marker;
        marker.path = destructed;
        commands::Registry registry;
        registry.add(commands::Command{
            .name = "move_files",
            .mode = commands::Mode::Async,
            .run = [&](commands::AppHandle&, const commands::Args&) -> commands::Reply {
              std::this_thread::sleep_for(300ms);
              std::ofstream(moved) << "done";
              return commands::Reply::value(nullptr);
            },
            .changes_files = true,
        });
        static commands::testing::HeadlessApp app;
        commands::handle_invoke(app, registry, "move_files", json::Value::object(),
                                [](commands::Reply) {});
        if (!wait_for_file_changes_before_exit("quit")) std::_Exit(4);
        end_process(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  std::ifstream(moved) >> text;
  EXPECT_EQ(text, "done");
  EXPECT_FALSE(std::filesystem::exists(destructed));
  std::filesystem::remove_all(dir);
}

// One quit while an operation is inside a change (an open intent) and its
// command outlives the commands' wait: the copy grows for a while, or the
// operation hangs. Ends with 0 when quitting behaved.
[[noreturn]] void quit_during_a_move(const std::string& folder, bool progresses) {
  journal::Intent planned;
  planned.moves = {{folder + "/a.mkv", folder + "/b.mkv"}};
  auto intent = journal::begin_intent(folder, planned);
  if (!intent) std::_Exit(3);
  static std::promise<void> release;
  commands::Registry registry;
  registry.add(commands::Command{
      .name = "move_files",
      .mode = commands::Mode::Async,
      .run = [&](commands::AppHandle&, const commands::Args&) -> commands::Reply {
        if (progresses) {
          // A copy across volumes: its temporary grows for a while.
          const std::string temp = fmt::format("{}/.quillery-copy-{:010}-0000000001", folder,
                                               static_cast<unsigned>(::getpid()));
          for (int i = 1; i <= 30; ++i) {
            std::ofstream(temp, std::ios::app) << "x";
            std::this_thread::sleep_for(50ms);
          }
          std::filesystem::remove(temp);
        } else {
          release.get_future().wait();
        }
        (void)journal::end_intent(folder, intent->id);
        return commands::Reply::value(nullptr);
      },
      .changes_files = true,
  });
  static commands::testing::HeadlessApp app;
  commands::handle_invoke(app, registry, "move_files", json::Value::object(),
                          [](commands::Reply) {});
  const auto stall = quillery::testing::scaled(std::chrono::milliseconds(700)).count();
  const bool done = wait_for_file_changes_before_exit("quit", 100, stall);
  if (done != progresses) std::_Exit(4);
  // From the quit on, no operation begins a change.
  auto refused = journal::begin_intent(folder, planned);
  if (refused || refused.error().message() != "the application is quitting; nothing was changed")
    std::_Exit(5);
  release.set_value();
  end_process(0);
}

// Past the commands' wait, quitting goes on waiting for an operation that is
// inside a change while its copy grows, and lets no new change begin; an
// operation that stops progressing is given up on.
TEST(EndProcessDeathTest, KeepsWaitingForAMoveThatProgressesAndStopsOneThatStalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv("QUILLERY_LIFECYCLE_TEST_DIR2");
  const std::filesystem::path dir = inherited != nullptr
                                        ? std::filesystem::path(inherited)
                                        : commands::testing::make_temp_dir("quillery-lifecycle");
  ::setenv("QUILLERY_LIFECYCLE_TEST_DIR2", dir.c_str(), 1);
  EXPECT_EXIT(quit_during_a_move(dir.string(), true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(quit_during_a_move(dir.string(), false), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

// Quitting refuses new changes at once, before it waits: a file-changing
// command still before its first change when the quit comes gives up, and
// the quit waits for it to reply.
TEST(Quitting, RefusesNewChangesBeforeWaitingForTheCommands) {
  const std::filesystem::path dir = commands::testing::make_temp_dir("quillery-lifecycle");
  std::atomic<int> outcome{0};  // 1: its change began, 2: refused
  commands::Registry registry;
  registry.add(commands::Command{
      .name = "move_files",
      .mode = commands::Mode::Async,
      .run = [&](commands::AppHandle&, const commands::Args&) -> commands::Reply {
        (void)quillery::testing::eventually([] { return journal::quitting(); },
                                            quillery::testing::scaled(5s));
        journal::Intent planned;
        planned.moves = {{dir.string() + "/a.mkv", dir.string() + "/b.mkv"}};
        auto intent = journal::begin_intent(dir.string(), planned);
        if (intent) (void)journal::end_intent(dir.string(), intent->id);
        outcome = intent ? 1 : journal::is_quitting_error(intent.error()) ? 2 : 3;
        return commands::Reply::value(nullptr);
      },
      .changes_files = true,
  });
  commands::testing::HeadlessApp app;
  commands::handle_invoke(app, registry, "move_files", json::Value::object(),
                          [](commands::Reply) {});
  const auto limit = quillery::testing::default_deadline();
  EXPECT_TRUE(
      wait_for_file_changes_before_exit("quit", static_cast<int>(limit.count()), limit.count()));
  EXPECT_EQ(outcome.load(), 2);
  journal::allow_new_intents_for_tests();
  std::filesystem::remove_all(dir);
}

// A rewrite of sidecars in place writes no move intent, yet quitting waits
// for one that has begun as for any change inside its intent: the commands'
// wait is none here, so only the rewrite keeps the quit waiting.
TEST(Quitting, WaitsForAnInPlaceRewriteUnderWay) {
  const std::filesystem::path dir = commands::testing::make_temp_dir("quillery-lifecycle");
  const std::string nfo = (dir / "movie.nfo").string();
  std::ofstream(nfo) << "old nfo";
  std::promise<void> begun;
  std::atomic<bool> finished{false};
  commands::Registry registry;
  registry.add(commands::Command{
      .name = "rewrite_sidecars",
      .mode = commands::Mode::Async,
      .run = [&](commands::AppHandle&, const commands::Args&) -> commands::Reply {
        const std::vector<replace::PendingMutation> steps = {replace::PendingMutation::write(
            nfo, "new nfo", replace::PriorFile::file("old nfo", 0644))};
        auto done = replace::execute_chain_with_intent(
            dir.string(), steps, {}, [&]() -> Status {
              begun.set_value();
              // The record step of a slow rewrite: still under way well
              // after the quit has begun.
              (void)quillery::testing::eventually([] { return journal::quitting(); },
                                                  quillery::testing::scaled(5s));
              std::this_thread::sleep_for(1s);
              return {};
            });
        finished = done.has_value();
        return commands::Reply::value(nullptr);
      },
      .changes_files = true,
  });
  commands::testing::HeadlessApp app;
  commands::handle_invoke(app, registry, "rewrite_sidecars", json::Value::object(),
                          [](commands::Reply) {});
  begun.get_future().wait();
  const auto limit = quillery::testing::default_deadline();
  // The commands' wait is far shorter than the record step left after the
  // quit (1 s): only the rewrite under way can hold the wait that long. It
  // still covers the command's reply after its intent has closed, which a
  // busy machine can stretch past a poll.
  const auto commands_wait = quillery::testing::scaled(std::chrono::milliseconds(300));
  EXPECT_TRUE(wait_for_file_changes_before_exit("quit", static_cast<int>(commands_wait.count()), limit.count()));
  EXPECT_TRUE(finished.load());
  std::string text;
  std::ifstream(nfo) >> text;
  EXPECT_EQ(text, "new");
  journal::allow_new_intents_for_tests();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillery::shell
