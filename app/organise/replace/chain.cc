/*
 * Carries out a list of file changes as one unit. New contents go to a temporary sibling, are
 * fsynced and renamed into place, and the folder is flushed; removals delete directly. The chain
 * gathers the indices of applied steps and, at the first failure, walks them backwards, putting
 * back the prior entry stored in the step. The `renamed` flag joins the two halves: it tells the
 * chain that a write which failed late has still changed its target. Priors must therefore be
 * taken before the chain starts.
 */
#include "app/organise/replace/chain.h"

#include <sys/stat.h>

#include <cerrno>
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

// ENOTDIR means a parent component of the path is not a folder, so nothing can exist at the path
// either.
bool absent(const fs::FsError& error) {
  return error.os_errno() == ENOENT || error.os_errno() == ENOTDIR;
}

// A path already gone counts as success, so the chain lists the step as applied and a rollback
// writes its prior back.
Status remove_if_present(const std::string& path) {
  auto removed = fs::remove_file(path);
  if (!removed && !absent(removed.error())) {
    Error error = std::move(removed).error();
    error.add_context(fmt::format("remove stale sidecar {}", path));
    return tl::unexpected(std::move(error));
  }
  return {};
}

// Must run before replace_temp_path, which puts an empty string in place of a missing parent or
// name instead of failing.
Status check_target(const std::string& target) {
  if (!library::parent_of(target))
    return make_error(fmt::format("target has no parent: {}", target));
  if (!library::file_name_of(target)) {
    return make_error(fmt::format("target has no file_name: {}", target));
  }
  return {};
}

// Writes `bytes` to a fresh exclusive temporary beside `target` (never
// following a link at its name), with `mode` exactly when given, fsynced and
// closed; its path.
Result<std::string> write_fresh_temp(const std::string& target, std::string_view bytes,
                                     std::optional<mode_t> mode, const NanosSource& nanos) {
  // Ends only by returning: a taken name leads to another round up to attempt 15, while at attempt
  // 16 the same error is handed to the caller.
  for (int attempt = 1;; ++attempt) {
    const std::string temp = replace_temp_path(target, nanos());
    auto created = fs::create_new_file(temp, 0666);
    if (!created) {
      if (created.error().kind() == fs::ErrorKind::Exists && attempt < kTempAttempts) continue;
      Error error = std::move(created).error();
      error.add_context(fmt::format("write replace tmp {}", temp));
      return tl::unexpected(std::move(error));
    }
    fs::File file = std::move(*created);
    // Creation with 0666 is cut by the umask, so an exact mode has to be set on the open file. It
    // comes before the write so that the bytes of a 0600 file do not go in under the wider mode.
    fs::FsStatus status = mode ? file.set_mode(*mode) : fs::FsStatus();
    if (status) status = file.write_all(bytes);
    // Must precede the caller's rename; otherwise a crash could leave the target's name on
    // contents that never reached the disk.
    if (status) status = file.sync();
    if (status) status = file.close();
    if (!status) {
      // Lets go of the handle before the temporary is deleted. The deletion's own result is
      // ignored so that the first failure is the one reported.
      file = fs::File();
      (void)fs::remove_file(temp);
      Error error = std::move(status).error();
      error.add_context(fmt::format("write replace tmp {}", temp));
      return tl::unexpected(std::move(error));
    }
    return temp;
  }
}

Status flush_folder_of(const std::string& target) {
  std::string dir = fs::parent_path(target);
  // (Not `dir = "/"`: GCC 12 at -O2 reports a false overlap for that
  // assignment, and warnings are errors.)
  if (dir.empty()) dir.push_back('/');
  // A rename changes the folder's entries, which the fsync of the file itself does not cover.
  if (auto synced = fs::sync_directory(dir); !synced) {
    Error error = std::move(synced).error();
    error.add_context(fmt::format("flush folder after replacing {}", target));
    return tl::unexpected(std::move(error));
  }
  return {};
}

// Puts the link `target` back at `path` in one step (a fresh link renamed
// over whatever is there).
Status restore_link(const std::string& path, const std::string& target,
                    const NanosSource& nanos = system_nanos) {
  RETURN_IF_ERROR(check_target(path));
  for (int attempt = 1;; ++attempt) {
    const std::string temp = replace_temp_path(path, nanos());
    // Creating a link fails when the name is taken, so this retries with new stamps just as
    // write_fresh_temp does.
    auto made = fs::create_symlink(target, temp);
    if (!made) {
      if (made.error().kind() == fs::ErrorKind::Exists && attempt < kTempAttempts) continue;
      return tl::unexpected(Error(made.error()));
    }
    if (auto moved = fs::rename_replace(temp, path); !moved) {
      (void)fs::remove_file(temp);
      return tl::unexpected(Error(moved.error()));
    }
    return flush_folder_of(path);
  }
}

// Undoes one applied step; false when that failed.
bool undo_step(const PendingMutation& step) {
  Status undone;
  // Create ignores any prior, since it applied only where nothing was. A Write without a prior
  // made a new file, so its undo is a removal too.
  if (step.kind != PendingMutation::Kind::Create && step.prior) {
    undone = step.prior->link ? restore_link(step.path, step.prior->link_target)
                              : atomic_replace_file(step.path, step.prior->bytes, nullptr,
                                                    system_nanos, step.prior->mode);
  } else {
    auto removed = fs::remove_file(step.path);
    if (!removed && !absent(removed.error())) undone = tl::unexpected(Error(removed.error()));
  }
  // Failure is logged and returned as a flag, not an error, so that rolled_back can go on with the
  // remaining steps.
  if (undone) return true;
  LOG_WARN("replace rollback could not restore {}: {}", step.path, undone.error().chain());
  return false;
}

}  // namespace

