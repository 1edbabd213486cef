// The output profile model: where a video and its sidecar files go, what the
// NFO files contain and which artwork each level writes, with the one JSON
// form used by command replies, the page's arguments and settings.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::plugin_api::profile {

// Which profile a record is: the four built-in layouts and the user's own.
enum class ProfileId : std::uint8_t { PlexFirst, JellyfinFirst, KodiFirst, EmbyFirst, Custom };

// One piece of a candidate's content that a profile's NFO files carry (also
// the fields an in-place Replace can name).
enum class NfoField : std::uint8_t {
  Title,
  Year,
  Premiered,
  Runtime,
  Plot,
  Mpaa,
  Director,
  Studio,
  Actors,
  Tags,
  Season,
  Episode,
  ShowTitle,
  TmdbId,
  ImdbId,
};

enum class ArtworkKind : std::uint8_t { Poster, Fanart, Clearlogo, Banner, Thumb };

// Sets and maps keyed by these enumerations are ordered by value, which is
// also the order the writers use.
using NfoFieldList = std::set<NfoField>;
using ArtworkKindList = std::set<ArtworkKind>;
using ArtworkMap = std::map<ArtworkKind, std::string>;

// The video path templates (relative to the output folder, without extension).
// Also the value type of the stored per-profile path overrides.
struct NamingTemplateSpec {
  std::string movie_video;
  std::string tv_episode_video;
  std::map<std::string, std::string> plugin_kind_overrides;  // plugin kind id -> template

  bool operator==(const NamingTemplateSpec&) const = default;
};

// The sidecar path templates: each renders to a path relative to the output
// folder, file name and extension included.
struct SidecarTemplateSpec {
  std::string movie_nfo;
  std::string tv_episode_nfo;
  std::optional<std::string> tv_show_nfo;
  std::optional<std::string> season_nfo;
  ArtworkMap movie_artwork;
  ArtworkMap show_artwork;
  ArtworkMap season_artwork;
  ArtworkMap episode_artwork;

  bool operator==(const SidecarTemplateSpec&) const = default;
};

struct NfoFieldSet {
  NfoFieldList included;
  bool emit_season_nfo = false;
  bool emit_show_nfo = false;

  bool operator==(const NfoFieldSet&) const = default;
};

// The artwork kinds written per level.
struct ArtworkSet {
  ArtworkKindList item;
  ArtworkKindList show;
  ArtworkKindList season;
  ArtworkKindList episode;

  bool operator==(const ArtworkSet&) const = default;
};

struct Profile {
  ProfileId id = ProfileId::PlexFirst;
  std::string display_name;
  NamingTemplateSpec naming;
  SidecarTemplateSpec sidecars;
  NfoFieldSet nfo;
  ArtworkSet artwork;

  bool operator==(const Profile&) const = default;
};

// ---------------------------------------------------------------------------
// Enumeration texts.

// "plex-first", "jellyfin-first", "kodi-first", "emby-first", "custom".
std::string_view to_string(ProfileId id);
std::optional<ProfileId> profile_id_from_string(std::string_view text);
// The display name that profiles of this id carry: "Plex-first", ..., "Custom".
std::string_view display_name(ProfileId id);

// "title", "year", ..., "imdb_id".
std::string_view to_string(NfoField field);
std::optional<NfoField> nfo_field_from_string(std::string_view text);

// "poster", "fanart", "clearlogo", "banner", "thumb".
std::string_view to_string(ArtworkKind kind);
std::optional<ArtworkKind> artwork_kind_from_string(std::string_view text);
// How messages print a kind: "Poster", "Fanart", "Clearlogo", "Banner", "Thumb".
std::string_view display_name(ArtworkKind kind);

// Every value of each enumeration, in order.
std::span<const ProfileId> all_profile_ids();
std::span<const NfoField> all_nfo_fields();
std::span<const ArtworkKind> all_artwork_kinds();

// ---------------------------------------------------------------------------
// JSON form. Readers take a parsed value (found by ADL from json::read_into,
// json::read_text and the command arguments); a repeated key in a map keeps
// its last value, a repeated set element counts once, undeclared keys are
// passed over. Writers emit every key in declared order, a missing show or
// season NFO template as null.

[[nodiscard]] Status read_into(const json::Value& v, ProfileId& out);
[[nodiscard]] Status read_into(const json::Value& v, NfoField& out);
[[nodiscard]] Status read_into(const json::Value& v, ArtworkKind& out);
[[nodiscard]] Status read_into(const json::Value& v, NfoFieldList& out);
[[nodiscard]] Status read_into(const json::Value& v, ArtworkKindList& out);
[[nodiscard]] Status read_into(const json::Value& v, ArtworkMap& out);
[[nodiscard]] Status read_into(const json::Value& v, NamingTemplateSpec& out);
[[nodiscard]] Status read_into(const json::Value& v, SidecarTemplateSpec& out);
[[nodiscard]] Status read_into(const json::Value& v, NfoFieldSet& out);
[[nodiscard]] Status read_into(const json::Value& v, ArtworkSet& out);
[[nodiscard]] Status read_into(const json::Value& v, Profile& out);

json::OrderedValue to_json(const NamingTemplateSpec& spec);
json::OrderedValue to_json(const SidecarTemplateSpec& spec);
json::OrderedValue to_json(const NfoFieldSet& set);
json::OrderedValue to_json(const ArtworkSet& set);
json::OrderedValue to_json(const Profile& profile);

}  // namespace quillery::plugin_api::profile
