// Custom URI schemes that the core answers (`providerimg`, `localimg`). The
// shell registers both with the web engine at start-up; a module fills in a
// scheme's handler before the shell starts. A scheme without a handler
// answers 404.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/commands/app_handle.h"

namespace quillery::schemes {

struct SchemeResponse {
  int status = 404;
  std::string mime = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Cache-Control
};

// Called exactly once, from any thread; the shell finishes the request on the
// main thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

// Answers one request for the full request URI ("providerimg://localhost/?u=…").
// Runs on the main thread and must not block: long work goes to a task that
// calls `respond` when done.
using SchemeHandler =
    std::function<void(commands::AppHandle& app, std::string uri, SchemeResponder respond)>;

// The schemes the shell registers, in registration order.
inline constexpr std::string_view kProviderImageScheme = "providerimg";
inline constexpr std::string_view kLocalImageScheme = "localimg";

// Installs the handler of one of the two schemes (before the shell starts).
// Returns false for any other scheme name.
bool set_scheme_handler(std::string_view scheme, SchemeHandler handler);

// Answers a request with the installed handler, or 404 when there is none.
void dispatch_scheme_request(std::string_view scheme, commands::AppHandle& app, std::string uri,
                             SchemeResponder respond);

}  // namespace quillery::schemes
