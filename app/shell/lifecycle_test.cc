#include "app/shell/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/commands/handler.h"
#include "app/commands/testing/headless_app.h"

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

}  // namespace
}  // namespace quillery::shell
