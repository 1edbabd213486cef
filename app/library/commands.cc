#include "app/library/commands.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/library/detection.h"
#include "app/library/local_images.h"
#include "app/library/queue_json.h"
#include "app/library/scan.h"
#include "app/core/runtime/runtime.h"
#include "app/core/schemes/schemes.h"
#include "base/fs/fs.h"
#include "base/json/json.h"

namespace quillery::library {

struct SidecarPresenceRequest {
  std::vector<std::string> paths;
};

[[nodiscard]] Status read_into(const json::Value& v, SidecarPresenceRequest& out) {
  static const json::RecordReader<SidecarPresenceRequest> reader =
      json::RecordReader<SidecarPresenceRequest>("SidecarPresenceRequest")
          .field("paths", &SidecarPresenceRequest::paths);
  return reader.read(v, out);
}

namespace {

using commands::Args;
using commands::Reply;

// The reply of a large library is tens of megabytes written front to back
// into fresh memory; backed by huge pages where the system offers them on
// request, that costs a page fault per 2 MiB instead of one per 4 KiB. Only
// a hint: where it is refused nothing changes.
void prefer_huge_pages(std::string& text) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (text.capacity() < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + text.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Reply scan_folder_command(commands::AppHandle& app, const Args& args) {
  auto path = args.required<std::string>("path");
  if (!path) return commands::error_reply(path.error());
  auto registry = app.try_state<detection::DetectionRegistry>();
  auto access = app.try_state<local_image::LocalImageAccess>();
  // Each row is written into the reply text as it is made, so the rows are
  // never all held, nor built into one JSON document.
  std::string text = "[";
  // Room for rows of a kilobyte: more than most take, and pages never
  // written cost no memory; a row that overshoots only grows the text.
  const auto reserve = [&text](std::size_t rows) {
    text.reserve(2 + rows * 1024);
    prefer_huge_pages(text);
  };
  scan::scan_folder_rows(*path, registry.get(), reserve, [&](plugin_api::QueueItem item) {
    if (access && item.applied_metadata) {
      for (const std::string& image :
           local_image::local_applied_image_paths(*item.applied_metadata)) {
        access->add_exact_image(image);
      }
    }
    if (text.size() > 1) text.push_back(',');
    append_queue_item_json(item, text);
  });
  text.push_back(']');
  return Reply::value_json_text(std::move(text));
}

Reply check_sidecar_presence_command(commands::AppHandle&, const Args& args) {
  auto request = args.required<SidecarPresenceRequest>("request");
  if (!request) return commands::error_reply(request.error());
  std::map<std::string, bool> present;
  for (const std::string& path : request->paths) {
    // A path holding a NUL byte names no file (the C library would stop there).
    bool is_file = false;
    if (path.find('\0') == std::string::npos) {
      auto st = fs::stat_path(path);
      is_file = st && S_ISREG(st->st_mode);
    }
    present[path] = is_file;
  }
  json::OrderedValue map = json::OrderedValue::object();
  for (const auto& [path, is_file] : present) map[json::lossy(path)] = is_file;
  json::OrderedValue reply = json::OrderedValue::object();
  reply["present"] = std::move(map);
  return Reply::value(std::move(reply));
}

schemes::SchemeResponse to_scheme_response(local_image::Response r) {
  schemes::SchemeResponse out;
  out.status = r.status;
  out.mime.clear();  // no Content-Type unless the answer names one
  out.body = std::move(r.body);
  for (auto& [name, value] : r.headers) {
    if (name == "Content-Type") {
      out.mime = value;
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

}  // namespace

void register_library_commands(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "scan_folder", .mode = commands::Mode::Async, .run = scan_folder_command});
  registry.add(commands::Command{.name = "check_sidecar_presence",
                                 .mode = commands::Mode::Sync,
                                 .run = check_sidecar_presence_command});
}

void share_local_image_access(commands::AppHandle& app) {
  app.manage(std::make_shared<local_image::LocalImageAccess>());
}

void install_localimg_scheme_handler() {
  schemes::set_scheme_handler(schemes::kLocalImageScheme, [](commands::AppHandle& app,
                                                             std::string uri,
                                                             schemes::SchemeResponder respond) {
    auto access = app.try_state<local_image::LocalImageAccess>();
    runtime::spawn([access, uri = std::move(uri), respond = std::move(respond)] {
      // Without a shared allow-list nothing was ever registered.
      static const local_image::LocalImageAccess kNothingAllowed;
      respond(to_scheme_response(local_image::respond(uri, access ? *access : kNothingAllowed)));
    });
  });
}

}  // namespace quillery::library
