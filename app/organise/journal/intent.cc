/*
 * Keeps a JSON file in the journal folder for an operation under way, so that a crash leaves a
 * trace of what was planned. begin_intent fills in the identity fields, serializes the intent,
 * writes it atomically and then enters it in process-wide state; end_intent deletes the file and
 * takes that entry out again. list_intents reads the files back through parse_intent, one result
 * per file. The process-wide state is a count, a mutex-guarded map of folders, a progress stamp
 * and a flag that makes begin_intent refuse. Operations must call begin_intent before their first
 * change and end_intent after their last.
 */
#include "app/organise/journal/intent.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace quillery::journal {

namespace {

constexpr std::string_view kPrefix = ".intent.";
// Upper bound, 16 MiB, that list_intents hands to fs::read_file for one intent file.
constexpr std::size_t kMaxIntentBytes = 16 * 1024 * 1024;
// begin_intent writes this phrase into its error and is_intent_left_error searches for it, so the
// text itself is the signal between them. Other errors must not contain it.
constexpr std::string_view kIntentStays = "; the intent stays: ";

// Moves together with open_folders(): raised when begin_intent adds an entry, lowered when
// end_intent erases one. It is raised just before the map is locked, so a reader may briefly see a
// count whose folders are not listed yet.
std::atomic<int> g_open_intents{0};
std::atomic<bool> g_refuse_new{false};

// The folders of each open intent of this process, by intent id.
std::mutex& folders_mutex() {
  static std::mutex m;
  return m;
}
// Read or change the map only with folders_mutex() held.
std::map<std::string, std::vector<std::string>>& open_folders() {
  static std::map<std::string, std::vector<std::string>> folders;
  return folders;
}

// Collects the parent folders of both ends of the moves, without repeats and in first-seen order.
// Moves /a/x to /b/x and /a/y to /b/y give /a, /b. The intent's creates and dirs are not looked
// at.
std::vector<std::string> folders_of(const Intent& intent) {
  std::vector<std::string> out;
  for (const auto& [from, to] : intent.moves) {
    for (const std::string* p : {&from, &to}) {
      std::string parent = fs::parent_path(*p);
      if (!parent.empty() && std::find(out.begin(), out.end(), parent) == out.end())
        out.push_back(std::move(parent));
    }
  }
  return out;
}
// Steady-clock nanoseconds, so comparable with steady_nanos() but not with an intent's
// started_at_nanos, which is wall-clock time.
std::atomic<std::int64_t> g_last_progress{0};

std::string intent_path(const std::string& dir, std::string_view id) {
  return fs::join_path(dir, std::string(kPrefix) + std::string(id));
}

Status read_string(const json::Value& v, std::string_view key, std::string& out) {
  auto it = v.find(std::string(key));
  if (it == v.end()) return make_error(json::missing_field(key));
  return json::read_into(*it, out);
}

// Pairs are appended as they are read, so a bad item leaves the earlier ones in `out`;
// parse_intent then returns the error and drops the whole intent.
Status read_pairs(const json::Value& v, std::vector<std::pair<std::string, std::string>>& out) {
  if (!v.is_array()) return make_error(json::invalid_type(v, "a sequence"));
  for (const json::Value& item : v) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string())
      return make_error(json::invalid_type(item, "a pair of strings"));
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return {};
}

}  // namespace

// The temporaries of begin_intent start with ".tmp.intent." and so fail the prefix test, which
// keeps a half-written intent out of list_intents.
bool is_intent_file_name(std::string_view name) {
  return name.substr(0, kPrefix.size()) == kPrefix &&
         is_valid_record_id(name.substr(std::min(name.size(), kPrefix.size())));
}

bool intent_owner_alive(const Intent& intent) {
  return process::alive(static_cast<pid_t>(intent.pid), intent.process_start);
}

// Refuses paths that are not valid UTF-8 instead of altering them: a changed path in the file
// would no longer name the file on disk. The keys written here must stay in step with those
// parse_intent demands.
Result<std::string> serialize_intent(const Intent& intent) {
  for (const auto& [from, to] : intent.moves)
    if (!text::is_valid_utf8(from) || !text::is_valid_utf8(to))
      return make_error("path contains invalid UTF-8 characters");
  for (const SidecarIdentity& file : intent.creates)
    if (!text::is_valid_utf8(file.path))
      return make_error("path contains invalid UTF-8 characters");
  for (const std::string& dir : intent.dirs)
    if (!text::is_valid_utf8(dir)) return make_error("path contains invalid UTF-8 characters");
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = intent.id;
  out["kind"] = intent.kind == IntentKind::Apply ? "apply" : "undo";
  out["record_id"] = intent.record_id;
  out["pid"] = intent.pid;
  out["process_start"] = intent.process_start;
  out["started_at_nanos"] = intent.started_at_nanos;
  json::OrderedValue moves = json::OrderedValue::array();
  for (const auto& [from, to] : intent.moves)
    moves.push_back(json::OrderedValue::array({from, to}));
  out["moves"] = std::move(moves);
  json::OrderedValue creates = json::OrderedValue::array();
  for (const SidecarIdentity& file : intent.creates) {
    json::OrderedValue item = json::OrderedValue::object();
    item["path"] = file.path;
    item["size"] = file.size;
    item["sha256"] = file.sha256;
    creates.push_back(std::move(item));
  }
  out["creates"] = std::move(creates);
  out["dirs"] = intent.dirs;
  // Left out when empty, which parse_intent accepts: an absent key reads back as an empty list, so
  // the round trip still compares equal.
  if (!intent.sources.empty()) {
    json::OrderedValue sources = json::OrderedValue::array();
    for (const VideoIdentity& source : intent.sources) {
      if (!text::is_valid_utf8(source.path))
        return make_error("path contains invalid UTF-8 characters");
      sources.push_back(video_identity_json(source));
    }
    out["sources"] = std::move(sources);
  }
  return json::write_pretty(out);
}

