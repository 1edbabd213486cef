// The sample plugin: a provider of its own kind ("sample_kind") that answers
// describe, search, enrich, make_layout_intent and make_nfo, each from
// `{method}.json` in its working folder when that file exists (otherwise
// from small built-in answers). It records its pid, working folder and
// environment in that folder, and every request it reads.
//
// Arguments (misbehaviour from the start):
//   --describe-schema=N   describe answers schema_version N
//   --exit-at-once=N      exit with status N before reading anything
//   --never-answer        read every request, answer none
//   --describe-only       answer describe, read every other request and
//                         answer none
//   --close-stdout        close stdout at once and stay alive
//   --notify-every=MS     send the host a host.log notification every MS
//                         milliseconds, whatever else it does
//   --stray-replies=MS    send the host a reply for an id it never asked
//                         (1000000, 1000001, …) every MS milliseconds
//   --ignore-eof          keep running once stdin has ended (until killed)
//   --helper              start a helper process at once that stays in the
//                         plugin's group, holds none of its pipes and
//                         outlives it (its pid in sample_plugin.helper.pid)
//   --stderr-flood=N      write N bytes of 100-byte lines to stderr first
//   --flood=METHOD:N      never read stdin; once a file `flood.go` appears in
//                         the working folder, send the host N requests of
//                         METHOD with {} params, then stay alive
//
// Query text (the "query" param as a string, or its "title"; for enrich and
// make_nfo the candidate's "title"), misbehaviour for one request:
//   sleep:MS          answer after MS milliseconds
//   oversized         announce a frame of 16,777,217 bytes
//   wrong-id          answer with the id plus 1000
//   unparseable       send a frame that is not JSON, then answer
//   non-utf8          send a frame that is not UTF-8
//   deep              send a 100,000-deep array, then answer
//   malformed-error   answer with an error whose code is out of range
//   error:CODE        answer with the error CODE "sample error"
//   crash             die by SIGKILL
//   exit:N            exit with status N
//   fork              start a child process that keeps the plugin's stdout
//                     open and waits forever (its pid in
//                     sample_plugin.forked.pid), then answer
//   hold / release    a held request is answered after "release" is
//   host:METHOD       call the host's METHOD with {"size": …} params and
//                     answer {"host_reply": <the host's reply message>}
//   notify:METHOD     send the host a notification, then answer
//   fetch:URL         ask the host to fetch URL (host.http_fetch), then
//                     answer as usual with the first candidate's "plot"
//                     set to the fetched body (or the host's error message)
//   fetch-many:N:URL  send N host.http_fetch requests for URL at once, then
//                     answer {"host_replies": [the N reply messages, in the
//                     order they arrived]}; each reply as it arrives is
//                     told in a host.log notification ("fetch-many: reply")
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "plugin-api/framing/framing.h"
#include "plugin-api/protocol/protocol.h"

extern char** environ;

namespace {

namespace framing = quillery::plugin_api::framing;
namespace protocol = quillery::plugin_api::protocol;
namespace json = quillery::json;

struct Switches {
  std::uint32_t describe_schema = 1;
  int exit_at_once = -1;
  bool never_answer = false;
  bool describe_only = false;
  bool close_stdout = false;
  bool ignore_eof = false;
  bool helper = false;
  long stray_replies_ms = 0;
  long stderr_flood = 0;
  long notify_every_ms = 0;
  std::string flood_method;
  long flood_count = 0;
};

Switches read_switches(int argc, char** argv) {
  Switches s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("--describe-schema")) s.describe_schema = std::stoul(*v);
    if (auto v = value("--exit-at-once")) s.exit_at_once = std::stoi(*v);
    if (auto v = value("--stderr-flood")) s.stderr_flood = std::stol(*v);
    if (auto v = value("--notify-every")) s.notify_every_ms = std::stol(*v);
    if (auto v = value("--stray-replies")) s.stray_replies_ms = std::stol(*v);
    if (auto v = value("--flood")) {
      const std::size_t colon = v->rfind(':');
      s.flood_method = v->substr(0, colon);
      s.flood_count = std::stol(v->substr(colon + 1));
    }
    if (arg == "--never-answer") s.never_answer = true;
    if (arg == "--describe-only") s.describe_only = true;
    if (arg == "--close-stdout") s.close_stdout = true;
    if (arg == "--ignore-eof") s.ignore_eof = true;
    if (arg == "--helper") s.helper = true;
  }
  return s;
}

// Whole or not at all: a test may read the file while the plugin is being
// killed half-way through writing it.
void write_text(const std::string& name, const std::string& text) {
  const std::string temporary = name + ".tmp." + std::to_string(::getpid());
  { std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text; }
  std::error_code ec;
  std::filesystem::rename(temporary, name, ec);
}

void record_start() {
  write_text("sample_plugin.pid", std::to_string(::getpid()));
  std::error_code ec;
  write_text("sample_plugin.cwd", std::filesystem::current_path(ec).string());
  json::Value env = json::Value::object();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  write_text("sample_plugin.env.json", json::write_compact(env));
}

