/*
 * Presents the providers a plugin declares in its manifest as provider objects, and forwards their
 * work to the plugin's process as RPC calls. from_manifest_with_settings() builds one proxy per
 * declared provider; proxies of a plugin share its connection slot, timeouts and host matcher. A
 * request such as search() or enrich() builds JSON parameters and goes through call(), which looks
 * up the timeout and the current connection, takes a place in a budget common to all plugins, and
 * sends. Proxies register with that budget on construction and leave it on destruction, which
 * tells it which plugins are loaded.
 */
#include "app/plugin/proxy.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "app/core/runtime/runtime.h"
#include "app/plugin/connection.h"
#include "app/core/settings/settings.h"
#include "base/text/text.h"
#include "plugin-api/protocol/records.h"

namespace quillery::plugin::proxy {

namespace {

using api::ProviderError;

// Lasting storage for the texts and header lists proxies hand out as views.
std::mutex& lasting_mutex() {
  static std::mutex mutex;
  return mutex;
}
// A deque, because adding at the end leaves existing elements where they are; a vector would move
// its strings and break the views already handed out. It is not destroyed at exit, so views stay
// valid during static destruction too.
std::deque<std::string>& lasting_texts() {
  static auto* texts = new std::deque<std::string>();
  return *texts;
}
std::deque<HeaderList>& lasting_headers() {
  static auto* headers = new std::deque<HeaderList>();
  return *headers;
}

// The text is copied into storage that is never released, so the caller's own string may go away.
// Each call adds an entry, even for a text stored before.
std::string_view lasting_text(std::string_view text) {
  std::lock_guard lock(lasting_mutex());
  return lasting_texts().emplace_back(text);
}

const HeaderList& lasting_header_list(HeaderList list) {
  std::lock_guard lock(lasting_mutex());
  return lasting_headers().emplace_back(std::move(list));
}

// ["movie", "tv_episode"]
std::string debug_list(const std::vector<std::string>& items) {
  // Items are printed quoted and escaped; an empty list gives `[]`.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", items[i]);
  }
  return out + "]";
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  for (const std::string& each : items) {
    if (each == item) return true;
  }
  return false;
}

// The places of the one budget of plugin provider calls, shared by every
// plugin. A plugin holds at most kMostCallsPerPlugin of them, and never the
// last free place another loaded plugin that holds none would need: however
// many plugins stop answering, each other plugin can still make a call.
class CallBudget {
 public:
  static CallBudget& get() {
    // Never destroyed: proxies leave it from static destructors too.
    static auto* budget = new CallBudget();
    return *budget;
  }

  // Counts proxies and not plugins: a plugin with three providers enlists three times and counts
  // as loaded until the third has left.
  void enlist(const std::string& plugin_id) {
    std::lock_guard lock(mutex_);
    ++plugins_[plugin_id].proxies;
  }
  void leave(const std::string& plugin_id) {
    std::lock_guard lock(mutex_);
    auto it = plugins_.find(plugin_id);
    if (it == plugins_.end()) return;
    // An entry with places still held must stay, since give_back() needs it to lower the counts.
    // Whichever of the two comes last erases it.
    if (--it->second.proxies <= 0 && it->second.held == 0) plugins_.erase(it);
  }

