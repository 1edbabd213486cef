/*
 * Tests the update check from its pure parts up to the registered command. Version parsing,
 * manifest evaluation and the JSON form are called directly with tables of inputs and exact
 * messages. The UpdateCheck fixture then runs whole checks against local HTTP and TLS servers,
 * using a settings store with the proxy turned off, and the last test goes through the command
 * registry with a replaced update site. Whole checks compare against the app's built-in version,
 * which the expectations take to be 1.0.4, so raising that version means revisiting them.
 */
#include "app/support/update/update.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/net/endpoints/endpoints.h"
#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::app_update {
namespace {

namespace qt = quillery::testing;
using namespace std::chrono_literals;
using commands::testing::HeadlessApp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Folds both outcomes into one string, so a single table can hold good and bad inputs. Numbers are
// joined with dots, which makes the padding visible: "vv3" shows as "3.0.0".
std::string version_text(const Result<std::vector<std::uint64_t>>& parsed) {
  if (!parsed) return "error: " + parsed.error().message();
  return fmt::format("{}", fmt::join(*parsed, "."));
}

// The pairs mark the edges of the grammar: the largest 64-bit number and the one after it, "+"
// allowed at the start of a piece but not inside it, and upper-case "V" not removed. " 1.2. "
// shows that the message for an empty part quotes the text before trimming, while the non-numeric
// message quotes only the piece.
TEST(ParseVersion, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1.0.4", "1.0.4"},
      {"  v1.2 ", "1.2.0"},
      {"vv3", "3.0.0"},
      {"1.0.4-beta", "1.0.4"},
      {"1.0.4-beta.x-y", "1.0.4"},
      {"+1.+2.3", "1.2.3"},
      {"1.0.4.0", "1.0.4.0"},
      {"18446744073709551615", "18446744073709551615.0.0"},
      {"18446744073709551616", "error: non-numeric version part `18446744073709551616`"},
      {"1.0.4+build5", "error: non-numeric version part `4+build5`"},
      {"1..2", "error: empty version part in `1..2`"},
      {" 1.2. ", "error: empty version part in ` 1.2. `"},
      {"-beta", "error: empty version part in `-beta`"},
      {"  v ", "error: empty version"},
      {"", "error: empty version"},
      {"V1.0", "error: non-numeric version part `V1`"},
      {"1.++2", "error: non-numeric version part `++2`"},
      {"1.+", "error: non-numeric version part `+`"},
      {"1.-2", "error: empty version part in `1.-2`"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(version_text(parse_version(in)), out) << in;
}

// The default address is a valid https one, so a test that passes only a version gets past the
// address check and exercises the comparison.
UpdateManifest manifest(std::string version, std::string url = "https://dl.test/q.dmg") {
  return UpdateManifest{std::move(version), std::nullopt, {}, std::move(url)};
}

TEST(EvaluateManifest, VersionTableAgainstTheRunningVersion) {
  const std::pair<std::string_view, UpdateCheckStatus> cases[] = {
      {"1.0.4", UpdateCheckStatus::UpToDate},
      {"1.0.5", UpdateCheckStatus::UpdateAvailable},
      {"1.1", UpdateCheckStatus::UpdateAvailable},
      {"2", UpdateCheckStatus::UpdateAvailable},
      {"v1.0.5", UpdateCheckStatus::UpdateAvailable},
      {"1.0.3", UpdateCheckStatus::UpToDate},
      {"1.0", UpdateCheckStatus::UpToDate},
      {"1.0.4.1", UpdateCheckStatus::UpdateAvailable},
      {"1.0.4.0", UpdateCheckStatus::UpdateAvailable},
      {"1.0.4-beta", UpdateCheckStatus::UpToDate},
  };
  for (const auto& [published, status] : cases) {
    auto result = evaluate_manifest("1.0.4", manifest(std::string(published)));
    ASSERT_TRUE(result) << published << ": " << result.error().message();
    EXPECT_EQ(result->status, status) << published;
    // The published text must come back unchanged, including a leading "v" or a suffix that the
    // comparison ignored.
    EXPECT_EQ(result->latest_version, std::string(published));
  }
}

// Compares whole messages, because callers see them as they are. The upper-case "HTTP" address
// shows that the scheme is reported in lower case while the address is quoted as received.
TEST(EvaluateManifest, Failures) {
  const std::pair<UpdateManifest, std::string_view> cases[] = {
      {manifest("1.0.4+build5"),
       "invalid update manifest version `1.0.4+build5` or current version `1.0.4`: non-numeric "
       "version part `4+build5`"},
      {manifest("1..4"),
       "invalid update manifest version `1..4` or current version `1.0.4`: empty version part in "
       "`1..4`"},
      // The address is checked first, even for an older version.
      {manifest("0.1", "http://dl.test/q.dmg"),
       "invalid update manifest download_url `http://dl.test/q.dmg`: unsupported scheme `http`; "
       "use https"},
      {manifest("2", "HTTP://dl.test/"),
       "invalid update manifest download_url `HTTP://dl.test/`: unsupported scheme `http`; use "
       "https"},
  };
  for (const auto& [m, message] : cases) {
    auto result = evaluate_manifest("1.0.4", m);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), message);
  }
  // Only the start is compared: the rest of the message is the URL parser's own wording.
  auto not_a_url = evaluate_manifest("1.0.4", manifest("2", "not a url"));
  ASSERT_FALSE(not_a_url);
  EXPECT_THAT(not_a_url.error().message(),
              StartsWith("invalid update manifest download_url `not a url`: "));
  // The manifest version is good here, so the error must come from the running version. Both are
  // quoted in the message, and the reason after the colon belongs to the empty one.
  auto bad_current = evaluate_manifest("", manifest("2"));
  ASSERT_FALSE(bad_current);
  EXPECT_EQ(bad_current.error().message(),
            "invalid update manifest version `2` or current version ``: empty version");
}

