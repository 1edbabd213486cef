/*
 * Turns a plugin's layout intent into an apply plan, reading the file system but never writing to
 * it. Both public resolvers run `resolve_plan`, which checks the intent, fixes the canonical root,
 * walks the layout folder, builds moves and sidecars, and then looks for files already in the way.
 * Broken rules come back as a `ResolveError` and stop the work, while a taken destination or an
 * empty title is only recorded in the plan's `conflicts`. Paths are compared by their lower-case
 * key, but the plan keeps the spelling they were built with. The helpers pass the layout folder
 * and the lists along as values and share no state.
 */
#include "app/organise/apply/plugin_resolve.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/organise/apply/layout_validation.h"
#include "base/fs/fs.h"
#include "base/text/case.h"
#include "base/text/text.h"

namespace quillery::apply::plugin_resolve {

namespace {

using apply::ApplyPlan;
using apply::SidecarKind;
using apply::SidecarPlan;
using apply::WritePolicy;
using plugin_api::Candidate;
using plugin_api::protocol::FileMoveIntent;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::SidecarIntent;

tl::unexpected<ResolveError> fail(std::string message) {
  return tl::unexpected(ResolveError{std::move(message)});
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Looks at the first two bytes only: `C:Movie` and `d:x.nfo` match, as does anything starting with
// two backslashes, while a lone `C` is too short to be a prefix.
bool looks_like_drive_prefix(std::string_view s) {
  if (s.size() < 2) return false;
  const bool letter = (s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z');
  return (letter && s[1] == ':') || (s[0] == '\\' && s[1] == '\\');
}

// The message says "subdir component" whatever the text is: callers also pass base names, sidecar
// names and parts of move destinations.
ResolveResult<void> refuse_drive_prefix(std::string_view s) {
  if (looks_like_drive_prefix(s)) {
    return fail(fmt::format("subdir component `{}` looks like a Windows drive / UNC prefix", s));
  }
  return {};
}

// Gives the one spelling of the root that the other paths are built on. Because links in the root
// are resolved here, `walk_layout_folder` needs to examine only the components below it.
ResolveResult<std::string> canonical_root_of(const std::string& root) {
  // The C library would cut a path at a NUL byte and resolve its prefix,
  // and a relative path would resolve against the process's working folder.
  if (root.find('\0') != std::string::npos) return fail("media-folder root contains a NUL byte");
  // The empty test must come first, since `front()` on an empty string is undefined.
  if (root.empty() || root.front() != '/') {
    return fail(
        fmt::format("media-folder root `{}` must be an absolute path", text::lossy_utf8(root)));
  }
  // With an error code the call reports failure instead of throwing. The folder has to exist: a
  // missing root ends here as an error and is not planned for creation.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) {
    return fail(
        fmt::format("media-folder root `{}` could not be canonicalized: {}", root, ec.message()));
  }
  return text::lossy_utf8(canonical.string());
}

std::string join_all(std::string folder, const std::vector<std::string>& components) {
  for (const auto& c : components) folder = fs::join_path(folder, c);
  return folder;
}

// The layout folder below the canonical root, refusing a component that is
// an existing symbolic link and any escape from the root.
ResolveResult<std::string> walk_layout_folder(const std::string& canonical_root,
                                              const std::vector<std::string>& subdir) {
  std::string folder = canonical_root;
  for (const auto& component : subdir) {
    // Grows the path one component at a time, so a link in the middle is seen as well as one at
    // the end.
    folder = fs::join_path(folder, component);
    auto st = fs::lstat_path(folder);
    // An absent folder is fine, as it will be listed in `dirs_to_create`. Other lstat errors
    // refuse the intent, because the component might be a link that could not be seen.
    if (!st && !st.error().means_absent()) {
      return fail(fmt::format("subdir component `{}` cannot be examined: {}", component,
                              st.error().message()));
    }
    // lstat describes the link itself and not its target, so a link is refused even when it points
    // back inside the root.
    if (st && S_ISLNK(st->st_mode)) {
      return fail(fmt::format(
          "subdir component `{}` resolves through a symlink — refusing (v1 host policy)",
          component));
    }
    if (fs::has_dot_dot(folder)) {
      return fail(fmt::format("resolved path escapes the media-folder root: {}", folder));
    }
  }
  // With an empty subdir the folder is the root itself, which must count as within the root for
  // files to be placed directly in it.
  if (!fs::is_within(canonical_root, folder)) {
    return fail(fmt::format("resolved path escapes the media-folder root: {}", folder));
  }
  return folder;
}

// Kinds that `resolve_plan` drops when the candidate has no cover URL. A kind added to the enum
// falls into the default and is kept without a cover until it is listed here.
bool is_image_kind(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::Poster:
    case SidecarKind::Fanart:
    case SidecarKind::ShowPoster:
    case SidecarKind::ShowFanart:
    case SidecarKind::SeasonPoster:
    case SidecarKind::SeasonFanart:
      return true;
    default:
      return false;
  }
}

// Decides what an existing file means. For the four `CreateNew` kinds it is a conflict; for the
// rest, such as `tvshow.nfo` or a season poster, the existing file stays and the sidecar leaves
// the plan. A new enum value silently gets `SkipIfExists`.
WritePolicy policy_for(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::MovieNfo:
    case SidecarKind::TvEpisodeNfo:
    case SidecarKind::Poster:
    case SidecarKind::Fanart:
      return WritePolicy::CreateNew;
    default:
      return WritePolicy::SkipIfExists;
  }
}

// Expects the extension without its dot and already in lower case; `SRT` or `.srt` would not be
// found.
bool is_local_sidecar_extension(std::string_view key) {
  static constexpr std::string_view kExts[] = {"srt", "ass", "ssa",  "vtt",
                                               "jpg", "png", "jpeg", "webp"};
  return std::find(std::begin(kExts), std::end(kExts), key) != std::end(kExts);
}

// A subtitle or image beside one of the sources, with exactly its stem.
bool is_same_stem_local_sidecar(const std::string& src, const std::vector<std::string>& sources) {
  // A companion file the plugin names must really be there; otherwise the caller reports it as a
  // foreign source.
  if (!path_entry_exists(src)) return false;
  const std::filesystem::path p(src);
  if (!p.has_parent_path()) return false;
  // Only the last extension is cut off: `Movie.srt` has the stem `Movie` and fits `Movie.mkv`, but
  // `Movie.en.srt` has the stem `Movie.en` and does not.
  const std::string stem = p.stem().string();
  std::string ext = p.extension().string();
  // A size of 1 is a bare dot, as in `Movie.`, and leaves no extension to look up.
  if (ext.size() <= 1 || !text::is_valid_utf8(stem) || !text::is_valid_utf8(ext)) return false;
  if (!is_local_sidecar_extension(normalize_path_key(ext.substr(1)))) return false;
  const std::string parent = p.parent_path().string();
  // The stem must match in case too, unlike the extension, which was lowered above. The folder
  // must be that same source's folder, so a matching name elsewhere is not enough.
  return std::any_of(sources.begin(), sources.end(), [&](const std::string& source) {
    const std::filesystem::path s(source);
    return fs::paths_equal(s.parent_path().string(), parent) && s.stem().string() == stem;
  });
}

std::string foreign_source(std::string_view what) {
  return fmt::format(
      "file move source is not part of this queue item or a same-stem local sidecar: {}", what);
}

// Adds each folder from just below the root down to `folder`. For the root `/m/lib` and the folder
// `/m/lib/A/B` it inserts `/m/lib/A` and then `/m/lib/A/B`. The root is never added, since
// `canonical_root_of` has shown that it exists, and a path outside the root adds nothing.
void collect_dir_chain(
    const std::string& canonical_root, const std::string& folder,
    std::set<std::string, bool (*)(const std::string&, const std::string&)>& out) {
  if (!fs::is_within(canonical_root, folder) || fs::paths_equal(canonical_root, folder)) return;
  const auto root_parts = fs::path_components(canonical_root);
  const auto parts = fs::path_components(folder);
  std::string current = fs::normalize_path(canonical_root);
  // Skips the components both paths share, so the first one joined is the first below the root.
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    current = fs::join_path(current, parts[i]);
    out.insert(current);
  }
}

}  // namespace

