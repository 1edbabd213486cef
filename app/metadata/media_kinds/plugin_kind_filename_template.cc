/*
 * Applies a user's token templates to the names in a plugin's layout intent. Stored settings enter
 * through normalize_all, which trims each entry and checks its tokens by way of
 * normalize_settings, validate_settings and parse_tokens. Later apply_template_to_intent collects
 * a candidate's token values, renders the templates with them, sanitises each resulting path
 * component and renames the sidecars to match. Errors travel back as TemplateResult values, and
 * the functions share no mutable state, so each call depends on its arguments alone.
 */
#include "app/metadata/media_kinds/plugin_kind_filename_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::plugin_kind_filename_template {

namespace {

using plugin_api::Candidate;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::SidecarIntent;
using K = TemplateErrorKind;

// Counted in bytes, not characters, and applied before rewrite_sidecar adds its ending: a 220-byte
// base gives a "-poster.jpg" sidecar of 231 bytes.
constexpr std::size_t kMaxComponentBytes = 220;

// Keep in step with the keys in token_values: a name listed only here renders as nothing, and a
// key present only there is rejected as unknown.
constexpr std::array<std::string_view, 10> kTokens = {
    "id", "title", "studio", "maker", "label", "director", "actors", "actor", "date", "year"};

bool is_known_token(std::string_view name) {
  return std::find(kTokens.begin(), kTokens.end(), name) != kTokens.end();
}

// Returns the unexpected wrapper, which converts to a TemplateResult of whatever value type the
// caller has.
tl::unexpected<PluginKindFilenameTemplateError> fail(K kind, std::string detail = {}) {
  return tl::unexpected(PluginKindFilenameTemplateError{kind, std::move(detail)});
}

// Decodes one code point at `i` (an invalid byte reads as itself) and
// advances `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start a
  // sequence, such as a continuation byte.
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) {
    // Stepping over one byte keeps the caller's loop moving and lets the byte after a broken one
    // be decoded afresh.
    ++i;
    return 0xFFFD;
  }
  // The lead byte keeps its payload bits and each later byte adds six: C3 A9 gives 3, then 3 << 6
  // | 0x29 = 0xE9.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Both slashes are in the set, so text from a token value cannot add a path level.
