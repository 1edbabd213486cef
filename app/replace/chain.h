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
#include <vector>

#include "base/error/error.h"

namespace quillery::replace {

struct PendingMutation {
  enum class Kind : std::uint8_t { Write, Remove };
  Kind kind = Kind::Write;
  std::string path;
  std::string new_bytes;             // Write
  std::optional<std::string> prior;  // the content before the chain (Remove: always set)

  static PendingMutation write(std::string path, std::string bytes,
                               std::optional<std::string> prior) {
    return {Kind::Write, std::move(path), std::move(bytes), std::move(prior)};
  }
  static PendingMutation remove(std::string path, std::string prior) {
    return {Kind::Remove, std::move(path), {}, std::move(prior)};
  }
};

// The sub-second nanoseconds of the clock, for temporary names.
using NanosSource = std::function<std::uint32_t()>;
std::uint32_t system_nanos();

// ".{name}.replace.tmp.{nanos}" beside `target`.
std::string replace_temp_path(std::string_view target, std::uint32_t nanos);

// Replaces `target` with `bytes` through a fresh exclusive, fsynced
// temporary sibling (mode 0666 before the umask) renamed over it; a name
// already taken (by a leftover or a planted link, which is never followed)
// is passed over for a fresh stamp. Failures: "target has no parent: {}",
// "target has no file_name: {}", "write replace tmp {tmp}", "rename replace
// tmp into place at {target}"; `renamed`, when given, tells whether the new
// contents reached the target (a failure of the folder flush after the
// rename).
[[nodiscard]] Status atomic_replace_file(const std::string& target, std::string_view bytes,
                                         bool* renamed = nullptr,
                                         const NanosSource& nanos = system_nanos);

// Runs the steps in order; returns the indices of the applied steps (all of
// them). At the first failure the applied steps are undone newest first and
// the error is "replace sidecar {path} (rolled back prior writes)", or, when
// some undo step failed (each gets a "warn: " line on standard error),
// "replace sidecar {path} (rollback incomplete; not restored: {paths})".
[[nodiscard]] Result<std::vector<std::size_t>> execute_atomic_replace_chain(
    const std::vector<PendingMutation>& steps);

}  // namespace quillery::replace
