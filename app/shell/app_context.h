// The application context: the fixed description of the application that the
// shell starts from (identity, the one window and its page, the embedded page
// files). Built once before the event loop, on a thread of its own with an
// 8 MiB stack; nothing in it changes afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quillery::shell {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

// "1.0.4" → {1, 0, 4}; three dot-separated decimal numbers, nothing else.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string page = "index.html";
  std::string title;
  int width = 1440, height = 900;
  int min_width = 900, min_height = 600;
  bool resizable = true;
  bool decorated = true;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  SemVer version;
  WindowConfig window;
  std::string script_hash;  // 'sha256-…' of the embedded script
};

// Builds the context from the app's identity and the embedded page.
[[nodiscard]] Result<AppContext> build_app_context();

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// Runs `fn` on a new thread named `name` whose stack is `stack_bytes`, and
// waits for it. Fails when the thread cannot be created.
[[nodiscard]] Status run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                              const std::function<void()>& fn);

}  // namespace quillery::shell
