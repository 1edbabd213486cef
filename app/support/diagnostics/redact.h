// Masking of log lines before they leave the process in a diagnostic report.
#pragma once

#include <string>
#include <string_view>

namespace quillery::diagnostics {

// The masked copy of one log line: API keys in query strings, the userinfo of
// URLs, and file-system paths (UNC, drive-letter and absolute) are replaced by
// markers. Pure.
std::string redact_log_line(std::string_view line);

// The volume label of one path: "<drive:C>", "<unc>", "/Volumes/<name>",
// "<root>" or "<relative>". Pure.
std::string redact_to_volume(std::string_view path);

}  // namespace quillery::diagnostics
