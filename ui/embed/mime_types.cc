/*
 * Picks a Content-Type from the text after the last dot of a path's final segment, compared with a
 * fixed table without regard to ASCII case.
 */
#include "ui/embed/mime_types.h"

#include <array>
#include <utility>

namespace quillery::ui {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Directories are cut off first so that their dots don't count: "/v1.2/readme" has no extension,
  // while "/a/app.min.JS" yields ".JS".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    // Equal lengths keep the index below within the suffix.
    if (ext.size() != suffix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      char c = ext[i];
      // Only the path's side is lowered, so table suffixes must be lower case to match.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) {
        same = false;
        break;
      }
    }
    if (same) return type;
  }
  return "application/octet-stream";
}

}  // namespace quillery::ui