bool replaced_in_component(char32_t c) {
  if (text::is_white_space(c)) return true;
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  // Without this test the subtraction below would wrap around for a name shorter than the suffix.
  if (s.size() < suffix.size()) return false;
  return text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The result is a view into the argument, so the caller's string must outlive it.
std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PluginKindFilenameTemplateError::message() const {
  switch (kind) {
    case K::MissingIdToken:
      return "Plugin filename template must include {id} in the folder or filename";
    case K::UnknownToken:
      // Doubled braces are literal in fmt, so a detail of "ID" prints as `{ID}`.
      return fmt::format("Plugin filename template has unknown token `{{{}}}`", detail);
    case K::UnclosedToken:
      return "Plugin filename template contains an unclosed token";
    case K::EmptyFilename:
      return "Plugin filename template produced an empty filename";
    case K::UnsafePathComponent:
      return fmt::format("Plugin filename template produced an unsafe path component `{}`", detail);
  }
  return {};
}

TemplateResult<std::vector<std::string>> parse_tokens(std::string_view tmpl) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (true) {
    // A "}" outside a token is plain text, so "{id} } x" yields only "id". A "{" inside a token
    // becomes part of its name: "{a{id}" yields "a{id".
    const auto open = tmpl.find('{', pos);
    if (open == std::string_view::npos) return names;
    const auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) return fail(K::UnclosedToken);
    names.emplace_back(text::trim(tmpl.substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
}

TemplateResult<void> validate_settings(const PluginKindFilenameTemplateSettings& s) {
  // Shared by both templates, so {id} in either one is enough.
  bool has_id = false;
  for (const std::string* tmpl : {&s.folder_template, &s.basename_template}) {
    auto names = parse_tokens(*tmpl);
    if (!names) return tl::unexpected(names.error());
    for (const auto& name : *names) {
      if (!is_known_token(name)) return fail(K::UnknownToken, name);
      has_id = has_id || name == "id";
    }
  }
  // Tested after the loop, so a bad token is reported ahead of a missing id: "{ID}" fails as
  // unknown.
  if (!has_id) return fail(K::MissingIdToken);
  return {};
}

TemplateResult<std::optional<PluginKindFilenameTemplateSettings>> normalize_settings(
    const PluginKindFilenameTemplateSettings& s) {
  PluginKindFilenameTemplateSettings trimmed{std::string(text::trim(s.folder_template)),
                                             std::string(text::trim(s.basename_template))};
  if (trimmed.folder_template.empty() && trimmed.basename_template.empty()) {
    return std::optional<PluginKindFilenameTemplateSettings>();
  }
  // Comes before validation, so a folder template without a base name gets this error whatever
  // tokens it holds.
  if (trimmed.basename_template.empty()) return fail(K::EmptyFilename);
  if (auto ok = validate_settings(trimmed); !ok) return tl::unexpected(ok.error());
  return std::optional(std::move(trimmed));
}

TemplateResult<std::string> render(std::string_view tmpl, const TokenValues& values) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out += tmpl.substr(pos);
      return out;
    }
    out += tmpl.substr(pos, open - pos);
    const auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) return fail(K::UnclosedToken);
    const auto name = text::trim(tmpl.substr(open + 1, close - open - 1));
    if (!is_known_token(name)) return fail(K::UnknownToken, std::string(name));
    // A known token without an entry in `values` expands to nothing. Inserted text is not scanned
    // again, so a title that contains "{id}" keeps it literally.
    if (auto it = values.find(name); it != values.end()) out += it->second;
    pos = close + 1;
  }
}

TemplateResult<std::string> sanitize_component(std::string_view input) {
  std::string replaced;
  bool in_run = false;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(input, i);
    // A run of replaced characters becomes one space, so "a/b: c" turns into "a b c".
    if (replaced_in_component(c)) {
      if (!in_run) replaced += ' ';
      in_run = true;
    } else {
      replaced += input.substr(start, i - start);
      in_run = false;
    }
  }
  // The order matters: the inner trim exposes outer dots, trim_dots removes them, and the last
  // trim drops the spaces they hid. "  ..name.. " becomes "..name.." and then "name".
  std::string_view s = text::trim(trim_dots(text::trim(replaced)));
  // A dot can still lead when a space stood between dots; refusing it here keeps a component from
  // starting with one.
  if (!s.empty() && s.front() == '.') return fail(K::UnsafePathComponent, std::string(s));
  return std::string(text::cut_to_byte_budget(s, kMaxComponentBytes));
}

