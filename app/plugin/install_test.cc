/*
 * Checks the listing, manifest reading and crash recovery of plugins kept as folders, each with a
 * manifest.json, under a data directory. The fixture gives each test its own HeadlessApp and a
 * plugins path inside it; tests lay out folders, FIFOs, links and marker files there, then compare
 * returned rows, errors or the remaining layout. Warnings go to one process-wide captured log,
 * which the fixture empties before each of its tests, so exact log comparisons depend on that
 * drain. Later tests put stored settings and a command registry on top of the same folders, and
 * the recovery tests build folder names from process ids and time stamps.
 */
#include "app/plugin/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/core/settings/settings_store.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "tests/timing/deadline.h"

namespace quillery::plugin::install {
namespace {

namespace stdfs = std::filesystem;
using commands::testing::HeadlessApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every log record of the process, for the listing's warnings.
class CapturedLog : public log::Sink {
 public:
  // The sink is allocated once and never freed, because the logger keeps using it until the
  // process ends. The level is raised to Info only if this sink was accepted as the logger.
  static CapturedLog& get() {
    static CapturedLog* sink = [] {
      auto* s = new CapturedLog();
      if (log::set_logger(*s)) log::set_max_level(log::Level::Info);
      return s;
    }();
    return *sink;
  }
  bool enabled(log::Level, std::string_view) const override { return true; }
  // The "LEVEL target message" shape is what the expected warning strings below are written
  // against. The mutex is needed because listings may log from another thread, as in the FIFO
  // test.
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", log::level_name(r.level), r.target, r.message));
  }
  void flush() override {}
  // Swaps in an empty vector under the lock, so a second call returns only records logged since
  // the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A valid manifest for `id`; `extra` members are added to the root.
std::string manifest_text(const std::string& id, const std::string& display_name,
                          const json::Value& extra = json::Value::object()) {
  // The kind and provider ids are derived from `id` so that the cross references hold: "good"
  // yields kind "good_kind" and provider "good_a", and each names the other.
  json::Value m = {
      {"schema_version", 1},
      {"id", id},
      {"version", "1.0"},
      {"display_name", display_name},
      {"binary", "run"},
      {"media_kinds",
       {{{"id", id + "_kind"}, {"display_name", "Kind"}, {"default_provider_id", id + "_a"}}}},
      {"providers",
       {{{"id", id + "_a"}, {"display_name", "A"}, {"supported_kinds", {id + "_kind"}}}}},
  };
  // A root member in `extra` replaces the default one whole. Passing "providers" therefore drops
  // the generated provider, and "media_kinds" must then be passed to match.
  m.update(extra);
  return m.dump();
}

// Creates missing parent folders, so a test can name a manifest in a folder that does not exist
// yet. The temporary stream closes at the end of its statement, which puts the text on disk before
// the caller goes on.
void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class InstalledPlugins : public ::testing::Test {
 protected:
  // The log outlives each test, so records left by an earlier one would show up in this test's
  // warnings. Members are built before this body runs, so records from creating the app are
  // dropped too.
  InstalledPlugins() { CapturedLog::get().take(); }

  // The text is written unchecked, which lets tests plant invalid manifests. The result is the
  // plugin folder, not the manifest, since that is the path the warnings name.
  stdfs::path plugin(const std::string& folder, const std::string& text) {
    write_file(plugins_ / folder / "manifest.json", text);
    return plugins_ / folder;
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& row : list_installed(plugins_)) ids.push_back(row.plugin_id);
    return ids;
  }