Result<Intent> parse_intent(std::string_view text) {
  json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  ASSIGN_OR_RETURN(json::Value v, json::parse(text, options));
  if (!v.is_object()) return make_error(json::invalid_type(v, "struct Intent"));
  Intent out;
  RETURN_IF_ERROR(read_string(v, "id", out.id));
  std::string kind;
  RETURN_IF_ERROR(read_string(v, "kind", kind));
  if (kind == "apply") {
    out.kind = IntentKind::Apply;
  } else if (kind == "undo") {
    out.kind = IntentKind::Undo;
  } else {
    static constexpr std::string_view kKinds[] = {"apply", "undo"};
    return make_error(json::unknown_variant(kind, kKinds));
  }
  RETURN_IF_ERROR(read_string(v, "record_id", out.record_id));
  // All six keys are checked before the first is read, so an absent one is reported as a missing
  // field and not as a value of the wrong type.
  for (std::string_view key :
       {"pid", "process_start", "started_at_nanos", "moves", "creates", "dirs"}) {
    if (!v.contains(std::string(key))) return make_error(json::missing_field(key));
  }
  RETURN_IF_ERROR(json::read_into(v["pid"], out.pid));
  RETURN_IF_ERROR(json::read_into(v["process_start"], out.process_start));
  RETURN_IF_ERROR(json::read_into(v["started_at_nanos"], out.started_at_nanos));
  RETURN_IF_ERROR(read_pairs(v["moves"], out.moves));
  RETURN_IF_ERROR(json::read_into(v["creates"], out.creates));
  RETURN_IF_ERROR(json::read_into(v["dirs"], out.dirs));
  if (auto sources = v.find("sources"); sources != v.end())
    RETURN_IF_ERROR(json::read_into(*sources, out.sources));
  return out;
}

Result<Intent> begin_intent(const std::string& journal_dir, Intent intent) {
  // Tested before an id is made or a file written, so a refusal leaves the journal folder
  // untouched.
  RETURN_IF_ERROR(refuse_if_quitting());
  intent.id = new_record_id();
  intent.pid = ::getpid();
  intent.process_start = process::own_start();
  intent.started_at_nanos = clock::unix_nanos();
  auto text = serialize_intent(intent);
  if (!text) return make_error(caused(std::move(text.error()), "record operation intent"));

  // Sets apart the temporaries of concurrent calls in this process, as the pid does between
  // processes; a name ends like "4711-0", then "4711-1".
  static std::atomic<std::uint64_t> counter{0};
  fs::AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_path = fs::join_path(journal_dir, fmt::format(".tmp.intent.{}.{}-{}", intent.id,
                                                             ::getpid(), counter.fetch_add(1)));
  options.sync_directory = true;
  // Receives the step at which the write failed. Only a failure at SyncDirectory comes after the
  // rename, when the file already stands under its final name and has to be removed here.
  fs::AtomicWriteStep step = fs::AtomicWriteStep::CreateTemp;
  options.failed_step = &step;
  const std::string path = intent_path(journal_dir, intent.id);
  if (auto written = fs::write_file_atomic(path, *text, options); !written) {
    // Renamed into place but perhaps not durable: not an intent to rely on.
    // One that cannot be taken away again stays for the next start, which
    // would settle it: the caller is told, and must not go on without it.
    if (step == fs::AtomicWriteStep::SyncDirectory) {
      auto removed = fs::remove_file(path);
      if (!removed && !removed.error().means_absent()) removed = fs::remove_file(path);
      if (!removed && !removed.error().means_absent()) {
        Error error = caused(std::move(written).error(), "record operation intent");
        // Gives "{write error}; the intent stays: {path}: {removal error}". It is added as the
        // outer context so that is_intent_left_error finds the phrase in message().
        std::string outer = fmt::format("{}{}{}: {}", error.message(), kIntentStays,
                                        text::lossy_utf8(path), removed.error().message());
        return make_error(std::move(error).add_context(std::move(outer)));
      }
    }
    return make_error(caused(std::move(written).error(), "record operation intent"));
  }
  // Reached only once the file is written and synced, so failed calls never count as open.
  g_open_intents.fetch_add(1);
  {
    std::lock_guard lock(folders_mutex());
    open_folders()[intent.id] = folders_of(intent);
  }
  note_file_progress();
  return intent;
}

