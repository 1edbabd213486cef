#include "app/support/diagnostics/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/support/diagnostics/ring_logger.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/testing/journal_testing.h"
#include "app/net/secrets/secret_store.h"
#include "app/core/settings/settings_store.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "tests/timing/deadline.h"

namespace quillery::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using commands::testing::HeadlessApp;
using commands::testing::UnavailableDataDir;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ExportDiagnostics : public ::testing::Test {
 protected:
  ExportDiagnostics() {
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    app_.manage<secrets::SecretStore>(secrets_);
    register_diagnostics_commands(registry_);
    dest_ = out_.data_dir() / "report.json";
  }

  json::OrderedValue call(HeadlessApp& app, const json::Value& args) {
    return commands::testing::call_command(app, registry_, "export_diagnostics", args);
  }
  json::OrderedValue export_to(const stdfs::path& dest) {
    return call(app_, {{"destPath", dest.string()}});
  }

  HeadlessApp app_;
  HeadlessApp out_;  // a second temporary folder for destinations
  std::shared_ptr<secrets::MemorySecretStore> secrets_ =
      std::make_shared<secrets::MemorySecretStore>();
  commands::Registry registry_;
  stdfs::path dest_;
};

TEST_F(ExportDiagnostics, WritesThePrettyReportAndReplacesAnOldFile) {
  write_text(dest_, std::string(10000, 'x'));
  journal::UndoRecord record;
  record.id = "abc";
  record.applied_at = "2025-02-03T04:05:06Z";
  record.provider_id = "tmdb";
  record.candidate_title = "Secret Title";
  record.video_renames = {{"/home/me/a.mkv", "/home/me/Movies/a.mkv"}};
  record.sidecars = {"/home/me/Movies/a.nfo", "/home/me/Movies/a-poster.jpg"};
  auto journal_dir = journal::ensure_journal_dir(app_.data_dir().string());
  ASSERT_TRUE(journal_dir);
  journal::testing::write_record_file(*journal_dir, record);
  write_text(app_.data_dir() / "plugins/demo/manifest.json", "not a manifest");  // skipped

  EXPECT_EQ(export_to(dest_), nullptr);
  const std::string text = read_text(dest_);
  auto parsed = json::parse_ordered(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(text, json::write_pretty(*parsed));  // the whole file is the report, nothing left over
  EXPECT_EQ((*parsed)["note"], std::string(kExportNote));
  EXPECT_EQ((*parsed)["recent_apply_history"],
            json::OrderedValue::parse(R"([{"anon_id": "item-0541574b",
                "applied_at": "2025-02-03T04:05:06Z", "provider_id": "tmdb",
                "scanned_kind_id": null, "video_rename_count": 1, "sidecar_count": 2}])"));
  EXPECT_THAT(text, Not(HasSubstr("Secret Title")));
  EXPECT_THAT(text, Not(HasSubstr("/home/")));
  EXPECT_EQ((*parsed)["installed_plugins"], json::OrderedValue::array());
  EXPECT_EQ((*parsed)["settings"]["tmdb_key"], "not configured");
}

TEST_F(ExportDiagnostics, NoSecretUserinfoOrHomePathReachesTheFile) {
  ASSERT_TRUE(secrets_->set(secrets::kTmdbApiKeyEntry, "tmdb-secret-value"));
  ASSERT_TRUE(secrets_->set(secrets::kOmdbApiKeyEntry, "omdb-secret-value"));
  write_text(app_.data_dir() / "settings.json", R"({
    "tmdb_api_key": "legacy-secret-value",
    "network_proxy": {"mode": "custom", "url": "http://alice:proxy-secret@proxy.test:3128"},
    "plugin_settings": {"demo": {"token": "plugin-secret-value"}},
    "media_folders": {"movie": "/home/alice/Movies"}
  })");
  for (const char* line :
       {"GET https://api.tmdb.test/3/search?api_key=tmdb-secret-value&query=x",
        "GET https://omdb.test/?apikey=omdb-secret-value&t=x",
        "via http://alice:proxy-secret@proxy.test:3128", "wrote /home/alice/Movies/x.nfo"}) {
    LOG_RING().append(format_ring_line(log::Level::Info, line));
  }

  ASSERT_EQ(export_to(dest_), nullptr);
  const std::string text = read_text(dest_);
  for (std::string_view secret : {"tmdb-secret-value", "omdb-secret-value", "legacy-secret-value",
                                  "proxy-secret", "alice", "plugin-secret-value", "/home/"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["settings"]["tmdb_key"], "configured");
  EXPECT_EQ((*parsed)["settings"]["omdb_key"], "configured");
  EXPECT_EQ((*parsed)["settings"]["network_proxy_custom_configured"], true);
  EXPECT_EQ((*parsed)["settings"]["plugin_setting_ids"], json::Value::array({"demo"}));
}

