#include "app/support/diagnostics/report.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/app_info/app_info.h"
#include "app/support/diagnostics/ring_logger.h"
#include "base/json/json.h"

namespace quillery::diagnostics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A golden file; the build's os and arch stand in the file as {os} and {arch}.
std::string golden(std::string_view name) {
  std::ifstream in(std::string(QUILLERY_SOURCE_DIR) + "/tests/golden/diagnostics/" +
                   std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  if (!out.empty() && out.back() == '\n') out.pop_back();  // editors add one
  for (auto [marker, value] : {std::pair<std::string_view, std::string_view>{"{os}", app_info::kOs},
                               {"{arch}", app_info::kArch}}) {
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker)) {
      out.replace(at, marker.size(), value);
    }
  }
  return out;
}

TEST(AnonId, HashOfTheRecordId) {
  EXPECT_EQ(anon_id("abc"), "item-0541574b");
  EXPECT_EQ(anon_id(""), "item-84222325");
  // Values of the low 32 bits of 64-bit FNV-1a, worked out apart from this code.
  EXPECT_EQ(anon_id("20250101T000000Z-1"), "item-7cc34e36");
  EXPECT_EQ(anon_id("20250101T000000Z-2"), "item-7cc34c83");
  // Non-ASCII bytes are hashed unsigned.
  EXPECT_EQ(anon_id("\xff\xfe"), "item-b6f645b0");
}

TEST(BuildReport, EmptyInputsStillWriteEveryKey) {
  const DiagnosticReport report = build_report({}, {}, {}, {}, {});
  const std::string text = to_pretty_json(report);
  EXPECT_EQ(text, golden("empty_report.json"));
  EXPECT_NE(text.back(), '\n');
}

TEST(BuildReport, PopulatedReportKeepsTheNewestTwentyAndMasksEverything) {
  settings::Settings s;
  s.media_folders["movie"] = "/Volumes/Disk2/Movies";
  s.media_folders["tv"] = "/home/me/Movies";
  s.media_folders["anime"] = "/home/me/\xff\xfe";  // not UTF-8
  s.fast_undo_paths = {"/home/me/fast", "/Volumes/Disk2/fast"};
  s.plugin_settings["zeta"] = json::Value{{"token", "plugin-secret"}};
  s.plugin_settings["alpha"] = json::Value::object();
  s.tmdb_language = "de-DE";
  s.tmdb_region = "AT";
  s.app_default_profile_id = "jellyfin";
  s.skip_apply_confirm = true;
  s.custom_profile.emplace();
  s.tmdb_api_key = "legacy-tmdb-secret";
  s.network_proxy.mode = network::NetworkProxySettings::Mode::Custom;
  s.network_proxy.url = "http://bob:proxy-secret@proxy.test:8080";

  std::vector<journal::UndoRecord> records;
  for (int i = 25; i >= 1; --i) {  // newest first
    journal::UndoRecord r;
    r.id = fmt::format("rec-{:02}", i);
    r.applied_at = fmt::format("2025-01-{:02}T10:00:00Z", i);
    r.provider_id = "tmdb";
    r.provider_name = "TMDB";
    r.candidate_title = "Alien";
    r.base_name = "Alien (1979)";
    if (i % 2 == 0) r.scanned_kind_id = "movie";
    for (int v = 0; v < i % 3; ++v) {
      r.video_renames.emplace_back("/home/me/in/a.mkv", "/home/me/Movies/Alien (1979)/a.mkv");
    }
    for (int c = 0; c < i % 4; ++c) r.sidecars.push_back("/home/me/Movies/Alien (1979)/a.nfo");
    records.push_back(std::move(r));
  }
  const std::vector<PluginInfo> plugins = {{"zz-plugin", "2.0.0"}, {"aa-plugin", "0.1.0"}};
  const std::vector<std::string> lines = {
      "[INFO] scanning /home/me/Movies/Alien (1979).mkv",
      "[WARN] GET https://www.omdbapi.test/?apikey=omdb-secret&t=Alien failed",
      "[ERROR] proxy http://bob:proxy-secret@proxy.test:8080 refused",
  };
  const DiagnosticReport report =
      build_report(s, KeyStatuses{true, false}, records, plugins, lines);

  const std::string text = to_pretty_json(report);
  EXPECT_EQ(text, golden("populated_report.json"));
  ASSERT_EQ(report.recent_apply_history.size(), 20u);
  EXPECT_EQ(report.recent_apply_history.front().anon_id, anon_id("rec-25"));
  EXPECT_EQ(report.recent_apply_history.back().anon_id, anon_id("rec-06"));
  for (std::string_view secret : {"legacy-tmdb-secret", "proxy-secret", "bob", "plugin-secret",
                                  "omdb-secret", "/home/", "TMDB", "Alien (1979)"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

TEST(BuildReport, ProxyFlagFollowsTheModeOnly) {
  for (auto [mode, name, flag] :
       {std::tuple{network::NetworkProxySettings::Mode::System, "system", false},
        std::tuple{network::NetworkProxySettings::Mode::None, "none", false},
        std::tuple{network::NetworkProxySettings::Mode::Custom, "custom", true}}) {
    settings::Settings s;
    s.network_proxy.mode = mode;
    const DiagnosticReport report = build_report(s, {}, {}, {}, {});
    EXPECT_EQ(report.settings.network_proxy_mode, name);
    EXPECT_EQ(report.settings.network_proxy_custom_configured, flag);
  }
}

TEST(BuildReport, SortedFormHoldsTheSameMembersInByteOrder) {
  settings::Settings s;
  s.media_folders["tv"] = "/Volumes/TV/Shows";
  journal::UndoRecord record;
  record.id = "abc";
  record.scanned_kind_id = "tv";
  const DiagnosticReport report = build_report(s, {}, {record}, {{"p", "1"}}, {"x"});
  const json::Value sorted = to_sorted_json(report);
  EXPECT_EQ(sorted, json::to_free(to_ordered_json(report)));
  EXPECT_EQ(json::write_compact(sorted).substr(0, 9), "{\"app\":{\"");
  EXPECT_EQ(sorted["recent_apply_history"][0]["anon_id"], "item-0541574b");
  EXPECT_EQ(sorted["settings"]["media_folder_volumes"]["tv"], "/Volumes/TV");
}

TEST(BuildReportLive, TakesTheRingLinesOldestFirstAndLeavesTheRing) {
  const std::string marker = "live-report-marker /home/me/private.txt";
  LOG_RING().append(format_ring_line(log::Level::Info, marker));
  const auto before = LOG_RING().snapshot();
  const DiagnosticReport report = build_report_live({}, {}, {}, {});
  EXPECT_EQ(LOG_RING().snapshot(), before);
  ASSERT_FALSE(report.recent_logs.empty());
  EXPECT_EQ(report.recent_logs.back(), "[INFO] live-report-marker <root>/<redacted>");
  EXPECT_EQ(report.recent_logs.size(), before.size());
}

}  // namespace
}  // namespace quillery::diagnostics
