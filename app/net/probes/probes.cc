#include "app/net/probes/probes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/net/endpoints/endpoints.h"
#include "app/net/network_commands/network_commands.h"
#include "app/core/runtime/runtime.h"
#include "base/text/text.h"

namespace quillery::network {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

// The shared state of one report's probes. Workers take the next target
// until none is left, so at most as many probes are in flight as there are
// workers.
struct ProbeRun {
  ProbeRun(HttpClient c, std::vector<ReachabilityTarget> t)
      : client(std::move(c)), targets(std::move(t)), results(targets.size()),
        failures(targets.size()) {}

  const HttpClient client;
  const std::vector<ReachabilityTarget> targets;
  std::atomic<std::size_t> next{0};

  std::mutex mutex;
  std::condition_variable finished;
  std::size_t workers_running = 0;
  std::vector<std::optional<ReachabilityResult>> results;
  std::vector<std::optional<std::string>> failures;  // how a probe ended abnormally
};

void run_probes(ProbeRun& run) {
  for (;;) {
    const std::size_t i = run.next.fetch_add(1);
    if (i >= run.targets.size()) break;
    std::optional<ReachabilityResult> result;
    std::optional<std::string> failure;
    try {
      result = probe_target(run.client, run.targets[i]);
    } catch (const std::exception& e) {
      failure = fmt::format("probe {} panicked: {}", i, e.what());
    } catch (...) {
      failure = fmt::format("probe {} panicked", i);
    }
    std::lock_guard lock(run.mutex);
    run.results[i] = std::move(result);
    run.failures[i] = std::move(failure);
  }
  std::lock_guard lock(run.mutex);
  --run.workers_running;
  run.finished.notify_all();
}

ReachabilityTarget built_in(std::string id, std::string_view service, const std::string& base,
                            std::string_view path_and_query, std::string source) {
  return ReachabilityTarget{
      .id = std::move(id),
      .label = fmt::format("{} ({})", service, endpoints::host_of(base)),
      .url = base + std::string(path_and_query),
      .source = std::move(source),
  };
}

Result<HttpClient> probe_client(Result<ClientBuilder> builder) {
  if (!builder) return tl::unexpected(std::move(builder).error());
  builder->redirects(RedirectPolicy::none());
  // build() names the HTTP client in its own failure text.
  return builder->build();
}

Reply results_reply(const Result<std::vector<ReachabilityResult>>& results) {
  if (!results) return commands::error_reply(results.error());
  json::OrderedValue out = json::OrderedValue::array();
  for (const ReachabilityResult& r : *results) out.push_back(to_json(r));
  return Reply::value(std::move(out));
}

Reply provider_reachability_report(AppHandle& app, const Args&) {
  std::vector<ReachabilityTarget> targets = built_in_reachability_targets();
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  return results_reply(probe_targets_with_store(store->get(), std::move(targets)));
}

Reply plugin_reachability_report(AppHandle& app, const Args& args) {
  auto plugin_id = args.required<std::string>("pluginId");
  if (!plugin_id) return commands::error_reply(plugin_id.error());
  auto provider_id = args.required<std::string>("providerId");
  if (!provider_id) return commands::error_reply(provider_id.error());

  const std::string provider(text::trim(*provider_id));
  if (provider.empty()) {
    return Reply::message("provider_id is required for plugin reachability checks");
  }
  auto data_dir = commands::require_app_data_dir(app);
  if (!data_dir) return commands::error_reply(data_dir.error());
  const std::filesystem::path plugins_dir = *data_dir / "plugins";
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());

  auto source = app.try_state<PluginReachabilityTargets>();
  if (!source) return Reply::message(fmt::format("{}: plugin not installed", *plugin_id));
  auto declared = source->targets_for_installed(plugins_dir, *plugin_id);
  if (!declared) return commands::error_reply(declared.error());

  std::vector<ReachabilityTarget> kept;
  for (ReachabilityTarget& t : *declared) {
    if (t.source == provider) kept.push_back(std::move(t));
  }
  return results_reply(probe_targets_with_store(store->get(), std::move(kept)));
}

Reply test_network_proxy(AppHandle& app, const Args& args) {
  auto choice = proxy_choice_from_args(args, app.try_state<settings::SettingsStore>().get());
  if (!choice) return commands::error_reply(choice.error());
  auto client = probe_client(provider_client_builder_for_proxy(kProbeTimeout, *choice));
  if (!client) return commands::error_reply(client.error());
  return Reply::value(to_json(probe_target(*client, network_proxy_test_target())));
}

}  // namespace