// Keys are for comparing, not for use as paths. `Film.mkv` and `film.MKV` get the same key, so two
// names that a case-insensitive volume would merge are treated as one on every volume.
std::string normalize_path_key(std::string_view s) { return text::ascii_lower(s); }

bool path_entry_exists(const std::string& path) {
  auto st = fs::lstat_path(path);
  return st || !st.error().means_absent();
}

// Used when the plugin names no moves itself. One source `a.mkv` with the base name `Film` becomes
// `Film.mkv`; two sources become `Film-part1` and `Film-part2`, numbered in the order of
// `src_paths`, each with its own extension.
ResolveResult<MovePairs> build_video_dests(const std::string& layout_folder,
                                           std::string_view base_name,
                                           const std::vector<std::string>& src_paths) {
  MovePairs out;
  for (std::size_t i = 0; i < src_paths.size(); ++i) {
    std::string ext = std::filesystem::path(src_paths[i]).extension().string();
    // Falls back to `mp4` when there is no extension, only a trailing dot, or an extension that is
    // not valid UTF-8.
    ext = ext.size() > 1 && text::is_valid_utf8(ext) ? ext.substr(1) : "mp4";
    const std::string suffix = src_paths.size() > 1 ? fmt::format("-part{}", i + 1) : "";
    out.emplace_back(src_paths[i],
                     fs::join_path(layout_folder, fmt::format("{}{}.{}", base_name, suffix, ext)));
  }
  return out;
}