  // Must be declared before plugins_, whose initializer reads the data directory from it.
  HeadlessApp app_;
  const stdfs::path plugins_ = app_.data_dir() / "plugins";
};

// The first call sees no plugins path at all, the second a plain file in its place. Both are
// ordinary empty results, so neither may log a warning.
TEST_F(InstalledPlugins, NoFolderOrNotAFolderListsNothing) {
  EXPECT_TRUE(list_installed(plugins_).empty());
  write_file(plugins_, "not a folder");
  EXPECT_TRUE(list_installed(plugins_).empty());
  EXPECT_TRUE(CapturedLog::get().take().empty());
}

TEST_F(InstalledPlugins, OnlyPluginFoldersWithValidManifestsAreListed) {
  plugin("good", manifest_text("good", "Good"));
  // This manifest and the next are valid, so only the dot-prefixed working names can keep the two
  // folders out of the list.
  plugin(".install-staging-x", manifest_text("staged", "Staged"));
  plugin(".uninstall-backup-old-1-2", manifest_text("old", "Old"));
  write_file(plugins_ / "plainfile", manifest_text("plain", "Plain"));
  // The link's target holds a valid manifest, so this entry is left out for being a symbolic link
  // and not for its contents.
  const stdfs::path outside = app_.data_dir() / "elsewhere";
  write_file(outside / "manifest.json", manifest_text("linked", "Linked"));
  stdfs::create_directory_symlink(outside, plugins_ / "linked");
  const stdfs::path broken =
      plugin("broken", manifest_text("broken", "Broken", {{"binary", "../x"}}));
  plugin("caf\xe9", manifest_text("latin1", "Latin-1 folder name"));  // not valid UTF-8
  const stdfs::path empty = plugins_ / "empty";
  stdfs::create_directories(empty);

  EXPECT_THAT(listed_ids(), ElementsAre("good"));
  const std::vector<std::string> warnings = CapturedLog::get().take();
  // Exactly two warnings are expected: a folder with a bad or missing manifest is reported, while
  // working folders, plain files, links and names that are not UTF-8 are passed over silently. The
  // match is unordered because directory iteration has no fixed order.
  EXPECT_THAT(warnings,
              ::testing::UnorderedElementsAre(
                  "WARN quillery_lib::plugin::install skip " + broken.string() +
                      " in installed list: parse manifest: invalid binary path `../x`: must be a "
                      "relative path with no `..` components",
                  "WARN quillery_lib::plugin::install skip " + empty.string() +
                      " in installed list: read manifest.json: open " +
                      (empty / "manifest.json").string() + ": No such file or directory"));
}

TEST_F(InstalledPlugins, AFifoOrAnOversizedManifestIsSkippedWithoutBlocking) {
  const stdfs::path fifo = plugins_ / "fifo";
  stdfs::create_directories(fifo);
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo((fifo / "manifest.json").c_str(), 0600), 0);
  std::string big = manifest_text("big", "Big");
  // Trailing spaces are legal JSON whitespace, so padding changes the size but not the parsed
  // manifest. `exact` is 1048576 bytes long and still reads; the copy with one more space is
  // 1048577 and is refused. The subtraction needs the unpadded text to be shorter than the cap.
  const std::string exact = big + std::string(kManifestByteCap - big.size(), ' ');
  plugin("big", exact + " ");
  plugin("exact", exact);
  // A manifest that is exactly at the cap still reads (its id is "big").
  auto listed = std::async(std::launch::async, [&] { return list_installed(plugins_); });
  // The listing is started with an explicit async policy because a deferred task would make this
  // wait return deferred, never ready.
  ASSERT_EQ(listed.wait_for(quillery::testing::scaled(std::chrono::seconds(20))), std::future_status::ready)
      << "listing blocked on the FIFO";
  const auto rows = listed.get();
  // The surviving row comes from folder "exact" although its manifest says "big": the listing does
  // not require the two to agree.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Big");
  EXPECT_THAT(CapturedLog::get().take(),
              ::testing::UnorderedElementsAre(
                  "WARN quillery_lib::plugin::install skip " + fifo.string() +
                      " in installed list: read manifest.json: " +
                      (fifo / "manifest.json").string() + " is not a regular file",
                  "WARN quillery_lib::plugin::install skip " + (plugins_ / "big").string() +
                      " in installed list: read manifest.json: read " +
                      (plugins_ / "big" / "manifest.json").string() +
                      ": file is larger than 1048576 bytes"));
}

