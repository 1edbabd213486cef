// Sidecar kinds, write policies and sidecar plans: one file that an apply
// means to write beside a video, and the whole layout a built-in provider
// proposes for one item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::plugin_api::naming {

// Note the order: the show NFO comes before the episode NFO, and the season
// NFO after the show artwork.
enum class SidecarKind : std::uint8_t {
  MovieNfo,
  TvShowNfo,
  TvEpisodeNfo,
  Poster,
  Fanart,
  ShowPoster,
  ShowFanart,
  SeasonNfo,
  SeasonPoster,
  SeasonFanart,
};

enum class WritePolicy : std::uint8_t {
  CreateNew,     // the file must not exist yet
  SkipIfExists,  // an existing file is left alone and the sidecar skipped
};

// "movie_nfo", "tv_show_nfo", ..., "season_fanart".
std::string_view to_string(SidecarKind kind);
std::optional<SidecarKind> sidecar_kind_from_string(std::string_view text);
// How messages print a kind: "MovieNfo", "TvShowNfo", ..., "SeasonFanart".
std::string_view display_name(SidecarKind kind);
std::span<const SidecarKind> all_sidecar_kinds();

// The NFO family: movie_nfo, tv_show_nfo, tv_episode_nfo, season_nfo.
bool is_nfo(SidecarKind kind);
// The image family: the three poster and the three fanart kinds.
bool is_image(SidecarKind kind);
bool is_poster(SidecarKind kind);
bool is_fanart(SidecarKind kind);
// The root element of an NFO kind's file ("movie", "tvshow", "episodedetails",
// "season"); empty for image kinds.
std::string_view nfo_root_element(SidecarKind kind);

// "create_new", "skip_if_exists".
std::string_view to_string(WritePolicy policy);
std::optional<WritePolicy> write_policy_from_string(std::string_view text);

struct SidecarPlan {
  std::string path;  // the full destination path
  SidecarKind kind = SidecarKind::MovieNfo;
  WritePolicy write_policy = WritePolicy::CreateNew;

  bool operator==(const SidecarPlan&) const = default;
};

// The layout of one item proposed by a built-in provider; handed to apply in
// memory only.
struct NamingPlan {
  std::string base_name;                           // shared stem of the video and its NFO
  std::vector<std::filesystem::path> video_paths;  // one per source, in source order
  std::vector<SidecarPlan> sidecars;               // in the layout's order
  std::vector<std::filesystem::path> dirs;         // outermost first
};

[[nodiscard]] Status read_into(const json::Value& v, SidecarKind& out);
[[nodiscard]] Status read_into(const json::Value& v, WritePolicy& out);
[[nodiscard]] Status read_into(const json::Value& v, SidecarPlan& out);

json::OrderedValue to_json(SidecarKind kind);
json::OrderedValue to_json(WritePolicy policy);
json::OrderedValue to_json(const SidecarPlan& plan);
json::OrderedValue to_json(const std::vector<SidecarPlan>& plans);

}  // namespace quillery::plugin_api::naming
