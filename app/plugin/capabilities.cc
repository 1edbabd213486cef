/*
 * Answers the calls a plugin makes to its host: logging, its own settings and HTTP fetches.
 * `from_manifest_with_store` turns a manifest into a router, and `dispatch` sends each request to
 * a handler that reads the parameters, tests the capability and returns a JSON result or an
 * RpcError. The two fetch paths follow redirects themselves, because each hop must pass the
 * allowlist again and may lose its static headers. They share the helpers for client, time budget,
 * headers and redirect targets, but `handle_http_fetch` shortens a large body while
 * `fetch_bytes_for_apply` fails on it.
 */
#include "app/plugin/capabilities.h"

#include <fmt/format.h>

#include "app/net/network_commands/network_commands.h"
#include "app/core/settings/settings.h"
#include "base/log/log.h"
#include "base/text/case.h"
#include "base/text/text.h"
#include "base/url/url.h"
#include "plugin-api/framing/framing.h"
#include "plugin-api/protocol/protocol.h"

namespace quillery::plugin::capabilities {

// The largest body and the room kept for the JSON around it must fill one frame exactly, so a
// change to any of the three constants has to be matched in the others.
static_assert(kMaxReplyBody + kReplyEnvelopeRoom == plugin_api::framing::MAX_FRAME_BYTES);

namespace {

namespace proto = plugin_api::protocol;
using plugin_api::ProviderError;

// Takes a bare enumerator name such as Debug. A level chosen at run time, as in `handle_log`, goes
// to LOG_TARGET directly.
#define CAP_LOG(level, ...) LOG_TARGET(::quillery::log::Level::level, kLogTarget, __VA_ARGS__)

RpcError rpc_error(std::int32_t code, std::string message) {
  return RpcError{code, std::move(message), std::nullopt};
}
tl::unexpected<RpcError> fail(std::int32_t code, std::string message) {
  return tl::unexpected(rpc_error(code, std::move(message)));
}

// `level` stays text here; `handle_log` maps it and refuses unknown names.
struct LogParams {
  std::string level;
  std::string message;
};
struct GetParams {
  std::string key;
};
// `value` may be any JSON, null included.
struct SetParams {
  std::string key;
  json::Value value;
};

// Appends the pairs in their given order and keeps repeated names. A row such as ["accept"] or one
// of three strings fails the whole list.
Status read_header_list(const json::Value& v, HeaderList& out) {
  std::vector<std::vector<std::string>> rows;
  if (auto status = json::read_into(v, rows); !status) return status;
  for (auto& row : rows) {
    if (row.size() != 2) {
      return make_error(
          fmt::format("invalid length {}, expected a [name, value] pair", row.size()));
    }
    out.emplace_back(std::move(row[0]), std::move(row[1]));
  }
  return {};
}

// Built on first use and shared from then on; C++ makes the initialisation of a local static
// thread-safe. Only `url` must be present: without `headers` the list stays empty, and without
// `provider_id` the plugin-wide static headers apply.
const json::RecordReader<FetchRequest>& fetch_reader() {
  static const auto reader = [] {
    json::RecordReader<FetchRequest> r("FetchRequest", true);
    r.field("url", &FetchRequest::url)
        .custom("headers", json::Presence::Defaulted,
                [](const json::Value& v, FetchRequest& out) {
                  return read_header_list(v, out.headers);
                })
        .field("provider_id", &FetchRequest::provider_id, json::Presence::Defaulted);
    return r;
  }();
  return reader;
}

// The value of a whole JSON member, null included: the reader's own
// optional handling would turn null into "absent".
template <typename T>
Status read_any(const json::Value& v, T& out, json::Value T::*member) {
  out.*member = v;
  return {};
}

const json::RecordReader<LogParams>& log_reader() {
  static const auto reader = [] {
    json::RecordReader<LogParams> r("LogParams", true);
    r.field("level", &LogParams::level).field("message", &LogParams::message);
    return r;
  }();
  return reader;
}
const json::RecordReader<GetParams>& get_reader() {
  static const auto reader = [] {
    json::RecordReader<GetParams> r("GetParams", true);
    r.field("key", &GetParams::key);
    return r;
  }();
  return reader;
}
const json::RecordReader<SetParams>& set_reader() {
  static const auto reader = [] {
    json::RecordReader<SetParams> r("SetParams", true);
    r.field("key", &SetParams::key)
        .custom("value", json::Presence::Required, [](const json::Value& v, SetParams& out) {
          return read_any(v, out, &SetParams::value);
        });
    return r;
  }();
  return reader;
}

// Turns a reader's failure into an invalid-params error that names the method. `out` is
// value-initialised, so members missing from the JSON keep their empty defaults.
template <typename T>
tl::expected<T, RpcError> read_params(const json::RecordReader<T>& reader, const json::Value& v,
                                      std::string_view method) {
  T out{};
  if (auto status = reader.read(v, out); !status) {
    return fail(proto::kInvalidParams,
                fmt::format("invalid params for {}: {}", method, status.error().message()));
  }
  return out;
}

// Accepts tab and the bytes 0x20 to 0x7E, so raw UTF-8 is refused and an empty value passes. Both
// fetch paths ask this before a Location is resolved.
bool location_bytes_ok(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The bytes one byte of a JSON string value takes when it is written.
std::size_t json_escaped_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// The longest prefix of `text` (valid UTF-8), in whole characters, whose
// JSON form takes at most `cap` bytes.
std::size_t prefix_within_encoded_cap(std::string_view text, std::uint64_t cap) {
  // With the text "a\nb" and a cap of 3, `a` brings `used` to 1 and the line feed to 3; `b` would
  // make it 4, so the result is 2, the bytes before `b`.
  std::uint64_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The lead byte of a UTF-8 character tells its length, which lets the loop step over whole
    // characters and never cut inside one.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // Keeps the step inside the text even if its last character were incomplete.
    len = std::min(len, text.size() - i);
    const std::uint64_t cost = len == 1 ? json_escaped_size(lead) : len;
    if (used + cost > cap) return i;
    used += cost;
    i += len;
  }
  return i;
}

// What is left of a call's time budget, or none once it has run out.
std::optional<std::chrono::milliseconds> time_left(std::chrono::steady_clock::time_point deadline) {
  // Rounds up so that 0.4 ms left counts as 1 ms. Truncation would make it zero and report a
  // timeout too early. A passed deadline gives zero or less, hence none.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return left;
}

std::uint16_t effective_port(const url::Url& u) {
  if (u.port()) return *u.port();
  if (u.scheme() == "http") return 80;
  if (u.scheme() == "https") return 443;
  return 0;
}

// A client with the stored proxy choice (or the fixed one), redirects off.
Result<network::HttpClient> hop_client(const std::optional<network::HttpClient>& fixed,
                                       const settings::SettingsStore* store, bool& builder_failed) {
  // Tells the callers which step failed, reading the proxy choice or building the client, since
  // they word the two differently.
  builder_failed = false;
  // The fixed client serves routers without a store. With one, a client is built from the store
  // for each hop.
  if (!store && fixed) return *fixed;
  auto builder = network::provider_client_builder_from_store(kRequestTimeout, store);
  if (!builder) {
    builder_failed = true;
    return tl::unexpected(std::move(builder).error());
  }
  // A client that followed redirects itself would reach hosts the allowlist never saw and take the
  // static headers along.
  builder->redirects(network::RedirectPolicy::none());
  return builder->build();
}

network::HttpClient make_fixed_client() {
  auto builder = network::provider_client_builder_from_store(kRequestTimeout, nullptr);
  if (builder) {
    builder->redirects(network::RedirectPolicy::none());
    if (auto client = builder->build()) return std::move(*client);
  }
  // Reached when the usual builder fails at either step. The time limit and the redirect policy
  // are set again because nothing carries over from that builder.
  network::ClientBuilder plain;
  plain.timeout(kRequestTimeout).redirects(network::RedirectPolicy::none());
  return *plain.build();
}

}  // namespace

// Checks the shape of the parameters only. Header names, credentials and the allowlist are the
// business of `handle_http_fetch`.
tl::expected<FetchRequest, RpcError> parse_fetch_request(const json::Value& params) {
  return read_params(fetch_reader(), params, "host.http_fetch");
}

// Names are compared without regard to ASCII case, so "Accept" passes and "Cookie" does not. The
// first refused name ends the check and is quoted as the plugin wrote it.
tl::expected<void, RpcError> validate_plugin_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    const std::string folded = text::ascii_lower(name);
    if (folded != "accept" && folded != "accept-language") {
      return fail(proto::kInvalidParams,
                  fmt::format("header `{}` not allowed inline; sensitive headers must be declared "
                              "in manifest.host_capabilities.http_fetch.static_headers",
                              name));
    }
  }
  return {};
}

