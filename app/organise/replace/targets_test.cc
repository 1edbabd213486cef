/*
 * Checks the path rules on literal paths, mostly comparing whole lists or sets so that order,
 * extra entries and missing ones all count. Small builders make a movie candidate and a profile,
 * and a wrapper unwraps the derived targets. The cases run from the flat layout through profile
 * templates and failures to the keep set, the known names and the names given to a plugin. No file
 * needs to exist.
 */
#include "app/organise/replace/targets.h"

#include <gtest/gtest.h>

namespace quillery::replace {
namespace {

using plugin_api::MediaKind;
using plugin_api::profile::ArtworkKind;
using K = ReplaceTargetKind;

// An empty `cover` means no cover. The poster can be absent or an empty string, which lets tests
// tell the two apart.
Candidate movie(std::string cover, std::optional<std::string> poster = std::nullopt) {
  Candidate c;
  c.title = "Film";
  c.year = 2020;
  c.media_kind = MediaKind::movie();
  c.cover_url = std::move(cover);
  c.poster_url = std::move(poster);
  return c;
}

// A profile whose movie NFO and artwork follow the given templates.
Profile profile(std::string nfo, std::map<ArtworkKind, std::string> art) {
  Profile p;
  // The video template has no extension, so its last part "Film (2020)" is a prefix of "Film
  // (2020).nfo". Moving a sidecar onto the real stem depends on that.
  p.naming.movie_video = "Movies/{title} ({year})/{title} ({year})";
  p.naming.tv_episode_video =
      "TV/{show_title}/Season {season:02}/{show_title} S{season:02}E{episode:02}";
  p.sidecars.movie_nfo = std::move(nfo);
  p.sidecars.tv_episode_nfo =
      "TV/{show_title}/Season {season:02}/{show_title} S{season:02}E{episode:02}.nfo";
  p.sidecars.movie_artwork = std::move(art);
  p.sidecars.episode_artwork = {
      {ArtworkKind::Thumb,
       "TV/{show_title}/Season {season:02}/{show_title} S{season:02}E{episode:02}-thumb.jpg"}};
  return p;
}

// A failed derivation is recorded as a test failure and gives an empty list, so the calling test
// runs on instead of reading a missing value.
std::vector<ReplaceTarget> targets(std::string_view video, const Candidate& c,
                                   const std::optional<Profile>& p = std::nullopt) {
  auto t = derive_targets(video, c, p);
  EXPECT_TRUE(t.has_value());
  return t.value_or(std::vector<ReplaceTarget>{});
}

TEST(ReplaceTargets, FlatLayout) {
  const std::string v = "/lib/Film.2020.mkv";
  // The cover alone brings in the poster too.
  EXPECT_EQ(targets(v, movie("http://i/c.jpg")),
            (std::vector<ReplaceTarget>{{"/lib/Film.2020.nfo", K::Nfo},
                                        {"/lib/Film.2020-poster.jpg", K::Poster},
                                        {"/lib/Film.2020-fanart.jpg", K::Fanart}}));
  EXPECT_EQ(targets(v, movie("", "http://i/p.jpg")),
            (std::vector<ReplaceTarget>{{"/lib/Film.2020.nfo", K::Nfo},
                                        {"/lib/Film.2020-poster.jpg", K::Poster}}));
  // An empty poster URL counts as absent.
  EXPECT_EQ(targets(v, movie("", "")),
            (std::vector<ReplaceTarget>{{"/lib/Film.2020.nfo", K::Nfo}}));

  // Both URLs are set, so the missing images can only come from the episode kind.
  Candidate episode = movie("http://i/c.jpg", "http://i/p.jpg");
  episode.media_kind = MediaKind::tv_episode();
  EXPECT_EQ(targets(v, episode), (std::vector<ReplaceTarget>{{"/lib/Film.2020.nfo", K::Nfo}}));

  // A plugin kind takes the flat movie rules even with a profile.
  Candidate custom = movie("http://i/c.jpg");
  custom.media_kind = MediaKind::custom("jav");
  // Three targets prove the flat rules ran: under the profile, "Movies/x.nfo" lies above the
  // rendered folder and the artwork map is empty, which would leave none.
  EXPECT_EQ(targets(v, custom, profile("Movies/x.nfo", {})).size(), 3u);
}

TEST(ReplaceTargets, ProfileLayoutRebasesBesideTheRealVideo) {
  const Profile p = profile("Movies/{title} ({year})/{title} ({year}).nfo",
                            {{ArtworkKind::Poster, "Movies/{title} ({year})/poster.jpg"},
                             {ArtworkKind::Fanart, "Movies/fanart.jpg"},
                             {ArtworkKind::Banner, "Movies/{title} ({year})/banner.jpg"}});
  // The real file is named differently from what the profile would name it now.
  const std::string v = "/lib/Old Name/old.name.mkv";
  // The NFO shares the rendered video name and takes the stem "old.name"; poster.jpg does not and
  // keeps its name. Fanart resolves to "../fanart.jpg" and is dropped, and the banner is not
  // something Replace writes.
  EXPECT_EQ(targets(v, movie("http://i/c.jpg"), p),
            (std::vector<ReplaceTarget>{{"/lib/Old Name/old.name.nfo", K::Nfo},
                                        {"/lib/Old Name/poster.jpg", K::Poster}}));
  // Sorted by path, component by component.
  const Profile q = profile("Movies/{title} ({year})/{title} ({year}).nfo",
                            {{ArtworkKind::Poster, "Movies/{title} ({year})/a-poster.jpg"}});
  // The poster is derived after the NFO but sorts ahead of it, since "a-poster.jpg" comes before
  // "old.name.nfo".
  EXPECT_EQ(targets(v, movie("http://i/c.jpg"), q),
            (std::vector<ReplaceTarget>{{"/lib/Old Name/a-poster.jpg", K::Poster},
                                        {"/lib/Old Name/old.name.nfo", K::Nfo}}));
  // No poster entry: no poster target; a fanart entry without a cover: none.
  const Profile r = profile("Movies/{title} ({year})/{title} ({year}).nfo",
                            {{ArtworkKind::Fanart, "Movies/{title} ({year})/fanart.jpg"}});
  // The one target is the NFO.
  EXPECT_EQ(targets(v, movie("", "http://i/p.jpg"), r).size(), 1u);
}

TEST(ReplaceTargets, Failures) {
  // The root has no file name to take a stem from.
  EXPECT_EQ(derive_targets("/", movie(""), std::nullopt).error(), TargetError::InvalidSourcePath);
  EXPECT_EQ(derive_targets("/lib/\xff\xfe.mkv", movie(""), std::nullopt).error(),
            TargetError::InvalidSourcePath);
  // An unknown placeholder makes rendering fail, which is blamed on the candidate and not on the
  // video path.
  EXPECT_EQ(derive_targets("/lib/a.mkv", movie(""), profile("Movies/{nope}.nfo", {})).error(),
            TargetError::InvalidCandidate);
}

TEST(ReplaceTargets, KeepSetAndKnownSidecars) {
  Candidate episode = movie("");
  episode.media_kind = MediaKind::tv_episode();
  // The thumb is kept even though no target for it is derived.
  EXPECT_EQ(derive_layout_keep_paths("/lib/e.mkv", episode, std::nullopt),
            (OrderedPathSet{"/lib/e.nfo", "/lib/e-thumb.jpg"}));
  // The fanart template has no folder, so from "Movies/Film (2020)" it resolves to
  // "../../fanart.jpg" and falls out of the set.
  const Profile p = profile("Movies/{title} ({year})/{title} ({year}).nfo",
                            {{ArtworkKind::Poster, "Movies/{title} ({year})/poster.jpg"},
                             {ArtworkKind::Clearlogo, "Movies/{title} ({year})/clearlogo.png"},
                             {ArtworkKind::Fanart, "fanart.jpg"}});
  // Every artwork entry counts (whatever the URLs); one above the folder does not.
  EXPECT_EQ(derive_layout_keep_paths("/lib/F/f.mkv", movie(""), p),
            (OrderedPathSet{"/lib/F/f.nfo", "/lib/F/poster.jpg", "/lib/F/clearlogo.png"}));
  // The NFO template fails here, so nothing is kept, not even a partial set.
  EXPECT_TRUE(derive_layout_keep_paths("/lib/F/f.mkv", movie(""), profile("{bad}", {})).empty());

  // An episode gets the seven stem names alone; the movie below adds seven folder-level names, and
  // with the stem "f" none of them coincide.
  EXPECT_EQ(known_item_sidecar_paths("/lib/e.mkv", MediaKind::tv_episode()).size(), 7u);
  const OrderedPathSet movie_set = known_item_sidecar_paths("/lib/f.mkv", MediaKind::movie());
  EXPECT_EQ(movie_set.size(), 14u);
  EXPECT_EQ(movie_set.count("/lib//poster.jpg"), 1u);  // component-wise
  EXPECT_TRUE(known_item_sidecar_paths("/", MediaKind::movie()).empty());
}

TEST(ReplaceTargets, PluginFileNamesFollowTheEffectiveTargets) {
  const std::vector<ReplaceTarget> t{
      {"/l/f.nfo", K::Nfo}, {"/l/f-poster.jpg", K::Poster}, {"/l/f-fanart.jpg", K::Fanart}};
  // The default policy is not selective, so the three names depend only on the written flags for
  // the images.
  auto all = final_sidecar_context_from_replace_targets(t, SelectionPolicy{}, true, true, true);
  EXPECT_EQ(all.nfo_filename, "f.nfo");
  EXPECT_EQ(all.poster_filename, "f-poster.jpg");
  EXPECT_EQ(all.fanart_filename, "f-fanart.jpg");

  // Selects the poster but not the fanart. Each name is then held back for its own reason: the NFO
  // is not to be written, the poster is selected but was not written, and the fanart was written
  // but is not selected.
  SelectionPolicy sel{SelectionPolicy::Mode::SelectedFields, {}, {true, false}};
  auto none = final_sidecar_context_from_replace_targets(t, sel, false, false, true);
  EXPECT_EQ(none, plugin_api::protocol::FinalSidecarContext{});
}

TEST(ReplaceTargets, RelativePath) {
  // Only "a" is shared, so one ".." leaves "b" before "c/d" is added.
  EXPECT_EQ(relative_path("a/b", "a/c/d"), "../c/d");
  EXPECT_EQ(relative_path("", "x/y"), "x/y");
  EXPECT_EQ(relative_path("a/b", "a/b/c"), "c");
}

}  // namespace
}  // namespace quillery::replace
