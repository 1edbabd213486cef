// Content digests.
#pragma once

#include <string>
#include <string_view>

namespace quillery::digest {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits; empty only
// when OpenSSL cannot make a digest context (out of memory).
std::string sha256_hex(std::string_view bytes);

}  // namespace quillery::digest
