/*
 * Turns scheme responses into WebKit responses and carries requests from WebKit to the code that
 * answers them. App scheme requests are answered before the handler returns. Core scheme requests
 * may be answered later and from another thread, so each is wrapped in a shared object that the
 * responder keeps alive; its answer goes through the main-thread runner to the same finishing
 * function. An atomic flag in that object decides which answer counts, and its destructor supplies
 * one if none was given.
 */
#include "app/shell/scheme_glue.h"

#include <atomic>
#include <memory>
#include <utility>

#include "app/shell/app_scheme.h"
#include "base/log/log.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";

// One pending request of a core scheme: answered once, on the main thread;
// the last copy going away unanswered answers 500.
class PendingSchemeRequest {
 public:
  // The object takes its own reference to the request, because the answer may come after WebKit's
  // callback has returned. The task made in send() releases it.
  PendingSchemeRequest(MainThreadRunner run_on_main, WebKitURISchemeRequest* request)
      : run_on_main_(std::move(run_on_main)),
        request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingSchemeRequest() {
    if (!done_.load()) {
      schemes::SchemeResponse r;
      r.status = 500;
      r.body = "no response";
      send(std::move(r));
    }
  }
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

  void send(schemes::SchemeResponse response) {
    // The exchange lets exactly one caller through, even when two threads answer at once. A later
    // answer is dropped, so the request is neither finished nor released twice.
    if (done_.exchange(true)) return;
    WebKitURISchemeRequest* request = request_;
    // The task captures the request pointer and the response, not `this`: a posted task may run
    // after this object is gone, and always does so when the destructor is the sender.
    run_on_main_([request, response = std::move(response)] {
      finish_scheme_request(request, response);
      g_object_unref(request);
    });
  }

 private:
  MainThreadRunner run_on_main_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, const schemes::SchemeResponse& r) {
  // g_bytes_new copies the body, so `r` need not outlive this call. The unrefs at the end drop
  // only this function's own references.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!r.mime.empty()) soup_message_headers_replace(headers, "Content-Type", r.mime.c_str());
  // Headers are appended, not replaced, so a name listed twice is sent twice.
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void answer_app_scheme(WebKitURISchemeRequest* request, const std::string& script_hash) {
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    finish_scheme_request(request, app_file_response(uri != nullptr ? uri : "",
                                                     path != nullptr ? path : "", script_hash));
  } catch (...) {
    LOG_TARGET(log::Level::Error, kLogTarget, "app scheme request failed");
    schemes::SchemeResponse r;
    r.status = 500;
    r.body = "internal error";
    finish_scheme_request(request, r);
  }
}

void answer_core_scheme(WebKitURISchemeRequest* request, commands::AppHandle& app,
                        MainThreadRunner run_on_main) {
  const char* scheme_name = webkit_uri_scheme_request_get_scheme(request);
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  std::string scheme = scheme_name != nullptr ? scheme_name : "";
  std::string uri = uri_text != nullptr ? uri_text : "";
  try {
    // From here the responder's copies share ownership of the pending request. If the handler
    // throws or discards them all, the last one to go triggers the 500.
    auto pending = std::make_shared<PendingSchemeRequest>(std::move(run_on_main), request);
    schemes::dispatch_scheme_request(scheme, app, std::move(uri),
                            [pending](schemes::SchemeResponse r) { pending->send(std::move(r)); });
  } catch (...) {
    // The pending request, if it was made, answered 500 as it went away.
    LOG_TARGET(log::Level::Error, kLogTarget, "{} scheme request failed", scheme);
  }
}

}  // namespace quillery::shell
