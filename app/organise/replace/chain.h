// The one ordered chain through which in-place sidecar writes reach the
// disk: each step an atomic file replacement or a removal, every applied
// step undone, newest first, when a later one fails. Replace, the TV show
// and season refresh and the manual metadata edit all write through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/error/error.h"

namespace quillery::replace {

// What was at a step's path before the chain: a regular file (its bytes and
// permission bits) or a symbolic link (its target, never followed). A
// rollback puts back the same kind of entry with the same mode.
struct PriorFile {
  bool link = false;
  std::string bytes;           // a file's whole content
  std::optional<mode_t> mode;  // a file's permission bits; none: a new file's default
  std::string link_target;     // a link's target

  PriorFile() = default;
  // A regular file with these bytes (for callers that only know its content).
  PriorFile(std::string content) : bytes(std::move(content)) {}  // NOLINT: implicit on purpose
  static PriorFile file(std::string content, mode_t permissions) {
    PriorFile prior(std::move(content));
    prior.mode = permissions;
    return prior;
  }
  static PriorFile symlink(std::string target) {
    PriorFile prior;
    prior.link = true;
    prior.link_target = std::move(target);
    return prior;
  }
};

struct PendingMutation {
  // Write: replace whatever is at the path. Create: write only where nothing
  // is (a file, folder or link there, dangling or not, makes the step a
  // no-op that is not reported as applied). Remove: delete the file.
  enum class Kind : std::uint8_t { Write, Create, Remove };
  Kind kind = Kind::Write;
  std::string path;
  std::string new_bytes;           // Write, Create
  std::optional<PriorFile> prior;  // what was there before the chain (Remove: always set)
  // Remove: asked right before the file goes; a file it does not confirm
  // (the user changed it since the step was planned) stays, and the step is
  // passed over as not applied.
  std::function<bool(const std::string& path)> still_removable;

  static PendingMutation write(std::string path, std::string bytes,
                               std::optional<PriorFile> prior) {
    return {Kind::Write, std::move(path), std::move(bytes), std::move(prior), {}};
  }
  static PendingMutation create(std::string path, std::string bytes) {
    return {Kind::Create, std::move(path), std::move(bytes), std::nullopt, {}};
  }
  static PendingMutation remove(std::string path, PriorFile prior) {
    return {Kind::Remove, std::move(path), {}, std::move(prior), {}};
  }
};

// What is at `path` now, for a step's rollback: none when nothing is there
// (ENOENT or ENOTDIR), a link's target (the link is not followed), or a
// regular file's bytes and permission bits (up to `max_bytes`). Any other
// status error, a folder or an unreadable file is a failure with the
// system's text.
[[nodiscard]] Result<std::optional<PriorFile>> snapshot_prior(const std::string& path,
                                                              std::size_t max_bytes);

// The sub-second nanoseconds of the clock, for temporary names.
using NanosSource = std::function<std::uint32_t()>;
std::uint32_t system_nanos();

// ".{name}.replace.tmp.{nanos}" beside `target`.
std::string replace_temp_path(std::string_view target, std::uint32_t nanos);

// Replaces `target` with `bytes` through a fresh exclusive, fsynced
// temporary sibling renamed over it; the temporary is created with `mode`
// exactly when one is given (the umask does not apply), else 0666 before the
// umask. A name already taken (by a leftover or a planted link, which is
// never followed) is passed over for a fresh stamp. Failures: "target has
// no parent: {}", "target has no file_name: {}", "write replace tmp {tmp}",
// "rename replace tmp into place at {target}"; `renamed`, when given, tells
// whether the new contents reached the target (a failure of the folder
// flush after the rename).
[[nodiscard]] Status atomic_replace_file(const std::string& target, std::string_view bytes,
                                         bool* renamed = nullptr,
                                         const NanosSource& nanos = system_nanos,
                                         std::optional<mode_t> mode = std::nullopt);

// Creates `target` with `bytes` (0666 before the umask) through a fresh
// temporary renamed into place without replacing anything: false, and
// nothing changed, when something is already at the target. Failures as
// atomic_replace_file's, "create {target}" for the final rename.
[[nodiscard]] Result<bool> create_file_if_absent(const std::string& target, std::string_view bytes,
                                                 bool* renamed = nullptr,
                                                 const NanosSource& nanos = system_nanos);

// Runs the steps in order; returns the indices of the applied steps (all of
// them but a Create step that found its path taken and a Remove step whose
// check kept the file). At the first failure
// the applied steps are undone newest first (a prior file comes back with
// its mode, a prior link as a link, a created file is removed) and the
// error is "replace sidecar {path} (rolled back prior writes)", or, when
// some undo step failed (each gets a "warn: " line on standard error),
// "replace sidecar {path} (rollback incomplete; not restored: {paths})".
// The callers that rewrite an item's sidecars run it through
// execute_sidecar_rewrite (rewrite_intent.h), which adds the crash record
// and the undo records' identities.
[[nodiscard]] Result<std::vector<std::size_t>> execute_atomic_replace_chain(
    const std::vector<PendingMutation>& steps);

}  // namespace quillery::replace
