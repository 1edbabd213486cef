/*
 * Moves candidates between memory and JSON, and tells references to local image files from URLs.
 * Reading goes through two field tables that are built once and then shared. Writing goes through
 * one template that produces either the ordered or the free form, with the score made finite
 * beforehand. Field order is part of the format: it gives the values of the positional form their
 * meaning and sets the order of the ordered output, so the table and the writer must change
 * together.
 */
#include "plugin-api/types/candidate.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace quillery::plugin_api {
namespace {

// Built on the first call and kept for the rest of the program. The language runs the
// initialisation of a local static once, even when several threads arrive together.
const json::RecordReader<CandidateEpisode>& episode_reader() {
  static const json::RecordReader<CandidateEpisode> reader = [] {
    json::RecordReader<CandidateEpisode> r("CandidateEpisode", /*array_form=*/true);
    r.field("number", &CandidateEpisode::number).field("title", &CandidateEpisode::title);
    return r;
  }();
  return reader;
}

// In the positional form the first 19 values must be there (`poster_url`
// possibly null); the optional members after `media_kind` and `episodes` may
// be left off from the end.
const json::RecordReader<Candidate>& candidate_reader() {
  using json::Presence;
  static const json::RecordReader<Candidate> reader = [] {
    json::RecordReader<Candidate> r("Candidate", /*array_form=*/true);
    // The place of each call is the index of its value in the positional form: `id` is 0,
    // `media_kind` 18 and `episodes` 30. A field inserted in the middle would shift the meaning of
    // every later value in existing arrays.
    r.field("id", &Candidate::id)
        .field("provider_id", &Candidate::provider_id)
        .field("provider_name", &Candidate::provider_name)
        .field("external_id", &Candidate::external_id)
        .field("title", &Candidate::title)
        .field("premiered", &Candidate::premiered)
        .field("runtime", &Candidate::runtime)
        .field("director", &Candidate::director)
        .field("studio", &Candidate::studio)
        .field("maker", &Candidate::maker)
        .field("label", &Candidate::label)
        .field("actors", &Candidate::actors)
        .field("tags", &Candidate::tags)
        .field("cover_url", &Candidate::cover_url)
        .field("poster_url", &Candidate::poster_url, Presence::Optional)
        .field("sample_urls", &Candidate::sample_urls)
        .field("confidence", &Candidate::confidence)
        .field("poster_hue", &Candidate::poster_hue)
        .field("media_kind", &Candidate::media_kind)
        .field("plot", &Candidate::plot, Presence::Defaulted)
        .field("mpaa_rating", &Candidate::mpaa_rating, Presence::Defaulted)
        .field("year", &Candidate::year, Presence::Defaulted)
        .field("season", &Candidate::season, Presence::Defaulted)
        .field("episode", &Candidate::episode, Presence::Defaulted)
        .field("show_title", &Candidate::show_title, Presence::Defaulted)
        .field("episode_title", &Candidate::episode_title, Presence::Defaulted)
        .field("tmdb_id", &Candidate::tmdb_id, Presence::Defaulted)
        .field("show_tmdb_id", &Candidate::show_tmdb_id, Presence::Defaulted)
        .field("imdb_id", &Candidate::imdb_id, Presence::Defaulted)
        .field("show_imdb_id", &Candidate::show_imdb_id, Presence::Defaulted)
        .field("episodes", &Candidate::episodes, Presence::Defaulted);
    return r;
  }();
  return reader;
}

// `J` appears only in the return type, so callers have to name it. An empty list is written as an
// empty array and not left out, because the reader requires these keys.
template <typename J>
J string_list(const std::vector<std::string>& items) {
  J out = J::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Tests presence and not content: season 0 writes its key, an absent season writes none.
template <typename J, typename T>
void put_optional(J& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Both writers share the member order and the omission rules; they differ
// only in how the 32-bit score becomes a JSON number.
template <typename J>
J write_candidate(const Candidate& c, double confidence) {
  // For the ordered form, the order of the assignments below is the order of the output.
  J o = J::object();
  o["id"] = c.id;
  o["provider_id"] = c.provider_id;
  o["provider_name"] = c.provider_name;
  o["external_id"] = c.external_id;
  o["title"] = c.title;
  o["premiered"] = c.premiered;
  o["runtime"] = c.runtime;
  o["director"] = c.director;
  o["studio"] = c.studio;
  o["maker"] = c.maker;
  o["label"] = c.label;
  o["actors"] = string_list<J>(c.actors);
  o["tags"] = string_list<J>(c.tags);
  o["cover_url"] = c.cover_url;
  put_optional(o, "poster_url", c.poster_url);
  o["sample_urls"] = string_list<J>(c.sample_urls);
  // The caller's converted number is used here; `c.confidence` itself may be NaN or infinite.
  o["confidence"] = confidence;
  o["poster_hue"] = c.poster_hue;
  // to_json gives the ordered type, which the free form has to convert. The choice is made at
  // compile time, so each instantiation holds only the branch that fits its `J`.
  if constexpr (std::is_same_v<J, json::OrderedValue>) {
    o["media_kind"] = to_json(c.media_kind);
  } else {
    o["media_kind"] = json::to_free(to_json(c.media_kind));
  }
  put_optional(o, "plot", c.plot);
  put_optional(o, "mpaa_rating", c.mpaa_rating);
  put_optional(o, "year", c.year);
  put_optional(o, "season", c.season);
  put_optional(o, "episode", c.episode);
  put_optional(o, "show_title", c.show_title);
  put_optional(o, "episode_title", c.episode_title);
  put_optional(o, "tmdb_id", c.tmdb_id);
  put_optional(o, "show_tmdb_id", c.show_tmdb_id);
  put_optional(o, "imdb_id", c.imdb_id);
  put_optional(o, "show_imdb_id", c.show_imdb_id);
  // Each entry repeats the members that to_json writes for a CandidateEpisode, but in the type
  // `J`; the two have to stay in step.
  if (!c.episodes.empty()) {
    J episodes = J::array();
    for (const auto& e : c.episodes) {
      J entry = J::object();
      entry["number"] = e.number;
      entry["title"] = e.title;
      episodes.push_back(std::move(entry));
    }
    o["episodes"] = std::move(episodes);
  }
  return o;
}

}  // namespace

bool is_local_image_ref(std::string_view ref) { return ref.starts_with(kLocalImagePrefix); }

// The result is a view into the characters of `ref`, so it must not outlive them.
// "local-applied:/a/b.jpg" gives "/a/b.jpg".
std::optional<std::string_view> local_image_path(std::string_view ref) {
  if (!is_local_image_ref(ref)) return std::nullopt;
  std::string_view path = ref.substr(kLocalImagePrefix.size());
  // A bare prefix names no file, although is_local_image_ref is true for it. Callers can't take
  // that answer as a promise of a path here.
  if (path.empty()) return std::nullopt;
  return path;
}

// The path is neither checked nor escaped. An empty one gives the bare prefix, from which
// local_image_path returns none.
std::string make_local_image_ref(std::string_view path) {
  std::string out(kLocalImagePrefix);
  out += path;
  return out;
}

// A bare prefix counts as well, since the test is on the prefix and not on a usable path.
bool carries_local_image_ref(const Candidate& candidate) {
  if (is_local_image_ref(candidate.cover_url)) return true;
  if (candidate.poster_url && is_local_image_ref(*candidate.poster_url)) return true;
  for (const auto& url : candidate.sample_urls) {
    if (is_local_image_ref(url)) return true;
  }
  return false;
}

// JSON has no number for NaN or infinity. Finite scores are not clamped, so 1.5 stays 1.5.
float writable_confidence(float confidence) {
  return std::isfinite(confidence) ? confidence : 0.0f;
}

Status read_into(const json::Value& v, CandidateEpisode& out) {
  return episode_reader().read(v, out);
}

Status read_into(const json::Value& v, Candidate& out) { return candidate_reader().read(v, out); }

json::OrderedValue to_json(const CandidateEpisode& episode) {
  json::OrderedValue o = json::OrderedValue::object();
  o["number"] = episode.number;
  o["title"] = episode.title;
  return o;
}

json::OrderedValue to_json(const Candidate& candidate) {
  // The score is made finite first and only then turned into its short decimal form.
  return write_candidate<json::OrderedValue>(
      candidate, json::f32_number(writable_confidence(candidate.confidence)));
}

// Order and duplicates are kept, and an empty vector gives an empty array.
json::OrderedValue to_json(const std::vector<Candidate>& candidates) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& c : candidates) out.push_back(to_json(c));
  return out;
}

json::Value to_free_json(const Candidate& candidate) {
  // Widening a float to double is exact, so no rounding happens here.
  return write_candidate<json::Value>(
      candidate, static_cast<double>(writable_confidence(candidate.confidence)));
}

json::Value to_free_json(const std::vector<Candidate>& candidates) {
  json::Value out = json::Value::array();
  for (const auto& c : candidates) out.push_back(to_free_json(c));
  return out;
}

}  // namespace quillery::plugin_api
