// The page's journal commands: list_undo_records, list_undo_history,
// clear_undo_history, last_batch_id, undo_apply, undo_batch and
// record_audit. Each runs as a pool task and resolves the journal folder
// afresh; the undo commands and clearing count as file-changing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "app/organise/journal/undo.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace quillery::journal {

// The bodies of the listing commands over an optional journal folder (none:
// the empty answer). The diagnostics export calls the first one directly.
[[nodiscard]] Result<json::OrderedValue> list_undo_records_inner(
    const std::optional<std::string>& journal_dir);
// With a limit, the history's records (and their recovery statuses) are
// the newest `limit` only.
[[nodiscard]] Result<json::OrderedValue> list_undo_history_inner(
    const std::optional<std::string>& journal_dir, std::optional<std::uint64_t> limit = std::nullopt);
[[nodiscard]] Result<json::OrderedValue> clear_undo_history_inner(
    const std::optional<std::string>& journal_dir);
[[nodiscard]] Result<json::OrderedValue> last_batch_id_inner(
    const std::optional<std::string>& journal_dir, const std::optional<std::string>& kind_id);

// One record of a batch undo: undone (with its report) or failed.
struct BatchUndoItemResult {
  bool undone = false;
  std::string record_id;
  UndoReport report;            // when undone
  std::string candidate_title;  // when failed
  std::string reason;           // when failed
};

struct BatchUndoReport {
  std::string batch_id;
  bool fully_undone = false;
  std::vector<BatchUndoItemResult> items;  // in the order attempted, newest first
};

// Undoes the records of `batch_id` newest first, stopping at the first one
// not fully undone. "no records found for batch_id: {}" when it has none.
// The journal is read strictly: while it holds a record file that cannot be
// read (which may belong to the batch) nothing is undone and the reading's
// error is returned.
[[nodiscard]] Result<BatchUndoReport> undo_batch_inner(
    const std::string& journal_dir, std::string_view batch_id,
    const std::vector<std::filesystem::path>& fast_undo_roots);

[[nodiscard]] Result<json::OrderedValue> batch_undo_report_to_json(const BatchUndoReport& report);

// The fast-undo folders of the settings in `app`'s data directory; none
// when the directory is unavailable, and none after a logged warning
// ("failed to load settings.json{for_what}, falling back to safe undo: {}")
// when the settings cannot be read.
std::vector<std::filesystem::path> fast_undo_roots(const commands::AppHandle& app,
                                                   std::string_view for_what);

void register_journal_commands(commands::Registry& registry);

}  // namespace quillery::journal
