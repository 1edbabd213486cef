// The image codec shared by the image proxy and apply: JPEG and PNG told
// apart by their content, a dimension probe that reads only the header, 8-bit
// decoding within an allocation limit, cropping and JPEG encoding, and the
// poster cut out of a wide cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quillery::images {

enum class ImageFormat { Jpeg, Png, Webp, Unknown };

// By the first bytes; WebP is only recognised, never decoded.
ImageFormat detect_format(std::string_view bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Width and height from the header alone; nothing is decoded.
[[nodiscard]] Result<Dimensions> probe_dimensions(std::string_view bytes);

// 8-bit samples, rows top to bottom: 1 channel (grey) or 3 (RGB). Alpha is
// dropped, 16-bit samples are reduced to 8 bits, palettes expanded.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;
};

// The largest decoded image (bytes of samples, alpha included) accepted.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{512} * 1024 * 1024;

// Decodes a JPEG or PNG (other formats fail); the dimensions are checked
// against kMaxDecodedBytes before any pixel buffer is made.
[[nodiscard]] Result<Image> decode(std::string_view bytes);

// The rectangle at (x, y) of the given size; it must lie inside the image.
[[nodiscard]] Result<Image> crop(const Image& image, std::uint32_t x, std::uint32_t y,
                                 std::uint32_t width, std::uint32_t height);

// Baseline JPEG at the given quality (1..100).
[[nodiscard]] Result<std::string> encode_jpeg(const Image& image, int quality);

inline constexpr int kPosterJpegQuality = 75;
inline constexpr std::uint32_t kPosterCropPercent = 53;

// The poster part of a cover: from x = width * 53 / 100 to the right edge,
// full height, as a JPEG of quality 75.
[[nodiscard]] Result<std::string> cut_poster(std::string_view cover);

}  // namespace quillery::images
