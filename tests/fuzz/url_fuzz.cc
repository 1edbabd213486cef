// The URL parser on arbitrary text, alone and against a base.
//
// Properties: nothing crashes; the serialised form of whatever parses parses
// again to the same text and the same parts (serialising is idempotent), and
// the masked form never shows the password.
#include <string>

#include "base/url/url.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

// The masked forms replace exactly the secret parts of the serialised form:
// the password (or, for messages, the user name and the password) goes, and
// everything after the userinfo stays as it was, so no piece of a password
// can survive elsewhere in the text.
void check_masked(const url::Url& u) {
  const std::string& href = u.href();
  if (!u.has_credentials()) {
    FUZZ_CHECK(u.href_masked() == href, "masking changes a URL without credentials");
    return;
  }
  const std::string head = u.scheme() + "://";
  std::string userinfo = u.username();
  if (!u.password().empty()) userinfo += ":" + u.password();
  userinfo += "@";
  FUZZ_CHECK(href.compare(0, head.size() + userinfo.size(), head + userinfo) == 0,
             "the serialised form does not start with scheme://userinfo@");
  const std::string rest = href.substr(head.size() + userinfo.size());
  FUZZ_CHECK(u.href_masked() == head + u.username() + ":***@" + rest,
             "the masked form is not the URL with its password replaced");

  const std::string for_message = u.href_for_message();
  const std::string message_head = head + (u.password().empty() ? "***@" : "***:***@");
  FUZZ_CHECK(for_message.compare(0, message_head.size(), message_head) == 0,
             "the message form keeps a user name or password");
  const std::size_t query = rest.find('?');
  FUZZ_CHECK(for_message.compare(message_head.size(), query == std::string::npos ? rest.size() : query,
                                 rest, 0, query == std::string::npos ? rest.size() : query) == 0,
             "the message form changes the host or path");
}

void check_stable(const url::Url& u) {
  auto again = url::parse(u.href());
  FUZZ_CHECK(again.has_value(), "the serialised form of a parsed URL does not parse");
  FUZZ_CHECK(again->href() == u.href(), "re-parsing the serialised form changes it");
  FUZZ_CHECK(again->scheme() == u.scheme() && again->username() == u.username() &&
                 again->password() == u.password() && again->host_kind() == u.host_kind() &&
                 again->host() == u.host() && again->port() == u.port() &&
                 again->path() == u.path() && again->query() == u.query() &&
                 again->fragment() == u.fragment(),
             "re-parsing the serialised form changes a part");
  check_masked(u);
}

}  // namespace
}  // namespace quillery::fuzz

// Input: "URL" or "BASE 0xFF URL".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery;
  const auto parts = fuzz::fields(fuzz::as_text(data, size), 2);
  if (auto whole = url::parse(fuzz::as_text(data, size))) fuzz::check_stable(*whole);
  auto base = url::parse(parts[0]);
  if (!base) return 0;
  fuzz::check_stable(*base);
  if (auto relative = url::parse(parts[1], *base)) fuzz::check_stable(*relative);
  return 0;
}
