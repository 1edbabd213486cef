// The two small steps of an apply that produce sidecar files: the poster cut
// out of a wide cover when a candidate has no poster of its own, and the
// exclusive write of one sidecar under its write policy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "plugin-api/profile/sidecar.h"

namespace quillery::apply {

// The right-hand part of a cover (from 53 % of its width to the right edge,
// full height) as a JPEG of quality 75. Failures: "decode cover image" (not
// a JPEG or PNG, damaged, or over the decoder's allocation limit) and
// "encode poster", each over the codec's own error.
[[nodiscard]] Result<std::vector<std::uint8_t>> crop_poster_bytes(
    const std::vector<std::uint8_t>& cover);

enum class SidecarWriteOutcome { Written, Skipped };

// Creates `path` as a new file (0666 before the umask) holding `bytes`.
// Something already at the path is never touched: with `skip_if_exists` the
// result is Skipped, with `create_new` the error "sidecar already exists at
// apply time (lost the race after build_plan): {path}". Other failures:
// "create sidecar {path}", and "write sidecar bytes {path} failed: {cause}"
// when writing or closing fails (the partial file is removed again).
[[nodiscard]] Result<SidecarWriteOutcome> write_sidecar(const std::string& path,
                                                        const std::vector<std::uint8_t>& bytes,
                                                        plugin_api::naming::WritePolicy policy);

}  // namespace quillery::apply
