#include "app/plugin/connection.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fault_campaign/fault_campaign.h"
#include "tests/support_log/captured_log.h"
#include "tests/timing/deadline.h"

namespace quillery::plugin::connection {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using quillery::testing::CapturedLog;

// A router whose one method answers a text of `size` bytes.
class BigReplyRouter final : public CapabilityRouter {
 public:
  // A reply text that, with its envelope, just fits in one frame.
  static constexpr std::size_t kFull = 16 * 1024 * 1024 - 64;
  tl::expected<json::Value, RpcError> dispatch(const std::string& method,
                                               const json::Value&) override {
    if (method == "test.big") return json::Value(std::string(17 * 1024 * 1024, 'b'));
    if (method == "test.blob") return json::Value(std::string(5 * 1024 * 1024, 'b'));
    if (method == "test.full") return json::Value(std::string(kFull, 'f'));
    return json::Value("small");
  }
  void dispatch_notification(const std::string& method, const json::Value& params) override {
    std::lock_guard lock(mutex_);
    notes_.push_back(method + " " + params.dump());
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr auto kGrace = 300ms;
const auto kMargin = quillery::testing::scaled(20s);
// How long a request that the plugin answers may take.
const auto kAnswer = quillery::testing::scaled(20s);
// How long the host may take to build and encode frames near the 16 MiB
// limit: under the sanitizers each costs seconds of CPU (copies and JSON
// escaping of every byte), many times that on a busy machine.
const auto kFullFrames = quillery::testing::scaled(120s);

class Connection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as the host does at start-up
    CapturedLog::get();
  }
  void SetUp() override { CapturedLog::get().clear(); }
  void TearDown() override {
    const int pid = conn_ ? conn_->child_pid() : -1;
    conn_.reset();
    if (pid > 0) {
      EXPECT_TRUE(wait_until_gone(pid, kGrace + kMargin)) << "plugin process left behind";
    }
  }

  PluginConnection& start(std::vector<std::string> args = {},
                          std::shared_ptr<CapabilityRouter> router = nullptr,
                          const stdfs::path& dir = {}, ConnectionOptions options = {kGrace}) {
    if (!router) router = std::make_shared<MethodNotFoundRouter>("sample");
    auto spawned = PluginConnection::spawn("sample", SAMPLE_PLUGIN_PATH, args, {},
                                           dir.empty() ? dir_ : dir, router, options);
    EXPECT_TRUE(spawned.has_value()) << spawned.error().display();
    conn_ = std::move(*spawned);
    return *conn_;
  }

  tl::expected<RpcOutcome, ConnectionError> search(const std::string& query,
                                                   std::chrono::milliseconds timeout = kAnswer) {
    return conn_->send_request_with_timeout("search", {{"query", query}}, timeout);
  }

  // The ids of the requests the plugin has read, in order.
  std::vector<std::uint64_t> recorded_ids() {
    std::ifstream in(dir_ / "sample_plugin.requests.jsonl");
    std::vector<std::uint64_t> ids;
    std::string line;
    while (std::getline(in, line)) ids.push_back(json::parse(line)->at("id").get<std::uint64_t>());
    return ids;
  }

  // The -32000 error a waiting request gets when the connection ends.
  static std::string ended_message(const tl::expected<RpcOutcome, ConnectionError>& reply) {
    if (!reply) return "connection error: " + reply.error().display();
    if (reply->has_value()) return "result: " + (*reply)->dump();
    EXPECT_EQ(reply->error().code, -32000);
    return reply->error().message;
  }

