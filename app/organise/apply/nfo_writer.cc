/*
 * Builds NFO documents as text from a Candidate, one function for each root: movie, tvshow, season
 * and episodedetails. Each opens the document, appends one indented line per field and closes it;
 * a field selection decides which gated fields may appear. Values from the candidate reach the
 * output through xml_escape, except numbers, which need no escaping. The two entry points at the
 * end pick the movie or episode writer by media kind and return an error for plugin-declared
 * kinds.
 */
#include "app/organise/apply/nfo_writer.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace quillery::nfo {
namespace {

using plugin_api::MediaKind;

// The Char production of XML 1.0.
bool xml_char(char32_t c) {
  // The gaps leave out the surrogates D800 to DFFF, the values FFFE and FFFF, and the control
  // characters other than tab, line feed and carriage return.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length, with no check of it or of the bytes after it, so the input
  // must be valid UTF-8 and `i` must stand at the start of a character.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = length == 1   ? b0
                : length == 2 ? (b0 & 0x1F)
                : length == 3 ? (b0 & 0x0F)
                              : (b0 & 0x07);
  // Each following byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the
  // euro sign.
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

// A gate that the selection lets through.
bool selected(const FieldSelection& fields, NfoField field) {
  // No selection at all means every field, while a selection that is present but empty lets none
  // through.
  return !fields || fields->contains(field);
}

// `reserve` is a first guess that saves reallocations, not a limit. Pair it with close_document
// and the same root.
void open_document(std::string& out, std::string_view root, std::size_t reserve) {
  out.reserve(reserve);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<";
  out += root;
  out += ">\n";
}

void close_document(std::string& out, std::string_view root) {
  out += "</";
  out += root;
  out += ">\n";
}

// Writes its parts as they are, so the caller must have escaped the value. `open` and `close` may
// carry text beside the tags, as in `<title>Season ` or `-poster.jpg</poster>`.
void push_line(std::string& out, std::string_view open, std::string_view escaped_value,
               std::string_view close) {
  out += "  ";
  out += open;
  out += escaped_value;
  out += close;
  out += '\n';
}

void push_plain(std::string& out, std::string_view tag, std::string_view value) {
  push_line(out, fmt::format("<{}>", tag), xml_escape(value), fmt::format("</{}>", tag));
}

// Blank entries leave no line, and the others lose their outer white space: ` Drama ` gives
// `<tag>Drama</tag>`.
void push_trimmed_entries(std::string& out, const std::vector<std::string>& entries,
                          std::string_view open, std::string_view close) {
  for (const std::string& entry : entries) {
    std::string_view trimmed = text::trim(entry);
    if (!trimmed.empty()) push_line(out, open, xml_escape(trimmed), close);
  }
}

// This id alone carries default="true"; the imdb line has no such attribute, so a file with both
// ids has one default.
void push_tmdb_id(std::string& out, std::uint32_t id) {
  push_line(out, "<uniqueid type=\"tmdb\" default=\"true\">", std::to_string(id), "</uniqueid>");
}

void push_imdb_id(std::string& out, std::string_view id) {
  push_line(out, "<uniqueid type=\"imdb\">", xml_escape(id), "</uniqueid>");
}

}  // namespace

// Makes any bytes fit for element text or a quoted attribute: `a<b` followed by byte 0x01 gives
// `a&lt;b`. Escaping a result again would turn its `&` into `&amp;`, so do it once per value.
std::string xml_escape(std::string_view raw) {
  // Repairs invalid UTF-8 first, because next_code_point relies on valid input and would otherwise
  // read past the end on a cut-off character.
  const std::string valid = text::lossy_utf8(raw);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(valid, i);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Copies the character's original bytes. One that XML 1.0 forbids is dropped, since a
        // character reference to it would be just as invalid.
        if (xml_char(c)) out.append(valid, start, i - start);
    }
  }
  return out;
}

// An empty value leaves the element out. White space is not trimmed, so a single blank still
// writes it.
void push_optional(std::string& out, std::string_view tag, std::string_view value) {
  if (!value.empty()) push_plain(out, tag, value);
}

// Unlike push_optional, this tests presence and not content: a value that is present but empty
// writes an empty element.
void push_optional_some(std::string& out, std::string_view tag,
                        const std::optional<std::string>& value) {
  if (value) push_plain(out, tag, *value);
}

// Zero is a value like any other: season 0 writes `<season>0</season>`, and only an absent number
// leaves the line out.
void push_optional_some(std::string& out, std::string_view tag,
                        const std::optional<std::uint8_t>& value) {
  if (value) push_plain(out, tag, std::to_string(static_cast<unsigned>(*value)));
}

