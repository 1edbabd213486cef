#include "app/organise/manual_edit/rename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdint>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/library/local_images.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/apply/commands.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/audit.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/command_support.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/replace/chain.h"
#include "app/organise/replace/rewrite_intent.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/process/process.h"
#include "base/text/text.h"

namespace quillery::manual_edit_rename {

namespace {

class SipHash13 {
 public:
  void write(std::string_view bytes) {
    for (unsigned char c : bytes) push(c);
  }
  std::uint64_t finish() {
    std::uint64_t b = (std::uint64_t{length_} & 0xff) << 56 | tail_;
    v3_ ^= b;
    round();
    v0_ ^= b;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void push(unsigned char c) {
    tail_ |= std::uint64_t{c} << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      v3_ ^= tail_;
      round();
      v0_ ^= tail_;
      tail_ = 0;
    }
  }
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

std::string outer(const Error& e) { return e.message(); }

bool absent(const fs::FsError& error) {
  return error.os_errno() == ENOENT || error.os_errno() == ENOTDIR;
}

bool starts_local(std::string_view url) { return plugin_api::is_local_image_ref(url); }

// Creates `dir` and its missing parents; the folders it made are appended to
// `created` (when given), outermost first.
Status make_parents(const std::string& dir, std::vector<std::string>* created) {
  std::vector<std::string> missing;
  for (std::string at = dir; !at.empty() && at != "/" && at != "."; at = fs::parent_path(at)) {
    auto st = fs::lstat_path(at);
    if (st) break;
    if (!absent(st.error())) return make_error(st.error().message());
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fs::create_directory(*it, 0777);
    if (!made && made.error().kind() != fs::ErrorKind::Exists) {
      return make_error(made.error().message());
    }
    if (made && created != nullptr) created->push_back(*it);
  }
  return {};
}

// How one snapshot went back.
enum class PutBack { Written, AlreadyThere, KeptTheUsers };

// Puts the snapshot of `path` back (see write_back_pre_undo_state): written
// through a fresh stamped temporary renamed over the path (parents created,
// its mode kept) where nothing stands or the file still holds what the old
// apply wrote; left where the file holds the snapshot already; a file with
// other bytes is the user's, written after the snapshot, and is kept.
Result<PutBack> put_back(const PreUndoState& state, const std::string& path,
                         std::vector<std::string>* created_dirs) {
  const std::string& bytes = state.sidecars.at(path);
  auto fail = [&](std::string_view why) {
    return make_error(fmt::format("rollback failed to write {}: {}", path, why));
  };
  auto st = fs::lstat_path(path);
  if (!st && !absent(st.error())) return fail(st.error().message());
  if (st) {
    const journal::SidecarIdentity snapshot = journal::identify_sidecar_bytes(path, bytes);
    auto holds = journal::match_sidecar(snapshot);
    if (!holds) return fail(holds.error().message());
    if (*holds == journal::SidecarMatch::Same) return PutBack::AlreadyThere;
    const journal::SidecarIdentity* wrote = journal::find_sidecar_identity(state.old_record, path);
    auto programs = wrote ? journal::match_sidecar(*wrote)
                          : Result<journal::SidecarMatch>(journal::SidecarMatch::Changed);
    if (!programs) return fail(programs.error().message());
    if (*programs != journal::SidecarMatch::Same) {
      LOG_WARN("re-tag rollback keeps {}: the file there is not the one it snapshotted",
               text::lossy_utf8(path));
      return PutBack::KeptTheUsers;
    }
  }
  RETURN_IF_ERROR(make_parents(fs::parent_path(path), created_dirs));
  std::optional<mode_t> mode;
  if (auto known = state.modes.find(path); known != state.modes.end()) mode = known->second;
  if (auto w = replace::atomic_replace_file(path, bytes, nullptr, replace::system_nanos, mode);
      !w) {
    return fail(w.error().message());
  }
  return PutBack::Written;
}

// Puts back the snapshot of each of `paths` that the state holds; the
// paths now holding their snapshot are appended to `put`.
Status write_snapshots(const PreUndoState& state, const std::vector<std::string>& paths,
                       std::vector<std::string>* put, std::vector<std::string>* created_dirs = nullptr,
                       bool only_missing = false) {
  for (const std::string& path : paths) {
    if (!state.sidecars.contains(path)) continue;
    if (only_missing) {
      // While the old record stands, a file there is left to it.
      auto st = fs::lstat_path(path);
      if (!st && !absent(st.error())) {
        return make_error(
            fmt::format("rollback failed to write {}: {}", path, st.error().message()));
      }
      if (st) continue;
    }
    ASSIGN_OR_RETURN(PutBack done, put_back(state, path, created_dirs));
    if (done != PutBack::KeptTheUsers && put != nullptr) put->push_back(path);
  }
  return {};
}

// The message of a rollback that failed. The preservation folder then
// stays: it holds the only copies of the sidecars the undo deleted and of
// the item's artwork, so the message names it. What it alone would hold of
// the user's own files goes beside their old paths, named in the message
// too: no user looks inside that folder.
std::string rollback_failed(const commands::AppHandle& app, const PreUndoState& state,
                            std::string what) {
  std::string text = std::move(what) + " The item may be in an inconsistent state.";
  if (auto dir = validated_handle_dir(app, state.handle)) {
    text += fmt::format(" Its earlier sidecars and artwork are kept in {}.", *dir);
  }
  return text + keep_snapshots_beside(state, {}).text();
}

// Every snapshotted path, in map order.
std::vector<std::string> snapshot_paths(const PreUndoState& state) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : state.sidecars) paths.push_back(path);
  return paths;
}

// Rewrites the re-tag's marker atomically with `change` made to it.
Status update_marker(const commands::AppHandle& app, const std::string& handle,
                     const std::function<void(RetagMarker&)>& change);

bool is_artwork_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "tbn";
}

