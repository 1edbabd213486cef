/*
 * Connects the page's `diff_apply` request to the diff: the plan is decoded from the arguments,
 * compared with the disk and returned as JSON.
 */
#include "app/organise/apply/diff_command.h"

#include "app/organise/apply/diff.h"
#include "app/organise/apply/plan.h"

namespace quillery::apply_diff {
namespace {

commands::Reply run_diff_apply(commands::AppHandle&, const commands::Args& args) {
  auto plan = args.required<apply::ApplyPlan>("plan");
  // A plan that fails to decode ends here, before a folder is read.
  if (!plan) return commands::error_reply(plan.error());
  auto diffs = diff_apply(*plan);
  if (!diffs) return commands::error_reply(diffs.error());
  return commands::Reply::value(to_json(*diffs));
}

}  // namespace

void register_diff_command(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "diff_apply", .mode = commands::Mode::Async, .run = &run_diff_apply});
}

}  // namespace quillery::apply_diff
