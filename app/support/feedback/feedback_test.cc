#include "app/support/feedback/feedback.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/app_info/app_info.h"
#include "app/core/commands/testing/headless_app.h"
#include "app/support/diagnostics/export.h"
#include "app/support/diagnostics/ring_logger.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/secrets/secret_store.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "tests/support_http/test_server.h"
#include "tests/timing/deadline.h"

namespace quillery::feedback {
namespace {

namespace qt = quillery::testing;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using commands::testing::HeadlessApp;
using commands::testing::UnavailableDataDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kUuidRe =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

FeedbackFormInput form() {
  FeedbackFormInput f;
  f.trigger = "manual";
  return f;
}

std::string check(const FeedbackFormInput& f) {
  Status s = validate_form(f);
  return s ? "ok" : s.error().message();
}

TEST(ValidateForm, Table) {
  struct Case {
    const char* name;
    std::function<void(FeedbackFormInput&)> change;
    std::string_view expected;
  };
  const std::string three_byte_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xe2\x82\xac";  // the euro sign
    return s;
  }();
  const std::string email_254 = std::string(64, 'a') + "@" + std::string(184, 'b') + ".test";
  ASSERT_EQ(email_254.size(), 254u);
  const Case cases[] = {
      {"plain", [](auto&) {}, "ok"},
      {"crash report", [](auto& f) { f.trigger = "crash_report"; }, "ok"},
      {"empty trigger", [](auto& f) { f.trigger = ""; }, "invalid trigger"},
      {"trigger case", [](auto& f) { f.trigger = "Manual"; }, "invalid trigger"},
      {"500 bytes", [](auto& f) { f.user_description = std::string(500, 'x'); }, "ok"},
      {"501 bytes", [](auto& f) { f.user_description = std::string(501, 'x'); },
       "description too long"},
      {"600 bytes in 200 characters", [&](auto& f) { f.user_description = three_byte_200; },
       "description too long"},
      {"vertical tab", [](auto& f) { f.user_description = "a\vb"; },
       "description contains invalid characters"},
      {"escape", [](auto& f) { f.user_description = "a\x1b[0m"; },
       "description contains invalid characters"},
      {"delete", [](auto& f) { f.user_description = "a\x7f"; },
       "description contains invalid characters"},
      {"nul", [](auto& f) { f.user_description = std::string("a\0b", 3); },
       "description contains invalid characters"},
      {"tabs, breaks, emoji",
       [](auto& f) { f.user_description = "line\tone\r\nline two \xf0\x9f\x8e\xac"; }, "ok"},
      {"empty description", [](auto& f) { f.user_description = ""; }, "ok"},
      {"email ok", [](auto& f) { f.user_email = "me@example.org"; }, "ok"},
      {"email 254 bytes", [&](auto& f) { f.user_email = email_254; }, "ok"},
      {"email 255 bytes", [&](auto& f) { f.user_email = "a" + email_254; }, "invalid email"},
      {"no at", [](auto& f) { f.user_email = "me.example.org"; }, "invalid email"},
      {"two ats", [](auto& f) { f.user_email = "me@x@example.org"; }, "invalid email"},
      {"nothing before", [](auto& f) { f.user_email = "@example.org"; }, "invalid email"},
      {"nothing after", [](auto& f) { f.user_email = "me@"; }, "invalid email"},
      {"no dot", [](auto& f) { f.user_email = "me@localhost"; }, "invalid email"},
      {"leading dot", [](auto& f) { f.user_email = "me@.example.org"; }, "invalid email"},
      {"trailing dot", [](auto& f) { f.user_email = "me@example.org."; }, "invalid email"},
      {"double dot", [](auto& f) { f.user_email = "me@example..org"; }, "invalid email"},
      {"space", [](auto& f) { f.user_email = "m e@example.org"; }, "invalid email"},
      {"no-break space", [](auto& f) { f.user_email = "me\xc2\xa0@example.org"; }, "invalid email"},
      {"empty email", [](auto& f) { f.user_email = ""; }, "ok"},
      {"category", [](auto& f) { f.category = "feature_request"; }, "ok"},
      {"category case", [](auto& f) { f.category = "Bug"; }, "invalid category"},
      {"empty category", [](auto& f) { f.category = ""; }, "ok"},
      {"entry point", [](auto& f) { f.entry_point = "crash_prompt"; }, "ok"},
      {"bad entry point", [](auto& f) { f.entry_point = "menu"; }, "invalid entry point"},
      {"first failure only",
       [](auto& f) {
         f.trigger = "x";
         f.user_email = "bad";
         f.category = "bad";
       },
       "invalid trigger"},
      {"email before category",
       [](auto& f) {
         f.user_email = "bad";
         f.category = "bad";
         f.entry_point = "bad";
       },
       "invalid email"},
  };
  for (const auto& c : cases) {
    FeedbackFormInput f = form();
    c.change(f);
    EXPECT_EQ(check(f), c.expected) << c.name;
  }
}

TEST(CanonicalRequestId, UsualFormsAndFreshIds) {
  const std::string canonical = "67e55044-10b1-126f-9247-bb680e5fe0c8";  // version 1 is kept
  for (std::string_view sent :
       {"67E55044-10B1-126F-9247-BB680E5FE0C8", "67e5504410b1126f9247bb680e5fe0c8",
        "{67e55044-10b1-126f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-126f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(canonical_request_id(std::string(sent)), canonical) << sent;
  }
  for (const std::optional<std::string>& sent :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("abc")}) {
    auto first = canonical_request_id(sent);
    auto second = canonical_request_id(sent);
    ASSERT_TRUE(first && second);
    EXPECT_THAT(*first, MatchesRegex(std::string(kUuidRe)));
    EXPECT_NE(*first, *second);
  }
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const stdfs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class FeedbackTest : public ::testing::Test {
 protected:
  FeedbackTest() {
    store_ = std::make_shared<settings::SettingsStore>(app_.data_dir());
    app_.manage(store_);
    app_.manage<secrets::SecretStore>(secrets_);
    EXPECT_TRUE(store_->modify(
        [](settings::Settings& s) { s.network_proxy = network::NetworkProxySettings::none(); }));
    register_feedback_commands(registry_);
  }

  Result<std::string> build(const FeedbackFormInput& f) {
    return build_feedback_payload_json(app_, app_.data_dir(), *store_, f);
  }
  json::Value build_json(const FeedbackFormInput& f) {
    auto text = build(f);
    EXPECT_TRUE(text) << text.error().message();
    auto parsed = json::parse(text ? *text : "null");
    return parsed ? *parsed : json::Value();
  }
  json::OrderedValue call(std::string_view name, const json::Value& args = json::Value::object()) {
    return commands::testing::call_command(app_, registry_, name, args);
  }

  HeadlessApp app_;
  std::shared_ptr<secrets::MemorySecretStore> secrets_ =
      std::make_shared<secrets::MemorySecretStore>();
  std::shared_ptr<settings::SettingsStore> store_;
  commands::Registry registry_;
};

TEST_F(FeedbackTest, GoldenPayloadWithFixedClockAndInstallId) {
  ASSERT_TRUE(store_->modify([](settings::Settings& s) {
    s.anonymous_install_id = "stored install id, used as it is";
    s.ui_language = "zh-Hans";
  }));
  clock::ScopedClockOverride at(1'750'000'000'123'000'000);
  FeedbackFormInput f = form();
  f.category = "bug";
  f.entry_point = "feedback_panel";
  f.user_description = "  Crashes \"here\"\n";
  f.user_email = "me@example.org";
  f.client_request_id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  EXPECT_EQ(
      build(f),
      fmt::format(R"({{"client_request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                  R"("anonymous_install_id":"stored install id, used as it is",)"
                  R"("app_version":"1.0.4","trigger":"manual","category":"bug",)"
                  R"("entry_point":"feedback_panel","user_description":"  Crashes \"here\"\n",)"
                  R"("user_email":"me@example.org","include_diagnostics":false,)"
                  R"("environment":{{"platform":"{}","arch":"{}","app_version":"1.0.4",)"
                  R"("locale":"zh-Hans"}},"client_ts":1750000000}})",
                  app_info::kPlatform, app_info::kArch));

  // Empty optional texts are left out like absent ones.
  FeedbackFormInput bare = form();
  bare.category = "";
  bare.user_email = "";
  bare.user_description = "";
  bare.entry_point = "";
  const json::Value payload = build_json(bare);
  for (const char* key :
       {"category", "entry_point", "user_description", "user_email", "diagnostics_bundle"}) {
    EXPECT_FALSE(payload.contains(key)) << key;
  }
  EXPECT_FALSE(payload["environment"].contains("os_version"));
}

TEST_F(FeedbackTest, InstallIdIsCreatedOnceAndLocaleDefaultsToEnglish) {
  const json::Value first = build_json(form());
  const std::string id = first["anonymous_install_id"];
  EXPECT_THAT(id, MatchesRegex(std::string(kUuidRe)));
  EXPECT_EQ(first["environment"]["locale"], "en");
  EXPECT_EQ(commands::testing::stored_settings(app_).anonymous_install_id, id);
  EXPECT_EQ(build_json(form())["anonymous_install_id"], id);

  ASSERT_TRUE(store_->modify([](settings::Settings& s) { s.anonymous_install_id.reset(); }));
  const std::string renewed = build_json(form())["anonymous_install_id"];
  EXPECT_NE(renewed, id);
}

TEST_F(FeedbackTest, ConcurrentBuildsAgreeOnOneInstallId) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& slot : ids) {
    threads.emplace_back([&] {
      auto text = build(form());
      if (text) slot = (*json::parse(*text))["anonymous_install_id"];
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_FALSE(ids.front().empty());
}

TEST_F(FeedbackTest, InvalidFormWritesNothing) {
  stdfs::remove(app_.data_dir() / "settings.json");
  FeedbackFormInput f = form();
  f.user_email = "nope";
  auto text = build(f);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "invalid email");
  EXPECT_FALSE(stdfs::exists(app_.data_dir() / "settings.json"));
}

TEST_F(FeedbackTest, DiagnosticsBundleHasSortedKeysTheFeedbackNoteAndNoSecret) {
  write_text(app_.data_dir() / "settings.json", R"({
    "omdb_api_key": "legacy-omdb-secret",
    "network_proxy": {"mode": "custom", "url": "http://carol:proxy-secret@127.0.0.1:9"},
    "plugin_settings": {"demo": {"token": "plugin-secret"}},
    "media_folders": {"movie": "/home/carol/Movies"}
  })");
  ASSERT_TRUE(secrets_->set(secrets::kTmdbApiKeyEntry, "stored-tmdb-secret"));
  diagnostics::LOG_RING().append(diagnostics::format_ring_line(
      log::Level::Info, "GET https://api.tmdb.test/3/movie/1?api_key=stored-tmdb-secret"));
  diagnostics::LOG_RING().append(diagnostics::format_ring_line(
      log::Level::Warn,
      "GET https://omdb.test/?apikey=legacy-omdb-secret via "
      "http://carol:proxy-secret@127.0.0.1:9 for /home/carol/Movies/x.mkv"));
  FeedbackFormInput f = form();
  f.include_diagnostics = true;
  auto text = build(f);
  ASSERT_TRUE(text) << text.error().message();
  auto ordered = json::parse_ordered(*text);
  ASSERT_TRUE(ordered);
  const json::OrderedValue& bundle = (*ordered)["diagnostics_bundle"];
  EXPECT_EQ(bundle["note"], std::string(kFeedbackReportNote));
  EXPECT_EQ(bundle["settings"]["omdb_key"], "configured");
  std::vector<std::string> keys;
  for (const auto& item : bundle.items()) keys.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "app");
  // The payload's own members keep their declared order around it.
  EXPECT_LT(text->find("\"diagnostics_bundle\""), text->find("\"client_ts\""));
  EXPECT_EQ(bundle["settings"]["tmdb_key"], "configured");
  for (std::string_view secret : {"legacy-omdb-secret", "stored-tmdb-secret", "proxy-secret",
                                  "carol", "plugin-secret", "/home/"}) {
    EXPECT_THAT(*text, Not(HasSubstr(secret))) << secret;
  }
}

