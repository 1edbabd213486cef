// The two HTTP fetchers of the built-in providers and the redaction of API
// keys from error texts.
//
// HttpClientFetch does one plain GET over the application's HTTP client.
// RateLimitedHttpFetch wraps another fetcher so that the requests to one
// service run one at a time, in the order they asked, at least a minimum
// interval apart, and pause for a cool-down after the service answered 429 or
// a request timed out. Both are shared by every task that uses the provider.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/net/network/http_client.h"
#include "app/core/settings/settings_store.h"
#include "base/error/error.h"
#include "plugin-api/provider/provider.h"

namespace quillery::providers::http {

using plugin_api::ProviderError;
using plugin_api::ProviderResult;
using plugin_api::provider::HeaderList;
using plugin_api::provider::HttpFetch;
using plugin_api::provider::HttpResponse;

// Replaces the value of every "api_key=" or "apikey=" pair (any letter case)
// with "<redacted>", up to the next "&", white space or ")". Pure.
std::string redact_secrets_in_url_error(std::string_view text);

// The largest response body a provider reads: far above any answer of the
// services, so that only a broken or hostile server reaches it. A larger
// body fails while it is read ("read body: ...") instead of filling memory.
inline constexpr std::size_t kMaxProviderBodyBytes = std::size_t{16} * 1024 * 1024;

// The monotonic clock the rate limiter reads and sleeps on.
class MonotonicClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual TimePoint now() const = 0;
  // Returns no earlier than `deadline` (at once when it has passed).
  virtual void sleep_until(TimePoint deadline) const = 0;
};

// steady_clock and std::this_thread::sleep_until.
std::shared_ptr<const MonotonicClock> system_monotonic_clock();

// A clock that only moves when told to: sleeping moves it forward to the
// deadline at once, so rate-limit waits run without real time passing. Each
// sleep is recorded. Safe for several threads.
class DrivenClock final : public MonotonicClock {
 public:
  DrivenClock() = default;
  TimePoint now() const override;
  void sleep_until(TimePoint deadline) const override;
  void advance(std::chrono::nanoseconds amount);
  // The deadlines that sleep_until was called with, in call order.
  std::vector<TimePoint> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable TimePoint now_{std::chrono::hours(1)};
  mutable std::vector<TimePoint> sleeps_;
};

// A plain GET over the HTTP client. With a settings store, a client is built
// for every request from the stored network settings (so a proxy change
// applies to the next request); without one, a client built once is shared.
class HttpClientFetch final : public HttpFetch {
 public:
  // Per-request clients from `store`, with the total `timeout`, the body cap
  // and, when given, `user_agent` set on each.
  HttpClientFetch(std::shared_ptr<settings::SettingsStore> store, std::chrono::milliseconds timeout,
                  std::optional<std::string> user_agent);
  // One shared client, used as it was built.
  explicit HttpClientFetch(network::HttpClient fixed_client);

  // The fetcher a built-in provider uses: per-request clients with the
  // application user agent when there is a store, else one client built
  // with the application user agent, `timeout`, the body cap and the system
  // proxy. Fails
  // only when that one client cannot be built.
  [[nodiscard]] static Result<std::shared_ptr<HttpClientFetch>> for_provider(
      std::shared_ptr<settings::SettingsStore> store, std::chrono::milliseconds timeout);

  // Status of any value is an answer; transport failures are NetworkTimeout
  // (the client's time-out before the response head) or Other, a failure
  // while reading the body is Other "read body: {}". Texts are redacted.
  [[nodiscard]] ProviderResult<HttpResponse> get(std::string_view url,
                                                 const HeaderList& headers) const override;

 private:
  [[nodiscard]] ProviderResult<network::HttpClient> client() const;

  std::optional<network::HttpClient> fixed_client_;
  std::optional<std::string> user_agent_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::chrono::milliseconds timeout_{0};
};

// The pacing of one service.
struct RateLimits {
  std::chrono::nanoseconds min_interval{0};         // between two request starts
  std::chrono::nanoseconds rate_limit_cooldown{0};  // after a 429 or RateLimited; 0: none
  std::chrono::nanoseconds timeout_cooldown{0};     // after NetworkTimeout; 0: none
};

class RateLimitedHttpFetch final : public HttpFetch {
 public:
  RateLimitedHttpFetch(std::shared_ptr<const HttpFetch> inner, RateLimits limits,
                       std::shared_ptr<const MonotonicClock> clock = system_monotonic_clock());

  // Waits for its turn (first come, first served) and for the spacing and any
  // cool-down, then passes the request to the inner fetcher and returns its
  // result unchanged. The turn is held for the whole inner request.
  [[nodiscard]] ProviderResult<HttpResponse> get(std::string_view url,
                                                 const HeaderList& headers) const override;

  // Callers waiting for their turn (not counting the one whose request runs).
  std::size_t waiting() const;

 private:
  using TimePoint = MonotonicClock::TimePoint;
  struct State {
    std::optional<TimePoint> last_request_at;
    std::optional<TimePoint> blocked_until;
  };
  // A ticket lock: turns are granted in the order tickets were drawn.
  class Turn;

  std::shared_ptr<const HttpFetch> inner_;
  RateLimits limits_;
  std::shared_ptr<const MonotonicClock> clock_;

  mutable std::mutex mutex_;
  mutable std::condition_variable turn_changed_;
  mutable std::uint64_t next_ticket_ = 0;
  mutable std::uint64_t serving_ = 0;
  mutable State state_;  // read and written only by the caller holding the turn
};

// The fetcher a built-in provider owns: one RateLimitedHttpFetch with
// `limits` around HttpClientFetch::for_provider(store, timeout). The one
// client of a store-less start cannot fail to build in practice; if it did,
// the provider could not work at all, so start-up stops (naming `service`).
plugin_api::provider::SharedHttpFetch paced_provider_fetch(std::shared_ptr<settings::SettingsStore> store,
                                     std::chrono::milliseconds timeout, RateLimits limits,
                                     std::string_view service);

}  // namespace quillery::providers::http
