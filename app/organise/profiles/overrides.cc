/*
 * Moves a built-in profile's sidecar templates along when its video templates are overridden,
 * checks custom profiles, and picks the output folder of an apply. apply_path_override derives the
 * movie, season and show folders from the old and new video templates, turns each pair into a
 * Rebase function, and runs every sidecar template through the one or two that fit its level.
 * Everything works on template text: tokens such as {title} are compared as plain characters and
 * are not expanded.
 */
#include "app/organise/profiles/overrides.h"

#include <functional>

#include "plugin-api/templates/templates.h"

namespace quillery::profiles {
namespace {

using plugin_api::profile::ArtworkKind;
using plugin_api::profile::NfoField;
using plugin_api::profile::TemplateKind;
using plugin_api::profile::validate_template;

using Rebase = std::function<std::string(std::string_view)>;

// Applies `first`; only when it left the template where it was does `second`
// get its turn. In a layout that does not nest, `second` could only act on a
// template that `first` did not move, so the results are those of applying
// both in a row; in a layout nested inside the old one this keeps a template
// from moving down twice ("Video/Video/poster.jpg").
std::string rebase_once(std::string_view text, const Rebase& first, const Rebase& second) {
  std::string moved = first(text);
  // A changed text is the sign that `first` matched, so a match that yields the same text counts
  // as no move and `second` is tried.
  if (moved != text) return moved;
  return second(text);
}

Rebase prefix(std::string old_dir, std::string new_dir) {
  // The closure owns its two strings, so it stays valid after the arguments of prefix are gone.
  return [old_dir = std::move(old_dir), new_dir = std::move(new_dir)](std::string_view text) {
    return rebase_prefix(text, old_dir, new_dir);
  };
}

Rebase file(std::string old_video, std::string new_video) {
  return [old_video = std::move(old_video), new_video = std::move(new_video)](
             std::string_view text) { return rebase_file_template(text, old_video, new_video); };
}

// Puts the caller's label in front of the validator's message, for example "movie template: "
// before "unclosed template token".
Status check(std::string_view text, TemplateKind kind, std::string_view prefix_text) {
  auto valid = validate_template(text, kind);
  if (!valid) return make_error(std::string(prefix_text) + valid.error().message());
  return {};
}

}  // namespace

std::string template_dir(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(text.substr(0, slash));
}

std::string rebase_prefix(std::string_view text, std::string_view old_dir,
                          std::string_view new_dir) {
  // An empty old folder means there is nothing to move from. Without this test it would match
  // every text that begins with "/".
  if (old_dir.empty() || old_dir == new_dir) return std::string(text);
  if (text == old_dir) return std::string(new_dir);
  // The "/" after the old folder keeps siblings apart: "TV Shows/{show_title}x/poster.jpg" is not
  // inside "TV Shows/{show_title}". The size test comes first so that the index is in range.
  if (text.size() > old_dir.size() && text.substr(0, old_dir.size()) == old_dir &&
      text[old_dir.size()] == '/') {
    const std::string_view rest = text.substr(old_dir.size() + 1);
    // Moving to the top level must not leave a leading "/": "Movies/poster.jpg" becomes
    // "poster.jpg".
    if (new_dir.empty()) return std::string(rest);
    return std::string(new_dir) + "/" + std::string(rest);
  }
  return std::string(text);
}

std::string rebase_file_template(std::string_view text, std::string_view old_video,
                                 std::string_view new_video) {
  // No "/" is required after the match, because what follows is a suffix such as ".nfo" or
  // "-poster.jpg", and it is kept as it is.
  if (text.substr(0, old_video.size()) == old_video) {
    return std::string(new_video) + std::string(text.substr(old_video.size()));
  }
  return rebase_prefix(text, template_dir(old_video), template_dir(new_video));
}

Profile apply_path_override(Profile profile,
                            const std::optional<NamingTemplateSpec>& override_spec) {
  if (!override_spec) return profile;
  const std::string old_movie = profile.naming.movie_video;
  const std::string old_episode = profile.naming.tv_episode_video;
  const std::string& new_movie = override_spec->movie_video;
  const std::string& new_episode = override_spec->tv_episode_video;
  const std::string old_movie_dir = template_dir(old_movie);
  const std::string new_movie_dir = template_dir(new_movie);
  const std::string old_season_dir = template_dir(old_episode);
  const std::string new_season_dir = template_dir(new_episode);
  // The show folder is taken to be the parent of the episode's folder. With
  // "Series/{show_title}/{show_title} S{season:02}E{episode:02}" the season folder is
  // "Series/{show_title}" and the show folder just "Series", so a show NFO ends up as
  // "Series/tvshow.nfo".
  const std::string old_show_dir = template_dir(old_season_dir);
  const std::string new_show_dir = template_dir(new_season_dir);

  const Rebase movie_file = file(old_movie, new_movie);
  const Rebase episode_file = file(old_episode, new_episode);
  const Rebase movie_dir = prefix(old_movie_dir, new_movie_dir);
  const Rebase season_dir = prefix(old_season_dir, new_season_dir);
  const Rebase show_dir = prefix(old_show_dir, new_show_dir);

  // The plugin kind overrides of the profile itself stay.
  profile.naming.movie_video = new_movie;
  profile.naming.tv_episode_video = new_episode;

  auto& sc = profile.sidecars;
  // NFO files need no second step, since rebase_file_template itself falls back on the folder for
  // names like "movie.nfo".
  sc.movie_nfo = movie_file(sc.movie_nfo);
  sc.tv_episode_nfo = episode_file(sc.tv_episode_nfo);
  for (auto& [kind, text] : sc.movie_artwork) text = rebase_once(text, movie_file, movie_dir);
  if (sc.tv_show_nfo) sc.tv_show_nfo = show_dir(*sc.tv_show_nfo);
  // The season folder must be tried first because it lies inside the show folder. Tried first,
  // show_dir would catch files in the season folder as well and leave the old season folder name
  // in their paths. It is meant for files beside the season folders, such as "TV
  // Shows/{show_title}/season{season:02}.nfo".
  if (sc.season_nfo) sc.season_nfo = rebase_once(*sc.season_nfo, season_dir, show_dir);
  for (auto& [kind, text] : sc.show_artwork) text = show_dir(text);
  for (auto& [kind, text] : sc.season_artwork) text = rebase_once(text, season_dir, show_dir);
  for (auto& [kind, text] : sc.episode_artwork) text = rebase_once(text, episode_file, season_dir);
  return profile;
}

// Stops at the first failure, so the order of the checks decides which message is seen when a
// profile has several faults.
Status validate_custom_profile(const Profile& profile) {
  const auto& naming = profile.naming;
  const auto& sc = profile.sidecars;
  RETURN_IF_ERROR(check(naming.movie_video, TemplateKind::Movie, "movie template: "));
  RETURN_IF_ERROR(check(naming.tv_episode_video, TemplateKind::TvEpisode, "TV episode template: "));
  RETURN_IF_ERROR(check(sc.movie_nfo, TemplateKind::Movie, "movie NFO template: "));
  RETURN_IF_ERROR(check(sc.tv_episode_nfo, TemplateKind::TvEpisode, "TV episode NFO template: "));
  if (sc.tv_show_nfo) {
    RETURN_IF_ERROR(check(*sc.tv_show_nfo, TemplateKind::TvShow, "TV show NFO template: "));
  }
  if (sc.season_nfo) {
    RETURN_IF_ERROR(check(*sc.season_nfo, TemplateKind::TvSeason, "season NFO template: "));
  }
  for (const auto& [kind, text] : sc.movie_artwork) {
    const std::string name(plugin_api::profile::display_name(kind));
    // The kind is tested before its template, so an unsupported kind is reported whatever its text
    // is.
    if (kind != ArtworkKind::Poster && kind != ArtworkKind::Fanart) {
      return make_error("movie " + name + " artwork is not supported by the Custom editor");
    }
    RETURN_IF_ERROR(check(text, TemplateKind::Movie, "movie " + name + " artwork template: "));
  }
  // The three TV levels differ only in map, template kind and label. The map member is a reference
  // into the profile, so nothing is copied.
  const struct {
    const plugin_api::profile::ArtworkMap& map;
    TemplateKind kind;
    std::string_view level;
  } levels[] = {
      {sc.show_artwork, TemplateKind::TvShow, "show "},
      {sc.season_artwork, TemplateKind::TvSeason, "season "},
      {sc.episode_artwork, TemplateKind::TvEpisode, "episode "},
  };
  for (const auto& level : levels) {
    for (const auto& [kind, text] : level.map) {
      const std::string prefix_text = std::string(level.level) +
                                      std::string(plugin_api::profile::display_name(kind)) +
                                      " artwork template: ";
      RETURN_IF_ERROR(check(text, level.kind, prefix_text));
    }
  }
  if (profile.nfo.included.count(NfoField::Title) == 0) {
    return make_error("custom profile must include the title NFO field");
  }
  return {};
}

Result<std::filesystem::path> resolve_out_dir(const std::optional<std::string>& out_dir,
                                              const std::vector<std::string>& src_paths) {
  // A given folder wins even when it is empty, and then the source paths are not looked at.
  if (out_dir) return std::filesystem::path(*out_dir);
  if (src_paths.empty()) return make_error("no source paths provided");
  std::string first = src_paths.front();
  // Trailing separators do not name another component ("a/b/" is "a/b").
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  const std::filesystem::path path(first);
  // An empty path and a bare root have no parent to offer. A plain file name such as "a.mkv" is
  // not caught here and yields an empty path below.
  if (first.empty() || (path.has_root_path() && path.relative_path().empty())) {
    return std::filesystem::path(".");
  }
  return path.parent_path();
}

}  // namespace quillery::profiles