// Creates `path` with `bytes` and the permission bits `mode` (the umask
// left out of it), durably and whole: through a copy temporary of this
// process in the same folder, renamed into place without replacing
// anything (a file that appeared there meanwhile fails with "File
// exists"). Nothing is left of a write that failed.
fs::FsStatus write_copy(const std::string& path, std::string_view bytes, mode_t mode) {
  static std::atomic<std::uint32_t> counter{0};
  const std::string temp = fs::join_path(
      fs::parent_path(path),
      file_ops::copy_temporary_name(::getpid(), process::own_start(), counter++));
  auto file = fs::create_new_file(temp, 0600);
  if (!file) return tl::unexpected(file.error());
  fs::FsStatus status = file->set_mode(mode & 07777);
  if (status) status = file->write_all(bytes);
  if (status) status = file->sync();
  if (status) status = file->close();
  if (status) status = fs::rename_noreplace(temp, path);
  if (!status) {
    *file = fs::File();
    (void)fs::remove_file(temp);
    return status;
  }
  // A copy whose folder entry may not last is no copy: it goes again.
  status = fs::sync_directory(fs::parent_path(path));
  if (!status) (void)fs::remove_file(path);
  return status;
}

struct FreeName {
  std::string path;
  bool holds_already = false;  // a regular file there holds the bytes asked about
};

// The name `name` in `folder` when nothing is there and it names no
// artwork, else "{stem}.user{ext}", then "{stem}.user-2{ext}" and on: the
// first that is free now. A copy under an artwork name would be taken for
// the folder's own artwork (a show poster in a season folder reads as the
// season's). `taken`: names planned already. With `holding`, the name
// itself is never the answer (a record may list that path, and an undo of it
// would delete what is put there), and a name whose regular file holds
// exactly those bytes is (a copy made before).
Result<FreeName> free_name(const std::string& folder, std::string_view name,
                           const std::vector<std::string>& taken,
                           std::optional<std::string_view> holding = std::nullopt) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  constexpr int kMaxTries = 100;
  for (int n = is_artwork_name(name) || holding ? 1 : 0; n < kMaxTries; ++n) {
    const std::string candidate = n == 0   ? std::string(name)
                                  : n == 1 ? fmt::format("{}.user{}", stem, ext)
                                           : fmt::format("{}.user-{}{}", stem, n, ext);
    const std::string path = fs::join_path(folder, candidate);
    if (std::any_of(taken.begin(), taken.end(),
                    [&](const std::string& t) { return fs::paths_equal(t, path); }))
      continue;
    auto st = fs::lstat_path(path);
    if (st) {
      if (holding) {
        auto same = journal::match_sidecar(journal::identify_sidecar_bytes(path, *holding));
        if (same && *same == journal::SidecarMatch::Same) return FreeName{path, true};
      }
      continue;
    }
    if (!absent(st.error())) return make_error(st.error().message());
    return FreeName{path, false};
  }
  return make_error(fmt::format("no free name for {} in {}", name, folder));
}

// The folder in the new layout that stands where `old_folder` stood in the
// old one: the same number of levels above the new video's folder as
// `old_folder` is above the old video's (a show's folder above its season
// folder); the new video's folder for anything else.
std::string counterpart_folder(const std::string& old_folder, const std::string& old_video_folder,
                               const std::string& new_video_folder) {
  std::string old_at = old_video_folder;
  std::string new_at = new_video_folder;
  for (int level = 0; level < 8 && !old_at.empty() && old_at != "/"; ++level) {
    if (fs::paths_equal(old_at, old_folder)) return new_at;
    old_at = fs::parent_path(old_at);
    new_at = fs::parent_path(new_at);
    if (new_at.empty() || new_at == "/") break;
  }
  return new_video_folder;
}

