/*
 * Checks the settings file from both sides: the exact text a save writes and the record a load
 * returns, then the error phrases and what remains on disk when a step fails. A filled record and
 * its golden text are the fixed points for the round trip. Most tests work in a data folder that
 * the fixture names but does not create, so a test that needs a file there writes it first. Disk
 * failures are injected through a scoped fault that ends with its block.
 */
#include "app/core/settings/settings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fault_campaign/fault_campaign.h"

#include "base/fs/fs.h"

namespace quillery::settings {
namespace {

namespace stdfs = std::filesystem;

// A fresh folder per test, removed afterwards.
class SettingsFileTest : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_ / "settings.json"; }
  // The save temporaries in the folder (none once a save has ended).
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    // With position 0, rfind can match only at the start, so this is a prefix test.
    // "settings.json" and "settings.json.tmp" do not count, as both lack the final dash.
    for (const std::string& name : quillery::testing::dir_names(dir_.string()))
      if (name.rfind(kSettingsTempPrefix, 0) == 0) out.push_back(name);
    return out;
  }

  // Creates missing parents and replaces an existing file. Binary mode keeps the bytes as given,
  // so the line and column numbers expected from the parser hold.
  void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  quillery::testing::ScopedTempDir tmp_{"quillery-settings"};
  stdfs::path root_{tmp_.dir()};
  // Only a path: the folder does not exist until a test or a save creates it. The three members
  // depend on each other in this order, so they cannot be rearranged.
  stdfs::path dir_{root_ / "data"};
};

// A record built to exercise the writer. Map entries are added out of key order (tv_episode before
// movie, zzz_unknown before aaa_unknown) so that the golden text proves the sorting, and some
// optionals stay empty so that null appears. A change here needs the same change in kFullGolden.
Settings full_record() {
  Settings s;
  s.fast_undo_paths = {"/media/fast", "/media/fast 2"};
  s.media_folders = {{"tv_episode", "/media/TV Shows"}, {"movie", "/media/Movies"}};
  s.media_kind_default_providers = {{"movie", "omdb"}};
  s.plugin_settings["com.example.anime"] =
      json::Value::parse(R"({"token": 3, "default_provider_id_by_kind": {"anime": "anidb"}})");
  s.tab_ui_state["movie"] = json::Value::parse(R"({"sort": ["title", "year"], "filter": "all"})");
  s.app_default_profile_id = "jellyfin";
  s.output_profile_path_overrides["plex-first"] = {"{title}", "{show}/{episode}", {}};
  s.plugin_kind_filename_templates["anime"] = {"{title}", ""};
  s.skip_apply_confirm = true;
  s.omdb_api_key = "legacy-key";
  s.network_proxy = network::NetworkProxySettings::custom("socks5h://127.0.0.1:1080");
  s.ui_language = "zh-Hant";
  s.anonymous_install_id = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  // The preview mixes a quote, a newline, a control byte and a two-byte UTF-8 character. The
  // golden text expects the first three escaped and the last one written as raw bytes.
  s.feedback_history.push_back(
      {"T-1", 1700000000, "Crash when \"applying\"\n\x1f\xc3\xa9", std::nullopt});
  // The counterpart of the first entry: a time before 1970, an empty preview and a category that
  // is set.
  s.feedback_history.push_back({"T-2", -5, "", "bug"});
  s.extra["zzz_unknown"] = json::Value::parse(R"({"b": 1, "a": 2})");
  s.extra["aaa_unknown"] = 1;
  return s;
}

