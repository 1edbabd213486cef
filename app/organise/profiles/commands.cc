/*
 * Serves the page's commands for listing, choosing and editing output profiles, and resolves the
 * profile in effect for other code. Built-ins come fresh from built_in.cc and get the user's
 * stored path override on top, while the custom profile is stored whole and falls back to its
 * default when absent. Handlers check the arguments first, then change the settings through the
 * store's modify(), and reply with the resulting value or an error message. Overrides and the
 * default id are stored under canonical id texts, which lookups match exactly.
 */
#include "app/organise/profiles/commands.h"

#include <string>

#include "app/core/commands/state.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/profiles/overrides.h"
#include "app/core/settings/settings_store.h"
#include "base/text/text.h"
#include "plugin-api/templates/templates.h"

namespace quillery::profiles {
namespace {

using commands::AppHandle;
using commands::Args;
using commands::Command;
using commands::Mode;
using commands::Reply;
using plugin_api::profile::ProfileId;
using plugin_api::profile::TemplateKind;
using settings::Settings;

// The id is appended as it was sent, spaces included, so the message shows what the caller really
// passed.
constexpr std::string_view kUnknownProfile = "unknown output profile: ";

Profile custom_or_default(const Settings& s) {
  if (s.custom_profile) return *s.custom_profile;
  return default_custom_profile();
}

// The key must be a canonical id such as "kodi-first"; it is matched exactly, and no entry means
// no override. The result is a copy, so it does not depend on the settings staying alive.
std::optional<NamingTemplateSpec> stored_override(const Settings& s, std::string_view key) {
  auto it = s.output_profile_path_overrides.find(std::string(key));
  if (it == s.output_profile_path_overrides.end()) return std::nullopt;
  return it->second;
}

// A built-in profile with the override stored under its canonical id.
Profile with_override(const Settings& s, Profile built_in) {
  // The id is taken out first because built_in is moved from in the call below, whose arguments
  // are evaluated in no fixed order.
  const std::string_view id = plugin_api::profile::to_string(built_in.id);
  return apply_path_override(std::move(built_in), stored_override(s, id));
}

Reply reply_of(const Profile& profile) { return Reply::value(to_json(profile)); }

Reply reply_error(const Error& error) { return Reply::message(error.message()); }

// The shared store, or the reply that says it is missing.
Result<std::shared_ptr<settings::SettingsStore>> store_of(const AppHandle& app) {
  return commands::require_settings_store(app);
}

Result<Settings> read_settings(const AppHandle& app) {
  ASSIGN_OR_RETURN(auto store, store_of(app));
  return settings::load_settings(store->app_data_dir());
}

// The built-in profile for an id the page sent: trimmed, then exact; "custom"
// is refused with `custom_message` when given.
Result<Profile> built_in_for(const std::string& sent,
                             std::optional<std::string_view> custom_message) {
  // The lookup uses the trimmed text but the error quotes the original, so " kodi-first " is found
  // while " nope " is reported with its spaces.
  const std::string_view trimmed = text::trim(sent);
  // Without this check "custom" would be found by profile_by_id as the default custom profile, and
  // an override would be stored under an id for which none is applied.
  if (custom_message && trimmed == "custom") return make_error(std::string(*custom_message));
  auto found = profile_by_id(trimmed);
  if (!found) return make_error(std::string(kUnknownProfile) + sent);
  return *std::move(found);
}

Reply list_output_profiles(AppHandle& app, const Args&) {
  Settings s;
  // A failed read is not reported here: s keeps its default-constructed state, so the page still
  // gets a list. The other commands that read settings reply with the error.
  if (auto loaded = read_settings(app)) s = *std::move(loaded);
  json::OrderedValue out = json::OrderedValue::array();
  // Moving out of the loop variable is fine, as the vector is a temporary that belongs to this
  // loop alone.
  for (Profile& p : built_in_profiles()) out.push_back(to_json(with_override(s, std::move(p))));
  out.push_back(to_json(custom_or_default(s)));
  return Reply::value(std::move(out));
}

Reply get_app_default_profile_id(AppHandle& app, const Args&) {
  auto s = read_settings(app);
  if (!s) return reply_error(s.error());
  const std::optional<std::string_view> stored =
      s->app_default_profile_id ? std::optional<std::string_view>(*s->app_default_profile_id)
                                : std::nullopt;
  // The reply is the id of the profile that results, not the stored text, so a stored id that
  // names no profile is answered with "plex-first".
  const Profile p = profile_from_settings(*s, stored);
  return Reply::value(std::string(plugin_api::profile::to_string(p.id)));
}

Reply set_app_default_profile_id(AppHandle& app, const Args& args) {
  auto sent = args.required<std::string>("profileId");
  if (!sent) return reply_error(sent.error());
  // "custom" is accepted as a default, unlike in the override commands, because profile_by_id
  // knows it.
  auto found = profile_by_id(text::trim(*sent));
  if (!found) return Reply::message(std::string(kUnknownProfile) + *sent);
  // The canonical text is stored instead of the sent one, so " emby-first " is saved as
  // "emby-first" and later exact lookups find it.
  const std::string canonical(plugin_api::profile::to_string(found->id));
  auto store = store_of(app);
  if (!store) return reply_error(store.error());
  Status saved = (*store)->modify([&](Settings& s) { s.app_default_profile_id = canonical; });
  if (!saved) return reply_error(saved.error());
  return Reply::value(canonical);
}

Reply get_custom_output_profile(AppHandle& app, const Args&) {
  auto s = read_settings(app);
  if (!s) return reply_error(s.error());
  return reply_of(custom_or_default(*s));
}

Reply set_custom_output_profile(AppHandle& app, const Args& args) {
  auto received = args.required<Profile>("profile");
  if (!received) return reply_error(received.error());
  Profile profile = *std::move(received);
  // The id and display name are overwritten whatever the page sent, so a profile copied from a
  // built-in cannot be stored under that built-in's id. This comes before validation, which
  // therefore sees the profile as it will be saved.
  profile.id = ProfileId::Custom;
  profile.display_name = std::string(plugin_api::profile::display_name(ProfileId::Custom));
  Status valid = validate_custom_profile(profile);
  if (!valid) return reply_error(valid.error());
  auto store = store_of(app);
  if (!store) return reply_error(store.error());
  Status saved = (*store)->modify([&](Settings& s) { s.custom_profile = profile; });
  if (!saved) return reply_error(saved.error());
  return reply_of(profile);
}

Reply reset_custom_output_profile(AppHandle& app, const Args&) {
  const Profile fresh = default_custom_profile();
  auto store = store_of(app);
  if (!store) return reply_error(store.error());
  // Clearing the stored value is enough, since custom_or_default then falls back to the same
  // default that is returned below.
  Status saved = (*store)->modify([](Settings& s) { s.custom_profile.reset(); });
  if (!saved) return reply_error(saved.error());
  return reply_of(fresh);
}

Reply set_output_profile_path_override(AppHandle& app, const Args& args) {
  // All three arguments are required, and the first failing check decides the reply. The store is
  // touched only after the id and both templates have passed.
  auto sent = args.required<std::string>("profileId");
  if (!sent) return reply_error(sent.error());
  auto movie = args.required<std::string>("movieVideo");
  if (!movie) return reply_error(movie.error());
  auto episode = args.required<std::string>("tvEpisodeVideo");
  if (!episode) return reply_error(episode.error());

  auto built_in = built_in_for(*sent, "custom profile uses set_custom_output_profile");
  if (!built_in) return reply_error(built_in.error());
  if (auto valid = plugin_api::profile::validate_template(*movie, TemplateKind::Movie); !valid) {
    return Reply::message("invalid movie path template: " + valid.error().message());
  }
  if (auto valid = plugin_api::profile::validate_template(*episode, TemplateKind::TvEpisode);
      !valid) {
    return Reply::message("invalid TV episode path template: " + valid.error().message());
  }
  NamingTemplateSpec spec;
  spec.movie_video = *movie;
  spec.tv_episode_video = *episode;
  // The page sends only the two video templates, so the remaining part of the spec is taken from
  // the built-in.
  spec.plugin_kind_overrides = built_in->naming.plugin_kind_overrides;

  auto store = store_of(app);
  if (!store) return reply_error(store.error());
  // The key is made before built_in is moved into the reply below.
  const std::string key(plugin_api::profile::to_string(built_in->id));
  Status saved = (*store)->modify(
      [&](Settings& s) { s.output_profile_path_overrides.insert_or_assign(key, spec); });
  if (!saved) return reply_error(saved.error());
  return reply_of(apply_path_override(*std::move(built_in), spec));
}

Reply reset_output_profile_path_override(AppHandle& app, const Args& args) {
  auto sent = args.required<std::string>("profileId");
  if (!sent) return reply_error(sent.error());
  auto built_in = built_in_for(*sent, "custom profile uses reset_custom_output_profile");
  if (!built_in) return reply_error(built_in.error());
  auto store = store_of(app);
  if (!store) return reply_error(store.error());
  const std::string key(plugin_api::profile::to_string(built_in->id));
  // Erasing a key that is not there does nothing, so resetting a profile without an override
  // succeeds as well.
  Status saved = (*store)->modify([&](Settings& s) { s.output_profile_path_overrides.erase(key); });
  if (!saved) return reply_error(saved.error());
  return reply_of(*built_in);
}

}  // namespace

Profile profile_from_settings(const Settings& settings, std::optional<std::string_view> id) {
  // Custom has to be handled before profile_by_id, which would return the default instead of the
  // user's stored profile. The id is compared as given, without trimming.
  if (id && *id == "custom") return custom_or_default(settings);
  if (id) {
    auto found = profile_by_id(*id);
    // An id that names no profile gets plain plex-first: an override is only
    // ever applied under a canonical built-in id.
    if (!found) return plex_first_profile();
    return with_override(settings, *std::move(found));
  }
  // With no id at all, plex-first does get its stored override, unlike the fallback for an unknown
  // id above.
  return with_override(settings, plex_first_profile());
}

// Stricter than profile_from_settings about an id the caller names: an unknown one is an error. A
// stored default that names no profile still falls back to plex-first, so an outdated setting does
// not make the call fail.
Result<Profile> resolved_output_profile(AppHandle& app, std::optional<std::string_view> id) {
  ASSIGN_OR_RETURN(Settings s, read_settings(app));
  if (!id) {
    // This view points into s, which lives until the function returns.
    const std::optional<std::string_view> stored =
        s.app_default_profile_id ? std::optional<std::string_view>(*s.app_default_profile_id)
                                 : std::nullopt;
    return profile_from_settings(s, stored);
  }
  if (*id == "custom") return custom_or_default(s);
  auto found = profile_by_id(*id);
  if (!found) return make_error(std::string(kUnknownProfile) + std::string(*id));
  return with_override(s, *std::move(found));
}

void register_profile_commands(commands::Registry& registry) {
  const std::pair<const char*, Reply (*)(AppHandle&, const Args&)> rows[] = {
      {"list_output_profiles", &list_output_profiles},
      {"get_app_default_profile_id", &get_app_default_profile_id},
      {"set_app_default_profile_id", &set_app_default_profile_id},
      {"get_custom_output_profile", &get_custom_output_profile},
      {"set_custom_output_profile", &set_custom_output_profile},
      {"reset_custom_output_profile", &reset_custom_output_profile},
      {"set_output_profile_path_override", &set_output_profile_path_override},
      {"reset_output_profile_path_override", &reset_output_profile_path_override},
  };
  // Every command runs in Sync mode. The names are string literals, so they stay valid after the
  // local table is gone.
  for (const auto& [name, run] : rows) {
    registry.add(Command{.name = name, .mode = Mode::Sync, .run = run});
  }
}

}  // namespace quillery::profiles