void push_actors(std::string& out, const std::vector<std::string>& actors) {
  push_trimmed_entries(out, actors, "<actor><name>", "</name></actor>");
}

// Writes the list twice, all tags and then all genres: A and B give tag A, tag B, genre A, genre
// B.
void push_tags_and_genres(std::string& out, const std::vector<std::string>& tags) {
  push_trimmed_entries(out, tags, "<tag>", "</tag>");
  push_trimmed_entries(out, tags, "<genre>", "</genre>");
}

// A set year wins over the date. Otherwise the date must begin with four digits: `2019-05-01`
// gives `2019`, while `May 2019` gives an empty string, which push_optional then leaves out.
std::string year_string(const Candidate& c) {
  if (c.year) return std::to_string(*c.year);
  const std::string& p = c.premiered;
  if (p.size() >= 4) {
    bool digits = true;
    for (std::size_t i = 0; i < 4; ++i) digits = digits && p[i] >= '0' && p[i] <= '9';
    if (digits) return p.substr(0, 4);
  }
  return {};
}

namespace {

// The run of fields a movie and an episode write alike, in this order:
// runtime, plot, rating, director, studio, actors and the two ids.
void push_item_details(std::string& out, const Candidate& c, const FieldSelection& fields) {
  using F = NfoField;
  // Each field needs both the gate and a value; a selected field the candidate lacks writes
  // nothing.
  if (selected(fields, F::Runtime)) push_optional(out, "runtime", c.runtime);
  if (selected(fields, F::Plot)) push_optional_some(out, "plot", c.plot);
  if (selected(fields, F::Mpaa)) push_optional_some(out, "mpaa", c.mpaa_rating);
  if (selected(fields, F::Director)) push_optional(out, "director", c.director);
  if (selected(fields, F::Studio)) push_optional(out, "studio", c.studio);
  if (selected(fields, F::Actors)) push_actors(out, c.actors);
  if (selected(fields, F::TmdbId) && c.tmdb_id) push_tmdb_id(out, *c.tmdb_id);
  if (selected(fields, F::ImdbId) && c.imdb_id) push_imdb_id(out, *c.imdb_id);
}

// True when the candidate is one episode of a show: its plot, date and year
// are that episode's, not the show's or the season's. The show and season
// files are written once, from whichever episode is applied first, so they
// leave those out rather than keep one episode's for good.
bool describes_one_episode(const Candidate& c) {
  // An episode candidate without an episode number does not count as one, so its plot and dates
  // are kept.
  return c.media_kind.kind() == MediaKind::Kind::TvEpisode && c.episode.has_value();
}

}  // namespace

std::string movie_nfo_with_fields(const Candidate& c, std::string_view base_name,
                                  const FieldSelection& fields) {
  using F = NfoField;
  std::string out;
  open_document(out, "movie", 512);
  if (selected(fields, F::Title)) push_optional(out, "title", c.title);
  if (selected(fields, F::Year)) push_optional(out, "year", year_string(c));
  if (selected(fields, F::Premiered)) push_optional(out, "premiered", c.premiered);
  push_item_details(out, c, fields);
  // The artwork lines depend on the base name alone and not on the selection. For `Film` the
  // poster is `Film-poster.jpg`; an empty name leaves all three lines out.
  if (!base_name.empty()) {
    const std::string base = xml_escape(base_name);
    push_line(out, "<poster>", base, "-poster.jpg</poster>");
    push_line(out, "<thumb>", base, "-poster.jpg</thumb>");
    push_line(out, "<fanart>", base, "-fanart.jpg</fanart>");
  }
  if (selected(fields, F::Tags)) push_tags_and_genres(out, c.tags);
  close_document(out, "movie");
  return out;
}

