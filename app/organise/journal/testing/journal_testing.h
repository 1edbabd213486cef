// Test support for the journal: captured log lines and records written
// straight into a journal folder (as an apply would leave them).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/organise/journal/record.h"
#include "base/log/log.h"

namespace quillery::journal::testing {

// Installs (once per process) a sink that keeps every log line as
// "LEVEL message", and lets a test read and clear them.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;
  // Lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;
  void clear();
};

// Writes `record` as "{id}.json" into `journal_dir` with the store's own
// serializer (the id is kept as given).
void write_record_file(const std::string& journal_dir, const UndoRecord& record);

// Gives each sidecar the record lists (`sidecars`, then
// `depends_on_sidecars`) that has no identity yet the identity of the
// regular file now at its path, as a fixture that wrote those files itself
// would have recorded them. Nothing or no regular file there: none.
void identify_from_disk(UndoRecord& record);

// One apply as a test prepares it: the videos' original and applied paths,
// the sidecars and the folders the apply creates.
struct AppliedItem {
  std::string title;
  std::vector<std::pair<std::string, std::string>> videos;  // original, applied
  std::vector<std::string> created_dirs;                    // in creation order
  std::vector<std::string> sidecars;
  std::vector<std::string> depends_on_sidecars;
  std::optional<std::string> batch_id;
  std::optional<std::string> scanned_kind_id;
  // Whether the record holds the identity of each sidecar, as every writer
  // now records it; false gives a record as written before identities.
  bool sidecar_identities = true;
  // Whether the record names the file each video is (device and inode);
  // false gives a record as written before, the same text however often
  // the tree is made again (a fault campaign compares it).
  bool video_identities = true;
};

// A movie from `in_dir` into "{out_dir}/{title} (1999)/".
AppliedItem movie_item(const std::string& in_dir, const std::string& out_dir,
                       const std::string& title);
// An episode from `in_dir` into "{out_dir}/{show}/Season 01/", creating both
// folder levels, with episode, show and season sidecars.
AppliedItem episode_item(const std::string& in_dir, const std::string& out_dir,
                         const std::string& show);

// The contents a test gives the video at `original_path` (over 1 MiB, so a
// copy takes two chunks).
std::string video_contents(const std::string& original_path);

// Writes the videos at their original paths (parents created).
void make_originals(const AppliedItem& item);
// Does by hand what an apply does, with plain system calls: creates the
// folders, moves each video (copying across file systems), writes each
// sidecar, and stores the record with record_apply — or, with `fixed_id`,
// writes it under that id (so a test can rebuild the very same tree).
// Returns the record.
UndoRecord apply_by_hand(const std::string& journal_dir, const AppliedItem& item,
                         const std::optional<std::string>& fixed_id = std::nullopt);

}  // namespace quillery::journal::testing
