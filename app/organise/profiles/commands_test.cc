/*
 * Runs the profile commands by name against a headless app and compares their JSON replies, or
 * their error texts, with profiles built directly in C++. The fixture manages a settings store and
 * registers the commands, so a test can change something through one command and then look at it
 * through another command, through resolved_output_profile or in the stored settings. Separate
 * apps without a store cover the case where settings are unavailable. List positions matter
 * throughout: plex-first is 0, jellyfin-first is 1 and the custom profile is 4.
 */
#include "app/organise/profiles/commands.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/commands/testing/headless_app.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/profiles/overrides.h"
#include "app/core/settings/settings_store.h"

namespace quillery::profiles {
namespace {

using commands::testing::HeadlessApp;
using commands::testing::UnavailableDataDir;
using plugin_api::profile::ArtworkKind;
using plugin_api::profile::NfoField;

// GoogleTest constructs a new fixture for each test, so the store and the registry are set up
// again every time and no test relies on the commands another one ran.
class ProfileCommands : public ::testing::Test {
 protected:
  ProfileCommands() {
    // Managing the store is what separates app_ from the no_store apps below, whose commands reply
    // with kSettingsUnavailable when they need settings.
    app_.manage(std::make_shared<settings::SettingsStore>(app_.data_dir()));
    register_profile_commands(registry_);
  }

  // The reply value, or the error text prefixed with "error: ".
  json::OrderedValue call(std::string_view name, const json::Value& args = json::Value::object()) {
    return call_on(app_, name, args);
  }

  // Takes the app as a parameter so that the one registry can also be run against an app that has
  // no store.
  json::OrderedValue call_on(HeadlessApp& app, std::string_view name, const json::Value& args) {
    return commands::testing::call_command(app, registry_, name, args);
  }

  // Reads the settings record itself, which shows whether an entry is really gone or merely hidden
  // behind a fallback in a command's reply.
  settings::Settings stored() { return commands::testing::stored_settings(app_); }

  static json::OrderedValue as_json(const Profile& p) { return to_json(p); }

  static json::Value override_args(std::string id, std::string movie, std::string episode) {
    return json::Value{{"profileId", id}, {"movieVideo", movie}, {"tvEpisodeVideo", episode}};
  }