  quillery::testing::ScopedTempDir tmp_{"quillery-conn"};
  stdfs::path dir_ = tmp_.dir();
  std::shared_ptr<PluginConnection> conn_;
};

TEST_F(Connection, IdsCountFromOneAndConcurrentRepliesReachTheirCallers) {
  start();
  auto describe = conn_->send_request_with_timeout("describe", json::Value::object(), kAnswer);
  ASSERT_TRUE(describe.has_value()) << describe.error().display();
  EXPECT_EQ((**describe)["schema_version"], 1);

  // The first request is held until the second arrives, so the replies come
  // back in reverse order.
  tl::expected<RpcOutcome, ConnectionError> held;
  std::thread first([&] {
    held =
        conn_->send_request_with_timeout("enrich", {{"candidate", {{"title", "hold"}}}}, kAnswer);
  });
  // The held request has reached the plugin before the releasing one goes.
  EXPECT_TRUE(quillery::testing::eventually([&] { return recorded_ids().size() >= 2; }))
      << "the held request never reached the plugin";
  auto released =
      conn_->send_request_with_timeout("enrich", {{"candidate", {{"title", "release"}}}}, kAnswer);
  first.join();
  ASSERT_TRUE(held.has_value() && held->has_value());
  ASSERT_TRUE(released.has_value() && released->has_value());
  EXPECT_EQ((**held)["title"], "hold");
  EXPECT_EQ((**released)["title"], "release");
  EXPECT_EQ(recorded_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(Connection, ATimedOutRequestsLateReplyIsLoggedAsUnknown) {
  // The unanswered request makes the plugin count as stalled: the release
  // gets the same generous wait as any answered request.
  ConnectionOptions options{kGrace};
  options.stalled_wait = kAnswer;
  start({}, nullptr, {}, options);
  // The plugin holds the request: no answer comes in time, however fast
  // the machine; the release then answers it long after its caller gave up.
  auto reply = search("hold", 100ms);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().display(), "plugin did not respond within 100ms");
  auto next = search("release");
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_TRUE(CapturedLog::get().wait_for(
      "WARN quillery_lib::plugin::connection plugin sample response for unknown id 1: ignoring"));
}

TEST_F(Connection, AReplyWithAnotherIdCompletesNothing) {
  start();
  auto reply = search("wrong-id", 500ms);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, ConnectionError::Kind::Timeout);
  EXPECT_TRUE(CapturedLog::get().wait_for("plugin sample response for unknown id 1001: ignoring"));
}

TEST_F(Connection, WaitingRequestsFailOnlyAfterTheChildIsReaped) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exit:3", "plugin connection crashed: ChildExitedNonZero(Some(3))"},
      {"exit:0", "plugin connection closed"},
      {"crash", "plugin connection crashed: ChildExitedNonZero(None)"},
      {"oversized",
       "plugin connection crashed: Malformed(\"frame too large: 16777217 bytes > "
       "MAX_FRAME_BYTES (16777216)\")"},
      {"non-utf8",
       "plugin connection crashed: Malformed(\"non-utf8 frame: invalid utf-8 sequence of 1 "
       "bytes from index 1\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    CapturedLog::get().clear();
    // A killed child can take a while to be gone on a busy machine: with a
    // long grace period, only a child that was given it (and not killed at
    // once) is still there when it ends.
    start({}, nullptr, {}, ConnectionOptions{kMargin});
    const int pid = conn_->child_pid();
    auto reply = search(c.query);
    EXPECT_EQ(ended_message(reply), c.message);
    // Reaped before the request failed, and a bad frame is not given the
    // grace period.
    EXPECT_TRUE(wait_until_gone(pid, 0ms));
    if (c.query == "oversized" || c.query == "non-utf8") {
      EXPECT_TRUE(CapturedLog::get().wait_for("reader stopped with Malformed("));
      for (const auto& line : CapturedLog::get().lines()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("did not exit within")));
      }
    }
    // The ended connection fails later requests at once.
    auto later = search("plain", 60s);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), "plugin connection closed before response arrived");
  }
}

TEST_F(Connection, AChildThatClosesStdoutButStaysIsKilledAfterTheGrace) {
  start({"--close-stdout"});
  auto reply = search("plain");
  EXPECT_EQ(ended_message(reply), "plugin connection crashed: ChildExitedNonZero(None)");
  EXPECT_TRUE(CapturedLog::get().wait_for(
      "plugin sample did not exit within 300ms after reader stopped (Eof); killing child to avoid "
      "a leak"));
}

