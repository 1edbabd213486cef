/*
 * Writes a queue row as JSON by appending to the caller's string, with no document tree for the
 * usual row. append_queue_item_json goes through the members in a fixed order and leaves nested
 * values to append_query and append_candidate, while text values pass through append_string. Rarer
 * shapes, such as custom queries, non-empty candidate lists or invalid UTF-8, go to
 * json::write_compact, so both ways must spell everything alike. A member added to, moved in or
 * dropped from plugin_api::to_json needs the same change here.
 */
#include "app/library/queue_json.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/text/text.h"

namespace quillery::library {

namespace {

using plugin_api::DetectedQuery;

// A JSON string as the JSON writer spells it for valid UTF-8: quote,
// backslash and the control characters below U+0020 escaped (the usual
// short forms, else \u00xx), everything else as it stands. Text that is not
// valid UTF-8 goes through the writer itself, which replaces what it cannot
// read with U+FFFD.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Copies unescaped stretches whole instead of byte by byte. For a"b the quote at index 1 flushes
// "a", sets `plain` to 2 and adds the escape; the "b" is copied after the loop. The ASCII test
// comes first so that plain text skips the UTF-8 check.
void append_string(std::string_view s, std::string& out) {
  if (!is_ascii(s) && !text::is_valid_utf8(s)) {
    out += json::write_compact(json::OrderedValue(std::string(s)));
    // The writer's text already has its quotes, so nothing may be added around it.
    return;
  }
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        break;
    }
  }
  // If the last character was escaped, `plain` equals the size and substr gives an empty view; it
  // throws only beyond that.
  out.append(s.substr(plain));
  out.push_back('"');
}

// The key is copied without escaping, so it must hold no quote, backslash or control character.
// The callers pass literals.
void append_key(std::string_view key, std::string& out) {
  out.push_back('"');
  out += key;
  out += "\":";
}

// Ends with a comma, so another member has to follow. append_next is the counterpart that needs
// one before it.
void append_member(std::string_view key, std::string_view value, std::string& out) {
  append_key(key, out);
  append_string(value, out);
  out.push_back(',');
}

// Movie and TV queries are the scan's own; the others are rare enough to go
// through the document writer.
void append_query(const DetectedQuery& query, std::string& out) {
  if (const auto* movie = std::get_if<DetectedQuery::Movie>(&query.value)) {
    out += R"({"kind":"movie","title":)";
    append_string(movie->title, out);
    // In a format string }} stands for one brace: the year is filled in and the object closed.
    fmt::format_to(std::back_inserter(out), R"(,"year":{}}})", movie->year);
  } else if (const auto* tv = std::get_if<DetectedQuery::Tv>(&query.value)) {
    out += R"({"kind":"tv","show":)";
    append_string(tv->show, out);
    fmt::format_to(std::back_inserter(out), R"(,"season":{},"episode":{}}})", tv->season,
                   tv->episode);
  } else {
    out += json::write_compact(plugin_api::to_json(query));
  }
}

void append_string_list(const std::vector<std::string>& items, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_string(items[i], out);
  }
  out.push_back(']');
}

// The members after the first, each with its leading comma.
void append_next(std::string_view key, std::string_view value, std::string& out) {
  out.push_back(',');
  append_key(key, out);
  append_string(value, out);
}
// An absent value leaves the member out altogether; it is not written as null.
void append_next_if(std::string_view key, const std::optional<std::string>& value,
                    std::string& out) {
  if (value) append_next(key, *value, out);
}
template <typename Number>
void append_next_number(std::string_view key, const std::optional<Number>& value,
                        std::string& out) {
  // Tests for presence, not for zero: season 0 is written.
  if (!value) return;
  out.push_back(',');
  append_key(key, out);
  fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(*value));
}

// The score as the document writer spells a 32-bit float; nearly every
// applied candidate scores 1.
void append_confidence(float confidence, std::string& out) {
  // Built once and kept, so the common score costs a string copy. The comparison uses the value
  // from writable_confidence, since that is the one to be written.
  static const std::string kOne = json::write_compact(json::OrderedValue(json::f32_number(1.0f)));
  const float writable = plugin_api::writable_confidence(confidence);
  if (writable == 1.0f) {
    out += kOne;
  } else {
    out += json::write_compact(json::OrderedValue(json::f32_number(writable)));
  }
}