TEST_F(InstalledPlugins, SortedByLowerCasedDisplayNameKeepingDirectoryOrderForTies) {
  plugin("p1", manifest_text("p1", "beta"));
  plugin("p2", manifest_text("p2", "Alpha"));
  plugin("p3", manifest_text("p3", "alpha"));
  plugin("p4", manifest_text("p4", "\u00c9b\u00e8ne"));  // "ébène": after "éa" once lower-cased
  plugin("p5", manifest_text("p5", "ALPHABET"));
  plugin("p6", manifest_text("p6", "\u00e9a"));
  // "Alpha" and "alpha" are equal once lower-cased, so their order must be the one in which the
  // directory yields them. That order is up to the file system, so it is read here instead of
  // being assumed.
  std::vector<std::string> directory_order;
  for (const auto& entry : stdfs::directory_iterator(plugins_)) {
    const std::string name = entry.path().filename().string();
    if (name == "p2" || name == "p3") directory_order.push_back(name);
  }
  const std::vector<InstalledPluginInfo> rows = list_installed(plugins_);
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.plugin_id);
  // The lower-cased keys run alpha, alpha, alphabet, beta, éa, ébène. Lower-casing ASCII alone
  // would leave the capital É as bytes C3 89, ahead of é as C3 A9, and put p4 before p6.
  EXPECT_THAT(ids, ElementsAre(directory_order[0], directory_order[1], "p5", "p1", "p6", "p4"));
}

TEST_F(InstalledPlugins, RowJson) {
  // Fills in the optional members, plus a description that rows must not carry. The template gives
  // only its basename part, to show what becomes of the absent folder part.
  plugin("anidb", manifest_text("anidb", "AniDB",
                                {{"settings_schema", {{"kind_settings", json::Value::object()}}},
                                 {"description", "not in the row"},
                                 {"providers",
                                  {{{"id", "anidb_a"},
                                    {"display_name", "A"},
                                    {"supported_kinds", {"anidb_kind"}},
                                    {"reachability_hosts", {"api.anidb.net"}}}}},
                                 {"media_kinds",
                                  {{{"id", "anidb_kind"},
                                    {"display_name", "Kind"},
                                    {"default_provider_id", "anidb_a"},
                                    {"filename_template", {{"basename_template", "{title}"}}}}}}}));
  plugin("plain", manifest_text("plain", "Plain"));
  const auto rows = list_installed(plugins_);
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the compact text pins the member order as well as the values. The folder template
  // that was not given comes out as an empty string.
  EXPECT_EQ(
      json::write_compact(to_json(rows[0])),
      R"({"plugin_id":"anidb","display_name":"AniDB","version":"1.0",)"
      R"("settings_schema":{"kind_settings":{}},)"
      R"("providers":[{"id":"anidb_a","display_name":"A","supported_kinds":["anidb_kind"],)"
      R"("reachability_hosts":["api.anidb.net"]}],)"
      R"("media_kinds":[{"id":"anidb_kind","display_name":"Kind","default_provider_id":"anidb_a",)"
      R"("filename_template":{"folder_template":"","basename_template":"{title}"}}]})");
  // Absent optional members are treated differently: settings_schema becomes null,
  // reachability_hosts an empty array, and filename_template is left out altogether.
  EXPECT_EQ(
      json::write_compact(to_json(rows[1])),
      R"({"plugin_id":"plain","display_name":"Plain","version":"1.0","settings_schema":null,)"
      R"("providers":[{"id":"plain_a","display_name":"A","supported_kinds":["plain_kind"],)"
      R"("reachability_hosts":[]}],)"
      R"("media_kinds":[{"id":"plain_kind","display_name":"Kind","default_provider_id":"plain_a"}]})");
}

