// The four built-in output profiles, each laid out for one family of media
// servers, and the starting point of the user's custom profile. Every call
// builds a fresh value; nothing is cached, and stored path overrides are
// applied by the callers, never here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin-api/profile/profile.h"

namespace quillery::profiles {

using plugin_api::profile::ArtworkKind;
using plugin_api::profile::ArtworkMap;
using plugin_api::profile::Profile;
using plugin_api::profile::ProfileId;
using plugin_api::profile::SidecarTemplateSpec;

// The shared video templates of every built-in profile.
inline constexpr std::string_view kMovieVideoTemplate = "Movies/{title} ({year})/{title} ({year})";
inline constexpr std::string_view kTvEpisodeVideoTemplate =
    "TV Shows/{show_title}/Season {season:02}/{show_title} - S{season:02}E{episode:02}";

// The ordered artwork map of a list of (kind, template) pairs.
ArtworkMap artwork_map(std::initializer_list<std::pair<ArtworkKind, std::string_view>> entries);

// The common constructor of the built-ins: the id and its display name, the
// shared video templates, no plugin kind overrides, all fifteen NFO fields,
// the show NFO switched on, and artwork sets derived from the maps (the item
// set is the movie kinds together with the episode kinds).
Profile profile(ProfileId id, SidecarTemplateSpec sidecars, bool emit_season_nfo);

Profile plex_first_profile();
Profile jellyfin_first_profile();
Profile kodi_first_profile();
Profile emby_first_profile();

// plex-first, jellyfin-first, kodi-first, emby-first (not the custom profile).
std::vector<Profile> built_in_profiles();

// plex-first with id custom, display name "Custom", only the poster and
// fanart movie artwork, and the item artwork set {poster, fanart}. Never
// reads the stored custom profile.
Profile default_custom_profile();

// The profile whose id text is exactly `id` (case-sensitive, untrimmed);
// "custom" gives default_custom_profile().
std::optional<Profile> profile_by_id(std::string_view id);

// profile_by_id(id) when an id is given and known, otherwise plex-first.
Profile profile_or_default(std::optional<std::string_view> id);

// The season artwork template in effect for `season`. Kodi reads the art of
// the specials (season 0) only as "season-specials-poster.jpg" (and -fanart,
// -banner), so in the kodi-first profile a file name that begins with
// "season{season:02}-" begins with "season-specials-" for season 0; every
// other profile, season and template is returned unchanged.
std::string season_artwork_template(const Profile& profile, std::string_view path_template,
                                    std::optional<std::uint8_t> season);
// The profile's season artwork templates in effect for `season`, each as
// season_artwork_template gives it.
plugin_api::profile::ArtworkMap season_artwork_for(const Profile& profile,
                                                   std::optional<std::uint8_t> season);

}  // namespace quillery::profiles
