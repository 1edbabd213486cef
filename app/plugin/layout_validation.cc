/*
 * Checks the names in a plugin's layout intent and returns the first problem found, or nullopt
 * when the intent passes. One routine holds the name rules, and a message table chosen by the
 * caller words the error for a base name, a folder component or a sidecar name. The intent is
 * walked in a fixed order: base name, subdir, file moves, sidecars. Nothing here touches the disk.
 */
#include "app/plugin/layout_validation.h"

#include <fmt/format.h>

#include <set>

#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::plugin::validation {

namespace {

bool has_separator(std::string_view s) {
  // The length 3 is given explicitly because a plain literal would end at the NUL, and a name
  // holding a NUL byte would then pass.
  return s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

using text::ascii_lower;

// The messages of one name rule set: base name, component or sidecar name.
struct NameMessages {
  const char* empty;
  const char* dot;
  const char* separator;
  const char* too_long;
  const char* hidden;
};

// The order decides the message: `..` gets the dot text, `a..b` the separator text and `.x` the
// hidden text. The length is counted in bytes, not characters, and a name of exactly kMaxNameBytes
// passes.
std::optional<LayoutIntentError> check_name(std::string_view name, const NameMessages& m) {
  auto fail = [](std::string message) { return LayoutIntentError{std::move(message)}; };
  if (name.empty()) return fail(fmt::format(fmt::runtime(m.empty), name));
  if (name == "." || name == "..") return fail(fmt::format(fmt::runtime(m.dot), name));
  if (has_separator(name) || name.find("..") != std::string_view::npos) {
    return fail(fmt::format(fmt::runtime(m.separator), name));
  }
  if (name.front() == '.') return fail(fmt::format(fmt::runtime(m.hidden), name));
  if (name.size() > kMaxNameBytes) {
    return fail(fmt::format(fmt::runtime(m.too_long), name, kMaxNameBytes));
  }
  return std::nullopt;
}

const NameMessages kBaseName{
    "base_name is empty",
    "base_name `{}` is `.` or `..`",
    "base_name `{}` contains illegal path separator or `..`",
    "base_name `{}` exceeds {} bytes",
    "base_name `{}` has a leading `.` (hidden file)",
};
const NameMessages kComponent{
    "subdir component `{}` is empty",
    "subdir component `{}` is `.` or `..`",
    "subdir component `{}` contains a path separator or `..`",
    "subdir component `{}` is longer than {} bytes",
    "subdir component `{}` has a leading `.` (hidden directory)",
};
const NameMessages kSidecarName{
    "sidecar name is empty",
    "sidecar name `{}` is `.` or `..`",
    "sidecar name `{}` contains a path separator or `..`",
    "sidecar name `{}` is longer than {} bytes",
    "sidecar name `{}` has a leading `.` (hidden file)",
};

}  // namespace

std::optional<LayoutIntentError> validate_subdir_component(std::string_view component) {
  return check_name(component, kComponent);
}

std::optional<LayoutIntentError> validate_layout_intent(
    const plugin_api::protocol::LayoutIntent& intent) {
  if (auto e = check_name(intent.base_name, kBaseName)) return e;
  for (const auto& component : intent.subdir) {
    if (auto e = validate_subdir_component(component)) return e;
  }
  for (const auto& move : intent.file_moves) {
    // Trimmed only for the test, so a source path of blanks counts as empty.
    if (text::trim(move.src_path).empty()) {
      return LayoutIntentError{"file move source path is empty"};
    }
    if (move.dest.empty()) {
      return LayoutIntentError{
          fmt::format("file move destination is empty for `{}`", move.src_path)};
    }
    for (const auto& component : move.dest) {
      if (auto e = validate_subdir_component(component)) return e;
    }
  }
  std::set<std::string> places;
  for (const auto& sidecar : intent.sidecars) {
    std::string place;
    for (const auto& component : sidecar.subdir) {
      if (auto e = validate_subdir_component(component)) return e;
      // The component has passed the separator check, so joining with `/` cannot make two
      // different places look alike. `Art` with `Cover.jpg` gives `art/cover.jpg`, which clashes
      // with `art` and `cover.JPG` but not with `cover.jpg` at the top.
      place += ascii_lower(component) + "/";
    }
    if (auto e = check_name(sidecar.name, kSidecarName)) return e;
    place += ascii_lower(sidecar.name);
    if (!places.insert(place).second) {
      return LayoutIntentError{fmt::format("duplicate sidecar name `{}`", sidecar.name)};
    }
  }
  return std::nullopt;
}

}  // namespace quillery::plugin::validation