// Keeps each of the user's own sidecars (state.users_own) that the undo
// removed (`removed`) beside the new layout: written anew, with its mode,
// into the folder of its counterpart under a free name (see free_name). The
// copies are named in the marker before the first is written, so a start
// after a crash that puts the re-tag back finds them. A copy the artwork
// restore made at one of the new layout's paths does not count: the new
// record lists that path, so undoing the new apply would delete the user's
// bytes with it. A file the old record knew nothing of (state.unknown_own)
// is kept the same way, unless the re-apply wrote the very same bytes
// (`reapplied`: what it wrote, without the artwork restore's). The paths, in
// order; the copies written are appended to `copies` as they are made.
Result<std::vector<std::string>> keep_users_files(
    const commands::AppHandle& app, const PreUndoState& state,
    const std::vector<std::string>& removed, const std::string& new_video_folder,
    const std::vector<journal::SidecarIdentity>& reapplied, std::vector<std::string>& copies) {
  const std::string old_video_folder =
      state.video_renames.empty() ? std::string() : fs::parent_path(state.video_renames[0].second);
  std::vector<std::pair<std::string, std::string>> planned;  // copy, snapshotted path
  std::vector<std::string> kept;
  std::vector<std::string> paths = state.users_own;
  for (const std::string& path : state.unknown_own) {
    const journal::SidecarIdentity was =
        journal::identify_sidecar_bytes(path, state.sidecars.at(path));
    const bool rewritten =
        std::any_of(reapplied.begin(), reapplied.end(), [&](const journal::SidecarIdentity& id) {
          return !journal::is_unmatchable(id) && id.size == was.size && id.sha256 == was.sha256;
        });
    if (!rewritten) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    const bool was_removed = std::any_of(removed.begin(), removed.end(), [&](const std::string& r) {
      return fs::paths_equal(r, path);
    });
    if (!was_removed) continue;  // it never left its place
    const std::string folder =
        counterpart_folder(fs::parent_path(path), old_video_folder, new_video_folder);
    ASSIGN_OR_RETURN(FreeName copy, free_name(folder, fs::file_name(path), kept));
    kept.push_back(copy.path);
    planned.emplace_back(std::move(copy.path), path);
  }
  if (planned.empty()) return kept;
  RETURN_IF_ERROR(update_marker(app, state.handle, [&](RetagMarker& marker) {
    marker.kept_copies = planned;
  }));
  for (const auto& [copy, path] : planned) {
    const auto mode = state.modes.find(path);
    if (auto written = write_copy(copy, state.sidecars.at(path),
                                  mode != state.modes.end() ? mode->second : 0644);
        !written) {
      return make_error(written.error().message());
    }
    copies.push_back(copy);
  }
  return kept;
}

}  // namespace

Result<std::string> retag_marker_text(const RetagMarker& marker) {
  ASSIGN_OR_RETURN(json::OrderedValue out, journal::record_to_json(marker.record));
  if (marker.owner_pid) {
    json::OrderedValue owner = json::OrderedValue::object();
    owner["pid"] = *marker.owner_pid;
    owner["process_start"] = marker.owner_start;
    out["retag_owner"] = std::move(owner);
  }
  if (marker.snapshotted) {
    for (const std::string& path : *marker.snapshotted) {
      if (!text::is_valid_utf8(path)) return make_error("path contains invalid UTF-8 characters");
    }
    out["retag_snapshots"] = *marker.snapshotted;
  }
  if (!marker.kept_copies.empty()) {
    json::OrderedValue copies = json::OrderedValue::array();
    for (const auto& [copy, path] : marker.kept_copies) {
      if (!text::is_valid_utf8(copy) || !text::is_valid_utf8(path))
        return make_error("path contains invalid UTF-8 characters");
      copies.push_back(json::OrderedValue::array({copy, path}));
    }
    out["retag_kept_copies"] = std::move(copies);
  }
  if (marker.new_record_id) out["retag_new_record"] = *marker.new_record_id;
  return json::write_pretty(out);
}

Result<RetagMarker> parse_retag_marker(std::string_view text) {
  RetagMarker marker;
  ASSIGN_OR_RETURN(marker.record, journal::parse_record(text));
  json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  ASSIGN_OR_RETURN(json::Value v, json::parse(text, options));
  if (v.contains("retag_owner")) {
    const json::Value& owner = v["retag_owner"];
    std::int64_t pid = 0;
    if (!owner.is_object() || !owner.contains("pid") || !owner.contains("process_start") ||
        !json::read_into(owner["pid"], pid) ||
        !json::read_into(owner["process_start"], marker.owner_start)) {
      return make_error("invalid re-tag marker owner");
    }
    marker.owner_pid = pid;
  }
  if (v.contains("retag_snapshots")) {
    std::vector<std::string> paths;
    if (!json::read_into(v["retag_snapshots"], paths)) {
      return make_error("invalid re-tag marker snapshots");
    }
    marker.snapshotted = std::move(paths);
  }
  if (v.contains("retag_kept_copies")) {
    const json::Value& copies = v["retag_kept_copies"];
    if (!copies.is_array()) return make_error("invalid re-tag marker kept copies");
    for (const json::Value& pair : copies) {
      std::vector<std::string> two;
      if (!json::read_into(pair, two) || two.size() != 2)
        return make_error("invalid re-tag marker kept copies");
      marker.kept_copies.emplace_back(std::move(two[0]), std::move(two[1]));
    }
  }
  if (v.contains("retag_new_record")) {
    std::string id;
    if (!json::read_into(v["retag_new_record"], id) || !journal::is_valid_record_id(id)) {
      return make_error("invalid re-tag marker new record");
    }
    marker.new_record_id = std::move(id);
  }
  return marker;
}

namespace {

Status update_marker(const commands::AppHandle& app, const std::string& handle,
                     const std::function<void(RetagMarker&)>& change) {
  const std::optional<std::string> dir = validated_handle_dir(app, handle);
  if (!dir) return make_error(fmt::format("not a preservation folder: {}", handle));
  const std::string path = fs::join_path(*dir, kRetagMarkerName);
  ASSIGN_OR_RETURN(std::string text, fs::read_file(path, kMaxSnapshotBytes));
  ASSIGN_OR_RETURN(RetagMarker marker, parse_retag_marker(text));
  change(marker);
  ASSIGN_OR_RETURN(std::string updated, retag_marker_text(marker));
  fs::AtomicWriteOptions options;
  options.replace_stale_temp = true;
  if (auto w = fs::write_file_atomic(path, updated, options); !w)
    return make_error(w.error().message());
  return {};
}

}  // namespace