HeaderList static_headers_for_hop(const HeaderList& headers, std::string_view requested,
                                  std::string_view current) {
  auto a = url::parse(requested);
  auto b = url::parse(current);
  if (!a || !b) return {};
  if (a->scheme() != b->scheme() || a->host() != b->host() ||
      effective_port(*a) != effective_port(*b)) {
    return {};
  }
  return headers;
}

tl::expected<std::string, std::string> resolve_redirect(std::string_view current,
                                                        std::string_view location) {
  auto base = url::parse(current);
  if (!base) return tl::unexpected("base URL parse: " + base.error().message());
  auto next = url::parse(location, *base);
  if (!next) return tl::unexpected("Location resolve: " + next.error().message());
  return next->href();
}

// A bad host pattern fails the whole router, so a plugin never runs with part of its allowlist.
// Without an http_fetch section `matcher_` stays empty, which is how both fetch paths know the
// capability is missing. `settings` may be null; the settings handlers then answer
// method-not-found.
allowlist::AllowlistResult<std::shared_ptr<CapabilityRouter>>
CapabilityRouter::from_manifest_with_store(const manifest::Manifest& manifest,
                                           std::shared_ptr<settings::SettingsStore> settings) {
  std::shared_ptr<CapabilityRouter> router(new CapabilityRouter());
  router->plugin_id_ = manifest.id;
  router->log_enabled_ = manifest.host_capabilities.log;
  router->settings_ = settings;
  if (const auto& fetch = manifest.host_capabilities.http_fetch) {
    auto matcher = allowlist::HostMatcher::create(fetch->allowed_hosts,
                                                  manifest.host_capabilities.allow_http_hosts);
    if (!matcher) return tl::unexpected(std::move(matcher).error());
    router->matcher_ = std::move(*matcher);
    for (const auto& pair : fetch->static_headers) {
      router->static_headers_.emplace_back(pair.name, pair.value);
    }
    for (const auto& [provider_id, pairs] : fetch->provider_static_headers) {
      // The lookup creates the entry even when `pairs` is empty. Such a provider then sends no
      // static headers instead of falling back to the plugin-wide ones.
      HeaderList& list = router->provider_static_headers_[provider_id];
      for (const auto& pair : pairs) list.emplace_back(pair.name, pair.value);
    }
    // Without a cap in the manifest, `body_cap_` keeps its initial value.
    if (fetch->max_body_bytes) router->body_cap_ = *fetch->max_body_bytes;
  }
  router->fixed_client_ = make_fixed_client();
  // The backend takes a copy of the fixed client, so that client has to be made first.
  router->backend_ = std::make_shared<HttpClientBackend>(*router->fixed_client_, settings);
  return router;
}

