// The moves of videos that apply, its rollback and the undo journal make:
// never replacing a file that exists, never deleting the only copy of one,
// and copying across volumes through a checked, durable copy.
//
// Every call goes through the file seam of base/fs, so tests can fail any
// step. None of these functions creates folders: the caller has made the
// destination's folder. All of them block the calling thread.
//
// Across volumes both moves copy into a fresh hidden sibling of `to`
// (created exclusively, named by copy_temporary_name), give it the source's
// permission bits and access and modification times, fsync it, check its
// close and its size against the source, move it into place with an
// exclusive rename, fsync the folder, and only then remove the source. A
// source whose status cannot be read is not copied. A failure on the way
// removes the copy, so the file stays at `from` alone.
//
// Every message carries its cause in its own text (the reply shows only the
// outermost message): a phrase, then the failing call's message, such as
// "cross-device copy failed: create /m/.quillery-copy-…: Read-only file
// system". A failure of the step that undoes one is never hidden: "; the
// copy {path} could not be removed: {reason}" (or "the new name") follows.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace quillery::file_ops {

// Bytes of the current file copied so far, and its size (0 when unknown).
using CopyProgressFn = std::function<void(std::uint64_t copied, std::uint64_t total)>;
using SharedCopyProgress = std::shared_ptr<const CopyProgressFn>;

// The size of one chunk of a streamed copy.
inline constexpr std::size_t kCopyChunkBytes = 1024 * 1024;

// The name of a cross-volume copy's hidden temporary, made by process `pid`
// (started at `process_start`, in clock ticks since boot as /proc shows it)
// as its `n`-th copy: ".quillery-copy-{pid:010}-{process_start:020}-{n:010}".
// Its length is fixed and does not depend on the destination's name, so a
// destination whose name is near the file-name limit still gets a temporary
// beside it. The start time tells the temporary of a dead process from one
// of a later process that was given the same pid. Without it (the form
// ".quillery-copy-{pid:010}-{n:010}" of earlier versions) only the pid is known.
std::string copy_temporary_name(pid_t pid, std::uint64_t process_start, std::uint32_t n);
std::string copy_temporary_name(pid_t pid, std::uint32_t n);

// The process that made the copy temporary named `file_name`, for the
// forms above and the older ".{name}.quillery-copy-{pid}-{n}"; nullopt when
// the name is not a copy temporary.
std::optional<pid_t> copy_temporary_owner(std::string_view file_name);

// Whether two names of one file (the same device and inode, `a` examined
// without following a link as `st_a`) are two directory entries, so that
// removing one leaves the file at the other: the file has more than one
// link, and the names differ in their folder (as resolved on disk: a linked
// folder and its real path are one) or in their last component. One entry
// under two spellings is never two copies. A folder's status that cannot be
// read is a failure.
[[nodiscard]] Result<bool> two_entries_of_one_file(const std::string& a, const struct stat& st_a,
                                                   const std::string& b);

// Its start time as the name holds it; 0 when the name holds none (or is
// not a copy temporary's).
std::uint64_t copy_temporary_process_start(std::string_view file_name);

// The forward move of a video into its planned destination. On one volume an
// exclusive rename; across volumes the checked copy, then the source is
// removed. A file found at `to` is never replaced: "apply destination
// reappeared: {to}". Other failures: "rename {from} -> {to} failed:
// {reason}", "cross-device copy failed: {cause}" (`from` untouched),
// "failed to remove source after cross-device copy ({from}): {cause}" (the
// copy is removed again).
[[nodiscard]] Status rename_with_xdev_fallback(const std::string& from, const std::string& to);

// A move that never replaces an existing file (rollbacks and undo): a hard
// link then removal of `from`; where links are unsupported an exclusive
// rename; across volumes a streamed copy in 1 MiB chunks that reports each
// chunk to the callback installed by with_copy_progress. Messages:
// "rollback destination reappeared: {to}", "unlink src after rollback
// hard_link: {cause}", "rollback hard_link {from} -> {to} failed: {reason}
// (no atomic fallback available; leaving moved file at destination)",
// "rollback atomic_rename {from} -> {to} failed: {reason}", "open src for
// rollback copy: {cause}" (opening or reading the status of `from`),
// "create_new {to} for rollback copy failed: {cause}" (the cause names the
// temporary when creating it failed), "stream rollback copy failed:
// {cause}", "unlink src after rollback copy: {cause}". When
// the source cannot be removed after a link or a copy, the new name is taken
// away again, so the file is left at `from` only and the move can be retried.
[[nodiscard]] Status rename_no_clobber_with_xdev_fallback(const std::string& from,
                                                          const std::string& to);

// A plain same-volume rename after a check that nothing (not even a dangling
// link) is at `to`; the rename itself is exclusive too, so a file that
// appears in between is not replaced. "rollback destination reappeared:
// {to}", or "fast rename {from} -> {to}: {cause}".
[[nodiscard]] Status fast_rename_no_clobber(const std::string& from, const std::string& to);

// Runs `move` with `progress` installed as the process's copy-progress
// callback, one such move at a time in the whole process; the callback is
// removed again when the move ends (also when it throws). Returns the move's
// result unchanged. The callback runs on the moving thread and must not
// start another progress-reporting move.
[[nodiscard]] Status with_copy_progress(SharedCopyProgress progress,
                                        const std::function<Status()>& move);

// True while a copy-progress callback is installed (for tests).
bool copy_progress_installed();

}  // namespace quillery::file_ops
