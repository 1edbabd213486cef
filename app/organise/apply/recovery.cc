#include "app/organise/apply/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/core/runtime/runtime.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record_cache.h"
#include "app/organise/journal/record.h"
#include "app/organise/journal/settle_paths.h"
#include "base/clock/clock.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/process/process.h"
#include "base/text/text.h"

namespace quillery::apply {

namespace {

std::string shown(const std::string& path) { return text::lossy_utf8(path); }

// What is at a path: nothing, a regular file (with its status), something
// else, or unknown (the status call failed for another reason than absence).
struct Presence {
  enum Kind { Absent, File, Other, Unknown } kind = Unknown;
  struct stat st {};
  std::string error;
};

Presence look(const std::string& path) {
  Presence out;
  auto st = fs::lstat_path(path);
  if (!st) {
    out.kind = st.error().means_absent() ? Presence::Absent : Presence::Unknown;
    out.error = st.error().message();
    return out;
  }
  out.st = *st;
  out.kind = S_ISREG(st->st_mode) ? Presence::File : Presence::Other;
  return out;
}

bool same_file(const Presence& a, const Presence& b) {
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
}

// Whether two different files hold the same bytes.
Result<bool> same_contents(const std::string& a, const Presence& pa, const std::string& b,
                           const Presence& pb) {
  if (pa.st.st_size != pb.st.st_size) return false;
  ASSIGN_OR_RETURN(fs::File fa, fs::open_file(a, O_RDONLY | O_NOFOLLOW));
  ASSIGN_OR_RETURN(fs::File fb, fs::open_file(b, O_RDONLY | O_NOFOLLOW));
  std::vector<char> ba(file_ops::kCopyChunkBytes), bb(file_ops::kCopyChunkBytes);
  while (true) {
    ASSIGN_OR_RETURN(std::size_t na, fa.read_some(ba.data(), ba.size()));
    std::size_t nb = 0;
    while (nb < na) {
      ASSIGN_OR_RETURN(std::size_t n, fb.read_some(bb.data() + nb, na - nb));
      if (n == 0) return false;
      nb += n;
    }
    if (na == 0) {
      ASSIGN_OR_RETURN(std::size_t rest, fb.read_some(bb.data(), 1));
      return rest == 0;
    }
    if (!std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin()))
      return false;
  }
}

class Pass {
 public:
  explicit Pass(std::string journal_dir) : journal_dir_(std::move(journal_dir)) {}

  RecoveryReport run() {
    auto intents = journal::list_intents(journal_dir_);
    if (!intents) {
      problem(fmt::format("list operation intents: {}", intents.error().message()));
    } else {
      for (const journal::ListedIntent& listed : *intents) settle(listed);
    }
    // The folders the intents name; those of the records are left to the
    // sweep after start (sweep_records).
    for (const std::string& folder : folders_) sweep_folder(folder);
    sweep_journal_folder();
    return std::move(report_);
  }

  RecoveryReport sweep_records() {
    auto records = journal::list_records(journal_dir_);
    if (!records) {
      problem(fmt::format("list undo records: {}", records.error().message()));
      return std::move(report_);
    }
    for (const journal::UndoRecord& r : *records) {
      for (const auto& [from, to] : r.video_renames) {
        name_folder_of(from);
        name_folder_of(to);
      }
      for (const std::string& path : r.sidecars) name_folder_of(path);
      for (const std::string& dir : r.created_dirs) folders_.insert(dir);
    }
    for (const std::string& folder : folders_) {
      if (journal::quitting()) break;
      sweep_folder(folder);
    }
    return std::move(report_);
  }

 private:
  void problem(std::string text) {
    LOG_WARN("recovery: {}", text);
    report_.problems.push_back(std::move(text));
  }

  void name_folder_of(const std::string& path) {
    const std::string parent = fs::parent_path(path);
    if (!parent.empty()) folders_.insert(parent);
  }

