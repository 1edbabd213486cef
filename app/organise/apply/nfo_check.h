// The check every NFO document a plugin supplies must pass before it is
// written beside a user's video: bounded in size, UTF-8 text without stray
// control bytes, well-formed XML with one root element named for the slot,
// and the fields media-server software needs present and not empty.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error/error.h"
#include "plugin-api/profile/sidecar.h"

namespace quillery::apply::nfo_schema {

inline constexpr std::size_t kMaxPluginNfoBytes = 1048576;

// Nothing, or an error carrying one whole message that names `label`. The
// image slots only need a well-formed single-root document. Pure.
[[nodiscard]] Status validate_plugin_nfo_bytes(std::string_view bytes,
                                               plugin_api::naming::SidecarKind slot,
                                               std::string_view label);

// The slot's CamelCase name as messages show it ("MovieNfo", "Poster", ...).
std::string_view slot_name(plugin_api::naming::SidecarKind slot);

}  // namespace quillery::apply::nfo_schema
