/*
 * Predicts what the folders touched by an apply plan will hold afterwards, by laying the plan's
 * paths over a fresh directory read. diff_apply groups sources and targets by parent folder, then
 * passes each folder's two name sets to diff_one_dir, which reads the disk and classifies the
 * names. The to_json overloads nest the same way, from list to folder to entry.
 */
#include "app/organise/apply/diff.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace quillery::apply_diff {
namespace {

namespace stdfs = std::filesystem;

// Both maps and the folder set in diff_apply must share this order, or a lookup could miss a
// folder. Spellings that compare equal become one key, and the first one inserted is kept.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return fs::compare_paths(a, b) < 0;
  }
};
using ChangesByDir = std::map<std::string, NameSet, PathLess>;

// Files the page sees in a folder: regular files (through symbolic links)
// whose names are UTF-8.
Result<NameSet> list_regular_files(const std::string& dir) {
  NameSet names;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder the apply has yet to create is no failure: it reads as empty, and its incoming
    // names all show as added.
    if (ec == std::errc::no_such_file_or_directory) return names;
    return make_error(fmt::format("read_dir {}", text::lossy_utf8(dir)));
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_error(fmt::format("read_dir {}", text::lossy_utf8(dir)));
    // Kept apart from `ec`, which speaks for the whole walk, so one entry of unreadable type is
    // skipped without failing the folder.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || kind_ec) continue;
    std::string name = it->path().filename().native();
    if (text::is_valid_utf8(name)) names.insert(std::move(name));
  }
  // An iterator that reports an error becomes the end iterator, so a failed increment leaves the
  // loop before its body runs. Without this check a partial listing would pass for a complete one.
  if (ec) return make_error(fmt::format("read_dir {}", text::lossy_utf8(dir)));
  return names;
}

// The enum's own order starts with Unchanged, so it can't serve for sorting. Low ranks also
// survive the cut in diff_one_dir.
int display_rank(EntryStatus status) {
  switch (status) {
    case EntryStatus::Removed:
      return 0;
    case EntryStatus::Added:
      return 1;
    case EntryStatus::Unchanged:
      return 2;
  }
  return 2;
}

// Files the plan's `path` into its folder's set; a path without a folder or
// without a name adds nothing.
void add_change(ChangesByDir& changes, const std::string& path, std::string_view suffix = "") {
  const std::string name = fs::file_name(path);
  const std::string dir = fs::parent_path(path);
  if (name.empty() || dir.empty()) return;
  // With the suffix "/", `/out/Movies` lands in the set of `/out` as `Movies/`, which can't clash
  // with a listed file since file names hold no slash.
  changes[dir].insert(name + std::string(suffix));
}

}  // namespace

std::string_view to_string(EntryStatus status) {
  switch (status) {
    case EntryStatus::Unchanged:
      return "unchanged";
    case EntryStatus::Removed:
      return "removed";
    case EntryStatus::Added:
      return "added";
  }
  return "unchanged";
}

Result<DirDiff> diff_one_dir(const std::string& dir, const NameSet& removed, const NameSet& added) {
  ASSIGN_OR_RETURN(NameSet before, list_regular_files(dir));
  NameSet after;
  for (const std::string& name : before) {
    if (!removed.contains(name)) after.insert(name);
  }
  // Additions come after removals, so a listed file renamed onto itself is dropped, put back and
  // ends up unchanged.
  after.insert(added.begin(), added.end());

  NameSet names = before;
  names.insert(after.begin(), after.end());
  DirDiff diff;
  for (const std::string& name : names) {
    const bool was = before.contains(name);
    const bool will = after.contains(name);
    diff.entries.push_back({name, was && will ? EntryStatus::Unchanged
                                  : was       ? EntryStatus::Removed
                                              : EntryStatus::Added});
  }
  // The set yields names in byte order, and only a stable sort keeps that order within each
  // status.
  std::stable_sort(diff.entries.begin(), diff.entries.end(),
                   [](const EntryDiff& a, const EntryDiff& b) {
                     return display_rank(a.status) < display_rank(b.status);
                   });
  // Cutting after the sort drops unchanged names first. Exactly kMaxEntriesPerDir entries are
  // still a full listing.
  if (diff.entries.size() > kMaxEntriesPerDir) {
    diff.entries.resize(kMaxEntriesPerDir);
    diff.truncated = true;
  }
  diff.total_before = before.size();
  diff.dir = text::lossy_utf8(dir);
  return diff;
}

Result<std::vector<DirDiff>> diff_apply(const apply::ApplyPlan& plan) {
  ChangesByDir removed;
  ChangesByDir added;
  for (const auto& [from, to] : plan.video_renames) {
    add_change(removed, from);
    add_change(added, to);
  }
  for (const auto& sidecar : plan.sidecars) add_change(added, sidecar.path);
  for (const std::string& dir : plan.dirs_to_create) add_change(added, dir, "/");

  std::set<std::string, PathLess> dirs;
  for (const auto& [dir, names] : removed) dirs.insert(dir);
  for (const auto& [dir, names] : added) dirs.insert(dir);

  // Static because the lambda returns a reference to it for a folder that appears on one side of
  // the plan only.
  static const NameSet kNone;
  auto names_of = [](const ChangesByDir& changes, const std::string& dir) -> const NameSet& {
    auto it = changes.find(dir);
    return it == changes.end() ? kNone : it->second;
  };
  std::vector<DirDiff> out;
  for (const std::string& dir : dirs) {
    // The first folder that fails ends the call, and the diffs gathered so far are discarded.
    ASSIGN_OR_RETURN(DirDiff diff, diff_one_dir(dir, names_of(removed, dir), names_of(added, dir)));
    out.push_back(std::move(diff));
  }
  return out;
}

json::OrderedValue to_json(const EntryDiff& entry) {
  json::OrderedValue out = json::OrderedValue::object();
  // Listed names are UTF-8 already, but added names come from the plan and weren't checked on the
  // way.
  out["name"] = json::lossy(entry.name);
  out["status"] = std::string(to_string(entry.status));
  return out;
}

json::OrderedValue to_json(const DirDiff& diff) {
  json::OrderedValue out = json::OrderedValue::object();
  out["dir"] = json::lossy(diff.dir);
  json::OrderedValue entries = json::OrderedValue::array();
  for (const EntryDiff& entry : diff.entries) entries.push_back(to_json(entry));
  out["entries"] = std::move(entries);
  out["truncated"] = diff.truncated;
  out["total_before"] = diff.total_before;
  return out;
}

json::OrderedValue to_json(const std::vector<DirDiff>& diffs) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const DirDiff& diff : diffs) out.push_back(to_json(diff));
  return out;
}

}  // namespace quillery::apply_diff
