// The per-user application data directory:
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace quillery::shell {

// Resolves the directory from the two environment values (either may be
// absent); it is not created (writers create it, mode 0700, on first use). A
// relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
// Fails with the reason when no home is known or something other than a
// directory stands at that path.
[[nodiscard]] Result<std::filesystem::path> resolve_app_data_dir(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home,
    std::string_view identifier);

// The same, from this process's environment.
[[nodiscard]] Result<std::filesystem::path> app_data_dir_from_env(std::string_view identifier);

}  // namespace quillery::shell
