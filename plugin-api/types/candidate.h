// One metadata match for a video, as providers produce it, the page shows it
// and apply renders it. The JSON form is the same at every boundary: the
// page, the plugin wire and NFO read-back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/types/media.h"

namespace quillery::plugin_api {

struct CandidateEpisode {
  std::uint16_t number = 0;
  std::string title;

  bool operator==(const CandidateEpisode&) const = default;
};

// Members in declaration order, which is also the order of the JSON writer.
// Nothing relates members to each other: reading neither trims, clamps nor
// validates.
struct Candidate {
  std::string id;
  std::string provider_id;
  std::string provider_name;
  std::string external_id;
  std::string title;
  std::string premiered;
  std::string runtime;
  std::string director;
  std::string studio;
  std::string maker;
  std::string label;
  std::vector<std::string> actors;
  std::vector<std::string> tags;
  // A URL, or a local image reference ("local-applied:{path}") for artwork
  // already on disk beside an applied video.
  std::string cover_url;
  std::optional<std::string> poster_url;
  std::vector<std::string> sample_urls;
  float confidence = 0.0f;
  std::uint32_t poster_hue = 0;
  MediaKind media_kind;
  std::optional<std::string> plot;
  std::optional<std::string> mpaa_rating;
  std::optional<std::uint16_t> year;
  std::optional<std::uint8_t> season;
  std::optional<std::uint8_t> episode;
  std::optional<std::string> show_title;
  std::optional<std::string> episode_title;
  std::optional<std::uint32_t> tmdb_id;
  std::optional<std::uint32_t> show_tmdb_id;
  std::optional<std::string> imdb_id;
  std::optional<std::string> show_imdb_id;
  std::vector<CandidateEpisode> episodes;

  bool operator==(const Candidate&) const = default;
};

// ---------------------------------------------------------------------------
// Local image references. A candidate read back from an NFO file names its
// artwork on disk as "local-applied:{path}" instead of a URL. Such a reference
// names a file on this machine, so whoever serves, copies or crops it must
// first check where the file lies; these helpers are the one place that tells
// a local reference from a URL.

inline constexpr std::string_view kLocalImagePrefix = "local-applied:";

// True when `ref` starts with the local prefix (whatever follows it).
bool is_local_image_ref(std::string_view ref);
// The file path that a local reference names; none for a URL and for a
// reference with nothing after the prefix.
std::optional<std::string_view> local_image_path(std::string_view ref);
// The reference text for a file on disk.
std::string make_local_image_ref(std::string_view path);
// True when any image member of the candidate (cover, poster, samples) holds
// a local reference. Candidates from providers and plugins must not.
bool carries_local_image_ref(const Candidate& candidate);

// ---------------------------------------------------------------------------
// JSON form.
//
// Reading accepts an object (keys read in ascending byte order, the first
// failure wins, then the first missing required key in declaration order) or
// the positional form (an array of the values in declaration order, the first
// 19 required, the rest may be left off from the end).
//
// Writing emits the members in declaration order; optional members only when
// present (an empty text or a 0 is still written), `episodes` only when it is
// not empty. `confidence` is always finite in the output: a NaN or infinite
// score is written as 0, so that every written candidate reads back.

[[nodiscard]] Status read_into(const json::Value& v, CandidateEpisode& out);
[[nodiscard]] Status read_into(const json::Value& v, Candidate& out);

json::OrderedValue to_json(const CandidateEpisode& episode);
// `confidence` in its shortest 32-bit form (0.8f is written 0.8).
json::OrderedValue to_json(const Candidate& candidate);
json::OrderedValue to_json(const std::vector<Candidate>& candidates);

// The free-form value sent inside plugin request parameters: the same members,
// keys sorted, `confidence` as the exact 64-bit widening of the 32-bit value
// (0.8f arrives as 0.800000011920929).
json::Value to_free_json(const Candidate& candidate);
json::Value to_free_json(const std::vector<Candidate>& candidates);

// The score that is written for `confidence`: the value itself, or 0 when it
// is not finite.
float writable_confidence(float confidence);

}  // namespace quillery::plugin_api
