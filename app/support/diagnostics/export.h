// The live inputs of the diagnostic report (stored settings, key statuses,
// undo records, installed plugins) and the `export_diagnostics` command that
// writes the report as pretty JSON to a file the user chose.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "app/support/diagnostics/report.h"
#include "app/organise/journal/record.h"
#include "app/core/settings/settings.h"
#include "base/error/error.h"

namespace quillery::diagnostics {

// The undo records of the journal in `app_data_dir` the report shows: the
// first kMaxApplyEntries of the list, newest first. When the
// journal folder cannot be created the answer is no records; when it exists
// but cannot be listed, the listing's error ("read undo journal dir").
[[nodiscard]] Result<std::vector<journal::UndoRecord>> journal_records(
    const std::filesystem::path& app_data_dir);

// Id and version of each plugin installed under `app_data_dir`/plugins, in
// listing order. Never fails.
std::vector<PluginInfo> installed_plugins(const std::filesystem::path& app_data_dir);

// Whether the user stored each API key (see api_keys::tmdb_key_stored).
KeyStatuses key_statuses(const commands::AppHandle& app, const settings::Settings& settings);

// build_report_live over the live inputs for `settings`: the journal's
// records (its error ends the build), the installed plugins and the keys.
[[nodiscard]] Result<DiagnosticReport> live_report(const commands::AppHandle& app,
                                                   const std::filesystem::path& app_data_dir,
                                                   const settings::Settings& settings);

// The temporaries of write_diagnostics_file are named this prefix, the
// process id and a counter (fs::fresh_temp_name).
inline constexpr std::string_view kExportTempPrefix = ".quillery-export-";

// Writes `text` to `dest_path`, creating the file or replacing a regular
// file whole (anything else there is refused: "write diagnostics to
// {dest_path}: not a regular file (a FIFO)", and the like): a
// fresh temporary beside it is created exclusively, written, flushed and
// renamed over it, then the folder is flushed; an old file keeps its
// contents until then, and no temporary is left on failure. Failure:
// "write diagnostics to {dest_path}: {system message}" (also when only the
// final folder flush failed and the new report is in place).
[[nodiscard]] Status write_diagnostics_file(const std::string& dest_path, std::string_view text);

// The export: data directory, settings fresh from disk, the live report,
// its pretty text written to `dest_path`.
[[nodiscard]] Status export_diagnostics(const commands::AppHandle& app,
                                        const std::string& dest_path);

// `export_diagnostics` (sync, "destPath"): replies null.
void register_diagnostics_commands(commands::Registry& registry);

}  // namespace quillery::diagnostics
