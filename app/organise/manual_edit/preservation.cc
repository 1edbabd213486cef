#include "app/organise/manual_edit/preservation.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/organise/journal/audit.h"
#include "app/organise/journal/record.h"
#include "app/library/local_images.h"
#include "app/library/names.h"
#include "app/organise/manual_edit/command_support.h"
#include "app/organise/profiles/commands.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/plan.h"
#include "app/organise/replace/targets.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::manual_edit_rename {

namespace {

constexpr std::string_view kRootName = "manual_edit_preserver";
constexpr std::size_t kMaxHandleBytes = 128;
constexpr std::size_t kMaxImageBytes = std::size_t{64} * 1024 * 1024;
constexpr std::int64_t kStaleSeconds = 86400;

// The process a handle names ("{pid}-{nanoseconds}"); none for another name.
std::optional<pid_t> handle_owner(std::string_view handle) {
  const auto dash = handle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  const std::string_view nanos = handle.substr(dash + 1);
  if (nanos.empty() || nanos.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t pid = 0;
  for (char c : handle.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

using text::ascii_lower;

// realpath(3); none for a path holding a NUL byte, which the C library
// would cut short and resolve as another, shorter path.
std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool is_regular_following_links(const std::string& path) {
  auto st = fs::stat_path(path);
  return st && S_ISREG(st->st_mode);
}

bool absent(const fs::FsError& error) {
  return error.os_errno() == ENOENT || error.os_errno() == ENOTDIR;
}

// What lstat says is at a path: nothing, a link, something else; a status
// that cannot be read is a failure, never "not a link".
enum class Entry { None, Link, Other };
Result<Entry> entry_at(const std::string& path) {
  auto st = fs::lstat_path(path);
  if (!st) {
    if (absent(st.error())) return Entry::None;
    return make_error(st.error().message());
  }
  return S_ISLNK(st->st_mode) ? Entry::Link : Entry::Other;
}

// Syntax of a handle: 1 to 128 bytes, no separator, no "..", not ".".
bool handle_syntax_ok(std::string_view handle) {
  return !handle.empty() && handle.size() <= kMaxHandleBytes && handle != "." &&
         handle.find_first_of("/\\") == std::string_view::npos &&
         handle.find("..") == std::string_view::npos;
}

std::string_view preserved_name(Family family) {
  return family == Family::Poster ? "poster.jpg" : "fanart.jpg";
}

std::optional<std::string> read_image(const std::string& path) {
  if (!is_regular_following_links(path)) return std::nullopt;
  auto bytes = fs::read_file(path, kMaxImageBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Whether the image beside (or one folder above) the video is one of the
// names its family accepts there.
bool accepted_for_video(const std::string& video, const std::string& image, Family family) {
  const std::string video_dir = fs::parent_path(video);
  const std::string image_dir = fs::parent_path(image);
  auto stem = library::file_stem_of(video);
  if (video_dir.empty() || image_dir.empty() || !stem || !text::is_valid_utf8(*stem)) {
    return false;
  }
  const std::string name = ascii_lower(fs::file_name(image));
  const std::string lower_stem = ascii_lower(*stem);
  static constexpr std::string_view kExts[] = {"jpg", "png", "webp"};
  auto one_of = [&](std::initializer_list<std::string_view> bases) {
    for (std::string_view base : bases) {
      for (std::string_view ext : kExts) {
        if (name == fmt::format("{}.{}", base, ext)) return true;
      }
    }
    return false;
  };
  const std::string own = lower_stem + (family == Family::Poster ? "-poster" : "-fanart");
  if (fs::paths_equal(image_dir, video_dir)) {
    if (one_of({own})) return true;
    if (!is_single_video_directory(video)) return false;
    return family == Family::Poster ? one_of({"poster", "folder"}) : one_of({"fanart"});
  }
  if (fs::paths_equal(image_dir, fs::parent_path(video_dir))) {
    return family == Family::Poster ? one_of({"poster", "folder"}) : one_of({"fanart"});
  }
  return false;
}

// Removes a preservation folder, its re-tag marker first: a removal cut
// short half-way (an error, or the process ending) never leaves a marker
// beside a part of its snapshots, which the next start would act on. A
// marker that cannot be removed keeps the whole folder, and is the error;
// what fails after it is not (a folder without a marker is swept later).
Status remove_marked_dir(const std::string& dir) {
  const std::string marker = fs::join_path(dir, kRetagMarkerName);
  if (auto removed = fs::remove_file(marker); !removed && !absent(removed.error())) {
    return make_error(fmt::format("the re-tag folder {} could not be removed: {}", dir,
                                  removed.error().message()));
  }
  (void)fs::remove_tree(dir);
  return {};
}

void remove_dir_quietly(const std::string& dir) { (void)remove_marked_dir(dir); }

std::string json_text(const std::string& path) { return text::lossy_utf8(path); }

const plugin_api::provider::MetadataProvider* find_provider(
    const std::shared_ptr<const providers::ProviderRegistry>& registry, std::string_view id) {
  if (!registry) return nullptr;
  for (const auto& p : registry->providers()) {
    if (p && p->id() == id) return p.get();
  }
  return nullptr;
}

enum class Variant { Strict, Lenient };

bool record_lists_all(const std::string& journal_dir, const std::string& id,
                      const std::vector<std::string>& paths) {
  auto record = journal::load_record(journal_dir, id);
  if (!record || !*record) return false;
  for (const std::string& path : paths) {
    bool listed = false;
    for (const std::string& s : (*record)->sidecars) listed = listed || fs::paths_equal(s, path);
    if (!listed) return false;
  }
  return true;
}

bool has_image_extension(std::string_view path) {
  auto ext = library::extension_of(path);
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

Result<apply::AppliedReport> restore(commands::AppHandle& app, const RestoreRequest& request,
                                     Variant variant) {
  const std::optional<std::string> dir = validated_handle_dir(app, request.handle);
  if (!dir) return make_error("invalid preservation handle");
  if (!fs::stat_path(*dir)) return make_error("preservation handle not found");
  apply::AppliedReport report = request.report;
  // The page's restore ends with its folder, whatever the outcome. The
  // re-tag's folder holds its marker and the item's earlier sidecars: only
  // the re-tag removes it, once its own rollback or success is settled.
  auto drop_folder = [&] {
    if (variant == Variant::Lenient) remove_dir_quietly(*dir);
  };
  if (!report.record_id) {
    drop_folder();
    if (variant == Variant::Strict) {
      return make_error("artwork restore requires a re-apply undo record; none was produced");
    }
    return report;
  }
  const auto* provider =
      find_provider(providers::shared_registry(app), request.candidate.provider_id);
  if (provider == nullptr) {
    return make_error(fmt::format("unknown provider: {}", request.candidate.provider_id));
  }
  auto as_view = [](const std::optional<std::string>& id) {
    return id ? std::optional<std::string_view>(*id) : std::nullopt;
  };
  ASSIGN_OR_RETURN(Profile profile,
                   profiles::resolved_output_profile(app, as_view(request.profile_id)));
  if (request.active_profile_id) {
    ASSIGN_OR_RETURN(profile,
                     profiles::resolved_output_profile(app, as_view(request.active_profile_id)));
  }
  const std::optional<std::string> journal_dir = journal::resolve_journal_dir(app);
  ASSIGN_OR_RETURN(std::vector<ArtworkTarget> targets,
                   compute_sidecar_targets(request.restored_paths, request.candidate, *provider,
                                           profile, journal_dir));
  if (request.candidate.media_kind.is_custom() && !report.renamed.empty()) {
    for (ArtworkTarget& extra : flat_fallback_targets(report.renamed.front())) {
      bool present = false;
      for (const ArtworkTarget& t : targets) {
        present = present || (t.family == extra.family && fs::paths_equal(t.path, extra.path));
      }
      if (!present) targets.push_back(std::move(extra));
    }
  }

  // The page's report names images of its own: only those beside a restored
  // video are passed on, and none is opened to the page from here.
  std::vector<std::string> kept;
  for (const std::string& image : report.images) {
    if (variant == Variant::Strict) {
      kept.push_back(image);
      continue;
    }
    bool beside = false;
    for (const std::string& video : request.restored_paths) {
      beside = beside || fs::paths_equal(fs::parent_path(image), fs::parent_path(video));
    }
    if (beside && has_image_extension(image) && is_regular_following_links(image)) {
      kept.push_back(image);
    }
  }
  std::set<std::string> known;
  for (const std::string& image : kept) known.insert(json_text(image));
  std::vector<std::string> written;
  std::vector<journal::SidecarIdentity> written_identities;  // of `written`
  std::vector<std::string> found;  // written or already at a target
  auto access = app.try_state<local_image::LocalImageAccess>();
  auto delete_written = [&] {
    for (const std::string& path : written) (void)fs::remove_file(path);
  };
  for (const ArtworkTarget& target : targets) {
    const std::string text = json_text(target.path);
    if (known.contains(text)) continue;
    // A preserved image that is there but cannot be read is a failure, not
    // an absent image: the re-tag would otherwise lose it silently.
    auto read = fs::read_file(fs::join_path(*dir, preserved_name(target.family)), kMaxImageBytes);
    if (!read && read.error().kind() == fs::ErrorKind::NotFound) continue;
    Result<bool> outcome = read ? write_if_missing(target.path, *read)
                                : Result<bool>(make_error(read.error().message()));
    if (!outcome) {
      json::Value details = json::Value::object();
      details["target"] = text;
      details["error"] = outcome.error().message();
      audit_log::record(app, "restore_manual_edit_artwork.write_failed", details);
      if (variant == Variant::Lenient) continue;
      // No stray image outlives the re-tag's rollback.
      delete_written();
      return make_error(fmt::format("failed to restore preserved artwork to {}: {}", target.path,
                                    outcome.error().message()));
    }
    if (*outcome) {
      written.push_back(target.path);
      written_identities.push_back(journal::identify_sidecar_bytes(target.path, *read));
    }
    known.insert(text);
    found.push_back(target.path);
    if (access) access->add_exact_image(target.path);
  }
  if (!written.empty()) {
    if (!journal_dir) {
      delete_written();
      drop_folder();
      return make_error("undo journal unavailable; fallback artwork was rolled back");
    }
    Status appended = journal::append_sidecars_to_record(*journal_dir, *report.record_id,
                                                           written_identities);
    if (!appended && record_lists_all(*journal_dir, *report.record_id, written)) {
      // The new record reached the disk before a later step (the folder
      // flush) failed: the files are recorded, so they stay.
      appended = {};
    }
    if (!appended) {
      delete_written();
      drop_folder();
      return make_error(fmt::format(
          "failed to record fallback sidecars in undo journal: {}. The fallback files were "
          "rolled back.",
          appended.error().message()));
    }
  }
  drop_folder();
  if (variant == Variant::Lenient || known.size() > report.images.size()) {
    report.images.assign(known.begin(), known.end());
  }
  if (access) {
    const std::vector<std::string>& allow = variant == Variant::Strict ? report.images : found;
    for (const std::string& image : allow) access->add_exact_image(image);
  }
  return report;
}

}  // namespace

std::optional<std::string> preservation_root(const commands::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  return fs::join_path(data->string(), kRootName);
}

std::string new_preservation_handle() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
}

std::optional<std::string> validated_handle_dir(const commands::AppHandle& app,
                                                std::string_view handle) {
  if (!handle_syntax_ok(handle)) return std::nullopt;
  const std::optional<std::string> root = preservation_root(app);
  if (!root) return std::nullopt;
  const std::string dir = fs::join_path(*root, handle);
  const auto real_root = real_path(*root);
  const auto real_dir = real_path(dir);
  if (!real_root || !real_dir) return std::nullopt;
  // Strictly below the root: the root itself is no preservation folder.
  if (!fs::is_within(*real_root, *real_dir) || fs::paths_equal(*real_root, *real_dir)) {
    return std::nullopt;
  }
  return dir;
}

Result<std::string> create_preservation_dir(const commands::AppHandle& app,
                                            std::string_view handle) {
  const std::optional<std::string> root = preservation_root(app);
  if (!root) return make_error("app data dir unavailable");
  if (!handle_syntax_ok(handle)) return make_error("invalid preservation handle");
  const std::string dir = fs::join_path(*root, handle);
  if (auto made = fs::create_directories(dir, 0777); !made) {
    return make_error(made.error().message());
  }
  std::optional<std::string> valid = validated_handle_dir(app, handle);
  if (!valid) {
    remove_dir_quietly(dir);
    return make_error("invalid preservation handle");
  }
  return *valid;
}

std::optional<Family> classify_image_filename(std::string_view name) {
  if (!text::is_valid_utf8(name)) return std::nullopt;
  const std::string lower = ascii_lower(name);
  if (lower.find("poster") != std::string::npos) return Family::Poster;
  if (lower == "folder.jpg" || lower == "folder.png" || lower == "folder.webp") {
    return Family::Poster;
  }
  if (lower.find("fanart") != std::string::npos) return Family::Fanart;
  return std::nullopt;
}

bool is_single_video_directory(std::string_view video) {
  const std::string dir = fs::parent_path(video);
  if (dir.empty()) return false;
  auto listing = fs::open_directory(dir);
  if (!listing) return false;
  static const std::set<std::string> kVideoExts = {"mp4", "mkv", "avi", "wmv",
                                                   "mov", "m4v", "flv", "ts"};
  int videos = 0;
  while (true) {
    auto entry = listing->next();
    // A listing that fails (EIO, ESTALE) fails again when retried: the
    // folder counts as one that cannot be listed.
    if (!entry) return false;
    if (!*entry) break;
    const std::string path = fs::join_path(dir, **entry);
    auto ext = library::extension_of(path);
    if (ext && kVideoExts.contains(ascii_lower(*ext)) && is_regular_following_links(path)) {
      ++videos;
    }
  }
  return videos == 1;
}

Status preserve_artwork_to_dir(const commands::AppHandle& app,
                               const std::vector<std::string>& src_paths,
                               const std::optional<std::string>& undo_record_id,
                               const std::string& dir) {
  std::optional<std::string> images[2];
  auto slot = [&](Family f) -> std::optional<std::string>& {
    return images[f == Family::Poster ? 0 : 1];
  };
  for (const std::string& video : src_paths) {
    for (const auto& found : local_image::find_adjacent_image_sidecars_impl(video)) {
      auto family = classify_image_filename(fs::file_name(found.path));
      if (!family || slot(*family)) continue;
      if (!accepted_for_video(video, found.path, *family)) continue;
      if (auto bytes = read_image(found.path)) slot(*family) = std::move(bytes);
    }
  }
  if (undo_record_id) {
    if (auto journal_dir = journal::resolve_journal_dir(app)) {
      auto record = journal::load_record(*journal_dir, *undo_record_id);
      if (record && *record) {
        for (const std::string& sidecar : (*record)->sidecars) {
          auto family = classify_image_filename(fs::file_name(sidecar));
          if (!family || slot(*family)) continue;
          if (auto bytes = read_image(sidecar)) slot(*family) = std::move(bytes);
        }
      }
    }
  }
  for (Family f : {Family::Poster, Family::Fanart}) {
    if (!slot(f)) continue;
    auto written = fs::write_file_atomic(fs::join_path(dir, preserved_name(f)), *slot(f));
    if (!written) return make_error(written.error().message());
  }
  return {};
}

std::optional<std::string> read_preserved(const std::string& dir, Family family) {
  auto bytes = fs::read_file(fs::join_path(dir, preserved_name(family)), kMaxImageBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<bool> write_if_missing(const std::string& path, std::string_view bytes) {
  ASSIGN_OR_RETURN(Entry own, entry_at(path));
  if (own == Entry::Link) {
    return make_error(fmt::format("refusing to write through symlink: {}", path));
  }
  if (own == Entry::Other) return false;
  const std::string parent = fs::parent_path(path);
  if (!parent.empty() && parent != ".") {
    ASSIGN_OR_RETURN(Entry above, entry_at(parent));
    if (above == Entry::Link) {
      return make_error(fmt::format("refusing to write through symlink parent: {}", parent));
    }
    if (auto made = fs::create_directories(parent, 0777); !made) {
      return make_error(made.error().message());
    }
  }
  // Exclusive and without following a link: something that appeared since
  // the checks is left alone.
  auto created = fs::write_new_file(path, bytes);
  if (!created) {
    if (created.error().kind() != fs::ErrorKind::Exists) {
      return make_error(created.error().message());
    }
    // Only a regular file that appeared meanwhile means "already there"; a
    // link refuses as above, and anything else is the refusal it is.
    auto st = fs::lstat_path(path);
    if (st && S_ISREG(st->st_mode)) return false;
    if (st && S_ISLNK(st->st_mode)) {
      return make_error(fmt::format("refusing to write through symlink: {}", path));
    }
    return make_error(created.error().message());
  }
  return true;
}

Result<std::vector<ArtworkTarget>> compute_sidecar_targets(
    const std::vector<std::string>& videos, const Candidate& candidate,
    const plugin_api::provider::MetadataProvider& provider, const Profile& profile,
    const std::optional<std::string>& journal_dir) {
  const replace::ReplacePlan plan = replace::build_replace_plan_with_policy_profile_and_journal(
      videos, candidate, provider, replace::SelectionPolicy{}, profile, journal_dir);
  if (plan.gate != replace::ReplaceGate::Allowed) {
    return make_error(fmt::format("replace plan blocked: {}", plan.gate_reason.value_or("")));
  }
  std::vector<ArtworkTarget> out;
  for (const std::string& path : plan.effective_targets) {
    if (auto family = classify_image_filename(fs::file_name(path))) out.push_back({*family, path});
  }
  // The plan names artwork only where the candidate can download it, but a
  // candidate without image URLs (a re-tag whose local refs were dropped) is
  // the one whose preserved images matter most: the layout's poster and
  // fanart paths are targets whatever the candidate offers.
  if (candidate.cover_url.empty() && !videos.empty()) {
    Candidate layout = candidate;
    layout.cover_url = "layout:";
    auto derived = replace::derive_targets(videos.front(), layout, profile);
    for (const replace::ReplaceTarget& t :
         derived ? *derived : std::vector<replace::ReplaceTarget>{}) {
      if (t.kind == replace::ReplaceTargetKind::Nfo) continue;
      const Family family =
          t.kind == replace::ReplaceTargetKind::Poster ? Family::Poster : Family::Fanart;
      const bool listed = std::any_of(out.begin(), out.end(), [&](const ArtworkTarget& known) {
        return known.family == family && fs::paths_equal(known.path, t.path);
      });
      if (!listed) out.push_back({family, t.path});
    }
  }
  return out;
}

std::vector<ArtworkTarget> flat_fallback_targets(std::string_view video) {
  const std::string dir = fs::parent_path(video);
  if (dir.empty()) return {};
  std::string stem = library::file_stem_of(video).value_or("");
  if (!text::is_valid_utf8(stem)) stem.clear();
  return {{Family::Poster, fs::join_path(dir, stem + "-poster.jpg")},
          {Family::Fanart, fs::join_path(dir, stem + "-fanart.jpg")}};
}

Result<apply::AppliedReport> restore_manual_edit_artwork_inner(commands::AppHandle& app,
                                                               const RestoreRequest& request) {
  return restore(app, request, Variant::Strict);
}

Result<apply::AppliedReport> restore_manual_edit_artwork(commands::AppHandle& app,
                                                         const RestoreRequest& request) {
  return restore(app, request, Variant::Lenient);
}

Result<std::string> preserve_manual_edit_artwork(const commands::AppHandle& app,
                                                 const std::vector<std::string>& src_paths,
                                                 const std::optional<std::string>& undo_record_id) {
  const std::string handle = new_preservation_handle();
  ASSIGN_OR_RETURN(std::string dir, create_preservation_dir(app, handle));
  RETURN_IF_ERROR(preserve_artwork_to_dir(app, src_paths, undo_record_id, dir));
  return handle;
}

void cleanup_preservation_handle(const commands::AppHandle& app, std::string_view handle) {
  (void)remove_preservation_folder(app, handle);
}

Status remove_preservation_folder(const commands::AppHandle& app, std::string_view handle) {
  if (auto dir = validated_handle_dir(app, handle)) return remove_marked_dir(*dir);
  return {};
}

void sweep_stale_preservation_folders(const commands::AppHandle& app) {
  const std::optional<std::string> root = preservation_root(app);
  if (!root) return;
  auto listing = fs::open_directory(*root);
  if (!listing) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(now).count() - kStaleSeconds;
  while (true) {
    auto entry = listing->next();
    if (!entry) return;
    if (!*entry) break;
    const std::string path = fs::join_path(*root, **entry);
    auto st = fs::stat_path(path);
    if (st && !S_ISDIR(st->st_mode)) continue;
    if (!st) {
      // A dangling link or an entry that cannot be read: only folders go.
      auto own = fs::lstat_path(path);
      if (!own || !S_ISLNK(own->st_mode)) continue;
      (void)fs::remove_tree(path);
      continue;
    }
    // A re-tag that could not be settled keeps its folder: it holds the
    // only copies of the item's earlier sidecars and artwork.
    auto marker = fs::lstat_path(fs::join_path(path, kRetagMarkerName));
    if (marker || !absent(marker.error())) continue;
    // Without a marker a folder holds copies only (a re-tag writes its
    // marker before its first change, and removes it before the folder):
    // once the process its handle names is gone, nothing will read them,
    // so a re-tag killed while it filled the folder leaves nothing behind.
    // A pid given to another process since leaves the folder to the age.
    const std::optional<pid_t> owner = handle_owner(**entry);
    if ((owner && !process::alive(*owner)) || st->st_mtim.tv_sec < cutoff)
      (void)fs::remove_tree(path);
  }
}

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

Reply preserve_command(AppHandle& app, const Args& args) {
  auto src_paths = args.required<std::vector<std::string>>("srcPaths");
  if (!src_paths) return commands::error_reply(src_paths.error());
  auto record_id = args.optional<std::string>("undoRecordId");
  if (!record_id) return commands::error_reply(record_id.error());
  auto handle = preserve_manual_edit_artwork(app, *src_paths, *record_id);
  if (!handle) return commands::error_reply(handle.error());
  json::OrderedValue out = json::OrderedValue::object();
  out["handle"] = *handle;
  return Reply::value(std::move(out));
}

Reply restore_command(AppHandle& app, const Args& args) {
  RestoreRequest r;
  auto fail = [](const Error& e) { return commands::error_reply(e); };
  auto handle = args.required<std::string>("handle");
  if (!handle) return fail(handle.error());
  r.handle = std::move(*handle);
  auto report = args.required<apply::AppliedReport>("applyReport");
  if (!report) return fail(report.error());
  r.report = std::move(*report);
  auto paths = args.required<std::vector<std::string>>("restoredPaths");
  if (!paths) return fail(paths.error());
  r.restored_paths = std::move(*paths);
  auto candidate = args.required<Candidate>("candidate");
  if (!candidate) return fail(candidate.error());
  r.candidate = std::move(*candidate);
  auto profile = args.optional<std::string>("profileId");
  if (!profile) return fail(profile.error());
  r.profile_id = *profile;
  auto active = args.optional<std::string>("activeProfileId");
  if (!active) return fail(active.error());
  r.active_profile_id = *active;
  return manual_edit::applied_reply(restore_manual_edit_artwork(app, r));
}

}  // namespace

void register_preservation_commands(commands::Registry& registry) {
  manual_edit::add_file_changing_command(registry, "preserve_manual_edit_artwork",
                                         &preserve_command);
  manual_edit::add_file_changing_command(registry, "restore_manual_edit_artwork",
                                         &restore_command);
}

}  // namespace quillery::manual_edit_rename
