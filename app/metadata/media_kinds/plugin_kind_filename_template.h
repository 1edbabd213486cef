// The user's per-kind file-name templates for plugin media kinds: a folder
// template and a base-name template written with tokens such as {id} and
// {title}, their validation and normalisation, and the rewriting of a
// plugin's layout intent with them before a plugin-driven preview or apply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include "app/core/settings/settings.h"
#include "plugin-api/provider/layout_intent.h"
#include "plugin-api/types/candidate.h"

namespace quillery::plugin_kind_filename_template {

using settings::PluginKindFilenameTemplateSettings;

enum class TemplateErrorKind {
  MissingIdToken,
  UnknownToken,
  UnclosedToken,
  EmptyFilename,
  UnsafePathComponent,
};

// `detail` is the unknown token's trimmed name or the unsafe component.
struct PluginKindFilenameTemplateError {
  TemplateErrorKind kind = TemplateErrorKind::MissingIdToken;
  std::string detail;

  // The text the page shows.
  std::string message() const;
  bool operator==(const PluginKindFilenameTemplateError&) const = default;
};

template <typename T>
using TemplateResult = tl::expected<T, PluginKindFilenameTemplateError>;

using TokenValues = std::map<std::string, std::string, std::less<>>;
// Kind id to normalised templates.
using TemplatesByKind = std::map<std::string, PluginKindFilenameTemplateSettings>;

// The trimmed token names in order (not compared with the known names).
TemplateResult<std::vector<std::string>> parse_tokens(std::string_view tmpl);
TemplateResult<void> validate_settings(const PluginKindFilenameTemplateSettings& s);
// None when both templates are blank: the kind has no template.
TemplateResult<std::optional<PluginKindFilenameTemplateSettings>> normalize_settings(
    const PluginKindFilenameTemplateSettings& s);
TemplateResult<std::string> render(std::string_view tmpl, const TokenValues& values);
// One safe path component, possibly empty.
TemplateResult<std::string> sanitize_component(std::string_view text);
// The non-empty rendered components of a folder template.
TemplateResult<std::vector<std::string>> render_subdir(std::string_view folder_template,
                                                       const TokenValues& values);
plugin_api::protocol::SidecarIntent rewrite_sidecar(const plugin_api::protocol::SidecarIntent& s,
                                                    std::string_view base);
// The token values of a candidate.
TokenValues token_values(const plugin_api::Candidate& candidate);
// The intent with the user's naming for the candidate's kind, or an
// unchanged copy when no template applies.
TemplateResult<plugin_api::protocol::LayoutIntent> apply_template_to_intent(
    const plugin_api::protocol::LayoutIntent& intent, const plugin_api::Candidate& candidate,
    const TemplatesByKind& templates);

// Every stored entry normalised; the first invalid entry fails the call.
TemplateResult<TemplatesByKind> normalize_all(
    const std::map<std::string, PluginKindFilenameTemplateSettings>& stored);

}  // namespace quillery::plugin_kind_filename_template
