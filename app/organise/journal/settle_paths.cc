/*
 * Decides whether a path read from a journal file may be acted on, and notices when two paths name
 * one directory entry. Each path passes text checks first, then a disk lookup that splits it into
 * its nearest existing folder and the components below. The resolved folder serves the
 * journal-folder test, and its device and inode with those components form the key under which the
 * entry is remembered. Results are inverted throughout: an empty optional means accepted, and a
 * string is the reason for refusal.
 */
#include "app/organise/journal/settle_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::journal {

namespace {

std::string shown(std::string_view path) { return text::lossy_utf8(path); }

// realpath(3) of a folder that exists; none when it cannot be resolved. The
// caller has refused a NUL byte, which the C library would cut the path at.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Where an absolute, undotted path lies on disk: its nearest existing folder
// (by device and inode, and resolved) and the components below it.
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string real_folder;
  std::string rest;
};

// For /a/b/c.mkv where /a/b is absent, keep=3 tries /a/b, then keep=2 finds /a and leaves
// "b/c.mkv" as the rest. The last component is never examined, so the entry itself may be absent.
std::optional<std::string> locate(std::string_view path, Place& out) {
  const std::vector<std::string_view> parts = fs::path_components(path);
  // parts[0] is "/"; the last part is the entry's name (checked non-empty).
  for (std::size_t keep = parts.size() - 1; keep >= 1; --keep) {
    std::string folder = "/";
    for (std::size_t i = 1; i < keep; ++i) folder = fs::join_path(folder, parts[i]);
    auto st = fs::stat_path(folder);
    if (!st) {
      // Only absence lets the walk go up a level. After another error, such as a denied
      // permission, a link could stand there unseen, so the path is refused.
      if (st.error().means_absent() && keep > 1) continue;
      return fmt::format("cannot tell where {} lies: {}", shown(path), st.error().message());
    }
    std::optional<std::string> real = real_path(folder);
    if (!real) return fmt::format("cannot tell where {} lies: {} cannot be resolved", shown(path),
                                  shown(folder));
    out.dev = st->st_dev;
    out.ino = st->st_ino;
    out.real_folder = std::move(*real);
    out.rest.clear();
    for (std::size_t i = keep; i < parts.size(); ++i) {
      if (!out.rest.empty()) out.rest += '/';
      out.rest += parts[i];
    }
    return std::nullopt;
  }
  return fmt::format("cannot tell where {} lies", shown(path));
}

// The checks on the text alone.
std::optional<std::string> refuse_text(std::string_view path, std::string_view journal_dir) {
  if (path.empty()) return std::string("names an empty path");
  if (path.find('\0') != std::string_view::npos) return std::string("names a path holding a NUL byte");
  if (path.front() != '/') return fmt::format("names the relative path {}", shown(path));
  // Tests whole components, so "/a/../b" is refused while "/a/..b" passes.
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..") return fmt::format("names the dotted path {}", shown(path));
    at = end + 1;
  }
  if (fs::file_name(path).empty()) return fmt::format("names the path {} without a name", shown(path));
  if (fs::is_within(journal_dir, path))
    return fmt::format("names {} in the journal folder", shown(path));
  return std::nullopt;
}

}  // namespace

SettlePaths::SettlePaths(std::string journal_dir) : journal_dir_(std::move(journal_dir)) {
  std::optional<std::string> real;
  // Resolved once, here: a link changed later on the way to the journal folder is not noticed by
  // this object.
  if (journal_dir_.find('\0') == std::string::npos) real = real_path(journal_dir_);
  journal_real_ = real ? *real : fs::normalize_path(journal_dir_);
}

std::optional<std::string> SettlePaths::refuse(std::string_view path) const {
  // The text checks must come first, because locate() relies on an absolute path with a name and
  // without a NUL byte.
  if (auto why = refuse_text(path, journal_dir_)) return why;
  Place place;
  if (auto why = locate(path, place)) return why;
  if (fs::is_within(journal_real_, fs::join_path(place.real_folder, place.rest)))
    return fmt::format("names {} in the journal folder", shown(path));
  return std::nullopt;
}

std::optional<std::string> SettlePaths::add(std::string_view path, Role role, bool once) {
  if (auto why = refuse(path)) return why;
  Place place;
  if (auto why = locate(path, place)) return why;
  // An existing entry keeps its first role, which the clash test below needs. A refused path never
  // gets this far and leaves no entry.
  auto [it, added] = entries_.emplace(std::tuple(place.dev, place.ino, place.rest), role);
  if (added) return std::nullopt;
  // File after File passes unless `once`; a pair with a Video in it always clashes.
  const bool clash = role == Role::Video || it->second == Role::Video || once;
  if (!clash) return std::nullopt;
  // The entry becomes a video although this call is refused, so a later add_file() of it without
  // `once` is refused too.
  if (role == Role::Video) it->second = Role::Video;
  return fmt::format("names {} twice", shown(path));
}

std::optional<std::string> SettlePaths::add_video(std::string_view path) {
  return add(path, Role::Video, true);
}

std::optional<std::string> SettlePaths::add_file(std::string_view path, bool once) {
  return add(path, Role::File, once);
}

}  // namespace quillery::journal
