/*
 * Checks the names in a layout intent and returns the first broken rule as an error, or nothing
 * when all rules hold. check_name holds the rules once, and a NameMessages table gives them the
 * wording for a base name, a subdir component or a sidecar name. validate_layout_intent walks base
 * name, subdir, file moves and sidecars in that order, so the earliest problem is the one
 * reported.
 */
#include "app/organise/apply/layout_validation.h"

#include <fmt/format.h>

#include <set>

#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::apply::layout_validation {

namespace {

bool has_separator(std::string_view s) {
  // The length 3 is needed to keep the NUL in the search set; built from the bare literal, the
  // view would end before it.
  return s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

using text::ascii_lower;

// The messages of one name rule set: base name, component or sidecar name.
struct NameMessages {
  const char* empty;
  const char* dot;
  const char* separator;
  // The only pattern with two placeholders: the name, then the byte limit.
  const char* too_long;
  const char* hidden;
  const char* control;
  const char* trailing;
};

// A C0 control, DEL or a C1 control (U+0080 to U+009F): invisible in a
// review, and some tools and file systems refuse or mangle them.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and count as below 0x20,
    // refusing all non-ASCII names.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

std::optional<LayoutIntentError> check_name(std::string_view name, const NameMessages& m) {
  auto fail = [](std::string message) { return LayoutIntentError{std::move(message)}; };
  // Must come first, as front() and back() below need a character. fmt ignores the spare argument
  // when a pattern has no placeholder.
  if (name.empty()) return fail(fmt::format(fmt::runtime(m.empty), name));
  // Tested ahead of the separator and hidden rules, which would also match these two names but
  // with a less exact message.
  if (name == "." || name == "..") return fail(fmt::format(fmt::runtime(m.dot), name));
  // Two dots are refused anywhere in the name, so `a..b` fails as well.
  if (has_separator(name) || name.find("..") != std::string_view::npos) {
    return fail(fmt::format(fmt::runtime(m.separator), name));
  }
  if (name.front() == '.') return fail(fmt::format(fmt::runtime(m.hidden), name));
  if (has_control(name)) return fail(fmt::format(fmt::runtime(m.control), name));
  // Windows file systems (and SMB shares) drop a trailing dot or space, so
  // the name would land as another, possibly an existing one.
  if (name.back() == '.' || name.back() == ' ') {
    return fail(fmt::format(fmt::runtime(m.trailing), name));
  }
  // Counts bytes, not characters, and a name of exactly kMaxNameBytes passes.
  if (name.size() > kMaxNameBytes) {
    return fail(fmt::format(fmt::runtime(m.too_long), name, kMaxNameBytes));
  }
  return std::nullopt;
}

// Filled by position. All fields have the same type, so swapped lines would still compile and
// report the wrong rule.
const NameMessages kBaseName{
    "base_name is empty",
    "base_name `{}` is `.` or `..`",
    "base_name `{}` contains illegal path separator or `..`",
    "base_name `{}` exceeds {} bytes",
    "base_name `{}` has a leading `.` (hidden file)",
    "base_name `{}` contains a control character",
    "base_name `{}` ends with a dot or a space",
};
const NameMessages kComponent{
    "subdir component `{}` is empty",
    "subdir component `{}` is `.` or `..`",
    "subdir component `{}` contains a path separator or `..`",
    "subdir component `{}` is longer than {} bytes",
    "subdir component `{}` has a leading `.` (hidden directory)",
    "subdir component `{}` contains a control character",
    "subdir component `{}` ends with a dot or a space",
};
const NameMessages kSidecarName{
    "sidecar name is empty",
    "sidecar name `{}` is `.` or `..`",
    "sidecar name `{}` contains a path separator or `..`",
    "sidecar name `{}` is longer than {} bytes",
    "sidecar name `{}` has a leading `.` (hidden file)",
    "sidecar name `{}` contains a control character",
    "sidecar name `{}` ends with a dot or a space",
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
    if (text::trim(move.src_path).empty()) {
      return LayoutIntentError{"file move source path is empty"};
    }
    // The loop below would accept an empty list, having nothing to check.
    if (move.dest.empty()) {
      return LayoutIntentError{
          fmt::format("file move destination is empty for `{}`", move.src_path)};
    }
    for (const auto& component : move.dest) {
      if (auto e = validate_subdir_component(component)) return e;
    }
  }
  // Holds the folded subdir and name of each sidecar, so equal names in different subdirs are no
  // duplicates.
  std::set<std::string> places;
  for (const auto& sidecar : intent.sidecars) {
    std::string place;
    for (const auto& component : sidecar.subdir) {
      if (auto e = validate_subdir_component(component)) return e;
      // Components with a separator are already refused, so the joined text is unambiguous.
      // `Extras` with `A.nfo` and `extras` with `a.nfo` both give `extras/a.nfo` and clash; only
      // ASCII letters are folded.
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

}  // namespace quillery::apply::layout_validation