// A process the plugin started keeps its stdout open: the plugin's exit is
// still seen at once, and the process it left behind is killed with it.
TEST_F(Connection, APluginsExitIsSeenWhileItsChildHoldsStdout) {
  start();
  auto forked = search("fork");
  ASSERT_TRUE(forked.has_value() && forked->has_value());
  const int grandchild = std::stoi(read_file(dir_ / "sample_plugin.forked.pid"));
  const int pid = conn_->child_pid();
  EXPECT_EQ(::getpgid(grandchild), pid);

  const auto started = std::chrono::steady_clock::now();
  auto reply = search("exit:3", kAnswer);
  EXPECT_EQ(ended_message(reply), "plugin connection crashed: ChildExitedNonZero(Some(3))");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGrace + kMargin / 2);
  EXPECT_TRUE(wait_until_gone(pid, 0ms));
  EXPECT_TRUE(wait_until_gone(grandchild, kMargin));
}

TEST_F(Connection, BadPayloadsCostOneFrameAndErrorObjectsAreChecked) {
  start();
  for (const char* query : {"unparseable", "deep"}) {
    auto reply = search(query);
    ASSERT_TRUE(reply.has_value() && reply->has_value()) << query;
    EXPECT_EQ(**reply, json::Value::array());
  }
  EXPECT_TRUE(CapturedLog::get().wait_for("plugin sample sent unparseable JSON: "));
  EXPECT_TRUE(CapturedLog::get().wait_for("recursion limit exceeded"));

  auto malformed = search("malformed-error");
  ASSERT_TRUE(malformed.has_value());
  ASSERT_FALSE(malformed->has_value());
  EXPECT_EQ(
      malformed->error(),
      (RpcError{-32603, R"(malformed error object: {"code":99999999999,"message":"x"})", {}}));

  auto coded = search("error:-32002");
  ASSERT_TRUE(coded.has_value() && !coded->has_value());
  EXPECT_EQ(rpc_error_to_provider(coded->error()),
            plugin_api::ProviderError::rate_limited("sample error"));
}

TEST_F(Connection, PluginRequestsAreAnsweredThroughTheRouter) {
  auto router = std::make_shared<BigReplyRouter>();
  start({}, router);
  auto big = search("host:test.big", kFullFrames);
  ASSERT_TRUE(big.has_value() && big->has_value());
  const json::Value& host_reply = (**big)["host_reply"];
  EXPECT_EQ(host_reply["id"], 1);
  EXPECT_EQ(host_reply["error"]["code"], -32603);
  EXPECT_THAT(host_reply["error"]["message"].get<std::string>(),
              HasSubstr("host response too large for the plugin transport"));
  EXPECT_TRUE(
      CapturedLog::get().wait_for("plugin sample outbound frame too large (frame too large: "));

  auto small = search("host:other");
  ASSERT_TRUE(small.has_value() && small->has_value());
  EXPECT_EQ((**small)["host_reply"]["result"], "small");

  auto noted = search("notify:host.log");
  ASSERT_TRUE(noted.has_value() && noted->has_value());
  EXPECT_THAT(router->notes(),
              ::testing::ElementsAre(R"(host.log {"level":"info","message":"hello"})"));
}

TEST_F(Connection, TheDefaultRouterAnswersMethodNotFound) {
  start();
  auto reply = search("host:host.http_fetch");
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ(
      (**reply)["host_reply"]["error"],
      json::parse(R"({"code":-32601,"message":"method not found: host.http_fetch"})").value());
}

TEST_F(Connection, DroppingTheLastReferenceKillsTheChildAtOnce) {
  start({"--never-answer"});
  const int pid = conn_->child_pid();
  conn_.reset();
  EXPECT_TRUE(wait_until_gone(pid, kMargin));
  EXPECT_TRUE(CapturedLog::get().wait_for("plugin sample connection dropped; killing child"));
  EXPECT_TRUE(CapturedLog::get().wait_for("plugin sample reader exited: ShutdownRequested"));
}

