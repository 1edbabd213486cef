// The per-user application data directory:
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace quillery::shell {

// Resolves the directory from the two environment values (either may be
// absent) and creates it when missing. A relative XDG_DATA_HOME is ignored,
// as the XDG base directory rules require. Fails with the reason when no home
// is known or the directory cannot be created.
[[nodiscard]] Result<std::filesystem::path> resolve_app_data_dir(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home,
    std::string_view identifier);

// The same, from this process's environment.
[[nodiscard]] Result<std::filesystem::path> app_data_dir_from_env(std::string_view identifier);

}  // namespace quillery::shell
