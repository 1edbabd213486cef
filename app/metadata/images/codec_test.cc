/*
 * Checks the codec against images built in memory, so no fixture files are needed. PNG input comes
 * from write_png through libpng, and valid JPEG input from the codec's own encode_jpeg, so the
 * JPEG cases exercise encoder and decoder together. Decoded PNG samples are compared exactly,
 * while JPEG samples get a tolerance because the compression is lossy.
 */
#include "app/metadata/images/codec.h"

#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace quillery::images {
namespace {

// A PNG of the given libpng simplified format from raw samples.
std::string write_png(std::uint32_t width, std::uint32_t height, png_uint_32 format,
                      const void* samples) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  // The samples must suit the format: bytes for the 8-bit formats, 16-bit values for the linear
  // ones.
  image.format = format;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size it needs; the second call writes into a string
  // of that length and sets size to what was written.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, samples, 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, samples, 0, nullptr), 0);
  out.resize(size);
  return out;
}

// An RGB image whose column x has the colour of `colour_of(x)`.
template <typename F>
Image columns(std::uint32_t width, std::uint32_t height, F colour_of) {
  Image image{width, height, 3, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto [r, g, b] = colour_of(x);
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                           static_cast<std::uint8_t>(b)});
    }
  }
  return image;
}

// Each channel may be off by at most 23, which leaves room for JPEG loss but is far below the gap
// of 200 between the strong and weak channels of the test colours.
bool near(const std::uint8_t* pixel, int r, int g, int b) {
  return std::abs(pixel[0] - r) < 24 && std::abs(pixel[1] - g) < 24 && std::abs(pixel[2] - b) < 24;
}

TEST(ImageCodec, FormatsByContentAndHeaderOnlyProbe) {
  const std::uint8_t rgba[4] = {10, 20, 30, 0};
  const std::string png = write_png(1, 1, PNG_FORMAT_RGBA, rgba);
  const std::string jpeg = encode_jpeg(columns(16, 8,
                                               [](auto) {
                                                 return std::tuple{9, 9, 9};
                                               }),
                                       90)
                               .value();
  EXPECT_EQ(detect_format(png), ImageFormat::Png);
  EXPECT_EQ(detect_format(jpeg), ImageFormat::Jpeg);
  // The explicit length 16 keeps the zero bytes of the literal; without it the string would end
  // after five bytes and lack the WEBP tag.
  EXPECT_EQ(detect_format(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), ImageFormat::Webp);
  EXPECT_EQ(detect_format("GIF89a"), ImageFormat::Unknown);
  EXPECT_EQ(probe_dimensions(jpeg).value(), (Dimensions{16, 8}));

  // A PNG header that promises a huge image: probed from the header, refused
  // before any pixel buffer is made.
  std::vector<std::uint8_t> big(1);
  std::string huge = write_png(1, 1, PNG_FORMAT_GRAY, big.data());
  const std::string side("\x00\x01\x86\xA0", 4);  // 100000
  // After the 8 signature bytes come the header chunk's length at 8, its type at 12, width at 16,
  // height at 20 and checksum at 29. Numbers are big-endian, so 0x000186A0 is 100000.
  huge.replace(16, 4, side);                      // width
  huge.replace(20, 4, side);                      // height
  // The header's checksum no longer matches; libpng reports that as a
  // benign error for ancillary data only, so fix it instead.
  const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(huge.data() + 12), 17);
  for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  EXPECT_EQ(probe_dimensions(huge).value(), (Dimensions{100000, 100000}));
  // Grey is decoded with alpha, so the size check sees 100000 * 100000 * 2 = 20,000,000,000 bytes
  // against a limit of 536,870,912.
  auto refused = decode(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("exceeds the decoding limit"), std::string::npos);

  EXPECT_FALSE(decode("not an image"));
  // The signature is still intact in this half, so the failure has to come from libpng and not
  // from format detection.
  EXPECT_FALSE(decode(png.substr(0, png.size() / 2)));
}

