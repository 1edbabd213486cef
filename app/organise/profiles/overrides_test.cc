/*
 * Checks the template moves, the custom profile's validation and the choice of output folder with
 * tables of literal inputs and results. The first tests take the text functions alone; the next
 * ones run whole built-in profiles through apply_path_override with layouts that are renamed,
 * flatter, nested or unchanged. The validation table breaks a fresh default custom profile in one
 * or two places per row and compares the message, which also fixes the order of the checks.
 */
#include "app/organise/profiles/overrides.h"

#include <gtest/gtest.h>

#include "app/organise/profiles/built_in.h"

namespace quillery::profiles {
namespace {

using plugin_api::profile::NfoField;
using K = ArtworkKind;

// Sets the two video templates and leaves the plugin kind overrides empty; the test that needs
// some adds them itself.
NamingTemplateSpec override_of(std::string movie, std::string episode) {
  NamingTemplateSpec spec;
  spec.movie_video = std::move(movie);
  spec.tv_episode_video = std::move(episode);
  return spec;
}

TEST(RebasePrefix, Cases) {
  struct Case {
    std::string text, old_dir, new_dir, expected;
  };
  // After the plain move, the rows cover a sibling folder that merely shares the text prefix, an
  // unrelated folder, a text that is the old folder itself, an empty new folder (no leading "/"
  // remains), an empty old folder (nothing moves) and equal folders.
  const Case cases[] = {
      {"TV Shows/{show_title}/tvshow.nfo", "TV Shows/{show_title}", "Series/{show_title}",
       "Series/{show_title}/tvshow.nfo"},
      {"TV Shows/{show_title}x/poster.jpg", "TV Shows/{show_title}", "Series/{show_title}",
       "TV Shows/{show_title}x/poster.jpg"},
      {"Movies/{title} ({year})/poster.jpg", "TV Shows/{show_title}", "Series/{show_title}",
       "Movies/{title} ({year})/poster.jpg"},
      {"TV Shows/{show_title}", "TV Shows/{show_title}", "Series", "Series"},
      {"Movies/poster.jpg", "Movies", "", "poster.jpg"},
      {"Movies/poster.jpg", "", "Films", "Movies/poster.jpg"},
      {"Movies/poster.jpg", "Movies", "Movies", "Movies/poster.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rebase_prefix(c.text, c.old_dir, c.new_dir), c.expected) << c.text;
  }
  EXPECT_EQ(template_dir("a/b/c"), "a/b");
  EXPECT_EQ(template_dir("abc"), "");
}

TEST(RebaseFileTemplate, FilesNamedAfterTheVideoMoveWithIt) {
  // The template starts with the whole old video template, so that part is swapped and ".nfo" is
  // kept.
  EXPECT_EQ(
      rebase_file_template("Movies/{title} ({year})/{title} ({year}).nfo",
                           "Movies/{title} ({year})/{title} ({year})", "Films/{title}/{title}"),
      "Films/{title}/{title}.nfo");
  // "movie.nfo" is not named after the video, so only its folder changes and the file name stays.
  EXPECT_EQ(
      rebase_file_template("Movies/{title} ({year})/movie.nfo",
                           "Movies/{title} ({year})/{title} ({year})", "Films/{title}/{title}"),
      "Films/{title}/movie.nfo");
}

TEST(ApplyPathOverride, WorkedExamples) {
  // Renames the top folders, drops the year from the movie file name and shortens the season
  // folder to "S{season}", so a wrong step shows up in at least one of the paths below.
  const NamingTemplateSpec spec =
      override_of("Films/{title} ({year})/{title}",
                  "Series/{show_title}/S{season}/{show_title} {season}x{episode:02}");
  // One override is applied to four built-ins because they name and place their sidecars
  // differently: after the video, under fixed names, in the season folder or beside it.
  const Profile plex = apply_path_override(plex_first_profile(), spec);
  const Profile jelly = apply_path_override(jellyfin_first_profile(), spec);
  const Profile kodi = apply_path_override(kodi_first_profile(), spec);
  const Profile emby = apply_path_override(emby_first_profile(), spec);

  struct Case {
    std::string name, actual, expected;
  };
  // The Kodi season files sit directly in the show folder and so follow the show folder, while the
  // Plex and Jellyfin ones follow the season folder into "S{season}".
  const Case cases[] = {
      {"plex movie video", plex.naming.movie_video, "Films/{title} ({year})/{title}"},
      {"plex movie nfo", plex.sidecars.movie_nfo, "Films/{title} ({year})/{title}.nfo"},
      {"jellyfin movie nfo", jelly.sidecars.movie_nfo, "Films/{title} ({year})/movie.nfo"},
      {"kodi movie poster", kodi.sidecars.movie_artwork.at(K::Poster),
       "Films/{title} ({year})/{title}-poster.jpg"},
      {"plex movie poster", plex.sidecars.movie_artwork.at(K::Poster),
       "Films/{title} ({year})/poster.jpg"},
      {"emby show nfo", *emby.sidecars.tv_show_nfo, "Series/{show_title}/tvshow.nfo"},
      {"kodi show nfo", *kodi.sidecars.tv_show_nfo, "Series/{show_title}/tvshow.nfo"},
      {"jellyfin season nfo", *jelly.sidecars.season_nfo,
       "Series/{show_title}/S{season}/season.nfo"},
      {"kodi season nfo", *kodi.sidecars.season_nfo, "Series/{show_title}/season{season:02}.nfo"},
      {"plex season poster", plex.sidecars.season_artwork.at(K::Poster),
       "Series/{show_title}/S{season}/Season{season:02}.jpg"},
      {"kodi season poster", kodi.sidecars.season_artwork.at(K::Poster),
       "Series/{show_title}/season{season:02}-poster.jpg"},
      {"plex episode nfo", plex.sidecars.tv_episode_nfo,
       "Series/{show_title}/S{season}/{show_title} {season}x{episode:02}.nfo"},
      {"jellyfin episode thumb", jelly.sidecars.episode_artwork.at(K::Thumb),
       "Series/{show_title}/S{season}/{show_title} {season}x{episode:02}-thumb.jpg"},
      {"emby show banner", emby.sidecars.show_artwork.at(K::Banner),
       "Series/{show_title}/banner.jpg"},
  };
  // The name is printed on failure, as the paths alone would not tell which profile and sidecar a
  // row belongs to.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

  // Nothing but templates moves.
  const Profile original = plex_first_profile();
  EXPECT_EQ(plex.id, original.id);
  EXPECT_EQ(plex.display_name, original.display_name);
  EXPECT_EQ(plex.nfo, original.nfo);
  EXPECT_EQ(plex.artwork, original.artwork);
  // Moving rewrites the texts in the map but neither adds nor removes artwork kinds.
  EXPECT_EQ(plex.sidecars.movie_artwork.size(), original.sidecars.movie_artwork.size());
}

TEST(ApplyPathOverride, FlatterLayouts) {
  // Here the videos have one folder level less than before. The movie folder becomes "Films", and
  // the episode's folder "Series/{show_title}" takes the place of the season folder.
  const Profile plex = apply_path_override(
      plex_first_profile(),
      override_of("Films/{title}", "Series/{show_title}/{show_title} S{season:02}E{episode:02}"));
  EXPECT_EQ(plex.sidecars.movie_artwork.at(K::Poster), "Films/poster.jpg");
  EXPECT_EQ(plex.sidecars.movie_nfo, "Films/{title}.nfo");
  // The show folder is the parent of the episode's folder, hence "Series" without {show_title}.
  EXPECT_EQ(*plex.sidecars.tv_show_nfo, "Series/tvshow.nfo");
}

TEST(ApplyPathOverride, NestedLayoutsMoveOnce) {
  // Both new folders lie inside the old ones, so a template that has been moved still begins with
  // the old folder. A second move would match again and give "Movies/{title}
  // ({year})/Video/Video/poster.jpg".
  const Profile plex =
      apply_path_override(plex_first_profile(),
                          override_of("Movies/{title} ({year})/Video/{title}",
                                      "TV Shows/{show_title}/Extra/Season {season:02}/{show_title} "
                                      "S{season:02}E{episode:02}"));
  EXPECT_EQ(plex.sidecars.movie_artwork.at(K::Poster), "Movies/{title} ({year})/Video/poster.jpg");
  EXPECT_EQ(plex.sidecars.movie_artwork.at(K::Fanart), "Movies/{title} ({year})/Video/fanart.jpg");
  EXPECT_EQ(plex.sidecars.movie_nfo, "Movies/{title} ({year})/Video/{title}.nfo");
  // The season folder move already brings in "Extra". Running the show folder move after it would
  // insert "Extra" a second time.
  EXPECT_EQ(plex.sidecars.season_artwork.at(K::Poster),
            "TV Shows/{show_title}/Extra/Season {season:02}/Season{season:02}.jpg");
  EXPECT_EQ(*plex.sidecars.tv_show_nfo, "TV Shows/{show_title}/Extra/tvshow.nfo");

  const Profile kodi =
      apply_path_override(kodi_first_profile(),
                          override_of("Movies/{title} ({year})/Video/{title}",
                                      "TV Shows/{show_title}/Extra/Season {season:02}/{show_title} "
                                      "S{season:02}E{episode:02}"));
  // This file lies outside the season folder, so the first move leaves it alone and the show
  // folder move is the one that adds "Extra".
  EXPECT_EQ(*kodi.sidecars.season_nfo, "TV Shows/{show_title}/Extra/season{season:02}.nfo");
  EXPECT_EQ(kodi.sidecars.season_artwork.at(K::Banner),
            "TV Shows/{show_title}/Extra/season{season:02}-banner.jpg");
  // Named after the video, so the file name loses its year along with the video's.
  EXPECT_EQ(kodi.sidecars.movie_artwork.at(K::Poster),
            "Movies/{title} ({year})/Video/{title}-poster.jpg");
}

TEST(ApplyPathOverride, NoneOrSameTemplatesChangeNothing) {
  for (const Profile& p : built_in_profiles()) {
    EXPECT_EQ(apply_path_override(p, std::nullopt), p);
    // An override that repeats the profile's own templates takes the full path through the moves
    // and must still give an equal profile.
    EXPECT_EQ(apply_path_override(p, override_of(p.naming.movie_video, p.naming.tv_episode_video)),
              p);
  }
  Profile with_kinds = plex_first_profile();
  with_kinds.naming.plugin_kind_overrides["clip"] = "Clips/{title}";
  NamingTemplateSpec spec = override_of("F/{title}", "S/{show_title}/{season}/{episode}");
  // Plugin kinds in the override are ignored: "other" must not appear, and "clip" from the profile
  // must remain.
  spec.plugin_kind_overrides["other"] = "X/{title}";
  EXPECT_EQ(apply_path_override(with_kinds, spec).naming.plugin_kind_overrides,
            with_kinds.naming.plugin_kind_overrides);
}

TEST(ValidateCustomProfile, FirstFailureInOrder) {
  struct Case {
    std::string name;
    // Edits a default custom profile, which passes as it stands, so the expected message comes
    // from this edit alone.
    std::function<void(Profile&)> change;
    std::string message;
  };
  // An empty message means that the profile passes. The rows for single faults follow the order in
  // which validate_custom_profile makes its checks.
  const Case cases[] = {
      {"default passes", [](Profile&) {}, ""},
      {"movie video", [](Profile& p) { p.naming.movie_video = "{x}"; },
       "movie template: unknown template token {x}"},
      {"episode video", [](Profile& p) { p.naming.tv_episode_video = "{show_title}"; },
       "TV episode template: missing required token {season} for TvEpisode"},
      {"movie nfo", [](Profile& p) { p.sidecars.movie_nfo = "Movies/{title"; },
       "movie NFO template: unclosed template token"},
      {"episode nfo", [](Profile& p) { p.sidecars.tv_episode_nfo = "x.nfo"; },
       "TV episode NFO template: missing required token {show_title} for TvEpisode"},
      {"show nfo", [](Profile& p) { p.sidecars.tv_show_nfo = "TV/tvshow.nfo"; },
       "TV show NFO template: missing required token {show_title} for TvShow"},
      {"season nfo", [](Profile& p) { p.sidecars.season_nfo = "TV/{show_title}/season.nfo"; },
       "season NFO template: missing required token {season} for TvSeason"},
      {"movie clearlogo",
       [](Profile& p) { p.sidecars.movie_artwork[K::Clearlogo] = "Movies/{title}/l.png"; },
       "movie Clearlogo artwork is not supported by the Custom editor"},
      {"movie poster",
       [](Profile& p) { p.sidecars.movie_artwork[K::Poster] = "Movies/{title}/poster?.jpg"; },
       "movie Poster artwork template: unsafe literal character `?`"},
      {"poster before clearlogo",
       [](Profile& p) {
         // Two faults at once: the bad character in the Poster template is reported and not the
         // unsupported Banner, so the kinds are visited with Poster first.
         p.sidecars.movie_artwork[K::Poster] = "Movies/{title}/poster?.jpg";
         p.sidecars.movie_artwork[K::Banner] = "Movies/{title}/b.jpg";
       },
       "movie Poster artwork template: unsafe literal character `?`"},
      {"show banner", [](Profile& p) { p.sidecars.show_artwork[K::Banner] = "{show_title"; },
       "show Banner artwork template: unclosed template token"},
      {"season thumb",
       [](Profile& p) { p.sidecars.season_artwork[K::Thumb] = "{show_title}/t.jpg"; },
       "season Thumb artwork template: missing required token {season} for TvSeason"},
      {"episode thumb", [](Profile& p) { p.sidecars.episode_artwork[K::Thumb] = "{title}.jpg"; },
       "episode Thumb artwork template: missing required token {show_title} for TvEpisode"},
      {"title field", [](Profile& p) { p.nfo.included.erase(NfoField::Title); },
       "custom profile must include the title NFO field"},
      {"templates before title field",
       [](Profile& p) {
         // The title field is checked after all templates, so the thumb template's fault is the
         // one reported.
         p.nfo.included.clear();
         p.sidecars.episode_artwork[K::Thumb] = "{title}.jpg";
       },
       "episode Thumb artwork template: missing required token {show_title} for TvEpisode"},
      {"sets and flags are not checked",
       [](Profile& p) {
         // The artwork sets, the NFO flags and the plugin kind templates are not looked at, so
         // even an unclosed token in the latter passes.
         p.artwork.show = {K::Thumb};
         p.nfo.emit_season_nfo = true;
         p.naming.plugin_kind_overrides["k"] = "{nonsense";
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh profile for each row keeps one row's fault from leaking into the next.
    Profile p = default_custom_profile();
    c.change(p);
    Status status = validate_custom_profile(p);
    // A success has no error to read, so it is mapped to the empty string that passing rows
    // expect.
    EXPECT_EQ(status ? std::string() : status.error().message(), c.message) << c.name;
  }
}

TEST(ResolveOutDir, Cases) {
  // Folds path and error into one string so that each case fits on a line; the "error: " prefix
  // keeps a failure apart from a path.
  auto out = [](std::optional<std::string> dir, std::vector<std::string> sources) {
    auto r = resolve_out_dir(dir, sources);
    return r ? r->string() : "error: " + r.error().message();
  };
  // A given folder is passed through without tidying its double or trailing slashes.
  EXPECT_EQ(out("/Out//x/", {"/a/b.mkv"}), "/Out//x/");
  // Just the first source counts; the second lies in another folder and has no influence.
  EXPECT_EQ(out(std::nullopt, {"/Videos/in/a.mkv", "/Other/b.mkv"}), "/Videos/in");
  // A bare file name has an empty parent path, and that is returned as it is, in contrast to the
  // "." for an empty source or the root.
  EXPECT_EQ(out(std::nullopt, {"a.mkv"}), "");
  EXPECT_EQ(out(std::nullopt, {"/a.mkv"}), "/");
  EXPECT_EQ(out(std::nullopt, {""}), ".");
  EXPECT_EQ(out(std::nullopt, {"/"}), ".");
  EXPECT_EQ(out(std::nullopt, {}), "error: no source paths provided");
  // An empty folder still counts as given, so the missing sources are no error here.
  EXPECT_EQ(out("", {}), "");
}

}  // namespace
}  // namespace quillery::profiles