TEST_F(ExportDiagnostics, KeyStatusesCountOnlyStoredKeys) {
  commands::testing::ClearedEnv env({"TMDB_API_KEY", "OMDB_API_KEY"});
  setenv("TMDB_API_KEY", "from-env", 1);
  settings::Settings s;
  s.omdb_api_key = "legacy";  // an older settings.json still holding the key
  KeyStatuses keys = key_statuses(app_, s);
  EXPECT_FALSE(keys.tmdb_configured);
  EXPECT_TRUE(keys.omdb_configured);

  s.omdb_api_key = "   ";  // OMDb trims before judging
  EXPECT_FALSE(key_statuses(app_, s).omdb_configured);

  ASSERT_TRUE(secrets_->set(secrets::kTmdbApiKeyEntry, "k"));
  EXPECT_TRUE(key_statuses(app_, s).tmdb_configured);
  secrets_->make_unavailable("no secret service");
  EXPECT_FALSE(key_statuses(app_, s).tmdb_configured);
  HeadlessApp no_secrets;
  EXPECT_FALSE(key_statuses(no_secrets, s).tmdb_configured);
}

// The report goes through a fresh temporary beside the chosen file: a
// failure at any step leaves an older report whole and no temporary behind.
TEST_F(ExportDiagnostics, WriteFaultsNameThePathAndKeepTheOldReport) {
  const std::string dest = dest_.string();
  const std::string temp = (out_.data_dir() / kExportTempPrefix).string();
  write_text(dest_, "the report of yesterday");
  struct Case {
    fs::Op op;
    int err;
    int nth;
  };
  for (const Case c :
       {Case{fs::Op::Open, EACCES, 1}, Case{fs::Op::Write, ENOSPC, 1}, Case{fs::Op::Fsync, EIO, 1},
        Case{fs::Op::Close, EIO, 1}, Case{fs::Op::Rename, EIO, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const auto listing_before = read_text(app_.data_dir() / "settings.json");
    const bool by_path = c.op == fs::Op::Open || c.op == fs::Op::Rename;
    fs::ScopedSyscallFault fault(c.op, c.err, c.nth, 1, by_path ? temp : std::string());
    EXPECT_EQ(export_to(dest_),
              "error: write diagnostics to " + dest + ": " + std::strerror(c.err));
    EXPECT_EQ(fault.calls_failed(), 1);
    EXPECT_EQ(read_text(app_.data_dir() / "settings.json"), listing_before);
    EXPECT_EQ(read_text(dest_), "the report of yesterday");
    EXPECT_EQ(
        std::distance(stdfs::directory_iterator(out_.data_dir()), stdfs::directory_iterator()), 1);
  }
  // A chosen name near the file-name limit: the temporary has room.
  const stdfs::path long_name = out_.data_dir() / (std::string(250, 'r') + ".json");
  ASSERT_EQ(export_to(long_name), nullptr);
  EXPECT_TRUE(json::parse(read_text(long_name)).has_value());
  stdfs::remove(long_name);

  const stdfs::path missing = out_.data_dir() / "no-such-folder" / "r.json";
  EXPECT_EQ(export_to(missing),
            "error: write diagnostics to " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(stdfs::exists(missing.parent_path()));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(out_.data_dir()), stdfs::directory_iterator()),
            stdfs::exists(dest_) ? 1 : 0);
}

// The report goes over a regular file or where nothing is: a FIFO, a device
// node, a folder or a link at the destination is refused and stays as it
// was, with no temporary left beside it.
TEST_F(ExportDiagnostics, WhatIsNoRegularFileIsRefusedAndKept) {
  const stdfs::path dir = out_.data_dir();
  write_text(dir / "target.json", "the user's file");
  struct Case {
    const char* name;
    const char* kind;
    std::function<int(const std::string&)> make;
    stdfs::file_type type;
  } cases[] = {
      {"fifo", "a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); },
       stdfs::file_type::fifo},
      // The numbers of /dev/null, made in the test's own folder.
      {"device", "a character device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)); },
       stdfs::file_type::character},
      {"folder", "a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); },
       stdfs::file_type::directory},
      {"link", "a symbolic link",
       [&](const std::string& p) { return ::symlink((dir / "target.json").c_str(), p.c_str()); },
       stdfs::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path dest = dir / c.name;
    if (c.make(dest.string()) != 0) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      std::cerr << "no " << c.name << " here: " << std::strerror(errno) << "\n";
      continue;
    }
    EXPECT_EQ(export_to(dest), "error: write diagnostics to " + dest.string() +
                                   ": not a regular file (" + c.kind + ")");
    EXPECT_EQ(stdfs::symlink_status(dest).type(), c.type);
  }
  EXPECT_EQ(read_text(dir / "target.json"), "the user's file");
  for (const auto& entry : stdfs::directory_iterator(dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with(kExportTempPrefix)) << entry.path();
}

TEST_F(ExportDiagnostics, FailuresBeforeWriting) {
  HeadlessApp no_dir(UnavailableDataDir{"HOME is not set"});
  EXPECT_EQ(call(no_dir, {{"destPath", dest_.string()}}),
            "error: app data dir unavailable: HOME is not set");
  EXPECT_EQ(call(app_, json::Value::object()),
            "error: invalid args `destPath` for command `export_diagnostics`: command "
            "export_diagnostics missing required key destPath");

  write_text(app_.data_dir() / "settings.json", "{not json");
  EXPECT_THAT(export_to(dest_).get<std::string>(), HasSubstr("error: parse settings.json"));
  stdfs::remove(app_.data_dir() / "settings.json");

  {
    fs::ScopedSyscallFault fault(fs::Op::Opendir, EIO, 1, 1, "/undo");
    const std::string refused = export_to(dest_).get<std::string>();
    EXPECT_THAT(refused, ::testing::StartsWith("error: read undo journal dir failed: "));
    EXPECT_THAT(refused, HasSubstr("Input/output error"));
    EXPECT_EQ(fault.calls_failed(), 1);
  }
  EXPECT_FALSE(stdfs::exists(dest_));
}

TEST_F(ExportDiagnostics, AJournalFolderThatCannotBeMadeGivesAnEmptyHistory) {
  write_text(app_.data_dir() / "undo", "a file where the folder belongs");
  ASSERT_EQ(export_to(dest_), nullptr);
  auto parsed = json::parse(read_text(dest_));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["recent_apply_history"], json::Value::array());
}

// A secret store whose reads wait until the test opens it (a keyring prompt
// left up), at most a few seconds.
class GatedSecretStore final : public secrets::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view) override {
    opened_.wait_for(quillery::testing::scaled(std::chrono::seconds(20)));
    return std::optional<std::string>();
  }
  Status set(std::string_view, std::string_view) override { return {}; }
  Status clear(std::string_view) override { return {}; }
  void open() { gate_.set_value(); }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
};

TEST_F(ExportDiagnostics, AReportWaitingOnTheSecretStoreDoesNotHoldUpTheCaller) {
  auto gated = std::make_shared<GatedSecretStore>();
  HeadlessApp app(app_.data_dir());
  app.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
  app.manage<secrets::SecretStore>(gated);
  auto reply = commands::testing::send_command(app, registry_, "export_diagnostics",
                                               {{"destPath", dest_.string()}});
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(stdfs::exists(dest_));
  gated->open();
  ASSERT_EQ(reply.wait_for(quillery::testing::scaled(std::chrono::seconds(20))), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  EXPECT_THAT(read_text(dest_), HasSubstr("\"tmdb_key\": \"not configured\""));
}

}  // namespace
}  // namespace quillery::diagnostics
