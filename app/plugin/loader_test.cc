/*
 * Runs the loader against real child processes: each test builds plugin folders in a temporary
 * data directory, with a link to a sample plugin as the binary. Command-line arguments or a
 * `describe.json` in the folder steer how that plugin behaves. The tests then compare the loader's
 * results, failure texts and captured log lines, and read the files the plugin leaves in its
 * folder. The fixture gives each test its own data directory and an emptied log.
 */
#include "app/plugin/loader.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_log/captured_log.h"
#include "tests/timing/deadline.h"

namespace quillery::plugin::loader {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;

using quillery::testing::CapturedLog;
using quillery::testing::eventually;
using quillery::testing::scaled;

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a file that is already there. The stream is a temporary, so it is flushed and closed by
// the end of the statement, and a plugin started next sees the whole text.
void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Loader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to the pipe of a child that has exited raises SIGPIPE, which would end the whole
    // test process. Ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    CapturedLog::get();
  }
  void SetUp() override {
    // Drops lines left by an earlier test, since the tests compare the complete list of lines.
    CapturedLog::get().take(kLogTarget);
    store_ = std::make_shared<settings::SettingsStore>(data_);
    options_.describe_timeout = scaled(20s);
    options_.connection.exit_grace = 300ms;
  }

  // A plugin folder under plugins/ running the sample plugin.
  stdfs::path install(const std::string& folder, const std::string& id,
                      std::vector<std::string> args = {}) {
    // Each folder gets its own `run` link, so a test can remove or replace the binary without
    // touching the shared sample plugin. The provider id is derived from the plugin id (`alpha`
    // gives `alpha_p`) and must match the media kind's default provider. Installing twice into one
    // folder throws, because the link already exists.
    const stdfs::path dir = data_ / "plugins" / folder;
    stdfs::create_directories(dir);
    stdfs::create_symlink(SAMPLE_PLUGIN_PATH, dir / "run");
    json::Value manifest = {
        {"schema_version", 1},
        {"id", id},
        {"version", "1.0"},
        {"display_name", "Sample"},
        {"binary", "run"},
        {"args", args},
        {"media_kinds",
         {{{"id", "sample_kind"}, {"display_name", "Sample"}, {"default_provider_id", id + "_p"}}}},
        {"providers",
         {{{"id", id + "_p"}, {"display_name", "P"}, {"supported_kinds", {"sample_kind"}}}}},
    };
    write_text(dir / "manifest.json", manifest.dump());
    return dir;
  }

  // The plugin writes this file itself, some time after it was started, hence the wait. Usable
  // only for a plugin that lives long enough to write it.
  static int recorded_pid(const stdfs::path& dir) {
    EXPECT_TRUE(eventually([&] { return stdfs::exists(dir / "sample_plugin.pid"); }))
        << "the plugin in " << dir << " never recorded its pid";
    return std::stoi(read_text(dir / "sample_plugin.pid"));
  }

  // Whether no process works in `dir` (the loader starts each plugin in its
  // folder); unlike the recorded pid, this holds also for a plugin stopped
  // before it could record anything.
  static bool nothing_runs_in(const stdfs::path& dir) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Process folders in /proc have purely numeric names; the rest is skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      // A process that has just ended, or whose link may not be read, yields an empty path, which
      // does not match. The kernel reports the resolved folder, so `dir` must be absolute and free
      // of links.
      if (stdfs::read_symlink(entry.path() / "cwd", link_ec) == dir) return false;
    }
    return true;
  }

  // A plugin that does load is dropped on return, which stops its child, so the same folder can be
  // tried again with another `describe.json`.
  std::string failure_of(const stdfs::path& dir) {
    auto loaded = load_one(dir, store_, options_);
    return loaded ? "(loaded)" : loaded.error();
  }

  quillery::testing::ScopedTempDir tmp_{"quillery-loader"};
  // Initialised from `tmp_`, so it must be declared after it.
  stdfs::path data_ = tmp_.dir();
  std::shared_ptr<settings::SettingsStore> store_;
  LoaderOptions options_;
};

TEST_F(Loader, AMissingOrUnreadablePluginsFolderLoadsNothing) {
  EXPECT_TRUE(init(data_, store_, options_).empty());
  EXPECT_THAT(CapturedLog::get().take(kLogTarget),
              ::testing::ElementsAre(
                  fmt::format("INFO plugin directory \"{}\" not present; nothing to load",
                              (data_ / "plugins").string())));
  // A file in place of the folder exists, so it passes the presence test and fails only when it is
  // opened for listing.
  write_text(data_ / "plugins", "not a folder");
  EXPECT_TRUE(init(data_, store_, options_).empty());
  EXPECT_THAT(
      CapturedLog::get().take(kLogTarget),
      ::testing::ElementsAre(fmt::format("WARN failed to read plugin dir \"{}\": Not a directory",
                                         (data_ / "plugins").string())));
}