constexpr const char* kFullGolden = R"({
  "fast_undo_paths": [
    "/media/fast",
    "/media/fast 2"
  ],
  "media_folders": {
    "movie": "/media/Movies",
    "tv_episode": "/media/TV Shows"
  },
  "media_kind_default_providers": {
    "movie": "omdb"
  },
  "plugin_settings": {
    "com.example.anime": {
      "default_provider_id_by_kind": {
        "anime": "anidb"
      },
      "token": 3
    }
  },
  "tab_ui_state": {
    "movie": {
      "filter": "all",
      "sort": [
        "title",
        "year"
      ]
    }
  },
  "app_default_profile_id": "jellyfin",
  "custom_profile": null,
  "output_profile_path_overrides": {
    "plex-first": {
      "movie_video": "{title}",
      "tv_episode_video": "{show}/{episode}",
      "plugin_kind_overrides": {}
    }
  },
  "plugin_kind_filename_templates": {
    "anime": {
      "folder_template": "{title}",
      "basename_template": ""
    }
  },
  "skip_apply_confirm": true,
  "tmdb_api_key": null,
  "omdb_api_key": "legacy-key",
  "tmdb_api_base": null,
  "network_proxy": {
    "mode": "custom",
    "url": "socks5h://127.0.0.1:1080"
  },
  "tmdb_language": null,
  "tmdb_region": null,
  "ui_language": "zh-Hant",
  "anonymous_install_id": "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f",
  "feedback_history": [
    {
      "ticket_id": "T-1",
      "submitted_at": 1700000000,
      "description_preview": "Crash when \"applying\"\n\u001f)"
                                    "\xc3\xa9"
                                    R"(",
      "category": null
    },
    {
      "ticket_id": "T-2",
      "submitted_at": -5,
      "description_preview": "",
      "category": "bug"
    }
  ],
  "aaa_unknown": 1,
  "zzz_unknown": {
    "a": 2,
    "b": 1
  }
})";

// Shows that a default record still lists every declared key: empty containers stay on one line,
// empty optionals are null, and the proxy has a mode but no url.
constexpr const char* kDefaultGolden = R"({
  "fast_undo_paths": [],
  "media_folders": {},
  "media_kind_default_providers": {},
  "plugin_settings": {},
  "tab_ui_state": {},
  "app_default_profile_id": null,
  "custom_profile": null,
  "output_profile_path_overrides": {},
  "plugin_kind_filename_templates": {},
  "skip_apply_confirm": false,
  "tmdb_api_key": null,
  "omdb_api_key": null,
  "tmdb_api_base": null,
  "network_proxy": {
    "mode": "system"
  },
  "tmdb_language": null,
  "tmdb_region": null,
  "ui_language": null,
  "anonymous_install_id": null,
  "feedback_history": []
})";

TEST_F(SettingsFileTest, GoldenFileIsWrittenByteExactAndReadsBack) {
  const Settings record = full_record();
  ASSERT_TRUE(save_settings(dir_, record));
  EXPECT_EQ(read(file()), kFullGolden);
  EXPECT_TRUE(temporaries().empty());

  auto loaded = load_settings(dir_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, record);
  // Saving what was just loaded must give the same bytes, so that repeated load and save cycles do
  // not make the file drift.
  ASSERT_TRUE(save_settings(dir_, *loaded));
  EXPECT_EQ(read(file()), kFullGolden);

  EXPECT_EQ(*serialize_settings(Settings{}), kDefaultGolden);
}

TEST_F(SettingsFileTest, SavedFileIsPrivate) {
  ASSERT_TRUE(save_settings(dir_, full_record()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600. The
  // temporary's mode is what counts, since the rename puts that very file in place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, MissingFileIsTheDefaultRecordAndCreatesNothing) {
  auto loaded = load_settings(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Settings{});
  // The load must not leave a folder behind. This also makes the save below the one that creates
  // it, so the mode checked afterwards is the one the save chose.
  EXPECT_FALSE(stdfs::exists(dir_));
  // The first save creates the folder, private to the user.
  ASSERT_TRUE(save_settings(dir_, *loaded));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsFileTest, UndeclaredKeysAreCarriedThroughAfterDeclaredOnes) {
  // The undeclared keys are unsorted at both levels, stand on either side of a declared one, and
  // one is repeated, so order, position and the last-value rule are all tested by one input.
  write(file(), R"({"zeta": {"b": [1, {"d": 1, "c": 2}], "a": null}, "skip_apply_confirm": true,
                   "alpha": "x", "alpha": "last"})");
  auto loaded = load_settings(dir_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->extra.at("alpha"), "last");
  // Several rounds, because a key that was duplicated or moved on each save might not show after
  // the first.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(save_settings(dir_, *loaded));
    loaded = load_settings(dir_);
    ASSERT_TRUE(loaded);
  }
  const std::string text = read(file());
  const std::string tail = R"(  "feedback_history": [],
  "alpha": "last",
  "zeta": {
    "a": null,
    "b": [
      1,
      {
        "c": 2,
        "d": 1
      }
    ]
  }
})";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap around
  // and substr would throw instead of the test failing cleanly.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_TRUE(loaded->skip_apply_confirm);
}

