// What the commands of the hand edit and the re-tag have in common, for
// their sources only: every one of them runs as a pool task that changes
// files (so quitting waits for it), and a re-tag step answers the page with
// its applied report or, when it failed, with the error's message alone.
#pragma once

#include <string>
#include <utility>

#include "app/organise/apply/transaction.h"
#include "app/core/commands/handler.h"
#include "base/error/error.h"

namespace quillery::manual_edit {

// Registers `run` under `name` as an async, file-changing command.
inline void add_file_changing_command(commands::Registry& registry, std::string name,
                                      commands::CommandFn run) {
  registry.add(commands::Command{.name = std::move(name),
                                 .mode = commands::Mode::Async,
                                 .run = std::move(run),
                                 .changes_files = true});
}

// The report as the page reads it, else the error's outermost message.
inline commands::Reply applied_reply(const Result<apply::AppliedReport>& report) {
  if (!report) return commands::error_reply(report.error());
  return commands::Reply::value(apply::to_json(*report));
}

}  // namespace quillery::manual_edit