TEST_F(Loader, LoadsEachFolderInTurnAndLeavesOutTheOnesThatFail) {
  install("a", "alpha");
  const stdfs::path bad = install("b", "beta");
  stdfs::remove(bad / "run");
  // A folder named `run` can be queried without error, so this reaches the file type check and not
  // the error branch for a missing binary.
  stdfs::create_directory(bad / "run");
  install("c", "alpha");  // the same id loads here too
  write_text(data_ / "plugins" / "loose.txt", "x");
  // A link in plugins/ to a plugin folder kept elsewhere.
  const stdfs::path real = data_ / "elsewhere" / "real";
  stdfs::create_directories(real.parent_path());
  // The folder is installed under plugins/ and then moved out, so that the link made next can take
  // its old place.
  stdfs::rename(install("d", "delta"), real);
  stdfs::create_directory_symlink(real, data_ / "plugins" / "d");
  // What a replacing install keeps aside is not a plugin.
  install(".uninstall-backup-alpha-1-2", "alpha");
  install(".install-staging-1-2", "gamma");

  auto loaded = init(data_, store_, options_);
  std::vector<std::string> ids;
  for (const auto& plugin : loaded) ids.push_back(plugin.entry.manifest.id);
  // The order of a directory listing is unspecified, so the ids are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "alpha", "delta"}));
  const auto lines = CapturedLog::get().take(kLogTarget);
  // The single line also proves that the loose file and the hidden folders are passed over
  // silently.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], fmt::format("WARN plugin \"{}\" failed to load: declared binary {} is not a "
                                  "regular file",
                                  bad.string(), (bad / "run").string()));
  for (const auto& plugin : loaded) {
    // Holds for `d` as well: the entry keeps the path of the link in plugins/, not that of its
    // target.
    EXPECT_EQ(plugin.entry.directory.parent_path(), data_ / "plugins");
    ASSERT_TRUE(plugin.entry.slot->current());
  }
}

