#include "app/organise/replace/rewrite_intent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/settle_paths.h"
#include "base/digest/digest.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/process/process.h"
#include "base/text/text.h"

namespace quillery::replace {

namespace {

constexpr std::string_view kPrefix = ".rewrite.";
constexpr std::string_view kTempPrefix = ".tmp.rewrite.";
// Hexadecimal doubles the snapshot; paths and keys add a little.
constexpr std::size_t kMaxIntentTextBytes = 2 * kMaxRewriteSnapshotBytes + 8 * 1024 * 1024;
// Fresh stamps tried when a temporary name beside a restored file is taken.
constexpr int kTempAttempts = 16;

std::atomic<int> g_rewrites{0};

// The intents of the rewrites this process runs now (from before their file
// is written until their rewrite returns): not kept, whatever they name.
std::mutex g_running_mutex;
std::set<std::string> g_running;

bool is_running(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  return g_running.count(id) != 0;
}

// Counts an intent as running while it lives.
class RunningIntent {
 public:
  explicit RunningIntent(std::string id) : id_(std::move(id)) {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    g_running.insert(id_);
  }
  ~RunningIntent() {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    g_running.erase(id_);
  }
  RunningIntent(const RunningIntent&) = delete;
  RunningIntent& operator=(const RunningIntent&) = delete;

