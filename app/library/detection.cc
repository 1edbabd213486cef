/*
 * Compiles the patterns of plugin manifests into one flat list and turns a file name into a
 * canonical id and query. The list order set while compiling decides which plugin wins in
 * `detect`, which fills the winner's id template from its match.
 */
#include "app/library/detection.h"

#include "app/library/names.h"
#include "base/log/log.h"
#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::detection {

// For groups "abc" and "1", "${1}-${2}" gives "abc-1". A `$` without a brace is copied as it is,
// and a placeholder without a matching group adds nothing. Inserted text is not scanned again, so
// a "${" from a file name stays literal.
std::string expand_canonical_template(const regex::Regex& expression, const regex::Match& match,
                                      std::string_view t) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '{') {
      std::size_t close = t.find('}', i + 2);
      if (close == std::string_view::npos) break;
      std::string_view name = t.substr(i + 2, close - i - 2);
      std::optional<std::string_view> text;
      if (auto n = library::parse_plain_decimal(name)) {
        text = match.group(static_cast<std::size_t>(*n));
      } else if (expression.group_index(name)) {
        text = match.group(name);
      }
      if (text) out.append(*text);
      i = close + 1;
    } else {
      out.push_back(t[i]);
      ++i;
    }
  }
  return out;
}

DetectionRegistry DetectionRegistry::from_manifests(
    const std::vector<DetectionManifest>& manifests) {
  DetectionRegistry registry;
  for (const DetectionManifest& m : manifests) {
    // Compiled once per manifest and copied into each of its patterns. A failure leaves it empty
    // but keeps the patterns.
    std::optional<regex::Regex> part;
    if (m.part_regex) {
      auto compiled = regex::Regex::compile(*m.part_regex);
      if (compiled) {
        part = *std::move(compiled);
      } else {
        LOG_WARN(
            "plugin `{}` grouping.part_regex failed to compile post-install: {} — falling back to "
            "host's built-in part regex for this plugin's grouped rows.",
            m.id, compiled.error().message());
      }
    }
    for (const DetectionPatternDecl& p : m.detection_patterns) {
      auto compiled = regex::Regex::compile(p.regex);
      if (!compiled) {
        LOG_WARN(
            "plugin `{}` detection_pattern (kind `{}`) failed to compile post-install: {} — "
            "skipping this pattern. Other patterns from this and other plugins still work.",
            m.id, p.kind_id, compiled.error().message());
        continue;
      }
      registry.patterns_.push_back(CompiledPattern{m.id, p.kind_id, *std::move(compiled),
                                                   p.canonical_id_capture, p.canonical_id_normalize,
                                                   m.strategy, part});
    }
  }
  return registry;
}

std::optional<DetectionMatch> DetectionRegistry::detect(std::string_view file_name) const {
  if (patterns_.empty()) return std::nullopt;
  auto raw_stem = library::file_stem_of(file_name);
  if (!raw_stem) return std::nullopt;
  // Invalid bytes are replaced before matching, so the id is built from the repaired text.
  const std::string stem = text::lossy_utf8(*raw_stem);

  std::optional<DetectionMatch> winner;
  const CompiledPattern* winning = nullptr;
  for (const CompiledPattern& p : patterns_) {
    auto match = p.expression.find(stem);
    if (!match) continue;
    // The loop goes on after a win only to report conflicts; the winner stays unchanged.
    if (winning != nullptr) {
      LOG_WARN(
          "plugin `{}` pattern (kind `{}`) also matches `{}` — plugin `{}` claimed it first; "
          "consider uninstalling one of the conflicting plugins.",
          p.plugin_id, p.kind_id, file_name, winning->plugin_id);
      continue;
    }
    winning = &p;
    std::string id = expand_canonical_template(p.expression, *match, p.canonical_template);
    // Normalising covers the whole expanded id, including the template's literal text: "abc-1"
    // becomes "ABC-1" with `Upper`. Without a setting the case stays.
    if (p.normalize == CanonicalIdNormalize::Upper) id = text::to_upper(id);
    if (p.normalize == CanonicalIdNormalize::Lower) id = text::to_lower(id);
    // Copies the id, so this must come before the next statement moves it into the result.
    plugin_api::CustomQuery custom{p.kind_id, {{"id", id}}};
    winner = DetectionMatch{p.kind_id, std::move(id), plugin_api::DetectedQuery{std::move(custom)},
                            p.part_expression, p.strategy};
  }
  return winner;
}

}  // namespace quillery::detection
