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

// The origin under which the web view serves the page: the app scheme on the
// host "localhost". The feedback service sees it as the "Origin" header.
inline constexpr std::string_view kAppOrigin = "quillery://localhost";

// The operating system and processor architecture of this build, as the
// diagnostic report names them, and the platform name the feedback payload
// sends.
#if defined(__APPLE__)
inline constexpr std::string_view kOs = "macos";
inline constexpr std::string_view kPlatform = "macOS";
#elif defined(__linux__)
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kPlatform = "Linux";
#else
#error "unsupported operating system"
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#else
#error "unsupported processor architecture"
#endif

}  // namespace quillery::app_info