  void settle(const journal::ListedIntent& listed) {
    if (!listed.intent) {
      problem(fmt::format("{}: {}", shown(listed.path), listed.intent.error().message()));
      return;
    }
    const journal::Intent& intent = *listed.intent;
    if (std::optional<std::string> why = refusal(listed.path, intent)) {
      problem(fmt::format("{}: not settled, since it {}; kept", shown(listed.path), *why));
      return;
    }
    for (const auto& [from, to] : intent.moves) {
      name_folder_of(from);
      name_folder_of(to);
    }
    for (const journal::SidecarIdentity& file : intent.creates) name_folder_of(file.path);
    for (const std::string& dir : intent.dirs) folders_.insert(dir);
    if (journal::intent_owner_alive(intent)) return;  // still running

    const std::size_t problems_before = report_.problems.size();
    // Its temporaries first: a partial copy keeps a folder it made from
    // being removed.
    std::set<std::string> own;
    for (const auto& [from, to] : intent.moves) {
      for (const std::string* p : {&from, &to})
        if (std::string parent = fs::parent_path(*p); !parent.empty()) own.insert(parent);
    }
    for (const std::string& folder : own) sweep_folder(folder);
    if (intent.kind == journal::IntentKind::Apply) {
      settle_apply(intent);
    } else {
      settle_undo(intent);
    }
    if (report_.problems.size() != problems_before) return;  // kept for the next start
    if (auto ended = journal::remove_settled_intent(journal_dir_, intent.id); !ended) {
      problem(ended.error().message());
      return;
    }
    LOG_INFO("recovery: settled the interrupted {} {}",
             intent.kind == journal::IntentKind::Apply ? "apply" : "undo", intent.id);
    ++report_.settled;
  }

  // Why an intent must not be acted on, if it must not: the pass removes
  // and moves only what an intent names, so each name must be one the
  // writers produce (journal::SettlePaths). A video named twice (however
  // spelt: a linked folder and its real path are one entry), or a created
  // file that is also a video's entry, would be taken for two copies of one
  // file; a relative or dotted name depends on where the pass runs or on
  // links on the way; a name in the journal folder, also through a link, is
  // the journal's own; and an id that is not its file's name would make the
  // pass remove another intent (perhaps a live process's) and keep this
  // one. (A folder or a created file listed twice is only removed once:
  // that is harmless.)
  std::optional<std::string> refusal(const std::string& file, const journal::Intent& intent) const {
    if (fs::file_name(file) != ".intent." + intent.id)
      return fmt::format("holds the id {}", text::lossy_utf8(intent.id));
    journal::SettlePaths paths(journal_dir_);
    for (const auto& [from, to] : intent.moves) {
      for (const std::string* path : {&from, &to})
        if (auto why = paths.add_video(*path)) return why;
    }
    for (const journal::SidecarIdentity& created : intent.creates)
      if (auto why = paths.add_file(created.path, false)) return why;
    for (const std::string& dir : intent.dirs)
      if (auto why = paths.refuse(dir)) return why;
    return std::nullopt;
  }

  // Whether the apply's undo record is on disk: the apply completed.
  Result<bool> record_committed(const std::string& record_id) {
    ASSIGN_OR_RETURN(std::optional<journal::UndoRecord> found,
                     journal::load_record(journal_dir_, record_id));
    return found.has_value();
  }

  void settle_apply(const journal::Intent& intent) {
    auto committed = record_committed(intent.record_id);
    if (!committed) {
      problem(fmt::format("interrupted apply {}: {}", intent.id, committed.error().message()));
      return;
    }
    if (*committed) return;
    remove_created_files(intent);
    for (auto it = intent.moves.rbegin(); it != intent.moves.rend(); ++it)
      move_back(it->first, it->second, source_of(intent, it->first));
    for (auto it = intent.dirs.rbegin(); it != intent.dirs.rend(); ++it) {
      auto removed = fs::remove_directory(*it);
      if (removed || removed.error().means_absent()) continue;
      const int err = removed.error().os_errno();
      if (err == ENOTEMPTY || err == EEXIST || err == ENOTDIR) continue;  // holds something
      problem(fmt::format("remove folder {}: {}", shown(*it), removed.error().message()));
    }
  }

