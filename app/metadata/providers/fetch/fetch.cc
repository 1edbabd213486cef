/*
 * Performs the providers' HTTP GETs and paces them. paced_provider_fetch wraps an HttpClientFetch
 * in a RateLimitedHttpFetch; a request then waits for its turn, sleeps until the spacing and any
 * cool-down allow it, and goes to the inner fetcher, whose outcome may start a new cool-down.
 * Pacing state belongs to the caller holding the turn, while a mutex guards only the ticket
 * counters. Time is read through MonotonicClock, so DrivenClock can stand in for real waiting.
 */
#include "app/metadata/providers/fetch/fetch.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/net/network_commands/network_commands.h"
#include "base/regex/regex.h"
#include "base/text/text.h"

namespace quillery::providers::http {

std::string redact_secrets_in_url_error(std::string_view text) {
  // Compiled on the first call and reused; initialisation of a local static is thread-safe.
  static const regex::Regex pattern = [] {
    auto compiled = regex::Regex::compile(R"((?i)(api_key|apikey)=[^&\s)]+)");
    // The pattern is a constant; failing to compile it is a programming error.
    if (!compiled) std::abort();
    return *std::move(compiled);
  }();
  // $1 puts the key back as it was written: "?API_KEY=abc&x=1" becomes "?API_KEY=<redacted>&x=1".
  return pattern.replace_all(text, "$1=<redacted>");
}

namespace {

class SystemClock final : public MonotonicClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint deadline) const override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

std::shared_ptr<const MonotonicClock> system_monotonic_clock() {
  // One instance serves the whole process, and callers share its ownership.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

MonotonicClock::TimePoint DrivenClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void DrivenClock::sleep_until(TimePoint deadline) const {
  std::lock_guard lock(mutex_);
  // Recorded even when the deadline has already passed; the clock itself only moves forward.
  sleeps_.push_back(deadline);
  if (deadline > now_) now_ = deadline;
}

void DrivenClock::advance(std::chrono::nanoseconds amount) {
  std::lock_guard lock(mutex_);
  now_ += amount;
}

std::vector<MonotonicClock::TimePoint> DrivenClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

// ---------------------------------------------------------------------------

HttpClientFetch::HttpClientFetch(std::shared_ptr<settings::SettingsStore> store,
                                 std::chrono::milliseconds timeout,
                                 std::optional<std::string> user_agent)
    : user_agent_(std::move(user_agent)), store_(std::move(store)), timeout_(timeout) {}

// The store stays null and the timeout zero, which is harmless because client() returns the fixed
// client before it reads either.
HttpClientFetch::HttpClientFetch(network::HttpClient fixed_client)
    : fixed_client_(std::move(fixed_client)) {}

Result<std::shared_ptr<HttpClientFetch>> HttpClientFetch::for_provider(
    std::shared_ptr<settings::SettingsStore> store, std::chrono::milliseconds timeout) {
  if (store) {
    // Nothing is built yet on this path, so bad network settings show up as an error from get()
    // and not here.
    return std::make_shared<HttpClientFetch>(std::move(store), timeout,
                                             std::string(network::kApplicationUserAgent));
  }
  ASSIGN_OR_RETURN(network::ClientBuilder builder,
                   network::provider_client_builder_for_proxy(timeout, network::ProxyMode::System,
                                                              std::nullopt));
  builder.user_agent(std::string(network::kApplicationUserAgent));
  // The cap has to be set here because client() hands out a fixed client as it was built.
  builder.max_body_bytes(kMaxProviderBodyBytes);
  ASSIGN_OR_RETURN(network::HttpClient client, builder.build());
  return std::make_shared<HttpClientFetch>(std::move(client));
}

ProviderResult<network::HttpClient> HttpClientFetch::client() const {
  if (fixed_client_) return *fixed_client_;
  // The store is consulted on each request, which is how changed network settings take effect
  // without a restart.
  auto builder = network::provider_client_builder_from_store(timeout_, store_.get());
  if (!builder)
    return plugin_api::provider_failure(ProviderError::other(builder.error().message()));
  if (user_agent_) builder->user_agent(*user_agent_);
  builder->max_body_bytes(kMaxProviderBodyBytes);
  auto built = builder->build();
  if (!built) {
    return plugin_api::provider_failure(ProviderError::other(
        fmt::format("{}: {}", network::kClientBuildFailure, built.error().message())));
  }
  return *std::move(built);
}

ProviderResult<HttpResponse> HttpClientFetch::get(std::string_view url,
                                                  const HeaderList& headers) const {
  auto client = this->client();
  if (!client) return plugin_api::provider_failure(std::move(client).error());
  network::Headers request_headers(headers.begin(), headers.end());
  auto response = client->get(url, std::move(request_headers));
  if (!response) {
    const network::HttpError& error = response.error();
    // Redacted once, ahead of the branches, so each of the three errors below carries the cleaned
    // text.
    const std::string text =
        redact_secrets_in_url_error(network::classify_http_client_error(error));
    // A body refused for its declared length, before its head was read
    // through, fails as one refused while it was read.
    if (error.head_received || error.kind == network::HttpErrorKind::BodyTooLarge) {
      return plugin_api::provider_failure(ProviderError::other("read body: " + text));
    }
    // Reached only when no response head arrived. A time-out during the body has already returned
    // as a "read body" error, so it does not start the limiter's timeout cool-down.
    if (error.kind == network::HttpErrorKind::Timeout) {
      return plugin_api::provider_failure(ProviderError::network_timeout(text));
    }
    return plugin_api::provider_failure(ProviderError::other(text));
  }
  // Any status counts as success here, including 429, which RateLimitedHttpFetch looks for itself.
  // Invalid UTF-8 in the body is replaced rather than refused.
  return HttpResponse{static_cast<std::uint16_t>(response->status),
                      text::lossy_utf8(response->body)};
}

// ---------------------------------------------------------------------------

class RateLimitedHttpFetch::Turn {
 public:
  explicit Turn(const RateLimitedHttpFetch& owner) : owner_(owner) {
    std::unique_lock lock(owner_.mutex_);
    // Drawn under the mutex, so tickets follow the order in which callers acquired it. The
    // predicate below makes a spurious or early wake-up go back to waiting.
    const std::uint64_t ticket = owner_.next_ticket_++;
    owner_.turn_changed_.wait(lock, [&] { return owner_.serving_ == ticket; });
  }
  // Runs on every way out of get(), exceptions included; otherwise the callers behind would wait
  // forever.
  ~Turn() {
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.serving_;
    }
    // All waiters must wake, because each one waits for its own ticket; waking a single one could
    // pick the wrong caller and stall the line.
    owner_.turn_changed_.notify_all();
  }
  // A copy would advance `serving_` a second time and let two callers run at once.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  const RateLimitedHttpFetch& owner_;
};

RateLimitedHttpFetch::RateLimitedHttpFetch(std::shared_ptr<const HttpFetch> inner,
                                           RateLimits limits,
                                           std::shared_ptr<const MonotonicClock> clock)
    : inner_(std::move(inner)), limits_(limits), clock_(std::move(clock)) {}

std::size_t RateLimitedHttpFetch::waiting() const {
  std::lock_guard lock(mutex_);
  // Tickets drawn but not finished, including the running one: with next_ticket_ 5 and serving_ 2,
  // three are in line and two are waiting.
  const std::uint64_t in_line = next_ticket_ - serving_;
  return in_line == 0 ? 0 : static_cast<std::size_t>(in_line - 1);
}

ProviderResult<HttpResponse> RateLimitedHttpFetch::get(std::string_view url,
                                                       const HeaderList& headers) const {
  // Must come before `state_` is touched, as the turn is its only protection. The mutex is free
  // again during the sleep and the request, so waiting() does not block on them.
  Turn turn(*this);
  State& state = state_;

  TimePoint now;
  // The start is the latest of now, the end of the cool-down and the last start plus the interval.
  // With a last start at 10 s, an interval of 1 s and a block until 15 s, it is 15 s. The clock is
  // read again after each sleep.
  for (;;) {
    now = clock_->now();
    if (state.blocked_until && *state.blocked_until <= now) state.blocked_until.reset();
    TimePoint start = now;
    if (state.blocked_until) start = std::max(start, *state.blocked_until);
    if (state.last_request_at)
      start = std::max(start, *state.last_request_at + limits_.min_interval);
    if (start <= now) break;
    clock_->sleep_until(start);
  }
  // Set before the request, so spacing runs from start to start and a failed request counts too. A
  // request that outlasts the interval adds no further wait.
  state.last_request_at = now;

  ProviderResult<HttpResponse> result = inner_->get(url, headers);

  std::optional<std::chrono::nanoseconds> cooldown;
  if (result) {
    // The limit can arrive as a plain 429 answer or, from an inner fetcher that maps it, as a
    // RateLimited error; both lead to the same pause.
    if (result->status == 429) cooldown = limits_.rate_limit_cooldown;
  } else if (result.error().kind == ProviderError::Kind::RateLimited) {
    cooldown = limits_.rate_limit_cooldown;
  } else if (result.error().kind == ProviderError::Kind::NetworkTimeout) {
    cooldown = limits_.timeout_cooldown;
  }
  if (cooldown && cooldown->count() > 0) {
    // The clock is read again so that the pause runs from the end of the request, not from its
    // start.
    const TimePoint until = clock_->now() + *cooldown;
    if (!state.blocked_until || *state.blocked_until < until) state.blocked_until = until;
  }
  return result;
}

plugin_api::provider::SharedHttpFetch paced_provider_fetch(std::shared_ptr<settings::SettingsStore> store,
                                     std::chrono::milliseconds timeout, RateLimits limits,
                                     std::string_view service) {
  auto inner = HttpClientFetch::for_provider(std::move(store), timeout);
  if (!inner) {
    // The precision argument is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "quillery: build the %.*s HTTP client: %s\n", static_cast<int>(service.size()),
                 service.data(), inner.error().message().c_str());
    std::abort();
  }
  return std::make_shared<RateLimitedHttpFetch>(*std::move(inner), limits);
}

}  // namespace quillery::providers::http
