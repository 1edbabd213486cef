// The plain records of a plugin provider's own file layout (its answer to
// make_layout_intent) and of the final sidecar names handed to its NFO
// rendering. Only the data lives here, because the provider interface names
// these types; their wire readers and writers belong to the protocol module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin-api/profile/sidecar.h"

namespace quillery::plugin_api::protocol {

// An explicit move of one source file; `dest` is a list of path components.
struct FileMoveIntent {
  std::string src_path;
  std::vector<std::string> dest;

  bool operator==(const FileMoveIntent&) const = default;
};

// A region of an image in thousandths of its width and height.
struct CropRegion {
  std::uint16_t x_permille = 0;
  std::uint16_t y_permille = 0;
  std::uint16_t width_permille = 0;
  std::uint16_t height_permille = 0;

  bool operator==(const CropRegion&) const = default;
};

// Where the bytes of a plugin sidecar come from.
struct InlineContent {
  std::vector<std::uint8_t> bytes;
  bool operator==(const InlineContent&) const = default;
};
struct DownloadFromUrl {
  std::string url;
  bool operator==(const DownloadFromUrl&) const = default;
};
struct RenderViaRpc {
  std::string method;
  bool operator==(const RenderViaRpc&) const = default;
};
struct CropFromUrl {
  std::string url;
  CropRegion region;
  bool operator==(const CropFromUrl&) const = default;
};
using SidecarContent = std::variant<InlineContent, DownloadFromUrl, RenderViaRpc, CropFromUrl>;

struct SidecarIntent {
  std::string name;
  std::vector<std::string> subdir;
  std::optional<naming::SidecarKind> kind;
  SidecarContent content;

  bool operator==(const SidecarIntent&) const = default;
};

struct TvLikeEpisodePreviewEntry {
  std::string src_path;
  std::uint16_t episode = 0;
  std::string title;
  std::string destination_hint;

  bool operator==(const TvLikeEpisodePreviewEntry&) const = default;
};

struct TvLikeEpisodePreview {
  std::string show_title;
  std::uint16_t season = 0;
  std::vector<TvLikeEpisodePreviewEntry> entries;
  std::optional<std::string> note;

  bool operator==(const TvLikeEpisodePreview&) const = default;
};

// A preview of the layout for the page; one variant for now.
using LayoutPreview = std::variant<TvLikeEpisodePreview>;

struct LayoutIntent {
  std::string base_name;
  std::vector<std::string> subdir;  // path components under the output root
  std::vector<FileMoveIntent> file_moves;
  std::vector<SidecarIntent> sidecars;
  std::optional<LayoutPreview> preview;

  bool operator==(const LayoutIntent&) const = default;
};

// The final file names of an item's sidecars, so that a plugin's NFO can
// name the artwork files.
struct FinalSidecarContext {
  std::optional<std::string> nfo_filename;
  std::optional<std::string> poster_filename;
  std::optional<std::string> fanart_filename;

  bool operator==(const FinalSidecarContext&) const = default;
};

}  // namespace quillery::plugin_api::protocol
