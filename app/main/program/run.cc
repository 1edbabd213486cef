#include "app/main/program/run.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/main/setup/setup.h"
#include "app/shell/app_context.h"
#include "app/shell/gtk_shell.h"
#include "app/shell/painting.h"
#include "app/main/wiring/wiring.h"
#include "app/net/secrets/secret_store.h"
#include "base/fs/fs.h"
#include "base/log/log.h"

namespace quillery::program {

namespace {

using shell::AppContext;
using shell::ShellOptions;

#ifdef QUILLERY_AUTOMATION
// A test-only asynchronous command, present only in automation builds started
// with --automation: it answers from a pool task with its own arguments, so
// the end-to-end suite can see an asynchronous reply (and, with "emit", an
// event sent from a pool thread) cross back to the page. With "ms" it
// answers that many milliseconds late (20 otherwise).
void register_test_commands(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "e2e_echo",
      .mode = commands::Mode::Async,
      .run = [](commands::AppHandle& app, const commands::Args& args) -> commands::Reply {
        auto ms = args.optional<int>("ms");
        if (!ms) return commands::error_reply(ms.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms->value_or(20)));
        auto emit = args.raw().find("emit");
        if (emit != args.raw().end() && emit->is_string()) {
          auto value = args.raw().find("value");
          app.emit(emit->get<std::string>(), value == args.raw().end() ? json::Value() : *value);
        }
        auto fail = args.raw().find("fail");
        if (fail != args.raw().end() && fail->is_string()) {
          return commands::Reply::message(fail->get<std::string>());
        }
        auto value = args.raw().find("value");
        return commands::Reply::value(value == args.raw().end() ? json::OrderedValue()
                                                                : json::to_ordered(*value));
      },
  });
  // A slow file-changing command: waits "ms" milliseconds, then writes
  // "text" to the new file "path" and answers its path. Quitting and
  // relaunching must wait for it.
  registry.add(commands::Command{
      .name = "e2e_slow_write",
      .mode = commands::Mode::Async,
      .run = [](commands::AppHandle&, const commands::Args& args) -> commands::Reply {
        auto path = args.required<std::string>("path");
        if (!path) return commands::error_reply(path.error());
        auto text = args.required<std::string>("text");
        if (!text) return commands::error_reply(text.error());
        auto ms = args.optional<int>("ms");
        if (!ms) return commands::error_reply(ms.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms->value_or(0)));
        auto written = fs::write_new_file(*path, *text, 0644, fs::Durability::Durable);
        if (!written) return commands::error_reply(written.error());
        return commands::Reply::value(*path);
      },
      .changes_files = true,
  });
}

// The desktop's secret store, with every call answered only after `delay`:
// a keyring prompt that the user takes their time over.
class SlowSecretStore final : public secrets::SecretStore {
 public:
  explicit SlowSecretStore(std::chrono::milliseconds delay) : delay_(delay) {}
  Result<std::optional<std::string>> get(std::string_view name) override {
    std::this_thread::sleep_for(delay_);
    return store_.get(name);
  }
  Status set(std::string_view name, std::string_view value) override {
    std::this_thread::sleep_for(delay_);
    return store_.set(name, value);
  }
  Status clear(std::string_view name) override {
    std::this_thread::sleep_for(delay_);
    return store_.clear(name);
  }

 private:
  std::chrono::milliseconds delay_;
  secrets::SecretServiceStore store_;
};

// With --automation and QUILLERY_E2E_SECRET_STORE_DELAY_MS set, the secret
// store answers that many milliseconds late.
void use_slow_secret_store_when_asked(setup::SetupCollaborators& collaborators) {
  const char* delay = std::getenv("QUILLERY_E2E_SECRET_STORE_DELAY_MS");
  if (delay == nullptr || *delay == '\0') return;
  const std::chrono::milliseconds ms(std::strtol(delay, nullptr, 10));
  collaborators.share_secret_store = [ms](commands::AppHandle& app) {
    app.manage<secrets::SecretStore>(std::make_shared<SlowSecretStore>(ms));
  };
}
#endif

}  // namespace

int run(int argc, char** argv) {
  // First, while this is the only thread: it may set the environment the
  // web processes start with.
  const shell::Painting painting = shell::choose_painting_for_this_process();
  // A write to a pipe whose reader is gone (a plugin that ended) must fail
  // with EPIPE, not end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  ShellOptions options;
  options.paints_on_cpu = painting == shell::Painting::Cpu;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
#ifdef QUILLERY_AUTOMATION
      options.automation = true;
#else
      std::fprintf(stderr, "quillery: --automation is not available in this build\n");
#endif
    }
  }

  wiring::register_all_commands(commands::registry());
  wiring::install_scheme_handlers();
#ifdef QUILLERY_AUTOMATION
  if (options.automation) register_test_commands(commands::registry());
#endif

  std::optional<Result<AppContext>> built;
  auto started =
      shell::run_on_thread_with_stack("app-context", shell::kContextThreadStack,
                                      [&built] { built.emplace(shell::build_app_context()); });
  if (!started) {
    std::fprintf(stderr, "quillery: fatal: %s\n", started.error().message().c_str());
    std::abort();
  }
  if (!built || !*built) {
    std::fprintf(stderr, "quillery: failed to build the application context: %s\n",
                 built ? (*built).error().message().c_str() : "no result");
    return 101;
  }
  const AppContext context = std::move(**built);
  setup::SetupCollaborators collaborators = wiring::setup_collaborators();
#ifdef QUILLERY_AUTOMATION
  if (options.automation) use_slow_secret_store_when_asked(collaborators);
#endif
  return shell::run_gtk_shell(context, options, [collaborators](commands::AppHandle& app) {
    setup::setup_app(app, collaborators);
  });
}

}  // namespace quillery::program