  void remove_created_files(const journal::Intent& intent) {
    if (intent.creates.empty()) return;
    // A file another record lists is that apply's now, whatever it holds.
    auto managed = journal::collect_app_managed_paths(journal_dir_);
    if (!managed) {
      problem(fmt::format("interrupted apply {}: sidecars kept: {}", intent.id,
                          managed.error().message()));
      return;
    }
    for (auto it = intent.creates.rbegin(); it != intent.creates.rend(); ++it) {
      const journal::SidecarIdentity& file = *it;
      if (managed->contains(file.path)) continue;
      const Presence at = look(file.path);
      if (at.kind == Presence::Absent) continue;
      if (at.kind == Presence::Unknown) {
        problem(fmt::format("sidecar {}: {}", shown(file.path), at.error));
        continue;
      }
      bool ours = false;
      if (at.kind == Presence::File && at.st.st_size == 0) {
        // Created, nothing written yet: nothing was there before the apply.
        ours = true;
      } else if (at.kind == Presence::File) {
        auto match = journal::match_sidecar(file);
        if (!match) {
          problem(fmt::format("sidecar {}: {}", shown(file.path), match.error().message()));
          continue;
        }
        ours = *match != journal::SidecarMatch::Changed;
      }
      if (!ours) {
        problem(fmt::format("kept {}: it does not hold what the interrupted apply wrote",
                            shown(file.path)));
        continue;
      }
      if (auto removed = fs::remove_file(file.path); !removed && !removed.error().means_absent())
        problem(fmt::format("remove sidecar {}: {}", shown(file.path), removed.error().message()));
    }
  }

  // Both names hold a video: when they are equal, the one at `applied` goes.
  // Returns false when the case stays open (reported).
  bool settle_both(const std::string& original, const Presence& po, const std::string& applied,
                   const Presence& pa) {
    if (same_file(po, pa)) {
      // Two links of one file (an undo's second name made, its first not
      // yet removed) lose the applied one; one entry under two names stays.
      auto distinct = file_ops::two_entries_of_one_file(original, po.st, applied);
      if (!distinct) {
        problem(fmt::format("compare {} with {}: {}", shown(original), shown(applied),
                            distinct.error().message()));
        return false;
      }
      if (!*distinct) {
        problem(fmt::format("{} and {} are one file under two names; left as it is",
                            shown(original), shown(applied)));
        return false;
      }
      return remove_second_name(applied);
    }
    auto same = same_contents(original, po, applied, pa);
    if (!same) {
      problem(fmt::format("compare {} with {}: {}", shown(original), shown(applied),
                          same.error().message()));
      return false;
    }
    if (!*same) {
      problem(fmt::format("{} and {} both exist and differ; both kept", shown(original),
                          shown(applied)));
      return false;
    }
    return remove_second_name(applied);
  }

  bool remove_second_name(const std::string& applied) {
    if (auto removed = fs::remove_file(applied); !removed && !removed.error().means_absent()) {
      problem(
          fmt::format("remove the second copy {}: {}", shown(applied), removed.error().message()));
      return false;
    }
    return true;
  }

  // Which file the apply planned to move from `from`, as its intent names
  // it; null for an intent written before sources were named.
  static const journal::VideoIdentity* source_of(const journal::Intent& intent,
                                                 const std::string& from) {
    for (const journal::VideoIdentity& source : intent.sources)
      if (fs::paths_equal(source.path, from)) return &source;
    return nullptr;
  }