  // Takes a place for one call of `plugin_id`; the refusal's text otherwise.
  std::optional<std::string> take(const std::string& plugin_id, std::string_view method) {
    const std::size_t limit = runtime::plugin_provider_call_budget();
    std::lock_guard lock(mutex_);
    // This test also guards the subtraction further down: with held_ below the limit, `limit -
    // held_ - 1` cannot wrap around.
    if (held_ >= limit) {
      return fmt::format(
          "plugin {}: {} calls to plugin providers are already waiting (the limit for all "
          "plugins together); try again once one has ended",
          method, limit);
    }
    Plugin& own = plugins_[plugin_id];
    // Counts the other loaded plugins that hold nothing at the moment; one free place is kept for
    // each of them.
    std::size_t kept_for_others = 0;
    for (const auto& [id, plugin] : plugins_) {
      if (id != plugin_id && plugin.proxies > 0 && plugin.held == 0) ++kept_for_others;
    }
    // Worked example: with a limit of 8 and 5 places held, taking one leaves 2. If three other
    // plugins are idle, 2 < 3 and the call is refused; if two are idle, it goes ahead, provided
    // this plugin is below its own maximum.
    if (own.held >= kMostCallsPerPlugin || limit - held_ - 1 < kept_for_others) {
      return fmt::format(
          "plugin {}: {} calls to plugin `{}` are already waiting (the most one plugin may hold "
          "while the other plugins keep a place each); try again once one has ended",
          method, own.held, plugin_id);
    }
    // Both counts change under one lock, which keeps held_ equal to the sum of the plugins'
    // `held`.
    ++own.held;
    ++held_;
    return std::nullopt;
  }
  void give_back(const std::string& plugin_id) {
    std::lock_guard lock(mutex_);
    auto it = plugins_.find(plugin_id);
    if (it == plugins_.end()) return;  // invariant: a held place has its entry
    --it->second.held;
    --held_;
    if (it->second.proxies <= 0 && it->second.held == 0) plugins_.erase(it);
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  struct Plugin {
    int proxies = 0;       // the plugin's live proxies: it is loaded while > 0
    std::size_t held = 0;  // places its calls hold now
  };
  std::mutex mutex_;
  std::map<std::string, Plugin, std::less<>> plugins_;
  std::size_t held_ = 0;
};

// One place of the budget, held for one call.
class BudgetPlace {
 public:
  // Taking a place does not wait: it succeeds at once or leaves the reason in refusal_. The caller
  // has to check refusal() before it goes on.
  BudgetPlace(const std::string& plugin_id, std::string_view method)
      : plugin_id_(plugin_id), refusal_(CallBudget::get().take(plugin_id, method)) {}
  BudgetPlace(const BudgetPlace&) = delete;
  BudgetPlace& operator=(const BudgetPlace&) = delete;
  // Gives back only what was taken; after a refusal there is no place to return, and doing so
  // would lower the count for another call.
  ~BudgetPlace() {
    if (!refusal_) CallBudget::get().give_back(plugin_id_);
  }
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  // Borrowed and not copied, so the plugin id must outlive the place.
  const std::string& plugin_id_;
  std::optional<std::string> refusal_;
};

// The common path of the RPC methods. It checks for a connection before taking a place, so a
// plugin without a process uses none of the budget. Both obstacles come back as ordinary provider
// errors.
template <typename T>
api::ProviderResult<T> call(const PluginProviderProxy& proxy, std::string_view method,
                            const json::Value& params) {
  const auto timeout = proxy.timeout_for(method);
  // Held as a shared pointer for the whole call, so the connection object stays alive even if the
  // slot moves on to another one meanwhile.
  auto connection = proxy.current_connection();
  if (!connection) {
    return api::provider_failure(ProviderError::other("plugin connection: no running process"));
  }
  // Needs a name: an unnamed temporary would give its place back before the RPC started. As a
  // local it is held until the RPC returns, whether with a result, an error or a timeout.
  const BudgetPlace place(proxy.plugin_id(), method);
  if (place.refusal()) return api::provider_failure(ProviderError::other(*place.refusal()));
  return connection::rpc_call_with_timeout<T>(*connection, method, params, timeout);
}

}  // namespace

// A snapshot: the number may have changed by the time the caller uses it.
std::size_t plugin_calls_waiting() { return CallBudget::get().held(); }

// Copies the pairs, in order and with repeated names kept, into storage that lasts as long as the
// program. The returned reference therefore does not depend on the manifest.
const HeaderList& leak_header_pairs(const std::vector<manifest::HeaderPair>& pairs) {
  HeaderList list;
  list.reserve(pairs.size());
  for (const auto& pair : pairs) list.emplace_back(pair.name, pair.value);
  return lasting_header_list(std::move(list));
}

// Returns the proxies in the order the manifest declares them, and an empty list when it declares
// none.
std::vector<std::shared_ptr<PluginProviderProxy>> PluginProviderProxy::from_manifest_with_settings(
    const manifest::Manifest& manifest, std::shared_ptr<loader::ConnectionSlot> slot,
    std::shared_ptr<settings::SettingsStore> settings) {
  MethodTimeouts timeouts;
  for (const auto& [method, seconds] : manifest.method_timeouts) {
    timeouts.emplace(method, std::chrono::seconds(seconds));
  }
  // Stays null when the manifest has no http_fetch block; accepts_image_url() then refuses every
  // URL.
  std::shared_ptr<const allowlist::HostMatcher> matcher;
  const HeaderList* plugin_wide = &lasting_header_list({});
  std::map<std::string, const HeaderList*> per_provider;
  if (const auto& fetch = manifest.host_capabilities.http_fetch) {
    auto built = allowlist::HostMatcher::create(fetch->allowed_hosts,
                                                manifest.host_capabilities.allow_http_hosts);
    if (!built) {
      // The hosts are expected to have been checked when the manifest was parsed, so a failure
      // here is treated as a programming error and thrown, not returned.
      throw std::logic_error(
          "host matcher should validate (parse_manifest already accepted these hosts at install "
          "time)");
    }
    matcher = std::make_shared<const allowlist::HostMatcher>(std::move(*built));
    plugin_wide = &leak_header_pairs(fetch->static_headers);
    for (const auto& [provider_id, pairs] : fetch->provider_static_headers) {
      per_provider.emplace(provider_id, &leak_header_pairs(pairs));
    }
  }
  std::vector<std::shared_ptr<PluginProviderProxy>> out;
  for (const manifest::ProviderDecl& decl : manifest.providers) {
    auto found = per_provider.find(decl.id);
    // A provider's own headers replace the plugin-wide ones and are not merged with them. With a
    // plugin-wide `User-Agent` and a provider list holding only `X-Key`, that provider gets just
    // `X-Key`.
    const HeaderList& headers = found != per_provider.end() ? *found->second : *plugin_wide;
    out.push_back(std::make_shared<PluginProviderProxy>(slot, decl.id, decl.display_name,
                                                        decl.supported_kinds, timeouts, matcher,
                                                        headers, manifest.id, settings));
  }
  return out;
}

PluginProviderProxy::PluginProviderProxy(std::shared_ptr<loader::ConnectionSlot> slot,
                                         std::string_view id, std::string_view display_name,
                                         std::vector<std::string> supported_kinds,
                                         MethodTimeouts method_timeouts,
                                         std::shared_ptr<const allowlist::HostMatcher> host_matcher,
                                         HeaderList image_headers, std::string plugin_id,
                                         std::shared_ptr<settings::SettingsStore> settings)
    : slot_(std::move(slot)),
      id_(lasting_text(id)),
      display_name_(lasting_text(display_name)),
      supported_kinds_(std::move(supported_kinds)),
      method_timeouts_(std::move(method_timeouts)),
      host_matcher_(std::move(host_matcher)),
      image_headers_(std::move(image_headers)),
      plugin_id_(std::move(plugin_id)),
      settings_(std::move(settings)) {
  // Uses the member, because the parameter of nearly the same name has been moved from. The
  // destructor leaves under the same id, so plugin_id_ must not change in between or the counts
  // would drift apart.
  CallBudget::get().enlist(plugin_id_);
}

PluginProviderProxy::~PluginProviderProxy() { CallBudget::get().leave(plugin_id_); }

// Asked again for each call and not remembered, so a call made after the slot's connection was
// replaced uses the new one.
std::shared_ptr<connection::PluginConnection> PluginProviderProxy::current_connection() const {
  return slot_ ? slot_->current() : nullptr;
}

// Maps a query to the kind name sent to the plugin, or nothing if the plugin does not declare that
// kind. With supported kinds `["anime"]`, a TV query wants `tv_episode` and gets nothing, a custom
// query for `anime` gets `anime`, and an untyped query gets the first declared kind.
std::optional<std::string> PluginProviderProxy::kind_for_query(
    const api::DetectedQuery& query) const {
  std::optional<std::string> wanted;
  if (std::holds_alternative<api::MovieQuery>(query.value)) {
    wanted = "movie";
  } else if (std::holds_alternative<api::TvQuery>(query.value)) {
    wanted = "tv_episode";
  } else if (const auto* custom = std::get_if<api::CustomQuery>(&query.value)) {
    wanted = custom->kind_id;
  } else if (!supported_kinds_.empty()) {
    return supported_kinds_.front();  // untyped: the first declared kind
  }
  if (wanted && contains(supported_kinds_, *wanted)) return wanted;
  return std::nullopt;
}

// A method the manifest does not list gets the default. With `"search": 10` in the manifest,
// search gets 10 seconds, returned as 10000 milliseconds.
std::chrono::milliseconds PluginProviderProxy::timeout_for(std::string_view method) const {
  auto found = method_timeouts_.find(std::string(method));
  return found != method_timeouts_.end() ? found->second : kDefaultMethodTimeout;
}

// Follows plugin_settings, then the plugin id, then `kind_settings`, then the kind. A failed load,
// a missing step or a step that is not an object ends in an empty object, so the search goes ahead
// without settings instead of failing. Settings are loaded for each search and not kept in the
// proxy.
json::Value PluginProviderProxy::search_settings(const std::string& kind_id) const {
  const json::Value empty = json::Value::object();
  if (!settings_) return empty;
  auto loaded = settings::load_settings(settings_->app_data_dir());
  if (!loaded) return empty;
  auto entry = loaded->plugin_settings.find(plugin_id_);
  if (entry == loaded->plugin_settings.end() || !entry->second.is_object()) return empty;
  auto kinds = entry->second.find("kind_settings");
  if (kinds == entry->second.end() || !kinds->is_object()) return empty;
  auto value = kinds->find(kind_id);
  if (value == kinds->end()) return empty;
  return *value;
}

std::string PluginProviderProxy::kinds_debug() const { return debug_list(supported_kinds_); }

// Untyped queries are turned down here although kind_for_query() would find a kind for them. A
// plugin provider is thus not matched to such a query, but a direct search() with one still works.
bool PluginProviderProxy::matches_query(const api::DetectedQuery& query) const {
  if (std::holds_alternative<api::UntypedQuery>(query.value)) return false;
  return kind_for_query(query).has_value();
}

// Answered in the host without asking the plugin, so it takes no place in the budget.
api::ProviderResult<api::Candidate> PluginProviderProxy::lookup_by_id(
    const api::IdLookupRequest&) const {
  return api::provider_failure(
      ProviderError::unsupported_id_kind("this provider does not support by-id lookup"));
}

api::ProviderResult<std::vector<api::Candidate>> PluginProviderProxy::search(
    const api::DetectedQuery& query) const {
  // The kind is settled first, so an unsupported query fails without an RPC and the error lists
  // the kinds the plugin does declare.
  auto kind = kind_for_query(query);
  if (!kind) {
    return api::provider_failure(
        ProviderError::not_found(fmt::format("provider `{}` does not support this query's kind "
                                             "(declares: {})",
                                             id_, kinds_debug())));
  }
  json::Value params = json::Value::object();
  params["kind_id"] = *kind;
  params["provider_id"] = std::string(id_);
  params["query"] = json::to_free(api::to_json(query));
  params["settings"] = search_settings(*kind);
  return call<std::vector<api::Candidate>>(*this, "search", params);
}

// Runs a full search and keeps the first candidate, so the result depends on the order the plugin
// returns. An empty list becomes a not_found error, which also makes front() valid below.
api::ProviderResult<api::Candidate> PluginProviderProxy::lookup(
    const api::DetectedQuery& query) const {
  auto found = search(query);
  if (!found) return api::provider_failure(found.error());
  if (found->empty()) return api::provider_failure(ProviderError::not_found("no results"));
  return std::move(found->front());
}

// The plugin's answer is returned as the complete candidate; fields are not merged with those that
// were sent.
api::ProviderResult<api::Candidate> PluginProviderProxy::enrich(api::Candidate candidate) const {
  json::Value params = json::Value::object();
  params["candidate"] = json::to_free(api::to_json(candidate));
  return call<api::Candidate>(*this, "enrich", params);
}

// Accepts nothing without a matcher, so a plugin that declares no fetch hosts cannot have image
// URLs accepted.
bool PluginProviderProxy::accepts_image_url(std::string_view url) const {
  return host_matcher_ && host_matcher_->check(url).has_value();
}

// Must not be called for plugin providers: the plugin describes its layout through
// make_layout_intent(), and a call here is a programming error, not a provider failure.
api::naming::NamingPlan PluginProviderProxy::naming_template(const std::filesystem::path&,
                                                             const std::vector<std::string>&,
                                                             const api::Candidate&) const {
  throw std::logic_error(fmt::format(
      "naming_template asked of plugin provider `{}`, which has no in-process layout", id_));
}

api::ProviderResult<api::protocol::LayoutIntent> PluginProviderProxy::make_layout_intent(
    const api::Candidate& candidate, const std::vector<std::string>& src_paths,
    const std::filesystem::path& out_root) const {
  json::Value params = json::Value::object();
  params["candidate"] = json::to_free(api::to_json(candidate));
  // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry. Such bytes are
  // replaced, so the root the plugin sees can differ from the real one.
  params["out_root"] = text::lossy_utf8(out_root.native());
  json::Value paths = json::Value::array();
  for (const std::string& path : src_paths) paths.push_back(path);
  params["src_paths"] = std::move(paths);
  return call<api::protocol::LayoutIntent>(*this, "make_layout_intent", params);
}

api::ProviderResult<api::provider::Bytes> PluginProviderProxy::make_nfo(
    const api::Candidate& candidate, api::naming::SidecarKind kind) const {
  return make_nfo_with_context(candidate, kind, std::nullopt);
}

api::ProviderResult<api::provider::Bytes> PluginProviderProxy::make_nfo_with_context(
    const api::Candidate& candidate, api::naming::SidecarKind kind,
    const std::optional<api::protocol::FinalSidecarContext>& context) const {
  const std::string kind_id(candidate.media_kind.kind_id());
  // Checked before the RPC, because the parameters name the kind and the plugin should only be
  // asked about kinds it declared. The comparison is exact, including case.
  if (!contains(supported_kinds_, kind_id)) {
    return api::provider_failure(ProviderError::not_found(fmt::format(
        "provider `{}` does not declare a manifest kind for candidate's media_kind ({}); "
        "declares {}",
        id_, candidate.media_kind.debug_text(), kinds_debug())));
  }
  api::protocol::MakeNfoParams params{candidate, kind_id, kind, context};
  auto result =
      call<api::protocol::MakeNfoResult>(*this, "make_nfo", api::protocol::to_json(params));
  // The error is wrapped again because the result types differ: the RPC yields a MakeNfoResult,
  // while callers receive only its bytes.
  if (!result) return api::provider_failure(result.error());
  return std::move(result->bytes);
}

}  // namespace quillery::plugin::proxy
