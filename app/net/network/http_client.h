// The one builder of outbound HTTP clients, over libcurl.
//
// Every request of the core goes through a client made here, so that the
// user's proxy choice, the application user agent, certificate verification
// and the allowed protocols (http and https only) hold everywhere. A request
// URL is parsed with base/url first and curl is handed the serialised form,
// so a caller that checked a URL fetches exactly what it checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error/error.h"
#include "base/url/url.h"

namespace quillery::network {

// "quillery/0.1 (<repository URL>)": sent by every client unless the caller
// replaces it.
extern const std::string_view kApplicationUserAgent;

// How a client reaches the network.
enum class ProxyMode {
  System,  // the environment's http_proxy / https_proxy / all_proxy / no_proxy
  None,    // direct, even when the environment names a proxy
  Custom,  // one proxy URL (http, https, socks5, socks5h) for every request
};

// What went wrong with a request, as far as callers need to tell.
enum class HttpErrorKind {
  Timeout,       // the total or the connect time-out ran out
  Connect,       // no connection: refused, unresolvable, TLS handshake or certificate
  Redirect,      // too many redirects, a refused or unusable redirect target
  BodyTooLarge,  // the body passed the client's cap while it was being read
  Body,          // the body could not be read or decoded
  InvalidUrl,    // the request URL does not parse or is not http/https
  Other,
};

// An error of the HTTP client: its kind and a one-line description naming
// the requested URL as url::Url::href_for_message renders it (user name,
// password and API-key query values masked).
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string text;
  // True when the final response head (status and headers) had arrived before
  // the failure, so it happened while the body was being read.
  bool head_received = false;
  // The status of that response head (0 when none had arrived).
  int status = 0;
};

template <typename T>
using HttpResult = tl::expected<T, HttpError>;

// The one-line text of a transport failure: "timeout: ...", "connect: ...",
// "redirect: ..." or the client's text alone.
std::string classify_http_client_error(const HttpError& error);