TEST_F(InstalledPlugins, ReadInstalledManifest) {
  plugin("good", manifest_text("good", "Good"));
  plugin("invalid", manifest_text("invalid", "Invalid", {{"schema_version", 2}}));
  stdfs::create_directories(plugins_ / "nomanifest");
  // Makes a directory that is itself called manifest.json, so the path exists but is not a regular
  // file.
  stdfs::create_directories(plugins_ / "dirmanifest" / "manifest.json");
  stdfs::create_directories(plugins_ / "fifo");
  ASSERT_EQ(mkfifo((plugins_ / "fifo" / "manifest.json").c_str(), 0600), 0);
  plugin("huge", manifest_text("huge", "Huge") + std::string(kManifestByteCap, ' '));
  // A link in place of the manifest is followed.
  stdfs::create_directories(plugins_ / "linked");
  stdfs::create_symlink(plugins_ / "good" / "manifest.json", plugins_ / "linked" / "manifest.json");

  EXPECT_EQ(read_installed_manifest(plugins_, "good")->display_name, "Good");
  // The argument selects a folder, and the id returned is the one in the manifest that folder
  // leads to.
  EXPECT_EQ(read_installed_manifest(plugins_, "linked")->id, "good");
  struct Case {
    std::string id;
    InstallError error;
  };
  const std::string traversal = " would escape the install directory (path traversal refused)";
  // An id must be one plain folder name, so empty, dot and separator forms are refused as
  // traversal; the backslash counts even though POSIX allows it in names. An absent manifest, a
  // directory or a FIFO all mean "not installed", whereas a regular file that is present but
  // unusable keeps its own error: ManifestInvalid for the wrong schema version, Io for one over
  // the size cap.
  const std::vector<Case> cases = {
      {"", {InstallErrorKind::PathTraversal, "zip entry ``" + traversal}},
      {".", {InstallErrorKind::PathTraversal, "zip entry `.`" + traversal}},
      {"..", {InstallErrorKind::PathTraversal, "zip entry `..`" + traversal}},
      {"../good", {InstallErrorKind::PathTraversal, "zip entry `../good`" + traversal}},
      {"a\\b", {InstallErrorKind::PathTraversal, "zip entry `a\\b`" + traversal}},
      {"missing", {InstallErrorKind::NotInstalled, "plugin `missing` is not installed"}},
      {"nomanifest", {InstallErrorKind::NotInstalled, "plugin `nomanifest` is not installed"}},
      {"dirmanifest", {InstallErrorKind::NotInstalled, "plugin `dirmanifest` is not installed"}},
      {"fifo", {InstallErrorKind::NotInstalled, "plugin `fifo` is not installed"}},
      {"invalid",
       {InstallErrorKind::ManifestInvalid,
        "manifest validation failed: unsupported schema_version 2; host supports 1"}},
      {"huge",
       {InstallErrorKind::Io, "io error: read " + (plugins_ / "huge" / "manifest.json").string() +
                                  ": file is larger than 1048576 bytes"}},
  };
  for (const Case& c : cases) {
    auto read = read_installed_manifest(plugins_, c.id);
    // Must stop the test on failure, because error() may be read only when there is no value.
    ASSERT_FALSE(read) << c.id;
    EXPECT_EQ(read.error().kind, c.error.kind) << c.id;
    EXPECT_EQ(read.error().message, c.error.message) << c.id;
  }

  // A failing read is an input/output error, not a missing plugin.
  fs::ScopedSyscallFault fault(fs::Op::Read, EIO);
  // "good" was read successfully above, so the injected EIO is the only thing that can make this
  // call fail. The fault stays active until the test ends.
  auto failed = read_installed_manifest(plugins_, "good");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message,
      "io error: read " + (plugins_ / "good" / "manifest.json").string() + ": Input/output error");
}

TEST(ReadManifestFile, RefusesTextThatIsNotUtf8) {
  HeadlessApp app;
  const stdfs::path path = app.data_dir() / "manifest.json";
  // The byte FF never occurs in valid UTF-8. It sits inside a JSON string, and the failure is
  // reported as a read error, before any JSON parsing is involved.
  write_file(path, "{\"id\": \"\xff\"}");
  auto read = read_manifest_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "read " + path.string() + ": stream did not contain valid UTF-8");
}

