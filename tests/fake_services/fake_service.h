// Stand-ins for the remote metadata services on 127.0.0.1: each FakeService
// is one HTTP server that answers GET requests from a list of routes (a
// path, optionally a text the query must contain, and the status and body to
// answer) and records the request target of every request it saw, exactly as
// it arrived. Unit tests fill the routes in process; the fake-services
// program loads them from JSON fixture files.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "tests/support_http/test_server.h"

namespace quillery::testing {

struct FakeRoute {
  std::string path;                           // exact path, without the query
  std::optional<std::string> query_contains;  // when set, the raw query must contain it
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeService {
 public:
  // "/__requests" answers the recorded targets as a JSON array (and is not
  // itself recorded); any other request without a route answers 404 with a
  // TMDB-style JSON body.
  // "/__answer_next?path=P&status=N" (not recorded either) makes the next
  // request for path P answer status N with a JSON error body once, before
  // any route: a test arms a 429 at the moment it wants one.
  FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Adds a route that takes precedence over every route added before it.
  void route(FakeRoute route);
  // Shorthand: a JSON answer for a path, whatever the query.
  void json(std::string path, std::string body, int status = 200);
  // Appends the routes of a fixture file, after the routes already there:
  //   {"routes": [{"path": "/3/search/movie", "query_contains": "query=Heat",
  //                "status": 200, "body": {...}}, ...]}
  // "body" is any JSON value (sent compact), or "body_file" names a file beside
  // the fixture sent as it is, with "content_type".
  [[nodiscard]] Status load_fixture(const std::filesystem::path& file);

  [[nodiscard]] Status start();
  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;

  // The targets ("/3/search/movie?api_key=...") in arrival order.
  std::vector<std::string> requests() const;
  void clear_requests();

 private:
  HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<FakeRoute> routes_;  // tried in order; the first match answers
  std::vector<FakeRoute> armed_;   // one-shot answers, tried before the routes
  std::vector<std::string> requests_;
};

}  // namespace quillery::testing
