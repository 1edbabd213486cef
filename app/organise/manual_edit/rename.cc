#include "app/organise/manual_edit/rename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "app/library/local_images.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/apply/commands.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/audit.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/undo.h"
#include "app/organise/manual_edit/command_support.h"
#include "app/organise/manual_edit/preservation.h"
#include "app/organise/replace/chain.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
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

// Writes each path's snapshot back through a fresh stamped temporary renamed
// over the path (parents created); with `only_missing`, only where nothing
// is at the path.
Status write_snapshots(const PreUndoState& state, const std::vector<std::string>& paths,
                       std::vector<std::string>* written,
                       std::vector<std::string>* created_dirs = nullptr,
                       bool only_missing = false) {
  for (const std::string& path : paths) {
    auto found = state.sidecars.find(path);
    if (found == state.sidecars.end()) continue;
    if (only_missing) {
      auto st = fs::lstat_path(path);
      if (!st && !absent(st.error())) {
        return make_error(
            fmt::format("rollback failed to write {}: {}", path, st.error().message()));
      }
      if (st) {
        if (written) written->push_back(path);
        continue;
      }
    }
    RETURN_IF_ERROR(make_parents(fs::parent_path(path), created_dirs));
    if (auto w = replace::atomic_replace_file(path, found->second); !w) {
      return make_error(fmt::format("rollback failed to write {}: {}", path, w.error().message()));
    }
    if (written) written->push_back(path);
  }
  return {};
}

// The message of a rollback that failed. The preservation folder then
// stays: it holds the only copies of the sidecars the undo deleted and of
// the item's artwork, so the message names it.
std::string rollback_failed(const commands::AppHandle& app, const PreUndoState& state,
                            std::string what) {
  std::string text = std::move(what) + " The item may be in an inconsistent state.";
  if (auto dir = validated_handle_dir(app, state.handle)) {
    text += fmt::format(" Its earlier sidecars and artwork are kept in {}.", *dir);
  }
  return text;
}

// Every snapshotted path, in map order.
std::vector<std::string> snapshot_paths(const PreUndoState& state) {
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : state.sidecars) paths.push_back(path);
  return paths;
}

// The name `name` in `folder` when nothing is there, else "{stem}.user{ext}",
// then "{stem}.user-2{ext}" and on: the first that is free when the file is
// created (exclusively, so nothing that appears meanwhile is replaced).
Result<std::string> write_under_free_name(const std::string& folder, std::string_view name,
                                          std::string_view bytes) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  constexpr int kMaxTries = 100;
  for (int n = 0; n < kMaxTries; ++n) {
    const std::string candidate = n == 0   ? std::string(name)
                                  : n == 1 ? fmt::format("{}.user{}", stem, ext)
                                           : fmt::format("{}.user-{}{}", stem, n, ext);
    const std::string path = fs::join_path(folder, candidate);
    auto written = fs::write_new_file(path, bytes, 0666, fs::Durability::Durable);
    if (written) return path;
    if (written.error().kind() != fs::ErrorKind::Exists) {
      return make_error(written.error().message());
    }
  }
  return make_error(fmt::format("no free name for {} in {}", name, folder));
}

// Keeps each of the user's own sidecars (state.users_own) beside the new
// layout, written anew into `folder` under its own name when free. A copy
// the artwork restore made at one of the new layout's paths does not count:
// the new record lists that path, so undoing the new apply would delete the
// user's bytes with it. The paths, in order; the copies written are
// appended to `copies` as they are made.
Result<std::vector<std::string>> keep_users_files(const PreUndoState& state,
                                                  const std::string& folder,
                                                  std::vector<std::string>& copies) {
  std::vector<std::string> kept;
  for (const std::string& path : state.users_own) {
    const std::string& bytes = state.sidecars.at(path);
    ASSIGN_OR_RETURN(std::string copy, write_under_free_name(folder, fs::file_name(path), bytes));
    copies.push_back(copy);
    kept.push_back(std::move(copy));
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
  return marker;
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

Result<PreUndoState> preserve_pre_undo_state(const commands::AppHandle& app,
                                             const std::vector<std::string>& src_paths,
                                             const journal::UndoRecord& record) {
  PreUndoState state;
  state.handle = new_preservation_handle();
  ASSIGN_OR_RETURN(std::string dir, create_preservation_dir(app, state.handle));
  if (auto kept = preserve_artwork_to_dir(app, src_paths, record.id, dir); !kept) {
    return make_error(outer(kept.error()));
  }
  state.video_renames = record.video_renames;
  for (const std::string& path : record.sidecars) {
    auto bytes = fs::read_file(path, kMaxSnapshotBytes);
    if (bytes) {
      // The identity's path may be spelled otherwise: its size and digest
      // are what tell the apply's bytes from the user's.
      const journal::SidecarIdentity* wrote = journal::find_sidecar_identity(record, path);
      const journal::SidecarIdentity now = journal::identify_sidecar_bytes(path, *bytes);
      if (wrote != nullptr && (now.size != wrote->size || now.sha256 != wrote->sha256)) {
        state.users_own.push_back(path);
      }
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
  content.owner_start = journal::own_process_start();
  content.snapshotted = snapshot_paths(state);
  ASSIGN_OR_RETURN(std::string marker, retag_marker_text(content));
  fs::AtomicWriteOptions options;
  options.replace_stale_temp = true;
  if (auto w = fs::write_file_atomic(fs::join_path(dir, kRetagMarkerName), marker, options); !w) {
    return make_error(w.error().message());
  }
  return state;
}

Status restore_videos_forward(const std::vector<std::pair<std::string, std::string>>& videos,
                              const std::optional<std::vector<std::string>>& restored,
                              std::vector<std::string>* created_dirs) {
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
    if (auto moved = file_ops::rename_no_clobber_with_xdev_fallback(original, applied); !moved) {
      return make_error(fmt::format("rollback failed to rename {} -> {}: {}", original, applied,
                                    moved.error().message()));
    }
  }
  return {};
}

Status write_back_pre_undo_state(const PreUndoState& state, const std::string& journal_dir,
                                 std::vector<std::string> created_dirs) {
  std::vector<std::string> written;
  RETURN_IF_ERROR(write_snapshots(state, snapshot_paths(state), &written, &created_dirs));
  journal::UndoRecord record;
  record.provider_id = "manual-edit-rename-rollback";
  record.provider_name = "Manual edit rename rollback";
  record.candidate_title = "Rollback to previous tagged state";
  record.video_renames = state.video_renames;
  record.sidecars = std::move(written);
  record.created_dirs = std::move(created_dirs);
  record.sidecar_ref_schema_version = 1;
  journal::identify_written_sidecars(record, state.sidecars);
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
  RETURN_IF_ERROR(restore_videos_forward(state.video_renames, std::nullopt, &created_dirs));
  return write_back_pre_undo_state(state, journal_dir, std::move(created_dirs));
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
    Status back = restore_videos_forward(state->video_renames, std::nullopt);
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
    Status forward = restore_videos_forward(state->video_renames, undone->restored_videos);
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
  std::vector<std::string> copies;
  auto kept = keep_users_files(*state, folder, copies);
  if (!kept) {
    for (const std::string& copy : copies) (void)fs::remove_file(copy);
    return roll_back("keeping the user's files", "keep_user_files_failed", outer(kept.error()));
  }
  if (auto access = app.try_state<local_image::LocalImageAccess>()) {
    for (const std::string& path : *kept) {
      if (classify_image_filename(fs::file_name(path))) access->add_exact_image(path);
    }
  }
  // Last: everything the user made is outside the folder by now.
  cleanup_preservation_handle(app, state->handle);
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
