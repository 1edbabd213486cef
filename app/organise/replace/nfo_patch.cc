/*
 * Replaces chosen fields by editing the NFO as text, without building a tree. patch_nfo_fields
 * first renders a fresh document holding just the chosen fields and takes the part between its
 * root tags. It then cuts the old elements out with the patterns from field_removal_patterns and
 * inserts the rendered part. The caller's text is only read, so a failure at any step leaves
 * nothing half patched.
 */
#include "app/organise/replace/nfo_patch.h"

#include <fmt/format.h>

#include "app/organise/apply/nfo_writer.h"
#include "base/regex/regex.h"

namespace quillery::replace {

namespace {

using plugin_api::MediaKind;

// Unicode White_Space, spelled out (RE2's \s is ASCII only).
constexpr std::string_view kWs =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

// One element named `name`: its name ends at white space, "/" or ">" (so
// "title-sort" is not "title"), and a self-closing element is taken whole
// instead of running on to a later closing tag. `attrs` must match inside
// the start tag after the white space that ends the name.
std::string element_pattern(std::string_view name, std::string_view attrs) {
  // The flags ignore case and let "." cross line breaks, and the lazy body stops at the first
  // closing tag. The white space after the element goes with it, so the next element moves up into
  // the old indentation: "  <plot>x</plot>\n  <title>" becomes "  <title>". The name is inserted
  // as a pattern, so it must hold no regex characters.
  return fmt::format("(?is)<{0}(?:{1}{2})?(?:/>|>.*?</{0}>){1}*", name, kWs, attrs);
}

// The attributes are matched lazily so that "/>" is tried before the slash is swallowed. A greedy
// match on `<plot a="b"/>` would take the slash too and run on to a later closing tag.
std::string plain(std::string_view name) { return element_pattern(name, "[^>]*?"); }

// Matching on the type lets the tmdb id be replaced while the imdb one stays. The \b keeps "type"
// from matching at the end of a longer word such as "subtype".
std::string uniqueid(std::string_view type) {
  // The whole start tag must then carry type="{type}" (either quote).
  return fmt::format(
      "(?is)<uniqueid{0}[^>]*?\\btype{0}*={0}*[\"']{1}[\"'][^>]*?(?:/>|>.*?</uniqueid>){0}*", kWs,
      type);
}

}  // namespace

// Two patterns are needed where a field can be rendered as two elements: tags as tag and genre, an
// episode's date as aired and premiered. With one missing, the old element would stay beside the
// new ones.
std::vector<std::string> field_removal_patterns(NfoField field) {
  switch (field) {
    case NfoField::Title:
      return {plain("title")};
    case NfoField::Year:
      return {plain("year")};
    case NfoField::Premiered:
      return {plain("premiered"), plain("aired")};
    case NfoField::Runtime:
      return {plain("runtime")};
    case NfoField::Plot:
      return {plain("plot")};
    case NfoField::Mpaa:
      return {plain("mpaa")};
    case NfoField::Director:
      return {plain("director")};
    case NfoField::Studio:
      return {plain("studio")};
    case NfoField::Actors:
      return {plain("actor")};
    case NfoField::Tags:
      return {plain("tag"), plain("genre")};
    case NfoField::Season:
      return {plain("season")};
    case NfoField::Episode:
      return {plain("episode")};
    case NfoField::ShowTitle:
      return {plain("showtitle")};
    case NfoField::TmdbId:
      return {uniqueid("tmdb")};
    case NfoField::ImdbId:
      return {uniqueid("imdb")};
  }
  return {};
}

Result<std::string> patch_nfo_fields(std::string_view nfo_text, const Candidate& working,
                                     const NfoFieldSet& patch_set) {
  // Comes before the media kind is looked at, so an empty set succeeds for a custom kind as well.
  if (patch_set.empty()) return std::string(nfo_text);
  std::string_view root;
  switch (working.media_kind.kind()) {
    case MediaKind::Kind::Movie:
      root = "movie";
      break;
    case MediaKind::Kind::TvEpisode:
      root = "episodedetails";
      break;
    case MediaKind::Kind::Custom:
      return make_error(
          "replace blocked: selective Replace is not supported for this media kind yet");
  }

  const std::string rendered = root == "movie"
                                   ? nfo::movie_nfo_with_fields(working, "", patch_set)
                                   : nfo::tv_episode_nfo_with_fields(working, patch_set);
  const std::string open = fmt::format("<{}", root);
  const std::string close = fmt::format("</{}>", root);
  const std::size_t open_at = rendered.find(open);
  const std::size_t gt = open_at == std::string::npos ? open_at : rendered.find('>', open_at);
  const std::size_t close_at = rendered.rfind(close);
  // The last test keeps the unsigned subtraction below from wrapping. For "<movie>\n
  // <plot>x</plot>\n</movie>", gt is 6 and close_at is 25, so the inner part has 18 characters, or
  // 16 once its outer line breaks are trimmed.
  if (open_at == std::string::npos || gt == std::string::npos || close_at == std::string::npos ||
      close_at < gt) {
    return make_error("replace blocked: failed to render selected NFO fields");
  }
  std::string_view inner = std::string_view(rendered).substr(gt + 1, close_at - gt - 1);
  while (!inner.empty() && inner.front() == '\n') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '\n') inner.remove_suffix(1);
  // Only line breaks were trimmed, so the first element keeps its indentation.
  const std::string fragment = std::string(inner) + "\n";

  std::string text(nfo_text);
  for (NfoField field : patch_set) {
    for (const std::string& pattern : field_removal_patterns(field)) {
      auto re = regex::Regex::compile(pattern);
      if (!re) {
        Error error = std::move(re).error();
        error.add_context(
            fmt::format("compile NFO field patch regex for {}", enumerator_name(field)));
        return tl::unexpected(std::move(error));
      }
      // Cuts each match in the whole text, also one nested inside another element.
      text = re->replace_all(text, [](const regex::Match&) { return std::string(); });
    }
  }

  // Searched after the cuts, since they shift positions. The last closing tag counts, so text
  // after the root survives. Unlike the element patterns this search heeds case: "</MOVIE>" is not
  // found.
  const std::size_t insert_at = text.rfind(close);
  if (insert_at == std::string::npos) {
    return make_error("replace blocked: on-disk NFO root changed; reopen Compare");
  }
  std::string out = text.substr(0, insert_at);
  // The closing tag may stand on the same line as the last element, or the cut may have taken the
  // line break before it; the fragment must still start on its own line.
  if (out.empty() || out.back() != '\n') out += '\n';
  out += fragment;
  out += text.substr(insert_at);
  return out;
}

}  // namespace quillery::replace