  // Whether the file at a move's destination is the source the apply moved
  // there: the same file after a rename on one volume; across volumes the
  // checked copy, which keeps the source's size and modification time.
  static bool is_moved_source(const journal::VideoIdentity& source, const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_dev) == source.device)
      return journal::is_same_video(source, st);
    const std::int64_t mtime =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return static_cast<std::uint64_t>(st.st_size) == source.size && mtime == source.mtime_nanos;
  }

  // Reverses one planned move of an apply: the video goes back to `from`,
  // and only the video: a file put at `to` since is left where it is.
  void move_back(const std::string& from, const std::string& to,
                 const journal::VideoIdentity* source) {
    const Presence at_from = look(from);
    const Presence at_to = look(to);
    if (at_from.kind == Presence::Unknown || at_to.kind == Presence::Unknown) {
      problem(fmt::format("video {}: {}", shown(from),
                          at_from.kind == Presence::Unknown ? at_from.error : at_to.error));
      return;
    }
    if (at_to.kind == Presence::Absent) {
      if (at_from.kind == Presence::Absent)
        problem(fmt::format("video {} is at neither {} nor {}", shown(fs::file_name(from)),
                            shown(from), shown(to)));
      return;  // never moved (or already back)
    }
    if (at_to.kind != Presence::File) {
      problem(fmt::format("{} is not a file; left as it is", shown(to)));
      return;
    }
    if (source != nullptr && !is_moved_source(*source, at_to.st)) {
      if (at_from.kind == Presence::Absent)
        problem(fmt::format("{} is not the video the interrupted apply moved; left as it is",
                            shown(to)));
      return;  // the video never moved, or is elsewhere: nothing of it to take back
    }
    if (at_from.kind == Presence::Absent) {
      if (auto back = file_ops::rename_no_clobber_with_xdev_fallback(to, from); !back)
        problem(
            fmt::format("move {} back to {}: {}", shown(to), shown(from), back.error().message()));
      return;
    }
    if (at_from.kind != Presence::File) {
      problem(fmt::format("{} is not a file; {} left where it is", shown(from), shown(to)));
      return;
    }
    (void)settle_both(from, at_from, to, at_to);
  }

  // An undo moving videos back (from: applied, to: original). A move whose
  // copy was placed but whose source remains is finished; the rest is left
  // to running the undo again, since its record stays.
  void settle_undo(const journal::Intent& intent) {
    for (const auto& [applied, original] : intent.moves) {
      const Presence at_applied = look(applied);
      const Presence at_original = look(original);
      if (at_applied.kind == Presence::Unknown || at_original.kind == Presence::Unknown) {
        problem(fmt::format(
            "video {}: {}", shown(original),
            at_applied.kind == Presence::Unknown ? at_applied.error : at_original.error));
        continue;
      }
      if (at_applied.kind == Presence::File && at_original.kind == Presence::File)
        (void)settle_both(original, at_original, applied, at_applied);
    }
  }

  void sweep_one(const std::string& path) {
    if (look(path).kind != Presence::File) return;
    auto removed = fs::remove_file(path);
    if (removed) {
      LOG_INFO("recovery: removed the stale temporary {}", shown(path));
      report_.swept.push_back(path);
    } else if (!removed.error().means_absent()) {
      problem(fmt::format("remove stale temporary {}: {}", shown(path), removed.error().message()));
    }
  }

  static bool is_replace_temporary(std::string_view name) {
    static constexpr std::string_view kMarker = ".replace.tmp.";
    if (name.empty() || name.front() != '.') return false;
    const auto at = name.rfind(kMarker);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = name.substr(at + kMarker.size());
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  }

  void sweep_folder(const std::string& folder) {
    auto listing = fs::open_directory(folder);
    if (!listing) {
      if (!listing.error().means_absent())
        problem(fmt::format("sweep {}: {}", shown(folder), listing.error().message()));
      return;
    }
    std::vector<std::string> stale;
    const std::int64_t now = clock::unix_nanos();
    while (true) {
      auto entry = listing->next();
      if (!entry) {
        problem(fmt::format("sweep {}: {}", shown(folder), entry.error().message()));
        break;
      }
      if (!*entry) break;
      const std::string& name = **entry;
      const std::string path = fs::join_path(folder, name);
      if (auto owner = file_ops::copy_temporary_owner(name)) {
        // The writer's liveness as for an intent: a later process given the
        // same pid is not it (when the name holds the start time).
        if (!process::alive(*owner, file_ops::copy_temporary_process_start(name)))
          stale.push_back(path);
      } else if (is_replace_temporary(name)) {
        auto st = fs::lstat_path(path);
        if (!st) continue;
        const std::int64_t modified =
            static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
        if (now - modified > kStaleReplaceTempSeconds * 1000000000LL) stale.push_back(path);
      }
    }
    for (const std::string& path : stale) sweep_one(path);
  }

  // The journal's own temporaries (".tmp.{id}.json", ".tmp.{id}.json.{pid}-{n}",
  // ".tmp.intent.{id}.{pid}-{n}") name their writer in the id's process field.
  void sweep_journal_folder() {
    auto listing = fs::open_directory(journal_dir_);
    if (!listing) return;
    std::vector<std::string> stale;
    while (true) {
      auto entry = listing->next();
      if (!entry || !*entry) break;
      std::string_view name = **entry;
      if (name.substr(0, 5) != ".tmp.") continue;
      name.remove_prefix(5);
      if (name.substr(0, 7) == "intent.") name.remove_prefix(7);
      const std::string_view id = name.substr(0, name.find('.'));
      if (!journal::is_valid_record_id(id)) continue;
      std::uint64_t pid = 0;
      const std::string_view rest = name.substr(id.size());
      if (rest.substr(0, 6) == ".json.") {
        // An amendment's temporary: the amending process follows.
        const std::string_view digits = rest.substr(6, rest.find('-') - 6);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
          continue;
        for (char c : digits) pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
      } else {
        const std::optional<pid_t> writer = journal::record_id_pid(id);
        if (!writer) continue;
        pid = static_cast<std::uint64_t>(*writer);
      }
      if (pid == 0 || pid > 0x7fffffff) continue;
      if (!process::alive(static_cast<pid_t>(pid)))
        stale.push_back(fs::join_path(journal_dir_, **entry));
    }
    for (const std::string& path : stale) sweep_one(path);
  }

  std::string journal_dir_;
  std::set<std::string> folders_;
  RecoveryReport report_;
};

}  // namespace

