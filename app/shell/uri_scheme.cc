/*
 * Keeps one handler for each of two image schemes and passes requests to them. Installing and
 * looking up share one mutex, so handlers can be set on one thread while requests arrive on
 * another. A scheme that is unknown or has no handler yet is answered with 404.
 */
#include "app/shell/uri_scheme.h"

#include <exception>
#include <mutex>

#include "base/log/log.h"

namespace quillery::shell {

namespace {

struct Handlers {
  std::mutex mutex;
  SchemeHandler provider_image;
  SchemeHandler local_image;
};

Handlers& handlers() {
  static Handlers h;
  return h;
}

// The caller must hold the mutex for as long as it uses the returned pointer.
SchemeHandler* slot(Handlers& h, std::string_view scheme) {
  if (scheme == kProviderImageScheme) return &h.provider_image;
  if (scheme == kLocalImageScheme) return &h.local_image;
  return nullptr;
}

SchemeResponse not_found() {
  SchemeResponse r;
  r.status = 404;
  r.body = "not found";
  return r;
}

}  // namespace

bool set_scheme_handler(std::string_view scheme, SchemeHandler handler) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  SchemeHandler* s = slot(h, scheme);
  if (s == nullptr) return false;
  *s = std::move(handler);
  return true;
}

void dispatch_scheme_request(std::string_view scheme, commands::AppHandle& app, std::string uri,
                             SchemeResponder respond) {
  SchemeHandler handler;
  {
    Handlers& h = handlers();
    std::lock_guard<std::mutex> lock(h.mutex);
    SchemeHandler* s = slot(h, scheme);
    // The handler is copied so that it can run after the lock is released: a slow one holds up no
    // other request, and one that calls set_scheme_handler does not deadlock.
    if (s != nullptr) handler = *s;
  }
  if (!handler) {
    respond(not_found());
    return;
  }
  try {
    handler(app, std::move(uri), std::move(respond));
  } catch (const std::exception& e) {
    // The responder may already have been moved into the handler; the shell
    // answers requests that are never responded to when their responder dies.
    LOG_ERROR("{} scheme handler failed: {}", scheme, e.what());
  }
}

}  // namespace quillery::shell