// A provider's own list replaces the plugin-wide one; the two are not merged. An unknown provider
// gets the plugin-wide list. The reference points into the router and is valid as long as the
// router is.
const HeaderList& CapabilityRouter::static_headers_for(
    const std::optional<std::string>& provider_id) const {
  if (provider_id) {
    auto found = provider_static_headers_.find(*provider_id);
    if (found != provider_static_headers_.end()) return found->second;
  }
  return static_headers_;
}

// Names must match exactly. Whether a capability is enabled is tested in the handlers, not here.
tl::expected<json::Value, RpcError> CapabilityRouter::dispatch(const std::string& method,
                                                               const json::Value& params) {
  if (method == "host.get_setting") return handle_get_setting(params);
  if (method == "host.set_setting") return handle_set_setting(params);
  if (method == "host.http_fetch") return handle_http_fetch(params);
  if (method == "host.log") return handle_log(params);
  return fail(proto::kMethodNotFound, "method not found: " + method);
}

void CapabilityRouter::dispatch_notification(const std::string& method, const json::Value& params) {
  // A notification has no reply, so an error from `handle_log` has nowhere to go and is dropped.
  // No other method acts as a notification: host.set_setting sent this way is merely logged.
  if (method == "host.log" && log_enabled_) {
    (void)handle_log(params);
    return;
  }
  CAP_LOG(Debug, "plugin {} notification (unhandled or capability disabled): {}", plugin_id_,
          connection::clip_plugin_text(method + " " + json::write_compact(json::to_ordered(params))));
}