// A fake feedback service recording what it was sent.
class FakeFeedbackService {
 public:
  FakeFeedbackService() {
    server_.routes().Post("/feedback/submit",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            ++requests_;
                            origin_ = req.get_header_value("Origin");
                            content_type_ = req.get_header_value("Content-Type");
                            body_ = req.body;
                            res.status = status_;
                            res.set_content(answer_, "application/json");
                            if (!location_.empty()) res.set_header("Location", location_);
                          });
    server_.routes().Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++elsewhere_;
      res.status = 201;
      res.set_content(R"({"ticket_id": "moved"})", "application/json");
    });
    EXPECT_TRUE(server_.start());
  }

  void answer(int status, std::string body, std::string location = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    answer_ = std::move(body);
    location_ = std::move(location);
  }
  std::string url() const { return server_.url("/feedback/submit"); }
  std::string base() const { return server_.url("/elsewhere"); }
  int requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int elsewhere() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elsewhere_;
  }
  std::string origin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return origin_;
  }
  std::string content_type() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return content_type_;
  }
  std::string body() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }

 private:
  qt::HttpServer server_;
  mutable std::mutex mutex_;
  int status_ = 201;
  std::string answer_ = R"({"ticket_id": "T-1"})";
  std::string location_;
  int requests_ = 0;
  int elsewhere_ = 0;
  std::string origin_, content_type_, body_;
};