json::OrderedValue to_json(const ReachabilityResult& result) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = result.id;
  out["label"] = result.label;
  out["url"] = result.url;
  out["source"] = result.source;
  out["reachable"] = result.reachable;
  out["status"] = result.status ? json::OrderedValue(*result.status) : json::OrderedValue(nullptr);
  out["error"] = result.error ? json::OrderedValue(*result.error) : json::OrderedValue(nullptr);
  return out;
}

ReachabilityResult probe_target(const HttpClient& client, ReachabilityTarget target) {
  Request request;
  request.url = target.url;
  request.read_body = false;
  auto response = client.send(request);

  ReachabilityResult result{
      .id = std::move(target.id),
      .label = std::move(target.label),
      .url = std::move(target.url),
      .source = std::move(target.source),
      .reachable = false,
      .status = std::nullopt,
      .error = std::nullopt,
  };
  if (response) {
    result.reachable = true;
    result.status = response->status;
  } else {
    result.error = classify_http_client_error(response.error());
  }
  return result;
}

Result<std::vector<ReachabilityResult>> probe_targets_with_store(
    const settings::SettingsStore* store, std::vector<ReachabilityTarget> targets,
    std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(HttpClient client,
                   probe_client(provider_client_builder_from_store(timeout, store)));
  if (targets.empty()) return std::vector<ReachabilityResult>();

  auto run = std::make_shared<ProbeRun>(std::move(client), std::move(targets));
  const std::size_t workers = std::min(kProbesInFlight, run->targets.size());
  run->workers_running = workers;
  // The calling thread is one of the workers, so the report makes progress
  // even when every pool thread is busy.
  for (std::size_t w = 1; w < workers; ++w) {
    runtime::spawn(runtime::PoolKind::General, [run] { run_probes(*run); });
  }
  run_probes(*run);

  std::unique_lock lock(run->mutex);
  run->finished.wait(lock, [&] { return run->workers_running == 0; });
  std::vector<ReachabilityResult> out;
  out.reserve(run->targets.size());
  for (std::size_t i = 0; i < run->targets.size(); ++i) {
    if (run->failures[i]) return make_error(fmt::format("probe task: {}", *run->failures[i]));
    if (!run->results[i]) return make_error(fmt::format("probe task: probe {} did not run", i));
    out.push_back(std::move(*run->results[i]));
  }
  return out;
}

std::vector<ReachabilityTarget> built_in_reachability_targets() {
  const endpoints::Endpoints& e = endpoints::current();
  std::vector<ReachabilityTarget> out;
  out.push_back(built_in("tmdb-api-primary", "TMDB API", e.tmdb_api, "/3/configuration", "tmdb"));
  out.push_back(built_in("tmdb-api-fallback", "TMDB API fallback", e.tmdb_api_alt,
                         "/3/configuration", "tmdb"));
  out.push_back(built_in("tmdb-images", "TMDB images", e.tmdb_images, "/t/p/w92/1.jpg", "tmdb"));
  out.push_back(built_in("tvmaze-api", "TVMaze API", e.tvmaze_api,
                         "/search/shows?q=breaking%20bad", "tvmaze"));
  out.push_back(built_in("tvmaze-images", "TVMaze images", e.tvmaze_images,
                         "/uploads/images/medium_portrait/0/2400.jpg", "tvmaze"));
  out.push_back(
      built_in("omdb-api", "OMDb API", e.omdb_api, "/?i=tt1375666&type=movie&r=json", "omdb"));
  out.push_back(built_in("omdb-posters", "OMDb posters", e.omdb_posters,
                         "/images/tt1375666.jpg", "omdb"));
  return out;
}

ReachabilityTarget network_proxy_test_target() {
  return ReachabilityTarget{
      .id = "network-proxy-test",
      .label = "Network proxy test",
      .url = endpoints::current().tmdb_api + "/3/configuration",
      .source = "network_proxy",
  };
}

void register_probe_commands(commands::Registry& registry) {
  using commands::Command;
  using commands::Mode;
  registry.add(Command{.name = "provider_reachability_report",
                       .mode = Mode::Async,
                       .run = &provider_reachability_report});
  registry.add(Command{.name = "plugin_reachability_report",
                       .mode = Mode::Async,
                       .run = &plugin_reachability_report});
  registry.add(
      Command{.name = "test_network_proxy", .mode = Mode::Async, .run = &test_network_proxy});
}

}  // namespace quillery::network
