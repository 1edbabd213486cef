#include "app/organise/startup/startup.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/manual_edit/rename.h"
#include "base/fs/fs.h"
#include "base/log/log.h"

namespace quillery::startup {

namespace {

// When the re-tag of a preservation handle ("{pid}-{nanoseconds}") began,
// in milliseconds; none when the handle does not say.
std::optional<std::int64_t> handle_millis(std::string_view handle) {
  const std::size_t dash = handle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = handle.substr(dash + 1);
  std::int64_t nanos = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), nanos);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return nanos / 1'000'000;
}

// The sidecars that re-tag markers snapshotted, each with the time its
// re-tag began: the re-tag settle that follows the rewrites answers for
// them. Read only; a folder or marker the re-tag settle cannot read either
// answers for nothing. A re-tag whose beginning is not known counts as
// later than every rewrite.
std::vector<replace::LaterSnapshot> retag_snapshots(const commands::AppHandle& app) {
  std::vector<replace::LaterSnapshot> out;
  const std::optional<std::string> root = manual_edit_rename::preservation_root(app);
  if (!root) return out;
  auto listing = fs::open_directory(*root);
  if (!listing) return out;
  std::vector<std::string> handles;
  while (true) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    handles.push_back(**entry);
  }
  listing = fs::Directory();
  for (const std::string& handle : handles) {
    const std::optional<std::string> dir = manual_edit_rename::validated_handle_dir(app, handle);
    if (!dir) continue;
    auto text =
        fs::read_file(fs::join_path(*dir, std::string(manual_edit_rename::kRetagMarkerName)),
                      manual_edit_rename::kMaxSnapshotBytes);
    if (!text) continue;
    auto marker = manual_edit_rename::parse_retag_marker(*text);
    if (!marker) continue;
    const std::int64_t since =
        handle_millis(handle).value_or(std::numeric_limits<std::int64_t>::max());
    for (const std::string& path : marker->snapshotted.value_or(marker->record.sidecars))
      out.push_back({path, since});
  }
  return out;
}

replace::RewriteSettleReport settle_rewrites(const std::string& journal_dir,
                                             const std::vector<replace::LaterSnapshot>& later) {
  replace::RewriteSettleReport rewrites = replace::settle_interrupted_rewrites(journal_dir, later);
  if (rewrites.settled > 0)
    LOG_INFO("recovery: {} interrupted sidecar rewrite(s) put back", rewrites.settled);
  if (!rewrites.problems.empty()) {
    LOG_WARN("recovery: {} sidecar rewrite(s) left for the next start; the undo history shows them",
             rewrites.kept);
    journal::note_unsettled_at_start(journal_dir, rewrites.problems,
                                     static_cast<std::uint64_t>(rewrites.kept));
  }
  return rewrites;
}

apply::RecoveryReport settle_intents(const std::string& journal_dir) {
  apply::RecoveryReport report = apply::recover_interrupted_operations(journal_dir);
  if (report.settled > 0 || !report.swept.empty())
    LOG_INFO("recovery: {} interrupted operation(s) settled, {} stale temporary file(s) removed",
             report.settled, report.swept.size());
  if (!report.problems.empty()) {
    LOG_WARN("recovery: {} problem(s) left for the next start; the undo history shows them",
             report.problems.size());
    journal::note_unsettled_at_start(journal_dir, report.problems);
  }
  return report;
}

}  // namespace

void install_operation_guards() {
  journal::set_undo_path_guard(
      [](const std::string& journal_dir, const std::vector<std::string>& paths) -> Status {
        return replace::refuse_if_kept_rewrite(journal_dir, paths);
      });
}

StartupReport settle_interrupted_work(const commands::AppHandle& app) {
  install_operation_guards();
  StartupReport report;
  if (const std::optional<std::string> journal_dir = journal::existing_journal_dir(app)) {
    // A path a re-tag marker snapshotted is the re-tag settle's to put back.
    report.rewrites = settle_rewrites(*journal_dir, retag_snapshots(app));
    report.intents = settle_intents(*journal_dir);
  }
  report.retags = manual_edit_rename::settle_interrupted_retags_at_start(app);
  return report;
}

}  // namespace quillery::startup
