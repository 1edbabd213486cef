#include "app/core/schemes/schemes.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log.h"

namespace quillery::schemes {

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
    if (s != nullptr) handler = *s;
  }
  if (!handler) {
    respond(not_found());
    return;
  }
  // The handler answers through a once-only wrapper, so a handler that
  // throws (anything: nothing may unwind into the web engine) still gets
  // its request answered, and an answer it already sent stays the one.
  struct Once {
    std::mutex mutex;
    SchemeResponder respond;
  };
  auto once = std::make_shared<Once>();
  once->respond = std::move(respond);
  auto answer = [once](SchemeResponse response) {
    SchemeResponder respond;
    {
      std::lock_guard<std::mutex> lock(once->mutex);
      respond = std::move(once->respond);
      once->respond = nullptr;
    }
    if (respond) respond(std::move(response));
  };
  auto failed = [&](std::string_view what) {
    LOG_ERROR("{} scheme handler failed: {}", scheme, what);
    SchemeResponse r;
    r.status = 500;
    r.body = "internal error";
    answer(std::move(r));
  };
  try {
    handler(app, std::move(uri), answer);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
}

}  // namespace quillery::schemes
