/*
 * Fetches one image into memory, following redirects itself rather than leaving them to the HTTP
 * client. Each pass of the loop sends one request, and a redirect's target is parsed and checked
 * before it becomes the next address. One deadline covers all the hops, while the body cap is set
 * on the client used for each. The error texts composed here show addresses in masked form.
 */
#include "app/organise/apply/artwork.h"

#include <fmt/format.h>

#include "app/net/network/http_client.h"
#include "app/net/network_commands/network_commands.h"
#include "base/url/url.h"

namespace quillery::apply {
namespace {

using Clock = std::chrono::steady_clock;

// An unlisted code gives an empty view, which status_with_reason takes as the sign to print the
// number alone. The views point at string literals, so they stay valid after the call.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Other 3xx codes, such as 300 and 304, are not followed; the download reports them as failures
// like any status outside 200 to 299.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// 404 becomes "404 Not Found"; 299, which has no phrase in the table, becomes "299".
std::string status_with_reason(int status) {
  const std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

// An address as error texts show it: user name, password and API-key query
// values masked; text that does not parse as a URL is not repeated at all.
std::string url_for_message(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed ? parsed->href_for_message() : std::string("(invalid URL)");
}

}  // namespace

Result<std::vector<std::uint8_t>> http_get_bytes_with_store(std::string_view url,
                                                            const HeaderList& headers,
                                                            const settings::SettingsStore* store,
                                                            const ImageUrlCheck& accepts_image_url,
                                                            const ArtworkLimits& limits) {
  ASSIGN_OR_RETURN(network::ClientBuilder builder,
                   network::provider_client_builder_from_store(limits.timeout, store));
  // The client must not follow redirects: it would fetch a target before accepts_image_url had
  // seen it, and the choice of headers for each hop would be out of this function's hands.
  builder.user_agent(std::string(kBrowserUserAgent))
      .redirects(network::RedirectPolicy::none())
      .max_body_bytes(limits.max_body_bytes);
  // A null budget only drops the shared limit; max_body_bytes still applies.
  if (limits.body_budget != nullptr) builder.body_budget(*limits.body_budget);

  // Taken once, before the loop, so that a chain of slow redirects cannot restart the time limit.
  // The steady clock keeps it unaffected by changes to the system time.
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  const std::string requested(url);
  if (!accepts_image_url(requested))
    return make_error(fmt::format("download blocked: {}", url_for_message(requested)));
  auto first = url::parse(requested);
  if (!first) return make_error(fmt::format("download blocked: {}", url_for_message(requested)));
  // `current` moves along with the redirects, while `first` stays as it was, because the header
  // rule compares each hop with it.
  url::Url current = *first;
  // Most messages name the address first asked for, even when a later hop is the one that failed.
  const std::string shown = first->href_for_message();

  // Counts redirects already followed. With a cap of 5 there can be six requests; a redirect in
  // answer to the sixth finds the count at 5 and fails.
  for (int redirects = 0;; ++redirects) {
    // With a 60 s limit and 45 s spent, the next hop gets 15 s. Once the deadline has passed this
    // is zero or negative, and the hop gets 1 ms instead.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The hops share one time budget; a hop never runs without a limit.
    builder.timeout(std::max(left, std::chrono::milliseconds(1)));
    // Built anew for each hop, since the remaining time is set on the builder.
    ASSIGN_OR_RETURN(network::HttpClient client, builder.build());

    network::Headers sent;
    // Compared with the first URL, not the previous hop: a redirect to another origin is sent none
    // of the provider's headers, and a further one back to the first origin gets them again.
    if (current.same_origin(*first)) sent.assign(headers.begin(), headers.end());
    auto response = client.get(current.href(), std::move(sent));
    if (!response) {
      // This kind is reworded so that the text gives the address and the cap; other transport
      // failures keep the client's own text.
      if (response.error().kind == network::HttpErrorKind::BodyTooLarge) {
        return make_error(
            fmt::format("download {} exceeds body cap of {} bytes", shown, limits.max_body_bytes));
      }
      return make_error(network::to_error(response.error()));
    }

    if (is_redirect(response->status)) {
      auto location = response->header("location");
      if (!location) {
        return make_error(fmt::format("download {}: {} response without Location", shown,
                                      status_with_reason(response->status)));
      }
      if (redirects == kArtworkMaxRedirects) {
        return make_error(
            fmt::format("download {}: redirect cap exceeded ({})", shown, kArtworkMaxRedirects));
      }
      auto next = url::parse(*location, current);
      if (!next) {
        return make_error(fmt::format("download {}: invalid redirect target {}", shown,
                                      url_for_message(*location)));
      }
      // The resolved address is checked, not the raw header, so a relative target is judged by the
      // host it really leads to. The message names this target rather than the first URL.
      if (!accepts_image_url(next->href())) {
        return make_error(fmt::format("download blocked: {}", next->href_for_message()));
      }
      current = std::move(*next);
      continue;
    }

    if (response->status < 200 || response->status > 299) {
      return make_error(
          fmt::format("download {} returned {}", shown, status_with_reason(response->status)));
    }
    // An empty 2xx body, as with 204, is a success with an empty vector, so callers that need
    // image data must check for it.
    return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
  }
}

}  // namespace quillery::apply