void remove_abandoned_copies(const RetagMarker& marker, const PreUndoState& state) {
  std::set<std::string> folders;
  for (const auto& [copy, path] : marker.kept_copies) {
    folders.insert(fs::parent_path(copy));
    auto snapshot = state.sidecars.find(path);
    if (snapshot == state.sidecars.end()) continue;
    auto holds = journal::match_sidecar(journal::identify_sidecar_bytes(copy, snapshot->second));
    if (!holds || *holds != journal::SidecarMatch::Same) continue;
    if (auto removed = fs::remove_file(copy); !removed && !removed.error().means_absent())
      LOG_WARN("abandoned copy {} stays: {}", text::lossy_utf8(copy), removed.error().message());
  }
  for (const std::string& folder : folders) {
    auto listing = fs::open_directory(folder);
    if (!listing) continue;
    std::vector<std::string> stale;
    while (true) {
      auto entry = listing->next();
      if (!entry || !*entry) break;
      const std::optional<pid_t> owner = file_ops::copy_temporary_owner(**entry);
      if (!owner) continue;
      if (!process::alive(*owner, file_ops::copy_temporary_process_start(**entry)))
        stale.push_back(fs::join_path(folder, **entry));
    }
    for (const std::string& temp : stale) (void)fs::remove_file(temp);
  }
}

bool is_users_snapshot(const journal::UndoRecord& old, const std::string& path,
                       std::string_view bytes) {
  // The identity's path may be spelled otherwise: its size and digest are
  // what tell the program's bytes from the user's.
  const journal::SidecarIdentity* wrote = journal::find_sidecar_identity(old, path);
  if (wrote == nullptr) return true;
  const journal::SidecarIdentity now = journal::identify_sidecar_bytes(path, bytes);
  return now.size != wrote->size || now.sha256 != wrote->sha256;
}

std::string PutBeside::text() const {
  std::string out;
  const auto lossy = [](const std::vector<std::string>& list) {
    std::vector<std::string> shown;
    for (const std::string& item : list) shown.push_back(text::lossy_utf8(item));
    return fmt::format("{}", fmt::join(shown, ", "));
  };
  if (!copies.empty())
    out += fmt::format(" Your own files are kept beside their old places: {}.", lossy(copies));
  if (!failures.empty()) {
    out += fmt::format(" Your own files could not be kept beside their old places: {}.",
                       lossy(failures));
  }
  return out;
}

PutBeside keep_snapshots_beside(const PreUndoState& state,
                                const std::vector<std::pair<std::string, std::string>>& holding) {
  PutBeside out;
  const auto holds = [](const std::string& path, std::string_view bytes) {
    auto same = journal::match_sidecar(journal::identify_sidecar_bytes(path, bytes));
    return same && *same == journal::SidecarMatch::Same;
  };
  for (const auto& [path, bytes] : state.sidecars) {
    if (!is_users_snapshot(state.old_record, path, bytes) || holds(path, bytes)) continue;
    if (std::any_of(holding.begin(), holding.end(), [&](const auto& kept) {
          return fs::paths_equal(kept.second, path) && holds(kept.first, bytes);
        }))
      continue;
    const auto mode = state.modes.find(path);
    const std::string folder = fs::parent_path(path);
    std::vector<std::string> taken;
    Status kept = make_error("no free name");
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto name = free_name(folder, fs::file_name(path), taken, bytes);
      if (!name) {
        kept = tl::unexpected(name.error());
        break;
      }
      if (name->holds_already) {
        out.copies.push_back(name->path);
        kept = {};
        break;
      }
      kept = make_parents(folder, nullptr);
      if (!kept) break;
      auto written = write_copy(name->path, bytes, mode != state.modes.end() ? mode->second : 0644);
      if (written) {
        LOG_WARN("the user's own {} is kept beside it as {}", text::lossy_utf8(path),
                 text::lossy_utf8(name->path));
        out.copies.push_back(name->path);
        break;
      }
      kept = make_error(written.error().message());
      // A file that appeared there meanwhile takes the next name.
      if (written.error().kind() != fs::ErrorKind::Exists) break;
      taken.push_back(name->path);
    }
    if (!kept) out.failures.push_back(fmt::format("{}: {}", path, kept.error().message()));
  }
  return out;
}

std::string sidecar_snapshot_name(std::string_view path) {
  SipHash13 hash;
  std::uint64_t count = 0;
  std::size_t i = 0;
  bool after_separator = true;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view run = path.substr(i, end - i);
    const bool skip = run == "." && after_separator && i > 0;
    if (!run.empty() && !skip) {
      hash.write(run);
      count += run.size();
      count = (count >> 2) | (count << 62);
    }
    after_separator = true;
    i = end + 1;
  }
  std::string le(8, '\0');
  for (int b = 0; b < 8; ++b) le[b] = static_cast<char>((count >> (8 * b)) & 0xff);
  hash.write(le);
  return fmt::format("{:016x}", hash.finish());
}

std::optional<DetectedQuery> detected_query_for_rename(const Candidate& candidate,
                                                       const std::optional<DetectedQuery>& query) {
  if (candidate.media_kind.is_custom()) {
    plugin_api::CustomQuery custom;
    custom.kind_id = std::string(candidate.media_kind.kind_id());
    custom.fields["id"] = candidate.external_id;
    return DetectedQuery{custom};
  }
  return query;
}

