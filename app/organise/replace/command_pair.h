// The two commands of each Replace flow (the sidecars of one item, the
// shared files of a TV show): a preview that only reads and an apply that
// changes files, so quitting waits for it. Both run as pool tasks; the
// preview is registered first.
#pragma once

#include <string>
#include <utility>

#include "app/core/commands/handler.h"

namespace quillery::replace {

struct NamedCommand {
  std::string name;
  commands::CommandFn run;
};

inline void register_preview_and_apply(commands::Registry& registry, NamedCommand preview,
                                       NamedCommand apply) {
  registry.add(commands::Command{
      .name = std::move(preview.name), .mode = commands::Mode::Async, .run = std::move(preview.run)});
  registry.add(commands::Command{.name = std::move(apply.name),
                                 .mode = commands::Mode::Async,
                                 .run = std::move(apply.run),
                                 .changes_files = true});
}

}  // namespace quillery::replace
