#include "app/shell/app_scheme.h"

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/bridge_protocol.h"
#include "base/log/log.h"
#include "ui/embed/embedded_assets.h"

namespace quillery::shell {

namespace {

constexpr std::string_view kLogTarget = "quillery::shell";
constexpr std::string_view kEntryKey = "/index.html";

// Each embedded file is decompressed once, by whoever asks for it first; a
// second caller meanwhile waits for that result instead of decompressing it
// again.
class DecompressedFiles {
 public:
  DecompressedFiles() : slots_(ui::embedded_assets().size()) {}

  const Result<std::string>& get(const ui::EmbeddedAsset& asset) {
    Slot& slot = slots_[static_cast<std::size_t>(&asset - ui::embedded_assets().data())];
    std::call_once(slot.once, [&] {
      slot.bytes = std::make_unique<Result<std::string>>(ui::decompress(asset));
    });
    return *slot.bytes;
  }

  // Decompresses, on a worker, the embedded files the entry document names
  // (its scripts, its stylesheet, the chunk it preloads), once: WebKit asks
  // for them as soon as it has read the document.
  void prepare_named_by(const std::string& document) {
    std::call_once(prepared_, [&] {
      std::vector<const ui::EmbeddedAsset*> named;
      for (std::string_view attr : {"src=\"", "href=\""}) {
        for (std::size_t at = document.find(attr); at != std::string::npos;
             at = document.find(attr, at)) {
          at += attr.size();
          const std::size_t end = document.find('"', at);
          if (end == std::string::npos) break;
          const ui::EmbeddedAsset* asset =
              ui::find_asset(std::string_view(document).substr(at, end - at));
          if (asset != nullptr) named.push_back(asset);
        }
      }
      if (named.empty()) return;
      worker_ = std::async(std::launch::async, [this, named = std::move(named)] {
        for (const ui::EmbeddedAsset* asset : named) get(*asset);
      });
    });
  }

 private:
  struct Slot {
    std::once_flag once;
    std::unique_ptr<Result<std::string>> bytes;
  };
  std::vector<Slot> slots_;
  std::once_flag prepared_;
  std::future<void> worker_;  // joined as the table goes away, at exit
};

DecompressedFiles& decompressed_files() {
  static DecompressedFiles files;
  return files;
}

}  // namespace

schemes::SchemeResponse app_file_response(std::string_view uri, std::string_view path,
                                          std::string_view script_hash) {
  schemes::SchemeResponse r;
  // The page may run only its own script and load only its own files.
  r.headers.emplace_back("Content-Security-Policy", content_security_policy(script_hash));
  std::string key = path.empty() ? std::string("/") : std::string(path);
  if (key == "/") key = std::string(kEntryKey);
  const ui::EmbeddedAsset* asset = is_app_origin(uri) ? ui::find_asset(key) : nullptr;
  if (asset == nullptr) {
    r.status = 404;
    r.body = "not found";
    return r;
  }
  DecompressedFiles& files = decompressed_files();
  const Result<std::string>& bytes = files.get(*asset);
  if (!bytes) {
    LOG_TARGET(log::Level::Error, kLogTarget, "{}", bytes.error().message());
    r.status = 500;
    r.body = "corrupt asset";
    return r;
  }
  if (key == kEntryKey) files.prepare_named_by(*bytes);
  r.status = 200;
  r.mime = std::string(asset->mime);
  r.body = *bytes;
  return r;
}

}  // namespace quillery::shell
