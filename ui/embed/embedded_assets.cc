#include "ui/embed/embedded_assets.h"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace quillery::ui {

// Defined in the generated table.
namespace generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char kScriptHash[];
}  // namespace generated

std::span<const EmbeddedAsset> embedded_assets() {
  return {generated::kAssets, generated::kAssetCount};
}

const EmbeddedAsset* find_asset(std::string_view key) {
  auto assets = embedded_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  // An empty file is stored as a valid (tiny) stream too; give the decoder a
  // non-null buffer either way.
  std::uint8_t empty = 0;
  BrotliDecoderResult r = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(),
                                                  &decoded, out.empty() ? &empty : dest);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return make_error(fmt::format("embedded asset {} is corrupt", asset.key));
  }
  return out;
}

std::string_view script_hash() { return generated::kScriptHash; }

}  // namespace quillery::ui
