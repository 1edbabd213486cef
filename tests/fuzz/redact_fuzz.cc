// Masking of log lines: an API key, the userinfo of a URL or the part of a
// file-system path below its volume, injected into arbitrary text, never
// survives.
//
// The secrets are built from input bytes between the markers "QX" and "XQ";
// the letter q is taken out of the surrounding text (no marker the masking
// writes holds it), so either marker left in the masked line means a secret,
// or a piece of one, survived.
#include <array>
#include <string>

#include "app/support/diagnostics/redact.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

std::string without_q(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != 'q' && c != 'Q') out.push_back(c);
  }
  return out;
}

// A secret from the printable ASCII bytes of `raw` that `excluded` does not
// name, between the markers.
std::string secret(std::string_view raw, std::string_view excluded) {
  std::string out = "QX";
  for (char c : raw) {
    if (c > ' ' && c < 0x7f && c != 'q' && c != 'Q' && excluded.find(c) == std::string_view::npos) {
      out.push_back(c);
    }
  }
  return out + "XQ";
}

constexpr std::array<std::string_view, 4> kKeyNames{"api_key", "apikey", "API_KEY", "ApiKey"};
constexpr std::array<std::string_view, 5> kSchemes{"https", "http", "socks5h", "socks5", "ftp"};

}  // namespace
}  // namespace quillery::fuzz

// Input fields, cut at 0xFF: a selector byte, the text before, the secret
// bytes, a second secret (the password), the text after.
//   selector bit 0: an API-key parameter (else a URL with userinfo);
//   bits 1-3: which key name or scheme; bit 4: the URL has a password;
//   bit 5: instead of both, an absolute path, bits 1-3 picking what stands
//   before its first slash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery;
  using namespace quillery::fuzz;
  const auto f = fields(as_text(data, size), 5);
  const unsigned selector = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
  std::string line = without_q(f[1]);
  if (selector & 32) {
    // What may stand right before a path: the start of the line, white
    // space, an opening delimiter, "=" or a colon. A path runs to the next
    // line break or quote. The text before holds no "=": a key's value,
    // which ends at "&", ")" or white space, would hide only that much of a
    // path it swallowed (the key cases above cover keys), and after the
    // lead "=" the path holds neither.
    constexpr std::array<std::string_view, 8> kLeads{"", " ", "(", "[", "{", "=", "\"", ":"};
    const std::string_view lead = kLeads[(selector >> 1) % kLeads.size()];
    if (lead.empty()) line.clear();
    std::erase(line, '=');
    line += std::string(lead) + "/Users/" + secret(f[2], lead == "=" ? "\n\"'`&)" : "\n\"'`");
    line += "\n" + without_q(f[4]);
    const std::string masked = diagnostics::redact_log_line(line);
    FUZZ_CHECK(masked.find("QX") == std::string::npos && masked.find("XQ") == std::string::npos,
               "a path survives masking");
    return 0;
  }
  if (selector & 1) {
    // A key's value runs to the next "&", white space or ")".
    line += std::string(kKeyNames[(selector >> 1) % kKeyNames.size()]) + "=" + secret(f[2], "&)");
  } else {
    // What a URL's userinfo can hold: no "/", "?", "#" or "@" in the user
    // name, and no ":" either; the password may hold ":" and "@" (the last
    // "@" ends the userinfo). In http, https and ftp a backslash ends the
    // authority as "/" does, so there it cannot stand in either. Quotes and
    // backticks typed in a password stay raw in the text a user entered.
    const std::string_view scheme = kSchemes[(selector >> 1) % kSchemes.size()];
    const bool special = !scheme.starts_with("socks");
    line += std::string(scheme) + "://" + secret(f[2], special ? "/?#@:\\" : "/?#@:");
    if (selector & 16) line += ":" + secret(f[3], special ? "/?#\\" : "/?#");
    line += "@example.test/";
  }
  line += without_q(f[4]);

  const std::string masked = diagnostics::redact_log_line(line);
  FUZZ_CHECK(masked.find("QX") == std::string::npos && masked.find("XQ") == std::string::npos,
             "a secret survives masking");
  return 0;
}