// A plugin whose provider `one` serves kinds k and other, and `two` only k.
std::string two_provider_manifest(const std::string& id) {
  // Both lists are passed together, so the generated kind and provider disappear and every
  // reference stays within this set.
  return manifest_text(
      id, id,
      {{"media_kinds",
        {{{"id", "k"}, {"display_name", "K"}, {"default_provider_id", "one"}},
         {{"id", "other"}, {"display_name", "O"}, {"default_provider_id", "one"}}}},
       {"providers",
        {{{"id", "one"}, {"display_name", "One"}, {"supported_kinds", {"k", "other"}}},
         {{"id", "two"}, {"display_name", "Two"}, {"supported_kinds", {"k"}}}}}});
}

// A stored choice takes effect only if it is a non-blank string naming a provider of the same
// plugin that serves the kind. Anything else leaves the manifest's default without an error.
TEST_F(InstalledPlugins, StoredDefaultProviderChoices) {
  plugin("plug", two_provider_manifest("plug"));
  struct Case {
    std::string name;
    json::Value plugin_settings;
    std::string k_default;      // the default of kind k afterwards
    std::string other_default;  // and of kind other
  };
  // In the first case the tab, the space and the ideographic space U+3000 are trimmed, leaving
  // "two", which serves k; kind other has no entry and stays at "one". In the second, "two" exists
  // but does not serve other, so the choice is ignored.
  const std::vector<Case> cases = {
      {"trimmed choice",
       {{"plug", {{"default_provider_id_by_kind", {{"k", " \u3000two\t"}}}}}},
       "two",
       "one"},
      {"provider not serving the kind",
       {{"plug", {{"default_provider_id_by_kind", {{"other", "two"}}}}}},
       "one",
       "one"},
      {"provider of another plugin",
       {{"plug", {{"default_provider_id_by_kind", {{"k", "tmdb"}}}}}},
       "one",
       "one"},
      {"blank", {{"plug", {{"default_provider_id_by_kind", {{"k", "  "}}}}}}, "one", "one"},
      {"not a string", {{"plug", {{"default_provider_id_by_kind", {{"k", 2}}}}}}, "one", "one"},
      {"not an object", {{"plug", {{"default_provider_id_by_kind", "two"}}}}, "one", "one"},
      {"plugin entry not an object", {{"plug", "two"}}, "one", "one"},
      {"another plugin's entry",
       {{"other", {{"default_provider_id_by_kind", {{"k", "two"}}}}}},
       "one",
       "one"},
  };
  for (const Case& c : cases) {
    settings::Settings s;
    for (const auto& [key, value] : c.plugin_settings.items()) s.plugin_settings[key] = value;
    // The choices are written into the rows in place, so each case needs a fresh listing;
    // otherwise a "two" from the first case would still be there in the next.
    auto rows = list_installed(plugins_);
    apply_default_provider_choices(rows, s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].media_kinds[0].default_provider_id, c.k_default) << c.name;
    EXPECT_EQ(rows[0].media_kinds[1].default_provider_id, c.other_default) << c.name;
  }
}

class ListInstalledPluginsCommand : public InstalledPlugins {
 protected:
  // registry_ is a member and already constructed when this body runs, so the commands can be
  // registered straight into it.
  ListInstalledPluginsCommand() { register_installed_plugin_commands(registry_); }
  json::OrderedValue call(HeadlessApp& app) {
    return commands::testing::call_command(app, registry_, "list_installed_plugins");
  }
  commands::Registry registry_;
};

