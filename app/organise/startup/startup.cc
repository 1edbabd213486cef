#include "app/organise/startup/startup.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "base/log/log.h"

namespace quillery::startup {

namespace {

replace::RewriteSettleReport settle_rewrites(const std::string& journal_dir) {
  replace::RewriteSettleReport rewrites = replace::settle_interrupted_rewrites(journal_dir);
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

StartupReport settle_interrupted_work(const commands::AppHandle& app) {
  StartupReport report;
  if (const std::optional<std::string> journal_dir = journal::existing_journal_dir(app)) {
    report.rewrites = settle_rewrites(*journal_dir);
    report.intents = settle_intents(*journal_dir);
  }
  report.retags = manual_edit_rename::settle_interrupted_retags_at_start(app);
  return report;
}

}  // namespace quillery::startup
