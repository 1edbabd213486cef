// Local artwork for the page: the allow-list of image files the core has
// registered during this run (`LocalImageAccess`), the `localimg` scheme's
// answer to a request, and the helpers that find or register artwork beside
// videos.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "base/error/error.h"
#include "plugin-api/types/candidate.h"

namespace quillery::local_image {

// The exact file paths the page may load, shared as application state.
// Entries are only ever added; the set lives until the process ends.
class LocalImageAccess {
 public:
  // Registers one image file: opened without following a final symbolic
  // link (a link is refused with a warning in the log), registered under the
  // real path of the open descriptor, and also under its canonical spelling
  // when that differs yet names the same file. Never fails to the caller.
  void add_exact_image(const std::string& path);
  // True when the exact path is registered.
  bool allowed(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// The refusals of a request.
enum class LocalImgError {
  MissingParam,
  Canonicalize,
  NotRegularFile,
  ExtensionNotAllowed,
  NotAllowlisted
};

// "missing ?p= query parameter", "path could not be canonicalized", "path is
// not a regular file", "extension not in image allowlist", "path not in
// allowlist".
std::string_view message(LocalImgError error);
// 400, 404, 404, 403, 403.
int status_of(LocalImgError error);

// One answer of the scheme: status, headers in order, body bytes.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The decoded value of the first "p=" piece of the request URI's query;
// none when there is none or it does not decode to UTF-8.
std::optional<std::string> extract_path(std::string_view uri);

// What validation found: the canonical path and the identity of the file.
struct Validated {
  std::string canonical;
  dev_t device = 0;
  ino_t inode = 0;
};
// Canonicalizes the path and checks type, extension and allow-list, in this
// order.
[[nodiscard]] tl::expected<Validated, LocalImgError> validate(std::string_view path,
                                                              const LocalImageAccess& access);

// "image/jpeg", "image/png", "image/webp" by extension (any letter case),
// else "application/octet-stream".
std::string content_type_for(std::string_view path);

// The plain refusal: its status and message, no header at all.
Response error_response(LocalImgError error);

// The largest image file served, the same bound as for provider images: a
// registered file that grew beyond it is not read into memory.
inline constexpr std::size_t kMaxLocalImageBytes = std::size_t{50} * 1024 * 1024;

// The whole answer to one request URI. The file is opened once, at the
// validated canonical path and without following links, and served from
// that descriptor only when it is still the file that was validated; a read
// failure, a file swapped in meanwhile or one larger than `max_bytes`
// answers 502 "read failed". A served image carries
// "X-Content-Type-Options: nosniff", so the page never takes it for anything
// but the image type its extension names.
Response respond(std::string_view uri, const LocalImageAccess& access,
                 std::size_t max_bytes = kMaxLocalImageBytes);

// "local-applied:" paths of the candidate's cover_url then poster_url.
std::vector<std::string> local_applied_image_paths(const plugin_api::Candidate& candidate);

// Registers the standard artwork files that exist beside each source video
// ("{stem}-poster.jpg" ... "fanart.webp") with the shared allow-list.
void register_existing_applied_images_for_sources(commands::AppHandle& app,
                                                  const std::vector<std::string>& sources);

// An image file found near a video, with its role ("poster", "fanart",
// "clearlogo", "banner", "thumb").
struct AdjacentImageSidecar {
  std::string path;
  std::string role;
  bool operator==(const AdjacentImageSidecar&) const = default;
};
// Images in the video's folder and the two folders above it, in the order
// found, each path once.
std::vector<AdjacentImageSidecar> find_adjacent_image_sidecars_impl(std::string_view video);

}  // namespace quillery::local_image
