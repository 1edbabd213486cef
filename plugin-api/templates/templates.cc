/*
 * Checks path templates such as "{show_title}/Season {season:02}" and renders them to paths with
 * '/' between segments. validate_template judges the text alone against the needs of a
 * TemplateKind. render_template repeats the token and character checks, splits the text into
 * segments of literal and value parts, fits each segment into its byte budget, then trims and
 * joins them. Unsafe characters are refused in literal text but silently dropped from values.
 * Failures travel as TemplateError, and no state is kept between calls.
 */
#include "plugin-api/templates/templates.h"

#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quillery::plugin_api::profile {
namespace {

// The twelve token names, in the order of the lookup table.
constexpr std::array<std::string_view, 12> kTokens{
    "title",   "year",      "kind",       "season",     "episode",     "tmdb_id",
    "imdb_id", "season:02", "show_title", "episode:02", "provider_id", "episode_title"};

// Characters that may not stand in literal text (they mean something to some
// file system); token values lose them and the slash as well.
constexpr std::string_view kUnsafeLiteral = "\"*:<>?\\|";
// A slash in literal text separates folders, but one in a value would add a folder the template
// never asked for: "AC/DC" becomes "ACDC".
constexpr std::string_view kDroppedFromValues = "\"*:<>?\\|/";

// A control character other than NUL (which has its own refusal): C0, DEL.
bool is_control(char c) {
  // char may be signed; without the cast every byte of a non-ASCII character would be negative and
  // count as below 0x20.
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != 0) || b == 0x7F;
}

bool is_unsafe_literal(char c) {
  return kUnsafeLiteral.find(c) != std::string_view::npos || is_control(c);
}

