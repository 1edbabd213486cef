/*
 * Parses the application's version, assembles the fixed context from the built-in identity and
 * embedded page, and offers a helper that runs a function on a thread with a chosen stack size.
 * Building stops at the first failure, either a malformed version or a missing page.
 */
#include "app/shell/app_context.h"

#include <pthread.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "app/core/app_info/app_info.h"
#include "ui/embed/embedded_assets.h"

namespace quillery::shell {

namespace {

// "0" passes but "01" does not. A sign, a letter or a value too large for unsigned fails in
// from_chars, and the end check refuses leftovers such as the "-rc" of "4-rc".
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *parts[i])) {
      return make_error(fmt::format("invalid version `{}`", text));
    }
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

Result<AppContext> build_app_context() {
  AppContext ctx;
  ctx.product_name = std::string(app_info::kProductName);
  ctx.identifier = std::string(app_info::kIdentifier);
  ASSIGN_OR_RETURN(ctx.version, parse_semver(app_info::kVersion));
  ctx.window.title = ctx.product_name;
  if (ui::find_asset("/" + ctx.window.page) == nullptr) {
    return make_error(fmt::format("the embedded page has no {}", ctx.window.page));
  }
  ctx.script_hash = std::string(ui::script_hash());
  return ctx;
}

Status run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error(fmt::format("thread attributes: {}", std::strerror(rc)));
  }
  // Lives on the caller's stack; the thread may point to it because the join below comes before
  // this function returns.
  struct Job {
    const std::function<void()>* fn;
    const char* name;
  } job{&fn, name};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          pthread_setname_np(pthread_self(), j->name);
          (*j->fn)();
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code instead of setting errno, hence strerror on rc.
  if (rc != 0) return make_error(fmt::format("create thread {}: {}", name, std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quillery::shell
