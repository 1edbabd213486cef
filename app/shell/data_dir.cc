/*
 * Builds the per-user data path from environment values and checks that nothing but a directory
 * stands there. app_data_dir_from_env reads the process environment and hands both values to
 * resolve_app_data_dir, which treats an empty or relative value as absent.
 */
#include "app/shell/data_dir.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace quillery::shell {

namespace fs = std::filesystem;

Result<fs::path> resolve_app_data_dir(std::optional<std::string_view> xdg_data_home,
                                      std::optional<std::string_view> home,
                                      std::string_view identifier) {
  fs::path base;
  if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute()) {
    base = fs::path(*xdg_data_home);
  } else if (home && !home->empty() && fs::path(*home).is_absolute()) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    return make_error("neither XDG_DATA_HOME nor HOME names an absolute directory");
  }
  fs::path dir = base / fs::path(identifier);
  // Nothing is created here: the folder appears (private to the user) when
  // something is first written into it.
  std::error_code ec;
  // The error_code overload does not throw when the path is missing, and a missing path is
  // accepted. Links are followed, so a link to a directory passes too.
  const fs::file_status status = fs::status(dir, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return make_error(fmt::format("{} is not a directory", dir.string()));
  }
  return dir;
}

Result<fs::path> app_data_dir_from_env(std::string_view identifier) {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // The view points into the environment's own storage, so it must be used before the variable
    // is changed.
    return std::string_view(v);
  };
  return resolve_app_data_dir(env("XDG_DATA_HOME"), env("HOME"), identifier);
}

}  // namespace quillery::shell