RecoveryReport recover_interrupted_operations(const std::string& journal_dir) {
  return Pass(journal_dir).run();
}

RecoveryReport sweep_record_folders(const std::string& journal_dir) {
  return Pass(journal_dir).sweep_records();
}

namespace {

// Whether a journal warm runs, and who waits for it to end.
struct WarmState {
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
};

WarmState& warm_state() {
  static auto* state = new WarmState();  // never destroyed: a task may outlive main
  return *state;
}

void warm_journal(const std::string& journal_dir) {
  const auto began = std::chrono::steady_clock::now();
  // The reading an apply makes first: every record strictly, each kept by
  // its file's identity, which the apply's own reading checks again.
  if (auto managed = journal::app_managed_paths_snapshot(journal_dir); !managed)
    LOG_WARN("journal warm: {}", managed.error().chain());
  const RecoveryReport swept = sweep_record_folders(journal_dir);
  LOG_INFO("journal warm: done in {} ms, {} stale temporary file(s) removed, {} problem(s)",
           std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - began)
               .count(),
           swept.swept.size(), swept.problems.size());
}

}  // namespace

bool start_journal_warm(const std::string& journal_dir) {
  WarmState& state = warm_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.running) return false;
    state.running = true;
  }
  runtime::spawn([journal_dir] {
    // Ends the run however the warm ends (spawn logs what escapes it).
    struct Ended {
      ~Ended() {
        WarmState& state = warm_state();
        std::lock_guard lock(state.mutex);
        state.running = false;
        state.ended.notify_all();
      }
    } ended;
    warm_journal(journal_dir);
  });
  return true;
}

bool wait_for_journal_warm(int timeout_ms) {
  WarmState& state = warm_state();
  std::unique_lock lock(state.mutex);
  return state.ended.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return !state.running; });
}

void start_journal_warm(const commands::AppHandle& app) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  if (std::optional<std::string> journal_dir = journal::existing_journal_dir(app)) {
    (void)start_journal_warm(*journal_dir);
    journal::keep_identities_checked_while_idle(*journal_dir);
  }
}

}  // namespace quillery::apply
