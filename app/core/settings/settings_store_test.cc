/*
 * Runs the store's modify against a real folder, with changes that return nothing, a value or a
 * Result, and checks both the reply and the bytes left on disk. The file is the state that
 * successive calls share, since modify loads it afresh and saves it whole. The lock check is
 * itself a modify and rewrites the file, so a text read before it no longer serves for comparison
 * after it.
 */
#include "app/core/settings/settings_store.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"
#include "tests/timing/deadline.h"

namespace quillery::settings {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Reads raw bytes, because the tests compare whole files; a file that cannot be opened yields an
  // empty string.
  static std::string read(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // Runs a modify on another thread, failing the test (rather than hanging)
  // when the lock was left held.
  static void expect_lock_free(SettingsStore& store) {
    auto done = std::async(std::launch::async,
                           [&] { return store.modify([](Settings& s) { s.tmdb_region = "DE"; }); });
    ASSERT_EQ(done.wait_for(quillery::testing::scaled(20s)), std::future_status::ready)
        << "write lock left held";
    EXPECT_TRUE(done.get());
  }

  // Must stay declared before root_, which is initialized from it.
  quillery::testing::ScopedTempDir tmp_{"quillery-store"};
  stdfs::path root_{tmp_.dir()};
};

TEST_F(SettingsStoreTest, FirstModifyCreatesFolderAndFileAndReturnsTheValue) {
  SettingsStore store(root_ / "new" / "data");
  // The deduced return type is the map by value, so the reply is a copy that outlives the record
  // modify loaded.
  auto folders = store.modify([](Settings& s) {
    s.media_folders["movie"] = "/media/Movies";
    return s.media_folders;
  });
  ASSERT_TRUE(folders) << folders.error().chain();
  EXPECT_EQ(folders->at("movie"), "/media/Movies");
  auto loaded = load_settings(store.app_data_dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->media_folders.at("movie"), "/media/Movies");
}

TEST_F(SettingsStoreTest, ConcurrentModifiesLoseNoChange) {
  // Two threads make 40 changes each, with distinct names, so both containers must end with 80
  // entries. If a load could slip between another call's load and save, the later save would drop
  // the other's entry and the count would fall short.
  SettingsStore store(root_ / "data");
  constexpr int kRounds = 40;
  auto worker = [&](const std::string& kind) {
    for (int i = 0; i < kRounds; ++i) {
      auto done = store.modify([&](Settings& s) {
        s.media_folders[kind + std::to_string(i)] = "/media/" + kind;
        s.fast_undo_paths.push_back("/" + kind + std::to_string(i));
      });
      ASSERT_TRUE(done) << done.error().chain();
    }
  };
  std::thread a(worker, "movie");
  std::thread b(worker, "tv");
  a.join();
  b.join();
  auto loaded = load_settings(store.app_data_dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->media_folders.size(), 2u * kRounds);
  EXPECT_EQ(loaded->fast_undo_paths.size(), 2u * kRounds);
}

TEST_F(SettingsStoreTest, DamagedFileFailsEveryModifyAndStaysAsItWas) {
  SettingsStore store(root_);
  const std::string damaged = R"({"skip_apply_confirm": "yes"})";
  // The unnamed stream closes at the end of this statement, so the text is in the file before
  // modify loads it.
  std::ofstream(root_ / "settings.json") << damaged;
  bool ran = false;
  auto result = store.modify([&](Settings&) { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "parse settings.json");
  EXPECT_FALSE(ran);
  EXPECT_EQ(read(root_ / "settings.json"), damaged);
}

TEST_F(SettingsStoreTest, FailedOrThrowingChangeWritesNothingAndReleasesTheLock) {
  SettingsStore store(root_);
  ASSERT_TRUE(store.modify([](Settings& s) { s.ui_language = "zh-Hans"; }));
  const std::string before = read(root_ / "settings.json");

  // The explicit int sends this through modify's value branch; a body that only throws would be
  // deduced as void.
  auto thrown = store.modify([](Settings& s) -> int {
    s.ui_language = "zh-Hant";
    throw std::runtime_error("change blew up");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "settings change failed");
  EXPECT_EQ(thrown.error().root(), "change blew up");
  EXPECT_EQ(read(root_ / "settings.json"), before);
  expect_lock_free(store);

  // The lock check above saved a region, so the text to compare with is read again.
  const std::string after_region = read(root_ / "settings.json");
  // A change that returns a Result keeps that type as modify's own, and its error comes back
  // without added context. The language set before the error must not reach the disk.
  auto refused = store.modify([](Settings& s) -> Result<int> {
    s.ui_language = "zh-Hant";
    return make_error("plugin entry is not an object");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "plugin entry is not an object");
  EXPECT_EQ(read(root_ / "settings.json"), after_region);
  expect_lock_free(store);
}

TEST_F(SettingsStoreTest, FailedSaveDeliversNoValueAndReleasesTheLock) {
  SettingsStore store(root_);
  // Starts out holding a value, so the failure checked below can only come from modify. It lives
  // outside the block because the fault must end before the lock check saves.
  Result<int> result;
  {
    fs::ScopedSyscallFault refused(fs::Op::Open, EACCES, 1, 1, std::string(kSettingsTempPrefix));
    result = store.modify([](Settings& s) {
      s.skip_apply_confirm = true;
      return 7;
    });
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "create settings tmp file");
  EXPECT_TRUE(quillery::testing::dir_names(root_.string()).empty());
  expect_lock_free(store);
}

TEST_F(SettingsStoreTest, UnchangedRecordIsStillRewrittenAndExtraKeysSurvive) {
  SettingsStore store(root_);
  std::ofstream(root_ / "settings.json") << R"({"future_key": {"b": 1, "a": 2}})";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.modify([](Settings&) {}));
  const std::string text = read(root_ / "settings.json");
  EXPECT_NE(
      text.find(
          "\"feedback_history\": [],\n  \"future_key\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}"),
      std::string::npos)
      << text;
}

// A value nested `levels` deep: [[…[0]…]].
json::Value nested(int levels) {
  json::Value v = 0;
  for (int i = 0; i < levels; ++i) v = json::Value::array({v});
  return v;
}

TEST_F(SettingsStoreTest, AChangeTheReaderCouldNotLoadIsRefusedAndKeepsTheFile) {
  SettingsStore store(root_);
  ASSERT_TRUE(store.modify([](Settings& s) { s.media_folders["movie"] = "/media/Movies"; }));
  // The filler's length that makes the file exactly as large as the reader
  // takes (one byte more is tried: a file of the limit itself would cost
  // seconds to write and read back under the sanitizers).
  Settings base = *load_settings(root_);
  base.extra["filler"] = "";
  // What is left of the limit once everything but the filler's text is counted. If the file with
  // an empty filler took 700 bytes, this would be 16777216 - 700 = 16776516, and one more 'x'
  // would give 16777217.
  const std::size_t at_limit = kMaxSettingsBytes - serialize_settings(base)->size();

  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string refusal;  // empty: written
  };
  const std::vector<Case> cases = {
      {"one byte over", [&](Settings& s) { s.extra["filler"] = std::string(at_limit + 1, 'x'); },
       "settings would exceed 16777216 bytes"},
      // The top-level object and tab_ui_state are two levels.
      {"exactly the depth limit", [](Settings& s) { s.tab_ui_state["movie"] = nested(126); }, ""},
      {"one level deeper", [](Settings& s) { s.tab_ui_state["movie"] = nested(127); },
       "settings would exceed a nesting depth of 128"},
  };
  for (const Case& c : cases) {
    const std::string before = read(root_ / "settings.json");
    auto changed = store.modify([&](Settings& s) {
      // The cases share one file, so what an accepted case saved is cleared first; otherwise it
      // would add to the next case's size and entry count.
      s.extra.clear();
      s.tab_ui_state.clear();
      c.change(s);
    });
    // Loaded after refusals too: a file the reader refuses would make every later modify fail at
    // its load.
    auto loaded = load_settings(root_);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().chain();
    EXPECT_EQ(loaded->media_folders.at("movie"), "/media/Movies") << c.name;
    if (c.refusal.empty()) {
      ASSERT_TRUE(changed) << c.name << ": " << changed.error().chain();
      EXPECT_EQ(loaded->extra.size() + loaded->tab_ui_state.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(changed) << c.name;
      EXPECT_EQ(changed.error().message(), c.refusal);
      EXPECT_EQ(read(root_ / "settings.json"), before) << c.name;
      EXPECT_EQ(quillery::testing::dir_names(root_.string()),
                std::vector<std::string>{"settings.json"})
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quillery::settings