std::string outcome_json(const SubmitOutcome& outcome) {
  return outcome ? json::write_compact(to_json(*outcome))
                 : "error " + json::write_compact(to_json(outcome.error()));
}

TEST_F(FeedbackTest, EveryStatusRow) {
  FakeFeedbackService service;
  const std::pair<int, std::string> answers[] = {
      {200, R"({"ticket_id": "T-9"})"},
      {201, R"({"ticket_id": "T-9", "extra": 1})"},
      {201, R"({"ticket_id": ""})"},
      {201, R"({"ticket_id": 9})"},
      {201, R"(["T-9"])"},
      {201, ""},
      {200, "not json"},
      {400, R"({"ticket_id": "T-9"})"},
      {413, ""},
      {429, R"({"retry_after_sec": 30})"},
      {429, R"({"retry_after_sec": 30.5})"},
      {429, R"({"retry_after_sec": -1})"},
      {429, R"({"retry_after_sec": "30"})"},
      {429, "busy"},
      {429, R"({"retry_after_sec": 18446744073709551615})"},
      {503, ""},
      {202, R"({"ticket_id": "T-9"})"},
      {500, ""},
      {299, ""},
  };
  const std::string expected[] = {
      R"({"ticket_id":"T-9","idempotent":true})",
      R"({"ticket_id":"T-9"})",
      R"({"ticket_id":""})",
      R"(error {"code":"internal","message":"Feedback response missing ticket_id."})",
      R"(error {"code":"internal","message":"Feedback response missing ticket_id."})",
      "error {\"code\":\"internal\",\"message\":\"Could not parse feedback response: ",
      "error {\"code\":\"internal\",\"message\":\"Could not parse feedback response: ",
      R"(error {"code":"validation_failed","message":"The feedback server rejected the report format."})",
      R"(error {"code":"payload_too_large","message":"The report is too large to upload. Try again without diagnostics."})",
      R"(error {"code":"rate_limited","message":"Too many reports from this device. Try again later.","retry_after_sec":30})",
      R"(error {"code":"rate_limited","message":"Too many reports from this device. Try again later."})",
      R"(error {"code":"rate_limited","message":"Too many reports from this device. Try again later."})",
      R"(error {"code":"rate_limited","message":"Too many reports from this device. Try again later."})",
      R"(error {"code":"rate_limited","message":"Too many reports from this device. Try again later."})",
      R"(error {"code":"rate_limited","message":"Too many reports from this device. Try again later.","retry_after_sec":18446744073709551615})",
      R"(error {"code":"server_busy","message":"The feedback server is busy. Please try again later."})",
      R"(error {"code":"server_error","message":"Unexpected feedback server response: 202 Accepted"})",
      R"(error {"code":"server_error","message":"Unexpected feedback server response: 500 Internal Server Error"})",
      R"(error {"code":"server_error","message":"Unexpected feedback server response: 299"})",
  };
  static_assert(std::size(answers) == std::size(expected));
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    service.answer(answers[i].first, answers[i].second);
    const std::string got = outcome_json(submit_feedback(app_, service.url(), form()));
    if (expected[i].back() == '}') {
      EXPECT_EQ(got, expected[i]) << answers[i].first << " " << answers[i].second;
    } else {
      EXPECT_THAT(got, StartsWith(expected[i])) << answers[i].first << " " << answers[i].second;
      EXPECT_GT(got.size(), expected[i].size() + 3);  // the reader's own text follows
    }
  }
  EXPECT_EQ(service.requests(), static_cast<int>(std::size(answers)));
}

