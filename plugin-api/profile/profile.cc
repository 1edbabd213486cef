/*
 * Converts output profiles between parsed JSON and typed records, and maps their enumerations to
 * and from text. The same name tables serve both directions: readers search them by text, writers
 * index them by enumeration value. A Profile is read from the outside in, with each nested record
 * handled by its own read_into overload, whose Status the reader lambdas hand back to the
 * enclosing reader. The to_json overloads walk the same tree and build ordered output. Record
 * readers are function-local statics, built on first use and then shared, so no set-up call is
 * needed.
 */
#include "plugin-api/profile/profile.h"

#include <array>

namespace quillery::plugin_api::profile {
namespace {

// Row order must follow the declaration order of ProfileId, because name_of uses the numeric value
// as the row index: KodiFirst is 2 and row 2 holds "kodi-first". A new enumerator needs its row at
// the same position here, in kProfileDisplayNames and in kAllProfileIds.
constexpr std::array<std::pair<std::string_view, ProfileId>, 5> kProfileIds{{
    {"plex-first", ProfileId::PlexFirst},
    {"jellyfin-first", ProfileId::JellyfinFirst},
    {"kodi-first", ProfileId::KodiFirst},
    {"emby-first", ProfileId::EmbyFirst},
    {"custom", ProfileId::Custom},
}};
// Position alone ties a name to its id here, since there is no enumeration value beside it: index
// 3 is EmbyFirst.
constexpr std::array<std::string_view, 5> kProfileDisplayNames{
    "Plex-first", "Jellyfin-first", "Kodi-first", "Emby-first", "Custom"};

// The size must be kept equal to the number of rows. With one row too few the array still
// compiles, and the last element becomes an empty name paired with value 0, which is Title. Row
// order also shows up in error messages, where the accepted texts are listed from this table.
constexpr std::array<std::pair<std::string_view, NfoField>, 15> kNfoFields{{
    {"title", NfoField::Title},
    {"year", NfoField::Year},
    {"premiered", NfoField::Premiered},
    {"runtime", NfoField::Runtime},
    {"plot", NfoField::Plot},
    {"mpaa", NfoField::Mpaa},
    {"director", NfoField::Director},
    {"studio", NfoField::Studio},
    {"actors", NfoField::Actors},
    {"tags", NfoField::Tags},
    {"season", NfoField::Season},
    {"episode", NfoField::Episode},
    {"show_title", NfoField::ShowTitle},
    {"tmdb_id", NfoField::TmdbId},
    {"imdb_id", NfoField::ImdbId},
}};

constexpr std::array<std::pair<std::string_view, ArtworkKind>, 5> kArtworkKinds{{
    {"poster", ArtworkKind::Poster},
    {"fanart", ArtworkKind::Fanart},
    {"clearlogo", ArtworkKind::Clearlogo},
    {"banner", ArtworkKind::Banner},
    {"thumb", ArtworkKind::Thumb},
}};
// Same order as kArtworkKinds, but for messages only: lookup searches the lower-case table, so
// these capitalised forms are not accepted as input.
constexpr std::array<std::string_view, 5> kArtworkDisplayNames{"Poster", "Fanart", "Clearlogo",
                                                               "Banner", "Thumb"};

// These three arrays back the spans handed out by the all_* functions, so they need static
// storage.
constexpr std::array<ProfileId, 5> kAllProfileIds{ProfileId::PlexFirst, ProfileId::JellyfinFirst,
                                                  ProfileId::KodiFirst, ProfileId::EmbyFirst,
                                                  ProfileId::Custom};
constexpr std::array<NfoField, 15> kAllNfoFields{
    NfoField::Title,  NfoField::Year,     NfoField::Premiered, NfoField::Runtime, NfoField::Plot,
    NfoField::Mpaa,   NfoField::Director, NfoField::Studio,    NfoField::Actors,  NfoField::Tags,
    NfoField::Season, NfoField::Episode,  NfoField::ShowTitle, NfoField::TmdbId,  NfoField::ImdbId};
constexpr std::array<ArtworkKind, 5> kAllArtworkKinds{ArtworkKind::Poster, ArtworkKind::Fanart,
                                                      ArtworkKind::Clearlogo, ArtworkKind::Banner,
                                                      ArtworkKind::Thumb};

// Linear search with an exact, case-sensitive comparison: "poster" finds ArtworkKind::Poster,
// "Poster" gives nullopt. It does not depend on row order, unlike name_of.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<std::string_view, E>, N>& table,
                        std::string_view text) {
  for (const auto& [name, value] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// Precondition: value is a declared enumerator, since the index is not range-checked. The returned
// view points at a string literal and stays valid for the life of the program.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::pair<std::string_view, E>, N>& table, E value) {
  return table[static_cast<std::size_t>(value)].first;
}

template <typename E, std::size_t N>
std::vector<std::string_view> names(const std::array<std::pair<std::string_view, E>, N>& table) {
  std::vector<std::string_view> out;
  for (const auto& entry : table) out.push_back(entry.first);
  return out;
}

// Reads a JSON array of enumeration strings into an ordered set.
template <typename E, std::size_t N>
Status read_enum_set(const json::Value& v, std::set<E>& out,
                     const std::array<std::pair<std::string_view, E>, N>& table,
                     std::string_view expecting) {
  // A bare string is not taken as a one-element list: "title" fails with an invalid type error
  // that expects a sequence.
  if (!v.is_array()) return make_error(json::error_at(v, json::invalid_type(v, "a sequence")));
  // Elements are collected in a local set so that a failure part way leaves out as it was. For
  // ["title", "rating"], Title is inserted, "rating" then returns the error, and the caller's set
  // is unchanged.
  std::set<E> result;
  for (const auto& element : v) {
    E value{};
    RETURN_IF_ERROR(json::read_variant<E>(element, value, std::span(table), expecting));
    // Insertion removes repeats and sorts by enumeration value: ["year", "title", "title"] becomes
    // {Title, Year}.
    result.insert(value);
  }
  out = std::move(result);
  return {};
}

template <typename E>
json::OrderedValue set_to_json(const std::set<E>& set) {
  // Starting from array() makes an empty set come out as [], which read_enum_set accepts; it would
  // refuse null.
  json::OrderedValue out = json::OrderedValue::array();
  // The set iterates by enumeration value, so the input order is not kept: {Thumb, Poster} is
  // written as ["poster", "thumb"].
  for (E value : set) out.push_back(std::string(to_string(value)));
  return out;
}

json::OrderedValue map_to_json(const ArtworkMap& map) {
  // An empty map must come out as {}, because the ArtworkMap reader refuses anything but an
  // object.
  json::OrderedValue out = json::OrderedValue::object();
  for (const auto& [kind, path] : map) out[std::string(to_string(kind))] = path;
  return out;
}

json::OrderedValue optional_to_json(const std::optional<std::string>& value) {
  // A missing value becomes an explicit null, so the key is still written; the optional fields
  // read null back as nullopt. Both branches are wrapped in OrderedValue to give the conditional a
  // single type.
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

}  // namespace

std::string_view to_string(ProfileId id) { return name_of(kProfileIds, id); }
std::optional<ProfileId> profile_id_from_string(std::string_view text) {
  return lookup(kProfileIds, text);
}
std::string_view display_name(ProfileId id) {
  return kProfileDisplayNames[static_cast<std::size_t>(id)];
}

std::string_view to_string(NfoField field) { return name_of(kNfoFields, field); }
std::optional<NfoField> nfo_field_from_string(std::string_view text) {
  return lookup(kNfoFields, text);
}

std::string_view to_string(ArtworkKind kind) { return name_of(kArtworkKinds, kind); }
std::optional<ArtworkKind> artwork_kind_from_string(std::string_view text) {
  return lookup(kArtworkKinds, text);
}
std::string_view display_name(ArtworkKind kind) {
  return kArtworkDisplayNames[static_cast<std::size_t>(kind)];
}

// The spans refer to the static arrays above without copying, so callers may keep them.
std::span<const ProfileId> all_profile_ids() { return kAllProfileIds; }
std::span<const NfoField> all_nfo_fields() { return kAllNfoFields; }
std::span<const ArtworkKind> all_artwork_kinds() { return kAllArtworkKinds; }

// ---------------------------------------------------------------------------
// Reading.

Status read_into(const json::Value& v, ProfileId& out) {
  // Passing the whole table lets an unknown text be answered with the list of accepted ones.
  // Display names are not among them: "Plex-first" is refused, "plex-first" is read.
  return json::read_variant<ProfileId>(v, out, std::span(kProfileIds), "enum ProfileId");
}

Status read_into(const json::Value& v, NfoField& out) {
  return json::read_variant<NfoField>(v, out, std::span(kNfoFields), "enum NfoField");
}

Status read_into(const json::Value& v, ArtworkKind& out) {
  return json::read_variant<ArtworkKind>(v, out, std::span(kArtworkKinds), "enum ArtworkKind");
}

Status read_into(const json::Value& v, NfoFieldList& out) {
  // NfoFieldList and ArtworkKindList are plain std::set aliases, so overload resolution tells
  // these two readers apart by the element type alone.
  return read_enum_set(v, out, kNfoFields, "enum NfoField");
}

Status read_into(const json::Value& v, ArtworkKindList& out) {
  return read_enum_set(v, out, kArtworkKinds, "enum ArtworkKind");
}

Status read_into(const json::Value& v, ArtworkMap& out) {
  if (!v.is_object()) return make_error(json::error_at(v, json::invalid_type(v, "a map")));
  // Built on the first call and reused after that. It is needed only for the error below, which
  // takes a list of names and not the pair table.
  static const std::vector<std::string_view> kNames = names(kArtworkKinds);
  ArtworkMap result;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::optional<ArtworkKind> kind = artwork_kind_from_string(it.key());
    // The faulty part is the key, so the error is placed at the enclosing map and not at the path
    // stored under the key.
    if (!kind) return make_error(json::error_at(v, json::unknown_variant(it.key(), kNames)));
    std::string path;
    RETURN_IF_ERROR(json::read_into(it.value(), path));
    result[*kind] = std::move(path);
  }
  // Replaces the whole map, only after each key and path has been read. Earlier entries in out are
  // not merged, and on an error they stay as they were.
  out = std::move(result);
  return {};
}

Status read_into(const json::Value& v, NamingTemplateSpec& out) {
  // The immediately invoked lambda lets the reader be configured and then held as const.
  // Initialisation of a local static is thread-safe and happens once.
  static const auto reader = [] {
    json::RecordReader<NamingTemplateSpec> r("NamingTemplateSpec");
    // These fields are required, so a spec without overrides must still carry
    // "plugin_kind_overrides": {}. Leaving the key out is a missing field error.
    r.field("movie_video", &NamingTemplateSpec::movie_video)
        .field("tv_episode_video", &NamingTemplateSpec::tv_episode_video)
        .field("plugin_kind_overrides", &NamingTemplateSpec::plugin_kind_overrides);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, SidecarTemplateSpec& out) {
  static const auto reader = [] {
    using S = SidecarTemplateSpec;
    // Makes one reader per ArtworkMap member from a pointer to member. The inner lambda must
    // capture member by value, because it is stored in the static reader long after the call to
    // map_field has returned.
    auto map_field = [](ArtworkMap S::*member) {
      return [member](const json::Value& value, S& spec) -> Status {
        return read_into(value, spec.*member);
      };
    };
    json::RecordReader<S> r("SidecarTemplateSpec");
    // For the two Optional templates, an absent key and null both give nullopt. The four artwork
    // maps are Required and refuse null, so a level without artwork has to be written as {}.
    r.field("movie_nfo", &S::movie_nfo)
        .field("tv_episode_nfo", &S::tv_episode_nfo)
        .field("tv_show_nfo", &S::tv_show_nfo, json::Presence::Optional)
        .field("season_nfo", &S::season_nfo, json::Presence::Optional)
        .custom("movie_artwork", json::Presence::Required, map_field(&S::movie_artwork))
        .custom("show_artwork", json::Presence::Required, map_field(&S::show_artwork))
        .custom("season_artwork", json::Presence::Required, map_field(&S::season_artwork))
        .custom("episode_artwork", json::Presence::Required, map_field(&S::episode_artwork));
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, NfoFieldSet& out) {
  static const auto reader = [] {
    json::RecordReader<NfoFieldSet> r("NfoFieldSet");
    // The set needs a custom step to reach the enumeration reader above; the two flags are plain
    // booleans, and a string such as "true" is refused for them.
    r.custom("included", json::Presence::Required,
             [](const json::Value& value, NfoFieldSet& set) -> Status {
               return read_into(value, set.included);
             })
        .field("emit_season_nfo", &NfoFieldSet::emit_season_nfo)
        .field("emit_show_nfo", &NfoFieldSet::emit_show_nfo);
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, ArtworkSet& out) {
  static const auto reader = [] {
    // Same scheme as map_field in the sidecar reader, here for sets: the member pointer is
    // captured by value so that the stored lambda stays valid.
    auto set_field = [](ArtworkKindList ArtworkSet::*member) {
      return [member](const json::Value& value, ArtworkSet& set) -> Status {
        return read_into(value, set.*member);
      };
    };
    json::RecordReader<ArtworkSet> r("ArtworkSet");
    // Each level must be present, even when it writes no artwork; the empty form is [].
    r.custom("item", json::Presence::Required, set_field(&ArtworkSet::item))
        .custom("show", json::Presence::Required, set_field(&ArtworkSet::show))
        .custom("season", json::Presence::Required, set_field(&ArtworkSet::season))
        .custom("episode", json::Presence::Required, set_field(&ArtworkSet::episode));
    return r;
  }();
  return reader.read(v, out);
}

Status read_into(const json::Value& v, Profile& out) {
  static const auto reader = [] {
    json::RecordReader<Profile> r("Profile");
    // Registration order decides which missing key is reported: with both "display_name" and
    // "artwork" absent, the error names "display_name". Each nested lambda calls the overload for
    // its member's type and returns that Status unchanged, so an inner message reaches the caller
    // as it is.
    r.custom("id", json::Presence::Required,
             [](const json::Value& value, Profile& p) -> Status { return read_into(value, p.id); })
        .field("display_name", &Profile::display_name)
        .custom("naming", json::Presence::Required,
                [](const json::Value& value, Profile& p) -> Status {
                  return read_into(value, p.naming);
                })
        .custom("sidecars", json::Presence::Required,
                [](const json::Value& value, Profile& p) -> Status {
                  return read_into(value, p.sidecars);
                })
        .custom(
            "nfo", json::Presence::Required,
            [](const json::Value& value, Profile& p) -> Status { return read_into(value, p.nfo); })
        .custom("artwork", json::Presence::Required,
                [](const json::Value& value, Profile& p) -> Status {
                  return read_into(value, p.artwork);
                });
    return r;
  }();
  return reader.read(v, out);
}

// ---------------------------------------------------------------------------
// Writing.

json::OrderedValue to_json(const NamingTemplateSpec& spec) {
  // OrderedValue keeps insertion order, so the order of the assignments below is the order of keys
  // in the output. The other writers rely on this too.
  json::OrderedValue out = json::OrderedValue::object();
  out["movie_video"] = spec.movie_video;
  out["tv_episode_video"] = spec.tv_episode_video;
  json::OrderedValue overrides = json::OrderedValue::object();
  // The map sorts by key text, so overrides read as "zeta", "alpha" are written as "alpha",
  // "zeta".
  for (const auto& [kind_id, path] : spec.plugin_kind_overrides) overrides[kind_id] = path;
  out["plugin_kind_overrides"] = std::move(overrides);
  return out;
}

json::OrderedValue to_json(const SidecarTemplateSpec& spec) {
  json::OrderedValue out = json::OrderedValue::object();
  out["movie_nfo"] = spec.movie_nfo;
  out["tv_episode_nfo"] = spec.tv_episode_nfo;
  // Written as null when unset instead of being left out, which keeps the set of keys the same for
  // every spec.
  out["tv_show_nfo"] = optional_to_json(spec.tv_show_nfo);
  out["season_nfo"] = optional_to_json(spec.season_nfo);
  out["movie_artwork"] = map_to_json(spec.movie_artwork);
  out["show_artwork"] = map_to_json(spec.show_artwork);
  out["season_artwork"] = map_to_json(spec.season_artwork);
  out["episode_artwork"] = map_to_json(spec.episode_artwork);
  return out;
}

json::OrderedValue to_json(const NfoFieldSet& set) {
  json::OrderedValue out = json::OrderedValue::object();
  out["included"] = set_to_json(set.included);
  out["emit_season_nfo"] = set.emit_season_nfo;
  out["emit_show_nfo"] = set.emit_show_nfo;
  return out;
}

json::OrderedValue to_json(const ArtworkSet& set) {
  json::OrderedValue out = json::OrderedValue::object();
  out["item"] = set_to_json(set.item);
  out["show"] = set_to_json(set.show);
  out["season"] = set_to_json(set.season);
  out["episode"] = set_to_json(set.episode);
  return out;
}

json::OrderedValue to_json(const Profile& profile) {
  json::OrderedValue out = json::OrderedValue::object();
  // The id is written as its JSON text, not as a number, so that the ProfileId reader can take it
  // back.
  out["id"] = std::string(to_string(profile.id));
  out["display_name"] = profile.display_name;
  // Each nested record goes through its own to_json overload. The keys written here have to match
  // those registered in the Profile reader, or the output could not be read back.
  out["naming"] = to_json(profile.naming);
  out["sidecars"] = to_json(profile.sidecars);
  out["nfo"] = to_json(profile.nfo);
  out["artwork"] = to_json(profile.artwork);
  return out;
}

}  // namespace quillery::plugin_api::profile
