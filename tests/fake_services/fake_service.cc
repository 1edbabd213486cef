/*
 * Answers HTTP GET requests from lists held in memory, for tests that need a remote service. One
 * catch-all handler takes each request through the control paths, then the recording, then the
 * one-shot answers, then the routes, and falls back to a 404. The handler and the methods that
 * touch the lists share one mutex, so tests can change routes while the server runs.
 */
#include "tests/fake_services/fake_service.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillery::testing {

namespace {

constexpr std::string_view kNotFoundBody =
    R"({"success":false,"status_code":34,"status_message":"The resource you requested could not be found."})";

Result<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error(fmt::format("cannot read {}", file.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

FakeService::FakeService() {
  // The pattern matches any path, so the choice of answer is made here and not by the server's own
  // routing. The lock is held for the whole answer.
  server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (req.path == "/__requests") {
      res.set_content(nlohmann::json(requests_).dump(), "application/json");
      return;
    }
    if (req.path == "/__answer_next") {
      const int status = std::atoi(req.get_param_value("status").c_str());
      // The doubled braces are fmt escapes: status 429 gives {"success":false,"status_code":429}.
      armed_.push_back(FakeRoute{req.get_param_value("path"), std::nullopt, status,
                                 fmt::format(R"({{"success":false,"status_code":{}}})", status)});
      res.set_content("{}", "application/json");
      return;
    }
    // Recorded after both control paths have returned and before any matching, so requests that
    // end in a 404 are listed too.
    requests_.push_back(req.target);
    for (auto armed = armed_.begin(); armed != armed_.end(); ++armed) {
      if (armed->path != req.path) continue;
      res.status = armed->status;
      res.set_content(armed->body, armed->content_type.c_str());
      // Erasing invalidates the iterator, which is harmless because the handler returns at once.
      // Arming a path twice answers its next two requests, in the order armed.
      armed_.erase(armed);
      return;
    }
    // For "/3/search/movie?query=Heat" the text searched below is "query=Heat", still in its
    // encoded form.
    const std::size_t question = req.target.find('?');
    const std::string query =
        question == std::string::npos ? std::string() : req.target.substr(question + 1);
    for (const FakeRoute& r : routes_) {
      if (r.path != req.path) continue;
      if (r.query_contains && query.find(*r.query_contains) == std::string::npos) continue;
      res.status = r.status;
      res.set_content(r.body, r.content_type.c_str());
      return;
    }
    res.status = 404;
    res.set_content(std::string(kNotFoundBody), "application/json");
  });
}

void FakeService::route(FakeRoute route) {
  std::lock_guard lock(mutex_);
  // The handler stops at the first match, so the front of the list is what gives the newest route
  // precedence.
  routes_.insert(routes_.begin(), std::move(route));
}

void FakeService::json(std::string path, std::string body, int status) {
  // Takes no lock itself: route() does, and a std::mutex must not be locked twice by one thread.
  this->route(FakeRoute{std::move(path), std::nullopt, status, std::move(body)});
}

Status FakeService::load_fixture(const std::filesystem::path& file) {
  ASSIGN_OR_RETURN(std::string text, read_file(file));
  // Routes are gathered here first, so a fixture that fails halfway adds none of them, and the
  // mutex is not held while files are read.
  std::vector<FakeRoute> loaded;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    // at() throws on a missing key, and the catch below turns that into an error naming the
    // fixture.
    for (const nlohmann::json& r : doc.at("routes")) {
      FakeRoute route;
      route.path = r.at("path").get<std::string>();
      if (r.contains("query_contains"))
        route.query_contains = r["query_contains"].get<std::string>();
      route.status = r.value("status", 200);
      if (r.contains("body_file")) {
        ASSIGN_OR_RETURN(route.body,
                         read_file(file.parent_path() / r["body_file"].get<std::string>()));
        route.content_type = r.value("content_type", "application/octet-stream");
      } else {
        route.body = r.at("body").dump();
      }
      loaded.push_back(std::move(route));
    }
  } catch (const std::exception& e) {
    return make_error(fmt::format("fixture {}: {}", file.string(), e.what()));
  }
  std::lock_guard lock(mutex_);
  for (auto& route : loaded) routes_.push_back(std::move(route));
  return {};
}

Status FakeService::start() { return server_.start(); }

std::string FakeService::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<std::string> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace quillery::testing
