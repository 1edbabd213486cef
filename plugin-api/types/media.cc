/*
 * Converts media kinds, detected queries and id lookup requests to and from JSON, and provides
 * their text forms. A reader first settles which variant it has, from a bare name, a single map
 * key or the "kind" member, and then lets a record reader handle that variant's members. Those
 * record readers are built on first use and kept as function-local statics. The variants with
 * members are read into a temporary and moved to the output only on success. Writers fill ordered
 * objects, so the order of assignment is the order of keys in the output.
 */
#include "plugin-api/types/media.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quillery::plugin_api {
namespace {

// Used for the list of expected names in error messages, in this order. The readers compare
// against their own literals, so a new variant has to be added in both places.
constexpr std::array<std::string_view, 3> kMediaKindNames = {"movie", "tv_episode", "custom"};
// A television query is tagged "tv" here, whereas the media kind is called "tv_episode"; the two
// sets of names are not interchangeable.
constexpr std::array<std::string_view, 4> kQueryKindNames = {"movie", "tv", "untyped", "custom"};

// Searched by name when reading and indexed by the enumerator's number in to_string, so the rows
// must stay in the numeric order of ExternalIdKind.
constexpr std::array<std::pair<std::string_view, ExternalIdKind>, 3> kExternalIdKinds = {{
    {"imdb", ExternalIdKind::Imdb},
    {"tmdb", ExternalIdKind::Tmdb},
    {"tvdb", ExternalIdKind::Tvdb},
}};

// Receives the inner object of {"custom":{"kind_id":"anime"}} until the read has succeeded and a
// MediaKind can be built from it.
struct CustomKindBody {
  std::string kind_id;
};

// The node is the value that the message is about. Callers pass the offending part where there is
// one, such as the tag, and the whole value otherwise.
Status fail(const json::Value& node, std::string message) {
  return make_error(json::error_at(node, std::move(message)));
}

// The variant readers declare the tag too, already checked by then, so that
// a tag repeated in text is refused like any other repeated key.
template <typename Q>
json::RecordReader<Q> query_variant_reader(std::string name) {
  json::RecordReader<Q> r(std::move(name));
  // Nothing is stored by this callback: the tag's value has already served to choose the reader.
  r.custom("kind", json::Presence::Required, [](const json::Value&, Q&) -> Status { return {}; });
  return r;
}

// Reads into a local first, so a failed read returns early and leaves out with its previous value.
template <typename Q>
Status read_query_variant(const json::RecordReader<Q>& reader, const json::Value& v,
                          DetectedQuery& out) {
  Q body;
  RETURN_IF_ERROR(reader.read(v, body));
  out.value = std::move(body);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// MediaKind

MediaKind MediaKind::from_kind_id(std::string_view kind_id) {
  // The two built-in ids give the built-in kinds; all other text, including an empty string,
  // becomes a custom kind. The match is exact, so "Movie" ends up as custom.
  if (kind_id == "movie") return movie();
  if (kind_id == "tv_episode") return tv_episode();
  return custom(std::string(kind_id));
}

// For a custom kind the returned view points into this object, so it must not outlive the object
// or a change to it. The built-in names are literals and have no such limit.
std::string_view MediaKind::kind_id() const {
  switch (kind_) {
    case Kind::Movie:
      return "movie";
    case Kind::TvEpisode:
      return "tv_episode";
    case Kind::Custom:
      return kind_id_;
  }
  // Reached only if kind_ holds a number outside the enumerators; it gives the function a return
  // value on that path too.
  return "movie";
}

// Uses the variant names, not the JSON names, and passes a custom id through debug_quote, so the
// result is not meant to be read back by read_into.
std::string MediaKind::debug_text() const {
  switch (kind_) {
    case Kind::Movie:
      return "Movie";
    case Kind::TvEpisode:
      return "TvEpisode";
    case Kind::Custom:
      return "Custom { kind_id: " + text::debug_quote(kind_id_) + " }";
  }
  return "Movie";
}

// Accepts a bare string for the built-in kinds or a map with one key for any kind. Both "movie"
// and {"movie":null} give the movie kind, while custom works only as a map, since it needs its id.
Status read_into(const json::Value& v, MediaKind& out) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (name == "movie") {
      out = MediaKind::movie();
      return {};
    }
    if (name == "tv_episode") {
      out = MediaKind::tv_episode();
      return {};
    }
    // The custom variant carries its kind id, so the bare name is not enough.
    if (name == "custom") return fail(v, "invalid type: unit variant, expected struct variant");
    return fail(v, json::unknown_variant(name, kMediaKindNames));
  }
  if (v.is_object()) {
    // Guards the begin() below, which needs an entry to exist. Two keys are refused as well,
    // because either could name the variant.
    if (v.size() != 1) return fail(v, json::invalid_value("map", "map with a single key"));
    const auto entry = v.begin();
    const std::string& name = entry.key();
    const json::Value& body = entry.value();
    if (name == "custom") {
      // The lambda runs once, on the first custom kind read; C++ makes this initialisation of a
      // local static safe between threads.
      static const json::RecordReader<CustomKindBody> reader = [] {
        json::RecordReader<CustomKindBody> r("variant MediaKind::Custom");
        r.field("kind_id", &CustomKindBody::kind_id);
        return r;
      }();
      CustomKindBody custom;
      RETURN_IF_ERROR(reader.read(body, custom));
      out = MediaKind::custom(std::move(custom.kind_id));
      return {};
    }
    if (name == "movie" || name == "tv_episode") {
      // The map form of a unit variant holds null.
      if (!body.is_null()) return fail(body, json::invalid_type(body, "unit variant"));
      out = name == "movie" ? MediaKind::movie() : MediaKind::tv_episode();
      return {};
    }
    return fail(v, json::unknown_variant(name, kMediaKindNames));
  }
  return fail(v, json::invalid_type(v, "string or map"));
}