// Stopping at the end of the app: a plugin that ends on the close of its
// stdin does so (and the helper it left in its group is killed); one that
// ignores it is killed after the grace. Requests made meanwhile fail at once.
TEST_F(Connection, StoppingEveryPluginEndsEachChildAndItsGroup) {
  quillery::testing::ScopedTempDir other_tmp{"quillery-conn-other"};
  start({"--helper"});
  auto stubborn = PluginConnection::spawn(
      "stubborn", SAMPLE_PLUGIN_PATH, {"--ignore-eof"}, {}, other_tmp.dir(),
      std::make_shared<MethodNotFoundRouter>("stubborn"), ConnectionOptions{kGrace});
  ASSERT_TRUE(stubborn.has_value());
  ASSERT_TRUE(quillery::testing::eventually(
      [&] { return stdfs::exists(dir_ / "sample_plugin.helper.pid"); }));
  const int helper = std::stoi(read_file(dir_ / "sample_plugin.helper.pid"));
  const std::vector<int> pids = {conn_->child_pid(), (*stubborn)->child_pid(), helper};

  EXPECT_EQ(stop_every_plugin("test"), 2u);
  for (const int pid : pids) EXPECT_TRUE(wait_until_gone(pid, kMargin)) << pid;
  EXPECT_TRUE(CapturedLog::get().wait_for("plugin sample reader exited: ChildExitedClean"));
  EXPECT_TRUE(CapturedLog::get().wait_for(
      "plugin stubborn still running 300ms after its stdin closed; killing it"));
  auto later = (*stubborn)->send_request_with_timeout("search", json::Value::object(), kAnswer);
  ASSERT_TRUE(later.has_value());
  ASSERT_FALSE(later->has_value());
  EXPECT_EQ(later->error().message, "plugin stopped: the application is ending");
  EXPECT_EQ(stop_every_plugin("test"), 0u);
}

TEST_F(Connection, APluginThatStopsReadingIsKilledOnceItsQueueIsFull) {
  // The plugin never reads its stdin; on cue it asks for four 5 MiB
  // replies, which cannot all be queued for it under a 12 MiB limit.
  ConnectionOptions options{kGrace};
  options.max_queued_bytes = std::size_t{12} << 20;
  start({"--flood=test.blob:4"}, std::make_shared<BigReplyRouter>(), {}, options);
  const int pid = conn_->child_pid();
  tl::expected<RpcOutcome, ConnectionError> reply;
  std::thread waiting([&] { reply = search("plain", kFullFrames); });
  EXPECT_TRUE(quillery::testing::eventually([&] { return conn_->waiting_requests() == 1; }));
  std::ofstream(dir_ / "flood.go") << "go";
  waiting.join();

  EXPECT_THAT(ended_message(reply), HasSubstr("plugin connection crashed: Io(\"stdin not read: "));
  EXPECT_TRUE(wait_until_gone(pid, 0ms));
  const std::size_t limit = options.queue_limit();
  EXPECT_GT(conn_->peak_queued_bytes(), limit - (6u << 20));
  EXPECT_LE(conn_->peak_queued_bytes(), limit);
  EXPECT_TRUE(quillery::testing::eventually([&] { return conn_->queued_bytes() == 0; }))
      << conn_->queued_bytes() << " bytes still queued";
  EXPECT_TRUE(
      CapturedLog::get().wait_for("plugin sample stopped reading its stdin (stdin not read: "));
  auto later = search("plain");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, ConnectionError::Kind::Closed);
}

