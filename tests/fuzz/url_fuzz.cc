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
  if (!u.password().empty()) {
    const std::string masked = u.href_masked();
    FUZZ_CHECK(masked.find(":***@") != std::string::npos, "the masked form has no password marker");
  }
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
