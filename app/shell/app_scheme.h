// The answers of the app's own scheme ("quillery://localhost/…"): the
// embedded page, with its content security policy. No GTK or WebKit here.
#pragma once

#include <string_view>

#include "app/core/schemes/schemes.h"

namespace quillery::shell {

// The answer to one request of the app scheme. `uri` is the full request
// address and `path` its path ("" and "/" stand for "/index.html"). A file is
// served only on the app's own origin; anything else answers 404, and a file
// that cannot be decompressed 500. Every answer carries the page's content
// security policy for `script_hash`. Each file is decompressed once; serving
// the entry document starts decompressing the files it names on a worker.
schemes::SchemeResponse app_file_response(std::string_view uri, std::string_view path,
                                 std::string_view script_hash);

}  // namespace quillery::shell
