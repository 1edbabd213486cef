// What the start-up passes (the apply and undo intents, the in-place
// rewrites, the re-tag markers) check before they act on a path that an
// intent or a marker names. None of those files is trusted: a pass acts only
// on absolute paths without "." or ".." components that lie outside the
// journal folder, as spelt and as resolved on disk (a linked folder on the
// way counts where it leads), and that name different directory entries.
// Entries are compared on disk: the (device, inode) of the nearest existing
// folder, followed by the rest of the path's components, so a doubled
// slash, a linked folder or its real path all name one entry. A file the
// operation writes or removes (a sidecar, a rewrite's step) is never one of
// its videos.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quillery::journal {

class SettlePaths {
 public:
  explicit SettlePaths(std::string journal_dir);

  // Why `path` must not be acted on, or none: "names an empty path", "names
  // a path holding a NUL byte", "names the relative path {}", "names the
  // dotted path {}", "names {} in the journal folder", or "cannot tell where
  // {} lies: {cause}" when a folder on its way cannot be examined.
  std::optional<std::string> refuse(std::string_view path) const;

  // refuse(), then the entry: a video named before, under any spelling and
  // in any role, or a file named before as a video, is "names {} twice"; so
  // is a file named before as a file when `once`.
  std::optional<std::string> add_video(std::string_view path);
  std::optional<std::string> add_file(std::string_view path, bool once);

 private:
  enum class Role { Video, File };
  std::optional<std::string> add(std::string_view path, Role role, bool once);

  std::string journal_dir_;
  // The journal folder's resolved path (its spelling when it cannot be
  // resolved).
  std::string journal_real_;
  // (device, inode of the nearest existing folder, the components below it).
  std::map<std::tuple<dev_t, ino_t, std::string>, Role> entries_;
};

}  // namespace quillery::journal
