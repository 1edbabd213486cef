/*
 * Applies a list of file writes and removals in order and rolls them back when one fails. Each
 * write goes to a temporary sibling that is renamed over the target, and the same routine puts old
 * contents back during rollback. The chain keeps the indices of steps that changed the disk, and
 * that list drives the undoing. The first failure stays the reported error; failed undo steps only
 * add to its context.
 */
#include "app/replace/chain.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/library/names.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::replace {

namespace {

// Fresh stamps tried when a temporary name is already taken.
constexpr int kTempAttempts = 16;

// A file that is already gone counts as success, since the wanted end state holds.
Status remove_if_present(const std::string& path) {
  auto removed = fs::remove_file(path);
  if (!removed && removed.error().kind() != fs::ErrorKind::NotFound) {
    Error error = std::move(removed).error();
    error.add_context(fmt::format("remove stale sidecar {}", path));
    return tl::unexpected(std::move(error));
  }
  return {};
}

// Undoes one applied step; false when that failed.
bool undo_step(const PendingMutation& step) {
  Status undone;
  // Without prior contents the file did not exist before the chain, so undoing means deleting it;
  // one already missing is fine.
  if (step.prior) {
    undone = atomic_replace_file(step.path, *step.prior);
  } else {
    auto removed = fs::remove_file(step.path);
    if (!removed && removed.error().kind() != fs::ErrorKind::NotFound) {
      undone = tl::unexpected(Error(removed.error()));
    }
  }
  if (undone) return true;
  LOG_WARN("replace rollback could not restore {}: {}", step.path, undone.error().chain());
  return false;
}

}  // namespace

std::uint32_t system_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // The remainder keeps only the part below one second: 1500000042 ns gives 500000042.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
}

std::string replace_temp_path(std::string_view target, std::uint32_t nanos) {
  // For "/a/show.nfo" and 42 the result is "/a/.show.nfo.replace.tmp.42". Staying in the target's
  // folder keeps the rename within one directory. Bytes that are not UTF-8 may change in the
  // temporary name, but the target's own path is left as it is.
  const std::string name = text::lossy_utf8(library::file_name_of(target).value_or(""));
  return library::join(library::parent_of(target).value_or(""),
                       fmt::format(".{}.replace.tmp.{}", name, nanos));
}

Status atomic_replace_file(const std::string& target, std::string_view bytes, bool* renamed,
                           const NanosSource& nanos) {
  // Cleared before the first check, so the caller reads false on every failure that comes before
  // the rename.
  if (renamed != nullptr) *renamed = false;
  if (!library::parent_of(target))
    return make_error(fmt::format("target has no parent: {}", target));
  if (!library::file_name_of(target)) {
    return make_error(fmt::format("target has no file_name: {}", target));
  }
  for (int attempt = 1;; ++attempt) {
    const std::string temp = replace_temp_path(target, nanos());
    fs::AtomicWriteStep step = fs::AtomicWriteStep::CreateTemp;
    fs::AtomicWriteOptions options;
    options.mode = 0666;
    options.temp_path = temp;
    options.failed_step = &step;
    auto written = fs::write_file_atomic(target, bytes, options);
    if (written) {
      if (renamed != nullptr) *renamed = true;
      return {};
    }
    Error error = written.error();
    // Only a name collision while creating the temporary file is retried. Attempts 1 to 15 ask for
    // a new stamp; a collision on attempt 16 falls through and is reported as a write failure.
    if (step == fs::AtomicWriteStep::CreateTemp &&
        written.error().kind() == fs::ErrorKind::Exists && attempt < kTempAttempts) {
      continue;
    }
    switch (step) {
      case fs::AtomicWriteStep::Rename:
        error.add_context(fmt::format("rename replace tmp into place at {}", target));
        break;
      case fs::AtomicWriteStep::SyncDirectory:
        // The new contents are in place; only their durability is in doubt.
        if (renamed != nullptr) *renamed = true;
        error.add_context(fmt::format("flush folder after replacing {}", target));
        break;
      default:
        error.add_context(fmt::format("write replace tmp {}", temp));
        break;
    }
    return tl::unexpected(std::move(error));
  }
}

Result<std::vector<std::size_t>> execute_atomic_replace_chain(
    const std::vector<PendingMutation>& steps) {
  std::vector<std::size_t> applied;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PendingMutation& step = steps[i];
    Status done;
    // Stays false for removals; a write sets it once the new contents are in place, even if the
    // call then fails.
    bool counts = false;
    if (step.kind == PendingMutation::Kind::Write) {
      done = atomic_replace_file(step.path, step.new_bytes, &counts);
    } else {
      done = remove_if_present(step.path);
    }
    if (done) {
      applied.push_back(i);
      continue;
    }
    // A write whose folder flush failed has already replaced the target, so it joins the list and
    // is undone with the earlier steps.
    if (counts) applied.push_back(i);
    std::vector<std::string> not_restored;
    // If step 2 fails without changing its target, step 1 is undone and then step 0. A failed undo
    // does not stop the loop, so as many files as possible are restored.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      if (!undo_step(steps[*it])) not_restored.push_back(text::lossy_utf8(steps[*it].path));
    }
    Error error = std::move(done).error();
    const std::string path = text::lossy_utf8(step.path);
    if (not_restored.empty()) {
      error.add_context(fmt::format("replace sidecar {} (rolled back prior writes)", path));
    } else {
      error.add_context(fmt::format("replace sidecar {} (rollback incomplete; not restored: {})",
                                    path, fmt::join(not_restored, ", ")));
    }
    return tl::unexpected(std::move(error));
  }
  // Reached only when no step failed: three steps give 0, 1, 2, and an empty chain gives an empty
  // list.
  return applied;
}

}  // namespace quillery::replace