// Stops at the first move that breaks a rule. The result keeps the plugin's order, and every path
// in `src_paths` has to be covered by some move.
ResolveResult<MovePairs> build_explicit_file_moves(const std::string& layout_folder,
                                                   const std::vector<FileMoveIntent>& moves,
                                                   const std::vector<std::string>& src_paths) {
  MovePairs out;
  std::set<std::string> sources;
  std::set<std::string> dests;
  for (const auto& move : moves) {
    for (const auto& component : move.dest) {
      if (auto ok = refuse_drive_prefix(component); !ok) return tl::unexpected(ok.error());
    }
    const std::string key = normalize_path_key(move.src_path);
    auto own = std::find_if(src_paths.begin(), src_paths.end(),
                            [&](const std::string& s) { return normalize_path_key(s) == key; });
    // A key match moves the item's own file: on a case-sensitive volume the
    // plugin's spelling may name a different file beside it.
    std::string source;
    if (own != src_paths.end()) {
      source = *own;
    } else if (is_same_stem_local_sidecar(move.src_path, src_paths)) {
      source = move.src_path;
    } else {
      return fail(foreign_source(move.src_path));
    }
    // Duplicates are found by key, so naming `Movie.mkv` and then `MOVIE.mkv` is refused: both
    // would stand for the same item file.
    if (!sources.insert(key).second) {
      return fail(fmt::format("file move source appears more than once: {}", move.src_path));
    }
    // A destination is relative to the layout folder, with its last component as the file name.
    const std::string dest = join_all(layout_folder, move.dest);
    if (!dests.insert(normalize_path_key(dest)).second) {
      return fail(fmt::format("file move destination appears more than once: {}", dest));
    }
    out.emplace_back(std::move(source), dest);
  }
  // Extra sidecar moves cannot make up for a missing video: if one source were left out, the item
  // would be only partly moved.
  for (const auto& src : src_paths) {
    if (!sources.contains(normalize_path_key(src))) {
      return fail(foreign_source(fmt::format("missing original source in file_moves: {}", src)));
    }
  }
  return out;
}

// Paths come out in the plugin's order, each with its kind and the policy that follows from the
// kind. Existing files are not looked at here; `resolve_plan` does that afterwards.
ResolveResult<std::vector<SidecarPlan>> build_sidecars(const std::string& layout_folder,
                                                       const std::vector<SidecarIntent>& sidecars) {
  std::vector<SidecarPlan> out;
  for (const auto& sidecar : sidecars) {
    if (auto ok = refuse_drive_prefix(sidecar.name); !ok) return tl::unexpected(ok.error());
    for (const auto& component : sidecar.subdir) {
      if (auto ok = refuse_drive_prefix(component); !ok) return tl::unexpected(ok.error());
    }
    SidecarKind kind;
    // A kind given by the plugin wins and the name is not matched at all, so `notes.txt` is
    // accepted with a kind and refused without one.
    if (sidecar.kind) {
      kind = *sidecar.kind;
    } else {
      const std::string key = normalize_path_key(sidecar.name);
      // Whole names must be tested before suffixes: `tvshow.nfo` also ends in `.nfo` and would
      // otherwise become a `MovieNfo`, turning an existing file from one that is kept into a
      // conflict.
      if (key == "episodedetails.nfo") {
        kind = SidecarKind::TvEpisodeNfo;
      } else if (key == "tvshow.nfo") {
        kind = SidecarKind::TvShowNfo;
      } else if (key == "poster.jpg") {
        kind = SidecarKind::ShowPoster;
      } else if (key == "fanart.jpg") {
        kind = SidecarKind::ShowFanart;
      } else if (ends_with(key, ".nfo")) {
        kind = SidecarKind::MovieNfo;
      } else if (ends_with(key, "-poster.jpg")) {
        kind = SidecarKind::Poster;
      } else if (ends_with(key, "-fanart.jpg")) {
        kind = SidecarKind::Fanart;
      } else {
        return fail(
            fmt::format("sidecar name `{}` does not match a known type (movie.nfo, tvshow.nfo, "
                        "episodedetails.nfo, poster.jpg, fanart.jpg, *-poster.jpg, *-fanart.jpg)",
                        sidecar.name));
      }
    }
    out.push_back(SidecarPlan{fs::join_path(join_all(layout_folder, sidecar.subdir), sidecar.name),
                              kind, policy_for(kind)});
  }
  return out;
}