TEST_F(ListInstalledPluginsCommand, RepliesTheRowsWithStoredChoices) {
  // No plugins folder exists yet, and the reply is an empty array, not null or an error.
  EXPECT_EQ(call(app_), json::OrderedValue::array());
  plugin("plug", two_provider_manifest("plug"));
  // Without a settings store the manifest's defaults stand.
  EXPECT_EQ(call(app_)[0]["media_kinds"][0]["default_provider_id"], "one");

  // The store works on the same data directory as the app, so the settings.json overwritten
  // further down is the one it saved.
  auto store = std::make_shared<settings::SettingsStore>(app_.data_dir());
  app_.manage(store);
  ASSERT_TRUE(store->modify([](settings::Settings& s) {
    s.plugin_settings["plug"] = {{"default_provider_id_by_kind", {{"k", "two"}}}};
  }));
  const json::OrderedValue rows = call(app_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["plugin_id"], "plug");
  EXPECT_EQ(rows[0]["media_kinds"][0]["default_provider_id"], "two");
  EXPECT_EQ(rows[0]["media_kinds"][1]["default_provider_id"], "one");

  // Settings that cannot be read leave the defaults, and are not reported.
  write_file(app_.data_dir() / "settings.json", "{ not json");
  // The store accepted "two" a moment ago, so falling back to "one" shows that the command reads
  // the settings from disk on each call and not from what was last modified in memory.
  EXPECT_EQ(call(app_)[0]["media_kinds"][0]["default_provider_id"], "one");
}

// An unresolvable data directory is an error carrying the resolver's own reason, unlike a missing
// plugins folder, which gives an empty list.
TEST(ListInstalledPluginsWithoutDataDir, FailsWithTheResolverReason) {
  HeadlessApp app(commands::testing::UnavailableDataDir{"no home"});
  commands::Registry registry;
  register_installed_plugin_commands(registry);
  EXPECT_EQ(commands::testing::call_command(app, registry, "list_installed_plugins"),
            "error: app data dir unavailable: no home");
}

// ---------------------------------------------------------------------------
// Recovery of interrupted installs