// Two plugins that read nothing, each within its own limit: once their queues
// together pass the shared limit, the one holding the most is killed and the
// other keeps running.
TEST_F(Connection, AllPluginsQueuesTogetherStayBounded) {
  auto limit = std::make_shared<SharedQueueLimit>(std::size_t{24} << 20);
  ConnectionOptions options{kGrace};
  options.all_queues = limit;
  auto router = std::make_shared<BigReplyRouter>();
  start({"--flood=test.blob:4"}, router, {}, options);
  const int heavy = conn_->child_pid();
  std::ofstream(dir_ / "flood.go") << "go";
  const std::size_t four = 4 * (std::size_t{5} << 20);
  ASSERT_TRUE(quillery::testing::eventually([&] { return conn_->queued_bytes() >= four; }))
      << conn_->queued_bytes();

  quillery::testing::ScopedTempDir light_tmp{"quillery-conn-light"};
  auto light = PluginConnection::spawn("light", SAMPLE_PLUGIN_PATH, {"--flood=test.blob:4"}, {},
                                       light_tmp.dir(), router, options);
  ASSERT_TRUE(light.has_value());
  std::ofstream(stdfs::path(light_tmp.dir()) / "flood.go") << "go";
  EXPECT_TRUE(wait_until_gone(heavy, kMargin)) << "the heaviest queue's plugin still runs";
  EXPECT_TRUE(CapturedLog::get().wait_for(
      "plugin sample stopped reading its stdin (stdin not read: 20971"));
  EXPECT_TRUE(quillery::testing::eventually([&] { return (*light)->queued_bytes() >= four; }))
      << (*light)->queued_bytes();
  EXPECT_FALSE(wait_until_gone((*light)->child_pid(), 0ms)) << "the lighter plugin was killed";
  EXPECT_TRUE(quillery::testing::eventually([&] { return limit->queued() <= limit->limit(); }))
      << limit->queued();
  for (const auto& line : CapturedLog::get().lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("plugin light stopped reading")));
  }
  const int light_pid = (*light)->child_pid();
  light->reset();
  EXPECT_TRUE(wait_until_gone(light_pid, kMargin));
}

// Full-frame replies to every request the plugin may have in flight fit in
// the queue: a plugin slow to read them is not taken for one that stopped.
// With two requests in flight and none of the host's waiting, the queue's
// limit is exactly two full frames: the rule of the default eight and four,
// at a quarter of the work.
TEST_F(Connection, FullRepliesToEveryRequestInFlightFitInTheQueue) {
  ConnectionOptions options{kGrace};
  options.max_host_requests_in_flight = 2;
  options.max_waiting_requests = 0;
  start({"--flood=test.full:2"}, std::make_shared<BigReplyRouter>(), {}, options);
  const int pid = conn_->child_pid();
  std::ofstream(dir_ / "flood.go") << "go";
  const std::size_t reply_size = BigReplyRouter::kFull;
  EXPECT_TRUE(quillery::testing::eventually(
      [&] { return conn_->peak_queued_bytes() >= 2 * reply_size; }, kFullFrames))
      << conn_->peak_queued_bytes() << " bytes queued at most";
  EXPECT_FALSE(wait_until_gone(pid, 0ms)) << "a busy plugin was killed";
  for (const auto& line : CapturedLog::get().lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("stopped reading its stdin")));
  }
}

TEST_F(Connection, AStalledPluginHoldsLaterCallersOnlyBriefly) {
  ConnectionOptions options{kGrace};
  // Long enough for the plugin to answer the release within it.
  options.stalled_wait = quillery::testing::scaled(3s);
  start({}, nullptr, {}, options);
  // Unanswered for its whole time-out, and not a frame since: stalled.
  ASSERT_FALSE(search("hold", 100ms).has_value());
  auto capped = search("hold", kAnswer);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(
      capped.error().display(),
      "plugin did not respond within " + plugin_api::provider::duration_text(options.stalled_wait));

  // Once the plugin speaks again, callers wait their full time-out.
  auto released = search("release", kAnswer);
  ASSERT_TRUE(released.has_value() && released->has_value());
  auto full = search("hold", 300ms);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().display(), "plugin did not respond within 300ms");
}

