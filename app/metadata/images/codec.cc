/*
 * Recognises image bytes by their leading signature and turns JPEG and PNG data into plain 8-bit
 * pixel buffers through libpng's simplified API and TurboJPEG. decode and probe_dimensions both
 * branch on detect_format, and the decoders pass the header's dimensions to check_size before they
 * allocate pixels. crop copies rows out of a decoded image and encode_jpeg compresses one;
 * cut_poster chains decode, crop and encode_jpeg and passes on the first error.
 */
#include "app/metadata/images/codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quillery::images {

namespace {

// The size test comes first so that memcmp does not read past the end of short or empty input.
bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

constexpr std::string_view kPngMagic{"\x89PNG\r\n\x1a\n", 8};

// Owns one TurboJPEG handle so that an early return, including one inside RETURN_IF_ERROR, still
// destroys it. Keep it uncopied: two copies would destroy the same handle twice.
struct TjHandle {
  tjhandle handle;
  ~TjHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// Copies the text out, because the library's string belongs to the handle and goes away with it.
std::string tj_error(tjhandle handle) { return tjGetErrorStr2(handle); }

// channels is the count in the buffer about to be made, which for PNG includes alpha. A
// 20000x10000 RGBA image needs 800,000,000 bytes and fails, while the same size in grey with alpha
// needs 400,000,000 and passes.
Status check_size(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  if (width == 0 || height == 0) return make_error("image has no pixels");
  if (width * height * channels > kMaxDecodedBytes) {
    return make_error(fmt::format("image of {}x{} exceeds the decoding limit of {} bytes", width,
                                  height, kMaxDecodedBytes));
  }
  return {};
}

// Reads the PNG header; the png_image must be freed by the caller.
Status begin_png(png_image& image, std::string_view bytes) {
  // libpng expects the opaque pointer to be null and the version set before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return make_error(fmt::format("decode PNG: {}", image.message));
  }
  return {};
}

Result<Image> decode_png(std::string_view bytes) {
  png_image image;
  RETURN_IF_ERROR(begin_png(image, bytes));
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Read with alpha and drop it afterwards: transparency is discarded, not
  // composited onto a background.
  image.format = color ? PNG_FORMAT_RGBA : PNG_FORMAT_GA;
  // Bytes per pixel in the temporary buffer; it must match the format just set.
  const int with_alpha = color ? 4 : 2;
  if (Status size = check_size(image.width, image.height, with_alpha); !size) {
    // The header read left libpng state attached to the image, and no finish call will release it
    // on this path.
    png_image_free(&image);
    return tl::unexpected(std::move(size).error());
  }
  // PNG_IMAGE_SIZE works from image.format, so the output format has to be set before this line.
  std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
  // Stride 0 means packed rows, top first. The null background is acceptable because the format
  // keeps alpha, and the null colormap because the output has no palette.
  if (png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return make_error(fmt::format("decode PNG: {}", message));
  }
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = color ? 3 : 1;
  const std::size_t count = std::size_t{out.width} * out.height;
  out.pixels.resize(count * out.channels);
  // Alpha is the last sample of each pixel, so copying only the first out.channels bytes skips it:
  // 10 20 30 0 becomes 10 20 30, and grey with alpha 77 0 becomes 77.
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&out.pixels[i * out.channels], &buffer[i * with_alpha], out.channels);
  }
  return out;
}

Result<Image> decode_jpeg(std::string_view bytes) {
  TjHandle tj{tjInitDecompress()};
  if (tj.handle == nullptr) return make_error("decode JPEG: no decompressor");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.handle, data, bytes.size(), &width, &height, &subsamp, &colorspace) !=
      0) {
    return make_error(fmt::format("decode JPEG: {}", tj_error(tj.handle)));
  }
  Image out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.channels = colorspace == TJCS_GRAY ? 1 : 3;
  RETURN_IF_ERROR(check_size(out.width, out.height, out.channels));
  out.pixels.resize(std::size_t{out.width} * out.height * out.channels);
  // A nonzero result counts as failure only when the error is fatal. After a mere warning, such as
  // damage the decoder could work around, the picture is kept.
  if (tjDecompress2(tj.handle, data, bytes.size(), out.pixels.data(), width, 0, height,
                    out.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.handle) == TJERR_FATAL) {
    return make_error(fmt::format("decode JPEG: {}", tj_error(tj.handle)));
  }
  return out;
}

}  // namespace