TEST_F(FeedbackTest, SendsTheOriginContentTypeAndThePayloadUnchanged) {
  FakeFeedbackService service;
  clock::ScopedClockOverride at(1'700'000'000'000'000'000);
  FeedbackFormInput f = form();
  f.client_request_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  ASSERT_TRUE(submit_feedback(app_, service.url(), f));
  EXPECT_EQ(service.origin(), app_info::kAppOrigin);
  EXPECT_EQ(service.content_type(), "application/json");
  EXPECT_EQ(service.body(), build(f));  // same clock, same install id: the same text
}

TEST_F(FeedbackTest, InvalidInputSendsNothing) {
  FakeFeedbackService service;
  FeedbackFormInput f = form();
  f.user_email = "a@b";
  EXPECT_EQ(outcome_json(submit_feedback(app_, service.url(), f)),
            R"(error {"code":"internal","message":"invalid email"})");
  EXPECT_EQ(service.requests(), 0);
}

TEST_F(FeedbackTest, RedirectsAreNotFollowed) {
  FakeFeedbackService service;
  service.answer(307, "", service.base());
  EXPECT_EQ(
      outcome_json(submit_feedback(app_, service.url(), form())),
      R"(error {"code":"server_error","message":"Unexpected feedback server response: 307 Temporary Redirect"})");
  EXPECT_EQ(service.elsewhere(), 0);
}