Candidate refresh_candidate_for_rename(const commands::AppHandle& app, const Candidate& candidate,
                                       const std::optional<DetectedQuery>& detected) {
  Candidate copy = candidate;
  if (starts_local(copy.cover_url)) copy.cover_url.clear();
  if (copy.poster_url && starts_local(*copy.poster_url)) copy.poster_url.reset();
  const std::optional<DetectedQuery> query = detected_query_for_rename(candidate, detected);
  if (!query) return copy;
  auto registry = providers::shared_registry(app);
  plugin_api::provider::SharedProvider provider =
      registry ? registry->get(candidate.provider_id) : nullptr;
  plugin_api::ProviderResult<std::vector<Candidate>> found =
      provider ? provider->search(*query)
               : tl::unexpected(plugin_api::ProviderError::other(
                     fmt::format("unknown provider: {}", candidate.provider_id)));
  if (!found) {
    json::Value details = json::Value::object();
    details["provider_id"] = candidate.provider_id;
    details["error"] = found.error().display();
    audit_log::record(app, "manual_edit_rename.refresh_candidate_failed", details);
    return copy;
  }
  if (found->empty()) return copy;
  const Candidate& first = found->front();
  if (!first.cover_url.empty() && !starts_local(first.cover_url)) copy.cover_url = first.cover_url;
  if (first.poster_url && !first.poster_url->empty() && !starts_local(*first.poster_url)) {
    copy.poster_url = first.poster_url;
  }
  return copy;
}

namespace {
// Snapshots what the undo may remove into the preservation folder `dir`,
// then writes the marker.
Status fill_preservation(const commands::AppHandle& app, const std::vector<std::string>& src_paths,
                         const journal::UndoRecord& record, const std::string& dir,
                         PreUndoState& state);
}  // namespace

Result<PreUndoState> preserve_pre_undo_state(const commands::AppHandle& app,
                                             const std::vector<std::string>& src_paths,
                                             const journal::UndoRecord& record) {
  PreUndoState state;
  state.handle = new_preservation_handle();
  ASSIGN_OR_RETURN(std::string dir, create_preservation_dir(app, state.handle));
  // Nothing has changed yet: a refusal from here on takes its folder along.
  auto filled = fill_preservation(app, src_paths, record, dir, state);
  if (!filled) {
    cleanup_preservation_handle(app, state.handle);
    return tl::unexpected(filled.error());
  }
  return state;
}

namespace {

Status fill_preservation(const commands::AppHandle& app, const std::vector<std::string>& src_paths,
                         const journal::UndoRecord& record, const std::string& dir,
                         PreUndoState& state) {
  if (auto kept = preserve_artwork_to_dir(app, src_paths, record.id, dir); !kept) {
    return make_error(outer(kept.error()));
  }
  state.video_renames = record.video_renames;
  state.old_record = record;
  // Every path the undo may remove: its own sidecars and the kept ones it
  // claims (a show's files another episode no longer holds).
  std::vector<std::string> paths = record.sidecars;
  for (const std::string& path : record.depends_on_sidecars) {
    const bool listed = std::any_of(paths.begin(), paths.end(),
                                    [&](const std::string& p) { return fs::paths_equal(p, path); });
    if (!listed) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    auto bytes = fs::read_file(path, kMaxSnapshotBytes);
    if (bytes) {
      if (journal::find_sidecar_identity(record, path) == nullptr) {
        state.unknown_own.push_back(path);
      } else if (is_users_snapshot(record, path, *bytes)) {
        state.users_own.push_back(path);
      }
      if (auto st = fs::lstat_path(path)) state.modes.emplace(path, st->st_mode & 07777);
      state.sidecars.emplace(path, std::move(*bytes));
    } else if (bytes.error().kind() != fs::ErrorKind::NotFound) {
      // The undo would delete a file whose contents no rollback could bring
      // back: refuse before anything changes. A sidecar already gone is
      // simply not snapshotted.
      return make_error(bytes.error().message());
    }
  }
  const std::string sub = fs::join_path(dir, "sidecars");
  if (auto made = fs::create_directories(sub, 0777); !made) {
    return make_error(made.error().message());
  }
  for (const auto& [path, bytes] : state.sidecars) {
    if (auto w = fs::write_file_atomic(fs::join_path(sub, sidecar_snapshot_name(path)), bytes);
        !w) {
      return make_error(w.error().message());
    }
  }
  // Last, once everything it points to is on the disk: the marker that lets
  // the next start put the tagged state back if this process ends early.
  RetagMarker content;
  content.record = record;
  content.owner_pid = ::getpid();
  content.owner_start = process::own_start();
  content.snapshotted = snapshot_paths(state);
  ASSIGN_OR_RETURN(std::string marker, retag_marker_text(content));
  fs::AtomicWriteOptions options;
  options.replace_stale_temp = true;
  if (auto w = fs::write_file_atomic(fs::join_path(dir, kRetagMarkerName), marker, options); !w) {
    return make_error(w.error().message());
  }
  return {};
}

}  // namespace

std::vector<std::string> applied_paths(
    const std::vector<std::pair<std::string, std::string>>& videos) {
  std::vector<std::string> out;
  for (const auto& [original, applied] : videos) out.push_back(applied);
  return out;
}

void refresh_kept_record(const std::string& journal_dir, const journal::UndoRecord& record,
                         const std::vector<journal::VideoIdentity>& moved) {
  if (moved.empty()) return;
  if (auto refreshed = journal::refresh_video_identities(journal_dir, record.id, moved);
      !refreshed)
    LOG_WARN("undo record {} keeps its earlier video identities: {}", record.id,
             refreshed.error().message());
}

