#include "app/shell/app_scheme.h"

#include <string>
#include <utility>

#include "app/shell/bridge_protocol.h"
#include "base/log/log.h"
#include "ui/embed/embedded_assets.h"

namespace quillery::shell {

namespace {
constexpr std::string_view kLogTarget = "quillery::shell";
}  // namespace

schemes::SchemeResponse app_file_response(std::string_view uri, std::string_view path,
                                 std::string_view script_hash) {
  schemes::SchemeResponse r;
  // The page may run only its own script and load only its own files.
  r.headers.emplace_back("Content-Security-Policy", content_security_policy(script_hash));
  std::string key = path.empty() ? std::string("/") : std::string(path);
  if (key == "/") key = "/index.html";
  const ui::EmbeddedAsset* asset = is_app_origin(uri) ? ui::find_asset(key) : nullptr;
  if (asset == nullptr) {
    r.status = 404;
    r.body = "not found";
    return r;
  }
  auto bytes = ui::decompress(*asset);
  if (!bytes) {
    LOG_TARGET(log::Level::Error, kLogTarget, "{}", bytes.error().message());
    r.status = 500;
    r.body = "corrupt asset";
    return r;
  }
  r.status = 200;
  r.mime = std::string(asset->mime);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace quillery::shell
