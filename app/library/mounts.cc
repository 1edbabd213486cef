/*
 * Lists the mount points that lie below a folder, as paths relative to it, from the text of
 * Linux's mountinfo table. The overload taking only a root reads the table of the current process
 * and hands it to the parser, which cuts out the mount point of each line, undoes its escapes and
 * keeps those under the root. None means the table could not be read or understood, while an empty
 * list means nothing is mounted below.
 */
#include "app/library/mounts.h"

#include <algorithm>

#include "base/fs/fs.h"

namespace quillery::library {

namespace {

// The mount point field escapes a space, a tab, a newline and a backslash
// as three octal digits after a backslash.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // Three digits must follow the backslash; a shorter rest is malformed. "\040" gives 4 * 8 =
    // 32, a space.
    if (i + 3 >= field.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = field[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + (c - '0');
    }
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

// The fifth field of a mountinfo line.
std::optional<std::string_view> mount_point_field(std::string_view line) {
  std::size_t start = 0;
  for (int field = 0; field < 4; ++field) {
    const std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) return std::nullopt;
    start = space + 1;
  }
  const std::size_t end = line.find(' ', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return line.substr(start, end - start);
}

}  // namespace

// One malformed line voids the whole result, so a partial list is never returned as complete.
std::optional<std::vector<std::string>> mount_points_below(std::string_view mountinfo,
                                                           std::string_view root) {
  std::string prefix(root);
  if (prefix.empty() || prefix.front() != '/') return std::nullopt;
  // The closing slash keeps "/media" from matching "/mediafiles".
  if (prefix.back() != '/') prefix.push_back('/');
  std::vector<std::string> below;
  while (!mountinfo.empty()) {
    const std::size_t newline = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, newline);
    mountinfo = newline == std::string_view::npos ? std::string_view() : mountinfo.substr(newline + 1);
    if (line.empty()) continue;
    auto field = mount_point_field(line);
    if (!field) return std::nullopt;
    auto point = unescape(*field);
    if (!point) return std::nullopt;
    // Strictly longer, so the root itself is left out. For "/media", the point "/media/usb/disk"
    // yields "usb/disk".
    if (point->size() > prefix.size() && point->compare(0, prefix.size(), prefix) == 0) {
      std::string rest = point->substr(prefix.size());
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      if (!rest.empty()) below.push_back(std::move(rest));
    }
  }
  // Several mounts can be stacked on one point; sorting puts the repeats side by side for unique.
  std::sort(below.begin(), below.end());
  below.erase(std::unique(below.begin(), below.end()), below.end());
  return below;
}

std::optional<std::vector<std::string>> mount_points_below(std::string_view root) {
  // The table of a busy machine with many containers can be long; past this
  // the caller asks every folder instead.
  constexpr std::size_t kMaxBytes = 8u << 20;
  auto text = fs::read_file("/proc/self/mountinfo", kMaxBytes);
  if (!text) return std::nullopt;
  return mount_points_below(*text, root);
}

}  // namespace quillery::library