TEST(ImageCodec, DecodingDropsAlphaAndReducesSixteenBits) {
  // The colours must come back unchanged at alpha 0 and 128; compositing onto a background would
  // alter them.
  const std::uint8_t rgba[8] = {10, 20, 30, 0, 200, 100, 50, 128};
  Image rgb = decode(write_png(2, 1, PNG_FORMAT_RGBA, rgba)).value();
  EXPECT_EQ(rgb.channels, 3);
  EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{10, 20, 30, 200, 100, 50}));

  const std::uint8_t ga[4] = {77, 0, 99, 255};
  Image grey = decode(write_png(2, 1, PNG_FORMAT_GA, ga)).value();
  EXPECT_EQ(grey.channels, 1);
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{77, 99}));

  // The lowest and highest 16-bit values map to 0 and 255 whatever curve the conversion applies,
  // so an exact comparison is possible.
  const std::uint16_t wide[3] = {65535, 0, 65535};
  Image reduced = decode(write_png(1, 1, PNG_FORMAT_LINEAR_RGB, wide)).value();
  EXPECT_EQ(reduced.pixels, (std::vector<std::uint8_t>{255, 0, 255}));

  // A grey JPEG stays grey.
  Image one{8, 8, 1, std::vector<std::uint8_t>(64, 120)};
  Image back = decode(encode_jpeg(one, 90).value()).value();
  EXPECT_EQ(back.channels, 1);
  EXPECT_NEAR(back.pixels[0], 120, 3);
}

TEST(ImageCodec, PosterIsTheRightPartFromFiftyThreePercent) {
  struct Case {
    std::uint32_t width;
    std::uint32_t first_column;  // where the poster begins
  };
  // 1000 * 53 / 100 is 530, and 999 * 53 / 100 is 529.47, cut down to 529. Both leave 470 columns;
  // rounding the second up would leave 469.
  for (const Case& c : {Case{1000, 530}, Case{999, 529}}) {
    // Red left of the cut, a green column at it, blue after.
    Image cover = columns(c.width, 64, [&](std::uint32_t x) {
      if (x < c.first_column) return std::tuple{220, 20, 20};
      // This band becomes columns 0 to 15 of the poster.
      if (x < c.first_column + 16) return std::tuple{20, 220, 20};
      return std::tuple{20, 20, 220};
    });
    const std::string poster = cut_poster(encode_jpeg(cover, 95).value()).value();
    EXPECT_EQ(detect_format(poster), ImageFormat::Jpeg);
    Image decoded = decode(poster).value();
    EXPECT_EQ(decoded.width, 470u) << c.width;
    EXPECT_EQ(decoded.height, 64u);
    // Samples row 32 at column 2, inside the green band, and then at column 400, well into the
    // blue.
    EXPECT_TRUE(near(&decoded.pixels[(32 * 470 + 2) * 3], 20, 220, 20)) << c.width;
    EXPECT_TRUE(near(&decoded.pixels[(32 * 470 + 400) * 3], 20, 20, 220)) << c.width;
  }
  // A PNG cover with alpha is cut and written as JPEG too.
  std::vector<std::uint8_t> rgba(100 * 10 * 4, 255);
  // The cut falls at 100 * 53 / 100 = 53, so 47 columns remain.
  EXPECT_EQ(probe_dimensions(cut_poster(write_png(100, 10, PNG_FORMAT_RGBA, rgba.data())).value())
                .value(),
            (Dimensions{47, 10}));
  EXPECT_FALSE(cut_poster("not an image"));
  EXPECT_FALSE(cut_poster(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
  // x 1 plus width 1 is 2, past the single column, so the crop is refused.
  EXPECT_FALSE(crop(Image{1, 1, 3, {1, 2, 3}}, 1, 0, 1, 1));
}

}  // namespace
}  // namespace quillery::images
