#include "app/organise/journal/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "app/organise/journal/audit.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "app/core/settings/settings.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/log/log.h"

namespace quillery::journal {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Command;
using commands::Mode;
using commands::Reply;

constexpr std::string_view kNoJournal = "undo journal directory unavailable";

// At most one "undo-progress" event per interval, and always the last one.
constexpr std::chrono::milliseconds kProgressInterval{100};

Reply to_reply(Result<json::OrderedValue> result) {
  if (!result) return commands::error_reply(result.error());
  return Reply::value(std::move(*result));
}

// Sends throttled "undo-progress" events to the page.
class ProgressEvents {
 public:
  explicit ProgressEvents(AppHandle& app) : app_(app) {}

  void operator()(std::uint64_t copied, std::uint64_t total) {
    const auto now = clock::monotonic_now();
    if (copied < total && sent_any_ && now - last_ < kProgressInterval) return;
    sent_any_ = true;
    last_ = now;
    json::Value payload = json::Value::object();
    payload["copied"] = copied;
    payload["total"] = total;
    app_.emit("undo-progress", payload);
  }

 private:
  AppHandle& app_;
  bool sent_any_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The journal folder for a read. A journal never written to reads as empty,
// and reading it creates no folder (the page reads it at every start).
std::optional<std::string> existing_journal_dir(AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::nullopt;
  auto st = fs::stat_path(fs::join_path(data_dir->string(), "undo"));
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return resolve_journal_dir(app);
}

Reply list_undo_records(AppHandle& app, const Args&) {
  return to_reply(list_undo_records_inner(existing_journal_dir(app)));
}

// The reply is written as text, from each record's text kept between
// readings: the page reads the whole journal after every apply, and at
// thousands of records building and writing it anew took a large part of
// the apply's time.
// With `since` (the newest id the page holds), only what changed after it
// is sent in full, and every record's id and tag (listing.h): after an apply
// into a full journal the page takes in its new records, not all of them.
Reply list_undo_history(AppHandle& app, const Args& args) {
  auto limit = args.optional<std::uint64_t>("limit");
  if (!limit) return commands::error_reply(limit.error());
  auto since = args.optional<std::string>("since");
  if (!since) return commands::error_reply(since.error());
  if (*limit && *since) return Reply::message("limit and since cannot be given together");
  const std::optional<std::string> dir = existing_journal_dir(app);
  if (!dir) {
    auto empty = list_undo_history_inner(dir, *limit);
    if (empty && *since) (*empty)["order"] = json::OrderedValue::array();
    return to_reply(std::move(empty));
  }
  std::optional<std::size_t> count;
  if (*limit) count = static_cast<std::size_t>(std::min<std::uint64_t>(**limit, SIZE_MAX));
  auto text = *since ? history_changes_text(*dir, **since) : history_reply_text(*dir, count);
  if (!text) return commands::error_reply(text.error());
  return Reply::value_json_text(std::move(*text));
}

Reply clear_undo_history(AppHandle& app, const Args&) {
  return to_reply(clear_undo_history_inner(resolve_journal_dir(app)));
}

Reply last_batch_id_command(AppHandle& app, const Args& args) {
  auto kind = args.optional<std::string>("scannedKindId");
  if (!kind) return commands::error_reply(kind.error());
  return to_reply(last_batch_id_inner(existing_journal_dir(app), *kind));
}

Reply undo_apply(AppHandle& app, const Args& args) {
  auto id = args.required<std::string>("id");
  if (!id) return commands::error_reply(id.error());
  const std::optional<std::string> dir = resolve_journal_dir(app);
  if (!dir) return Reply::message(std::string(kNoJournal));
  auto record = load_record(*dir, *id);
  if (!record) return commands::error_reply(record.error());
  if (!*record) return Reply::message(fmt::format("undo record not found: {}", *id));

  const std::vector<std::filesystem::path> roots = fast_undo_roots(app, "");
  ProgressEvents events(app);
  auto report =
      undo_with_options(*dir, **record, roots,
                        [&](std::uint64_t copied, std::uint64_t total) { events(copied, total); });
  if (!report) return commands::error_reply(report.error());
  return to_reply(undo_report_to_json(*report));
}

Reply undo_batch(AppHandle& app, const Args& args) {
  auto batch_id = args.required<std::string>("batchId");
  if (!batch_id) return commands::error_reply(batch_id.error());
  const std::optional<std::string> dir = resolve_journal_dir(app);
  if (!dir) return Reply::message(std::string(kNoJournal));
  const std::vector<std::filesystem::path> roots = fast_undo_roots(app, " for batch undo");
  auto report = undo_batch_inner(*dir, *batch_id, roots);
  if (!report) return commands::error_reply(report.error());
  return to_reply(batch_undo_report_to_json(*report));
}

Reply record_audit(AppHandle& app, const Args& args) {
  auto event = args.required<std::string>("event");
  if (!event) return commands::error_reply(event.error());
  auto details = args.required<json::Value>("details");
  if (!details) return commands::error_reply(details.error());
  audit_log::record(app, *event, *details);
  return Reply::value(nullptr);
}

}  // namespace

Result<json::OrderedValue> list_undo_records_inner(const std::optional<std::string>& journal_dir) {
  if (!journal_dir) return json::OrderedValue::array();
  ASSIGN_OR_RETURN(std::vector<UndoRecord> records, list_records(*journal_dir));
  return records_to_json(records);
}

Result<json::OrderedValue> list_undo_history_inner(const std::optional<std::string>& journal_dir,
                                                   std::optional<std::uint64_t> limit) {
  if (!journal_dir) return history_to_json(UndoHistory{});
  ASSIGN_OR_RETURN(UndoHistory history, list_records_with_health(*journal_dir));
  // The newest records only (the page's start needs no more); health and
  // stats still describe the whole journal.
  if (limit && *limit < history.records.size()) {
    const auto keep = static_cast<std::size_t>(*limit);
    history.records.resize(keep);
    if (history.recovery_statuses.size() > keep) history.recovery_statuses.resize(keep);
  }
  return history_to_json(history);
}

Result<json::OrderedValue> clear_undo_history_inner(const std::optional<std::string>& journal_dir) {
  if (!journal_dir) return json::OrderedValue(0);
  ASSIGN_OR_RETURN(std::uint64_t count, clear_records(*journal_dir));
  return json::OrderedValue(count);
}

Result<json::OrderedValue> last_batch_id_inner(const std::optional<std::string>& journal_dir,
                                               const std::optional<std::string>& kind_id) {
  if (!journal_dir) return json::OrderedValue(nullptr);
  ASSIGN_OR_RETURN(std::optional<std::string> batch, last_batch_id(*journal_dir, kind_id));
  return batch ? json::OrderedValue(*batch) : json::OrderedValue(nullptr);
}

Result<BatchUndoReport> undo_batch_inner(
    const std::string& journal_dir, std::string_view batch_id,
    const std::vector<std::filesystem::path>& fast_undo_roots) {
  // The strict reading: a record file that cannot be read may belong to
  // this batch, and a batch must not be reported undone while one of its
  // records was passed over. (Undoing sidecars needs a readable journal
  // anyway.)
  ASSIGN_OR_RETURN(std::vector<UndoRecord> records, list_records_strict(journal_dir));
  std::erase_if(records,
                [&](const UndoRecord& r) { return !r.batch_id || *r.batch_id != batch_id; });
  if (records.empty())
    return make_error(fmt::format("no records found for batch_id: {}", batch_id));
  BatchUndoReport out;
  out.batch_id = std::string(batch_id);
  for (const UndoRecord& record : records) {
    // Once the application is quitting no further record is begun; the
    // batch stops there, as at any record not fully undone.
    if (quitting()) {
      out.items.push_back(
          {false, record.id, {}, record.candidate_title, std::string(kQuittingMessage)});
      return out;
    }
    auto report = undo_with_options(journal_dir, record, fast_undo_roots, nullptr);
    if (!report) {
      LOG_WARN("undo_batch: journal::undo_with_options errored on {}: {}", record.id,
               report.error().message());
      out.items.push_back({false, record.id, {}, record.candidate_title, report.error().message()});
      return out;
    }
    const bool complete = report->fully_undone;
    out.items.push_back({true, record.id, std::move(*report), {}, {}});
    if (!complete) return out;
  }
  out.fully_undone = true;
  return out;
}

Result<json::OrderedValue> batch_undo_report_to_json(const BatchUndoReport& report) {
  json::OrderedValue out = json::OrderedValue::object();
  out["batch_id"] = report.batch_id;
  out["fully_undone"] = report.fully_undone;
  json::OrderedValue items = json::OrderedValue::array();
  for (const BatchUndoItemResult& item : report.items) {
    json::OrderedValue value = json::OrderedValue::object();
    value["outcome"] = item.undone ? "undone" : "failed";
    value["record_id"] = item.record_id;
    if (item.undone) {
      ASSIGN_OR_RETURN(value["report"], undo_report_to_json(item.report));
    } else {
      value["candidate_title"] = item.candidate_title;
      value["reason"] = item.reason;
    }
    items.push_back(std::move(value));
  }
  out["items"] = std::move(items);
  return out;
}

std::vector<std::filesystem::path> fast_undo_roots(const AppHandle& app,
                                                   std::string_view for_what) {
  auto dir = app.app_data_dir();
  if (!dir) return {};
  auto loaded = settings::load_settings(*dir);
  if (!loaded) {
    LOG_WARN("failed to load settings.json{}, falling back to safe undo: {}", for_what,
             loaded.error().message());
    return {};
  }
  return loaded->fast_undo_paths;
}

void register_journal_commands(commands::Registry& registry) {
  registry.add(
      Command{.name = "list_undo_records", .mode = Mode::Async, .run = &list_undo_records});
  registry.add(
      Command{.name = "list_undo_history", .mode = Mode::Async, .run = &list_undo_history});
  registry.add(Command{.name = "clear_undo_history",
                       .mode = Mode::Async,
                       .run = &clear_undo_history,
                       .changes_files = true});
  registry.add(
      Command{.name = "last_batch_id", .mode = Mode::Async, .run = &last_batch_id_command});
  registry.add(Command{
      .name = "undo_apply", .mode = Mode::Async, .run = &undo_apply, .changes_files = true});
  registry.add(Command{
      .name = "undo_batch", .mode = Mode::Async, .run = &undo_batch, .changes_files = true});
  registry.add(Command{.name = "record_audit", .mode = Mode::Async, .run = &record_audit});
}

}  // namespace quillery::journal
