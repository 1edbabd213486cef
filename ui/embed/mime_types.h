// MIME types of the page's built files, chosen by file extension.
#pragma once

#include <string_view>

namespace quillery::ui {

// The Content-Type the shell serves a built file with; unknown extensions are
// served as "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

}  // namespace quillery::ui