ImageFormat detect_format(std::string_view bytes) {
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with_bytes(bytes, kPngMagic)) return ImageFormat::Png;
  // A RIFF container names its content at bytes 8 to 11, after a four-byte length that is not
  // checked here, so at least 12 bytes are needed.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageFormat::Webp;
  }
  return ImageFormat::Unknown;
}

Result<Dimensions> probe_dimensions(std::string_view bytes) {
  switch (detect_format(bytes)) {
    case ImageFormat::Png: {
      png_image image;
      RETURN_IF_ERROR(begin_png(image, bytes));
      Dimensions d{image.width, image.height};
      // No pixel read follows to release the state from the header read, so it is freed here.
      png_image_free(&image);
      return d;
    }
    case ImageFormat::Jpeg: {
      TjHandle tj{tjInitDecompress()};
      if (tj.handle == nullptr) return make_error("decode JPEG: no decompressor");
      int width = 0, height = 0, subsamp = 0, colorspace = 0;
      if (tjDecompressHeader3(tj.handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), &width, &height, &subsamp, &colorspace) != 0) {
        return make_error(fmt::format("decode JPEG: {}", tj_error(tj.handle)));
      }
      return Dimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    }
    case ImageFormat::Webp:
      return make_error("WebP images are not decoded");
    case ImageFormat::Unknown:
      break;
  }
  return make_error("unknown image format");
}

Result<Image> decode(std::string_view bytes) {
  switch (detect_format(bytes)) {
    case ImageFormat::Png:
      return decode_png(bytes);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes);
    case ImageFormat::Webp:
      return make_error("WebP images are not decoded");
    case ImageFormat::Unknown:
      break;
  }
  return make_error("unknown image format");
}

Result<Image> crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height) {
  // The sums are made in 64 bits so that a large x or y cannot wrap round and pass: 4294967295
  // plus 1 gives 4294967296, not 0.
  if (width == 0 || height == 0 || std::uint64_t{x} + width > image.width ||
      std::uint64_t{y} + height > image.height) {
    return make_error(fmt::format("crop {}x{} at ({}, {}) lies outside the {}x{} image", width,
                                  height, x, y, image.width, image.height));
  }
  Image out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  const std::size_t row = std::size_t{width} * image.channels;
  out.pixels.resize(row * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    // Offset of the row's first sample: in an RGB image 1000 pixels wide, x 530 on row 2 starts at
    // (2 * 1000 + 530) * 3 = 7590.
    const std::size_t from = (std::size_t{y + r} * image.width + x) * image.channels;
    std::memcpy(&out.pixels[r * row], &image.pixels[from], row);
  }
  return out;
}

Result<std::string> encode_jpeg(const Image& image, int quality) {
  if (image.channels != 1 && image.channels != 3)
    return make_error("encode JPEG: bad channel count");
  TjHandle tj{tjInitCompress()};
  if (tj.handle == nullptr) return make_error("encode JPEG: no compressor");
  // A null pointer with size 0 makes TurboJPEG allocate the output, which must be released with
  // tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool grey = image.channels == 1;
  // pixels must hold width * height * channels bytes, since pitch 0 makes the library read packed
  // rows. For RGB input, colour is stored at half resolution in both directions (4:2:0).
  if (tjCompress2(tj.handle, image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), grey ? TJPF_GRAY : TJPF_RGB, &out, &size,
                  grey ? TJSAMP_GRAY : TJSAMP_420, quality, 0) != 0) {
    if (out != nullptr) tjFree(out);
    return make_error(fmt::format("encode JPEG: {}", tj_error(tj.handle)));
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

Result<std::string> cut_poster(std::string_view cover) {
  ASSIGN_OR_RETURN(Image image, decode(cover));
  // Multiplied in 64 bits and rounded down: width 999 gives 52947 / 100 = 529 and leaves 470
  // columns. For a nonzero width, x stays below the width, so at least one column remains for
  // crop.
  const auto x = static_cast<std::uint32_t>(std::uint64_t{image.width} * kPosterCropPercent / 100);
  ASSIGN_OR_RETURN(Image poster, crop(image, x, 0, image.width - x, image.height));
  return encode_jpeg(poster, kPosterJpegQuality);
}

}  // namespace quillery::images
