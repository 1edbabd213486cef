/*
 * Builds output profiles as plain values: path templates for videos and their sidecar files, plus
 * the artwork sets that go with them. Each built-in fills a SidecarTemplateSpec from shared folder
 * prefixes and hands it to profile(), which adds the common video templates and derives the
 * artwork sets from the maps. The custom starting point is a cut-down plex-first, and lookups by
 * id rebuild the profile on every call. The season helpers rewrite artwork templates for one given
 * season. The only shared state is the constant prefixes, so no call depends on an earlier one.
 */
#include "app/organise/profiles/built_in.h"

#include <string>

namespace quillery::profiles {
namespace {

using plugin_api::profile::all_nfo_fields;
using plugin_api::profile::ArtworkKindList;
using K = ArtworkKind;

// Folder prefixes of the built-in layouts.
const std::string kM = "Movies/{title} ({year})";
// The order matters, since kS extends kT and kE extends kS. kE has the same text as
// kTvEpisodeVideoTemplate, and kM is the folder part of kMovieVideoTemplate; if one changes
// without the other, the sidecars no longer land beside the video.
const std::string kT = "TV Shows/{show_title}";
const std::string kS = kT + "/Season {season:02}";
const std::string kE = kS + "/{show_title} - S{season:02}E{episode:02}";

ArtworkKindList keys_of(const ArtworkMap& map) {
  ArtworkKindList keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

// These helpers append the argument as it stands, so the caller brings the slash or the suffix:
// m("/poster.jpg") is a file in the movie folder, while e(".nfo") completes the episode's own file
// name, as in "Blue Lantern - S01E02.nfo".
std::string m(std::string_view rest) { return kM + std::string(rest); }
std::string t(std::string_view rest) { return kT + std::string(rest); }
std::string s(std::string_view rest) { return kS + std::string(rest); }
std::string e(std::string_view rest) { return kE + std::string(rest); }

}  // namespace

// Copies each template into the map. Callers rely on this, because they pass views of temporary
// strings that die at the end of the calling statement. If a kind is listed twice, the last
// template wins.
ArtworkMap artwork_map(std::initializer_list<std::pair<ArtworkKind, std::string_view>> entries) {
  ArtworkMap map;
  for (const auto& [kind, path] : entries) map[kind] = std::string(path);
  return map;
}

Profile profile(ProfileId id, SidecarTemplateSpec sidecars, bool emit_season_nfo) {
  Profile p;
  p.id = id;
  p.display_name = std::string(plugin_api::profile::display_name(id));
  p.naming.movie_video = std::string(kMovieVideoTemplate);
  p.naming.tv_episode_video = std::string(kTvEpisodeVideoTemplate);
  for (auto field : all_nfo_fields()) p.nfo.included.insert(field);
  p.nfo.emit_season_nfo = emit_season_nfo;
  p.nfo.emit_show_nfo = true;
  // The sets have to be taken from the maps before sidecars is moved into the profile below.
  p.artwork.item = keys_of(sidecars.movie_artwork);
  // Kinds already present are not added again: emby-first has five movie kinds including the thumb
  // and stays at five, while plex-first goes from three to four.
  p.artwork.item.merge(keys_of(sidecars.episode_artwork));
  p.artwork.show = keys_of(sidecars.show_artwork);
  p.artwork.season = keys_of(sidecars.season_artwork);
  p.artwork.episode = keys_of(sidecars.episode_artwork);
  p.sidecars = std::move(sidecars);
  return p;
}

Profile plex_first_profile() {
  SidecarTemplateSpec sc;
  // season_nfo is left unset in this profile, in step with the false passed for emit_season_nfo at
  // the end.
  sc.movie_nfo = m("/{title} ({year}).nfo");
  sc.tv_episode_nfo = e(".nfo");
  sc.tv_show_nfo = t("/tvshow.nfo");
  sc.movie_artwork = artwork_map({{K::Poster, m("/poster.jpg")},
                                  {K::Fanart, m("/fanart.jpg")},
                                  {K::Clearlogo, m("/clearlogo.png")}});
  sc.show_artwork = artwork_map({{K::Poster, t("/poster.jpg")},
                                 {K::Fanart, t("/fanart.jpg")},
                                 {K::Clearlogo, t("/clearlogo.png")},
                                 {K::Banner, t("/banner.jpg")}});
  // The season number appears in both folder and file name, giving "Season 01/Season01.jpg" for
  // season 1.
  sc.season_artwork = artwork_map({{K::Poster, s("/Season{season:02}.jpg")}});
  sc.episode_artwork = artwork_map({{K::Thumb, e(".jpg")}});
  return profile(ProfileId::PlexFirst, std::move(sc), false);
}

Profile jellyfin_first_profile() {
  SidecarTemplateSpec sc;
  sc.movie_nfo = m("/movie.nfo");
  sc.tv_episode_nfo = e(".nfo");
  sc.tv_show_nfo = t("/tvshow.nfo");
  sc.season_nfo = s("/season.nfo");
  // The clear logo keeps the kind Clearlogo but is named logo.png, for movies here and for shows
  // below.
  sc.movie_artwork = artwork_map({{K::Poster, m("/poster.jpg")},
                                  {K::Fanart, m("/fanart.jpg")},
                                  {K::Clearlogo, m("/logo.png")}});
  sc.show_artwork = artwork_map({{K::Poster, t("/poster.jpg")},
                                 {K::Fanart, t("/fanart.jpg")},
                                 {K::Clearlogo, t("/logo.png")},
                                 {K::Banner, t("/banner.jpg")}});
  sc.season_artwork = artwork_map({{K::Poster, s("/poster.jpg")},
                                   {K::Fanart, s("/fanart.jpg")},
                                   {K::Banner, s("/banner.jpg")}});
  sc.episode_artwork = artwork_map({{K::Thumb, e("-thumb.jpg")}});
  return profile(ProfileId::JellyfinFirst, std::move(sc), true);
}

Profile kodi_first_profile() {
  SidecarTemplateSpec sc;
  sc.movie_nfo = m("/{title} ({year}).nfo");
  sc.tv_episode_nfo = e(".nfo");
  sc.tv_show_nfo = t("/tvshow.nfo");
  // Season files sit in the show folder rather than in a season folder, so the number in the name
  // is what keeps the seasons apart. The season artwork below follows the same pattern, and
  // season_artwork_template depends on its "season{season:02}-" beginning.
  sc.season_nfo = t("/season{season:02}.nfo");
  sc.movie_artwork = artwork_map({{K::Poster, m("/{title} ({year})-poster.jpg")},
                                  {K::Fanart, m("/{title} ({year})-fanart.jpg")},
                                  {K::Clearlogo, m("/{title} ({year})-clearlogo.png")},
                                  {K::Banner, m("/{title} ({year})-banner.jpg")}});
  sc.show_artwork = artwork_map({{K::Poster, t("/poster.jpg")},
                                 {K::Fanart, t("/fanart.jpg")},
                                 {K::Clearlogo, t("/clearlogo.png")},
                                 {K::Banner, t("/banner.jpg")}});
  sc.season_artwork = artwork_map({{K::Poster, t("/season{season:02}-poster.jpg")},
                                   {K::Fanart, t("/season{season:02}-fanart.jpg")},
                                   {K::Banner, t("/season{season:02}-banner.jpg")}});
  sc.episode_artwork = artwork_map({{K::Thumb, e("-thumb.jpg")}});
  return profile(ProfileId::KodiFirst, std::move(sc), true);
}

Profile emby_first_profile() {
  SidecarTemplateSpec sc;
  sc.movie_nfo = m("/{title} ({year}).nfo");
  sc.tv_episode_nfo = e(".nfo");
  sc.tv_show_nfo = t("/tvshow.nfo");
  sc.season_nfo = s("/season.nfo");
  // Movie, show and season artwork each carry a thumb here in addition to the episode thumb.
  sc.movie_artwork = artwork_map({{K::Poster, m("/poster.jpg")},
                                  {K::Fanart, m("/fanart.jpg")},
                                  {K::Clearlogo, m("/clearlogo.png")},
                                  {K::Banner, m("/banner.jpg")},
                                  {K::Thumb, m("/thumb.jpg")}});
  sc.show_artwork = artwork_map({{K::Poster, t("/poster.jpg")},
                                 {K::Fanart, t("/fanart.jpg")},
                                 {K::Clearlogo, t("/clearlogo.png")},
                                 {K::Banner, t("/banner.jpg")},
                                 {K::Thumb, t("/thumb.jpg")}});
  sc.season_artwork = artwork_map({{K::Poster, s("/poster.jpg")},
                                   {K::Fanart, s("/fanart.jpg")},
                                   {K::Banner, s("/banner.jpg")},
                                   {K::Thumb, s("/thumb.jpg")}});
  sc.episode_artwork = artwork_map({{K::Thumb, e("-thumb.jpg")}});
  return profile(ProfileId::EmbyFirst, std::move(sc), true);
}

std::vector<Profile> built_in_profiles() {
  std::vector<Profile> out;
  out.push_back(plex_first_profile());
  out.push_back(jellyfin_first_profile());
  out.push_back(kodi_first_profile());
  out.push_back(emby_first_profile());
  return out;
}

Profile default_custom_profile() {
  Profile p = plex_first_profile();
  p.id = ProfileId::Custom;
  p.display_name = std::string(plugin_api::profile::display_name(ProfileId::Custom));
  // Keep only the poster and fanart movie artwork: every kind after fanart goes.
  auto& movie = p.sidecars.movie_artwork;
  // This relies on the map being ordered by ArtworkKind, with poster sorting before fanart. A new
  // kind placed ahead of fanart in the enum would survive the cut.
  movie.erase(movie.upper_bound(K::Fanart), movie.end());
  // The item set is rebuilt from the movie map alone, so the episode thumb that profile() merged
  // in is gone from it. The episode set still holds the thumb.
  p.artwork.item = keys_of(movie);
  return p;
}

std::optional<Profile> profile_by_id(std::string_view id) {
  const auto parsed = plugin_api::profile::profile_id_from_string(id);
  if (!parsed) return std::nullopt;
  // There is no default case, so compilers can warn when a new ProfileId is not handled. The
  // return after the switch is for a value outside the listed ones.
  switch (*parsed) {
    case ProfileId::PlexFirst:
      return plex_first_profile();
    case ProfileId::JellyfinFirst:
      return jellyfin_first_profile();
    case ProfileId::KodiFirst:
      return kodi_first_profile();
    case ProfileId::EmbyFirst:
      return emby_first_profile();
    case ProfileId::Custom:
      return default_custom_profile();
  }
  return std::nullopt;
}

Profile profile_or_default(std::optional<std::string_view> id) {
  if (id) {
    if (auto found = profile_by_id(*id)) return *std::move(found);
  }
  return plex_first_profile();
}

std::string season_artwork_template(const Profile& profile, std::string_view path_template,
                                    std::optional<std::uint8_t> season) {
  static constexpr std::string_view kNumbered = "season{season:02}-";
  static constexpr std::string_view kSpecials = "season-specials-";
  std::string out(path_template);
  // An empty season compares unequal to 0, so an unknown season leaves the template as it is, just
  // like season 1.
  if (profile.id != ProfileId::KodiFirst || season != std::uint8_t{0}) return out;
  const std::size_t slash = out.rfind('/');
  // Only the file name is examined. In "TV Shows/{show_title}/season{season:02}-poster.jpg" the
  // last slash is at 21, so the name starts at 22; a template without a slash is all file name.
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // The match is case-sensitive and includes the dash, so "Season{season:02}.jpg" and
  // "season{season:02}.nfo" are not touched.
  if (std::string_view(out).substr(name).starts_with(kNumbered)) {
    out.replace(name, kNumbered.size(), kSpecials);
  }
  return out;
}

plugin_api::profile::ArtworkMap season_artwork_for(const Profile& profile,
                                                   std::optional<std::uint8_t> season) {
  plugin_api::profile::ArtworkMap out = profile.sidecars.season_artwork;
  // Works on a copy of the map and replaces the templates only, so the kinds stay the same and the
  // profile is not changed.
  for (auto& [kind, path_template] : out) {
    path_template = season_artwork_template(profile, path_template, season);
  }
  return out;
}

}  // namespace quillery::profiles