TEST_F(Loader, FailureTextsOfEachStep) {
  const stdfs::path none = data_ / "plugins" / "none";
  stdfs::create_directories(none);
  EXPECT_THAT(failure_of(none), HasSubstr("read " + (none / "manifest.json").string() + ": "));

  const stdfs::path invalid = install("invalid", "inv");
  // Valid JSON that lacks the other manifest fields, so reading succeeds and parsing fails.
  write_text(invalid / "manifest.json", R"({"schema_version": 1})");
  EXPECT_THAT(failure_of(invalid),
              HasSubstr("parse " + (invalid / "manifest.json").string() + ": "));

  const stdfs::path missing = install("missing", "miss");
  // Removes the link itself, so the status query reports a missing file.
  stdfs::remove(missing / "run");
  EXPECT_EQ(failure_of(missing),
            "declared binary " + (missing / "run").string() + ": No such file or directory");

  const stdfs::path not_runnable = install("text", "text");
  stdfs::remove(not_runnable / "run");
  write_text(not_runnable / "run", "plain text");
  // Without the execute bit the file still passes the regular file check; the refusal comes only
  // when the child is started.
  stdfs::permissions(not_runnable / "run", stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(failure_of(not_runnable), "spawn: plugin spawn failed: " +
                                          (not_runnable / "run").string() + ": Permission denied");
}

TEST_F(Loader, TheDescribeHandshakeDecides) {
  const stdfs::path two = install("two", "two", {"--describe-schema=2"});
  EXPECT_EQ(failure_of(two), "schema_version mismatch: plugin reports 2, host supports 1");
  // The child did start and answer here, so its recorded pid can be used to see that the failed
  // load stopped it.
  EXPECT_TRUE(connection::wait_until_gone(recorded_pid(two), scaled(20s)));

  const stdfs::path exits = install("exits", "exits", {"--exit-at-once=1"});
  // Two texts are right because the exit races with the request: it may come back as an error
  // reply to the pending call, or as a closed connection.
  EXPECT_THAT(failure_of(exits),
              AnyOf("describe rejected: code -32000 message plugin connection crashed: "
                    "ChildExitedNonZero(Some(1))",
                    "describe send failed: plugin connection closed before response arrived"));

  // A plugin that never answers: the time-out is short only to keep the
  // case quick, and the generous one is back for the plugins that answer.
  options_.describe_timeout = 200ms;
  const stdfs::path silent = install("silent", "silent", {"--never-answer"});
  // A time-out is a failure of the call itself, not a reply, hence `send failed` and not
  // `rejected`.
  EXPECT_EQ(failure_of(silent), "describe send failed: plugin did not respond within 200ms");
  // Stopped with the failure, even when it was stopped before it got going.
  EXPECT_TRUE(eventually([&] { return nothing_runs_in(silent); }, scaled(20s)));
  options_.describe_timeout = scaled(20s);

  const stdfs::path malformed = install("malformed", "malformed");
  // The version is a string instead of a number, so the reply fails while being parsed and the
  // version comparison is not reached.
  write_text(malformed / "describe.json", R"({"schema_version": "1"})");
  EXPECT_EQ(failure_of(malformed),
            "describe reply parse: invalid type: string \"1\", expected u32");

  const stdfs::path minimal = install("minimal", "minimal");
  // Shows that id, display_name and kinds may be left out of the reply.
  write_text(minimal / "describe.json", R"({"schema_version": 1})");
  EXPECT_EQ(failure_of(minimal), "(loaded)");
  // The reply's array form: its fields in order.
  write_text(minimal / "describe.json", R"([1, "minimal", "Minimal", ["sample_kind"]])");
  EXPECT_EQ(failure_of(minimal), "(loaded)");
}

// A failure quoting the plugin's own text stays within the log's clip.
TEST_F(Loader, FailureTextsOfPluginTextAreClipped) {
  // 300 << 10 is 307200 bytes. Two media kinds share this id below, so the load fails with a text
  // that quotes it.
  const std::string huge(300u << 10, 'k');
  const stdfs::path twice = install("twice", "twice");
  json::Value manifest = json::parse(read_text(twice / "manifest.json")).value();
  manifest["media_kinds"] = {{{"id", huge}, {"display_name", "A"}, {"default_provider_id", "twice_p"}},
                             {{"id", huge}, {"display_name", "B"}, {"default_provider_id", "twice_p"}}};
  write_text(twice / "manifest.json", manifest.dump());

  const stdfs::path wordy = install("wordy", "wordy");
  // 8 << 20 is 8388608 characters where a number is expected. This covers the other source of long
  // text, the describe reply, where the first plugin covers the manifest.
  write_text(wordy / "describe.json",
             json::Value({{"schema_version", std::string(8u << 20, 'k')}}).dump());

  for (const stdfs::path& dir : {twice, wordy}) {
    const std::string failure = failure_of(dir);
    EXPECT_LE(failure.size(), connection::kPluginLogTextLimit + 64) << failure.substr(0, 200);
    // The ellipsis shows that the text really was cut; a short failure with some other cause would
    // pass the size check alone.
    EXPECT_THAT(failure, ::testing::HasSubstr("\u2026"));
  }
}

TEST_F(Loader, ThePluginSeesTheProxySettingAndNoApiKey) {
  ::setenv("TMDB_API_KEY", "tmdb-secret", 1);
  ::setenv("OMDB_API_KEY", "omdb-secret", 1);
  ::setenv("QUILLERY_LOADER_TEST_KEPT", "yes", 1);
  // Written after the fixture made the store, which works because the proxy setting is read from
  // the file at load time.
  write_text(data_ / "settings.json",
             R"({"network_proxy": {"mode": "custom", "url": "http://127.0.0.1:3128"}})");
  const stdfs::path dir = install("p", "proxied");
  auto loaded = load_one(dir, store_, options_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Read without waiting, so the sample plugin must have written it before it answered the
  // describe request.
  json::Value env = json::parse(read_text(dir / "sample_plugin.env.json")).value();
  EXPECT_EQ(env["QUILLERY_NETWORK_PROXY_MODE"], "custom");
  EXPECT_EQ(env["QUILLERY_NETWORK_PROXY_URL"], "http://127.0.0.1:3128");
  // An ordinary variable of the host is passed on, so the two missing keys below are held back on
  // purpose and not lost with an emptied environment.
  EXPECT_EQ(env["QUILLERY_LOADER_TEST_KEPT"], "yes");
  EXPECT_FALSE(env.contains("TMDB_API_KEY"));
  EXPECT_FALSE(env.contains("OMDB_API_KEY"));
  EXPECT_EQ(read_text(dir / "sample_plugin.cwd"), dir.string());
  ::unsetenv("TMDB_API_KEY");
  ::unsetenv("OMDB_API_KEY");

  stdfs::remove(data_ / "settings.json");
  auto pairs = plugin_network_proxy_env(*store_);
  ASSERT_TRUE(pairs.has_value());
  // With no settings file the mode is `system`, and no URL entry is added, not even an empty one.
  EXPECT_EQ(*pairs, (connection::EnvPairs{{"QUILLERY_NETWORK_PROXY_MODE", "system"}}));
  write_text(data_ / "settings.json", "{broken");
  // Broken settings are an error, unlike absent ones, so a load would stop here before a child is
  // started.
  auto broken = plugin_network_proxy_env(*store_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), HasSubstr("read network proxy settings: "));
  // A hand-edited proxy the host's clients would refuse is not handed on.
  write_text(data_ / "settings.json",
             R"({"network_proxy": {"mode": "custom", "url": "ftp://127.0.0.1:21"}})");
  auto refused = plugin_network_proxy_env(*store_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "read network proxy settings: unsupported proxy scheme `ftp`; use http, https, "
            "socks5, or socks5h");
}

}  // namespace
}  // namespace quillery::plugin::loader
