// The page's built files, compiled into the program. Each file is stored as
// one Brotli stream under the key the shell serves it at ("/index.html",
// "/assets/index-….js"); the shell serves the decompressed bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quillery::ui {

struct EmbeddedAsset {
  std::string_view key;                  // absolute path, e.g. "/index.html"
  std::string_view mime;                 // Content-Type to serve it with
  std::span<const unsigned char> stored; // the Brotli stream
  std::size_t size = 0;                  // length of the decompressed file
};

// Every embedded file, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

// The entry with exactly this key, or nullptr.
const EmbeddedAsset* find_asset(std::string_view key);

// The file's bytes as built.
[[nodiscard]] Result<std::string> decompress(const EmbeddedAsset& asset);

// SHA-256 of the entry document's inline script in content-security-policy
// source form: 'sha256-<base64>' (quotes included). Empty when the document
// has no inline script.
std::string_view script_hash();

}  // namespace quillery::ui
