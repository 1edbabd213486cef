/*
 * Runs HTTP GET and POST requests through libcurl and gives back either a response or a typed
 * error. A builder collects the settings and hands them to a client, whose send() fixes one
 * deadline and follows redirects itself, one perform_once() call with its own curl handle per hop.
 * Curl's header and body callbacks fill a Transfer on the stack; to end a transfer early they
 * return a short count and usually set a flag that perform_once() reads afterwards to tell a
 * deliberate stop from a failure. Memory for bodies can be charged to a shared budget, and the
 * reservation leaves with the response.
 */
#include "app/net/network/http_client.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/core/settings/network_proxy.h"
#include "base/log/log.h"
#include "base/text/case.h"

namespace quillery::network {

const std::string_view kApplicationUserAgent =
    "quillery/0.1 (https://github.com/quillery/quillery)";

namespace {

constexpr std::string_view kLogTarget = "quillery_lib::network";

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using text::ascii_lower;

std::string trim_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would not end. Below, the search
  // resumes after the inserted text, so a replacement that contains the pattern is not replaced
  // again.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return HttpErrorKind::Connect;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PARTIAL_FILE:
      return HttpErrorKind::Body;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidUrl;
    default:
      return HttpErrorKind::Other;
  }
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Per-transfer state shared with curl's callbacks.
struct Transfer {
  Response response;
  std::optional<std::size_t> max_body;
  BodyBudget* budget = nullptr;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<BodyBudget::Hold> hold;
  std::optional<std::size_t> refused_reservation;  // the bytes the budget could not grant
  bool read_body = true;
  bool body_too_large = false;
  // Also set when on_body_chunk wants no more, so it means a deliberate stop, which perform_once()
  // reports as success.
  bool stopped_after_head = false;
  const std::function<bool(int, std::string_view)>* on_body_chunk = nullptr;
  bool head_received = false;  // the end of a final (non-1xx) head was seen
  int head_status = 0;  // status of the response head being received
};

// The body length the head declares, when the body arrives as declared (no
// content coding that decoding would change).
std::optional<std::size_t> declared_body_length(const Response& response) {
  auto encoding = response.header("content-encoding");
  // With a content coding, Content-Length counts the coded bytes, while curl hands over the
  // decoded ones, so it says nothing about the buffer needed.
  if (encoding && ascii_lower(trim_ascii(*encoding)) != "identity") return std::nullopt;
  auto length = response.header("content-length");
  if (!length) return std::nullopt;
  const std::string digits = trim_ascii(*length);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be one number: "1200" gives 1200, but "12, 12" stops at the comma and
  // counts as undeclared, as does a value too big for size_t.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

// Reserves what the body of the response will hold from the transfer's
// budget, waiting until its deadline. False when none was granted.
bool reserve_body(Transfer& t) {
  // With a budget of 100 and a cap of 30, a declared length of 12 reserves 12 and an undeclared
  // one 30. With neither cap nor length the whole budget is wanted, so the transfer waits until
  // nothing else is held.
  std::size_t wanted = t.max_body.value_or(t.budget->total());
  const std::optional<std::size_t> declared = declared_body_length(t.response);
  if (declared) wanted = std::min(wanted, *declared);
  t.hold = t.budget->reserve(wanted, t.deadline);
  if (!t.hold) {
    t.refused_reservation = wanted;
    return false;
  }
  if (declared) {
    try {
      t.response.body.reserve(wanted);
    } catch (...) {
    }
  }
  return true;
}

// Curl ends the transfer with CURLE_WRITE_ERROR when the returned count differs from the one
// offered. A chunk function takes precedence over buffering, so its data meets neither the budget
// nor the cap.
extern "C" size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->read_body) {
    t->stopped_after_head = true;
    return 0;  // ends the transfer; the head is all the caller wanted
  }
  if (t->on_body_chunk != nullptr) {
    // The view is into curl's own buffer and ends with this call. Each hop of a redirect chain
    // passes through here, so the status lets the function tell a redirect's body from the final
    // one. An exception counts as a refusal of more data.
    try {
      if ((*t->on_body_chunk)(t->head_status, std::string_view(data, n))) return n;
    } catch (...) {
    }
    t->stopped_after_head = true;  // the caller has what it wants
    return 0;
  }
  // The wait for budget happens inside curl_easy_perform(), so the transfer stands still
  // meanwhile, up to its deadline.
  if (t->budget != nullptr && !t->hold && !reserve_body(*t)) return 0;
  // Exactly the cap still passes: with a cap of 10 and 8 bytes held, 2 more are taken and 3 are
  // refused. This catches bodies that declare no length or grow in decoding.
  if (t->max_body && t->response.body.size() + n > *t->max_body) {
    t->body_too_large = true;
    return 0;
  }
  try {
    // With a cap of 100 and a full buffer of 40, a chunk of 20 grows it to 80; at 80, a chunk of
    // 15 would double it to 160 and is held to 100.
    std::string& body = t->response.body;
    // Under a budget the buffer never grows past the cap it reserved (a
    // doubling would overshoot it).
    if (t->hold && t->max_body && body.size() + n > body.capacity())
      body.reserve(std::min(std::max(body.capacity() * 2, body.size() + n), *t->max_body));
    body.append(data, n);
  } catch (...) {
    return 0;  // out of memory: abort the transfer rather than unwind through C
  }
  return n;
}