void record_request(const std::string& payload) {
  std::ofstream("sample_plugin.requests.jsonl", std::ios::binary | std::ios::app)
      << payload << "\n";
}

// Whole frames only: a notifying thread may write beside the answers.
std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

void send_raw(std::string_view bytes) {
  std::lock_guard lock(stdout_mutex());
  if (!framing::write_all(1, bytes).empty()) std::_Exit(0);
}

void send_payload(const std::string& payload) { send_raw(*framing::encode_frame_checked(payload)); }

void send_result(std::uint64_t id, json::Value result) {
  send_payload(protocol::write_response(protocol::Response::success(id, std::move(result))));
}

void send_error(std::uint64_t id, std::int32_t code, std::string message) {
  send_payload(protocol::write_response(
      protocol::Response::failure(id, protocol::RpcError{code, std::move(message), {}})));
}

std::optional<json::Value> read_json_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  if (!value) return std::nullopt;
  return *value;
}

std::string trigger_of(const json::Value& params) {
  if (!params.is_object()) return {};
  for (const char* key : {"query", "candidate"}) {
    auto it = params.find(key);
    if (it == params.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("title") && (*it)["title"].is_string()) {
      return (*it)["title"].get<std::string>();
    }
  }
  return {};
}

class Plugin {
 public:
  explicit Plugin(Switches switches) : switches_(switches) {}

  int run() {
    framing::FdByteSource in(0);
    while (true) {
      framing::FrameRead read = framing::read_frame(in);
      if (read.status != framing::FrameRead::Status::Frame) {
        if (!switches_.ignore_eof) return 0;
        while (true) ::pause();
      }
      auto value = protocol::parse_payload(read.payload);
      if (!value) continue;
      record_request(read.payload);
      auto incoming = protocol::classify(*value);
      if (auto* request = std::get_if<protocol::RequestMessage>(&incoming)) {
        if (switches_.never_answer) continue;
        if (switches_.describe_only && request->method != "describe") continue;
        handle(*request);
      }
    }
  }

 private:
  json::Value normal_answer(const protocol::RequestMessage& request) {
    if (auto from_file = read_json_file(request.method + ".json")) return *from_file;
    if (request.method == "describe") {
      return {{"schema_version", switches_.describe_schema},
              {"id", "sample"},
              {"display_name", "Sample"},
              {"kinds", {"sample_kind"}}};
    }
    if (request.method == "search") return json::Value::array();
    if (request.method == "enrich") {
      return request.params.is_object() && request.params.contains("candidate")
                 ? request.params["candidate"]
                 : json::Value::object();
    }
    if (request.method == "make_layout_intent") return {{"base_name", "sample"}};
    return {{"bytes", json::Value::array()}};
  }

  void answer(const protocol::RequestMessage& request) {
    static const std::vector<std::string> known = {"describe", "search", "enrich",
                                                   "make_layout_intent", "make_nfo"};
    if (std::find(known.begin(), known.end(), request.method) == known.end()) {
      send_error(request.id, protocol::kMethodNotFound, "unknown method " + request.method);
      return;
    }
    send_result(request.id, normal_answer(request));
  }

  // Calls the host and waits for the reply with that id.
  json::Value call_host(const std::string& method, const json::Value& params) {
    const std::uint64_t id = next_host_id_++;
    send_payload(protocol::write_request(id, method, params));
    framing::FdByteSource in(0);
    while (true) {
      framing::FrameRead read = framing::read_frame(in);
      if (read.status != framing::FrameRead::Status::Frame) std::_Exit(0);
      auto value = protocol::parse_payload(read.payload);
      if (!value) continue;
      if (value->is_object() && value->contains("id") && (*value)["id"] == id) return *value;
    }
  }

  // Sends `n` host requests at once and collects their replies.
  json::Value call_host_many(long n, const std::string& method, const json::Value& params) {
    std::vector<std::uint64_t> ids;
    for (long i = 0; i < n; ++i) {
      ids.push_back(next_host_id_++);
      send_payload(protocol::write_request(ids.back(), method, params));
    }
    json::Value replies = json::Value::array();
    framing::FdByteSource in(0);
    while (static_cast<long>(replies.size()) < n) {
      framing::FrameRead read = framing::read_frame(in);
      if (read.status != framing::FrameRead::Status::Frame) std::_Exit(0);
      auto value = protocol::parse_payload(read.payload);
      if (!value || !value->is_object() || !value->contains("id") || value->contains("method")) {
        continue;
      }
      if (std::find(ids.begin(), ids.end(), (*value)["id"]) != ids.end()) {
        replies.push_back(std::move(*value));
        send_payload(
            R"({"jsonrpc":"2.0","method":"host.log","params":{"level":"info","message":"fetch-many: reply"}})");
      }
    }
    return replies;
  }