Status restore_videos_forward(const std::vector<std::pair<std::string, std::string>>& videos,
                              const std::optional<std::vector<std::string>>& restored,
                              std::vector<std::string>* created_dirs,
                              std::vector<journal::VideoIdentity>* moved_to) {
  for (const auto& [original, applied] : videos) {
    if (restored) {
      bool listed = false;
      for (const std::string& p : *restored) listed = listed || fs::paths_equal(p, original);
      if (!listed) continue;
    }
    const std::string folder = fs::parent_path(applied);
    if (auto made = make_parents(folder, created_dirs); !made) {
      return make_error(fmt::format("rollback failed to create destination dir {}: {}", folder,
                                    made.error().message()));
    }
    // Which file the video is: its status after the move, or, should that
    // not be readable, its status before it, when the move stayed on one
    // volume (which keeps the inode).
    auto before = journal::identify_video(original);
    if (auto moved = file_ops::rename_no_clobber_with_xdev_fallback(original, applied); !moved) {
      return make_error(fmt::format("rollback failed to rename {} -> {}: {}", original, applied,
                                    moved.error().message()));
    }
    if (moved_to == nullptr) continue;
    auto after = journal::identify_video(applied);
    if (!after) after = journal::identify_video(applied);
    if (!after && before) {
      // The move kept the inode only when it stayed on the source's volume.
      auto folder_st = fs::stat_path(folder);
      if (folder_st && static_cast<std::uint64_t>(folder_st->st_dev) == before->device) {
        before->path = applied;
        after = std::move(*before);
      }
    }
    if (after) {
      moved_to->push_back(std::move(*after));
    } else {
      // The record then names no identity for it, as records written before.
      LOG_WARN("the moved video {} cannot be examined: {}", text::lossy_utf8(applied),
               after.error().message());
    }
  }
  return {};
}

Status write_back_pre_undo_state(const PreUndoState& state, const std::string& journal_dir,
                                 std::vector<std::string> created_dirs,
                                 const std::vector<journal::VideoIdentity>& moved) {
  std::vector<std::string> put;
  RETURN_IF_ERROR(write_snapshots(state, snapshot_paths(state), &put, &created_dirs));
  const journal::UndoRecord& old = state.old_record;
  auto in = [](const std::vector<std::string>& list, const std::string& path) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& p) { return fs::paths_equal(p, path); });
  };
  journal::UndoRecord record;
  record.provider_id = "manual-edit-rename-rollback";
  record.provider_name = "Manual edit rename rollback";
  record.candidate_title = "Rollback to previous tagged state";
  record.video_renames = state.video_renames;
  // Which file each video is, now that it is forward again.
  record.video_identities = moved;
  for (const std::string& path : put) {
    const bool kept = !in(old.sidecars, path) && in(old.depends_on_sidecars, path);
    (kept ? record.depends_on_sidecars : record.sidecars).push_back(path);
    // What the program wrote there, as the old record knew it, while the
    // snapshot still held it; a file that was the user's (or of which the
    // old record knew nothing) stays theirs.
    const journal::SidecarIdentity* wrote = journal::find_sidecar_identity(old, path);
    const journal::SidecarIdentity put_back =
        journal::identify_sidecar_bytes(path, state.sidecars.at(path));
    const bool programs = wrote != nullptr && !journal::is_unmatchable(*wrote) &&
                          wrote->size == put_back.size && wrote->sha256 == put_back.sha256;
    record.sidecar_identities.push_back(programs ? put_back
                                                 : journal::unmatchable_identity(path));
  }
  record.created_dirs = std::move(created_dirs);
  record.sidecar_ref_schema_version = 1;
  if (auto stored = journal::record_apply(journal_dir, std::move(record)); !stored) {
    return make_error(fmt::format(
        "rollback restored files but failed to write undo record: {}. The restored state is not "
        "persistently undoable.",
        outer(stored.error())));
  }
  return {};
}

Status write_missing_snapshots(const PreUndoState& state) {
  return write_snapshots(state, snapshot_paths(state), nullptr, nullptr, true);
}

Status restore_pre_undo_state(const PreUndoState& state, const std::string& journal_dir) {
  std::vector<std::string> created_dirs;
  std::vector<journal::VideoIdentity> moved;
  RETURN_IF_ERROR(
      restore_videos_forward(state.video_renames, std::nullopt, &created_dirs, &moved));
  return write_back_pre_undo_state(state, journal_dir, std::move(created_dirs), moved);
}

Status rollback_after_failed_artwork_restore(const std::string& journal_dir,
                                             const PreUndoState& state,
                                             const std::optional<std::string>& id) {
  if (id) {
    auto loaded = journal::load_record(journal_dir, *id);
    if (loaded && *loaded) {
      auto undone = journal::undo_with_options(journal_dir, **loaded, {}, {});
      if (!undone) {
        return make_error(fmt::format("undo of new apply failed: {}", outer(undone.error())));
      }
      if (!undone->fully_undone) return make_error("undo of new apply did not complete fully");
    }
  }
  return restore_pre_undo_state(state, journal_dir);
}

