// The small shared records that say what a video is and what the scan read
// from its file name: media kinds, detected queries and lookups by external
// id. Each has exactly one JSON form, exchanged unchanged with the
// page and with plugins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::plugin_api {

// Which kind of media a match or a lookup is about. JSON: "movie",
// "tv_episode", or {"custom": {"kind_id": "..."}}.
class MediaKind {
 public:
  enum class Kind : std::uint8_t { Movie, TvEpisode, Custom };

  MediaKind() = default;
  static MediaKind movie() { return MediaKind(Kind::Movie, {}); }
  static MediaKind tv_episode() { return MediaKind(Kind::TvEpisode, {}); }
  static MediaKind custom(std::string kind_id) {
    return MediaKind(Kind::Custom, std::move(kind_id));
  }
  // The inverse of kind_id(): "movie" and "tv_episode" name the built-in
  // kinds, every other id a plugin kind.
  static MediaKind from_kind_id(std::string_view kind_id);

  Kind kind() const { return kind_; }
  bool is_custom() const { return kind_ == Kind::Custom; }
  // "movie", "tv_episode", or the plugin kind's id.
  std::string_view kind_id() const;
  // How error messages print a kind: Movie, TvEpisode, Custom { kind_id: "x" }.
  std::string debug_text() const;

  bool operator==(const MediaKind&) const = default;

 private:
  MediaKind(Kind kind, std::string kind_id) : kind_(kind), kind_id_(std::move(kind_id)) {}

  Kind kind_ = Kind::Movie;
  std::string kind_id_;  // only for Custom
};

// The variants of DetectedQuery (also reachable as DetectedQuery::Movie and
// so on).
struct MovieQuery {
  std::string title;
  std::uint16_t year = 0;
  bool operator==(const MovieQuery&) const = default;
};
struct TvQuery {
  std::string show;
  std::uint8_t season = 0;
  std::uint8_t episode = 0;
  bool operator==(const TvQuery&) const = default;
};
struct UntypedQuery {
  std::string query;
  bool operator==(const UntypedQuery&) const = default;
};
struct CustomQuery {
  std::string kind_id;
  // What the plugin's detection pattern captured; the canonical identifier
  // is stored under "id".
  std::map<std::string, std::string> fields;
  bool operator==(const CustomQuery&) const = default;
};

// What the scan read from a file name. JSON: one object whose "kind" names
// the variant ("movie", "tv", "untyped", "custom") beside the variant's members.
struct DetectedQuery {
  using Movie = MovieQuery;
  using Tv = TvQuery;
  using Untyped = UntypedQuery;
  using Custom = CustomQuery;

  std::variant<Movie, Tv, Untyped, Custom> value;

  // The label the queue shows: "Heat (1995)", "Show S01E02", the free text,
  // or a custom query's "id" field (else its kind id).
  std::string label() const;

  bool operator==(const DetectedQuery&) const = default;
};

enum class ExternalIdKind : std::uint8_t { Imdb, Tmdb, Tvdb };

// A lookup by external id, from the page; read only.
struct IdLookupRequest {
  ExternalIdKind id_kind = ExternalIdKind::Imdb;
  std::string id;
  MediaKind target_kind;
  std::optional<DetectedQuery> detected_query;
  std::string active_tab_kind_id;

  bool operator==(const IdLookupRequest&) const = default;
};

// ---------------------------------------------------------------------------
// Enumeration texts.

// "imdb", "tmdb", "tvdb".
std::string_view to_string(ExternalIdKind kind);
std::optional<ExternalIdKind> external_id_kind_from_string(std::string_view text);

// ---------------------------------------------------------------------------
// JSON forms. Readers take an already parsed value (a repeated key there
// keeps its last value); read_text with refuse_duplicate_keys refuses a
// repeated key in text.

[[nodiscard]] Status read_into(const json::Value& v, MediaKind& out);
[[nodiscard]] Status read_into(const json::Value& v, DetectedQuery& out);
[[nodiscard]] Status read_into(const json::Value& v, ExternalIdKind& out);
[[nodiscard]] Status read_into(const json::Value& v, IdLookupRequest& out);

json::OrderedValue to_json(const MediaKind& kind);
// "kind" first, then the variant's members in declared order; "fields" in
// ascending key order.
json::OrderedValue to_json(const DetectedQuery& query);
json::OrderedValue to_json(ExternalIdKind kind);

// The free-form value sent inside plugin request parameters (keys sorted).
json::Value to_free_json(const DetectedQuery& query);

}  // namespace quillery::plugin_api
