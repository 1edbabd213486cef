// The fixed folder and file layouts that the built-in providers propose for
// a movie and for a TV episode, independent of any output profile. Names are
// cleaned of characters that some file systems refuse, guarded against
// reserved device names and cut to a byte budget on character boundaries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-api/profile/sidecar.h"
#include "plugin-api/types/candidate.h"

namespace quillery::providers::naming {

// The most bytes a base name may take.
inline constexpr std::size_t kBaseNameBudget = 220;
// The most bytes one path component (a folder or file name) may take.
inline constexpr std::size_t kMaxSegmentBytes = 255;
inline constexpr std::string_view kMovieRoot = "Movies";
inline constexpr std::string_view kTvRoot = "TV Shows";
inline constexpr std::string_view kUnknownShow = "Unknown Show";
// Used when neither the title nor the external id leaves a usable name.
inline constexpr std::string_view kUnknownMovie = "Unknown Movie";
inline constexpr std::string_view kDefaultVideoExtension = "mp4";

// "Title (Year)/Title (Year).ext" under "Movies", with the NFO, fanart and
// poster beside the video. Never fails.
plugin_api::naming::NamingPlan movie_template(const std::filesystem::path& out_root,
                                              const std::vector<std::string>& src_paths,
                                              const plugin_api::Candidate& candidate);

// "Show/Season NN/Show - SxxEyy.ext" under "TV Shows", with the episode NFO
// and the show's NFO, fanart and poster. Never fails.
plugin_api::naming::NamingPlan tv_template(const std::filesystem::path& out_root,
                                           const std::vector<std::string>& src_paths,
                                           const plugin_api::Candidate& candidate);

// Drops / \ : * ? " < > | and the control characters (NUL would cut a path
// short at the operating system), collapses white space, and appends "_" to a reserved
// device-name stem ("CON" -> "CON_", "aux.Special" -> "aux_.Special").
std::string sanitize_path_segment(std::string_view text);

// The longest prefix of `text` of at most `budget` bytes that ends on a
// character boundary.
std::string truncate_to_bytes(std::string_view text, std::size_t budget);

}  // namespace quillery::providers::naming