TemplateResult<std::vector<std::string>> render_subdir(std::string_view folder_template,
                                                       const TokenValues& values) {
  std::vector<std::string> components;
  std::size_t pos = 0;
  while (true) {
    // The template is split before its tokens are filled in, so a slash in a value does not create
    // a folder: "{maker}/{id}" with maker "A/B" gives "A B" and then the id.
    const auto slash = folder_template.find('/', pos);
    const auto piece = folder_template.substr(
        pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    auto rendered = render(piece, values);
    if (!rendered) return tl::unexpected(rendered.error());
    auto component = sanitize_component(*rendered);
    if (!component) return tl::unexpected(component.error());
    // A piece that renders empty is dropped, so a candidate without a maker simply loses that
    // folder level.
    if (!component->empty()) components.push_back(std::move(*component));
    if (slash == std::string_view::npos) return components;
    pos = slash + 1;
  }
}

SidecarIntent rewrite_sidecar(const SidecarIntent& sidecar, std::string_view base) {
  // Only the name can change; the other fields are copied. A sidecar with none of these endings
  // keeps its name.
  SidecarIntent out = sidecar;
  if (ends_with_ascii_ci(sidecar.name, ".nfo")) {
    out.name = fmt::format("{}.nfo", base);
  } else if (ends_with_ascii_ci(sidecar.name, "-poster.jpg")) {
    out.name = fmt::format("{}-poster.jpg", base);
  } else if (ends_with_ascii_ci(sidecar.name, "-fanart.jpg")) {
    out.name = fmt::format("{}-fanart.jpg", base);
  }
  return out;
}

TokenValues token_values(const Candidate& c) {
  std::string year;
  // An explicit year wins over the one cut from `premiered`. The cut takes four bytes and is
  // skipped if the fifth is a continuation byte, which would mean splitting a character; the bytes
  // are not checked to be digits.
  if (c.year) {
    year = std::to_string(*c.year);
  } else if (c.premiered.size() >= 4 &&
             (c.premiered.size() == 4 ||
              (static_cast<unsigned char>(c.premiered[4]) & 0xC0) != 0x80)) {
    year = c.premiered.substr(0, 4);
  }
  return TokenValues{
      {"id", c.external_id},
      {"title", c.title},
      {"studio", c.studio},
      {"maker", c.maker},
      {"label", c.label},
      {"director", c.director},
      {"actors", join(c.actors, ", ")},
      {"actor", c.actors.empty() ? std::string() : c.actors.front()},
      {"date", c.premiered},
      {"year", year},
  };
}

TemplateResult<LayoutIntent> apply_template_to_intent(const LayoutIntent& intent,
                                                      const Candidate& candidate,
                                                      const TemplatesByKind& templates) {
  if (!candidate.media_kind.is_custom()) return intent;
  auto it = templates.find(std::string(candidate.media_kind.kind_id()));
  if (it == templates.end()) return intent;
  const auto& settings = it->second;
  // A blank base name counts as no template here, even if the folder template is set.
  if (text::trim(settings.basename_template).empty()) return intent;
  // An intent that lists its own file moves keeps the plugin's naming.
  if (!intent.file_moves.empty()) return intent;
  // The map may hold entries that did not pass through normalize_all, so the tokens are checked
  // again before rendering.
  if (auto ok = validate_settings(settings); !ok) return tl::unexpected(ok.error());
  const auto values = token_values(candidate);
  auto rendered = render(settings.basename_template, values);
  if (!rendered) return tl::unexpected(rendered.error());
  auto base = sanitize_component(*rendered);
  if (!base) return tl::unexpected(base.error());
  // Values can be blank even when the template is not: "{title}" with a title of spaces ends here.
  if (base->empty()) return fail(K::EmptyFilename);
  LayoutIntent out = intent;
  if (!text::trim(settings.folder_template).empty()) {
    auto subdir = render_subdir(settings.folder_template, values);
    if (!subdir) return tl::unexpected(subdir.error());
    // If every folder component renders empty, the plugin's own subdir stays in place.
    if (!subdir->empty()) out.subdir = std::move(*subdir);
  }
  // Copied rather than moved, because the sidecar loop still reads `base`.
  out.base_name = *base;
  for (auto& sidecar : out.sidecars) sidecar = rewrite_sidecar(sidecar, *base);
  return out;
}

TemplateResult<TemplatesByKind> normalize_all(
    const std::map<std::string, PluginKindFilenameTemplateSettings>& stored) {
  TemplatesByKind out;
  for (const auto& [kind_id, entry] : stored) {
    auto normalized = normalize_settings(entry);
    if (!normalized) return tl::unexpected(normalized.error());
    // A blank entry gets no key, so apply_template_to_intent finds nothing for that kind and
    // returns the intent unchanged.
    if (*normalized) out.emplace(kind_id, std::move(**normalized));
  }
  return out;
}

}  // namespace quillery::plugin_kind_filename_template