Result<RenameReport> manual_edit_rename(commands::AppHandle& app, const RenameRequest& request) {
  json::Value start = json::Value::object();
  start["src_path_count"] = request.src_paths.size();
  start["undo_record_id"] = request.undo_record_id;
  start["provider_id"] = request.candidate.provider_id;
  start["candidate_title"] = request.candidate.title;
  audit_log::record(app, "manual_edit_rename.start", start);

  const std::optional<std::string> journal_dir = journal::resolve_journal_dir(app);
  if (!journal_dir) return make_error("undo journal directory unavailable");
  auto loaded = journal::load_record(*journal_dir, request.undo_record_id);
  if (!loaded) return make_error(outer(loaded.error()));
  if (!*loaded) return make_error(fmt::format("undo record not found: {}", request.undo_record_id));
  const journal::UndoRecord& record = **loaded;

  if (!request.src_paths.empty()) {
    std::set<std::string> given;
    std::set<std::string> applied;
    for (const std::string& p : request.src_paths) given.insert(text::lossy_utf8(p));
    for (const auto& [original, to] : record.video_renames) applied.insert(text::lossy_utf8(to));
    if (given != applied) {
      return make_error("manual edit rename blocked: supplied paths do not match the undo record");
    }
  }
  // A record that moved no video leaves nothing to re-apply to: refuse it
  // before its sidecars and record are undone.
  if (record.video_renames.empty()) return make_error("undo returned no restored videos");
  // Only the file the apply moved is re-tagged: another file the user put in
  // the video's place is refused before anything changes.
  if (auto videos = journal::check_recorded_videos(record); !videos)
    return make_error(videos.error().message());
  // A path a kept rewrite intent names waits for the next start.
  std::vector<std::string> named = record.sidecars;
  named.insert(named.end(), record.depends_on_sidecars.begin(), record.depends_on_sidecars.end());
  RETURN_IF_ERROR(replace::refuse_if_kept_rewrite(journal_dir, named));

  const Candidate candidate =
      refresh_candidate_for_rename(app, request.candidate, request.detected_query);

  auto state = preserve_pre_undo_state(app, request.src_paths, record);
  if (!state) {
    return make_error(fmt::format("manual edit rename failed to preserve pre-undo state: {}",
                                  outer(state.error())));
  }

  // Every sidecar's bytes and the user's artwork were kept above: the undo
  // deletes the sidecars the user changed too.
  auto undone =
      journal::undo_with_options(*journal_dir, record, {}, {}, journal::ChangedSidecars::Delete);
  if (!undone) {
    // The engine fails only once every video is back and every sidecar gone,
    // when the record itself cannot be deleted: the record stays, so the
    // files go back to where it says they are.
    std::vector<journal::VideoIdentity> moved;
    Status back = restore_videos_forward(state->video_renames, std::nullopt, nullptr, &moved);
    refresh_kept_record(*journal_dir, record, moved);
    if (back) back = write_snapshots(*state, snapshot_paths(*state), nullptr);
    if (!back) {
      return make_error(rollback_failed(app, *state,
                                        fmt::format("undo failed: {}. Rollback also failed: {}.",
                                                    outer(undone.error()), outer(back.error()))));
    }
    cleanup_preservation_handle(app, state->handle);
    return make_error(fmt::format("undo failed: {}", outer(undone.error())));
  }
  if (!undone->fully_undone) {
    std::vector<journal::VideoIdentity> moved;
    Status forward =
        restore_videos_forward(state->video_renames, undone->restored_videos, nullptr, &moved);
    refresh_kept_record(*journal_dir, record, moved);
    // The sidecars this undo deleted come back from the snapshot too.
    if (forward) forward = write_snapshots(*state, undone->deleted_sidecars, nullptr);
    if (!forward) {
      return make_error(
          rollback_failed(app, *state,
                          fmt::format("undo did not complete fully and rollback failed: {}.",
                                      outer(forward.error()))));
    }
    cleanup_preservation_handle(app, state->handle);
    return make_error("undo did not complete fully; original state was restored");
  }
  if (undone->restored_videos.empty()) {
    cleanup_preservation_handle(app, state->handle);
    return make_error("undo returned no restored videos");
  }

  std::vector<std::string> videos;
  for (const std::string& p : undone->restored_videos) videos.push_back(text::lossy_utf8(p));
  auto report = apply::apply_match_full(app, videos, std::nullopt, candidate,
                                        request.scanned_kind_id, request.profile_id, true);
  if (!report) {
    const std::string m = outer(report.error());
    json::Value details = json::Value::object();
    details["error"] = m;
    audit_log::record(app, "manual_edit_rename.reapply_failed", details);
    Status restored = restore_pre_undo_state(*state, *journal_dir);
    if (!restored) {
      return make_error(
          rollback_failed(app, *state,
                          fmt::format("re-apply failed: {}. Rollback also failed: {}.", m,
                                      outer(restored.error()))));
    }
    cleanup_preservation_handle(app, state->handle);
    return make_error(
        fmt::format("re-apply failed and was rolled back to the previous tagged state: {}", m));
  }

  RestoreRequest restore;
  restore.handle = state->handle;
  restore.report = *report;
  restore.restored_paths = report->renamed.empty() ? videos : report->renamed;
  restore.candidate = candidate;
  restore.profile_id = request.profile_id;
  restore.active_profile_id = request.profile_id;
  // A step after the re-apply failed: the new apply is undone and the
  // tagged state written back. The preservation folder goes only once that
  // succeeded; otherwise it is what the next start settles the item from.
  auto roll_back = [&](std::string_view step, std::string_view event,
                       const std::string& m) -> Result<RenameReport> {
    json::Value details = json::Value::object();
    details["error"] = m;
    audit_log::record(app, fmt::format("manual_edit_rename.{}", event), details);
    Status rolled = rollback_after_failed_artwork_restore(*journal_dir, *state, report->record_id);
    if (!rolled) {
      return make_error(rollback_failed(
          app, *state,
          fmt::format("{} failed: {}. Rollback also failed: {}.", step, m, outer(rolled.error()))));
    }
    cleanup_preservation_handle(app, state->handle);
    return make_error(
        fmt::format("{} failed and was rolled back to the previous tagged state: {}", step, m));
  };
  auto artwork = restore_manual_edit_artwork_inner(app, restore);
  if (!artwork) {
    return roll_back("artwork restore", "artwork_restore_failed", outer(artwork.error()));
  }
  const std::string folder = fs::parent_path(restore.restored_paths.front());
  // What the re-apply itself wrote (not the artwork the restore carried
  // over): a file the old record knew nothing of that it wrote again, byte
  // for byte, needs no copy.
  std::vector<journal::SidecarIdentity> reapplied;
  if (!state->unknown_own.empty() && report->record_id) {
    auto stored = journal::load_record(*journal_dir, *report->record_id);
    if (!stored || !*stored) {
      return roll_back("keeping the user's files", "keep_user_files_failed",
                       stored ? "the re-apply's record is gone" : outer(stored.error()));
    }
    for (const journal::SidecarIdentity& id : (*stored)->sidecar_identities) {
      const bool restored = std::any_of(
          artwork->images.begin(), artwork->images.end(),
          [&](const std::string& image) { return fs::paths_equal(image, id.path); });
      if (!restored || std::any_of(report->images.begin(), report->images.end(),
                                   [&](const std::string& i) { return fs::paths_equal(i, id.path); }))
        reapplied.push_back(id);
    }
  }
  std::vector<std::string> copies;
  auto kept = keep_users_files(app, *state, undone->deleted_sidecars, folder, reapplied, copies);
  auto drop_copies = [&] {
    for (const std::string& copy : copies) (void)fs::remove_file(copy);
  };
  if (!kept) {
    drop_copies();
    return roll_back("keeping the user's files", "keep_user_files_failed", outer(kept.error()));
  }
  // The re-tag has finished: its marker names the new record, so a start
  // after a crash from here on only removes the folder (the user's copies
  // stand beside the new layout already). A marker that cannot say so must
  // go now, or a later start would take the finished re-tag back, copies
  // and all; one that can do neither means the re-tag did not finish.
  if (report->record_id) {
    const std::string id = *report->record_id;
    auto marked = update_marker(app, state->handle,
                                [&](RetagMarker& marker) { marker.new_record_id = id; });
    if (!marked) {
      LOG_WARN("re-tag marker of {} not updated: {}", state->handle, marked.error().chain());
      if (auto gone = remove_preservation_folder(app, state->handle); !gone) {
        drop_copies();
        return roll_back("recording the re-tag's end", "mark_finished_failed",
                         outer(marked.error()));
      }
    }
  }
  if (auto access = app.try_state<local_image::LocalImageAccess>()) {
    for (const std::string& path : *kept) {
      if (classify_image_filename(fs::file_name(path))) access->add_exact_image(path);
    }
  }
  // Last: everything the user made is outside the folder by now. A marker
  // left behind names the finished re-tag, and the next start removes its
  // folder; the reply says so.
  if (auto removed = remove_preservation_folder(app, state->handle); !removed) {
    const std::string warning =
        fmt::format("{}; the next start removes it", outer(removed.error()));
    LOG_WARN("{}", warning);
    artwork->journal_warning =
        artwork->journal_warning ? *artwork->journal_warning + "; " + warning : warning;
  }
  json::Value success = json::Value::object();
  success["renamed"] = artwork->renamed;
  success["images"] = artwork->images;
  success["kept_user_files"] = *kept;
  success["record_id"] =
      artwork->record_id ? json::Value(*artwork->record_id) : json::Value(nullptr);
  audit_log::record(app, "manual_edit_rename.success", success);
  return RenameReport{std::move(*artwork), std::move(*kept)};
}

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