// Compares the written text rather than the parsed value, so a change in key order, a dropped null
// or a missing empty release_notes array makes it fail.
TEST(UpdateCheckResultJson, KeysInOrderWithNulls) {
  EXPECT_EQ(json::write_compact(to_json(unavailable("1.0.4", "why"))),
            R"({"status":"unavailable","current_version":"1.0.4","latest_version":null,)"
            R"("published_at":null,"release_notes":[],"download_url":null,"error":"why"})");
}

// Gives each test its own app data directory and a settings store in it. check_body covers the
// common case of one canned answer; tests that need their own routes, time-outs or certificates
// call check_for_updates_with_url with store_ themselves.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() : store_(app_.data_dir()) {
    // Loopback fakes are reached directly whatever the environment says.
    EXPECT_TRUE(store_.modify(
        [](settings::Settings& s) { s.network_proxy = network::NetworkProxySettings::none(); }));
  }

  // Serves `body` with `status` at /latest.json and checks it.
  UpdateCheckResult check_body(std::string body, int status = 200) {
    // A new server for each call, so a test can check several bodies in turn. The handler captures
    // body and status by reference, which holds because both parameters outlive the local server.
    qt::HttpServer server;
    server.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    EXPECT_TRUE(server.start());
    // An unreadable manifest still gives a successful Result, so the expectation below fails only
    // for errors such as a bad download address. Tests that want such an error cannot use this
    // helper.
    auto result = check_for_updates_with_url(server.url("/latest.json"), &store_);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : UpdateCheckResult{};
  }

  // Must stay declared before store_: members are built in declaration order, and store_ is built
  // from app_.data_dir().
  HeadlessApp app_;
  settings::SettingsStore store_;
};

// The first body fills all the fields and adds an undeclared key, which must not disturb the read.
// The second gives only the two required ones.
TEST_F(UpdateCheck, ReadsThePublishedManifest) {
  auto result = check_body(R"({"version": "1.1.0", "published_at": "2025-06-01",
      "release_notes": ["Faster scans", "Fixes"], "download_url": "https://dl.test/q-1.1.0.dmg",
      "extra": {"ignored": true}})");
  // Compares the whole result, so a field that is dropped or mixed up on the way from the manifest
  // is caught, and error must stay empty.
  EXPECT_EQ(result, (UpdateCheckResult{UpdateCheckStatus::UpdateAvailable,
                                       "1.0.4",
                                       "1.1.0",
                                       "2025-06-01",
                                       {"Faster scans", "Fixes"},
                                       "https://dl.test/q-1.1.0.dmg",
                                       std::nullopt}));

  auto minimal = check_body(R"({"version": "1.0.4", "download_url": "https://dl.test/"})");
  EXPECT_EQ(minimal.status, UpdateCheckStatus::UpToDate);
  EXPECT_EQ(minimal.published_at, std::nullopt);
  EXPECT_TRUE(minimal.release_notes.empty());
}