std::string tvshow_nfo_with_fields(const Candidate& c, const FieldSelection& fields) {
  using F = NfoField;
  // Looks at the kind alone, unlike describes_one_episode: for the ids, a missing episode number
  // makes no difference.
  const bool episode = c.media_kind.kind() == MediaKind::Kind::TvEpisode;
  std::string out;
  open_document(out, "tvshow", 384);
  if (selected(fields, F::Title))
    push_optional(out, "title", c.show_title ? *c.show_title : c.title);
  if (!describes_one_episode(c)) {
    if (selected(fields, F::Year)) push_optional(out, "year", year_string(c));
    if (selected(fields, F::Premiered)) push_optional(out, "premiered", c.premiered);
    if (selected(fields, F::Plot)) push_optional_some(out, "plot", c.plot);
  }
  if (selected(fields, F::Mpaa)) push_optional_some(out, "mpaa", c.mpaa_rating);
  if (selected(fields, F::Studio)) push_optional(out, "studio", c.studio);
  if (selected(fields, F::Actors)) push_actors(out, c.actors);
  if (selected(fields, F::TmdbId)) {
    // An episode's own id is not the show's.
    std::optional<std::uint32_t> id = c.show_tmdb_id;
    // The candidate's own id stands in only when it is not an episode; an episode without a show
    // id writes no id line.
    if (!id && !episode) id = c.tmdb_id;
    if (id) push_tmdb_id(out, *id);
  }
  if (selected(fields, F::ImdbId)) {
    std::optional<std::string> id = c.show_imdb_id;
    if (!id && !episode) id = c.imdb_id;
    if (id) push_imdb_id(out, *id);
  }
  if (selected(fields, F::Tags)) push_tags_and_genres(out, c.tags);
  close_document(out, "tvshow");
  return out;
}

std::string season_nfo_with_fields(const Candidate& c, const FieldSelection& fields) {
  using F = NfoField;
  std::string out;
  open_document(out, "season", 256);
  // Without a season number the file has neither title nor season line, whatever the selection
  // says.
  if (c.season) {
    const std::string number = std::to_string(static_cast<unsigned>(*c.season));
    // The word goes with the opening tag, so season 3 gives `<title>Season 3</title>`.
    if (selected(fields, F::Title)) push_line(out, "<title>Season ", number, "</title>");
    if (selected(fields, F::Season)) push_line(out, "<season>", number, "</season>");
  }
  if (!describes_one_episode(c)) {
    if (selected(fields, F::Plot)) push_optional_some(out, "plot", c.plot);
    if (selected(fields, F::Premiered)) push_optional(out, "premiered", c.premiered);
  }
  if (selected(fields, F::Tags)) push_tags_and_genres(out, c.tags);
  close_document(out, "season");
  return out;
}

// The episode's own title is preferred and the candidate's title is used only when that one is
// absent; if it is present but empty, no title line is written.
std::string tv_episode_nfo_with_fields(const Candidate& c, const FieldSelection& fields) {
  using F = NfoField;
  std::string out;
  open_document(out, "episodedetails", 384);
  if (selected(fields, F::Title))
    push_optional(out, "title", c.episode_title ? *c.episode_title : c.title);
  if (selected(fields, F::ShowTitle) && c.show_title)
    push_optional(out, "showtitle", *c.show_title);
  if (selected(fields, F::Season)) push_optional_some(out, "season", c.season);
  if (selected(fields, F::Episode)) push_optional_some(out, "episode", c.episode);
  // One gate governs two elements, which carry the same date.
  if (selected(fields, F::Premiered)) {
    push_optional(out, "aired", c.premiered);
    push_optional(out, "premiered", c.premiered);
  }
  push_item_details(out, c, fields);
  if (selected(fields, F::Tags)) push_tags_and_genres(out, c.tags);
  close_document(out, "episodedetails");
  return out;
}

// Writes every field the candidate has. `base_name` matters for movies only, where it names the
// artwork.
Result<std::string> write_nfo(const Candidate& c, std::string_view base_name) {
  switch (c.media_kind.kind()) {
    case MediaKind::Kind::Movie:
      return movie_nfo_with_fields(c, base_name, std::nullopt);
    case MediaKind::Kind::TvEpisode:
      return tv_episode_nfo_with_fields(c, std::nullopt);
    case MediaKind::Kind::Custom:
      break;
  }
  return make_error(fmt::format(
      "host write_nfo reached for plugin-declared kind `{}` — plugin candidates must route "
      "through `apply_via_plugin` → `make_nfo` JSON-RPC, not the host's NFO writer",
      c.media_kind.kind_id()));
}

// Passes an empty base name, so a movie written here has no artwork lines. The list is handed on
// as a selection that is present, so an empty list leaves out every gated field and does not mean
// all of them.
Result<std::string> write_nfo_for_profile_apply_with_fields(const Candidate& c,
                                                            const NfoFieldList& fields) {
  switch (c.media_kind.kind()) {
    case MediaKind::Kind::Movie:
      return movie_nfo_with_fields(c, "", fields);
    case MediaKind::Kind::TvEpisode:
      return tv_episode_nfo_with_fields(c, fields);
    case MediaKind::Kind::Custom:
      break;
  }
  return make_error(fmt::format("host profile NFO writer reached for plugin-declared kind `{}`",
                                c.media_kind.kind_id()));
}

}  // namespace quillery::nfo