TEST_F(SettingsFileTest, ParseRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* root;  // the reader's message when not ok
  };
  // The columns count from 1 and name the last character consumed. In {"skip_apply_confirm": null}
  // the null fills columns 24 to 27, so 27 is reported; a duplicate field is reported at the
  // closing quote of its second key, and a missing field at the closing brace of its object. A
  // repeated proxy url is refused under mode "custom" but accepted under "none".
  const Case cases[] = {
      {"", false, "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", false, "EOF while parsing a value at line 2 column 2"},
      {"[]", false, "invalid type: sequence, expected struct Settings at line 1 column 0"},
      {R"("settings")", false,
       "invalid type: string \"settings\", expected struct Settings at line 1 column 10"},
      {R"({} x)", false, "trailing characters at line 1 column 4"},
      {R"({"network_proxy": null})", false,
       "invalid type: null, expected internally tagged enum NetworkProxySettings at line 1 column "
       "22"},
      {R"({"skip_apply_confirm": null})", false,
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"fast_undo_paths": null})", false,
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"media_folders": {"movie": 3}})", false,
       "invalid type: integer `3`, expected a string at line 1 column 29"},
      {R"({"network_proxy": {"mode": "custom"}})", false,
       "missing field `url` at line 1 column 36"},
      {R"({"feedback_history": [{"ticket_id": "t", "submitted_at": 1.5, "description_preview": ""}]})",
       false, "invalid type: floating point `1.5`, expected i64 at line 1 column 60"},
      {R"({"feedback_history": [{"ticket_id": "t", "submitted_at": 1}]})", false,
       "missing field `description_preview` at line 1 column 59"},
      {R"({"plugin_kind_filename_templates": {"k": {"folder_template": null}}})", false,
       "invalid type: null, expected a string at line 1 column 65"},
      {R"({"custom_profile": "plex"})", false,
       "invalid type: string \"plex\", expected struct Profile at line 1 column 25"},
      {"{\n  \"skip_apply_confirm\": true,\n  \"skip_apply_confirm\": false\n}", false,
       "duplicate field `skip_apply_confirm` at line 3 column 22"},
      {R"({"feedback_history": [{"ticket_id": "a", "ticket_id": "b", "submitted_at": 1, "description_preview": ""}]})",
       false, "duplicate field `ticket_id` at line 1 column 52"},
      {R"({"network_proxy": {"mode": "none", "mode": "none"}})", false,
       "duplicate field `mode` at line 1 column 41"},
      {R"({"network_proxy": {"url": "http://a:1", "mode": "custom", "url": "http://b:1"}})", false,
       "duplicate field `url` at line 1 column 63"},
      {R"({"plugin_kind_filename_templates": {"k": {"folder_template": "a", "folder_template": "b"}}})",
       false, "duplicate field `folder_template` at line 1 column 83"},
      // Repeats inside maps, free values and undeclared keys keep the last value.
      {R"({"network_proxy": {"mode": "none", "url": "a", "url": "b"}})", true, ""},
      {R"({"media_folders": {"movie": "/a", "movie": "/b"}, "x": 1, "x": 2})", true, ""},
      {R"({"plugin_settings": {"p": {"k": 1, "k": 2}}})", true, ""},
      {R"({"custom_profile": null, "ui_language": null, "tmdb_api_base": "api.tmdb.example"})",
       true, ""},
      {R"({"network_proxy": {"mode": "none", "url": "http://x:1"}})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(file(), c.text);
    auto loaded = load_settings(dir_);
    if (c.ok) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(loaded) << loaded.error().chain();
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "parse settings.json") << loaded.error().chain();
    // The outer message is the same for each refusal; the position and the cause are in the root.
    EXPECT_EQ(loaded.error().root(), c.root);
  }

  // The table only shows that repeats are accepted; here the values are checked: the last one
  // wins, and a null optional reads as unset.
  write(
      file(),
      R"({"media_folders": {"movie": "/a", "movie": "/b"}, "x": 1, "x": 2, "ui_language": null})");
  auto loaded = load_settings(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->media_folders.at("movie"), "/b");
  EXPECT_EQ(loaded->extra.at("x"), 2);
  EXPECT_FALSE(loaded->ui_language.has_value());
}