// How many bytes of a control character to drop start at `at`: C0 and DEL
// (one byte) and C1 (U+0080 to U+009F, two bytes), but not white space,
// which the collapsing step turns into spaces (U+0085 is a line break), nor
// NUL, which rendering refuses.
std::size_t dropped_control_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (is_control(text[at])) return lead >= 0x09 && lead <= 0x0D ? 0 : 1;
  if (lead != 0xC2 || at + 1 >= text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  return second >= 0x80 && second <= 0x9F && second != 0x85 ? 2 : 0;
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // The test may run at every byte, because in valid UTF-8 neither C2 nor an ASCII control byte
    // occurs in the middle of a character.
    if (const std::size_t dropped = dropped_control_at(text, at); dropped > 0) {
      at += dropped;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

// The match is exact, including case and spaces, so "{Title}" and "{season:2}" are unknown tokens.
bool is_token(std::string_view name) {
  for (std::string_view token : kTokens) {
    if (token == name) return true;
  }
  return false;
}

// One requirement, met when either token occurs. The first token is the one named in the error
// when neither does.
struct RequiredGroup {
  std::array<std::string_view, 2> tokens;  // second may be empty
};

// The order matters for the message, since validation reports the first unmet group: an episode
// template without any token is told about show_title.
std::vector<RequiredGroup> required_groups(TemplateKind kind) {
  const RequiredGroup title{{"title", ""}};
  const RequiredGroup show{{"show_title", ""}};
  const RequiredGroup season{{"season", "season:02"}};
  const RequiredGroup episode{{"episode", "episode:02"}};
  switch (kind) {
    case TemplateKind::Movie:
      return {title};
    case TemplateKind::TvShow:
      return {show};
    case TemplateKind::TvSeason:
      return {show, season};
    case TemplateKind::TvEpisode:
      return {show, season, episode};
  }
  return {};
}

// An absent number becomes empty text, whereas a present zero becomes "0".
template <typename N>
std::string number_text(const std::optional<N>& value) {
  return value ? std::to_string(static_cast<unsigned long>(*value)) : std::string();
}

// Two digits are a minimum, not a limit: 3 gives "03" and 112 gives "112".
template <typename N>
std::string padded_text(const std::optional<N>& value) {
  return value ? fmt::format("{:02}", static_cast<unsigned>(*value)) : std::string();
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : std::string();
}

// The raw value of a known token.
std::string token_value(std::string_view name, const TemplateValues& v) {
  // The ":02" is not parsed as a format. "season:02" is a whole name of its own, so another width
  // needs a new entry here and in kTokens.
  if (name == "title") return v.title;
  if (name == "year") return number_text(v.year);
  if (name == "kind") return v.kind;
  if (name == "season") return number_text(v.season);
  if (name == "episode") return number_text(v.episode);
  if (name == "tmdb_id") return number_text(v.tmdb_id);
  if (name == "imdb_id") return optional_text(v.imdb_id);
  if (name == "season:02") return padded_text(v.season);
  if (name == "show_title") return optional_text(v.show_title);
  if (name == "episode:02") return padded_text(v.episode);
  if (name == "provider_id") return v.provider_id;
  return optional_text(v.episode_title);  // episode_title: the callers checked the name
}

}  // namespace

std::string_view to_string(TemplateKind kind) {
  switch (kind) {
    case TemplateKind::Movie:
      return "Movie";
    case TemplateKind::TvShow:
      return "TvShow";
    case TemplateKind::TvSeason:
      return "TvSeason";
    case TemplateKind::TvEpisode:
      return "TvEpisode";
  }
  return "Movie";
}

std::string TemplateError::message() const {
  switch (code) {
    case Code::UnknownToken:
      return "unknown template token {" + token + "}";
    case Code::UnclosedToken:
      return "unclosed template token";
    case Code::MissingRequiredToken:
      return "missing required token {" + token + "} for " + std::string(to_string(kind));
    case Code::EmptyPath:
      return "template rendered an empty path";
    case Code::EmptySegment:
      return "template rendered an empty path segment";
    case Code::DotSegment:
      return "template rendered a dot path segment";
    case Code::UnsafeLiteral:
      return is_control(character)
                 ? fmt::format("unsafe literal character `\\u{{{:x}}}`",
                               static_cast<unsigned>(static_cast<unsigned char>(character)))
                 : std::string("unsafe literal character `") + character + "`";
    case Code::NulCharacter:
      return "template rendered a NUL character";
    case Code::SegmentTooLong:
      return fmt::format(
          "template text takes more than {} bytes in a folder name or {} in the file name",
          kMaxSegmentBytes, kMaxNameBytes);
  }
  return {};
}

// Each factory sets the code and just those fields that message() reads for that code; the rest
// keep their defaults.
TemplateError TemplateError::unknown_token(std::string name) {
  TemplateError e;
  e.code = Code::UnknownToken;
  e.token = std::move(name);
  return e;
}
TemplateError TemplateError::unclosed_token() {
  TemplateError e;
  e.code = Code::UnclosedToken;
  return e;
}
TemplateError TemplateError::missing_required_token(std::string token, TemplateKind kind) {
  TemplateError e;
  e.code = Code::MissingRequiredToken;
  e.token = std::move(token);
  e.kind = kind;
  return e;
}
TemplateError TemplateError::empty_path() {
  TemplateError e;
  e.code = Code::EmptyPath;
  return e;
}
TemplateError TemplateError::empty_segment() {
  TemplateError e;
  e.code = Code::EmptySegment;
  return e;
}
TemplateError TemplateError::dot_segment() {
  TemplateError e;
  e.code = Code::DotSegment;
  return e;
}
TemplateError TemplateError::unsafe_literal(char c) {
  TemplateError e;
  e.code = Code::UnsafeLiteral;
  e.character = c;
  return e;
}
TemplateError TemplateError::nul_character() {
  TemplateError e;
  e.code = Code::NulCharacter;
  return e;
}
TemplateError TemplateError::segment_too_long() {
  TemplateError e;
  e.code = Code::SegmentTooLong;
  return e;
}

namespace {

// One piece of a rendered segment: literal text or a token's value.
struct Part {
  std::string text;
  // True for a token's value. fit_segment may shorten only these parts.
  bool value = false;
};
using Segment = std::vector<Part>;

// The budget of segment `index` of `count`.
std::size_t segment_budget(std::size_t index, std::size_t count) {
  // In "a/b/c" segments 0 and 1 get the folder budget and segment 2, the file name, gets its own.
  return index + 1 == count ? kMaxNameBytes : kMaxSegmentBytes;
}

// Cuts the longest values of `segment` until it fits in `budget`; fails
// when its literal text alone does not.
TemplateResult<void> fit_segment(Segment& segment, std::size_t budget) {
  // Each pass shortens one value and counts again. With a budget of 100, 80 bytes of literal text
  // and values of 50 and 40, the excess is 70, so the first value is cut to nothing; the next pass
  // finds an excess of 20 and leaves 20 bytes of the second.
  while (true) {
    std::size_t total = 0;
    Part* longest = nullptr;
    for (Part& part : segment) {
      total += part.text.size();
      // The strict comparison picks the first of several equally long values.
      if (part.value && (longest == nullptr || part.text.size() > longest->text.size())) {
        longest = &part;
      }
    }
    if (total <= budget) return {};
    // No value is left to shorten: the segment has none, or all of them are already empty.
    if (longest == nullptr || longest->text.empty()) {
      return tl::unexpected(TemplateError::segment_too_long());
    }
    const std::size_t excess = total - budget;
    // The sizes are unsigned, so a plain subtraction would wrap round to a huge number when the
    // excess is larger than the value.
    const std::size_t keep = longest->text.size() > excess ? longest->text.size() - excess : 0;
    longest->text = std::string(text::cut_to_byte_budget(longest->text, keep));
  }
}

// The template's own text in each segment (what stands outside tokens)
// within the segment's budget.
TemplateResult<void> check_literal_budgets(std::string_view text) {
  // Starts with one count because text without a slash is still one segment. "a/{title}/b c" ends
  // with the counts 1, 0 and 3.
  std::vector<std::size_t> literal_bytes(1, 0);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    // When no further token opens, `open` is npos and the piece runs to the end of the text.
    for (const char c : text.substr(pos, open == std::string_view::npos ? open : open - pos)) {
      if (c == '/') {
        literal_bytes.push_back(0);
      } else {
        ++literal_bytes.back();
      }
    }
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;  // unclosed: refused before
    pos = close + 1;
  }
  // Runs after the scan because only then is it known which segment is the last and gets the file
  // name budget. Text that passes leaves fit_segment able to succeed, since cutting values is then
  // enough.
  for (std::size_t i = 0; i < literal_bytes.size(); ++i) {
    if (literal_bytes[i] > segment_budget(i, literal_bytes.size())) {
      return tl::unexpected(TemplateError::segment_too_long());
    }
  }
  return {};
}

}  // namespace