tl::expected<json::Value, RpcError> CapabilityRouter::handle_log(const json::Value& params) const {
  // Answers with the code of an unknown method, so to the plugin a disabled log looks like one the
  // host does not have.
  if (!log_enabled_) {
    return fail(proto::kMethodNotFound, "host.log not enabled in manifest.host_capabilities");
  }
  auto read = read_params(log_reader(), params, "host.log");
  if (!read) return tl::unexpected(read.error());
  log::Level level;
  // Level names are compared exactly, so "WARN" is an invalid parameter.
  if (read->level == "error") {
    level = log::Level::Error;
  } else if (read->level == "warn") {
    level = log::Level::Warn;
  } else if (read->level == "info") {
    level = log::Level::Info;
  } else if (read->level == "debug") {
    level = log::Level::Debug;
  } else {
    return fail(proto::kInvalidParams, "invalid level for host.log: " + read->level);
  }
  LOG_TARGET(level, kLogTarget, "[plugin {}] {}", plugin_id_,
             connection::clip_plugin_text(read->message));
  return json::Value::object();
}

namespace {
constexpr std::string_view kNoSettings =
    "host.get_setting / host.set_setting not available (settings store not wired into this build)";
}

tl::expected<json::Value, RpcError> CapabilityRouter::handle_get_setting(
    const json::Value& params) const {
  if (!settings_) return fail(proto::kMethodNotFound, std::string(kNoSettings));
  auto read = read_params(get_reader(), params, "host.get_setting");
  if (!read) return tl::unexpected(read.error());
  // Settings are loaded again on each call, so the answer reflects what is stored now rather than
  // at start-up.
  auto loaded = settings::load_settings(settings_->app_data_dir());
  if (!loaded)
    return fail(proto::kInternalError, "read settings failed: " + loaded.error().message());
  // A plugin without an entry, an entry that is not an object and an unknown key all end as
  // {"value": null}, which is also the answer for a stored null.
  json::Value value = nullptr;
  auto entry = loaded->plugin_settings.find(plugin_id_);
  if (entry != loaded->plugin_settings.end() && entry->second.is_object()) {
    auto found = entry->second.find(read->key);
    if (found != entry->second.end()) value = *found;
  }
  json::Value out = json::Value::object();
  out["value"] = std::move(value);
  return out;
}

tl::expected<json::Value, RpcError> CapabilityRouter::handle_set_setting(
    const json::Value& params) const {
  if (!settings_) return fail(proto::kMethodNotFound, std::string(kNoSettings));
  auto read = read_params(set_reader(), params, "host.set_setting");
  if (!read) return tl::unexpected(read.error());
  // Tested before the store is touched, so a value nested too deeply never reaches the settings.
  if (settings::nests_deeper_than(read->value, kMaxSettingValueDepth)) {
    return fail(
        proto::kInvalidParams,
        fmt::format("invalid params for host.set_setting: value nests deeper than {} levels",
                    kMaxSettingValueDepth));
  }
  // Carries the refusal out of the callback. `modify` reports just a failure, and without this
  // value a full budget would look like a failed write.
  std::optional<std::size_t> over_budget;
  auto written = settings_->modify([&](settings::Settings& s) -> Status {
    json::Value& entry = s.plugin_settings[plugin_id_];
    // Measured before the entry is changed, because the test below compares the two sizes. An
    // entry that is no object is replaced by one, which discards its old content.
    const std::size_t before = settings::plugin_entry_bytes(entry);
    if (!entry.is_object()) entry = json::Value::object();
    entry[read->key] = read->value;
    const std::size_t after = settings::plugin_entry_bytes(entry);
    // An entry stored over the budget before it existed may still shrink.
    if (after > kMaxPluginSettingsBytes && after > before) {
      over_budget = after;
      return make_error("over the plugin's settings budget");  // nothing is written
    }
    return {};
  });
  // Must come before the test of `written`, which has failed in this case too.
  if (over_budget) {
    return fail(proto::kInvalidParams,
                fmt::format("invalid params for host.set_setting: the settings of plugin {} would "
                            "take {} bytes in settings.json, over the limit of {} bytes",
                            plugin_id_, *over_budget, kMaxPluginSettingsBytes));
  }
  if (!written) {
    return fail(proto::kInternalError, "write settings failed: " + written.error().message());
  }
  return json::Value::object();
}