TEST_F(SettingsFileTest, LoadFailurePhrases) {
  // A directory where the file should be.
  stdfs::create_directories(file());
  auto as_dir = load_settings(dir_);
  ASSERT_FALSE(as_dir);
  EXPECT_EQ(as_dir.error().message(), "read settings.json");

  // A file where the folder should be.
  write(root_ / "plain-file", "x");
  // The path runs through a regular file, which is a different error from a missing file, so the
  // default record must not be returned.
  auto under_file = load_settings(root_ / "plain-file");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "read settings.json");
}

TEST_F(SettingsFileTest, SaveFailurePhrasesLeaveTheFileAsItWas) {
  // Written by hand on one line, unlike the writer's indented form, so even a rewrite of the same
  // settings would show in the byte comparison.
  const std::string before = R"({"ui_language": "zh-Hans"})";
  Settings changed;
  changed.skip_apply_confirm = true;

  {  // A file where the folder should be.
    write(root_ / "plain-file", "x");
    auto saved = save_settings(root_ / "plain-file" / "data", changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "create app data dir for settings");
  }
  // Every step on disk that can fail, through the seam: each reports its
  // phrase, no temporary remains, and the old file is intact byte for byte
  // (the folder flush comes after the rename: the new file is then in place).
  struct FaultRow {
    // `nth` counts calls of that operation from 1. A save flushes twice, first the temporary and
    // then the folder, so Fsync 1 fails before the rename and Fsync 2 after it.
    fs::Op op;
    int nth;
    int err;
    const char* phrase;
    bool old_file_kept;
  };
  const FaultRow rows[] = {
      {fs::Op::Open, 1, EACCES, "create settings tmp file", true},
      {fs::Op::Write, 1, ENOSPC, "write settings tmp", true},
      {fs::Op::Fsync, 1, EIO, "write settings tmp", true},
      {fs::Op::Close, 1, EIO, "write settings tmp", true},
      {fs::Op::Rename, 1, EIO, "commit settings.json", true},
      {fs::Op::Fsync, 2, EIO, "commit settings.json", false},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(row.op) << " #" << row.nth);
    // Put back on every pass, since the last row leaves the new content in place.
    write(file(), before);
    fs::ScopedSyscallFault fault(row.op, row.err, row.nth);
    auto saved = save_settings(dir_, changed);
    ASSERT_FALSE(saved);
    // Proves that the injected fault was hit, and only once, so the error below does not stem from
    // something else on the way.
    EXPECT_EQ(fault.calls_failed(), 1);
    EXPECT_EQ(saved.error().message(), row.phrase) << saved.error().chain();
    EXPECT_TRUE(temporaries().empty());
    if (row.old_file_kept) {
      EXPECT_EQ(read(file()), before);
    } else {
      EXPECT_EQ(read(file()), *serialize_settings(changed));
    }
  }
  write(file(), before);
  {  // A directory where the file should be: the rename cannot replace it.
    stdfs::remove(file());
    // The child makes the directory non-empty and lets the test see that the failed save did not
    // clear it away.
    stdfs::create_directories(file() / "child");
    auto saved = save_settings(dir_, changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "commit settings.json");
    EXPECT_TRUE(stdfs::is_directory(file() / "child"));
    stdfs::remove_all(file());
  }
  {  // A path that is not UTF-8: nothing on disk is touched.
    // Serializing comes before any folder is created, so a refused record must leave this path
    // missing.
    const stdfs::path fresh = root_ / "fresh";
    Settings bad;
    bad.media_folders["movie"] = std::string("/media/\xff\xfe");
    auto saved = save_settings(fresh, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "serialize settings.json");
    EXPECT_FALSE(stdfs::exists(fresh));
    Settings bad_undo;
    // 0xC3 opens a two-byte sequence, and here the second byte is missing: a truncated character
    // is refused just like the invalid bytes above.
    bad_undo.fast_undo_paths = {std::string("/\xc3")};
    EXPECT_EQ(save_settings(fresh, bad_undo).error().message(), "serialize settings.json");
  }
}

