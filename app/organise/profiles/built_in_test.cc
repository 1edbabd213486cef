/*
 * Checks the built-in profiles and the custom starting point as data, then by rendering them. The
 * first tests pin ids, order, shared fields and the templates in which the profiles differ, and
 * run every template through the validator. Later ones cover lookup by id, rendering with sample
 * movie and episode values, and the season 0 artwork names. Tests build their profiles afresh and
 * share nothing but the two helpers at the top, so they can run in any order.
 */
#include "app/organise/profiles/built_in.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin-api/templates/templates.h"

namespace quillery::profiles {
namespace {

using plugin_api::profile::ArtworkKindList;
using plugin_api::profile::NfoField;
using plugin_api::profile::render_template;
using plugin_api::profile::TemplateKind;
using plugin_api::profile::TemplateValues;
using plugin_api::profile::validate_template;
using K = ArtworkKind;

// Every template of a profile with the kind it is checked as.
std::vector<std::pair<std::string, TemplateKind>> templates_of(const Profile& p) {
  // These four templates are plain strings in every profile; the optional ones and the artwork
  // maps follow. Plex-first yields 14 entries in all (4 here, the show NFO, then 3 movie, 4 show,
  // 1 season and 1 episode artwork), and emby-first yields 21.
  std::vector<std::pair<std::string, TemplateKind>> out{
      {p.naming.movie_video, TemplateKind::Movie},
      {p.naming.tv_episode_video, TemplateKind::TvEpisode},
      {p.sidecars.movie_nfo, TemplateKind::Movie},
      {p.sidecars.tv_episode_nfo, TemplateKind::TvEpisode},
  };
  if (p.sidecars.tv_show_nfo) out.emplace_back(*p.sidecars.tv_show_nfo, TemplateKind::TvShow);
  // Plex-first and the custom profile have no season NFO, so nothing is added for them.
  if (p.sidecars.season_nfo) out.emplace_back(*p.sidecars.season_nfo, TemplateKind::TvSeason);
  for (const auto& [k, t] : p.sidecars.movie_artwork) out.emplace_back(t, TemplateKind::Movie);
  for (const auto& [k, t] : p.sidecars.show_artwork) out.emplace_back(t, TemplateKind::TvShow);
  for (const auto& [k, t] : p.sidecars.season_artwork) out.emplace_back(t, TemplateKind::TvSeason);
  for (const auto& [k, t] : p.sidecars.episode_artwork)
    out.emplace_back(t, TemplateKind::TvEpisode);
  return out;
}

// The custom starting point is not part of built_in_profiles(), so it is added here to put it
// through the same checks as the other four.
std::vector<Profile> all_profiles() {
  std::vector<Profile> out = built_in_profiles();
  out.push_back(default_custom_profile());
  return out;
}

TEST(BuiltInProfiles, IdsOrderAndFreshValues) {
  const std::vector<Profile> a = built_in_profiles();
  std::vector<std::string_view> ids;
  std::vector<std::string> names;
  for (const Profile& p : a) {
    ids.push_back(plugin_api::profile::to_string(p.id));
    names.push_back(p.display_name);
  }
  // The order is part of the contract: list_output_profiles passes it on unchanged and puts the
  // custom profile after it.
  EXPECT_THAT(ids,
              ::testing::ElementsAre("plex-first", "jellyfin-first", "kodi-first", "emby-first"));
  EXPECT_THAT(names,
              ::testing::ElementsAre("Plex-first", "Jellyfin-first", "Kodi-first", "Emby-first"));
  std::vector<Profile> b = built_in_profiles();
  EXPECT_EQ(a, b);
  // Changing one returned value must not show up in the next call, which would happen if the
  // profiles were cached and handed out by reference.
  b[0].sidecars.movie_nfo = "changed";
  EXPECT_NE(built_in_profiles()[0], b[0]);
}

TEST(BuiltInProfiles, EveryTemplateValidatesForItsKind) {
  for (const Profile& p : all_profiles()) {
    for (const auto& [text, kind] : templates_of(p)) {
      auto valid = validate_template(text, kind);
      // The error is read only when validation failed, because a successful result holds none. The
      // profile name and template are printed since one loop covers all of them.
      EXPECT_TRUE(valid) << p.display_name << " " << text << ": "
                         << (valid ? "" : valid.error().message());
    }
  }
}

TEST(BuiltInProfiles, SharedFields) {
  for (const Profile& p : all_profiles()) {
    // The expected texts are spelled out instead of using the header's constants, so an accidental
    // edit of a constant fails here.
    EXPECT_EQ(p.naming.movie_video, "Movies/{title} ({year})/{title} ({year})");
    EXPECT_EQ(p.naming.tv_episode_video,
              "TV Shows/{show_title}/Season {season:02}/{show_title} - S{season:02}E{episode:02}");
    EXPECT_TRUE(p.naming.plugin_kind_overrides.empty());
    // The episode NFO has to share the video's name up to the extension. This ties the prefixes in
    // built_in.cc to the video template, which are separate strings.
    EXPECT_EQ(p.sidecars.tv_episode_nfo, p.naming.tv_episode_video + ".nfo");
    EXPECT_EQ(p.sidecars.tv_show_nfo, "TV Shows/{show_title}/tvshow.nfo");
    EXPECT_EQ(p.nfo.included.size(), 15u);
    EXPECT_TRUE(p.nfo.emit_show_nfo);
  }
}

TEST(BuiltInProfiles, DifferingFieldsAndDerivedSets) {
  // The prefixes are written out again because those in built_in.cc are local to that file, and so
  // that a mistake there is not copied into the expectations.
  const std::string M = "Movies/{title} ({year})";
  const std::string T = "TV Shows/{show_title}";
  const std::string S = T + "/Season {season:02}";
  const std::string E = S + "/{show_title} - S{season:02}E{episode:02}";
  // One row per profile, limited to what differs between them. The sets are checked apart from the
  // entry counts because the item set also takes in the episode thumb: plex-first has 3 movie
  // entries but 4 item kinds.
  struct Row {
    Profile profile;
    std::string movie_nfo;
    std::optional<std::string> season_nfo;
    bool emit_season_nfo;
    std::string movie_poster;
    std::string movie_clearlogo;
    std::string season_poster;
    std::string episode_thumb;
    ArtworkKindList item, show, season;
    std::size_t movie_entries, show_entries, season_entries;
  };
  // The fields are filled by position, so a new member in Row has to be added at the same place in
  // all four rows.
  const Row rows[] = {
      {plex_first_profile(),
       M + "/{title} ({year}).nfo",
       std::nullopt,
       false,
       M + "/poster.jpg",
       M + "/clearlogo.png",
       S + "/Season{season:02}.jpg",
       E + ".jpg",
       {K::Poster, K::Fanart, K::Clearlogo, K::Thumb},
       {K::Poster, K::Fanart, K::Clearlogo, K::Banner},
       {K::Poster},
       3,
       4,
       1},
      {jellyfin_first_profile(),
       M + "/movie.nfo",
       S + "/season.nfo",
       true,
       M + "/poster.jpg",
       M + "/logo.png",
       S + "/poster.jpg",
       E + "-thumb.jpg",
       {K::Poster, K::Fanart, K::Clearlogo, K::Thumb},
       {K::Poster, K::Fanart, K::Clearlogo, K::Banner},
       {K::Poster, K::Fanart, K::Banner},
       3,
       4,
       3},
      {kodi_first_profile(),
       M + "/{title} ({year}).nfo",
       T + "/season{season:02}.nfo",
       true,
       M + "/{title} ({year})-poster.jpg",
       M + "/{title} ({year})-clearlogo.png",
       T + "/season{season:02}-poster.jpg",
       E + "-thumb.jpg",
       {K::Poster, K::Fanart, K::Clearlogo, K::Banner, K::Thumb},
       {K::Poster, K::Fanart, K::Clearlogo, K::Banner},
       {K::Poster, K::Fanart, K::Banner},
       4,
       4,
       3},
      {emby_first_profile(),
       M + "/{title} ({year}).nfo",
       S + "/season.nfo",
       true,
       M + "/poster.jpg",
       M + "/clearlogo.png",
       S + "/poster.jpg",
       E + "-thumb.jpg",
       {K::Poster, K::Fanart, K::Clearlogo, K::Banner, K::Thumb},
       {K::Poster, K::Fanart, K::Clearlogo, K::Banner, K::Thumb},
       {K::Poster, K::Fanart, K::Banner, K::Thumb},
       5,
       5,
       4},
  };
  for (const Row& r : rows) {
    const Profile& p = r.profile;
    SCOPED_TRACE(p.display_name);
    EXPECT_EQ(p.sidecars.movie_nfo, r.movie_nfo);
    EXPECT_EQ(p.sidecars.season_nfo, r.season_nfo);
    EXPECT_EQ(p.nfo.emit_season_nfo, r.emit_season_nfo);
    // at() throws when the kind is missing, which fails the test, whereas operator[] would add an
    // empty entry and cannot be used on a const map.
    EXPECT_EQ(p.sidecars.movie_artwork.at(K::Poster), r.movie_poster);
    EXPECT_EQ(p.sidecars.movie_artwork.at(K::Clearlogo), r.movie_clearlogo);
    EXPECT_EQ(p.sidecars.season_artwork.at(K::Poster), r.season_poster);
    EXPECT_EQ(p.sidecars.episode_artwork.size(), 1u);
    EXPECT_EQ(p.sidecars.episode_artwork.at(K::Thumb), r.episode_thumb);
    EXPECT_EQ(p.sidecars.movie_artwork.size(), r.movie_entries);
    EXPECT_EQ(p.sidecars.show_artwork.size(), r.show_entries);
    EXPECT_EQ(p.sidecars.season_artwork.size(), r.season_entries);
    EXPECT_EQ(p.artwork.item, r.item);
    EXPECT_EQ(p.artwork.show, r.show);
    EXPECT_EQ(p.artwork.season, r.season);
    // The episode set is the same in every profile, so it has no column in the table.
    EXPECT_EQ(p.artwork.episode, ArtworkKindList{K::Thumb});
  }
}

TEST(DefaultCustomProfile, IsPlexFirstWithTwoMovieArtworkEntries) {
  const Profile custom = default_custom_profile();
  // The expectation starts from plex-first and applies only the intended differences. As whole
  // profiles are compared, any other drift between the two, such as in the show or season artwork,
  // fails too.
  Profile expected = plex_first_profile();
  expected.id = ProfileId::Custom;
  expected.display_name = "Custom";
  // Clearlogo is the only plex-first movie kind beyond poster and fanart, so erasing it by name
  // must equal the range erase in default_custom_profile().
  expected.sidecars.movie_artwork.erase(K::Clearlogo);
  expected.artwork.item = {K::Poster, K::Fanart};
  EXPECT_EQ(custom, expected);
  EXPECT_EQ(custom.sidecars.movie_artwork.size(), 2u);
}

TEST(ProfileLookup, ByIdAndDefault) {
  for (std::string_view id :
       {"plex-first", "jellyfin-first", "kodi-first", "emby-first", "custom"}) {
    auto found = profile_by_id(id);
    // This stops the test at a missing profile, since the next line dereferences the result.
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(plugin_api::profile::to_string(found->id), id);
  }
  EXPECT_EQ(profile_by_id("custom"), default_custom_profile());
  // Lookup is exact: other capitals, a leading space or a mere beginning of an id do not match.
  // Trimming is left to the callers that want it.
  for (std::string_view id : {"Plex-first", " plex-first", "plex", ""}) {
    EXPECT_FALSE(profile_by_id(id).has_value()) << id;
  }
  // A missing id and an unknown one both fall back to plex-first, while a known one must not.
  EXPECT_EQ(profile_or_default(std::nullopt), plex_first_profile());
  EXPECT_EQ(profile_or_default(""), plex_first_profile());
  EXPECT_EQ(profile_or_default("nope"), plex_first_profile());
  EXPECT_EQ(profile_or_default("kodi-first"), kodi_first_profile());
}

// Renders every template of every built-in profile for a movie and for
// episodes with two- and three-digit numbers, and reads the numbers back from
// the episode file name.
TEST(BuiltInProfiles, RenderSampleMovieAndEpisodes) {
  TemplateValues movie;
  movie.title = "Quiet Field";
  movie.year = 2024;
  movie.kind = "movie";

  struct Episode {
    std::uint8_t season;
    std::uint8_t episode;
    std::string season_dir;
    std::string code;
  };
  // The width in {season:02} is a minimum, so 1 becomes "01" while 100 keeps its three digits. All
  // the numbers fit in the uint8_t fields, which end at 255.
  const Episode episodes[] = {
      {1, 2, "Season 01", "S01E02"},
      {12, 34, "Season 12", "S12E34"},
      {100, 123, "Season 100", "S100E123"},
  };
  // For "Blue Lantern - S01E02" the groups are "01" and "02", which std::stoi reads as decimal 1
  // and 2.
  const std::regex code_re(R"(S(\d+)E(\d+))");

  for (const Profile& p : built_in_profiles()) {
    SCOPED_TRACE(p.display_name);
    auto video = render_template(p.naming.movie_video, movie);
    ASSERT_TRUE(video);
    // The template carries no extension, so the test adds one to show the complete file name.
    EXPECT_EQ(*video + ".mkv", "Movies/Quiet Field (2024)/Quiet Field (2024).mkv");
    std::vector<std::string> movie_files{p.sidecars.movie_nfo};
    for (const auto& [k, t] : p.sidecars.movie_artwork) movie_files.push_back(t);
    for (const std::string& t : movie_files) {
      auto out = render_template(t, movie);
      ASSERT_TRUE(out) << t;
      EXPECT_THAT(*out, ::testing::StartsWith("Movies/Quiet Field (2024)/"));
    }

    for (const Episode& e : episodes) {
      TemplateValues ep;
      // No built-in episode, season or show template uses {title}, so this value does not appear
      // in any path expected below.
      ep.title = "Pilot";
      ep.kind = "tv_episode";
      ep.show_title = "Blue Lantern";
      ep.season = e.season;
      ep.episode = e.episode;
      const std::string season_dir = "TV Shows/Blue Lantern/" + e.season_dir + "/";

      auto path = render_template(p.naming.tv_episode_video, ep);
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, season_dir + "Blue Lantern - " + e.code);
      // Only the last path component is searched. It is kept in a named string because the match
      // results point into it and must not outlive it.
      const std::string file = path->substr(path->rfind('/') + 1);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(file, m, code_re)) << file;
      EXPECT_EQ(std::stoi(m[1]), e.season);
      EXPECT_EQ(std::stoi(m[2]), e.episode);

      std::vector<std::string> episode_files{p.sidecars.tv_episode_nfo};
      for (const auto& [k, t] : p.sidecars.episode_artwork) episode_files.push_back(t);
      for (const std::string& t : episode_files) {
        auto out = render_template(t, ep);
        ASSERT_TRUE(out) << t;
        // The artwork and NFO names only add a suffix to the video's name, so the whole stem is
        // expected as their beginning.
        EXPECT_THAT(*out, ::testing::StartsWith(season_dir + "Blue Lantern - " + e.code));
      }
      std::vector<std::string> season_files;
      if (p.sidecars.season_nfo) season_files.push_back(*p.sidecars.season_nfo);
      for (const auto& [k, t] : p.sidecars.season_artwork) season_files.push_back(t);
      for (const std::string& t : season_files) {
        auto out = render_template(t, ep);
        ASSERT_TRUE(out) << t;
        // Kodi-first puts season files straight into the show folder, for example "season01.nfo"
        // or "season100-poster.jpg". The other profiles are expected to use the season folder.
        if (p.id == ProfileId::KodiFirst) {
          EXPECT_THAT(*out, ::testing::MatchesRegex("TV Shows/Blue Lantern/season[0-9]+[-.].*"));
        } else {
          EXPECT_THAT(*out, ::testing::StartsWith(season_dir));
        }
      }
      // The show NFO is dereferenced without a check because every built-in sets it.
      std::vector<std::string> show_files{*p.sidecars.tv_show_nfo};
      for (const auto& [k, t] : p.sidecars.show_artwork) show_files.push_back(t);
      for (const std::string& t : show_files) {
        auto out = render_template(t, ep);
        ASSERT_TRUE(out) << t;
        // The expression has to match the full path, so a season folder or a number in the name of
        // a show file would fail.
        EXPECT_THAT(*out, ::testing::MatchesRegex("TV Shows/Blue Lantern/[a-z]+\\.(nfo|jpg|png)"));
      }
    }
  }
}