  HeadlessApp app_;
  commands::Registry registry_;
};

// Differs from the built-in movie template in the folder and also in the file name, which has no
// year. Sidecars named after the video must therefore follow both changes, as "Films/{title}
// ({year})/{title}.nfo" does below.
constexpr std::string_view kFilms = "Films/{title} ({year})/{title}";
constexpr std::string_view kSeries =
    "Series/{show_title}/S{season}/{show_title} {season}x{episode:02}";

TEST_F(ProfileCommands, ListsFourBuiltInsAndTheDefaultCustomProfile) {
  json::OrderedValue expected = json::OrderedValue::array();
  // The order is part of the expectation: built-ins first, custom last. Later tests index the list
  // by these positions.
  for (const Profile& p : built_in_profiles()) expected.push_back(as_json(p));
  expected.push_back(as_json(default_custom_profile()));
  EXPECT_EQ(call("list_output_profiles"), expected);

  // It never fails: without a store, and with an unreadable settings file.
  HeadlessApp no_store;
  EXPECT_EQ(call_on(no_store, "list_output_profiles", json::Value::object()), expected);
  // The temporary stream is flushed and closed at the end of this statement, so the next command
  // already reads the broken file.
  std::ofstream(app_.data_dir() / "settings.json") << "{ not json";
  EXPECT_EQ(call("list_output_profiles"), expected);
  // Listing hides the unreadable file, but fetching the custom profile reports it. Just the prefix
  // is compared, leaving the wording of the read error open.
  EXPECT_THAT(call("get_custom_output_profile").get<std::string>(),
              ::testing::StartsWith("error: "));
}

TEST_F(ProfileCommands, OverrideIsAppliedByListAndResolveAlikeUntilReset) {
  const json::OrderedValue reply =
      call("set_output_profile_path_override",
           override_args("plex-first", std::string(kFilms), std::string(kSeries)));
  NamingTemplateSpec spec;
  spec.movie_video = kFilms;
  spec.tv_episode_video = kSeries;
  // The expected profile comes from apply_path_override itself, so the comparisons below show that
  // command, list and resolver agree with it. The literal NFO path further down pins one concrete
  // result independently.
  const Profile overridden = apply_path_override(plex_first_profile(), spec);
  EXPECT_EQ(reply, as_json(overridden));
  EXPECT_EQ(overridden.sidecars.movie_nfo, "Films/{title} ({year})/{title}.nfo");

  EXPECT_EQ(call("list_output_profiles")[0], as_json(overridden));
  auto by_id = resolved_output_profile(app_, "plex-first");
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(*by_id, overridden);
  // No default has been stored, so a missing id means plex-first, and that route must carry the
  // override too.
  auto by_default = resolved_output_profile(app_, std::nullopt);
  ASSERT_TRUE(by_default);
  EXPECT_EQ(*by_default, overridden);
  // Only plex-first carries it.
  EXPECT_EQ(call("list_output_profiles")[1], as_json(jellyfin_first_profile()));

  EXPECT_EQ(call("reset_output_profile_path_override", {{"profileId", "plex-first"}}),
            as_json(plex_first_profile()));
  EXPECT_EQ(call("list_output_profiles")[0], as_json(plex_first_profile()));
  EXPECT_EQ(*resolved_output_profile(app_, "plex-first"), plex_first_profile());
  EXPECT_EQ(*resolved_output_profile(app_, std::nullopt), plex_first_profile());
  // Reset removes the entry instead of storing the built-in templates as an override; the latter
  // would give the same replies but leave the map non-empty.
  EXPECT_TRUE(stored().output_profile_path_overrides.empty());
  // Resetting again is no failure.
  EXPECT_EQ(call("reset_output_profile_path_override", {{"profileId", "plex-first"}}),
            as_json(plex_first_profile()));
}

TEST_F(ProfileCommands, OverrideIdsAreTrimmedAndCanonical) {
  call("set_output_profile_path_override",
       override_args(" kodi-first ", std::string(kFilms), std::string(kSeries)));
  const settings::Settings s = stored();
  // An assertion rather than an expectation, because the next line dereferences begin(), which is
  // undefined on an empty map.
  ASSERT_EQ(s.output_profile_path_overrides.size(), 1u);
  EXPECT_EQ(s.output_profile_path_overrides.begin()->first, "kodi-first");

  // The same templates as the built-in: stored, and no template changes.
  EXPECT_EQ(call("set_output_profile_path_override",
                 override_args("emby-first", std::string(kMovieVideoTemplate),
                               std::string(kTvEpisodeVideoTemplate))),
            as_json(emby_first_profile()));
  // The entries are kodi-first and emby-first. An override equal to the built-in templates still
  // counts as an override and is kept.
  EXPECT_EQ(stored().output_profile_path_overrides.size(), 2u);
}

TEST_F(ProfileCommands, OverrideFailuresStoreNothing) {
  struct Case {
    json::Value args;
    std::string message;
  };
  // The cases cover an id in the wrong letter case, the custom id (recognised after trimming), a
  // movie template without {title}, an episode template without {show_title}, and an absent
  // argument. Apart from its one defect each case is valid, so the message can be tied to that
  // defect.
  const Case cases[] = {
      {override_args("Kodi-first", "Films/{title}", std::string(kSeries)),
       "error: unknown output profile: Kodi-first"},
      {override_args(" custom ", "Films/{title}", std::string(kSeries)),
       "error: custom profile uses set_custom_output_profile"},
      {override_args("plex-first", "Films/{year}", std::string(kSeries)),
       "error: invalid movie path template: missing required token {title} for Movie"},
      {override_args("plex-first", "Films/{title}", "Series/S{season}E{episode}"),
       "error: invalid TV episode path template: missing required token {show_title} for "
       "TvEpisode"},
      {json::Value{{"profileId", "plex-first"}, {"movieVideo", "Films/{title}"}},
       "error: invalid args `tvEpisodeVideo` for command `set_output_profile_path_override`: "
       "command set_output_profile_path_override missing required key tvEpisodeVideo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("set_output_profile_path_override", c.args), c.message) << c.args.dump();
  }
  // Checked once after the loop: an entry written by any of the failing calls would still be
  // there.
  EXPECT_TRUE(stored().output_profile_path_overrides.empty());

  EXPECT_EQ(call("reset_output_profile_path_override", {{"profileId", "custom"}}),
            "error: custom profile uses reset_custom_output_profile");
  // Ids must match in full; "plex" is not taken as short for plex-first.
  EXPECT_EQ(call("reset_output_profile_path_override", {{"profileId", "plex"}}),
            "error: unknown output profile: plex");
}

TEST_F(ProfileCommands, CustomProfileIsForcedToCustomAndStoredWhole) {
  // Starting from emby-first gives an id and a display name that both have to be replaced, while
  // the remaining fields must come back as sent.
  Profile mine = emby_first_profile();
  mine.display_name = "Mine";
  mine.sidecars.movie_artwork = artwork_map({{ArtworkKind::Poster, "Movies/{title}/p.jpg"}});
  // The ordered JSON of a profile has to be converted to json::Value, the type in which call takes
  // its arguments.
  const json::Value sent = json::to_free(as_json(mine));

  Profile expected = mine;
  expected.id = ProfileId::Custom;
  expected.display_name = "Custom";
  EXPECT_EQ(call("set_custom_output_profile", {{"profile", sent}}), as_json(expected));
  EXPECT_EQ(call("get_custom_output_profile"), as_json(expected));
  EXPECT_EQ(call("list_output_profiles")[4], as_json(expected));
  EXPECT_EQ(*resolved_output_profile(app_, "custom"), expected);

  EXPECT_EQ(call("reset_custom_output_profile"), as_json(default_custom_profile()));
  EXPECT_EQ(call("get_custom_output_profile"), as_json(default_custom_profile()));
  // After the reset the optional is empty. The default custom profile in the replies is supplied
  // on reading, not stored.
  EXPECT_FALSE(stored().custom_profile.has_value());
}

TEST_F(ProfileCommands, CustomProfileValidationComesFirst) {
  Profile logo = default_custom_profile();
  logo.sidecars.movie_artwork[ArtworkKind::Clearlogo] = "Movies/{title}/logo.png";
  Profile no_title = default_custom_profile();
  no_title.nfo.included.erase(NfoField::Title);

  HeadlessApp no_store;
  // Both apps must give the same validation message. If the command looked for the store first,
  // no_store would report unavailable settings instead.
  for (HeadlessApp* app : {&app_, &no_store}) {
    EXPECT_EQ(
        call_on(*app, "set_custom_output_profile", {{"profile", json::to_free(as_json(logo))}}),
        "error: movie Clearlogo artwork is not supported by the Custom editor");
    EXPECT_EQ(
        call_on(*app, "set_custom_output_profile", {{"profile", json::to_free(as_json(no_title))}}),
        "error: custom profile must include the title NFO field");
  }
  EXPECT_FALSE(stored().custom_profile.has_value());
  // A valid profile gets past validation, and now the missing store is what fails.
  EXPECT_EQ(call_on(no_store, "set_custom_output_profile",
                    {{"profile", json::to_free(as_json(default_custom_profile()))}}),
            std::string("error: ") + std::string(settings::kSettingsUnavailable));

  json::Value broken = json::to_free(as_json(default_custom_profile()));
  // A string where a boolean belongs fails while the argument is being decoded, so the message
  // names the argument and not a rule of the custom profile.
  broken["nfo"]["emit_show_nfo"] = "true";
  EXPECT_EQ(call("set_custom_output_profile", {{"profile", broken}}),
            "error: invalid args `profile` for command `set_custom_output_profile`: invalid type: "
            "string \"true\", expected a boolean");
}

TEST_F(ProfileCommands, DefaultProfileId) {
  EXPECT_EQ(call("get_app_default_profile_id"), "plex-first");
  EXPECT_EQ(call("set_app_default_profile_id", {{"profileId", " custom\t"}}), "custom");
  EXPECT_EQ(stored().app_default_profile_id, "custom");
  EXPECT_EQ(call("get_app_default_profile_id"), "custom");
  // Trimming does not rescue the wrong letter case, and the message quotes the id as it was sent,
  // trailing space included.
  EXPECT_EQ(call("set_app_default_profile_id", {{"profileId", "Kodi-first "}}),
            "error: unknown output profile: Kodi-first ");
  EXPECT_EQ(call("set_app_default_profile_id", {{"profileId", "kodi-first"}}), "kodi-first");
  EXPECT_EQ(*resolved_output_profile(app_, std::nullopt), kodi_first_profile());

  // A hand-edited id that names no profile reads back as plex-first.
  auto store = app_.try_state<settings::SettingsStore>();
  // Written through the store directly, since the command refuses an id that names no profile.
  ASSERT_TRUE(store->modify([](settings::Settings& s) { s.app_default_profile_id = "bogus"; }));
  EXPECT_EQ(call("get_app_default_profile_id"), "plex-first");
  EXPECT_EQ(*resolved_output_profile(app_, std::nullopt), plex_first_profile());

  HeadlessApp no_store;
  EXPECT_EQ(call_on(no_store, "get_app_default_profile_id", json::Value::object()),
            std::string("error: ") + std::string(settings::kSettingsUnavailable));
}

TEST_F(ProfileCommands, UnknownIdsFailToResolveButFallBackFromSettings) {
  // An empty id is an id that names no profile, unlike std::nullopt, which asks for the stored
  // default.
  auto empty = resolved_output_profile(app_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "unknown output profile: ");
  auto cased = resolved_output_profile(app_, "Plex-first");
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().message(), "unknown output profile: Plex-first");
  EXPECT_EQ(*resolved_output_profile(app_, "custom"), default_custom_profile());

  call("set_output_profile_path_override",
       override_args("plex-first", std::string(kFilms), std::string(kSeries)));
  const settings::Settings s = stored();
  // An unknown id falls back on plain plex-first even though an override for it is stored; the
  // lines with no id and with the exact id do get the override.
  EXPECT_EQ(profile_from_settings(s, "Plex-first"), plex_first_profile());
  EXPECT_EQ(profile_from_settings(s, ""), plex_first_profile());
  EXPECT_EQ(profile_from_settings(s, std::nullopt).naming.movie_video, kFilms);
  EXPECT_EQ(profile_from_settings(s, "plex-first").naming.movie_video, kFilms);
  EXPECT_EQ(profile_from_settings(s, "custom"), default_custom_profile());

  HeadlessApp no_store;
  auto unavailable = resolved_output_profile(no_store, "plex-first");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), settings::kSettingsUnavailable);
}

}  // namespace
}  // namespace quillery::profiles