// Each save writes a temporary of its own, so two instances saving at once
// never remove or rename each other's: another running process's temporary
// is left alone, and so is a name that happens to be taken; one left by a
// process that is gone is removed. Missing parents are created.
TEST_F(SettingsFileTest, SavesUseFreshTemporariesAndSweepOnlyDeadOnes) {
  const stdfs::path nested = root_ / "a" / "b" / "data";
  const pid_t gone = ::fork();
  // _exit ends the child at once, without running the exit handlers and buffered output it
  // inherited from the test program.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Waiting also reaps the child. Until then it would remain as a zombie whose process id still
  // exists, and its temporary could pass for that of a running process.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto temp_of = [&](pid_t pid, int n) {
    // Builds a name in the form fs::fresh_temp_name uses, with both numbers padded to ten digits:
    // process 1 and counter 4 give settings.json.tmp-0000000001-0000000004.
    return nested / fmt::format("{}{:010}-{:010}", kSettingsTempPrefix, pid, n);
  };
  write(temp_of(gone, 3), "half-written junk");
  write(temp_of(1, 4), "another instance, half-way");  // process 1 always runs
  // Without the dash and the numbers this is not a name the save gives its temporaries, so the
  // sweep must pass it by.
  write(nested / "settings.json.tmp", "an older version's");
  Settings s;
  s.ui_language = "zh-Hans";
  ASSERT_TRUE(save_settings(nested, s));
  EXPECT_FALSE(stdfs::exists(temp_of(gone, 3)));
  EXPECT_EQ(read(temp_of(1, 4)), "another instance, half-way");
  EXPECT_EQ(read(nested / "settings.json.tmp"), "an older version's");
  auto loaded = load_settings(nested);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ui_language, "zh-Hans");
  struct stat st {};
  ASSERT_EQ(::stat((nested / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every save picks a new name, whatever is planted under the one after.
  const std::string last = fs::fresh_temp_name(kSettingsTempPrefix);
  // The 11 characters skipped after the prefix are the ten digits of the process id and the dash.
  // A name ending in -0000000012 gives 12, so 13 is the counter expected next.
  const int next = std::stoi(last.substr(kSettingsTempPrefix.size() + 11)) + 1;
  // A non-empty directory under that name cannot be opened as a new file or simply unlinked, so
  // the save has to move on to another name and leave this one alone.
  stdfs::create_directories(temp_of(::getpid(), next) / "child");
  s.ui_language = "fr";
  ASSERT_TRUE(save_settings(nested, s));
  EXPECT_EQ(load_settings(nested)->ui_language, "fr");
  EXPECT_TRUE(stdfs::is_directory(temp_of(::getpid(), next) / "child"));
}

}  // namespace
}  // namespace quillery::settings
