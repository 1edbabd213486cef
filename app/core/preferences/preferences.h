// The page's preferences in settings.json: the media folder of each media
// kind, each tab's view state, the fast-undo folders, whether apply asks for
// a confirmation, and the page language. Also the two path rules other
// subsystems rely on: how a folder the user picked is stored, and which
// fast-undo folder a video path lies under.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/commands/handler.h"
#include "base/error/error.h"

namespace quillery::settings {

// The stored form of a folder the user picked: absolute, every symbolic link
// resolved, no "." or ".." components. Errors (each naming `path` as sent):
// "path does not exist: {}" when it cannot be examined (over the OS error),
// "fast-undo path must be a directory: {}" when it is no directory (after
// following links), "canonicalize {}" when resolving it fails.
[[nodiscard]] Result<std::filesystem::path> canonicalize_for_storage(
    const std::filesystem::path& path);

// The element of `roots` that `path` lies under (component-wise; a root equal
// to the path counts), or nullptr. `path` is resolved on disk first; when it
// is gone (or not there yet) its parent is resolved instead and the file name
// joined to it; only that one level is tried. Roots are compared as stored.
// The deepest root wins (the root directory counts as one component); of
// equally deep roots the later one. The result points into `roots`.
const std::filesystem::path* matched_fast_root(const std::filesystem::path& path,
                                               const std::vector<std::filesystem::path>& roots);

}  // namespace quillery::settings

namespace quillery::preferences {

// "zh-Hans" or "zh-Hant" when the value is exactly that tag; "en" for any
// other text (other letter case included) and for no value.
std::string_view normalize_ui_language(std::optional<std::string_view> language);

// list_media_folders, set_media_folder, clear_media_folder,
// list_tab_ui_state, set_tab_ui_state, list_fast_undo_paths,
// add_fast_undo_path, remove_fast_undo_path, get_skip_apply_confirm,
// set_skip_apply_confirm, get_ui_language and set_ui_language; all run on the
// main thread. Readers resolve the data directory on every call and read
// settings.json themselves; writers change one key in one store modify.
void register_preference_commands(commands::Registry& registry);

}  // namespace quillery::preferences
