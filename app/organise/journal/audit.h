// The opt-in audit log: one compact JSON object per line appended to
// "audit.log" in the application data directory, written only while the
// environment variable QUILLERY_AUDIT_LOG is exactly "1" (read on every
// call). Writing never affects the caller: every failure drops the line.
#pragma once

#include <string_view>

#include "app/core/commands/app_handle.h"
#include "base/json/json.h"

namespace quillery::audit_log {

// Whether QUILLERY_AUDIT_LOG is "1" now.
bool enabled();

// Appends {"details": details, "event": event, "ts": milliseconds since the
// epoch} (keys sorted at every level) and a newline, in one write under a
// process-wide lock; creates the data directory when missing.
void record(const commands::AppHandle& app, std::string_view event, const json::Value& details);

}  // namespace quillery::audit_log
