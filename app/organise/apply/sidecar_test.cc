/*
 * Checks the poster crop and the exclusive sidecar write against real encoded images and a
 * temporary directory. The crop tests feed generated JPEGs or foreign bytes through the codec and
 * look at the result's format, size or error. The write test runs its steps in order on one path,
 * as the later policy checks need the file left by the first write, then injects system call
 * faults to exercise the cleanup.
 */
#include "app/organise/apply/sidecar.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "app/metadata/images/codec.h"
#include "base/fs/fs.h"
#include "tests/fault_campaign/fault_campaign.h"

namespace quillery::apply {
namespace {

namespace qt = quillery::testing;
using plugin_api::naming::WritePolicy;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A uniform three-channel image. A failed encode yields an empty vector, which shows up in the
// caller as a crop failure.
std::vector<std::uint8_t> jpeg(std::uint32_t width, std::uint32_t height) {
  images::Image image{width, height, 3, std::vector<std::uint8_t>(width * height * 3, 90)};
  auto encoded = images::encode_jpeg(image, 90);
  return encoded ? bytes(*encoded) : std::vector<std::uint8_t>{};
}

TEST(CropPosterBytes, KeepsTheRightPartFromFiftyThreePercent) {
  struct Case {
    std::uint32_t width;
    std::uint32_t poster_width;
  };
  // With the cut at 53 %, width 100 starts at x = 53 and leaves 47 columns, and 1000 starts at 530
  // and leaves 470. Width 1 guards the rounding: the cut falls at 0, so the poster is never empty.
  for (const Case& c : {Case{1, 1}, Case{100, 47}, Case{1000, 470}}) {
    auto poster = crop_poster_bytes(jpeg(c.width, 30));
    ASSERT_TRUE(poster) << c.width << ": " << poster.error().chain();
    const std::string_view text(reinterpret_cast<const char*>(poster->data()), poster->size());
    EXPECT_EQ(images::detect_format(text), images::ImageFormat::Jpeg);
    EXPECT_EQ(images::probe_dimensions(text), (images::Dimensions{c.poster_width, 30}))
        << c.width;
  }
}

TEST(CropPosterBytes, RefusesWhatIsNotAJpegOrPng) {
  // The RIFF sample gives its length of 16 because a view built from the bare literal would end at
  // the first zero byte.
  for (std::string_view body :
       {std::string_view("<html>not an image</html>"), std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16),
        std::string_view("GIF89a\1\0\1\0")}) {
    auto poster = crop_poster_bytes(bytes(body));
    ASSERT_FALSE(poster);
    // message() holds just the outermost context; the codec's own error lies beneath it.
    EXPECT_EQ(poster.error().message(), "decode cover image");
  }
}

TEST(WriteSidecar, PoliciesAndFailures) {
  qt::ScopedTempDir tmp;
  const std::string path = tmp.path("poster.jpg");
  auto written = write_sidecar(path, bytes("new"), WritePolicy::CreateNew);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, SidecarWriteOutcome::Written);
  EXPECT_EQ(qt::file_contents(path), "new");

  // Something already there is never touched.
  EXPECT_EQ(write_sidecar(path, bytes("other"), WritePolicy::SkipIfExists),
            SidecarWriteOutcome::Skipped);
  auto lost = write_sidecar(path, bytes("other"), WritePolicy::CreateNew);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "sidecar already exists at apply time (lost the race after build_plan): " + path);
  // Both attempts carried "other", so the old content proves that neither policy overwrote the
  // file.
  EXPECT_EQ(qt::file_contents(path), "new");

  // The parent folder is missing, so creation fails for a reason other than Exists and takes the
  // general error branch.
  auto missing = write_sidecar(tmp.path("no/such/dir.nfo"), bytes("x"), WritePolicy::CreateNew);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "create sidecar " + tmp.path("no/such/dir.nfo"));

  // A failing write or close leaves no partial file.
  for (fs::Op op : {fs::Op::Write, fs::Op::Close}) {
    const std::string half = tmp.path("half.nfo");
    // The fault lasts for one loop pass. Both passes use the same path with CreateNew, so the
    // second also relies on the first having removed its file.
    fs::ScopedSyscallFault fault(op, ENOSPC);
    auto failed = write_sidecar(half, bytes("abc"), WritePolicy::CreateNew);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "write sidecar bytes " + half + " failed: " +
                  (op == fs::Op::Write ? "write " : "close ") + half + ": No space left on device");
    EXPECT_FALSE(qt::path_exists(half));
  }
}

}  // namespace
}  // namespace quillery::apply
