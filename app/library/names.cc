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

}  // namespace

std::optional<std::string> file_name_of(std::string_view path) {
  std::string name = fs::file_name(path);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string> parent_of(std::string_view path) {
  if (!file_name_of(path)) return std::nullopt;
  std::string parent = fs::parent_path(path);
  if (parent == "." && path.find('/') == std::string_view::npos) return std::string();
  return parent;
}

std::optional<std::string> file_stem_of(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  return std::string(split_name(*name).first);
}

std::optional<std::string> extension_of(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto ext = split_name(*name).second;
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