// plugin_api::to_json(candidate) as text, in its member order and with its
// omissions. A custom media kind or an episode list (neither comes from an
// NFO) goes through the document writer.
void append_candidate(const plugin_api::Candidate& c, std::string& out) {
  // Decided before anything is appended, because the fallback writes the whole object, braces
  // included.
  if (c.media_kind.is_custom() || !c.episodes.empty()) {
    out += json::write_compact(plugin_api::to_json(c));
    return;
  }
  out.push_back('{');
  append_key("id", out);
  append_string(c.id, out);
  append_next("provider_id", c.provider_id, out);
  append_next("provider_name", c.provider_name, out);
  append_next("external_id", c.external_id, out);
  append_next("title", c.title, out);
  append_next("premiered", c.premiered, out);
  append_next("runtime", c.runtime, out);
  append_next("director", c.director, out);
  append_next("studio", c.studio, out);
  append_next("maker", c.maker, out);
  append_next("label", c.label, out);
  out += R"(,"actors":)";
  append_string_list(c.actors, out);
  out += R"(,"tags":)";
  append_string_list(c.tags, out);
  append_next("cover_url", c.cover_url, out);
  append_next_if("poster_url", c.poster_url, out);
  out += R"(,"sample_urls":)";
  append_string_list(c.sample_urls, out);
  out += R"(,"confidence":)";
  append_confidence(c.confidence, out);
  fmt::format_to(std::back_inserter(out), R"(,"poster_hue":{})", c.poster_hue);
  append_next("media_kind", c.media_kind.kind_id(), out);
  append_next_if("plot", c.plot, out);
  append_next_if("mpaa_rating", c.mpaa_rating, out);
  append_next_number("year", c.year, out);
  append_next_number("season", c.season, out);
  append_next_number("episode", c.episode, out);
  append_next_if("show_title", c.show_title, out);
  append_next_if("episode_title", c.episode_title, out);
  append_next_number("tmdb_id", c.tmdb_id, out);
  append_next_number("show_tmdb_id", c.show_tmdb_id, out);
  append_next_if("imdb_id", c.imdb_id, out);
  append_next_if("show_imdb_id", c.show_imdb_id, out);
  out.push_back('}');
}

}  // namespace

void append_queue_item_json(const plugin_api::QueueItem& item, std::string& out) {
  out.push_back('{');
  append_member("id", item.id, out);
  append_key("src_paths", out);
  out.push_back('[');
  for (std::size_t i = 0; i < item.src_paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_string(item.src_paths[i], out);
  }
  out += "],";
  append_member("filename", item.filename, out);
  append_member("bytes", item.bytes, out);
  append_member("duration", item.duration, out);
  append_member("added_ago", item.added_ago, out);
  // An absent query or label is left out, but picked_id is always written, as null when unset.
  // That also guarantees a member after the trailing commas above it.
  if (item.detected_query) {
    append_key("detected_query", out);
    append_query(*item.detected_query, out);
    out.push_back(',');
  }
  if (item.detected_label) append_member("detected_label", *item.detected_label, out);
  append_member("status", plugin_api::to_string(item.status), out);
  append_key("picked_id", out);
  if (item.picked_id) {
    append_string(*item.picked_id, out);
  } else {
    out += "null";
  }
  out.push_back(',');
  append_key("candidates", out);
  // An empty list is still written, and the shortcut saves building a document for it.
  if (item.candidates.empty()) {
    out += "[]";
  } else {
    out += json::write_compact(plugin_api::to_json(item.candidates));
  }
  // From here on the members are optional and any may be the last, so each brings its comma in
  // front.
  if (item.error) {
    out.push_back(',');
    append_key("error", out);
    append_string(*item.error, out);
  }
  if (item.applied_metadata) {
    out.push_back(',');
    append_key("applied_metadata", out);
    append_candidate(*item.applied_metadata, out);
  }
  out.push_back('}');
}

}  // namespace quillery::library