// A plugin whose request loop is stuck may still send frames: notifications,
// or replies to ids nobody asked. Neither ends the stall.
TEST_F(Connection, OnlyARepliedRequestClearsTheStall) {
  for (const char* chatter : {"--notify-every=20", "--stray-replies=20"}) {
    SCOPED_TRACE(chatter);
    ConnectionOptions options{kGrace};
    options.stalled_wait = 300ms;
    start({"--never-answer", chatter}, nullptr, {}, options);
    ASSERT_FALSE(search("plain", 200ms).has_value());
    for (int i = 0; i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto capped = search("plain", kAnswer);
      ASSERT_FALSE(capped.has_value());
      EXPECT_EQ(capped.error().display(), "plugin did not respond within 300ms");
      EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswer);
    }
    if (std::string_view(chatter).starts_with("--stray")) {
      EXPECT_TRUE(CapturedLog::get().wait_for("plugin sample response for unknown id 1000001"));
    }
    const int pid = conn_->child_pid();
    conn_.reset();
    EXPECT_TRUE(wait_until_gone(pid, kGrace + kMargin));
  }
}

TEST_F(Connection, OnlyFourHostRequestsWaitOnAPluginAtOnce) {
  start({"--never-answer"});
  std::vector<std::thread> callers;
  std::vector<tl::expected<RpcOutcome, ConnectionError>> replies(4);
  for (auto& reply : replies) callers.emplace_back([&] { reply = search("plain", kAnswer); });
  EXPECT_TRUE(quillery::testing::eventually([&] { return conn_->waiting_requests() == 4; }));

  auto refused = search("plain", kAnswer);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error(),
            (RpcError{-32603, "plugin sample already has 4 requests waiting for its replies", {}}));

  ::kill(conn_->child_pid(), SIGKILL);
  for (auto& caller : callers) caller.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(ended_message(reply), "plugin connection crashed: ChildExitedNonZero(None)");
  }
}

TEST_F(Connection, StartFailuresAndOversizeRequests) {
  auto missing = PluginConnection::spawn("sample", dir_ / "nope", {}, {}, dir_,
                                         std::make_shared<MethodNotFoundRouter>("sample"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "plugin spawn failed: " + (dir_ / "nope").string() + ": No such file or directory");

  start();
  auto big =
      conn_->send_request_with_timeout("search", {{"query", std::string(17 << 20, 'q')}}, kAnswer);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ConnectionError::Kind::FrameTooLarge);
  EXPECT_THAT(big.error().display(), HasSubstr("frame too large: frame too large: "));
  EXPECT_TRUE(recorded_ids().empty());
}