TEST_F(FeedbackTest, AnAnswerPastTheCapCountsAsEmptyAndTheStatusDecides) {
  FakeFeedbackService service;
  const std::string big =
      R"({"ticket_id": "T-1", "pad": ")" + std::string(kAnswerByteCap, 'x') + "\"}";
  service.answer(201, big);
  const std::string got = outcome_json(submit_feedback(app_, service.url(), form()));
  EXPECT_THAT(got, StartsWith("error {\"code\":\"internal\",\"message\":\"Could not parse feedback "
                              "response: "));
  service.answer(413, big);
  EXPECT_THAT(outcome_json(submit_feedback(app_, service.url(), form())),
              HasSubstr("payload_too_large"));
}

TEST_F(FeedbackTest, ABodyCutOffAfterTheHeadCountsAsEmpty) {
  qt::HttpServer stalling;
  std::atomic<bool> release{false};
  stalling.routes().Post("/feedback/submit", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write("{\"retry_after_sec\": 3", 21);
      while (!release) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(stalling.start());
  auto outcome =
      submit_feedback(app_, stalling.url("/feedback/submit"), form(), {.timeout = qt::scaled(2s)});
  release = true;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "rate_limited");
  EXPECT_EQ(outcome.error().retry_after_sec, std::nullopt);
}

TEST_F(FeedbackTest, NoAnswerIsANetworkError) {
  qt::SilentListener silent;
  auto outcome =
      submit_feedback(app_, fmt::format("http://127.0.0.1:{}/feedback/submit", silent.port()),
                      form(), {.timeout = 300ms});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "network_error");
  EXPECT_THAT(outcome.error().message, StartsWith("Could not reach feedback server: timeout: "));

  const int closed = qt::free_loopback_port();
  auto refused =
      submit_feedback(app_, fmt::format("http://127.0.0.1:{}/feedback/submit", closed), form());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network_error");
}