tl::expected<network::HttpClient, RpcError> CapabilityRouter::http_fetch_client() const {
  bool builder_failed = false;
  auto client = hop_client(fixed_client_, settings_.get(), builder_failed);
  if (client) return std::move(*client);
  // A failure to read the proxy settings is told apart from a failure to build the client.
  if (builder_failed) {
    return fail(proto::kInternalError,
                "host.http_fetch proxy settings failed: " + client.error().message());
  }
  return fail(proto::kInternalError,
              fmt::format("host.http_fetch: {} failed: {}", network::kClientBuildFailure,
                          client.error().message()));
}

tl::expected<json::Value, RpcError> CapabilityRouter::handle_http_fetch(
    const json::Value& params) const {
  // The parameters are read before the capability is tested, so a malformed request gets
  // invalid-params even from a plugin without http_fetch.
  auto request = parse_fetch_request(params);
  if (!request) return tl::unexpected(request.error());
  if (!matcher_) {
    return fail(proto::kMethodNotFound,
                "host.http_fetch not enabled (manifest declares no http_fetch capability)");
  }
  if (auto valid = validate_plugin_headers(request->headers); !valid) {
    return tl::unexpected(valid.error());
  }
  // The HTTP client would send a user name or password of the URL as an
  // Authorization header: the way round the inline-header rule is closed.
  if (auto requested = url::parse(request->url); requested && requested->has_credentials()) {
    return fail(proto::kInvalidParams, std::string(kCredentialsInUrl));
  }
  const HeaderList& chosen = static_headers_for(request->provider_id);
  // One time budget for the whole call: a redirect chain shares it.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string current = request->url;
  // `hop` counts the redirects followed so far. With a limit of 5 there can be six requests, and a
  // 3xx answer to the sixth is an error, with or without a Location.
  for (int hop = 0;; ++hop) {
    // The allowlist and the request see the same parsed URL.
    auto parsed = url::parse(current);
    if (!parsed) {
      return fail(proto::kInternalError,
                  "host.http_fetch blocked: " +
                      allowlist::AllowlistError::url_parse(parsed.error().message()).message());
    }
    if (auto allowed = matcher_->check(*parsed); !allowed) {
      return fail(proto::kInternalError, "host.http_fetch blocked: " + allowed.error().message());
    }
    // The first URL was tested before the loop, so this catches credentials that a redirect
    // brought in.
    if (parsed->has_credentials()) {
      return fail(proto::kInternalError,
                  "host.http_fetch blocked: redirect to a URL with a user name or password");
    }
    auto client = http_fetch_client();
    if (!client) return tl::unexpected(client.error());
    // Taken after the client is built, so that the time spent on it counts against the budget as
    // well.
    const auto left = time_left(deadline);
    if (!left) {
      return fail(proto::kInternalError,
                  fmt::format("host.http_fetch send failed: timeout: the call's {}s ran out after "
                              "{} redirects",
                              kRequestTimeout.count(), hop));
    }

    network::Request http;
    http.url = parsed->href();
    http.timeout = *left;
    // Static headers are chosen anew for each hop. The plugin's inline headers follow them and are
    // sent on every hop, being limited to the two accept headers.
    for (auto& pair : static_headers_for_hop(chosen, request->url, parsed->href())) {
      http.headers.push_back(std::move(pair));
    }
    for (const auto& pair : request->headers) http.headers.push_back(pair);
    std::string body;
    bool truncated = false;
    // The manifest may lower the cap, but the reply must still fit into one frame.
    const std::uint64_t cap = std::min(body_cap_, kMaxReplyBody);
    http.on_body_chunk = [&](int, std::string_view chunk) {
      // `body` never exceeds `cap`, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
      // held, a chunk of 5 adds 2 bytes, sets `truncated` and stops the transfer. A chunk that
      // fits exactly does not count as truncated.
      const std::uint64_t room = cap - body.size();
      if (chunk.size() > room) {
        body.append(chunk.substr(0, room));
        truncated = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto response = client->send(http);
    if (!response) {
      // Once the head has arrived the failure lies in reading the body, and the message says so.
      if (response.error().head_received) {
        return fail(proto::kInternalError,
                    "host.http_fetch read body failed: " +
                        network::classify_http_client_error(response.error()));
      }
      return fail(proto::kInternalError, "host.http_fetch send failed: " +
                                             network::classify_http_client_error(response.error()));
    }
    const int status = response->status;
    if (status >= 300 && status <= 399) {
      if (hop == kMaxRedirects) {
        return fail(proto::kInternalError,
                    fmt::format("host.http_fetch redirect cap exceeded ({})", kMaxRedirects));
      }
      auto location = response->header("location");
      if (location) {
        if (!location_bytes_ok(*location)) {
          return fail(proto::kInternalError, "redirect Location is not valid utf-8");
        }
        // Resolved against the URL of this hop, not the first one, so relative targets stay right
        // along a chain. `body` belongs to one pass, so what a redirect sent is thrown away.
        auto next = resolve_redirect(parsed->href(), *location);
        if (!next) return fail(proto::kInternalError, "redirect resolve failed: " + next.error());
        current = std::move(*next);
        continue;
      }
      // A redirect without Location is the final response.
    }
    // The cap holds for the body as the reply carries it: a control byte
    // takes six bytes there, an invalid byte three.
    std::string text = text::lossy_utf8(body);
    // Releases the raw bytes before the reply is built, since `text` already holds a second copy.
    body = std::string();
    // With a cap of 10, ten line feeds pass the raw limit but take 20 bytes in JSON, so five are
    // kept and the reply is marked as truncated.
    const std::size_t kept = prefix_within_encoded_cap(text, cap);
    if (kept < text.size()) {
      text.resize(kept);
      truncated = true;
    }
    json::Value out = json::Value::object();
    out["body"] = std::move(text);
    out["status"] = status;
    out["truncated"] = truncated;
    return out;
  }
}

// The loop of `handle_http_fetch` with stricter results: a 3xx without Location, any other status
// outside 200 to 299, or a body over the cap is an error, because a partial file is of no use to
// the apply. The provider picks the static headers.
plugin_api::ProviderResult<std::vector<std::uint8_t>> CapabilityRouter::fetch_bytes_for_apply(
    std::string_view url, std::string_view provider_id) const {
  if (!matcher_) {
    return plugin_api::provider_failure(ProviderError::other(
        "plugin sidecar download: manifest declares no http_fetch capability"));
  }
  const HeaderList& chosen = static_headers_for(std::string(provider_id));
  const std::string requested(url);
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string current = requested;
  for (int hop = 0;; ++hop) {
    auto parsed = url::parse(current);
    if (!parsed) {
      return plugin_api::provider_failure(ProviderError::other(
          "download blocked: " +
          allowlist::AllowlistError::url_parse(parsed.error().message()).message()));
    }
    if (auto allowed = matcher_->check(*parsed); !allowed) {
      return plugin_api::provider_failure(
          ProviderError::other("download blocked: " + allowed.error().message()));
    }
    if (parsed->has_credentials()) {
      return plugin_api::provider_failure(
          ProviderError::other("download blocked: URL with a user name or password"));
    }
    const auto left = time_left(deadline);
    if (!left) {
      // Reported as a network timeout, the kind that `get_once` gives when a send runs out of
      // time, so callers see both alike.
      return plugin_api::provider_failure(ProviderError::network_timeout(
          fmt::format("download {}: the download's {}s ran out after {} redirects", requested,
                      kRequestTimeout.count(), hop)));
    }
    // The cap is not lowered to the frame limit as in `handle_http_fetch`, since these bytes are
    // handed back directly and not as a JSON reply.
    auto got = backend_->get_once(parsed->href(),
                                  static_headers_for_hop(chosen, requested, parsed->href()),
                                  body_cap_, *left);
    if (!got) return plugin_api::provider_failure(got.error());
    const int status = got->status;
    if (status >= 300 && status <= 399) {
      if (hop == kMaxRedirects) {
        return plugin_api::provider_failure(ProviderError::other(
            fmt::format("download {}: redirect cap exceeded ({})", requested, kMaxRedirects)));
      }
      if (!got->location) {
        return plugin_api::provider_failure(ProviderError::other(
            fmt::format("download {}: {} response without Location", parsed->href(), status)));
      }
      auto next = resolve_redirect(parsed->href(), *got->location);
      if (!next) return plugin_api::provider_failure(ProviderError::other(next.error()));
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      return plugin_api::provider_failure(
          ProviderError::other(fmt::format("download {} returned {}", parsed->href(), status)));
    }
    // Repeats the limit passed to `get_once`, so the cap does not depend on the backend keeping
    // it.
    if (got->body.size() > body_cap_) {
      return plugin_api::provider_failure(ProviderError::other(fmt::format(
          "download {} returned {} bytes, exceeds host body cap of {} (defense in depth — the "
          "backend should have refused this already)",
          parsed->href(), got->body.size(), body_cap_)));
    }
    // The body is a member of `got`, so without the move it would be copied.
    return std::move(got->body);
  }
}

// Sends one request and returns a redirect as a result instead of following it. The URL is not
// checked against the allowlist here; the caller has to do that first.
plugin_api::ProviderResult<FetchOnce> HttpClientBackend::get_once(
    const std::string& url, const HeaderList& headers, std::uint64_t limit,
    std::chrono::milliseconds timeout) const {
  bool builder_failed = false;
  std::optional<network::HttpClient> fixed = fixed_;
  auto client = hop_client(fixed, settings_.get(), builder_failed);
  if (!client) {
    if (builder_failed)
      return plugin_api::provider_failure(ProviderError::other(client.error().message()));
    return plugin_api::provider_failure(ProviderError::other(
        fmt::format("{} failed: {}", network::kClientBuildFailure, client.error().message())));
  }
  network::Request request;
  request.url = url;
  request.headers = headers;
  request.timeout = timeout;
  std::vector<std::uint8_t> body;
  bool too_large = false;
  request.on_body_chunk = [&](int status, std::string_view chunk) {
    if (status < 200 || status > 299) return false;  // not read
    // A body of exactly `limit` bytes passes. A chunk that would go over is dropped whole, and the
    // flag explains the stop after `send` returns.
    if (body.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  auto response = client->send(request);
  if (!response) {
    const std::string text = network::classify_http_client_error(response.error());
    // Tested before the timeout, so time running out in the middle of a body is reported as a read
    // failure, not as a network timeout.
    if (response.error().head_received) {
      return plugin_api::provider_failure(
          ProviderError::other(fmt::format("download {} read body: {}", url, text)));
    }
    if (response.error().kind == network::HttpErrorKind::Timeout) {
      return plugin_api::provider_failure(ProviderError::network_timeout(text));
    }
    return plugin_api::provider_failure(
        ProviderError::other(fmt::format("download {}: {}", url, text)));
  }
  if (too_large) {
    return plugin_api::provider_failure(ProviderError::other(
        fmt::format("download {} exceeds host body cap of {} bytes", url, limit)));
  }
  FetchOnce out;
  out.status = response->status;
  // A Location with other bytes is left out, so the caller reports the redirect as having none.
  if (auto location = response->header("location"); location && location_bytes_ok(*location)) {
    out.location = std::move(*location);
  }
  if (out.status >= 200 && out.status <= 299) out.body = std::move(body);
  return out;
}

}  // namespace quillery::plugin::capabilities
