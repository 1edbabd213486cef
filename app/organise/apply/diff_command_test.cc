/*
 * Runs the command through a registry and a headless app against a real temporary folder, so
 * argument decoding, the listing and the error texts are checked together in the reply.
 */
#include "app/organise/apply/diff_command.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"

namespace quillery::apply_diff {
namespace {

using commands::testing::call_command;
using commands::testing::HeadlessApp;
using commands::testing::make_temp_dir;

// A plan with a single rename and the other lists empty. The fields without content are still
// spelled out, because decoding refuses a plan that lacks `conflicts`.
json::Value plan_json(const std::string& from, const std::string& to) {
  return json::Value{{"provider_id", "tmdb"},
                     {"provider_name", "TMDB"},
                     {"base_name", "Film"},
                     {"video_renames", json::Value::array({json::Value::array({from, to})})},
                     {"sidecars", json::Value::array()},
                     {"dirs_to_create", json::Value::array()},
                     {"has_cover", false},
                     {"cover_url", ""},
                     {"cross_volume", false},
                     {"conflicts", json::Value::array()}};
}

class DiffCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { register_diff_command(registry_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  HeadlessApp app_;
  commands::Registry registry_;
  std::filesystem::path dir_ = make_temp_dir("diff-command");
};

TEST_F(DiffCommandTest, AnswersWithTheListing) {
  // Only a.mkv is created. b.mkv exists just in the plan, so it shows as added and total_before
  // stays 1.
  const std::string from = (dir_ / "a.mkv").string();
  std::ofstream(from) << "x";
  const auto reply = call_command(app_, registry_, "diff_apply",
                                  {{"plan", plan_json(from, (dir_ / "b.mkv").string())}});
  // Comparing the whole text also pins the order of the keys.
  EXPECT_EQ(
      json::write_compact(reply),
      R"([{"dir":")" + dir_.string() +
          R"(","entries":[{"name":"a.mkv","status":"removed"},{"name":"b.mkv","status":"added"}],)"
          R"("truncated":false,"total_before":1}])");
}

TEST_F(DiffCommandTest, RefusesAnIncompletePlanAndReportsUnlistableFolders) {
  json::Value plan = plan_json("/in/a.mkv", "/out/a.mkv");
  // Decoding fails first, so it doesn't matter whether `/in` and `/out` exist.
  plan.erase("conflicts");
  EXPECT_EQ(call_command(app_, registry_, "diff_apply", {{"plan", plan}}),
            "error: invalid args `plan` for command `diff_apply`: missing field `conflicts`");
  // A plan without a preview is complete.
  const std::string file = (dir_ / "file").string();
  // A regular file standing where a folder is expected gives an error other than "no such file",
  // so it is reported instead of being listed as empty.
  std::ofstream(file) << "x";
  EXPECT_EQ(
      call_command(app_, registry_, "diff_apply", {{"plan", plan_json("/x", file + "/a.mkv")}}),
      "error: read_dir " + file);
}

}  // namespace
}  // namespace quillery::apply_diff