// The id of a process that has ended (reaped), for entries of a dead install.
pid_t dead_pid() {
  const pid_t child = ::fork();
  // _exit skips exit handlers and the flushing of buffers copied from the parent, which would
  // otherwise run or print twice.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child remains as a zombie and its id still counts as
  // existing, so the wait is what makes the id dead.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::uint64_t now_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The plugins folder as names and the contents of each manifest.json.
std::vector<std::string> layout_of(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code overload a missing folder gives an empty walk instead of an exception.
  for (const auto& e : stdfs::recursive_directory_iterator(dir, ec)) {
    std::string line = stdfs::relative(e.path(), dir).string();
    if (e.path().filename() == "manifest.json") {
      std::ifstream in(e.path());
      // A manifest shows up as "demo/manifest.json=old", so comparing layouts also tells which
      // version of a plugin survived. Folders and marker files appear by path alone.
      line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out.push_back(line);
  }
  // The walk has no fixed order, so both this list and the expected one are sorted before they are
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(InstalledPlugins, RecoverySettlesWhatADeadInstallLeft) {
  // Working names end in a process id and a time stamp. Whether that process is still the one that
  // made the entry decides if recovery may touch it.
  const std::string dead = std::to_string(dead_pid());
  const std::string mine = std::to_string(::getpid());
  // A process that runs (init) and started before `now`, and a stamp from
  // before any process of this boot started (that id was reused since).
  const std::string now = std::to_string(now_nanos());
  const std::string running = "1-" + now;
  const std::string reused = "1-1000";
  // With id "demo" and stamp "42-100" this gives ".uninstall-backup-demo-42-100". An id may itself
  // contain dashes, so the process id and time have to be taken from the right.
  auto backup = [](std::string id, std::string stamp) {
    return ".uninstall-backup-" + id + "-" + stamp;
  };
  // A marker carries the same id and stamp as the backup it belongs to. It records that the backup
  // was made by a replacement, which is what allows the backup to be dropped once the new version
  // is in place.
  auto marker = [](std::string id, std::string stamp) {
    return ".install-replacing-" + id + "-" + stamp;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> folders;  // folder, manifest text
    std::vector<std::string> markers;
    std::vector<std::string> after;
    std::size_t unsettled = 0;
  };
  const std::string p = "demo";
  // In the first case demo is missing, so backup 200, the newest and the one with a marker, is
  // renamed to demo while staging 150 and the marker go; backup 100 remains and counts as the one
  // unsettled entry. In the second, demo is already published, so the marked backup is surplus.
  // Without a marker, as in the third, the same backup is kept and reported. Staging under this
  // process's own id is cleared, but everything of another running process stays and is not
  // counted as unsettled.
  const std::vector<Case> cases = {
      {"killed between the renames: the newest backup comes back",
       {{backup(p, dead + "-100"), "older"},
        {backup(p, dead + "-200"), "old"},
        {".install-staging-" + dead + "-150", "new"}},
       {marker(p, dead + "-200")},
       {backup(p, dead + "-100"), backup(p, dead + "-100") + "/manifest.json=older", "demo",
        "demo/manifest.json=old"},
       1},
      {"killed after publishing: the spare backup and its marker go",
       {{"demo", "new"}, {backup(p, dead + "-5"), "old"}},
       {marker(p, dead + "-5")},
       {"demo", "demo/manifest.json=new"}},
      {"a backup nothing was replacing stays beside an installed plugin",
       {{"demo", "new"}, {backup(p, dead + "-5"), "old"}},
       {},
       {backup(p, dead + "-5"), backup(p, dead + "-5") + "/manifest.json=old", "demo",
        "demo/manifest.json=new"},
       1},
      {"ids with dashes, a lone marker, this process's and a reused id's staging",
       {{"my-plugin", "new"},
        {".install-staging-" + mine + "-7", "x"},
        {".install-staging-" + reused, "x"}},
       {marker("my-plugin", dead + "-9")},
       {"my-plugin", "my-plugin/manifest.json=new"}},
      {"a running install is left alone",
       {{backup(p, running), "old"}, {".install-staging-" + running, "new"}},
       {marker(p, running)},
       {backup(p, running), backup(p, running) + "/manifest.json=old",
        ".install-staging-" + running, ".install-staging-" + running + "/manifest.json=new",
        marker(p, running)}},
      {"names not understood are reported and kept",
       {{".install-staging-abc", "x"}, {".uninstall-backup-demo", "old"}},
       {},
       {".install-staging-abc", ".install-staging-abc/manifest.json=x", ".uninstall-backup-demo",
        ".uninstall-backup-demo/manifest.json=old"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recovery renames and deletes, so each case starts from an empty folder.
    stdfs::remove_all(plugins_);
    stdfs::create_directories(plugins_);
    for (const auto& [folder, text] : c.folders)
      write_file(plugins_ / folder / "manifest.json", text);
    // Markers are empty files; their names carry all the information.
    for (const auto& name : c.markers) write_file(plugins_ / name, "");
    const std::vector<std::string> unsettled = recover_interrupted_installs(plugins_);
    std::vector<std::string> want = c.after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(layout_of(plugins_), want);
    EXPECT_EQ(unsettled.size(), c.unsettled) << ::testing::PrintToString(unsettled);
    const auto logged = CapturedLog::get().take();
    // Each unsettled entry must be both returned and logged once. Taking the log inside the loop
    // keeps one case's records out of the next count.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) {
                              return line.find("interrupted plugin install not settled") !=
                                     std::string::npos;
                            }),
              static_cast<long>(c.unsettled));
  }
  // No plugins folder: nothing to settle.
  stdfs::remove_all(plugins_);
  EXPECT_TRUE(recover_interrupted_installs(plugins_).empty());
}

// A plugins folder that cannot be listed (a status error other than
// "absent") settles nothing and says why.
TEST_F(InstalledPlugins, RecoveryReportsAnUnreadableFolder) {
  write_file(plugins_ / ".uninstall-backup-demo-1-1" / "manifest.json", "old");
  // The folder exists but opening it fails, which must not be mistaken for the absent folder that
  // gives an empty result.
  fs::ScopedSyscallFault fault(fs::Op::Opendir, EIO, 1, -1, "plugins");
  const auto unsettled = recover_interrupted_installs(plugins_);
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_THAT(unsettled[0], HasSubstr("Input/output error"));
  // Asks only for the entry's status and opens no directory, so it works while the fault is still
  // in scope. The backup must be where it was, since nothing could be decided about it.
  EXPECT_TRUE(stdfs::exists(plugins_ / ".uninstall-backup-demo-1-1"));
}

}  // namespace
}  // namespace quillery::plugin::install