// Checks in a fixed order and reports the first failure: tokens from left to right, then the
// required ones, then the literal characters, then the byte budgets. No values are needed, so a
// template can be judged before there is a candidate.
TemplateResult<void> validate_template(std::string_view text, TemplateKind kind) {
  // Tokens, left to right.
  std::set<std::string_view> seen;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return tl::unexpected(TemplateError::unclosed_token());
    // A view into `text`, as are the names kept in `seen`. "{}" yields an empty name, which is
    // refused as unknown.
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (!is_token(name)) return tl::unexpected(TemplateError::unknown_token(std::string(name)));
    seen.insert(name);
    pos = close + 1;
  }

  // Required tokens of the kind.
  for (const RequiredGroup& group : required_groups(kind)) {
    bool met = false;
    for (std::string_view token : group.tokens) {
      if (!token.empty() && seen.count(token) > 0) met = true;
    }
    if (!met) {
      // Only the first name is reported: a season template with neither form is told that {season}
      // is missing, although {season:02} would do as well.
      return tl::unexpected(
          TemplateError::missing_required_token(std::string(group.tokens[0]), kind));
    }
  }

  // Literal characters outside tokens.
  bool inside = false;
  // The flag keeps token names out of the check, as the colon of "{season:02}" would be refused in
  // literal text. The scan above has made sure that every '{' has its '}'.
  for (char c : text) {
    if (c == '{') {
      inside = true;
    } else if (c == '}') {
      inside = false;
    } else if (!inside && is_unsafe_literal(c)) {
      return tl::unexpected(TemplateError::unsafe_literal(c));
    } else if (!inside && c == '\0') {
      // Rendering refuses it in every case, so saving it would only store a
      // template that can never be used.
      return tl::unexpected(TemplateError::nul_character());
    }
  }
  // Stays behind the token scan, because the count simply stops at an unclosed token.
  return check_literal_budgets(text);
}

// Returns the text unchanged or refuses it, never a shortened form. A slash passes as a folder
// separator, and NUL passes too, so render_template looks for it separately.
TemplateResult<std::string> sanitize_literal(std::string_view text) {
  for (const char c : text) {
    if (is_unsafe_literal(c)) return tl::unexpected(TemplateError::unsafe_literal(c));
  }
  return std::string(text);
}

std::string sanitize_path_segment(std::string_view value) {
  std::string kept;
  kept.reserve(value.size());
  for (char c : value) {
    // Works byte by byte, which is enough because all the dropped characters are ASCII and cannot
    // be part of a longer UTF-8 character.
    if (kDroppedFromValues.find(c) == std::string_view::npos) kept.push_back(c);
  }
  // White space is collapsed last, so that the spaces on both sides of a dropped character merge:
  // "A : B" becomes "A B".
  return text::collapse_white_space(without_controls(kept));
}

