// The application's fixed identity.
#pragma once

#include <string_view>

namespace quillery::app_info {

inline constexpr std::string_view kProductName = "Quillery";
inline constexpr std::string_view kShortName = "quillery";
inline constexpr std::string_view kVersion = "1.0.4";
// Reverse-domain identifier; the per-user data directory is named after it.
inline constexpr std::string_view kIdentifier = "app.quillery.quillery";
inline constexpr std::string_view kDescription =
    "Local-first desktop tool for organizing video metadata and generating NFO/poster/fanart "
    "sidecar files";

}  // namespace quillery::app_info
