// The path template language of output profiles: literal text with tokens in
// braces ("Movies/{title} ({year})/{title} ({year})") that stand for fields of
// the chosen candidate. Validation checks a template for what it names;
// rendering turns it into a relative path that can never leave the folder it
// is joined under (no empty, "." or ".." segment, no leading "/").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "plugin-api/types/candidate.h"

namespace quillery::plugin_api::profile {

// What a template names, and with it which tokens it must contain.
enum class TemplateKind : std::uint8_t { Movie, TvShow, TvSeason, TvEpisode };

// "Movie", "TvShow", "TvSeason", "TvEpisode".
std::string_view to_string(TemplateKind kind);

struct TemplateError {
  enum class Code : std::uint8_t {
    UnknownToken,  // token: the name between the braces
    UnclosedToken,
    MissingRequiredToken,  // token: first token of the unmet group; kind
    EmptyPath,
    EmptySegment,
    DotSegment,
    UnsafeLiteral,  // character
    // A NUL character would cut the path short where it reaches the operating
    // system, so a path holding one is refused.
    NulCharacter,
    // The template's own text in one segment takes more than the segment's
    // budget, whatever the values.
    SegmentTooLong,
  };

  Code code = Code::EmptyPath;
  std::string token;
  TemplateKind kind = TemplateKind::Movie;
  char character = '\0';

  // The whole message, e.g. "unknown template token {year:04}" or
  // "missing required token {season} for TvEpisode".
  std::string message() const;

  bool operator==(const TemplateError&) const = default;

  static TemplateError unknown_token(std::string name);
  static TemplateError unclosed_token();
  static TemplateError missing_required_token(std::string token, TemplateKind kind);
  static TemplateError empty_path();
  static TemplateError empty_segment();
  static TemplateError dot_segment();
  static TemplateError unsafe_literal(char c);
  static TemplateError nul_character();
  static TemplateError segment_too_long();
};

// The most bytes a rendered folder segment may take, and the last segment
// (the file name, before any part suffix and extension the caller adds): as
// the built-in layouts allow.
inline constexpr std::size_t kMaxSegmentBytes = 255;
inline constexpr std::size_t kMaxNameBytes = 220;

template <typename T>
using TemplateResult = tl::expected<T, TemplateError>;

// The token values a template renders from. Absent optional values render as
// empty text.
struct TemplateValues {
  std::string title;
  std::optional<std::uint16_t> year;
  std::string kind;  // "movie", "tv_episode", or "custom" for every plugin kind
  std::optional<std::uint8_t> season;
  std::optional<std::uint8_t> episode;
  std::optional<std::uint32_t> tmdb_id;
  std::optional<std::string> imdb_id;
  std::optional<std::string> show_title;
  std::string provider_id;
  std::optional<std::string> episode_title;
};

// The token values of a candidate.
TemplateValues template_values(const Candidate& candidate);

// Checks the tokens (each closed and one of the twelve), the required tokens
// of `kind`, the literal characters (control characters are unsafe too) and
// the literal text of each segment against its budget, in that order; the
// first fault wins.
[[nodiscard]] TemplateResult<void> validate_template(std::string_view text, TemplateKind kind);

// Renders a template into a relative path with "/" separators. A segment
// over its budget has its longest token values cut (on character
// boundaries) until it fits.
[[nodiscard]] TemplateResult<std::string> render_template(std::string_view text,
                                                          const TemplateValues& values);
[[nodiscard]] TemplateResult<std::string> render_template(std::string_view text,
                                                          const Candidate& candidate);

// Returns the literal text unchanged, or UnsafeLiteral with its first unsafe
// character (one of " * : < > ? \ |, or a control character other than NUL).
[[nodiscard]] TemplateResult<std::string> sanitize_literal(std::string_view text);

// Cleans a token value: drops " * : < > ? \ | and /, and the control
// characters (C0, DEL, C1) that are not white space or NUL, then collapses
// runs of white space to single spaces and trims both ends.
std::string sanitize_path_segment(std::string_view value);

}  // namespace quillery::plugin_api::profile
