// UUIDs: random version-4 generation and parsing of the usual text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quillery::uuid {

class Uuid {
 public:
  // The nil UUID (all zero).
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // The version number: the high nibble of byte 6 (4 for random UUIDs).
  int version() const { return bytes_[6] >> 4; }
  // True for the RFC 4122 variant (the top bits of byte 8 are 10).
  bool is_rfc4122_variant() const { return (bytes_[8] & 0xC0) == 0x80; }
  // True for a version-4 UUID of the RFC 4122 variant.
  bool is_v4() const { return version() == 4 && is_rfc4122_variant(); }
  bool is_nil() const;

  // Lower-case hyphenated form, 36 characters: "8-4-4-4-12" hex digits.
  std::string to_string() const;
  // 32 lower-case hex digits without hyphens.
  std::string to_simple_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// A random version-4 UUID from OpenSSL's RAND_bytes. Fails only when the
// random generator does ("random bytes for uuid: ...").
[[nodiscard]] Result<Uuid> new_v4();
// new_v4() in its lower-case hyphenated text form.
[[nodiscard]] Result<std::string> new_v4_string();

// Parses the usual text forms, hex digits in either case: hyphenated
// ("67e55044-10b1-426f-9247-bb680e5fe0c8"), 32 plain hex digits, either of
// those in braces ("{...}"), and the URN form ("urn:uuid:" + hyphenated,
// prefix in either case). Any version is accepted; none for anything else
// (no surrounding white space is allowed).
std::optional<Uuid> parse(std::string_view text);

}  // namespace quillery::uuid