namespace {

// Removes the file durably; true when it was there.
Result<bool> remove_intent_file(const std::string& journal_dir, std::string_view intent_id) {
  const std::string path = intent_path(journal_dir, intent_id);
  auto removed = fs::remove_file(path);
  // Once more after a failure: a lasting one leaves the intent to the
  // start-up pass, which then finds nothing left to do.
  if (!removed && !removed.error().means_absent()) removed = fs::remove_file(path);
  // An absent file is no error and needs no folder sync, since nothing was removed by this call.
  if (!removed) {
    if (removed.error().means_absent()) return false;
    return make_error(caused(std::move(removed).error(), "close operation intent"));
  }
  // An error from here means the file is already gone but its removal may not survive a crash;
  // end_intent tells this case apart by looking for the file.
  if (auto synced = fs::sync_directory(journal_dir); !synced)
    return make_error(caused(std::move(synced).error(), "close operation intent"));
  return true;
}

}  // namespace

bool is_intent_left_error(const Error& error) {
  return error.message().find(kIntentStays) != std::string::npos;
}

// After a failed removal the file's existence decides whether the intent is still open here, and
// if that cannot be told it counts as still there. The removal error is returned even when the
// entry was taken out.
Status end_intent(const std::string& journal_dir, std::string_view intent_id) {
  auto removed = remove_intent_file(journal_dir, intent_id);
  // Gone from the folder (even when its fsync failed): no longer open here.
  if (removed ? *removed : !fs::exists(intent_path(journal_dir, intent_id)).value_or(true)) {
    std::lock_guard lock(folders_mutex());
    // The count drops only when an entry was really erased, so ending the same id twice cannot
    // take it below zero.
    if (open_folders().erase(std::string(intent_id)) != 0) g_open_intents.fetch_sub(1);
  }
  note_file_progress();
  if (!removed) return make_error(std::move(removed).error());
  return {};
}

// Leaves the count and the folder map alone, since they cover only intents begun by this process.
Status remove_settled_intent(const std::string& journal_dir, std::string_view intent_id) {
  auto removed = remove_intent_file(journal_dir, intent_id);
  if (!removed) return make_error(std::move(removed).error());
  return {};
}

// A file that cannot be read or parsed becomes an entry carrying its error, and the walk goes on;
// a failure of the listing itself fails the whole call and drops the entries gathered so far.
Result<std::vector<ListedIntent>> list_intents(const std::string& journal_dir) {
  std::vector<ListedIntent> out;
  auto listing = fs::open_directory(journal_dir);
  if (!listing) {
    if (listing.error().means_absent()) return out;
    return make_error(caused(std::move(listing).error(), "read undo journal dir"));
  }
  while (true) {
    auto entry = listing->next();
    if (!entry) return make_error(caused(std::move(entry).error(), "read undo journal dir"));
    if (!*entry) break;
    if (!is_intent_file_name(**entry)) continue;
    // The "unread" error is only a placeholder, as the Result needs a value; each branch below
    // replaces it.
    ListedIntent listed{fs::join_path(journal_dir, **entry), make_error("unread")};
    auto bytes = fs::read_file(listed.path, kMaxIntentBytes);
    if (!bytes) {
      listed.intent = make_error(caused(std::move(bytes).error(), "read operation intent"));
    } else if (auto parsed = parse_intent(*bytes); !parsed) {
      listed.intent = make_error(caused(std::move(parsed.error()), "parse operation intent"));
    } else {
      listed.intent = std::move(*parsed);
    }
    out.push_back(std::move(listed));
  }
  return out;
}

int open_intents_in_process() { return g_open_intents.load(); }

// A folder shared by several open intents is returned once. The result is a copy, so it may be out
// of date as soon as the lock is released.
std::vector<std::string> open_intent_folders_in_process() {
  std::vector<std::string> out;
  std::lock_guard lock(folders_mutex());
  for (const auto& [id, folders] : open_folders())
    for (const std::string& folder : folders)
      if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  return out;
}

// Affects later checks only; intents already open stay open and are still ended normally.
void refuse_new_intents() { g_refuse_new.store(true); }

bool quitting() { return g_refuse_new.load(); }

void allow_new_intents_for_tests() { g_refuse_new.store(false); }

Status refuse_if_quitting() {
  if (quitting()) return make_error(std::string(kQuittingMessage));
  return {};
}

// Compares the root cause, not the outer message, so context added on the way up does not hide the
// refusal.
bool is_quitting_error(const Error& error) { return error.root() == kQuittingMessage; }

std::int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void note_file_progress() { g_last_progress.store(steady_nanos()); }

// Subtract from steady_nanos() for the idle time: 5,000,000,000 less a mark of 2,000,000,000 is 3
// seconds. Check for 0 first, as it means no mark yet and not a time.
std::int64_t last_file_progress_nanos() { return g_last_progress.load(); }

}  // namespace quillery::journal