extern "C" size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response head (after a 100 Continue, for instance): start over.
      t->response.headers.clear();
      t->head_status = 0;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        // At most three digits after the first space: "HTTP/2 204" runs through 2, 20 and 204, and
        // a missing reason phrase does no harm.
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          t->head_status = t->head_status * 10 + (line[i] - '0');
        }
      }
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      // An interim head such as 100 also ends with a blank line; its status below 200 keeps it
      // from counting as the answer.
      if (t->head_status >= 200) t->head_received = true;
      // The end of a final head: a caller that wants the head only has its
      // answer now, without waiting for the first bytes of the body.
      if (!t->read_body && t->head_status >= 200) {
        t->stopped_after_head = true;
        return 0;
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // Split at the first colon, so a URL in a Location value keeps its own. Names are stored in
    // lower case because Response::header() compares them exactly with a lowered key; repeated
    // headers stay separate entries.
    t->response.headers.emplace_back(ascii_lower(trim_ascii(line.substr(0, colon))),
                                     trim_ascii(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
  return n;
}

// Adds the extra CA to the connection's certificate store instead of replacing what is there.
// `user` points at the client's config_.extra_ca_file, which must live until the transfer ends. A
// file that fails to load ends the request as a Connect error through kind_of().
extern "C" CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* pem_path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, pem_path->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char* method_name(Method m) { return m == Method::Post ? "POST" : "GET"; }

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<BodyBudget::Hold> BodyBudget::reserve(
    std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  if (bytes > total_) return nullptr;
  std::unique_lock lock(mutex_);
  // Written as a subtraction so that a large `bytes` cannot overflow a sum; each grant keeps used_
  // at or below total_. With 70 of 100 used, 30 fits and 31 waits.
  const auto fits = [&] { return total_ - used_ >= bytes; };
  // max() stands for no deadline. It is kept away from wait_until(), where converting it to
  // another clock can overflow.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    freed_.wait(lock, fits);
  } else if (!freed_.wait_until(lock, deadline, fits)) {
    return nullptr;
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return std::make_shared<Hold>(*this, bytes);
}

void BodyBudget::give_back(std::size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  // Waiters want different amounts, so all of them are woken: the one that a single notify picked
  // might still not fit while another would.
  freed_.notify_all();
}

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t BodyBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void BodyBudget::Hold::shrink_to(std::size_t bytes) {
  // Only ever shrinks; growing would need the wait in reserve(). From 100 to 30 gives back 70.
  if (bytes >= bytes_) return;
  budget_.give_back(bytes_ - bytes);
  bytes_ = bytes;
}

BodyBudget& image_body_budget() {
  // Never destroyed: image downloads may still run while the process ends.
  static BodyBudget* const budget = new BodyBudget(kImageBodyBudgetBytes);
  return *budget;
}

std::string classify_http_client_error(const HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::Timeout:
      return "timeout: " + error.text;
    case HttpErrorKind::Connect:
      return "connect: " + error.text;
    case HttpErrorKind::Redirect:
      return "redirect: " + error.text;
    default:
      return error.text;
  }
}

Error to_error(const HttpError& error) { return Error(classify_http_client_error(error)); }

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string key = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  const std::string key = ascii_lower(name);
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == key) out.push_back(v);
  }
  return out;
}

