#include "app/support/diagnostics/export.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/commands/state.h"
#include "app/net/api_keys/api_keys.h"
#include "app/organise/journal/listing.h"
#include "app/plugin/install.h"
#include "base/fs/fs.h"

namespace quillery::diagnostics {

Result<std::vector<journal::UndoRecord>> journal_records(
    const std::filesystem::path& app_data_dir) {
  auto dir = journal::ensure_journal_dir(app_data_dir.string());
  if (!dir) return std::vector<journal::UndoRecord>();  // reported without undo records
  return journal::list_newest_records(*dir, kMaxApplyEntries);
}

std::vector<PluginInfo> installed_plugins(const std::filesystem::path& app_data_dir) {
  std::vector<PluginInfo> out;
  for (auto& row : plugin::install::list_installed(app_data_dir / "plugins")) {
    out.push_back(PluginInfo{std::move(row.plugin_id), std::move(row.version)});
  }
  return out;
}

KeyStatuses key_statuses(const commands::AppHandle& app, const settings::Settings& settings) {
  return KeyStatuses{api_keys::tmdb_key_stored(app, settings),
                     api_keys::omdb_key_stored(app, settings)};
}

Result<DiagnosticReport> live_report(const commands::AppHandle& app,
                                     const std::filesystem::path& app_data_dir,
                                     const settings::Settings& settings) {
  ASSIGN_OR_RETURN(std::vector<journal::UndoRecord> records, journal_records(app_data_dir));
  return build_report_live(settings, key_statuses(app, settings), records,
                           installed_plugins(app_data_dir));
}

namespace {

Error write_error(const std::string& dest_path, const fs::FsError& error) {
  const std::string reason =
      error.os_errno() != 0 ? std::string(std::strerror(error.os_errno())) : error.message();
  return Error(fmt::format("write diagnostics to {}: {}", dest_path, reason));
}

// What stands at `dest_path` when it is neither a regular file nor nothing:
// renaming the report over it would replace that node itself (a device, a
// FIFO, a link) with a file. None when the path is free, a regular file, or
// cannot be looked at (the write then says why).
std::optional<std::string_view> other_than_a_file(const std::string& dest_path) {
  auto st = fs::lstat_path(dest_path);
  if (!st || S_ISREG(st->st_mode)) return std::nullopt;
  if (S_ISDIR(st->st_mode)) return "a folder";
  if (S_ISLNK(st->st_mode)) return "a symbolic link";
  if (S_ISFIFO(st->st_mode)) return "a FIFO";
  if (S_ISCHR(st->st_mode)) return "a character device";
  if (S_ISBLK(st->st_mode)) return "a block device";
  if (S_ISSOCK(st->st_mode)) return "a socket";
  return "an unknown kind of file";
}

}  // namespace

Status write_diagnostics_file(const std::string& dest_path, std::string_view text) {
  if (auto other = other_than_a_file(dest_path)) {
    return make_error(
        fmt::format("write diagnostics to {}: not a regular file ({})", dest_path, *other));
  }
  // A fresh temporary beside the chosen file, of a fixed length (a chosen
  // name near the file-name limit still has room for it), renamed over it:
  // an old report stays whole until the new one is complete and flushed.
  fs::AtomicWriteOptions options{
      .mode = 0644, .fresh_temp_prefix = std::string(kExportTempPrefix), .sync_directory = true};
  if (auto written = fs::write_file_atomic(dest_path, text, options); !written) {
    return make_error(write_error(dest_path, written.error()));
  }
  return {};
}

Status export_diagnostics(const commands::AppHandle& app, const std::string& dest_path) {
  ASSIGN_OR_RETURN(std::filesystem::path dir, commands::require_app_data_dir(app));
  ASSIGN_OR_RETURN(settings::Settings settings, settings::load_settings(dir));
  ASSIGN_OR_RETURN(DiagnosticReport report, live_report(app, dir, settings));
  return write_diagnostics_file(dest_path, to_pretty_json(report));
}

void register_diagnostics_commands(commands::Registry& registry) {
  // The report says whether keys are stored, which asks the secret store: a
  // call that may wait on the desktop's keyring, so it queues with the key
  // commands rather than running on the main thread.
  registry.add(commands::Command{.name = "export_diagnostics",
                                 .mode = commands::Mode::Async,
                                 .run =
                                     [](commands::AppHandle& app, const commands::Args& args) {
                                       auto dest = args.required<std::string>("destPath");
                                       if (!dest) return commands::error_reply(dest.error());
                                       // A relative path would resolve against the process's
                                       // working folder.
                                       if (dest->empty() || dest->front() != '/')
                                         return commands::Reply::message(
                                             "destPath must be an absolute path");
                                       Status done = export_diagnostics(app, *dest);
                                       if (!done) return commands::error_reply(done.error());
                                       return commands::Reply::value(nullptr);
                                     },
                                 .pool = commands::Pool::Keyring});
}

}  // namespace quillery::diagnostics