// Produces forms that read_into accepts: "movie" for a built-in kind,
// {"custom":{"kind_id":"anime"}} for a custom one.
json::OrderedValue to_json(const MediaKind& kind) {
  if (!kind.is_custom()) return json::OrderedValue(std::string(kind.kind_id()));
  json::OrderedValue body = json::OrderedValue::object();
  body["kind_id"] = std::string(kind.kind_id());
  json::OrderedValue out = json::OrderedValue::object();
  out["custom"] = std::move(body);
  return out;
}

// ---------------------------------------------------------------------------
// DetectedQuery

std::string DetectedQuery::label() const {
  // std::visit needs an overload for every alternative, so adding a query variant stops this from
  // compiling until a label is defined for it.
  struct Visitor {
    std::string operator()(const Movie& q) const {
      return fmt::format("{} ({})", q.title, static_cast<unsigned>(q.year));
    }
    std::string operator()(const Tv& q) const {
      // The width of 2 is a minimum: season 1, episode 2 gives S01E02, and episode 100 gives E100.
      // The casts make small integer types print as numbers, not as characters.
      return fmt::format("{} S{:02}E{:02}", q.show, static_cast<unsigned>(q.season),
                         static_cast<unsigned>(q.episode));
    }
    std::string operator()(const Untyped& q) const { return q.query; }
    std::string operator()(const Custom& q) const {
      // Only the presence of "id" is tested, so an empty id still gives an empty label instead of
      // falling back to kind_id.
      const auto id = q.fields.find("id");
      return id != q.fields.end() ? id->second : q.kind_id;
    }
  };
  return std::visit(Visitor{}, value);
}