std::uint32_t system_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before 1970 would give a negative remainder, which the unsigned cast would turn into a
  // huge number. Otherwise the result is 0 to 999999999.
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
}

// Staying in the target's folder keeps the later rename within one file system. For "lib/Film.nfo"
// and 42 the result is "lib/.Film.nfo.replace.tmp.42".
std::string replace_temp_path(std::string_view target, std::uint32_t nanos) {
  const std::string name = text::lossy_utf8(library::file_name_of(target).value_or(""));
  return library::join(library::parent_of(target).value_or(""),
                       fmt::format(".{}.replace.tmp.{}", name, nanos));
}

Result<std::optional<PriorFile>> snapshot_prior(const std::string& path, std::size_t max_bytes) {
  auto st = fs::lstat_path(path);
  if (!st) {
    if (absent(st.error())) return std::optional<PriorFile>();
    return tl::unexpected(Error(st.error()));
  }
  // Handled before the file read, so a dangling link yields a snapshot as well.
  if (S_ISLNK(st->st_mode)) {
    auto target = fs::read_link(path);
    if (!target) return tl::unexpected(Error(target.error()));
    return std::optional<PriorFile>(PriorFile::symlink(std::move(*target)));
  }
  auto bytes = fs::read_file(path, max_bytes);
  if (!bytes) return tl::unexpected(Error(bytes.error()));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return std::optional<PriorFile>(PriorFile::file(std::move(*bytes), st->st_mode & 07777));
}

Status atomic_replace_file(const std::string& target, std::string_view bytes, bool* renamed,
                           const NanosSource& nanos, std::optional<mode_t> mode) {
  if (renamed != nullptr) *renamed = false;
  RETURN_IF_ERROR(check_target(target));
  ASSIGN_OR_RETURN(std::string temp, write_fresh_temp(target, bytes, mode, nanos));
  if (auto moved = fs::rename_replace(temp, target); !moved) {
    (void)fs::remove_file(temp);
    Error error = std::move(moved).error();
    error.add_context(fmt::format("rename replace tmp into place at {}", target));
    return tl::unexpected(std::move(error));
  }
  // From here the new contents are in place; only their durability is in doubt.
  if (renamed != nullptr) *renamed = true;
  return flush_folder_of(target);
}

Result<bool> create_file_if_absent(const std::string& target, std::string_view bytes, bool* renamed,
                                   const NanosSource& nanos) {
  if (renamed != nullptr) *renamed = false;
  RETURN_IF_ERROR(check_target(target));
  ASSIGN_OR_RETURN(std::string temp, write_fresh_temp(target, bytes, std::nullopt, nanos));
  // Checking and moving are one operation here, so a file that appears while the temporary is
  // being written is not overwritten.
  if (auto moved = fs::rename_noreplace(temp, target); !moved) {
    (void)fs::remove_file(temp);
    if (moved.error().kind() == fs::ErrorKind::Exists) return false;
    Error error = std::move(moved).error();
    error.add_context(fmt::format("create {}", target));
    return tl::unexpected(std::move(error));
  }
  if (renamed != nullptr) *renamed = true;
  RETURN_IF_ERROR(flush_folder_of(target));
  return true;
}

namespace {

// Undoes the applied steps newest first and names the failure `what` with
// the rollback's outcome.
Error rolled_back(Error error, std::string_view what, const std::vector<PendingMutation>& steps,
                  const std::vector<std::size_t>& applied) {
  std::vector<std::string> not_restored;
  // Order matters when steps share a path. After Remove then Create on one path, undoing the
  // Create first deletes the new file and then the old one is written back; the other way round
  // the restored file would be deleted.
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    if (!undo_step(steps[*it])) not_restored.push_back(text::lossy_utf8(steps[*it].path));
  }
  if (not_restored.empty()) {
    error.add_context(fmt::format("{} (rolled back prior writes)", what));
  } else {
    error.add_context(fmt::format("{} (rollback incomplete; not restored: {})", what,
                                  fmt::join(not_restored, ", ")));
  }
  return error;
}

}  // namespace

Result<std::vector<std::size_t>> execute_atomic_replace_chain(
    const std::vector<PendingMutation>& steps) {
  std::vector<std::size_t> applied;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PendingMutation& step = steps[i];
    Status done;
    // Set through the `renamed` argument and read only when the step fails; a successful step is
    // judged by `skipped`.
    bool counts = false;
    bool skipped = false;
    switch (step.kind) {
      case PendingMutation::Kind::Write:
        done = atomic_replace_file(step.path, step.new_bytes, &counts);
        break;
      case PendingMutation::Kind::Create: {
        auto created = create_file_if_absent(step.path, step.new_bytes, &counts);
        if (created) {
          skipped = !*created;
        } else {
          done = tl::unexpected(std::move(created).error());
        }
        break;
      }
      case PendingMutation::Kind::Remove:
        if (step.still_removable && !step.still_removable(step.path)) {
          skipped = true;
          break;
        }
        done = remove_if_present(step.path);
        break;
    }
    if (done) {
      // Something already at a Create step's path stays as it is.
      if (!skipped) applied.push_back(i);
      continue;
    }
    // The failing step joins its own rollback if its rename went through. If step 1 fails at the
    // folder flush, `applied` is {0, 1} and step 1 is undone before step 0.
    if (counts) applied.push_back(i);
    return tl::unexpected(rolled_back(
        std::move(done).error(), fmt::format("replace sidecar {}", text::lossy_utf8(step.path)),
        steps, applied));
  }
  return applied;
}

}  // namespace quillery::replace
