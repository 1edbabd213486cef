#include "app/organise/apply/apply_intent.h"

#include <utility>

#include "base/log/log.h"

namespace quillery::apply {

Result<std::optional<journal::Intent>> begin_apply_intent(const std::string& journal_dir,
                                                          journal::Intent planned,
                                                          bool require_undoable) {
  auto begun = journal::begin_intent(journal_dir, std::move(planned));
  if (begun) return std::optional<journal::Intent>(std::move(*begun));
  // An intent that stays on disk would be settled at the next start against
  // an apply that went on without it: the apply does not begin.
  if (require_undoable || journal::is_quitting_error(begun.error()) ||
      journal::is_intent_left_error(begun.error())) {
    return tl::unexpected(std::move(begun.error()));
  }
  LOG_WARN("apply goes on without a crash record: {}", begun.error().message());
  return std::optional<journal::Intent>();
}

void identify_sources(journal::Intent& planned) {
  planned.sources.clear();
  for (const auto& [from, to] : planned.moves) {
    if (auto source = journal::identify_video(from)) planned.sources.push_back(std::move(*source));
  }
}

void end_apply_intent(const std::string& journal_dir,
                      const std::optional<journal::Intent>& intent) {
  if (!intent) return;
  if (auto ended = journal::end_intent(journal_dir, intent->id); !ended)
    LOG_WARN("apply intent stays for the next start: {}", ended.error().message());
}

}  // namespace quillery::apply