// With zero hops send() returns a redirect answer as an ordinary response, not as an error;
// follow() and checked() treat a negative count the same way.
RedirectPolicy RedirectPolicy::none() { return RedirectPolicy(0, nullptr); }
RedirectPolicy RedirectPolicy::follow(int max_hops) {
  return RedirectPolicy(std::max(0, max_hops), nullptr);
}
RedirectPolicy RedirectPolicy::checked(int max_hops, RedirectCheck check) {
  return RedirectPolicy(std::max(0, max_hops), std::move(check));
}

// ---------------------------------------------------------------------------
// Builder.

ClientBuilder::ClientBuilder() { config_.user_agent = std::string(kApplicationUserAgent); }

// Spans a whole send() with all its redirects; zero or less means no limit.
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds total) {
  config_.timeout = total;
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds connect) {
  config_.connect_timeout = connect;
  return *this;
}
ClientBuilder& ClientBuilder::user_agent(std::string agent) {
  config_.user_agent = std::move(agent);
  return *this;
}
ClientBuilder& ClientBuilder::redirects(RedirectPolicy policy) {
  config_.redirects = std::move(policy);
  return *this;
}
ClientBuilder& ClientBuilder::max_body_bytes(std::size_t limit) {
  config_.max_body_bytes = limit;
  return *this;
}
// Only the address is kept, so the budget must outlive the builder and the clients built from it.
ClientBuilder& ClientBuilder::body_budget(BodyBudget& budget) {
  config_.body_budget = &budget;
  return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
  config_.default_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
ClientBuilder& ClientBuilder::add_ca_file_for_testing(std::string pem_path) {
  config_.extra_ca_file = std::move(pem_path);
  return *this;
}

Status ClientBuilder::proxy(ProxyMode mode, std::optional<std::string_view> custom_url) {
  config_.proxy_mode = mode;
  config_.proxy_url.clear();
  config_.proxy_password.clear();
  if (mode != ProxyMode::Custom) return {};
  const std::string text = trim_ascii(custom_url.value_or(""));
  // The one validation of proxy URLs, so its texts read the same everywhere.
  RETURN_IF_ERROR(validate_proxy_url(text));
  ASSIGN_OR_RETURN(url::Url proxy, url::parse(text));
  // Let curl's own parser judge the URL it will be handed.
  CURLU* handle = curl_url();
  if (handle == nullptr) return make_error("invalid custom proxy URL: out of memory");
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, proxy.href().c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) {
    return make_error(fmt::format("invalid custom proxy URL: {}", curl_url_strerror(rc)));
  }
  config_.proxy_url = proxy.href();
  // Kept decoded beside the URL because an error text may show either form; mask() looks for both.
  config_.proxy_password = url::percent_decode(proxy.password());
  return {};
}

Result<HttpClient> ClientBuilder::build() const {
  global_init_once();
  if (!config_.extra_ca_file.empty()) {
    std::FILE* f = std::fopen(config_.extra_ca_file.c_str(), "r");
    if (f == nullptr) {
      return make_error(fmt::format("{}: cannot read CA file {}", kClientBuildFailure,
                                    config_.extra_ca_file));
    }
    std::fclose(f);
  }
  return HttpClient(config_);
}

Result<ClientBuilder> provider_client_builder_for_proxy(std::chrono::milliseconds timeout,
                                                         ProxyMode mode,
                                                         std::optional<std::string_view> custom_url) {
  ClientBuilder builder;
  builder.timeout(timeout);
  RETURN_IF_ERROR(builder.proxy(mode, custom_url));
  return builder;
}

// ---------------------------------------------------------------------------
// Requests.

std::string HttpClient::mask(std::string text) const {
  if (config_.proxy_url.empty()) return text;
  auto proxy = url::parse(config_.proxy_url);
  if (proxy && proxy->has_credentials()) {
    // From the longest match to the shortest: first the whole URL, then `:password@` as it stands
    // in the URL, last the decoded password. If the password went first, the whole URL might no
    // longer match.
    replace_all(text, proxy->href(), proxy->href_masked());
    if (!proxy->password().empty()) replace_all(text, ":" + proxy->password() + "@", ":***@");
  }
  // A very short password would match ordinary text: hiding "e" would turn "error" into "***rror".
  if (config_.proxy_password.size() >= 3) replace_all(text, config_.proxy_password, "***");
  return text;
}

HttpResult<Response> HttpClient::get(std::string_view target, Headers headers) const {
  Request request;
  request.url = std::string(target);
  request.headers = std::move(headers);
  return send(request);
}

HttpResult<Response> HttpClient::post(std::string_view target, std::string body,
                                      Headers headers) const {
  Request request;
  request.method = Method::Post;
  request.url = std::string(target);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return send(request);
}

