/*
 * Computes a SHA-256 through OpenSSL's EVP interface and spells it in hexadecimal; the context is
 * freed on every return path.
 */
#include "base/digest/digest.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

namespace quillery::digest {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A failing digest context is an out-of-memory condition of OpenSSL.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return {};
  }
  std::string out;
  out.reserve(2 * length);
  // Two digits per byte, zero-padded: byte 10 becomes "0a", so 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace quillery::digest
