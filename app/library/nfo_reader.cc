/*
 * Turns the NFO file beside a video into a candidate record with local artwork. Control starts at
 * the video path: candidate NFO paths are derived from it, the first existing one is read, and its
 * first start tag decides between movie and episode. The document is then flattened into a map
 * from field names to text, and the candidate is filled from that map, so rules about repeated or
 * nested elements belong to the flattening and rules about ids and numbers to the filling. Artwork
 * is looked up last, through the same existence check that chose the NFO.
 */
#include "app/library/nfo_reader.h"

#include <sys/stat.h>

#include <initializer_list>
#include <limits>
#include <vector>

#include "app/library/names.h"
#include "base/fs/fs.h"
#include "base/regex/regex.h"
#include "base/text/text.h"
#include "base/xml/xml.h"

namespace quillery::nfo_parse {

namespace {

using plugin_api::Candidate;
using plugin_api::MediaKind;

// NFO files are small; anything larger is not one of ours.
constexpr std::size_t kMaxNfoBytes = 64u << 20;

// The stem apply gives every part of a multi-part title: the title's base
// name followed by "-part" and the part's digits.
const regex::Regex& part_suffix_re() {
  // Compiled once, on the first call. The (?s) lets the base name hold a newline, and the greedy
  // group cuts at the last part suffix: "A-part1-part2" gives "A-part1". A bare "-part2" does not
  // match, as the group needs at least one character.
  static const regex::Regex re = *regex::Regex::compile(R"((?s)^(.+)-part\p{Nd}+$)");
  return re;
}

bool is_default_flag(std::string_view v) { return v == "1" || v == "true" || v == "True"; }

// Adds to a list kept in one string: "Drama" and then "Crime" leave "Drama", U+001F, "Crime".
// Callers pass non-empty values without U+001F, or list_field would split them differently.
void append_entry(FieldMap& map, const std::string& key, std::string_view value) {
  auto [it, inserted] = map.try_emplace(key, std::string(value));
  if (!inserted) {
    it->second.append(kListSeparator);
    it->second.append(value);
  }
}

// A plain decimal number that fits T.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
  // The range is checked before the cast, so "256" read as 8 bits gives none instead of wrapping
  // to 0. T is meant to be an unsigned type, whose maximum compares correctly with the 64-bit
  // value.
  auto value = library::parse_plain_decimal(s);
  if (!value || *value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*value);
}

std::optional<std::string> field(const FieldMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The value of `key`; when the map has none, the first of the `legacy`
// elements that older files and other writers name an id by.
std::optional<std::string> field_or_legacy(const FieldMap& map, std::string_view key,
                                           std::initializer_list<std::string_view> legacy) {
  if (auto v = field(map, key)) return v;
  for (std::string_view name : legacy) {
    if (auto v = field(map, name)) return v;
  }
  return std::nullopt;
}

// "tt" and seven or more ASCII digits: an IMDb title id. A bare `id`
// element holds other services' numbers too; only this form is taken.
bool is_imdb_title_id(std::string_view s) {
  if (!s.starts_with("tt") || s.size() < 9) return false;
  for (char ch : s.substr(2)) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The reverse of append_entry: n separators give n + 1 entries, and an absent key gives an empty
// list. Stepping one past the match relies on the separator being a single byte.
std::vector<std::string> list_field(const FieldMap& map, std::string_view key) {
  std::vector<std::string> out;
  auto value = field(map, key);
  if (!value) return out;
  std::size_t from = 0;
  for (;;) {
    std::size_t sep = value->find(kListSeparator, from);
    out.push_back(value->substr(from, sep == std::string::npos ? std::string::npos : sep - from));
    if (sep == std::string::npos) break;
    from = sep + 1;
  }
  return out;
}

// Shared by both document kinds; `episode` selects the root element and the fields that only one
// kind has. A missing field or an unusable number does not fail the parse, only the XML reader's
// error does. `stem` serves solely as the external id of last resort.
std::optional<ParsedNfo> parse_kind(std::string_view document, std::string_view stem,
                                    bool episode) {
  auto fields = read_fields(document, episode ? "episodedetails" : "movie");
  if (!fields) return std::nullopt;
  const FieldMap& map = *fields;
  ParsedNfo out;
  // Records what the file held, not what could be used: a season of "x" is listed here although
  // c.season gets no number. Composed keys such as "uniqueid:tmdb" are included.
  for (const auto& [key, value] : map) out.keys.insert(key);

  Candidate& c = out.candidate;
  c.title = field(map, "title").value_or("");
  c.premiered = field(map, "premiered").value_or("");
  // Episode files of most media servers and TV managers date the episode
  // by its air date alone.
  if (episode && c.premiered.empty()) c.premiered = field(map, "aired").value_or("");
  c.runtime = field(map, "runtime").value_or("");
  c.plot = field(map, "plot");
  c.mpaa_rating = field(map, "mpaa");
  // The first element present decides, even when its text is no number: the legacy names are not
  // tried after a "uniqueid:tmdb" that fails to parse.
  if (auto v = field_or_legacy(map, "uniqueid:tmdb", {"tmdbid", "tmdbId"})) {
    c.tmdb_id = parse_number<std::uint32_t>(*v);
  }
  c.imdb_id = field_or_legacy(map, "uniqueid:imdb", {"imdbid", "imdbId"});
  if (!c.imdb_id) {
    if (auto v = field(map, "id"); v && is_imdb_title_id(*v)) c.imdb_id = v;
  }
  c.director = field(map, "director").value_or("");
  c.studio = field(map, "studio").value_or("");
  c.actors = list_field(map, "actors");
  c.tags = list_field(map, "genres");
  c.confidence = 1.0f;
  c.poster_hue = title_hue(c.title);
  if (episode) {
    c.media_kind = MediaKind::tv_episode();
    c.episode_title = c.title;
    c.show_title = field(map, "showtitle");
    // Season and episode must fit 8 bits, so a season numbered by year, such as 2024, is left
    // without a value.
    if (auto v = field(map, "season")) c.season = parse_number<std::uint8_t>(*v);
    if (auto v = field(map, "episode")) c.episode = parse_number<std::uint8_t>(*v);
  } else {
    c.media_kind = MediaKind::movie();
    if (auto v = field(map, "year")) c.year = parse_number<std::uint16_t>(*v);
  }
  PluginUniqueId picked = pick_plugin_uniqueid(map);
  // With no plugin id the stem stands in for one. With several and no usable default the id stays
  // empty, since picking one would be a guess.
  switch (picked.kind) {
    case PluginUniqueId::Kind::Found:
      c.external_id = picked.value;
      break;
    case PluginUniqueId::Kind::None:
      c.external_id = std::string(stem);
      break;
    case PluginUniqueId::Kind::Several:
      c.external_id.clear();
      break;
  }
  return out;
}

// The name of the document's first start tag; none when there is none or the
// reader fails before it.
std::optional<std::string> first_start_tag(std::string_view document) {
  // Declarations and comments before the root are passed over. Reading stops at the first start
  // tag, so malformed markup after it is left for read_fields to report.
  xml::Tokenizer tokens(document);
  for (;;) {
    auto event = tokens.next();
    if (!event || event->kind == xml::EventKind::Eof) return std::nullopt;
    if (event->kind == xml::EventKind::StartTag) return std::string(event->name);
  }
}

void append_all(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

struct Artwork {
  std::optional<std::string> poster;
  std::optional<std::string> fanart;
};

using PathExists = std::function<bool(const std::string&)>;

// The order of `paths` is the order of preference, and `exists` is not asked about anything after
// the first hit.
std::optional<std::string> first_existing(const std::vector<std::string>& paths,
                                          const PathExists& exists) {
  for (const std::string& p : paths) {
    if (exists(p)) return p;
  }
  return std::nullopt;
}

// Lists possible images in order of preference and keeps the first that exists of each sort. For
// an episode, the folder above the video's is taken as the show's: "/tv/Show/Season 1" looks in
// "/tv/Show" first, and the episode's own thumb serves as poster only when the show has none.
// Episode fanart comes from the show folder alone.
Artwork local_artwork_paths_for_applied(const std::string& folder, const std::string& stem,
                                        bool episode, const PathExists& exists) {
  static constexpr std::string_view kExts[] = {".jpg", ".png", ".webp"};
  std::vector<std::string> poster;
  std::vector<std::string> fanart;
  // All extensions of one base name come before the next base name, so "poster.webp" is preferred
  // to "folder.jpg".
  auto with_exts = [&](const std::string& dir, std::string_view base) {
    std::vector<std::string> out;
    for (std::string_view ext : kExts)
      out.push_back(library::join(dir, std::string(base) + std::string(ext)));
    return out;
  };
  if (!episode) {
    append_all(poster, with_exts(folder, stem + "-poster"));
    append_all(poster, with_exts(folder, "poster"));
    append_all(poster, with_exts(folder, "folder"));
    append_all(fanart, with_exts(folder, stem + "-fanart"));
    append_all(fanart, with_exts(folder, "fanart"));
  } else {
    if (auto show = library::parent_of(folder)) {
      append_all(poster, with_exts(*show, "poster"));
      append_all(poster, with_exts(*show, "folder"));
      append_all(fanart, with_exts(*show, "fanart"));
    }
    append_all(poster, with_exts(folder, stem + "-thumb"));
    append_all(poster, with_exts(folder, stem));
  }
  return Artwork{first_existing(poster, exists), first_existing(fanart, exists)};
}

}  // namespace

std::optional<std::string_view> whole_title_stem(std::string_view stem) {
  // The expression needs the literal "-part"; most stems have none.
  if (stem.find("-part") == std::string_view::npos) return std::nullopt;
  // The whole stem has to match: "Film-part2" gives "Film", while "Film-partial" passes the quick
  // test above and is refused here.
  auto m = part_suffix_re().full_captures(stem);
  if (!m) return std::nullopt;
  return m->group(1);
}

std::vector<std::string> candidate_nfo_paths(std::string_view video) {
  auto stem = library::file_stem_of(video);
  if (!stem || !text::is_valid_utf8(*stem)) return {};
  auto folder = library::parent_of(video);
  if (!folder) return {};
  std::vector<std::string> out = {library::join(*folder, *stem + ".nfo"),
                                  library::join(*folder, "movie.nfo")};
  // This comes last, so a "movie.nfo" in the folder is preferred to the whole title's own file.
  if (auto whole = whole_title_stem(*stem)) {
    out.push_back(library::join(*folder, std::string(*whole) + ".nfo"));
  }
  return out;
}

bool path_exists(const std::string& path) { return fs::stat_path(path).has_value(); }

std::optional<std::string> first_existing(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

// Flattens the element `root` into the map. `stack` holds the names of the open elements and
// `buffer` the text since the last start or end tag, so a value is the text directly before its
// end tag. For an actor holding name "X" and role "Y", the map gets "actors" = "X" and "role" =
// "Y". `pending_type` carries a uniqueid's type from its start tag to its end tag, where the value
// is known.
Result<FieldMap> read_fields(std::string_view document, std::string_view root) {
  xml::Tokenizer tokens(document);
  bool inside = false;
  std::vector<std::string> stack;
  std::string buffer;
  FieldMap map;
  std::optional<std::string> pending_type;

  for (;;) {
    ASSIGN_OR_RETURN(xml::Event event, tokens.next());
    // Also reached when `root` never appeared, which gives the empty map, or was never closed,
    // which gives the fields read so far.
    if (event.kind == xml::EventKind::Eof) return map;
    if (!inside) {
      if (event.kind == xml::EventKind::StartTag && event.name == root) {
        inside = true;
        stack.emplace_back(event.name);
        buffer.clear();
      }
      continue;
    }
    switch (event.kind) {
      case xml::EventKind::StartTag: {
        stack.emplace_back(event.name);
        // Text of the parent that stands before a child must not run into the child's value.
        buffer.clear();
        if (event.name == "uniqueid") {
          std::optional<std::string> type;
          bool is_default = false;
          for (const xml::Attribute& a : xml::attributes(event.content)) {
            if (a.name == "type") {
              type = text::is_valid_utf8(a.raw_value)
                         ? std::optional<std::string>(xml::without_non_xml_chars(a.raw_value))
                         : std::nullopt;
            } else if (a.name == "default") {
              is_default = is_default_flag(a.raw_value);
            }
          }
          pending_type = type;
          // Done after the attribute loop because "default" may be written before "type". Plain
          // assignment lets the last default win.
          if (pending_type && is_default) map["uniqueid:_default"] = *pending_type;
        }
        break;
      }
      case xml::EventKind::Text: {
        std::string_view run = xml::trim_xml_space(event.content);
        if (run.empty()) break;
        // Hand-made files often hold a bare "&" ("Films & Friends"): it is
        // read as the character, not as a reason to drop the whole file.
        ASSIGN_OR_RETURN(std::string resolved,
                         xml::unescape(run, xml::BareAmpersand::Literal));
        // Characters XML forbids are no part of any value (a raw U+001F
        // would also split a genre or actor entry in two).
        buffer += xml::without_non_xml_chars(resolved);
        break;
      }
      case xml::EventKind::CData:
        // Character data as written: many savers put plots and titles in
        // CDATA sections. Nothing inside is a reference.
        buffer += xml::without_non_xml_chars(event.content);
        break;
      case xml::EventKind::EndTag: {
        // The first end tag with the root's name ends the reading, so nothing after it can add a
        // field or cause an error.
        if (event.name == root) return map;
        std::optional<std::string> name;
        if (!stack.empty()) {
          name = std::move(stack.back());
          stack.pop_back();
        }
        const std::string value(text::trim(buffer));
        buffer.clear();
        // An empty element leaves no entry, so a later non-empty one of the same name can still
        // supply the value.
        if (value.empty()) {
          if (name == "uniqueid") pending_type.reset();
          break;
        }
        if (!name) break;
        if (*name == "genre") {
          append_entry(map, "genres", value);
        } else if (*name == "name") {
          // The element itself is already off the stack, so back() is its parent. A name under
          // anything but an actor is dropped and not stored as "name" either.
          if (!stack.empty() && stack.back() == "actor") append_entry(map, "actors", value);
        } else if (*name == "uniqueid") {
          if (pending_type) {
            // Assignment keeps the last value of a type, whereas try_emplace below keeps the first
            // text of an ordinary element. Nesting is not recorded there: a nested element is
            // stored under its own name too, and can take the place of a later one.
            map["uniqueid:" + *pending_type] = value;
            pending_type.reset();
          }
        } else if (text::is_valid_utf8(*name)) {
          map.try_emplace(*name, value);
        }
        break;
      }
      default:
        break;  // empty tags, comments, instructions, declarations
    }
  }
}

PluginUniqueId pick_plugin_uniqueid(const FieldMap& fields) {
  // A default of tmdb or imdb is passed over because those ids have their own candidate fields. A
  // default type without a stored value falls through to the count below.
  if (auto d = field(fields, "uniqueid:_default"); d && *d != "tmdb" && *d != "imdb") {
    if (auto v = field(fields, "uniqueid:" + *d)) return {PluginUniqueId::Kind::Found, *v};
  }
  std::vector<std::string> values;
  // The map is sorted, so all keys with this prefix stand together from lower_bound on. Elements
  // of the same type share a key and count once. With tmdb = 5 and tvdb = 42, the one value left
  // is 42, so it is Found.
  for (auto it = fields.lower_bound("uniqueid:");
       it != fields.end() && it->first.starts_with("uniqueid:"); ++it) {
    if (it->first == "uniqueid:tmdb" || it->first == "uniqueid:imdb" ||
        it->first == "uniqueid:_default") {
      continue;
    }
    values.push_back(it->second);
  }
  if (values.size() == 1) return {PluginUniqueId::Kind::Found, values.front()};
  if (values.empty()) return {PluginUniqueId::Kind::None, {}};
  return {PluginUniqueId::Kind::Several, {}};
}

std::optional<ParsedNfo> parse_movie(std::string_view document, std::string_view stem) {
  return parse_kind(document, stem, false);
}

std::optional<ParsedNfo> parse_tv_episode(std::string_view document, std::string_view stem) {
  return parse_kind(document, stem, true);
}

namespace {

// `exists` settles which files are there, but the chosen NFO is still read from disk. Only the
// first existing candidate is tried: if it is too large, not UTF-8, malformed or of another root
// element, the result is none, and later candidates are not consulted.
std::optional<AppliedNfo> read_applied_nfo(std::string_view video, const PathExists& exists) {
  auto stem = library::file_stem_of(video);
  auto folder = library::parent_of(video);
  if (!stem || !folder || !text::is_valid_utf8(*stem)) return std::nullopt;
  auto nfo = first_existing(candidate_nfo_paths(video), exists);
  if (!nfo) return std::nullopt;
  auto bytes = fs::read_file(*nfo, kMaxNfoBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;

  auto root = first_start_tag(*bytes);
  if (!root || (*root != "movie" && *root != "episodedetails")) return std::nullopt;
  const bool episode = *root == "episodedetails";
  auto parsed = episode ? parse_tv_episode(*bytes, *stem) : parse_movie(*bytes, *stem);
  if (!parsed) return std::nullopt;

  Candidate& c = parsed->candidate;
  c.id = "nfo:" + *stem;
  c.provider_id = "nfo";
  c.provider_name = "Applied (from .nfo)";
  Artwork art = local_artwork_paths_for_applied(*folder, *stem, episode, exists);
  // Only the stem was checked for UTF-8; the folder may hold other bytes, hence the lossy
  // conversion. Fanart is set first so that the poster fills the cover only when there is no
  // fanart.
  if (art.fanart) c.cover_url = plugin_api::make_local_image_ref(text::lossy_utf8(*art.fanart));
  if (art.poster) {
    c.poster_url = plugin_api::make_local_image_ref(text::lossy_utf8(*art.poster));
    if (c.cover_url.empty()) c.cover_url = *c.poster_url;
  }
  return AppliedNfo{std::move(parsed->candidate), std::move(parsed->keys), std::move(*bytes)};
}

}  // namespace

std::optional<AppliedNfo> parse_applied_nfo_with_fields(std::string_view video) {
  return read_applied_nfo(video, path_exists);
}

std::optional<Candidate> parse_applied_nfo(std::string_view video) {
  auto applied = parse_applied_nfo_with_fields(video);
  if (!applied) return std::nullopt;
  return std::move(applied->candidate);
}

std::optional<Candidate> parse_applied_nfo(std::string_view video, const PathExists& exists) {
  auto applied = read_applied_nfo(video, exists);
  if (!applied) return std::nullopt;
  return std::move(applied->candidate);
}

std::uint32_t title_hue(std::string_view title) {
  // The same value the seed alone would give: 5381 - 14 * 360 = 341.
  if (title.empty()) return 341;
  std::uint32_t hash = 5381;
  // Unsigned arithmetic makes overflow wrap, and unsigned bytes keep non-ASCII titles from
  // depending on the signedness of char. For "a": 5381 * 33 + 97 = 177670, and modulo 360 that is
  // 190.
  for (unsigned char byte : title) hash = hash * 33 + byte;
  return hash % 360;
}

}  // namespace quillery::nfo_parse