HttpResult<Response> HttpClient::send(const Request& original) const {
  auto parsed = url::parse(original.url);
  if (!parsed) {
    return tl::unexpected(HttpError{
        HttpErrorKind::InvalidUrl,
        mask(fmt::format("invalid request URL: {}", parsed.error().message()))});
  }
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return tl::unexpected(HttpError{HttpErrorKind::InvalidUrl,
                                    fmt::format("unsupported URL scheme `{}` in {}",
                                                parsed->scheme(), parsed->href_for_message())});
  }

  const auto start = std::chrono::steady_clock::now();
  // A request's own timeout replaces the client's even when it is zero, which lifts the limit.
  const std::chrono::milliseconds total = original.timeout.value_or(config_.timeout);
  const auto deadline =
      total.count() > 0 ? start + total : std::chrono::steady_clock::time_point::max();
  // Default headers join the request's own here, so the cross-origin rule
  // below drops credentials whichever of the two set them.
  Request request = original;
  request.headers = config_.default_headers;
  request.headers.insert(request.headers.end(), original.headers.begin(), original.headers.end());
  const std::string original_url = parsed->href_for_message();
  url::Url current = std::move(*parsed);
  for (int hops = 0;; ++hops) {
    auto result = perform_once(current, request, deadline);
    if (!result) return result;
    const int status = result->status;
    auto location = result->header("location");
    const bool follow = config_.redirects.max_hops() > 0 && is_redirect_status(status) && location;
    if (!follow) {
      LOG_TARGET(log::Level::Debug, kLogTarget, "http {} {} -> {}", method_name(request.method),
                 mask(current.href_for_message()), status);
      return result;
    }
    // `hops` counts redirects already followed. With a limit of 2, requests go out at hops 0, 1
    // and 2, and a redirect in answer to the third ends here.
    if (hops >= config_.redirects.max_hops()) {
      return tl::unexpected(HttpError{
          HttpErrorKind::Redirect, mask(fmt::format("too many redirects (more than {}) for {}",
                                                    config_.redirects.max_hops(), original_url))});
    }
    auto next = url::parse(*location, current);
    if (!next) {
      return tl::unexpected(
          HttpError{HttpErrorKind::Redirect,
                    mask(fmt::format("invalid redirect location from {}: {}",
                                     current.href_for_message(), next.error().message()))});
    }
    // Comes before the caller's check, which therefore sees only http and https targets.
    if (next->scheme() != "http" && next->scheme() != "https") {
      return tl::unexpected(HttpError{
          HttpErrorKind::Redirect, mask(fmt::format("redirect from {} to unsupported scheme `{}`",
                                                    current.href_for_message(), next->scheme()))});
    }
    if (const auto& check = config_.redirects.check()) {
      Status verdict = check(current, *next);
      if (!verdict) {
        return tl::unexpected(
            HttpError{HttpErrorKind::Redirect,
                      mask(fmt::format("redirect to {} refused: {}", next->href_for_message(),
                                       verdict.error().message()))});
      }
    }
    // 303 always, and 301/302 after a POST, continue as a GET without the
    // body, the way browsers do; 307/308 repeat the request as it was.
    if (status == 303 || ((status == 301 || status == 302) && request.method == Method::Post)) {
      request.method = Method::Get;
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        const std::string n = ascii_lower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
    // Credentials set for one origin (by the caller or as the client's
    // defaults) never travel to another.
    if (!current.same_origin(*next)) {
      // Erased from the request that the loop carries on, so they stay gone even if a later hop
      // leads back to the first origin.
      std::erase_if(request.headers, [](const auto& h) {
        const std::string n = ascii_lower(h.first);
        return n == "authorization" || n == "cookie";
      });
    }
    LOG_TARGET(log::Level::Debug, kLogTarget, "http redirect {} -> {}",
               mask(current.href_for_message()), mask(next->href_for_message()));
    current = std::move(*next);
  }
}

