// The web engine's side of the custom schemes: finishing a WebKit request
// with a schemes::SchemeResponse, the app scheme's handler and the core schemes'
// handler. Nothing may unwind into WebKit, so each handler catches
// everything and every request is answered exactly once.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "app/core/commands/app_handle.h"
#include "app/core/schemes/schemes.h"

namespace quillery::shell {

// Runs a task on the main thread: at once when already there, else posted.
using MainThreadRunner = std::function<void(std::function<void()>)>;

// Finishes `request` with `r`: status, type (also as a Content-Type header,
// so the page's fetch() sees it; none without a type) and headers. Main
// thread only.
void finish_scheme_request(WebKitURISchemeRequest* request, const schemes::SchemeResponse& r);

// Answers a request of the app scheme with the embedded page (500 when
// anything fails). Main thread.
void answer_app_scheme(WebKitURISchemeRequest* request, const std::string& script_hash);

// Hands a request of a core scheme to its installed handler; the answer is
// finished on the main thread through `run_on_main`, and a request the
// handler drops without answering gets 500. Main thread.
void answer_core_scheme(WebKitURISchemeRequest* request, commands::AppHandle& app,
                        MainThreadRunner run_on_main);

}  // namespace quillery::shell
