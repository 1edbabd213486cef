// File-name patterns that plugins declare for their media kinds, compiled
// once at start-up and shared read-only: `detect` runs every pattern on a
// file's stem, the first match wins and later matches are logged as
// conflicts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"
#include "plugin-api/types/media.h"

namespace quillery::detection {

enum class CanonicalIdNormalize { Lower, Upper };
enum class GroupingStrategy { PerFile, CanonicalIdPerFolder };

// The detection part of one plugin manifest, as the registry reads it.
struct DetectionPatternDecl {
  std::string kind_id;
  std::string regex;
  std::string canonical_id_capture;  // the canonical id template: "${1}-${2}", "${name}"
  std::optional<CanonicalIdNormalize> canonical_id_normalize;
};
struct DetectionManifest {
  std::string id;  // the plugin id
  std::vector<DetectionPatternDecl> detection_patterns;
  GroupingStrategy strategy = GroupingStrategy::PerFile;
  std::optional<std::string> part_regex;
};

struct CompiledPattern {
  std::string plugin_id;
  std::string kind_id;
  regex::Regex expression;
  std::string canonical_template;
  std::optional<CanonicalIdNormalize> normalize;
  GroupingStrategy strategy;
  std::optional<regex::Regex> part_expression;
};

struct DetectionMatch {
  std::string kind_id;
  std::string canonical_id;
  plugin_api::DetectedQuery query;  // custom: the kind id and {"id": canonical id}
  std::optional<regex::Regex> part_expression;
  GroupingStrategy strategy;
};

class DetectionRegistry {
 public:
  DetectionRegistry() = default;
  // Compiles the manifests' patterns in order; what does not compile is
  // logged and left out.
  static DetectionRegistry from_manifests(const std::vector<DetectionManifest>& manifests);

  // The first pattern (in registry order) that matches the stem of
  // `file_name`; every later match is logged as a conflict.
  std::optional<DetectionMatch> detect(std::string_view file_name) const;

  const std::vector<CompiledPattern>& patterns() const { return patterns_; }

 private:
  std::vector<CompiledPattern> patterns_;
};

// Expands a canonical id template against a match: "${n}" is group n (0 the
// whole match), "${name}" a named group; an unclosed "${" ends the text.
std::string expand_canonical_template(const regex::Regex& expression, const regex::Match& match,
                                      std::string_view template_text);

}  // namespace quillery::detection