  void handle(const protocol::RequestMessage& request) {
    const std::string trigger = trigger_of(request.params);
    auto arg = [&](std::string_view prefix) -> std::optional<std::string> {
      if (trigger.rfind(prefix, 0) == 0) return trigger.substr(prefix.size());
      return std::nullopt;
    };
    if (auto ms = arg("sleep:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(*ms)));
      answer(request);
    } else if (trigger == "oversized") {
      send_raw(std::string("\x01\x00\x00\x01", 4));
      ::pause();
    } else if (trigger == "wrong-id") {
      send_result(request.id + 1000, json::Value::array());
    } else if (trigger == "unparseable") {
      send_payload("{nope");
      answer(request);
    } else if (trigger == "non-utf8") {
      send_payload("\"\xff\"");
      ::pause();
    } else if (trigger == "deep") {
      send_payload(std::string(100000, '[') + std::string(100000, ']'));
      answer(request);
    } else if (trigger == "malformed-error") {
      send_payload(R"({"jsonrpc":"2.0","id":)" + std::to_string(request.id) +
                   R"(,"error":{"code":99999999999,"message":"x"}})");
    } else if (auto code = arg("error:")) {
      send_error(request.id, std::stoi(*code), "sample error");
    } else if (trigger == "fork") {
      const pid_t forked = ::fork();
      if (forked == 0) {
        while (true) ::pause();
      }
      write_text("sample_plugin.forked.pid", std::to_string(forked));
      answer(request);
    } else if (trigger == "crash") {
      ::kill(::getpid(), SIGKILL);
    } else if (auto status = arg("exit:")) {
      std::_Exit(std::stoi(*status));
    } else if (trigger == "hold") {
      held_.push_back(request);
    } else if (trigger == "release") {
      answer(request);
      for (const auto& held : held_) answer(held);
      held_.clear();
    } else if (auto method = arg("host:")) {
      json::Value reply = call_host(*method, json::Value::object());
      send_result(request.id, {{"host_reply", std::move(reply)}});
    } else if (auto many = arg("fetch-many:")) {
      const std::size_t colon = many->find(':');
      json::Value replies = call_host_many(std::stol(many->substr(0, colon)), "host.http_fetch",
                                           {{"url", many->substr(colon + 1)}});
      send_result(request.id, {{"host_replies", std::move(replies)}});
    } else if (auto url = arg("fetch:")) {
      json::Value reply = call_host("host.http_fetch", {{"url", *url}});
      const json::Value body =
          reply.contains("result") ? reply["result"]["body"] : reply["error"]["message"];
      json::Value out = normal_answer(request);
      json::Value* first = out.is_array() ? (out.empty() ? nullptr : &out[0]) : &out;
      if (first != nullptr && first->is_object()) (*first)["plot"] = body;
      send_result(request.id, std::move(out));
    } else if (auto method = arg("notify:")) {
      send_payload(R"({"jsonrpc":"2.0","method":)" + json::Value(*method).dump() +
                   R"(,"params":{"level":"info","message":"hello"}})");
      answer(request);
    } else {
      answer(request);
    }
  }

  Switches switches_;
  std::vector<protocol::RequestMessage> held_;
  std::uint64_t next_host_id_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const Switches switches = read_switches(argc, argv);
  record_start();
  if (switches.exit_at_once >= 0) std::_Exit(switches.exit_at_once);
  if (switches.stderr_flood > 0) {
    std::string line(99, 'e');
    line.push_back('\n');
    for (long written = 0; written < switches.stderr_flood; written += 100) {
      if (!framing::write_all(2, line).empty()) break;
    }
  }
  if (switches.helper) {
    const pid_t helper = ::fork();
    if (helper == 0) {
      // None of the plugin's pipes: the helper neither holds stdout open nor
      // notices the plugin's end.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      while (true) ::pause();
    }
    write_text("sample_plugin.helper.pid", std::to_string(helper));
  }
  if (switches.stray_replies_ms > 0) {
    std::thread([every = std::chrono::milliseconds(switches.stray_replies_ms)] {
      for (std::uint64_t id = 1000000;; ++id) {
        send_payload(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":[]})");
        std::this_thread::sleep_for(every);
      }
    }).detach();
  }
  if (switches.notify_every_ms > 0) {
    std::thread([every = std::chrono::milliseconds(switches.notify_every_ms)] {
      while (true) {
        send_payload(R"({"jsonrpc":"2.0","method":"host.log","params":{"level":"info","message":"alive"}})");
        std::this_thread::sleep_for(every);
      }
    }).detach();
  }
  if (switches.flood_count > 0) {
    while (!std::filesystem::exists("flood.go")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (long i = 1; i <= switches.flood_count; ++i) {
      send_payload(protocol::write_request(static_cast<std::uint64_t>(i), switches.flood_method,
                                           json::Value::object()));
    }
    while (true) ::pause();
  }
  if (switches.close_stdout) {
    ::close(1);
    while (true) ::pause();
  }
  return Plugin(switches).run();
}
