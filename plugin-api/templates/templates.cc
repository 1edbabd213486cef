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
constexpr std::string_view kDroppedFromValues = "\"*:<>?\\|/";

bool is_token(std::string_view name) {
  for (std::string_view token : kTokens) {
    if (token == name) return true;
  }
  return false;
}

struct RequiredGroup {
  std::array<std::string_view, 2> tokens;  // second may be empty
};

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

template <typename N>
std::string number_text(const std::optional<N>& value) {
  return value ? std::to_string(static_cast<unsigned long>(*value)) : std::string();
}

template <typename N>
std::string padded_text(const std::optional<N>& value) {
  return value ? fmt::format("{:02}", static_cast<unsigned>(*value)) : std::string();
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : std::string();
}

// The raw value of a known token.
std::string token_value(std::string_view name, const TemplateValues& v) {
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
      return std::string("unsafe literal character `") + character + "`";
    case Code::NulCharacter:
      return "template rendered a NUL character";
  }
  return {};
}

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

TemplateResult<void> validate_template(std::string_view text, TemplateKind kind) {
  // Tokens, left to right.
  std::set<std::string_view> seen;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return tl::unexpected(TemplateError::unclosed_token());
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
      return tl::unexpected(
          TemplateError::missing_required_token(std::string(group.tokens[0]), kind));
    }
  }

  // Literal characters outside tokens.
  bool inside = false;
  for (char c : text) {
    if (c == '{') {
      inside = true;
    } else if (c == '}') {
      inside = false;
    } else if (!inside && kUnsafeLiteral.find(c) != std::string_view::npos) {
      return tl::unexpected(TemplateError::unsafe_literal(c));
    } else if (!inside && c == '\0') {
      // Rendering refuses it in every case, so saving it would only store a
      // template that can never be used.
      return tl::unexpected(TemplateError::nul_character());
    }
  }
  return {};
}

TemplateResult<std::string> sanitize_literal(std::string_view text) {
  const std::size_t bad = text.find_first_of(kUnsafeLiteral);
  if (bad != std::string_view::npos)
    return tl::unexpected(TemplateError::unsafe_literal(text[bad]));
  return std::string(text);
}

std::string sanitize_path_segment(std::string_view value) {
  std::string kept;
  kept.reserve(value.size());
  for (char c : value) {
    if (kDroppedFromValues.find(c) == std::string_view::npos) kept.push_back(c);
  }
  return text::collapse_white_space(kept);
}

TemplateResult<std::string> render_template(std::string_view text, const TemplateValues& values) {
  std::string out;
  out.reserve(text.size());
  auto append_literal = [&out](std::string_view literal) -> TemplateResult<void> {
    auto clean = sanitize_literal(literal);
    if (!clean) return tl::unexpected(clean.error());
    if (clean->find('\0') != std::string::npos) {
      return tl::unexpected(TemplateError::nul_character());
    }
    out += *clean;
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
    if (!is_token(name)) return tl::unexpected(TemplateError::unknown_token(std::string(name)));
    const std::string value = sanitize_path_segment(token_value(name, values));
    if (value.find('\0') != std::string::npos) {
      return tl::unexpected(TemplateError::nul_character());
    }
    out += value;  // never scanned for tokens again
    pos = close + 1;
  }

  // Segment checks on the trimmed pieces.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = out.find('/', start);
    const std::string_view piece = std::string_view(out).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    pieces.emplace_back(text::trim(piece));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  bool all_empty = true;
  bool any_empty = false;
  bool any_dot = false;
  for (const std::string& piece : pieces) {
    if (piece.empty()) {
      any_empty = true;
    } else {
      all_empty = false;
    }
    if (piece == "." || piece == "..") any_dot = true;
  }
  if (all_empty) return tl::unexpected(TemplateError::empty_path());
  if (any_empty) return tl::unexpected(TemplateError::empty_segment());
  if (any_dot) return tl::unexpected(TemplateError::dot_segment());

  std::string result;
  result.reserve(out.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) result.push_back('/');
    result += pieces[i];
  }
  return result;
}

TemplateValues template_values(const Candidate& candidate) {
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
  return render_template(text, template_values(candidate));
}

}  // namespace quillery::plugin_api::profile
