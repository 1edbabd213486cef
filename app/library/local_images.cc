/*
 * Answers image requests from the page and decides which local files may be served. Registration
 * puts real paths into a mutex-guarded set; a request goes through extract_path, then validate,
 * then a single open whose device and inode must equal those that validate recorded. The set holds
 * exact strings, so a path has to be registered before it is requested and has to be canonical
 * when it is looked up. The remaining helpers collect artwork paths from a candidate, register
 * standard artwork names beside videos, and search nearby folders for images with a recognisable
 * role.
 */
#include "app/library/local_images.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/library/names.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::local_image {

namespace {

// realpath(3); none for a path holding a NUL byte (the C library would read
// only up to it and resolve a different, shorter path).
std::optional<std::string> canonicalize(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string p(path);
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Looks at the name only, never at the content. An extension that is not valid UTF-8 counts as no
// image.
bool is_image_extension(std::string_view path) {
  auto ext = library::extension_of(path);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string lower = library::ascii_lower(*ext);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

// Opens without following a final symbolic link and without blocking on a
// FIFO or device that was put where an image was expected.
fs::FsResult<fs::File> open_no_follow(const std::string& path) {
  return fs::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

// Returns -1 for a character that is no hex digit, which percent_decode uses to recognise a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, a slash. An incomplete or malformed escape such as "%4" at
// the end or "%zz" is copied unchanged, and "+" stays a plus sign instead of becoming a space. The
// result can hold any byte, NUL included, so callers check it.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One answer for every failure after validation, so the page cannot tell a swapped file from an
// oversized or unreadable one.
Response read_failed() { return Response{502, {}, "read failed"}; }

bool is_regular_file_following_links(const std::string& path) {
  auto st = fs::stat_path(path);
  return st && S_ISREG(st->st_mode);
}

}  // namespace

// The path is opened first and named afterwards from the descriptor, so the registered name
// belongs to the file that was really opened, even if the path is changed in between.
void LocalImageAccess::add_exact_image(const std::string& path) {
  auto file = open_no_follow(path);
  if (!file) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link. Other errors,
    // such as a missing file, return without a log line.
    if (file.error().os_errno() == ELOOP) {
      LOG_WARN(
          "local_image: refusing to register symlink {} — replace it with a regular file (or a "
          "hard link) to enable poster rendering for this item",
          path);
    }
    return;
  }
  auto real = fs::fd_path(file->fd());
  if (!real) return;
  (void)file->close();

  std::optional<std::string> second;
  // The canonical spelling is looked up by path, after the open, so it may name another file by
  // now. It is added only when device and inode agree with those of the descriptor's path.
  if (auto canonical = canonicalize(path); canonical && !fs::paths_equal(*canonical, *real)) {
    auto a = fs::stat_path(*canonical);
    auto b = fs::stat_path(*real);
    if (a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino) second = std::move(canonical);
  }
  // Taken only for the insertions, so lookups never wait for the file system calls above.
  std::lock_guard lock(mutex_);
  paths_.insert(*real);
  if (second) paths_.insert(*std::move(second));
}

// Compares the string as given, without resolving it; validate passes the canonical path.
bool LocalImageAccess::allowed(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return paths_.count(path) != 0;
}

std::string_view message(LocalImgError error) {
  switch (error) {
    case LocalImgError::MissingParam:
      return "missing ?p= query parameter";
    case LocalImgError::Canonicalize:
      return "path could not be canonicalized";
    case LocalImgError::NotRegularFile:
      return "path is not a regular file";
    case LocalImgError::ExtensionNotAllowed:
      return "extension not in image allowlist";
    case LocalImgError::NotAllowlisted:
      return "path not in allowlist";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "path not in allowlist";
}

int status_of(LocalImgError error) {
  switch (error) {
    case LocalImgError::MissingParam:
      return 400;
    case LocalImgError::Canonicalize:
    case LocalImgError::NotRegularFile:
      return 404;
    case LocalImgError::ExtensionNotAllowed:
    case LocalImgError::NotAllowlisted:
      return 403;
  }
  return 403;
}

// The first piece that starts with "p=" decides. If its value is not valid UTF-8 the search ends
// there, and a later "p=" is not tried. "?p=" gives an empty string rather than none, which
// validate then refuses as a missing parameter.
std::optional<std::string> extract_path(std::string_view uri) {
  std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  while (true) {
    std::size_t amp = query.find('&');
    // Without a further "&", amp is npos and the piece is the whole rest of the query.
    std::string_view piece = query.substr(0, amp);
    if (piece.size() >= 2 && piece.starts_with("p=")) {
      std::string decoded = percent_decode(piece.substr(2));
      if (!text::is_valid_utf8(decoded)) return std::nullopt;
      return decoded;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Every check after the first works on the canonical path, so for a link the type, extension and
// registration of its target count, not those of the link. The device and inode returned let
// respond recognise the same file after opening it.
tl::expected<Validated, LocalImgError> validate(std::string_view path,
                                                const LocalImageAccess& access) {
  if (path.empty()) return tl::unexpected(LocalImgError::MissingParam);
  auto canonical = canonicalize(path);
  if (!canonical) return tl::unexpected(LocalImgError::Canonicalize);
  auto st = fs::stat_path(*canonical);
  if (!st) return tl::unexpected(LocalImgError::Canonicalize);
  if (!S_ISREG(st->st_mode)) return tl::unexpected(LocalImgError::NotRegularFile);
  if (!is_image_extension(*canonical)) return tl::unexpected(LocalImgError::ExtensionNotAllowed);
  if (!access.allowed(*canonical)) return tl::unexpected(LocalImgError::NotAllowlisted);
  return Validated{*std::move(canonical), st->st_dev, st->st_ino};
}

std::string content_type_for(std::string_view path) {
  auto ext = library::extension_of(path);
  if (ext && text::is_valid_utf8(*ext)) {
    const std::string lower = library::ascii_lower(*ext);
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "png") return "image/png";
    if (lower == "webp") return "image/webp";
  }
  return "application/octet-stream";
}

Response error_response(LocalImgError error) {
  return Response{status_of(error), {}, std::string(message(error))};
}

Response respond(std::string_view uri, const LocalImageAccess& access, std::size_t max_bytes) {
  auto path = extract_path(uri);
  if (!path) return error_response(LocalImgError::MissingParam);
  auto valid = validate(*path, access);
  if (!valid) return error_response(valid.error());

  // Serve the file that was checked: one open of the canonical path (which
  // holds no link), and only when it is still that file.
  auto file = open_no_follow(valid->canonical);
  if (!file) return read_failed();
  struct stat st {};
  // fstat asks the open descriptor, not the path, so the file compared here is the one read below.
  if (fs::syscalls().fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != valid->device || st.st_ino != valid->inode) {
    return read_failed();
  }
  // The size seen now saves reading a file that is plainly too large; the
  // read itself stops at the cap should the file grow meanwhile.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    LOG_WARN("localimg: not serving an image of {} bytes (more than {})", st.st_size, max_bytes);
    return read_failed();
  }
  auto body = file->read_all(max_bytes);
  if (!body) return read_failed();

  Response r;
  r.status = 200;
  r.headers = {{"Content-Type", content_type_for(valid->canonical)},
               {"Cache-Control", "no-cache"},
               {"Access-Control-Allow-Origin", "*"}};
  // The tag is the modification time in whole seconds, in quotes, for example "1700000000". A file
  // dated before 1970 is served without one.
  if (st.st_mtim.tv_sec >= 0)
    r.headers.emplace_back("ETag", fmt::format("\"{}\"", st.st_mtim.tv_sec));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = *std::move(body);
  return r;
}

// The prefix must match in exact letter case; references of any other kind are left out. The paths
// are returned as written, without a look at the disk.
std::vector<std::string> local_applied_image_paths(const plugin_api::Candidate& candidate) {
  std::vector<std::string> out;
  auto take = [&](std::string_view ref) {
    if (ref.starts_with(plugin_api::kLocalImagePrefix)) {
      out.emplace_back(ref.substr(plugin_api::kLocalImagePrefix.size()));
    }
  };
  take(candidate.cover_url);
  if (candidate.poster_url) take(*candidate.poster_url);
  return out;
}

// Tries 15 names per source: two stem-based and three fixed bases, each with three extensions.
// Without a managed LocalImageAccess it does nothing, and a source whose folder or stem cannot be
// used is skipped while the others go on.
void register_existing_applied_images_for_sources(commands::AppHandle& app,
                                                  const std::vector<std::string>& sources) {
  auto access = app.try_state<LocalImageAccess>();
  if (!access) return;
  static constexpr std::string_view kExts[] = {"jpg", "png", "webp"};
  for (const std::string& source : sources) {
    auto folder = library::parent_of(source);
    auto stem = library::file_stem_of(source);
    if (!folder || !stem || !text::is_valid_utf8(*stem)) continue;
    std::vector<std::string> names;
    // The two temporary strings live as long as the loop's initializer list, so the views into
    // them stay valid.
    for (std::string_view base : {*stem + "-poster", *stem + "-fanart"}) {
      for (std::string_view ext : kExts) names.push_back(fmt::format("{}.{}", base, ext));
    }
    for (std::string_view base : {"poster", "folder", "fanart"}) {
      for (std::string_view ext : kExts) names.push_back(fmt::format("{}.{}", base, ext));
    }
    for (const std::string& name : names) {
      const std::string path = library::join(*folder, name);
      // Absent names and folders are dropped here. A link to a regular file passes this test, and
      // add_exact_image then refuses it with its warning.
      if (is_regular_file_following_links(path)) access->add_exact_image(path);
    }
  }
}

std::vector<AdjacentImageSidecar> find_adjacent_image_sidecars_impl(std::string_view video) {
  std::vector<std::string> folders;
  std::optional<std::string> folder = library::parent_of(video);
  while (folder && folders.size() < 3) {
    folders.push_back(*folder);
    // An empty folder ends the climb, so parent_of is not asked for the parent of an empty path.
    folder = folder->empty() ? std::nullopt : library::parent_of(*folder);
  }
  std::vector<AdjacentImageSidecar> out;
  std::set<std::string> seen;
  for (const std::string& dir : folders) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A folder that cannot be read is skipped, and the remaining ones are still searched.
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string path = it->path().string();
      if (!is_regular_file_following_links(path) || !is_image_extension(path)) continue;
      const std::string shown = text::lossy_utf8(path);
      // Duplicates are judged by the displayed text, the same form that is returned.
      if (!seen.insert(shown).second) continue;
      const std::string name = it->path().filename().string();
      if (!text::is_valid_utf8(name)) continue;
      const std::string lower = library::ascii_lower(name);
      std::string role;
      // The first match wins, so "poster-banner.jpg" is a poster. "folder" counts only as the full
      // name "folder.jpg"; "folder.png" gets no role and is left out.
      if (lower.find("poster") != std::string::npos || lower == "folder.jpg") {
        role = "poster";
      } else if (lower.find("fanart") != std::string::npos) {
        role = "fanart";
      } else if (lower.find("clearlogo") != std::string::npos ||
                 lower.find("logo") != std::string::npos) {
        role = "clearlogo";
      } else if (lower.find("banner") != std::string::npos) {
        role = "banner";
      } else if (lower.find("thumb") != std::string::npos) {
        role = "thumb";
      } else {
        continue;
      }
      out.push_back(AdjacentImageSidecar{shown, role});
    }
  }
  return out;
}

}  // namespace quillery::local_image
