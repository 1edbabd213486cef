#include "base/uuid/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/text/case.h"

namespace quillery::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20
// when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return Uuid(bytes);
}

}  // namespace

bool Uuid::is_nil() const {
  for (std::uint8_t b : bytes_)
    if (b != 0) return false;
  return true;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string Uuid::to_string() const {
  const std::string simple = to_simple_string();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < simple.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(simple[i]);
  }
  return out;
}

Result<Uuid> new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256] = "unknown error";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return make_error(std::string("random bytes for uuid: ") + reason);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

Result<std::string> new_v4_string() {
  ASSIGN_OR_RETURN(Uuid id, new_v4());
  return id.to_string();
}

std::optional<Uuid> parse(std::string_view text) {
  if (text::ascii_istarts_with(text, "urn:uuid:")) return parse_digits(text.substr(9), true);
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return parse_digits(text, text.size() == 36);
}

}  // namespace quillery::uuid
