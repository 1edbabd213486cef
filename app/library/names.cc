#include "app/library/names.h"

#include <charconv>

#include "base/fs/fs.h"

namespace quillery::library {

namespace {

// (stem, extension) of a file name, after Rust's rules for Path::file_stem
// and Path::extension.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The final component of `path` read in place: the last one that is neither
// empty nor "." (the components fs::path_components keeps), with its offset.
// None when there is no such component, or when it is "..".
struct LastComponent {
  std::string_view name;
  std::size_t offset = 0;
};
std::optional<LastComponent> last_component(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    if (path[end - 1] == '/') {
      --end;
      continue;
    }
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(start, end - start);
    if (part == ".") {
      end = start;
      continue;
    }
    if (part == "..") return std::nullopt;
    return LastComponent{part, start};
  }
  return std::nullopt;
}

// Whether `prefix` (a path with no trailing separator) is already in the
// spelling fs::parent_path gives: no empty and no "." component.
bool is_normal_spelling(std::string_view prefix) {
  std::size_t pos = prefix.starts_with('/') ? 1 : 0;
  if (pos == prefix.size()) return true;  // "/" (or "")
  while (pos <= prefix.size()) {
    std::size_t next = prefix.find('/', pos);
    if (next == std::string_view::npos) next = prefix.size();
    const std::string_view part = prefix.substr(pos, next - pos);
    if (part.empty() || part == ".") return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> file_name_of(std::string_view path) {
  auto last = last_component(path);
  if (!last) return std::nullopt;
  return std::string(last->name);
}

std::optional<std::string> parent_of(std::string_view path) {
  auto last = last_component(path);
  if (!last) return std::nullopt;
  std::string_view prefix = path.substr(0, last->offset);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // The name comes first: "" for a bare name, "." when separators follow it.
  if (prefix.empty()) return std::string(path.find('/') == std::string_view::npos ? "" : ".");
  if (is_normal_spelling(prefix)) return std::string(prefix);
  // Doubled separators or "." components before the name: the normalised
  // spelling ("." when nothing but "." components precede it).
  return fs::parent_path(path);
}

std::optional<std::string> file_stem_of(std::string_view path) {
  auto last = last_component(path);
  if (!last) return std::nullopt;
  return std::string(split_name(last->name).first);
}

std::optional<std::string> extension_of(std::string_view path) {
  auto last = last_component(path);
  if (!last) return std::nullopt;
  auto ext = split_name(last->name).second;
  if (!ext) return std::nullopt;
  return std::string(*ext);
}

std::string join(std::string_view folder, std::string_view name) {
  return fs::join_path(folder, name);
}

std::optional<std::uint64_t> parse_plain_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace quillery::library