TEST(BuiltInProfiles, KodiNamesTheSpecialsSeasonArtApart) {
  struct Case {
    Profile profile;
    std::string path_template;
    std::optional<std::uint8_t> season;
    std::string expected;
  };
  const std::string kodi_poster = "TV Shows/{show_title}/season{season:02}-poster.jpg";
  // The cases go from rewritten to unchanged. The third has no folder, so its file name starts at
  // position 0; the next two show that season 1 and an absent season keep the number.
  const std::vector<Case> cases = {
      {kodi_first_profile(), kodi_poster, 0, "TV Shows/{show_title}/season-specials-poster.jpg"},
      {kodi_first_profile(), "TV Shows/{show_title}/season{season:02}-banner.jpg", 0,
       "TV Shows/{show_title}/season-specials-banner.jpg"},
      {kodi_first_profile(), "season{season:02}-fanart.jpg", 0, "season-specials-fanart.jpg"},
      {kodi_first_profile(), kodi_poster, 1, kodi_poster},
      {kodi_first_profile(), kodi_poster, std::nullopt, kodi_poster},
      // Another name, or another profile, is kept as written.
      {kodi_first_profile(), "TV Shows/{show_title}/Season{season:02}.jpg", 0,
       "TV Shows/{show_title}/Season{season:02}.jpg"},
      {plex_first_profile(), kodi_poster, 0, kodi_poster},
      {default_custom_profile(), kodi_poster, 0, kodi_poster},
  };
  for (const Case& c : cases) {
    // The season is printed as an int because a uint8_t would come out as a character, and -1
    // stands for no season.
    EXPECT_EQ(season_artwork_template(c.profile, c.path_template, c.season), c.expected)
        << c.path_template << " " << (c.season ? int(*c.season) : -1);
  }
}

}  // namespace
}  // namespace quillery::profiles
