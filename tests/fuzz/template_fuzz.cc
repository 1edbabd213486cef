// Output-profile path templates on arbitrary template text and token values.
//
// Properties: a rendered path never leaves the folder it is joined under: it
// is relative, holds no NUL, and has no empty, "." or ".." segment; and a
// template that validates for some kind fails to render only because of what
// the values make of it (an empty or dot segment, a NUL a value holds), never
// because of its own text.
#include <array>
#include <string>

#include "plugin-api/templates/templates.h"
#include "tests/fuzz/fuzz_check.h"

namespace quillery::fuzz {
namespace {

using plugin_api::profile::TemplateError;
using plugin_api::profile::TemplateKind;

void check_path(const std::string& path) {
  FUZZ_CHECK(!path.empty(), "a rendered path is empty");
  FUZZ_CHECK(path.front() != '/', "a rendered path is absolute");
  FUZZ_CHECK(path.find('\0') == std::string::npos, "a rendered path holds a NUL");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string segment =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    FUZZ_CHECK(!segment.empty(), "a rendered path has an empty segment");
    FUZZ_CHECK(segment != "." && segment != "..", "a rendered path has a dot segment");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

// Failures that the token values can cause: empty or dot segments, and a NUL
// when some value holds one.
bool value_dependent(TemplateError::Code code, bool value_has_nul) {
  return code == TemplateError::Code::EmptyPath || code == TemplateError::Code::EmptySegment ||
         code == TemplateError::Code::DotSegment ||
         (value_has_nul && code == TemplateError::Code::NulCharacter);
}

}  // namespace
}  // namespace quillery::fuzz

// Input fields, cut at 0xFF: template, title, show title, episode title,
// IMDb id, provider id, kind, numbers (year, season, episode, TMDB id from
// the bytes of the last field; a missing byte leaves the value absent).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillery;
  using namespace quillery::plugin_api::profile;
  const auto f = fuzz::fields(fuzz::as_text(data, size), 8);
  TemplateValues values;
  values.title = std::string(f[1]);
  if (!f[2].empty()) values.show_title = std::string(f[2]);
  if (!f[3].empty()) values.episode_title = std::string(f[3]);
  if (!f[4].empty()) values.imdb_id = std::string(f[4]);
  values.provider_id = std::string(f[5]);
  values.kind = std::string(f[6]);
  const std::string_view numbers = f[7];
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(numbers[i]); };
  if (numbers.size() > 1) values.year = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
  if (numbers.size() > 2) values.season = byte(2);
  if (numbers.size() > 3) values.episode = byte(3);
  if (numbers.size() > 5) values.tmdb_id = static_cast<std::uint32_t>(byte(4) << 8 | byte(5));

  const std::string_view text = f[0];
  bool value_has_nul = false;
  for (std::size_t i = 1; i < 7; ++i)
    value_has_nul = value_has_nul || f[i].find('\0') != std::string_view::npos;
  auto rendered = render_template(text, values);
  if (rendered) fuzz::check_path(*rendered);
  for (TemplateKind kind : {TemplateKind::Movie, TemplateKind::TvShow, TemplateKind::TvSeason,
                            TemplateKind::TvEpisode}) {
    if (!validate_template(text, kind)) continue;
    FUZZ_CHECK(rendered || fuzz::value_dependent(rendered.error().code, value_has_nul),
               "a template that validates fails to render because of its own text");
    break;
  }
  return 0;
}
