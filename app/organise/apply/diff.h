// The per-folder listing the page shows before an apply: for every folder an
// apply plan touches, which files leave it, which files and folders appear,
// and which stay. Reads the folders as they are now; changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/apply/plan.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::apply_diff {

// JSON: "unchanged", "removed", "added".
enum class EntryStatus : std::uint8_t { Unchanged, Removed, Added };
std::string_view to_string(EntryStatus status);

struct EntryDiff {
  std::string name;  // a file name, or "{name}/" for a folder the apply creates
  EntryStatus status = EntryStatus::Unchanged;

  bool operator==(const EntryDiff&) const = default;
};

// At most this many entries are listed per folder.
inline constexpr std::size_t kMaxEntriesPerDir = 200;

struct DirDiff {
  std::string dir;
  // Removed first, then added, then unchanged; byte order within each.
  std::vector<EntryDiff> entries;
  bool truncated = false;
  // Regular files listed in the folder now, before any cut.
  std::uint64_t total_before = 0;

  bool operator==(const DirDiff&) const = default;
};

// Names in byte order.
using NameSet = std::set<std::string>;

// One DirDiff per folder touched by the plan's renames, sidecars and folders
// to create, in path order. A folder that exists but cannot be listed fails
// the whole diff with "read_dir {folder}".
[[nodiscard]] Result<std::vector<DirDiff>> diff_apply(const apply::ApplyPlan& plan);

// One folder: the regular files (symbolic links judged by their target) with
// UTF-8 names listed now, minus `removed`, plus `added`. A folder that does
// not exist lists as empty.
[[nodiscard]] Result<DirDiff> diff_one_dir(const std::string& dir, const NameSet& removed,
                                           const NameSet& added);

json::OrderedValue to_json(const EntryDiff& entry);
json::OrderedValue to_json(const DirDiff& diff);
json::OrderedValue to_json(const std::vector<DirDiff>& diffs);

}  // namespace quillery::apply_diff