// Each body arrives with status 200, so the failure comes from the parse step. The second member
// of a pair is a part of the reason that must appear after the common prefix.
TEST_F(UpdateCheck, UnreadableManifestsAreUnavailable) {
  const std::pair<std::string, std::string_view> parse_cases[] = {
      {R"({"download_url": "https://dl.test/"})", "missing field `version`"},
      {R"({"version": "2"})", "missing field `download_url`"},
      {"<html>", "parse update manifest: "},
      {R"({"version": "2", "download_url": "https://x/", "release_notes": null})", "null"},
      {R"({"version": "2", "version": "3", "download_url": "https://x/"})",
       "duplicate field `version`"},
      {R"({"version": 2, "download_url": "https://x/"})", "invalid type"},
  };
  for (const auto& [body, part] : parse_cases) {
    auto result = check_body(body);
    EXPECT_EQ(result.status, UpdateCheckStatus::Unavailable) << body;
    ASSERT_TRUE(result.error) << body;
    EXPECT_THAT(*result.error, StartsWith("parse update manifest: ")) << body;
    EXPECT_THAT(*result.error, HasSubstr(part)) << body;
    EXPECT_EQ(result.latest_version, std::nullopt);
  }
  // "{}" would fail to parse as a manifest for want of a version, so getting the HTTP message
  // shows that the status is checked before the body is read as JSON.
  for (int status : {404, 500}) {
    EXPECT_EQ(check_body("{}", status).error,
              fmt::format("update manifest returned HTTP {}", status));
  }
}

// The manifest reads well and offers a newer version, but its plain http address turns the whole
// check into an error instead of an Unavailable result.
TEST_F(UpdateCheck, AnUnusableDownloadAddressFailsTheCheck) {
  qt::HttpServer server;
  server.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "9", "download_url": "http://dl.test/q.dmg"})", "text/plain");
  });
  ASSERT_TRUE(server.start());
  auto result = check_for_updates_with_url(server.url("/latest.json"), &store_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "invalid update manifest download_url `http://dl.test/q.dmg`: unsupported scheme "
            "`http`; use https");
}

TEST_F(UpdateCheck, ABodyPastTheCapIsUnreadable) {
  std::string big = R"({"version": "2", "download_url": "https://x/", "pad": ")";
  // The padding alone is as long as the cap, so the JSON around it pushes the body over the limit.
  // The text is otherwise a valid manifest, which leaves its size as the reason for the failure.
  big += std::string(kManifestByteCap, 'x') + "\"}";
  auto result = check_body(big);
  ASSERT_TRUE(result.error);
  EXPECT_THAT(*result.error, StartsWith("read update manifest: "));
  EXPECT_THAT(*result.error, HasSubstr("exceeds the limit of 1048576 bytes"));
  // A large error page still reports its status.
  EXPECT_EQ(check_body(big, 503).error, "update manifest returned HTTP 503");
}

