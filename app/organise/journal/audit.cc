/*
 * Serialises one event to a JSON line and appends it while a function-local static mutex covers
 * folder creation, open and write, with the environment switch tested before the lock is taken.
 */
#include "app/organise/journal/audit.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/fs/fs.h"

namespace quillery::audit_log {

namespace {

std::mutex& AUDIT_WRITE_LOCK() {
  static std::mutex m;
  return m;
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("QUILLERY_AUDIT_LOG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void record(const commands::AppHandle& app, std::string_view event, const json::Value& details) {
  if (!enabled()) return;
  std::lock_guard lock(AUDIT_WRITE_LOCK());
  auto dir = app.app_data_dir();
  if (!dir) return;
  (void)fs::create_directories(dir->string());

  json::Value line = json::Value::object();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge number; -5 becomes 0 instead.
  line["ts"] = static_cast<std::uint64_t>(std::max<std::int64_t>(clock::unix_millis(), 0));
  line["event"] = std::string(event);
  line["details"] = details;
  const std::string text = json::write_compact(line) + "\n";

  // O_APPEND puts the write at the current end of the file even if another process has grown it,
  // which the mutex cannot coordinate.
  auto file =
      fs::open_file(fs::join_path(dir->string(), "audit.log"), O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!file) return;
  (void)file->write_all(text);
  (void)file->close();
}

}  // namespace quillery::audit_log