// An HttpError as a plain Error (its classified text), for callers that only
// propagate.
Error to_error(const HttpError& error);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Memory that the bodies of several requests draw on together, so that many
// large responses at once cost at most `total` bytes. A request of a client
// built with a budget reserves, when its body begins, what that body will
// hold: its declared length, or the client's body cap when no length is
// declared or the body is encoded. While the budget cannot grant that, the
// request waits (holding nothing) until others give theirs back or its own
// time-out ends. The reservation then shrinks to the memory the body takes,
// and is given back when the last copy of its Response is gone.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total_bytes) : total_(total_bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A reservation; gives its bytes back when destroyed.
  class Hold {
   public:
    Hold(BodyBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { budget_.give_back(bytes_); }
    // Gives back what the reservation holds beyond `bytes`.
    void shrink_to(std::size_t bytes);

   private:
    BodyBudget& budget_;
    std::size_t bytes_;
  };

  // `bytes` of the budget, waiting for them until `deadline`; none when the
  // deadline passed first or `bytes` is more than the whole budget.
  std::shared_ptr<Hold> reserve(std::size_t bytes, std::chrono::steady_clock::time_point deadline);

  std::size_t total() const { return total_; }
  std::size_t in_use() const;
  // The most that was reserved at once since the budget was made.
  std::size_t peak() const;

 private:
  void give_back(std::size_t bytes);

  const std::size_t total_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

// The budget that every image download of the process shares (the artwork
// proxy for the page and the artwork of an apply): a few large posters at
// once, not dozens of them.
BodyBudget& image_body_budget();
inline constexpr std::size_t kImageBodyBudgetBytes = std::size_t{256} * 1024 * 1024;

struct Response {
  int status = 0;
  // Names in lower case, in arrival order; repeated headers are all kept.
  Headers headers;
  // Decoded (gzip, deflate, Brotli) body; empty when the caller asked only for
  // the response head.
  std::string body;
  // The URL of the response, after any redirects that were followed.
  std::string effective_url;
  // The body's share of the client's BodyBudget, when it has one.
  std::shared_ptr<BodyBudget::Hold> body_hold;

  // The first value of a header (name in any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// A redirect target check: given the URL that answered with a redirect and
// the target it names, an error refuses the hop.
using RedirectCheck = std::function<Status(const url::Url& from, const url::Url& to)>;

class RedirectPolicy {
 public:
  // A redirect answer is the response.
  static RedirectPolicy none();
  // Follow up to `max_hops` redirects; one more is an error.
  static RedirectPolicy follow(int max_hops = 10);
  // Follow up to `max_hops`, calling `check` before each hop.
  static RedirectPolicy checked(int max_hops, RedirectCheck check);

  int max_hops() const { return max_hops_; }
  const RedirectCheck& check() const { return check_; }

 private:
  RedirectPolicy(int max_hops, RedirectCheck check) : max_hops_(max_hops), check_(std::move(check)) {}
  int max_hops_;
  RedirectCheck check_;
};

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  // The body of a POST.
  std::string body;
  // False: stop after the response head (status and headers); the body is
  // not read.
  bool read_body = true;
  // When set, each chunk of the body goes here as it arrives (with the
  // response's status) instead of into Response::body, and the client's body
  // cap does not apply. Returning false stops reading at once: the response
  // (status and headers, no body) is then returned as it stood.
  std::function<bool(int status, std::string_view chunk)> on_body_chunk;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

class ClientBuilder;

// A configured client. Cheap to copy; each request uses its own curl handle,
// so one client may be used from several threads at once.
class HttpClient {
 public:
  [[nodiscard]] HttpResult<Response> send(const Request& request) const;
  [[nodiscard]] HttpResult<Response> get(std::string_view url, Headers headers = {}) const;
  [[nodiscard]] HttpResult<Response> post(std::string_view url, std::string body,
                                          Headers headers = {}) const;

 private:
  friend class ClientBuilder;
  struct Config {
    std::chrono::milliseconds timeout{0};
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::string user_agent;
    RedirectPolicy redirects = RedirectPolicy::follow();
    ProxyMode proxy_mode = ProxyMode::System;
    std::string proxy_url;        // serialised, for curl
    std::string proxy_password;   // decoded, only to mask it in texts
    std::optional<std::size_t> max_body_bytes;
    BodyBudget* body_budget = nullptr;
    std::string extra_ca_file;
    Headers default_headers;
  };
  explicit HttpClient(Config config) : config_(std::move(config)) {}

  HttpResult<Response> perform_once(const url::Url& target, const Request& request,
                                    std::chrono::steady_clock::time_point deadline) const;
  std::string mask(std::string text) const;

  Config config_;
};

// A client that is not yet built: the proxy and time-out are set by the
// builder functions below; callers may still change the redirect policy, the
// user agent and the rest before building.
class ClientBuilder {
 public:
  ClientBuilder();

  // Total time of one request including redirects and the body; zero means
  // no limit.
  ClientBuilder& timeout(std::chrono::milliseconds total);
  ClientBuilder& connect_timeout(std::chrono::milliseconds connect);
  ClientBuilder& user_agent(std::string agent);
  ClientBuilder& redirects(RedirectPolicy policy);
  // Refuse a body larger than this many (decoded) bytes while reading it.
  ClientBuilder& max_body_bytes(std::size_t limit);
  // Bodies draw on `budget` (see BodyBudget), which outlives the client and
  // its responses.
  ClientBuilder& body_budget(BodyBudget& budget);
  // A header sent with every request of the client.
  ClientBuilder& default_header(std::string name, std::string value);
  // Proxy configuration; Custom needs a URL (http, https, socks5, socks5h).
  [[nodiscard]] Status proxy(ProxyMode mode, std::optional<std::string_view> custom_url);

  // Tests only: trusts the certificates of this PEM file in addition to the
  // system roots. Verification itself always stays on.
  ClientBuilder& add_ca_file_for_testing(std::string pem_path);

  [[nodiscard]] Result<HttpClient> build() const;

 private:
  HttpClient::Config config_;
};

// The builder every caller starts from: application user agent, the total
// time-out, the client's default redirect policy (follow up to 10) and the
// proxy choice. A custom URL that fails validation is refused with the
// validation text; one curl cannot use with "invalid custom proxy URL: {}".
[[nodiscard]] Result<ClientBuilder> provider_client_builder_for_proxy(
    std::chrono::milliseconds timeout, ProxyMode mode, std::optional<std::string_view> custom_url);

// The build-failure phrase callers put before the client's error text.
inline constexpr std::string_view kClientBuildFailure = "build HTTP client";

}  // namespace quillery::network