// The short time-out replaces the default of 10000 ms and keeps the test quick. No response head
// arrives, so the message has the "fetch" prefix and not the "read" one.
TEST_F(UpdateCheck, ASilentSiteTimesOut) {
  qt::SilentListener silent;
  auto result =
      check_for_updates_with_url(fmt::format("http://127.0.0.1:{}/latest.json", silent.port()),
                                 &store_, {.timeout = 300ms, .extra_ca_file = {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, UpdateCheckStatus::Unavailable);
  EXPECT_THAT(*result->error, StartsWith("fetch update manifest: timeout: "));
}

// The plain server offers a valid manifest with version 9 and an https download address. If the
// redirect to it were followed, the check would report an available update, so the Unavailable
// status below shows that the hop was refused.
TEST_F(UpdateCheck, RedirectsStayOnTlsAndAreBounded) {
  qt::TempDir dir;
  auto certs = qt::make_test_certificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  qt::HttpServer plain;
  plain.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "9", "download_url": "https://evil.test/x"})", "text/plain");
  });
  ASSERT_TRUE(plain.start());
  qt::HttpServer tls(certs->server_cert, certs->server_key);
  const std::string plain_url = plain.url("/latest.json");
  tls.routes().Get("/downgrade", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url, 302);
  });
  // Counts down by redirects: /hop/n needs n of them to reach /hop/0, which serves the manifest.
  // The targets are relative paths, so the chain stays on the TLS server.
  tls.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(R"({"version": "1.0.4", "download_url": "https://dl.test/"})", "text/plain");
    } else {
      res.set_redirect(fmt::format("/hop/{}", n - 1), 301);
    }
  });
  ASSERT_TRUE(tls.start());
  // Six TLS hand-shakes in one check: a generous time for a loaded machine.
  const CheckOptions options{.timeout = qt::scaled(std::chrono::seconds(120)),
                             .extra_ca_file = certs->ca_cert};

  // The first request is https and its redirect leads to http, so refuse_downgrade stops it, and
  // its reason must show up in the error.
  auto downgrade = check_for_updates_with_url(tls.url("/downgrade"), &store_, options);
  ASSERT_TRUE(downgrade);
  EXPECT_EQ(downgrade->status, UpdateCheckStatus::Unavailable);
  EXPECT_THAT(*downgrade->error, StartsWith("fetch update manifest: redirect: "));
  EXPECT_THAT(*downgrade->error, HasSubstr("https to http"));

  // The two sides of kMaxManifestRedirects: /hop/5 uses exactly the five allowed redirects and
  // gets the manifest, while /hop/6 would need a sixth and ends as a redirect error.
  auto five = check_for_updates_with_url(tls.url("/hop/5"), &store_, options);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->status, UpdateCheckStatus::UpToDate) << five->error.value_or("");
  auto six = check_for_updates_with_url(tls.url("/hop/6"), &store_, options);
  ASSERT_TRUE(six);
  EXPECT_THAT(*six->error, StartsWith("fetch update manifest: redirect: "));
}

// Runs the command as the app would, through the registry, to cover what the direct calls leave
// out: building the address from the configured site and looking up the store in the app.
TEST(UpdateCheckCommand, UsesTheConfiguredSiteAndNeedsTheStore) {
  qt::HttpServer server;
  server.routes().Get("/site/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version": "1.0.5", "download_url": "https://dl.test/"})", "text/plain");
  });
  ASSERT_TRUE(server.start());
  endpoints::Endpoints configured = endpoints::current();
  // Copied before the update site is changed below, so that the last line of the test can put the
  // original endpoints back.
  const endpoints::Endpoints saved = configured;
  configured.update = server.url("/site");
  endpoints::set_for_testing(configured);

  commands::Registry registry;
  register_update_commands(registry);
  HeadlessApp app;
  auto store = std::make_shared<settings::SettingsStore>(app.data_dir());
  ASSERT_TRUE(store->modify(
      [](settings::Settings& s) { s.network_proxy = network::NetworkProxySettings::none(); }));
  // The handler finds the store only through the app, so it has to be handed over before the
  // command is called.
  app.manage(store);
  auto reply = commands::testing::call_command(app, registry, "check_for_updates");
  EXPECT_EQ(reply["status"], "update_available") << reply.dump();
  EXPECT_EQ(reply["latest_version"], "1.0.5");

  // A second app with no managed store, on the same registry. The site is still reachable, so the
  // error comes from the missing store and not from the fetch.
  HeadlessApp no_store;
  EXPECT_EQ(commands::testing::call_command(no_store, registry, "check_for_updates"),
            "error: settings unavailable: app data dir was not resolved at startup");
  endpoints::set_for_testing(saved);
}

}  // namespace
}  // namespace quillery::app_update