// Compares by key, so a move to `FILM.nfo` collides with a sidecar `Film.nfo`. It sees the full
// sidecar list, before any entry is dropped for a missing cover or an existing file.
ResolveResult<void> reject_file_move_sidecar_collisions(const MovePairs& moves,
                                                        const std::vector<SidecarPlan>& sidecars) {
  std::set<std::string> dests;
  for (const auto& [src, dest] : moves) dests.insert(normalize_path_key(dest));
  for (const auto& sidecar : sidecars) {
    if (dests.contains(normalize_path_key(sidecar.path))) {
      return fail(
          fmt::format("file move destination collides with generated sidecar: {}", sidecar.path));
    }
  }
  return {};
}

std::vector<std::string> build_dirs_to_create(const std::string& canonical_root,
                                              const std::string& layout_folder,
                                              const MovePairs& moves,
                                              const std::vector<SidecarPlan>& sidecars) {
  // The set merges folders shared by several files, and the list comes out in the order of
  // `fs::compare_paths`.
  std::set<std::string, bool (*)(const std::string&, const std::string&)> dirs(
      [](const std::string& a, const std::string& b) { return fs::compare_paths(a, b) < 0; });
  collect_dir_chain(canonical_root, layout_folder, dirs);
  for (const auto& [src, dest] : moves)
    collect_dir_chain(canonical_root, fs::parent_path(dest), dirs);
  for (const auto& s : sidecars) collect_dir_chain(canonical_root, fs::parent_path(s.path), dirs);
  return {dirs.begin(), dirs.end()};
}

