/*
 * Cuts a poster JPEG from a wide cover and puts one sidecar's bytes on disk. An apply calls the
 * crop while gathering artwork, before it changes anything, and the write once per planned sidecar
 * after the videos have moved. A failed write removes its own partial file, because the caller's
 * rollback lists only sidecars reported as Written.
 */
#include "app/organise/apply/sidecar.h"

#include <fmt/format.h>

#include "app/metadata/images/codec.h"
#include "base/fs/fs.h"

namespace quillery::apply {

namespace {

// The view borrows the vector's memory, so the vector must outlive it unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::vector<std::uint8_t>> crop_poster_bytes(const std::vector<std::uint8_t>& cover) {
  auto image = images::decode(as_text(cover));
  if (!image) return make_error(std::move(image.error()).add_context("decode cover image"));
  // Widened to 64 bits so that the product cannot wrap; the division rounds down, so width 1 gives
  // x = 0 and keeps its single column.
  const auto x =
      static_cast<std::uint32_t>(std::uint64_t{image->width} * images::kPosterCropPercent / 100);
  auto poster = images::crop(*image, x, 0, image->width - x, image->height);
  if (!poster) return make_error(std::move(poster.error()).add_context("encode poster"));
  auto jpeg = images::encode_jpeg(*poster, images::kPosterJpegQuality);
  if (!jpeg) return make_error(std::move(jpeg.error()).add_context("encode poster"));
  return std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
}

Result<SidecarWriteOutcome> write_sidecar(const std::string& path,
                                          const std::vector<std::uint8_t>& bytes,
                                          plugin_api::naming::WritePolicy policy) {
  auto file = fs::create_new_file(path, 0666);
  if (!file) {
    // Creation itself detects an existing file, which leaves no gap between a check and the
    // create.
    if (file.error().kind() == fs::ErrorKind::Exists) {
      if (policy == plugin_api::naming::WritePolicy::SkipIfExists) {
        return SidecarWriteOutcome::Skipped;
      }
      return make_error(fmt::format(
          "sidecar already exists at apply time (lost the race after build_plan): {}", path));
    }
    return make_error(Error(file.error()).add_context(fmt::format("create sidecar {}", path)));
  }
  // Close counts as part of the write, since some errors surface only there.
  fs::FsStatus written = file->write_all(as_text(bytes));
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    (void)fs::remove_file(path);
    return make_error(caused(Error(written.error()), fmt::format("write sidecar bytes {}", path)));
  }
  return SidecarWriteOutcome::Written;
}

}  // namespace quillery::apply