// The checks run from the outside in: an object, then a tag, then a tag that is a string. Only
// after that is get_ref on the tag valid.
Status read_into(const json::Value& v, DetectedQuery& out) {
  if (!v.is_object()) return fail(v, json::invalid_type(v, "internally tagged enum DetectedQuery"));
  const auto tag = v.find("kind");
  if (tag == v.end()) return fail(v, json::missing_field("kind"));
  if (!tag->is_string()) return fail(*tag, json::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();

  // The variant's members sit beside "kind" in the same object; the record
  // readers skip "kind" as an undeclared key.
  if (name == "movie") {
    // Each branch has its own static reader, so only the variants that actually occur are ever
    // built.
    static const json::RecordReader<DetectedQuery::Movie> reader = [] {
      auto r = query_variant_reader<DetectedQuery::Movie>("variant DetectedQuery::Movie");
      r.field("title", &DetectedQuery::Movie::title).field("year", &DetectedQuery::Movie::year);
      return r;
    }();
    return read_query_variant(reader, v, out);
  }
  if (name == "tv") {
    static const json::RecordReader<DetectedQuery::Tv> reader = [] {
      auto r = query_variant_reader<DetectedQuery::Tv>("variant DetectedQuery::Tv");
      r.field("show", &DetectedQuery::Tv::show)
          .field("season", &DetectedQuery::Tv::season)
          .field("episode", &DetectedQuery::Tv::episode);
      return r;
    }();
    return read_query_variant(reader, v, out);
  }
  if (name == "untyped") {
    static const json::RecordReader<DetectedQuery::Untyped> reader = [] {
      auto r = query_variant_reader<DetectedQuery::Untyped>("variant DetectedQuery::Untyped");
      r.field("query", &DetectedQuery::Untyped::query);
      return r;
    }();
    return read_query_variant(reader, v, out);
  }
  if (name == "custom") {
    static const json::RecordReader<DetectedQuery::Custom> reader = [] {
      auto r = query_variant_reader<DetectedQuery::Custom>("variant DetectedQuery::Custom");
      r.field("kind_id", &DetectedQuery::Custom::kind_id)
          .field("fields", &DetectedQuery::Custom::fields);
      return r;
    }();
    return read_query_variant(reader, v, out);
  }
  // Points at the tag and not at the whole object, since the name is what is wrong.
  return fail(*tag, json::unknown_variant(name, kQueryKindNames));
}

// Puts "kind" first in every variant, next to the members, which is the flat layout that read_into
// expects.
json::OrderedValue to_json(const DetectedQuery& query) {
  struct Visitor {
    json::OrderedValue operator()(const DetectedQuery::Movie& q) const {
      json::OrderedValue o = json::OrderedValue::object();
      o["kind"] = "movie";
      o["title"] = q.title;
      o["year"] = q.year;
      return o;
    }
    json::OrderedValue operator()(const DetectedQuery::Tv& q) const {
      json::OrderedValue o = json::OrderedValue::object();
      o["kind"] = "tv";
      o["show"] = q.show;
      o["season"] = q.season;
      o["episode"] = q.episode;
      return o;
    }
    json::OrderedValue operator()(const DetectedQuery::Untyped& q) const {
      json::OrderedValue o = json::OrderedValue::object();
      o["kind"] = "untyped";
      o["query"] = q.query;
      return o;
    }
    json::OrderedValue operator()(const DetectedQuery::Custom& q) const {
      json::OrderedValue o = json::OrderedValue::object();
      o["kind"] = "custom";
      o["kind_id"] = q.kind_id;
      // The free keys get an object of their own, so an entry called "kind" or "kind_id" cannot
      // overwrite the members above.
      json::OrderedValue fields = json::OrderedValue::object();
      for (const auto& [key, value] : q.fields) fields[key] = value;  // map order: ascending
      o["fields"] = std::move(fields);
      return o;
    }
  };
  return std::visit(Visitor{}, query.value);
}

// Goes through the ordered form, so both outputs follow the same rules about members and names.
json::Value to_free_json(const DetectedQuery& query) { return json::to_free(to_json(query)); }

// ---------------------------------------------------------------------------
// ExternalIdKind and IdLookupRequest

std::string_view to_string(ExternalIdKind kind) {
  // There is no range check on the index, so kind must be one of the three declared enumerators.
  return kExternalIdKinds[static_cast<std::size_t>(kind)].first;
}

// Compares exactly, so "IMDB" gives nullopt; a linear search is enough for three rows.
std::optional<ExternalIdKind> external_id_kind_from_string(std::string_view text) {
  for (const auto& [name, kind] : kExternalIdKinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

Status read_into(const json::Value& v, ExternalIdKind& out) {
  return json::read_variant<ExternalIdKind>(v, out, std::span(kExternalIdKinds),
                                            "enum ExternalIdKind");
}

json::OrderedValue to_json(ExternalIdKind kind) {
  return json::OrderedValue(std::string(to_string(kind)));
}

Status read_into(const json::Value& v, IdLookupRequest& out) {
  using json::Presence;
  // detected_query is the one member marked as optional here. The nested types are read through
  // their own read_into overloads.
  static const json::RecordReader<IdLookupRequest> reader = [] {
    json::RecordReader<IdLookupRequest> r("IdLookupRequest");
    r.field("id_kind", &IdLookupRequest::id_kind)
        .field("id", &IdLookupRequest::id)
        .field("target_kind", &IdLookupRequest::target_kind)
        .field("detected_query", &IdLookupRequest::detected_query, Presence::Optional)
        .field("active_tab_kind_id", &IdLookupRequest::active_tab_kind_id);
    return r;
  }();
  // Reads directly into out without a temporary, so after a failure its contents depend on the
  // record reader and should not be used.
  return reader.read(v, out);
}

}  // namespace quillery::plugin_api