TEST_F(FeedbackTest, CommandsReplyWithErrorObjectsAndArgumentMessages) {
  FakeFeedbackService service;
  endpoints::Endpoints configured = endpoints::current();
  const endpoints::Endpoints saved = configured;
  configured.feedback = service.url().substr(0, service.url().size() - kSubmitPath.size());
  endpoints::set_for_testing(configured);

  json::Value input = {
      {"trigger", "manual"}, {"include_diagnostics", false}, {"category", nullptr}};
  EXPECT_EQ(call("submit_feedback", {{"input", input}}),
            json::OrderedValue({{"ticket_id", "T-1"}}));
  const auto preview = call("build_feedback_payload", {{"input", input}});
  ASSERT_TRUE(preview.is_string()) << preview.dump();
  EXPECT_TRUE(json::parse(preview.get<std::string>()));

  input["user_email"] = "x";
  EXPECT_EQ(call("submit_feedback", {{"input", input}}),
            R"(error: {"code":"internal","message":"invalid email"})");
  EXPECT_EQ(call("build_feedback_payload", {{"input", input}}), "error: invalid email");
  EXPECT_THAT(call("submit_feedback", {{"input", {{"trigger", "manual"}}}}).get<std::string>(),
              StartsWith("error: invalid args `input` for command `submit_feedback`: missing field "
                         "`include_diagnostics`"));
  EXPECT_EQ(service.requests(), 1);

  HeadlessApp no_dir(UnavailableDataDir{"HOME is not set"});
  EXPECT_EQ(
      commands::testing::call_command(no_dir, registry_, "submit_feedback", {{"input", input}}),
      R"(error: {"code":"internal","message":"HOME is not set"})");
  EXPECT_EQ(commands::testing::call_command(no_dir, registry_, "build_feedback_payload",
                                            {{"input", input}}),
            "error: app data dir unavailable: HOME is not set");
  HeadlessApp no_store;
  EXPECT_EQ(
      commands::testing::call_command(no_store, registry_, "submit_feedback", {{"input", input}}),
      R"(error: {"code":"internal","message":"settings unavailable: app data dir was not resolved at startup"})");
  endpoints::set_for_testing(saved);
}

json::Value entry(std::string ticket, json::Value submitted_at) {
  return {{"entry",
           {{"ticket_id", ticket}, {"submitted_at", submitted_at}, {"description_preview", "d"}}}};
}

TEST_F(FeedbackTest, HistoryKeepsTheNewestFifty) {
  EXPECT_EQ(call("list_feedback_history"), json::OrderedValue::array());
  for (int i = 1; i <= 51; ++i) {
    ASSERT_EQ(call("add_feedback_history_entry", entry(fmt::format("T-{}", i), i)), nullptr);
  }
  const auto listed = call("list_feedback_history");
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front(), json::OrderedValue({{"ticket_id", "T-2"},
                                                {"submitted_at", 2},
                                                {"description_preview", "d"},
                                                {"category", nullptr}}));
  EXPECT_EQ(listed.back()["ticket_id"], "T-51");
}

TEST_F(FeedbackTest, HistoryKeepsDuplicatesAndNegativeTimesAndRefusesFractions) {
  json::Value with_category = entry("T-1", -5);
  with_category["entry"]["category"] = "bug";
  ASSERT_EQ(call("add_feedback_history_entry", with_category), nullptr);
  ASSERT_EQ(call("add_feedback_history_entry", entry("T-1", 7)), nullptr);
  const auto listed = call("list_feedback_history");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["submitted_at"], -5);
  EXPECT_EQ(listed[0]["category"], "bug");
  EXPECT_EQ(listed[1]["ticket_id"], "T-1");

  EXPECT_THAT(call("add_feedback_history_entry", entry("T-2", 1.5)).get<std::string>(),
              StartsWith("error: invalid args `entry` for command `add_feedback_history_entry`: "
                         "invalid type: floating point `1.5`"));
  EXPECT_EQ(call("list_feedback_history").size(), 2u);
}

TEST_F(FeedbackTest, AFailedSettingsWriteKeepsTheOldHistory) {
  ASSERT_EQ(call("add_feedback_history_entry", entry("T-1", 1)), nullptr);
  const std::string before = read_text(app_.data_dir() / "settings.json");
  {
    fs::ScopedSyscallFault fault(fs::Op::Write, ENOSPC);
    EXPECT_THAT(call("add_feedback_history_entry", entry("T-2", 2)).get<std::string>(),
                StartsWith("error: "));
    EXPECT_EQ(fault.calls_failed(), 1);
  }
  EXPECT_EQ(read_text(app_.data_dir() / "settings.json"), before);
  EXPECT_EQ(call("list_feedback_history").size(), 1u);

  HeadlessApp no_store;
  const std::string unavailable =
      "error: settings unavailable: app data dir was not resolved at startup";
  EXPECT_EQ(commands::testing::call_command(no_store, registry_, "list_feedback_history"),
            unavailable);
  EXPECT_EQ(commands::testing::call_command(no_store, registry_, "add_feedback_history_entry",
                                            entry("T-3", 3)),
            unavailable);
}

}  // namespace
}  // namespace quillery::feedback
