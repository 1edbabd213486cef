/*
 * Runs the audit log against headless apps and compares the resulting file byte for byte. The
 * fixture clears the switch around each test, so a test that wants output must set it first.
 * Failure cases pass by returning normally, since record reports nothing to its caller.
 */
#include "app/organise/journal/audit.h"

#include <stdlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/organise/journal/commands.h"
#include "base/clock/clock.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::audit_log {
namespace {

using commands::testing::HeadlessApp;
using quillery::testing::file_contents;
using quillery::testing::path_exists;

class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("QUILLERY_AUDIT_LOG"); }
  void TearDown() override { ::unsetenv("QUILLERY_AUDIT_LOG"); }
  std::string log_path() const { return (app_.data_dir() / "audit.log").string(); }
  // Declared before app_, so it is constructed first and destroyed last, spanning the app's whole
  // lifetime.
  commands::testing::ClearedEnv env_{"QUILLERY_AUDIT_LOG"};
  HeadlessApp app_;
};

TEST_F(AuditLog, WritesOnlyWhenSwitchedOnExactly) {
  // Near misses of "1": a numeric reading would accept "01" and a trimming one "1 ", but the
  // comparison is on the exact string.
  for (const char* value : {"0", "true", "1 ", "01", ""}) {
    ::setenv("QUILLERY_AUDIT_LOG", value, 1);
    record(app_, "x", json::Value::object());
    EXPECT_FALSE(path_exists(log_path())) << '"' << value << '"';
  }
  ::unsetenv("QUILLERY_AUDIT_LOG");
  record(app_, "x", json::Value::object());
  EXPECT_FALSE(path_exists(log_path()));
}

TEST_F(AuditLog, AppendsSortedLines) {
  ::setenv("QUILLERY_AUDIT_LOG", "1", 1);
  // The override is in nanoseconds while the log holds whole milliseconds, so 1709210096789123456
  // appears as 1709210096789 in each expected line.
  clock::ScopedClockOverride clock(1709210096789123456);
  // Keys go in as b before a and z before y, so the expected a, b and y, z order shows that
  // sorting reaches nested objects.
  json::OrderedValue details = json::OrderedValue::object();
  details["b"] = 1;
  details["a"] = json::OrderedValue{{"z", true}, {"y", nullptr}};
  record(app_, "apply_manual_metadata.start", json::to_free(details));
  record(app_, "s", "text");
  record(app_, "n", 2.5);
  record(app_, "null", nullptr);
  record(app_, "list", json::Value::array({3, "b", 1}));
  EXPECT_EQ(
      file_contents(log_path()),
      R"({"details":{"a":{"y":null,"z":true},"b":1},"event":"apply_manual_metadata.start","ts":1709210096789})"
      "\n"
      R"({"details":"text","event":"s","ts":1709210096789})"
      "\n"
      R"({"details":2.5,"event":"n","ts":1709210096789})"
      "\n"
      R"({"details":null,"event":"null","ts":1709210096789})"
      "\n"
      R"({"details":[3,"b",1],"event":"list","ts":1709210096789})"
      "\n");
}

TEST_F(AuditLog, MissingDirectoryIsCreatedAndFailuresAreSilent) {
  ::setenv("QUILLERY_AUDIT_LOG", "1", 1);
  quillery::testing::ScopedTempDir temp("quillery-audit");
  // The data directory lies several levels below the temporary one, so parents must be created
  // too.
  HeadlessApp fresh(std::filesystem::path(temp.path("a/b/data")));
  record(fresh, "e", 1);
  EXPECT_TRUE(path_exists(temp.path("a/b/data/audit.log")));

  // Opening a directory for writing fails, so record returns at its file check.
  std::filesystem::create_directory(log_path());  // a folder where the file goes
  record(app_, "e", 1);
  HeadlessApp none(commands::testing::UnavailableDataDir{"no home"});
  record(none, "e", 1);

  // The log path is still a folder here, so the command returns null although its line is dropped.
  commands::Registry registry;
  journal::register_journal_commands(registry);
  EXPECT_EQ(commands::testing::call_command(app_, registry, "record_audit",
                                            {{"event", "e"}, {"details", {{"k", 1}}}}),
            nullptr);
}

}  // namespace
}  // namespace quillery::audit_log