TemplateResult<std::string> render_template(std::string_view text, const TemplateValues& values) {
  // One segment exists from the start, so back() is valid before any slash has been seen.
  std::vector<Segment> segments(1);
  // Adds to the current segment and opens a new one at each slash. After a value "T", the literal
  // "x/y" leaves the segments "T" + "x" and "y".
  auto append_literal = [&segments](std::string_view literal) -> TemplateResult<void> {
    auto clean = sanitize_literal(literal);
    if (!clean) return tl::unexpected(clean.error());
    if (clean->find('\0') != std::string::npos) {
      return tl::unexpected(TemplateError::nul_character());
    }
    std::string_view rest = *clean;
    while (true) {
      const std::size_t slash = rest.find('/');
      // An empty piece is stored as well and adds no bytes. A leading slash thus leaves an empty
      // first segment, which the checks at the end refuse.
      segments.back().push_back({std::string(rest.substr(0, slash)), false});
      if (slash == std::string_view::npos) break;
      segments.emplace_back();
      rest.remove_prefix(slash + 1);
    }
    return {};
  };

  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      auto done = append_literal(text.substr(pos));
      if (!done) return tl::unexpected(done.error());
      break;
    }
    auto literal = append_literal(text.substr(pos, open - pos));
    if (!literal) return tl::unexpected(literal.error());
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return tl::unexpected(TemplateError::unclosed_token());
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // Rendering does not rely on an earlier validation. token_value needs this check, since it
    // answers any unknown name with the episode title.
    if (!is_token(name)) return tl::unexpected(TemplateError::unknown_token(std::string(name)));
    // Cleaning removes slashes from the value, so the number of segments depends on the template
    // alone.
    std::string value = sanitize_path_segment(token_value(name, values));
    if (value.find('\0') != std::string::npos) {
      return tl::unexpected(TemplateError::nul_character());
    }
    segments.back().push_back({std::move(value), true});  // never scanned for tokens again
    pos = close + 1;
  }

  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Fitting waits until the whole text is split, because the budget depends on which segment is
    // the last.
    auto fitted = fit_segment(segments[i], segment_budget(i, segments.size()));
    if (!fitted) return tl::unexpected(fitted.error());
    std::string joined;
    for (const Part& part : segments[i]) joined += part.text;
    // Trimming follows the cut, so it also removes a space left at the end by a shortened or empty
    // value: "{title} {year}" without a year gives "Heat " and then "Heat".
    pieces.emplace_back(text::trim(joined));
  }

  // Segment checks on the trimmed pieces.
  bool all_empty = true;
  bool any_empty = false;
  bool any_dot = false;
  for (const std::string& piece : pieces) {
    if (piece.empty()) {
      any_empty = true;
    } else {
      all_empty = false;
    }
    // Only the exact names "." and ".." count, as they would point to the same or the parent
    // folder; "..." is left alone.
    if (piece == "." || piece == "..") any_dot = true;
  }
  // Must be tested before any_empty, which is true here as well. "{year}/{title}" without a year
  // is an empty segment; without either value it is an empty path.
  if (all_empty) return tl::unexpected(TemplateError::empty_path());
  if (any_empty) return tl::unexpected(TemplateError::empty_segment());
  if (any_dot) return tl::unexpected(TemplateError::dot_segment());

  std::string result;
  // Slashes go only between pieces that are not empty, so the result neither starts nor ends with
  // one.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) result.push_back('/');
    result += pieces[i];
  }
  return result;
}

TemplateValues template_values(const Candidate& candidate) {
  // Copies the fields raw; cleaning happens in render_template as each token is replaced. Fields
  // the candidate lacks stay absent and render as empty text.
  TemplateValues v;
  v.title = candidate.title;
  v.year = candidate.year;
  switch (candidate.media_kind.kind()) {
    case MediaKind::Kind::Movie:
      v.kind = "movie";
      break;
    case MediaKind::Kind::TvEpisode:
      v.kind = "tv_episode";
      break;
    case MediaKind::Kind::Custom:
      v.kind = "custom";  // every plugin kind, whatever its id
      break;
  }
  v.season = candidate.season;
  v.episode = candidate.episode;
  v.tmdb_id = candidate.tmdb_id;
  v.imdb_id = candidate.imdb_id;
  v.show_title = candidate.show_title;
  v.provider_id = candidate.provider_id;
  v.episode_title = candidate.episode_title;
  return v;
}

TemplateResult<std::string> render_template(std::string_view text, const Candidate& candidate) {
  // Both overloads share one renderer, so a candidate gets the same checks and cuts as hand-made
  // values.
  return render_template(text, template_values(candidate));
}

}  // namespace quillery::plugin_api::profile
