/*
 * Gives sidecar kinds and write policies their texts, sorts the kinds into NFO, poster and fanart
 * groups, and converts SidecarPlan records to and from JSON. The name tables are indexed by
 * enumeration value when writing and searched by text when reading. A plan is read by a static
 * reader that passes its kind and policy on to their own read_into overloads.
 */
#include "plugin-api/profile/sidecar.h"

#include <array>
#include <utility>

namespace quillery::plugin_api::naming {
namespace {

// Row order must match the numeric values of SidecarKind, because to_string uses the value as an
// index. The display name array below depends on the same order.
constexpr std::array<std::pair<std::string_view, SidecarKind>, 10> kSidecarKinds{{
    {"movie_nfo", SidecarKind::MovieNfo},
    {"tv_show_nfo", SidecarKind::TvShowNfo},
    {"tv_episode_nfo", SidecarKind::TvEpisodeNfo},
    {"poster", SidecarKind::Poster},
    {"fanart", SidecarKind::Fanart},
    {"show_poster", SidecarKind::ShowPoster},
    {"show_fanart", SidecarKind::ShowFanart},
    {"season_nfo", SidecarKind::SeasonNfo},
    {"season_poster", SidecarKind::SeasonPoster},
    {"season_fanart", SidecarKind::SeasonFanart},
}};
constexpr std::array<std::string_view, 10> kSidecarDisplayNames{
    "MovieNfo",   "TvShowNfo",  "TvEpisodeNfo", "Poster",       "Fanart",
    "ShowPoster", "ShowFanart", "SeasonNfo",    "SeasonPoster", "SeasonFanart"};
constexpr std::array<SidecarKind, 10> kAllSidecarKinds{
    SidecarKind::MovieNfo,    SidecarKind::TvShowNfo, SidecarKind::TvEpisodeNfo,
    SidecarKind::Poster,      SidecarKind::Fanart,    SidecarKind::ShowPoster,
    SidecarKind::ShowFanart,  SidecarKind::SeasonNfo, SidecarKind::SeasonPoster,
    SidecarKind::SeasonFanart};

constexpr std::array<std::pair<std::string_view, WritePolicy>, 2> kWritePolicies{{
    {"create_new", WritePolicy::CreateNew},
    {"skip_if_exists", WritePolicy::SkipIfExists},
}};

}  // namespace

std::string_view to_string(SidecarKind kind) {
  // Precondition: kind is a declared enumerator, as the index is not range-checked.
  return kSidecarKinds[static_cast<std::size_t>(kind)].first;
}

std::optional<SidecarKind> sidecar_kind_from_string(std::string_view text) {
  // The comparison is exact, so the display form "MovieNfo" gives nullopt while "movie_nfo" is
  // found.
  for (const auto& [name, kind] : kSidecarKinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

std::string_view display_name(SidecarKind kind) {
  return kSidecarDisplayNames[static_cast<std::size_t>(kind)];
}

std::span<const SidecarKind> all_sidecar_kinds() { return kAllSidecarKinds; }

// Lists the same four kinds as nfo_root_element. A kind not named in the switch counts as not an
// NFO, so a new NFO kind has to be added in both places.
bool is_nfo(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::MovieNfo:
    case SidecarKind::TvShowNfo:
    case SidecarKind::TvEpisodeNfo:
    case SidecarKind::SeasonNfo:
      return true;
    default:
      return false;
  }
}

// Covers the item, show and season posters; is_fanart does the same for fanart. With the four NFO
// kinds that makes 4 + 3 + 3 = 10, so each kind in the table belongs to exactly one group.
bool is_poster(SidecarKind kind) {
  return kind == SidecarKind::Poster || kind == SidecarKind::ShowPoster ||
         kind == SidecarKind::SeasonPoster;
}

bool is_fanart(SidecarKind kind) {
  return kind == SidecarKind::Fanart || kind == SidecarKind::ShowFanart ||
         kind == SidecarKind::SeasonFanart;
}

bool is_image(SidecarKind kind) { return is_poster(kind) || is_fanart(kind); }

std::string_view nfo_root_element(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::MovieNfo:
      return "movie";
    case SidecarKind::TvShowNfo:
      return "tvshow";
    case SidecarKind::TvEpisodeNfo:
      return "episodedetails";
    case SidecarKind::SeasonNfo:
      return "season";
    default:
      // Image kinds have no XML root, so they get an empty view. Callers can test is_nfo first or
      // check for empty.
      return {};
  }
}

std::string_view to_string(WritePolicy policy) {
  return kWritePolicies[static_cast<std::size_t>(policy)].first;
}

std::optional<WritePolicy> write_policy_from_string(std::string_view text) {
  for (const auto& [name, policy] : kWritePolicies) {
    if (name == text) return policy;
  }
  return std::nullopt;
}

Status read_into(const json::Value& v, SidecarKind& out) {
  return json::read_variant<SidecarKind>(v, out, std::span(kSidecarKinds), "enum SidecarKind");
}

Status read_into(const json::Value& v, WritePolicy& out) {
  return json::read_variant<WritePolicy>(v, out, std::span(kWritePolicies), "enum WritePolicy");
}

Status read_into(const json::Value& v, SidecarPlan& out) {
  static const auto reader = [] {
    json::RecordReader<SidecarPlan> r("SidecarPlan");
    // None of the three keys may be left out. An unknown kind or policy text comes back as the
    // error of the nested reader.
    r.field("path", &SidecarPlan::path)
        .custom("kind", json::Presence::Required,
                [](const json::Value& value, SidecarPlan& plan) -> Status {
                  return read_into(value, plan.kind);
                })
        .custom("write_policy", json::Presence::Required,
                [](const json::Value& value, SidecarPlan& plan) -> Status {
                  return read_into(value, plan.write_policy);
                });
    return r;
  }();
  return reader.read(v, out);
}

// The view is copied into a std::string, so the JSON value owns its text.
json::OrderedValue to_json(SidecarKind kind) { return std::string(to_string(kind)); }
json::OrderedValue to_json(WritePolicy policy) { return std::string(to_string(policy)); }

json::OrderedValue to_json(const SidecarPlan& plan) {
  json::OrderedValue out = json::OrderedValue::object();
  out["path"] = plan.path;
  out["kind"] = std::string(to_string(plan.kind));
  out["write_policy"] = std::string(to_string(plan.write_policy));
  return out;
}

json::OrderedValue to_json(const std::vector<SidecarPlan>& plans) {
  // Plans keep their order in the vector, and an empty vector gives [] and not null.
  json::OrderedValue out = json::OrderedValue::array();
  for (const SidecarPlan& plan : plans) out.push_back(to_json(plan));
  return out;
}

}  // namespace quillery::plugin_api::naming