 private:
  std::string id_;
};

std::string intent_path(const std::string& dir, std::string_view id) {
  return fs::join_path(dir, std::string(kPrefix) + std::string(id));
}
std::string record_path(const std::string& dir, std::string_view id) {
  return fs::join_path(dir, std::string(id) + ".json");
}
std::string shown(std::string_view path) { return text::lossy_utf8(path); }

// ---------------------------------------------------------------------------
// The text form.

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return make_error("invalid hexadecimal text: odd length");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return make_error("invalid hexadecimal text");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// `text` under `key` when it is valid UTF-8, else its hexadecimal form under
// "{key}_hex".
void put_text(json::OrderedValue& object, std::string_view key, std::string_view text) {
  if (text::is_valid_utf8(text)) {
    object[std::string(key)] = std::string(text);
  } else {
    object[std::string(key) + "_hex"] = to_hex(text);
  }
}

Result<std::string> get_text(const json::Value& object, std::string_view key) {
  std::string out;
  if (auto it = object.find(std::string(key)); it != object.end()) {
    RETURN_IF_ERROR(json::read_into(*it, out));
    return out;
  }
  if (auto it = object.find(std::string(key) + "_hex"); it != object.end()) {
    RETURN_IF_ERROR(json::read_into(*it, out));
    return from_hex(out);
  }
  return make_error(json::missing_field(key));
}

const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

Result<const json::Value*> required(const json::Value& object, std::string_view key) {
  const json::Value* found = member(object, key);
  if (found == nullptr) return make_error(json::missing_field(key));
  return found;
}

template <typename T>
Status read_member(const json::Value& object, std::string_view key, T& out) {
  ASSIGN_OR_RETURN(const json::Value* found, required(object, key));
  return json::read_into(*found, out);
}

constexpr std::pair<std::string_view, PendingMutation::Kind> kKinds[] = {
    {"write", PendingMutation::Kind::Write},
    {"create", PendingMutation::Kind::Create},
    {"remove", PendingMutation::Kind::Remove},
};

std::string_view kind_name(PendingMutation::Kind kind) {
  for (const auto& [name, value] : kKinds)
    if (value == kind) return name;
  return "write";
}

json::OrderedValue prior_to_json(const std::optional<PriorFile>& prior) {
  if (!prior) return nullptr;
  json::OrderedValue out = json::OrderedValue::object();
  if (prior->link) {
    put_text(out, "link", prior->link_target);
  } else {
    out["file_hex"] = to_hex(prior->bytes);
    if (prior->mode) {
      out["mode"] = static_cast<std::uint32_t>(*prior->mode);
    } else {
      out["mode"] = nullptr;
    }
  }
  return out;
}

Result<std::optional<PriorFile>> prior_from_json(const json::Value& v) {
  if (v.is_null()) return std::optional<PriorFile>();
  if (!v.is_object()) return make_error(json::invalid_type(v, "struct PriorFile"));
  if (member(v, "link") != nullptr || member(v, "link_hex") != nullptr) {
    ASSIGN_OR_RETURN(std::string target, get_text(v, "link"));
    return std::optional<PriorFile>(PriorFile::symlink(std::move(target)));
  }
  std::string text;
  RETURN_IF_ERROR(read_member(v, "file_hex", text));
  ASSIGN_OR_RETURN(std::string bytes, from_hex(text));
  std::optional<std::uint32_t> mode;
  RETURN_IF_ERROR(read_member(v, "mode", mode));
  if (mode && *mode > 07777) return make_error(json::invalid_value(std::to_string(*mode), "mode"));
  PriorFile prior(std::move(bytes));
  if (mode) prior.mode = static_cast<mode_t>(*mode);
  return std::optional<PriorFile>(std::move(prior));
}

Result<RewriteIntentStep> step_from_json(const json::Value& v) {
  if (!v.is_object()) return make_error(json::invalid_type(v, "struct RewriteIntentStep"));
  RewriteIntentStep step;
  ASSIGN_OR_RETURN(const json::Value* kind, required(v, "kind"));
  RETURN_IF_ERROR(json::read_variant(
      *kind, step.kind, std::span<const std::pair<std::string_view, PendingMutation::Kind>>(kKinds),
      "a step kind"));
  ASSIGN_OR_RETURN(step.path, get_text(v, "path"));
  ASSIGN_OR_RETURN(const json::Value* prior, required(v, "prior"));
  ASSIGN_OR_RETURN(step.prior, prior_from_json(*prior));
  ASSIGN_OR_RETURN(const json::Value* written, required(v, "written"));
  if (!written->is_null()) {
    journal::SidecarIdentity identity;
    RETURN_IF_ERROR(read_member(*written, "size", identity.size));
    RETURN_IF_ERROR(read_member(*written, "sha256", identity.sha256));
    identity.path = step.path;
    step.written = std::move(identity);
  }
  const bool writes = step.kind != PendingMutation::Kind::Remove;
  if (writes != step.written.has_value())
    return make_error(fmt::format("a {} step {} the identity of what it writes",
                                  kind_name(step.kind), writes ? "lacks" : "holds"));
  return step;
}

// ---------------------------------------------------------------------------
// What the pass acts on.

// Why `path` is not one the pass acts on; none when it is.
std::optional<std::string> refuse_path(const std::string& journal_dir, std::string_view path) {
  if (path.empty()) return "an empty path";
  if (path.find('\0') != std::string_view::npos) return "a path holding a NUL byte";
  if (path.front() != '/') return fmt::format("the relative path {}", shown(path));
  if (fs::has_dot_dot(path) || path.find("/./") != std::string_view::npos || path.ends_with("/."))
    return fmt::format("the dotted path {}", shown(path));
  if (fs::normalize_path(path) != path)
    return fmt::format("the path {} that is not in its normal form", shown(path));
  if (fs::file_name(path).empty()) return fmt::format("the path {} without a name", shown(path));
  if (fs::is_within(journal_dir, path))
    return fmt::format("the path {} inside the journal folder", shown(path));
  return std::nullopt;
}

// The bytes of "{id}.json" (none: it does not exist).
Result<std::optional<std::string>> read_record_file(const std::string& journal_dir,
                                                    std::string_view id, std::size_t max_bytes);

// Whether `text` is the record `id` listing one of the steps' paths among
// its sidecars or the sidecars it keeps: the only records a rewrite
// snapshots, and the only ones it changes (their identities).
bool record_lists_a_step(std::string_view text, std::string_view id,
                         const std::vector<RewriteIntentStep>& steps) {
  auto record = journal::parse_record(text);
  if (!record || record->id != id) return false;
  for (const auto* list : {&record->sidecars, &record->depends_on_sidecars})
    for (const std::string& path : *list)
      for (const RewriteIntentStep& step : steps)
        if (fs::paths_equal(path, step.path)) return true;
  return false;
}

// Problems that make the pass keep the intent without acting on it: paths
// and record ids it must not trust, one entry named twice, and records the
// rewrite cannot have snapshotted. A rewrite snapshots only records that
// exist and list one of its paths, and creates none: a record without a
// snapshot would be removed by the pass, and one that lists none of the
// paths (as its snapshot holds it, or as its file does now) would be
// replaced by bytes the rewrite never had.
std::vector<std::string> refuse_intent(const std::string& journal_dir, const RewriteIntent& intent,
                                       bool check_entries) {
  std::vector<std::string> out;
  std::set<std::string> names;
  journal::SettlePaths entries(journal_dir);
  for (const RewriteIntentStep& step : intent.steps) {
    if (auto why = refuse_path(journal_dir, step.path)) {
      out.push_back(fmt::format("names {}", *why));
      continue;
    }
    if (!names.insert(step.path).second) {
      out.push_back(fmt::format("names {} twice", shown(step.path)));
      continue;
    }
    if (!check_entries) continue;
    if (auto why = entries.add_file(step.path, true)) out.push_back(std::move(*why));
  }
  std::set<std::string> ids;
  for (const RewriteIntentRecord& record : intent.records) {
    if (!journal::is_valid_record_id(record.id)) {
      out.push_back(fmt::format("names the invalid record id {:?}", shown(record.id)));
      continue;
    }
    if (!ids.insert(record.id).second) {
      out.push_back(fmt::format("names the record {} twice", record.id));
      continue;
    }
    if (!check_entries) continue;
    if (!record.bytes) {
      out.push_back(fmt::format("gives the record {} no snapshot", record.id));
      continue;
    }
    if (!record_lists_a_step(*record.bytes, record.id, intent.steps)) {
      out.push_back(fmt::format("names the record {}, which lists none of its paths", record.id));
      continue;
    }
    auto now = read_record_file(journal_dir, record.id, kMaxRewriteSnapshotBytes);
    if (!now) {
      out.push_back(fmt::format("record {}: {}", record.id, now.error().message()));
    } else if (*now && **now != *record.bytes &&
               !record_lists_a_step(**now, record.id, intent.steps)) {
      out.push_back(
          fmt::format("names the record {}, whose file lists none of its paths", record.id));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// What is at a path, and putting the prior back.

struct Found {
  enum class Kind { Absent, File, Link, Other } kind = Kind::Absent;
  std::string bytes;   // a file's
  std::string target;  // a link's
};

Result<Found> look_at(const std::string& path) {
  Found out;
  auto st = fs::lstat_path(path);
  if (!st) {
    if (st.error().means_absent()) return out;
    return make_error(std::move(st).error());
  }
  if (S_ISLNK(st->st_mode)) {
    out.kind = Found::Kind::Link;
    ASSIGN_OR_RETURN(out.target, fs::read_link(path));
  } else if (S_ISREG(st->st_mode) &&
             static_cast<std::size_t>(st->st_size) <= kMaxRewriteSnapshotBytes) {
    out.kind = Found::Kind::File;
    ASSIGN_OR_RETURN(out.bytes, fs::read_file(path, kMaxRewriteSnapshotBytes));
  } else {
    out.kind = Found::Kind::Other;
  }
  return out;
}

bool holds_written(const Found& found, const std::optional<journal::SidecarIdentity>& written) {
  return written && found.kind == Found::Kind::File && found.bytes.size() == written->size &&
         digest::sha256_hex(found.bytes) == written->sha256;
}

bool holds_prior(const Found& found, const std::optional<PriorFile>& prior) {
  if (!prior) return found.kind == Found::Kind::Absent;
  if (prior->link) return found.kind == Found::Kind::Link && found.target == prior->link_target;
  return found.kind == Found::Kind::File && found.bytes == prior->bytes;
}

Status plain(fs::FsStatus status) {
  if (!status) return make_error(std::move(status).error());
  return {};
}

Status flush_parent(const std::string& path) {
  return plain(fs::context(fs::sync_directory(fs::parent_path(path)),
                           fmt::format("flush the folder of {}", shown(path))));
}

// Makes a fresh temporary beside `path` holding `prior` (a file with its
// mode, or a link); its path.
Result<std::string> stage_prior(const std::string& path, const PriorFile& prior) {
  for (int attempt = 1;; ++attempt) {
    const std::string temp = replace_temp_path(path, system_nanos());
    if (prior.link) {
      auto made = fs::create_symlink(prior.link_target, temp);
      if (made) return temp;
      if (made.error().kind() != fs::ErrorKind::Exists || attempt == kTempAttempts)
        return make_error(std::move(made).error());
      continue;
    }
    auto created = fs::create_new_file(temp, 0666);
    if (!created) {
      if (created.error().kind() != fs::ErrorKind::Exists || attempt == kTempAttempts)
        return make_error(std::move(created).error());
      continue;
    }
    fs::FsStatus done = prior.mode ? created->set_mode(*prior.mode) : fs::FsStatus();
    if (done) done = created->write_all(prior.bytes);
    if (done) done = created->sync();
    if (done) done = created->close();
    if (done) return temp;
    *created = fs::File();
    (void)fs::remove_file(temp);
    return make_error(std::move(done).error());
  }
}

// Puts `prior` at `path`: over what is there (`replace`), or only where
// nothing is.
Status place_prior(const std::string& path, const PriorFile& prior, bool replace) {
  ASSIGN_OR_RETURN(std::string temp, stage_prior(path, prior));
  auto moved = replace ? fs::rename_replace(temp, path) : fs::rename_noreplace(temp, path);
  if (!moved) {
    (void)fs::remove_file(temp);
    return make_error(std::move(moved).error());
  }
  return flush_parent(path);
}

// Brings one step's path back to what it held before the rewrite; a
// problem line when that cannot be done or must not be.
std::optional<std::string> put_back(const RewriteIntentStep& step) {
  auto found = look_at(step.path);
  if (!found) return found.error().message();
  Status done;
  if (found->kind == Found::Kind::Absent) {
    if (step.prior) done = place_prior(step.path, *step.prior, false);
  } else if (holds_written(*found, step.written)) {
    if (step.prior) {
      done = place_prior(step.path, *step.prior, true);
    } else if (auto removed = fs::remove_file(step.path); !removed) {
      if (!removed.error().means_absent()) done = make_error(std::move(removed).error());
    } else {
      done = flush_parent(step.path);
    }
  } else if (!holds_prior(*found, step.prior)) {
    return fmt::format(
        "{} holds neither what the rewrite wrote nor what was there before; left "
        "as it is",
        shown(step.path));
  }
  if (!done) return fmt::format("put back {}: {}", shown(step.path), done.error().message());
  return std::nullopt;
}

// The steps whose path does not hold what it held before the rewrite (or
// whose path cannot be examined): what a failed rollback left.
std::vector<std::string> paths_not_back(const std::vector<RewriteIntentStep>& steps) {
  std::vector<std::string> out;
  for (const RewriteIntentStep& step : steps) {
    auto found = look_at(step.path);
    if (!found) {
      out.push_back(found.error().message());
    } else if (!holds_prior(*found, step.prior)) {
      out.push_back(fmt::format("{} not restored", shown(step.path)));
    }
  }
  return out;
}

bool is_replace_temporary_of(std::string_view name, std::string_view target_name) {
  const std::string prefix = fmt::format(".{}.replace.tmp.", target_name);
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the replace temporaries (regular files only) left beside `path`.
void sweep_replace_temporaries(const std::string& path, RewriteSettleReport& report) {
  const std::string folder = fs::parent_path(path);
  const std::string name = fs::file_name(path);
  auto listing = fs::open_directory(folder);
  if (!listing) {
    if (!listing.error().means_absent()) report.problems.push_back(listing.error().message());
    return;
  }
  std::vector<std::string> stale;
  while (true) {
    auto entry = listing->next();
    if (!entry) {
      report.problems.push_back(entry.error().message());
      break;
    }
    if (!*entry) break;
    if (is_replace_temporary_of(**entry, name)) stale.push_back(fs::join_path(folder, **entry));
  }
  for (const std::string& temp : stale) {
    auto st = fs::lstat_path(temp);
    if (!st) {
      if (!st.error().means_absent()) report.problems.push_back(st.error().message());
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (auto removed = fs::remove_file(temp); removed) {
      report.swept.push_back(temp);
    } else if (!removed.error().means_absent()) {
      report.problems.push_back(removed.error().message());
    }
  }
}

// ---------------------------------------------------------------------------
// Record files.

// The bytes of "{id}.json" (none: it does not exist).
Result<std::optional<std::string>> read_record_file(const std::string& journal_dir,
                                                    std::string_view id, std::size_t max_bytes) {
  const std::string path = record_path(journal_dir, id);
  auto st = fs::lstat_path(path);
  if (!st) {
    if (st.error().means_absent()) return std::optional<std::string>();
    return make_error(std::move(st).error());
  }
  if (!S_ISREG(st->st_mode)) return make_error(fmt::format("{} is not a regular file", path));
  ASSIGN_OR_RETURN(std::string bytes, fs::read_file(path, max_bytes));
  return std::optional<std::string>(std::move(bytes));
}

// Gives a record file its snapshotted bytes back when it exists and
// differs; removes one that the rewrite created.
std::optional<std::string> restore_record(const std::string& journal_dir,
                                          const RewriteIntentRecord& record) {
  const std::string path = record_path(journal_dir, record.id);
  auto st = fs::lstat_path(path);
  if (!st) {
    if (st.error().means_absent()) return std::nullopt;
    return st.error().message();
  }
  auto now = read_record_file(journal_dir, record.id, kMaxRewriteSnapshotBytes);
  if (!now) return fmt::format("restore record {}: {}", record.id, now.error().message());
  if (*now == record.bytes) return std::nullopt;
  fs::FsStatus done;
  if (record.bytes) {
    fs::AtomicWriteOptions options;
    options.mode = st->st_mode & 07777;
    // The journal's own temporary form, which the start-up sweep knows.
    options.fresh_temp_prefix = fmt::format(".tmp.{}.json.", record.id);
    done = fs::write_file_atomic(path, *record.bytes, options);
  } else {
    done = fs::remove_file(path);
    if (done) done = fs::sync_directory(journal_dir);
  }
  if (!done) return fmt::format("restore record {}: {}", record.id, done.error().message());
  return std::nullopt;
}

// Puts back the steps (newest first), then the records; the problems.
std::vector<std::string> put_back_all(const std::string* journal_dir,
                                      const std::vector<RewriteIntentStep>& steps,
                                      const std::vector<RewriteIntentRecord>& records) {
  std::vector<std::string> problems;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (auto problem = put_back(*it)) problems.push_back(std::move(*problem));
  if (journal_dir != nullptr)
    for (const RewriteIntentRecord& record : records)
      if (auto problem = restore_record(*journal_dir, record)) problems.push_back(*problem);
  return problems;
}

RewriteIntentStep intent_step_of(const PendingMutation& step) {
  RewriteIntentStep out;
  out.kind = step.kind;
  out.path = step.path;
  if (step.kind != PendingMutation::Kind::Create) out.prior = step.prior;
  if (step.kind != PendingMutation::Kind::Remove)
    out.written = journal::identify_sidecar_bytes(step.path, step.new_bytes);
  return out;
}

// The intent of `steps`, before it is written: paths normalised, taken
// Create paths left out, the records read.
Result<RewriteIntent> build_intent(const std::string& journal_dir,
                                   const std::vector<PendingMutation>& steps,
                                   const std::vector<std::string>& record_ids) {
  RewriteIntent intent;
  std::size_t snapshot = 0;
  for (const PendingMutation& source : steps) {
    RewriteIntentStep step = intent_step_of(source);
    step.path = fs::normalize_path(source.path);
    if (step.written) step.written->path = step.path;
    if (step.kind == PendingMutation::Kind::Create) {
      ASSIGN_OR_RETURN(bool taken, fs::exists_no_follow(step.path));
      if (taken) continue;
    }
    if (step.prior) snapshot += step.prior->bytes.size() + step.prior->link_target.size();
    intent.steps.push_back(std::move(step));
  }
  for (const std::string& id : record_ids) {
    RETURN_IF_ERROR(journal::check_record_id(id));
    ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                     read_record_file(journal_dir, id, kMaxRewriteSnapshotBytes));
    // A record gone since the listing has nothing to put back (and the
    // update after the files passes over it).
    if (!bytes) continue;
    snapshot += bytes->size();
    intent.records.push_back({id, std::move(bytes)});
  }
  if (snapshot > kMaxRewriteSnapshotBytes)
    return make_error(fmt::format("the files to keep come to {} bytes, more than {}", snapshot,
                                  kMaxRewriteSnapshotBytes));
  if (auto refused = refuse_intent(journal_dir, intent, false); !refused.empty())
    return make_error(fmt::format("the rewrite {}", refused.front()));
  return intent;
}

Status write_intent(const std::string& journal_dir, RewriteIntent& intent) {
  if (intent.id.empty()) intent.id = journal::new_record_id();
  intent.pid = ::getpid();
  intent.process_start = process::own_start();
  ASSIGN_OR_RETURN(std::string text, serialize_rewrite_intent(intent));
  if (text.size() > kMaxIntentTextBytes)
    return make_error(fmt::format("the intent would take {} bytes", text.size()));
  fs::AtomicWriteOptions options;
  options.mode = 0644;
  // The writer's id (with its pid) and start time in the name, so the
  // start-up pass tells a dead writer's leftover from a live one's.
  options.temp_path = fs::join_path(
      journal_dir, fmt::format("{}{}.{}", kTempPrefix, intent.id, intent.process_start));
  fs::AtomicWriteStep failed = fs::AtomicWriteStep::CreateTemp;
  options.failed_step = &failed;
  const std::string path = intent_path(journal_dir, intent.id);
  if (auto written = fs::write_file_atomic(path, text, options); !written) {
    if (failed != fs::AtomicWriteStep::SyncDirectory) {
      // Once more: the writer's own removal of its temporary may have failed.
      (void)fs::remove_file(options.temp_path);
      return make_error(std::move(written).error());
    }
    // Renamed into place but perhaps not durable: not an intent to rely on.
    // One that cannot be removed stands, and is then the rewrite's intent:
    // a rewrite that went on without it would leave it to put back, at the
    // next start, what the rewrite did.
    bool gone = false;
    for (int attempt = 0; attempt < 2 && !gone; ++attempt) {
      auto removed = fs::remove_file(path);
      gone = removed || removed.error().means_absent();
    }
    if (gone) return make_error(std::move(written).error());
    LOG_WARN("rewrite intent {} stands, its folder not flushed: {}", intent.id,
             written.error().message());
  }
  return {};
}

// Removes the intent file; `gone` tells whether it left the folder (even
// when the folder's flush then failed).
Status remove_intent_file(const std::string& journal_dir, std::string_view id, bool& gone) {
  const std::string path = intent_path(journal_dir, id);
  auto removed = fs::remove_file(path);
  // Once more after a failure: one that lasts leaves the intent to the
  // start-up pass.
  if (!removed && !removed.error().means_absent()) removed = fs::remove_file(path);
  gone = removed || removed.error().means_absent();
  if (!removed) {
    if (removed.error().means_absent()) return {};
    return make_error(std::move(removed).error());
  }
  return plain(fs::sync_directory(journal_dir));
}

bool owner_alive(std::int64_t pid, std::uint64_t process_start) {
  return process::alive(static_cast<pid_t>(pid), process_start);
}

// ".tmp.rewrite.{id}.{start}" of a writer that is gone.
bool is_dead_writers_temporary(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 19 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const auto pid = journal::record_id_pid(name.substr(0, dot));
  if (!pid) return false;
  std::uint64_t start = 0;
  for (char c : digits) start = start * 10 + static_cast<std::uint64_t>(c - '0');
  return !owner_alive(*pid, start);
}

// The time of an intent's id (its first field, milliseconds since the
// epoch); 0 when it does not read.
std::int64_t intent_millis(std::string_view id) {
  const std::string_view digits = id.substr(0, id.find('-'));
  std::int64_t millis = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return millis;
}

// A directory entry as the disk knows it: the (device, inode) of its
// folder, followed by its name; the normal spelling beside it, for a path
// whose folder cannot be examined.
struct EntryKey {
  std::string spelt;
  std::optional<std::pair<dev_t, ino_t>> folder;
  std::string name;
};

EntryKey entry_key(std::string_view path) {
  EntryKey key;
  key.spelt = fs::normalize_path(path);
  key.name = fs::file_name(key.spelt);
  if (auto st = fs::stat_path(fs::parent_path(key.spelt))) key.folder = {st->st_dev, st->st_ino};
  return key;
}

bool same_entry(const EntryKey& a, const EntryKey& b) {
  if (fs::paths_equal(a.spelt, b.spelt)) return true;
  return a.folder && b.folder && *a.folder == *b.folder && a.name == b.name;
}

// What an intent held at a step's path, for the log.
std::string describe(const std::optional<PriorFile>& prior) {
  if (!prior) return "nothing was there";
  if (prior->link) return fmt::format("a link to {}", shown(prior->link_target));
  return fmt::format("{} bytes, sha256 {}", prior->bytes.size(), digest::sha256_hex(prior->bytes));
}

// Why a step of an intent made at `since_ms` has nothing left to do, or
// none: a later snapshot answers for its path, or the path holds a file
// written after the rewrite (neither what it wrote nor what was there).
std::optional<std::string> overtaken(const RewriteIntentStep& step, std::int64_t since_ms,
                                     const std::vector<LaterSnapshot>& later) {
  if (!later.empty()) {
    const EntryKey key = entry_key(step.path);
    for (const LaterSnapshot& snapshot : later)
      if (snapshot.since_ms >= since_ms && same_entry(key, entry_key(snapshot.path)))
        return "is left to the settle of a re-tag begun after it";
  }
  auto found = look_at(step.path);
  // A path that cannot be examined is the put-back's to report.
  if (!found || found->kind == Found::Kind::Absent) return std::nullopt;
  if (holds_written(*found, step.written) || holds_prior(*found, step.prior)) return std::nullopt;
  return "holds a file written after the rewrite, which stays";
}

// Settles the intent in the file `name` of the folder.
void settle_one(const std::string& journal_dir, const std::string& name,
                const std::vector<LaterSnapshot>& later, RewriteSettleReport& report) {
  const std::string path = fs::join_path(journal_dir, name);
  bool counted = false;
  auto keep = [&](const std::string& why) {
    report.problems.push_back(fmt::format("rewrite intent {} kept: {}", shown(path), why));
    if (!std::exchange(counted, true)) ++report.kept;
  };
  const std::string_view named_id = std::string_view(name).substr(kPrefix.size());
  if (!journal::is_valid_record_id(named_id)) return keep("its name holds no valid id");
  auto text = fs::read_file(path, kMaxIntentTextBytes);
  if (!text) {
    if (!text.error().means_absent()) keep(text.error().message());
    return;
  }
  auto intent = parse_rewrite_intent(*text);
  if (!intent) return keep(intent.error().message());
  if (intent->id != named_id) return keep(fmt::format("it holds the id {:?}", shown(intent->id)));
  if (owner_alive(intent->pid, intent->process_start)) return;
  if (auto refused = refuse_intent(journal_dir, *intent, true); !refused.empty()) {
    for (const std::string& why : refused) keep("it " + why);
    return;
  }
  // Steps that something later answers for are left as they are.
  std::vector<RewriteIntentStep> active;
  std::vector<std::string> left;
  for (const RewriteIntentStep& step : intent->steps) {
    if (auto why = overtaken(step, intent_millis(intent->id), later)) {
      left.push_back(
          fmt::format("rewrite intent {}: {} {}; the earlier file it held ({}) is not "
                      "put back",
                      intent->id, shown(step.path), *why, describe(step.prior)));
    } else {
      active.push_back(step);
    }
  }
  // With nothing left to put back, the records too stay as they are now.
  const std::vector<std::string> problems =
      active.empty() ? std::vector<std::string>()
                     : put_back_all(&journal_dir, active, intent->records);
  const std::size_t before_sweep = report.problems.size();
  for (const RewriteIntentStep& step : intent->steps) sweep_replace_temporaries(step.path, report);
  if (!problems.empty() || report.problems.size() != before_sweep) {
    for (const std::string& problem : problems) keep(problem);
    return;
  }
  bool gone = false;
  if (auto removed = remove_intent_file(journal_dir, intent->id, gone); !removed && !gone)
    return keep(removed.error().message());
  for (const std::string& line : left) LOG_WARN("recovery: {}", line);
  report.left.insert(report.left.end(), left.begin(), left.end());
  if (!active.empty())
    LOG_INFO("recovery: put back the files of the interrupted rewrite {}", intent->id);
  ++report.settled;
}

// Counts a rewrite of this process while it lives.
class RewriteInProcess {
 public:
  RewriteInProcess() { g_rewrites.fetch_add(1); }
  ~RewriteInProcess() { g_rewrites.fetch_sub(1); }
  RewriteInProcess(const RewriteInProcess&) = delete;
  RewriteInProcess& operator=(const RewriteInProcess&) = delete;
};

}  // namespace

bool is_rewrite_intent_file_name(std::string_view name) {
  return name.starts_with(kPrefix) && journal::is_valid_record_id(name.substr(kPrefix.size()));
}

Result<std::string> serialize_rewrite_intent(const RewriteIntent& intent) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = intent.id;
  out["pid"] = intent.pid;
  out["process_start"] = intent.process_start;
  json::OrderedValue steps = json::OrderedValue::array();
  for (const RewriteIntentStep& step : intent.steps) {
    json::OrderedValue item = json::OrderedValue::object();
    item["kind"] = std::string(kind_name(step.kind));
    put_text(item, "path", step.path);
    item["prior"] = prior_to_json(step.prior);
    if (step.written) {
      json::OrderedValue written = json::OrderedValue::object();
      written["size"] = step.written->size;
      written["sha256"] = step.written->sha256;
      item["written"] = std::move(written);
    } else {
      item["written"] = nullptr;
    }
    steps.push_back(std::move(item));
  }
  out["steps"] = std::move(steps);
  json::OrderedValue records = json::OrderedValue::array();
  for (const RewriteIntentRecord& record : intent.records) {
    json::OrderedValue item = json::OrderedValue::object();
    item["id"] = record.id;
    if (record.bytes) {
      item["bytes_hex"] = to_hex(*record.bytes);
    } else {
      item["bytes_hex"] = nullptr;
    }
    records.push_back(std::move(item));
  }
  out["records"] = std::move(records);
  return json::write_pretty(out);
}

Result<RewriteIntent> parse_rewrite_intent(std::string_view text) {
  // Repeated keys are refused: a second "path" must not hide the first.
  ASSIGN_OR_RETURN(json::Value v, json::parse(text, json::ParseOptions{true, 128}));
  RewriteIntent out;
  if (!v.is_object()) return make_error(json::invalid_type(v, "struct RewriteIntent"));
  RETURN_IF_ERROR(read_member(v, "id", out.id));
  RETURN_IF_ERROR(read_member(v, "pid", out.pid));
  RETURN_IF_ERROR(read_member(v, "process_start", out.process_start));
  ASSIGN_OR_RETURN(const json::Value* steps, required(v, "steps"));
  if (!steps->is_array()) return make_error(json::invalid_type(*steps, "a sequence"));
  for (const json::Value& item : *steps) {
    ASSIGN_OR_RETURN(RewriteIntentStep step, step_from_json(item));
    out.steps.push_back(std::move(step));
  }
  ASSIGN_OR_RETURN(const json::Value* records, required(v, "records"));
  if (!records->is_array()) return make_error(json::invalid_type(*records, "a sequence"));
  for (const json::Value& item : *records) {
    if (!item.is_object())
      return make_error(json::invalid_type(item, "struct RewriteIntentRecord"));
    RewriteIntentRecord record;
    RETURN_IF_ERROR(read_member(item, "id", record.id));
    std::optional<std::string> hex;
    RETURN_IF_ERROR(read_member(item, "bytes_hex", hex));
    if (hex) {
      ASSIGN_OR_RETURN(std::string decoded, from_hex(*hex));
      record.bytes = std::move(decoded);
    }
    out.records.push_back(std::move(record));
  }
  return out;
}

Result<std::string> begin_rewrite_intent(const std::string& journal_dir,
                                         const std::vector<PendingMutation>& steps,
                                         const std::vector<std::string>& record_ids) {
  RETURN_IF_ERROR(journal::refuse_if_quitting());
  auto intent = build_intent(journal_dir, steps, record_ids);
  if (!intent) return make_error(caused(std::move(intent).error(), "record rewrite intent"));
  if (auto written = write_intent(journal_dir, *intent); !written)
    return make_error(caused(std::move(written).error(), "record rewrite intent"));
  return intent->id;
}

Status end_rewrite_intent(const std::string& journal_dir, std::string_view id) {
  bool gone = false;
  if (auto removed = remove_intent_file(journal_dir, id, gone); !removed)
    return make_error(caused(std::move(removed).error(), "close rewrite intent"));
  return {};
}

namespace {

// The intent files (".rewrite.*") and dead writers' intent temporaries of
// the folder, each sorted; false with a problem line when it cannot be
// listed whole.
struct IntentFiles {
  std::vector<std::string> intents;      // names
  std::vector<std::string> temporaries;  // paths
};

bool list_intent_files(const std::string& journal_dir, IntentFiles& out,
                       std::vector<std::string>& problems) {
  auto listing = fs::open_directory(journal_dir);
  if (!listing) {
    if (listing.error().means_absent()) return true;
    problems.push_back(fmt::format("read undo journal dir failed: {}", listing.error().message()));
    return false;
  }
  bool whole = true;
  while (true) {
    auto entry = listing->next();
    if (!entry) {
      problems.push_back(fmt::format("read undo journal dir failed: {}", entry.error().message()));
      whole = false;
      break;
    }
    if (!*entry) break;
    if ((*entry)->starts_with(kPrefix)) out.intents.push_back(**entry);
    if (is_dead_writers_temporary(**entry))
      out.temporaries.push_back(fs::join_path(journal_dir, **entry));
  }
  std::sort(out.intents.begin(), out.intents.end());
  return whole;
}

}  // namespace

Result<std::optional<std::string>> kept_rewrite_path(const std::string& journal_dir,
                                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return std::optional<std::string>();
  IntentFiles files;
  std::vector<std::string> problems;
  if (!list_intent_files(journal_dir, files, problems)) return make_error(problems.front());
  std::vector<EntryKey> named;
  for (const std::string& name : files.intents) {
    const std::string id = name.substr(kPrefix.size());
    if (!journal::is_valid_record_id(id) || is_running(id)) continue;
    auto text = fs::read_file(fs::join_path(journal_dir, name), kMaxIntentTextBytes);
    if (!text) continue;  // gone meanwhile, or never to be acted on
    auto intent = parse_rewrite_intent(*text);
    if (!intent || intent->id != id) continue;
    for (const RewriteIntentStep& step : intent->steps) named.push_back(entry_key(step.path));
  }
  for (const std::string& path : paths) {
    const EntryKey key = entry_key(path);
    for (const EntryKey& kept : named)
      if (same_entry(key, kept)) return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

Status refuse_if_kept_rewrite(const std::optional<std::string>& journal_dir,
                              const std::vector<std::string>& paths) {
  if (!journal_dir) return {};
  ASSIGN_OR_RETURN(std::optional<std::string> kept, kept_rewrite_path(*journal_dir, paths));
  if (!kept) return {};
  return make_error(fmt::format(
      "{} waits for the next start to put back its earlier file; restart Quillery first",
      shown(*kept)));
}

RewriteSettleReport settle_interrupted_rewrites(const std::string& journal_dir,
                                                const std::vector<LaterSnapshot>& later) {
  RewriteSettleReport report;
  IntentFiles files;
  (void)list_intent_files(journal_dir, files, report.problems);
  const std::vector<std::string>& intents = files.intents;
  const std::vector<std::string>& temporaries = files.temporaries;
  // Newest first: a later rewrite of the same file is put back before an
  // earlier one.
  for (auto it = intents.rbegin(); it != intents.rend(); ++it)
    settle_one(journal_dir, *it, later, report);
  for (const std::string& temp : temporaries) {
    if (auto removed = fs::remove_file(temp); removed) {
      report.swept.push_back(temp);
    } else if (!removed.error().means_absent()) {
      report.problems.push_back(removed.error().message());
    }
  }
  return report;
}

namespace {

using AfterFiles = std::function<Status(const std::vector<std::size_t>& applied)>;

Result<std::vector<std::size_t>> run_chain_with_intent(
    const std::optional<std::string>& journal_dir, const std::vector<PendingMutation>& steps,
    const std::vector<std::string>& record_ids, const AfterFiles& after_files) {
  // Counted before the quitting check, so a quit that begins in between
  // waits for this rewrite.
  const RewriteInProcess counted;
  RETURN_IF_ERROR(journal::refuse_if_quitting());
  // A path a kept intent names waits for the next start.
  std::vector<std::string> paths;
  for (const PendingMutation& step : steps) paths.push_back(step.path);
  RETURN_IF_ERROR(refuse_if_kept_rewrite(journal_dir, paths));
  std::optional<RewriteIntent> intent;
  std::optional<RunningIntent> running;
  if (journal_dir) {
    auto built = build_intent(*journal_dir, steps, record_ids);
    if (built) {
      // Running from before its file appears, so no other operation of this
      // process takes it for a kept one.
      built->id = journal::new_record_id();
      running.emplace(built->id);
    }
    Status written = built ? write_intent(*journal_dir, *built) : Status(make_error(built.error()));
    if (written) {
      intent = std::move(*built);
    } else {
      LOG_WARN("rewrite goes on without a crash record: {}", written.error().chain());
      // The snapshot of the records still serves a rollback here.
      if (built) {
        intent = std::move(*built);
        intent->id.clear();
      }
    }
  }
  const bool durable = intent && !intent->id.empty();
  auto end = [&]() -> Status {
    if (!durable) return {};
    bool gone = false;
    auto removed = remove_intent_file(*journal_dir, intent->id, gone);
    if (!removed && gone)
      LOG_WARN("rewrite intent {} removed, its folder not flushed: {}", intent->id,
               removed.error().chain());
    if (gone) return {};
    return make_error(caused(std::move(removed).error(), "close rewrite intent"));
  };

  auto applied = execute_atomic_replace_chain(steps);
  if (!applied) {
    // The chain undid what it had done. Where its undo failed too, a path
    // no longer holds what it held before: the intent stays, as an apply's
    // does, so the next start puts the prior back.
    const std::vector<std::string> changed =
        durable ? paths_not_back(intent->steps) : std::vector<std::string>();
    if (changed.empty()) {
      // An intent that cannot be removed now finds the prior state at the
      // next start.
      if (auto ended = end(); !ended) LOG_WARN("{}", ended.error().chain());
    } else {
      LOG_WARN("rewrite intent {} kept for the next start: {}", intent->id,
               fmt::join(changed, "; "));
    }
    return applied;
  }
  Status failure = after_files ? after_files(*applied) : Status();
  if (failure) failure = end();
  if (failure) return applied;

  std::vector<RewriteIntentStep> done;
  for (std::size_t index : *applied) done.push_back(intent_step_of(steps[index]));
  static const std::vector<RewriteIntentRecord> kNoRecords;
  const std::vector<std::string> not_restored = put_back_all(
      journal_dir ? &*journal_dir : nullptr, done, intent ? intent->records : kNoRecords);
  Error error = std::move(failure).error();
  if (not_restored.empty()) {
    // Everything is as before: the intent has nothing left to say.
    if (auto ended = end(); !ended) LOG_WARN("{}", ended.error().chain());
    error.add_context(fmt::format("{} (rolled back the rewrite)", error.message()));
  } else {
    // The intent stays for the start-up pass.
    for (const std::string& line : not_restored) LOG_WARN("rewrite rollback: {}", line);
    error.add_context(fmt::format("{} (rollback incomplete: {})", error.message(),
                                  fmt::join(not_restored, "; ")));
  }
  return tl::unexpected(std::move(error));
}

// The records of a listing that name one of the steps' paths among their
// sidecars or the sidecars they keep.
std::vector<std::string> records_naming(const std::vector<journal::UndoRecord>& records,
                                        const std::vector<PendingMutation>& steps) {
  std::vector<std::string> ids;
  for (const journal::UndoRecord& record : records) {
    const bool names = std::any_of(steps.begin(), steps.end(), [&](const PendingMutation& step) {
      for (const auto* list : {&record.sidecars, &record.depends_on_sidecars})
        for (const std::string& path : *list)
          if (fs::paths_equal(path, step.path)) return true;
      return false;
    });
    if (names) ids.push_back(record.id);
  }
  return ids;
}

}  // namespace

Result<std::vector<std::size_t>> execute_chain_with_intent(
    const std::optional<std::string>& journal_dir, const std::vector<PendingMutation>& steps,
    const std::vector<std::string>& record_ids, const std::function<Status()>& after_files) {
  AfterFiles after;
  if (after_files)
    after = [&after_files](const std::vector<std::size_t>&) { return after_files(); };
  return run_chain_with_intent(journal_dir, steps, record_ids, after);
}

Result<std::vector<std::size_t>> execute_sidecar_rewrite(
    const std::optional<std::string>& journal_dir, const std::vector<PendingMutation>& steps) {
  if (!journal_dir) return run_chain_with_intent(std::nullopt, steps, {}, {});
  // Quitting refuses before the journal is even read.
  RETURN_IF_ERROR(journal::refuse_if_quitting());
  auto unreadable = [](const journal::UndoHistory& read) {
    return read.health.unreadable_entries + read.health.unreadable_records;
  };
  auto history = journal::list_records_with_health(*journal_dir);
  if (!history) return tl::unexpected(std::move(history).error());
  if (unreadable(*history) != 0) {
    // Once more: a file whose reading failed is read afresh, and a read
    // that failed once (a busy disk) may not fail again.
    history = journal::list_records_with_health(*journal_dir);
    if (!history) return tl::unexpected(std::move(history).error());
  }
  // An entry that cannot be read does not stop the rewrite: the records
  // that can be read get the identities of what it writes; one that cannot
  // keeps its older identity, so its undo keeps the rewritten file rather
  // than delete it.
  const journal::UndoJournalHealth& health = history->health;
  if (unreadable(*history) != 0) {
    LOG_WARN(
        "rewrite of {}: {} undo journal entries cannot be read; the records among them keep "
        "their earlier identities of the rewritten files",
        steps.empty() ? std::string() : shown(steps.front().path),
        health.unreadable_entries + health.unreadable_records);
  }
  const std::vector<journal::UndoRecord>& records = history->records;
  auto record_identities = [&](const std::vector<std::size_t>& applied) -> Status {
    std::vector<journal::SidecarIdentity> written;
    for (std::size_t index : applied) {
      const PendingMutation& step = steps[index];
      if (step.kind != PendingMutation::Kind::Remove)
        written.push_back(journal::identify_sidecar_bytes(step.path, step.new_bytes));
    }
    if (written.empty()) return {};
    return context(journal::update_sidecar_identities(*journal_dir, records, written),
                   "record rewritten sidecars in undo journal");
  };
  return run_chain_with_intent(journal_dir, steps, records_naming(records, steps),
                               record_identities);
}

int rewrites_in_process() { return g_rewrites.load(); }

}  // namespace quillery::replace