namespace {

// The plan; the shared sidecars left out because they exist are appended
// to `kept_existing` when it is given.
ResolveResult<ApplyPlan> resolve_plan(const LayoutIntent& intent, const Candidate& candidate,
                                      const std::vector<std::string>& src_paths,
                                      const std::string& root, std::string_view provider_id,
                                      std::string_view provider_name,
                                      std::vector<std::string>* kept_existing) {
  // Format, depth and prefix checks need only the intent, so they come before the first look at
  // the file system.
  if (auto e = layout_validation::validate_layout_intent(intent)) {
    return fail(fmt::format("LayoutIntent format invalid: {}", e->message));
  }
  // Counts the layout folder's components only: eight pass and nine are refused.
  if (intent.subdir.size() > kMaxSubdirDepth) {
    return fail(fmt::format("subdir depth {} exceeds host cap of {}", intent.subdir.size(),
                            kMaxSubdirDepth));
  }
  if (auto ok = refuse_drive_prefix(intent.base_name); !ok) return tl::unexpected(ok.error());
  for (const auto& component : intent.subdir) {
    if (auto ok = refuse_drive_prefix(component); !ok) return tl::unexpected(ok.error());
  }
  auto canonical_root = canonical_root_of(root);
  if (!canonical_root) return tl::unexpected(canonical_root.error());
  auto layout = walk_layout_folder(*canonical_root, intent.subdir);
  if (!layout) return tl::unexpected(layout.error());

  // A single explicit move switches off the generated names, so the plugin must then name every
  // source itself.
  auto moves = intent.file_moves.empty()
                   ? build_video_dests(*layout, intent.base_name, src_paths)
                   : build_explicit_file_moves(*layout, intent.file_moves, src_paths);
  if (!moves) return tl::unexpected(moves.error());
  auto sidecars = build_sidecars(*layout, intent.sidecars);
  if (!sidecars) return tl::unexpected(sidecars.error());
  if (auto ok = reject_file_move_sidecar_collisions(*moves, *sidecars); !ok) {
    return tl::unexpected(ok.error());
  }

  // Lengths are in bytes, so a non-ASCII character counts more than once. Starting from the folder
  // covers the case of no moves and no sidecars. A longest path of 1024 bytes passes and 1025 is
  // refused.
  std::size_t longest = layout->size();
  for (const auto& [src, dest] : *moves) longest = std::max(longest, dest.size());
  for (const auto& s : *sidecars) longest = std::max(longest, s.path.size());
  if (longest > kMaxResolvedPathBytes) {
    return fail(fmt::format("resolved path length {} bytes exceeds host cap of {}", longest,
                            kMaxResolvedPathBytes));
  }

  ApplyPlan plan;
  plan.provider_id = std::string(provider_id);
  plan.provider_name = std::string(provider_name);
  plan.base_name = intent.base_name;
  // Has to run before the sidecar loop below, which moves entries out of `sidecars` and leaves
  // their paths unusable.
  plan.dirs_to_create = build_dirs_to_create(*canonical_root, *layout, *moves, *sidecars);
  if (candidate.title.empty()) plan.conflicts.push_back(apply::conflicts::no_title());
  for (const auto& [src, dest] : *moves) {
    if (path_entry_exists(dest))
      plan.conflicts.push_back(apply::conflicts::destination_exists(dest));
  }
  for (auto& sidecar : *sidecars) {
    // Comes before the existence test, so an image dropped for want of a cover causes no conflict
    // and is not reported in `kept_existing`.
    if (is_image_kind(sidecar.kind) && candidate.cover_url.empty()) continue;
    if (path_entry_exists(sidecar.path)) {
      if (sidecar.write_policy == WritePolicy::SkipIfExists) {
        if (kept_existing != nullptr) kept_existing->push_back(sidecar.path);
        continue;
      }
      // A conflicting sidecar still stays in the plan; the conflict is recorded beside it.
      plan.conflicts.push_back(apply::conflicts::destination_exists(sidecar.path));
    }
    plan.sidecars.push_back(std::move(sidecar));
  }
  for (auto& [src, dest] : *moves) {
    plan.video_renames.emplace_back(text::lossy_utf8(src), text::lossy_utf8(dest));
  }
  plan.has_cover = !candidate.cover_url.empty();
  plan.cover_url = candidate.cover_url;
  plan.cross_volume = false;
  plan.preview = intent.preview;
  return plan;
}

}  // namespace

ResolveResult<ApplyPlan> resolve_intent_to_plan(const LayoutIntent& intent,
                                                const Candidate& candidate,
                                                const std::vector<std::string>& src_paths,
                                                const std::string& root,
                                                std::string_view provider_id,
                                                std::string_view provider_name) {
  // The preview does not report which shared sidecars were kept, so no list is passed.
  return resolve_plan(intent, candidate, src_paths, root, provider_id, provider_name, nullptr);
}

ResolveResult<ResolvedPluginApplyPlan> resolve_intent_to_executable(
    const LayoutIntent& intent, const Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root,
    std::string_view provider_id, std::string_view provider_name) {
  std::vector<std::string> kept_existing;
  auto plan =
      resolve_plan(intent, candidate, src_paths, root, provider_id, provider_name, &kept_existing);
  if (!plan) return tl::unexpected(plan.error());
  auto canonical_root = canonical_root_of(root);
  if (!canonical_root) return tl::unexpected(canonical_root.error());
  // Must join the same parts in the same order as `walk_layout_folder` and `build_sidecars`;
  // otherwise the keys below would not match the plan's paths.
  const std::string layout = join_all(*canonical_root, intent.subdir);
  // Holds pointers into `intent`, which outlives the map; contents are copied only for sidecars
  // that stayed in the plan. If two sidecars share a key, `emplace` keeps the first.
  std::map<std::string, const plugin_api::protocol::SidecarContent*> by_key;
  for (const auto& sidecar : intent.sidecars) {
    by_key.emplace(
        normalize_path_key(fs::join_path(join_all(layout, sidecar.subdir), sidecar.name)),
        &sidecar.content);
  }
  ResolvedPluginApplyPlan out;
  out.canonical_root = *canonical_root;
  for (const auto& sidecar : plan->sidecars) {
    auto it = by_key.find(normalize_path_key(sidecar.path));
    if (it != by_key.end()) out.contents_by_path.emplace(sidecar.path, *it->second);
  }
  // Moved out last, because the loop above still reads the plan's sidecars.
  out.plan = std::move(*plan);
  out.kept_existing = std::move(kept_existing);
  return out;
}

}  // namespace quillery::apply::plugin_resolve