HttpResult<Response> HttpClient::perform_once(const url::Url& target, const Request& request,
                                              std::chrono::steady_clock::time_point deadline) const {
  auto fail = [&](HttpErrorKind kind, std::string detail) {
    return tl::unexpected(HttpError{kind, mask(fmt::format("error sending request for url ({}): {}",
                                                           target.href_for_message(), detail))});
  };

  long timeout_ms = 0;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0, which curl would take as no time-out at all,
    // so it has to fail here.
    if (left.count() <= 0) {
      return fail(HttpErrorKind::Timeout,
                  fmt::format("operation timed out after {} milliseconds", config_.timeout.count()));
    }
    timeout_ms = static_cast<long>(left.count());
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(HttpErrorKind::Other, "cannot create a curl handle");
  CURL* h = curl.get();

  Transfer transfer;
  transfer.max_body = config_.max_body_bytes;
  transfer.budget = config_.body_budget;
  transfer.deadline = deadline;
  transfer.read_body = request.read_body;
  if (request.on_body_chunk) transfer.on_body_chunk = &request.on_body_chunk;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    // Append returns the head of the list, the same pointer once the list exists, and null on
    // failure with the old list intact. Ownership is released before reset() because reset() would
    // otherwise free the list it is about to hold.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
  };
  bool has_user_agent = false;
  // The client's default headers are already part of the request (send).
  for (const auto& [name, value] : request.headers) {
    // A header line may not smuggle another header or a request line.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return fail(HttpErrorKind::Other, fmt::format("invalid request header `{}`", name));
    }
    if (ascii_lower(name) == "user-agent") has_user_agent = true;
    // To curl, "Name:" with nothing after it means to remove a header; "Name;" sends it with an
    // empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }

  // Curl copies string options, so a string need not outlive its call. CURLOPT_POSTFIELDS below is
  // the exception: it keeps the pointer, and request.body has to stay unchanged until the transfer
  // ends.
  curl_easy_setopt(h, CURLOPT_URL, target.href().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Left to send(), whose scheme check, caller's check and credential removal curl's own redirects
  // would bypass.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from folding `/../` in the path, so it requests the URL as the parser wrote it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The empty string offers every coding this curl supports and turns on decoding, so the body cap
  // counts decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Otherwise a proxy's 200 to CONNECT would look to header_callback() like the final head, and a
  // head-only request would stop before reaching the server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // A body whose declared length is already over the cap is refused on its
  // head, before any of it is read into memory.
  if (transfer.max_body && transfer.read_body && transfer.on_body_chunk == nullptr) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*transfer.max_body));
  }
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (config_.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
  }
  if (!has_user_agent && !config_.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  switch (config_.proxy_mode) {
    case ProxyMode::System:
      break;  // curl reads http_proxy, https_proxy, all_proxy and no_proxy itself
    case ProxyMode::None:
      // An empty string switches proxies off, while leaving the option unset would bring in the
      // environment's.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      break;
    case ProxyMode::Custom:
      curl_easy_setopt(h, CURLOPT_PROXY, config_.proxy_url.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // no host bypasses the chosen proxy
      break;
  }
  if (!config_.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &config_.extra_ca_file);
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (code == CURLE_WRITE_ERROR && transfer.stopped_after_head) code = CURLE_OK;
  // Curl's refusal by declared length joins the one from write_callback(), so both report
  // BodyTooLarge. Either can happen only with max_body set, which makes the dereference below
  // valid.
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.body_too_large = true;
  // Tested before the general case because a refused reservation also surfaces as
  // CURLE_WRITE_ERROR, which says nothing of the budget.
  if (code != CURLE_OK && transfer.refused_reservation) {
    return fail(HttpErrorKind::Other,
                fmt::format("no room for its body of {} bytes: bodies like it may hold {} bytes "
                            "at once, and not enough was free before the time-out",
                            *transfer.refused_reservation, transfer.budget->total()));
  }
  if (code != CURLE_OK) {
    auto failure =
        transfer.body_too_large
            ? fail(HttpErrorKind::BodyTooLarge,
                   fmt::format("response body exceeds the limit of {} bytes", *transfer.max_body))
            : fail(kind_of(code),
                   errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code));
    failure.value().head_received = transfer.head_received;
    // The status is passed on only after a final head, so a caller can tell a broken body from a
    // server that never answered.
    if (transfer.head_received) failure.value().status = static_cast<int>(status);
    return failure;
  }
  transfer.response.status = static_cast<int>(status);
  transfer.response.effective_url = target.href();
  if (transfer.hold) {
    // Capacity is what the buffer really occupies. With 1000 reserved and a capacity of 300, 700
    // go back at once; the rest stays charged for as long as the response keeps its hold.
    transfer.hold->shrink_to(transfer.response.body.capacity());
    transfer.response.body_hold = std::move(transfer.hold);
  }
  return std::move(transfer.response);
}

}  // namespace quillery::network