TEST_F(Connection, APluginHoldsOnlyTheThreeStandardDescriptors) {
  stdfs::create_directories(dir_ / "a");
  stdfs::create_directories(dir_ / "b");
  // A host descriptor that is not close-on-exec must not reach a plugin.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  start({}, nullptr, dir_ / "a");
  auto first = conn_;
  start({}, nullptr, dir_ / "b");
  for (const auto& conn : {first, conn_}) {
    ASSERT_TRUE(
        conn->send_request_with_timeout("describe", json::Value::object(), kAnswer).has_value());
    std::vector<std::string> fds;
    for (const auto& entry :
         stdfs::directory_iterator(fmt::format("/proc/{}/fd", conn->child_pid()))) {
      fds.push_back(entry.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  }
  ::close(inheritable);
  const int first_pid = first->child_pid();
  first.reset();
  EXPECT_TRUE(wait_until_gone(first_pid, kGrace + kMargin));
}

TEST_F(Connection, AStderrFloodReachesTheLogCapped) {
  start({"--stderr-flood=70000"});
  EXPECT_TRUE(CapturedLog::get().wait_for(
      "[plugin sample stderr] <stderr capture truncated after 65536 bytes>"));
  std::size_t lines = 0;
  for (const auto& line : CapturedLog::get().lines()) {
    if (line.find("[plugin sample stderr] eee") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 655u);  // 65,536 bytes hold 655 whole 100-byte lines
}

TEST_F(Connection, TypedCallsTurnEveryFailureIntoAProviderError) {
  using plugin_api::ProviderError;
  start();
  std::ofstream(dir_ / "search.json") << R"(["a", "b"])";
  auto listed =
      rpc_call_with_timeout<std::vector<std::string>>(*conn_, "search", {{"query", "x"}}, kAnswer);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b"}));

  auto unreadable =
      rpc_call_with_timeout<std::vector<int>>(*conn_, "search", {{"query", "x"}}, kAnswer);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(),
            ProviderError::parse_error("plugin search: invalid type: string \"a\", expected i32"));

  auto refused =
      rpc_call_with_timeout<json::Value>(*conn_, "search", {{"query", "error:-32004"}}, kAnswer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::forbidden("sample error"));

  auto slow = rpc_call_with_timeout<json::Value>(*conn_, "search", {{"query", "hold"}}, 100ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), ProviderError::network_timeout("plugin did not respond within 100ms"));
}

TEST(StderrLimiter, CapsLinesAndTheTotal) {
  StderrLogLimiter limiter;
  std::vector<std::string> lines = limiter.push(std::string(5000, 'x') + "\n\nshort\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4096, 'x') + "... <stderr line truncated by 904 bytes>");
  EXPECT_EQ(lines[1], "short\r");
  EXPECT_EQ(limiter.push("tail"), std::vector<std::string>{});
  EXPECT_EQ(limiter.flush(), "tail");
  EXPECT_EQ(limiter.flush(), std::nullopt);

  StderrLogLimiter capped;
  std::vector<std::string> out = capped.push(std::string(65530, '\n') + "abcdefgh\nmore\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "<stderr capture truncated after 65536 bytes>");
  EXPECT_EQ(capped.push("\n\n"), std::vector<std::string>{});
  EXPECT_EQ(capped.flush(), "abcdef");
  EXPECT_EQ(StderrLogLimiter().push("\xff\n")[0], "\xEF\xBF\xBD");

  // The caps count what is logged: each invalid byte becomes three.
  StderrLogLimiter invalid;
  const auto wide = invalid.push(std::string(4096, '\xff') + "\n");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0], [] {
    std::string out;
    for (int i = 0; i < 1365; ++i) out += "\xEF\xBF\xBD";
    return out + "... <stderr line truncated by 8193 bytes>";
  }());
  std::size_t logged = 0;
  for (int i = 0; i < 64; ++i) {
    for (const auto& line : invalid.push(std::string(1000, '\xff') + "\n")) logged += line.size() + 1;
  }
  EXPECT_LE(logged, StderrLogLimiter::kTotalCap + 200);
}

TEST(ClipPluginText, CutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(clip_plugin_text("short"), "short");
  EXPECT_EQ(clip_plugin_text(std::string(4096, 'x')), std::string(4096, 'x'));
  EXPECT_EQ(clip_plugin_text(std::string(1 << 20, 'x')),
            std::string(4096, 'x') + "\u2026 <truncated 1044480 bytes>");
  // "é" is two bytes: a cut after three bytes would split the second one.
  EXPECT_EQ(clip_plugin_text("\u00e9\u00e9\u00e9", 3), "\u00e9\u2026 <truncated 4 bytes>");
}

TEST(RpcErrorToProvider, DataWinsOverTheCode) {
  using plugin_api::ProviderError;
  EXPECT_EQ(
      rpc_error_to_provider(
          {-32001, "m", json::parse(R"({"kind":"RateLimited","message":"slow down"})").value()}),
      ProviderError::rate_limited("slow down"));
  EXPECT_EQ(rpc_error_to_provider({-32001, "m", {}}), ProviderError::not_found("m"));
  EXPECT_EQ(rpc_error_to_provider({-32005, "m", json::Value(3)}), ProviderError::parse_error("m"));
  EXPECT_EQ(rpc_error_to_provider({7, "m", {}}), ProviderError::other("m"));
}

}  // namespace
}  // namespace quillery::plugin::connection