Reply rename_command(AppHandle& app, const Args& args) {
  RenameRequest r;
  auto fail = [](const Error& e) { return commands::error_reply(e); };
  auto src = args.required<std::vector<std::string>>("srcPaths");
  if (!src) return fail(src.error());
  r.src_paths = std::move(*src);
  auto candidate = args.required<Candidate>("candidate");
  if (!candidate) return fail(candidate.error());
  r.candidate = std::move(*candidate);
  auto id = args.required<std::string>("undoRecordId");
  if (!id) return fail(id.error());
  r.undo_record_id = std::move(*id);
  auto query = args.optional<DetectedQuery>("detectedQuery");
  if (!query) return fail(query.error());
  r.detected_query = std::move(*query);
  auto scanned = args.optional<std::string>("scannedKindId");
  if (!scanned) return fail(scanned.error());
  r.scanned_kind_id = std::move(*scanned);
  auto profile = args.optional<std::string>("profileId");
  if (!profile) return fail(profile.error());
  r.profile_id = std::move(*profile);
  auto done = manual_edit_rename(app, r);
  if (!done) return commands::error_reply(done.error());
  json::OrderedValue out = apply::to_json(done->applied);
  if (!done->kept_user_files.empty()) {
    json::OrderedValue kept = json::OrderedValue::array();
    for (const std::string& path : done->kept_user_files) kept.push_back(text::lossy_utf8(path));
    out["kept_user_files"] = std::move(kept);
  }
  return Reply::value(std::move(out));
}

}  // namespace

void register_rename_command(commands::Registry& registry) {
  manual_edit::add_file_changing_command(registry, "manual_edit_rename", &rename_command);
}

}  // namespace quillery::manual_edit_rename
