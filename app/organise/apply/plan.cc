/*
 * Works out what applying a candidate to a set of source videos would do, without changing
 * anything on disk: the file system is merely examined. Names come from the output profile when
 * there is one for a movie or TV episode, and otherwise, or when rendering fails, from the
 * provider. build_plan_with_profile then checks the destinations, image URLs and sidecars against
 * each other and the disk. Problems become texts in the plan's conflict list instead of ending the
 * work, so one pass reports them all. The last part turns a plan into JSON and reads it back, and
 * both directions must agree on field names and shapes.
 */
#include "app/organise/apply/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/library/part.h"
#include "app/organise/profiles/built_in.h"
#include "base/fs/fs.h"
#include "base/text/case.h"
#include "base/text/text.h"
#include "plugin-api/provider/layout_preview.h"
#include "plugin-api/templates/templates.h"

namespace quillery::apply {

namespace stdfs = std::filesystem;

namespace conflicts {

std::string no_title() { return "Candidate has no title — refuse to apply"; }

std::string profile_render_failed(std::string_view naming_error) {
  return fmt::format("Output profile render failed: {}", naming_error);
}

// The two counts share a type, so swapping them compiles and merely gives a wrong sentence:
// destinations come first, then sources.
std::string destination_count(std::string_view provider_id, std::size_t destinations,
                              std::size_t sources) {
  return fmt::format("{} provider produced {} video destinations for {} inputs", provider_id,
                     destinations, sources);
}

std::string duplicate_destination(std::string_view path) {
  return fmt::format("Two source files would resolve to the same destination: {}", path);
}

std::string destination_exists(std::string_view path) {
  return fmt::format("Destination already exists: {}", path);
}

std::string cover_not_allowed(std::string_view provider_id, std::string_view url) {
  return fmt::format("Cover URL is not in {} provider's image-host allowlist: {}", provider_id,
                     url);
}

std::string poster_not_allowed(std::string_view provider_id, std::string_view url) {
  return fmt::format("Poster URL is not in {} provider's image-host allowlist: {}", provider_id,
                     url);
}

}  // namespace conflicts

namespace {

using plugin_api::MediaKind;
using plugin_api::naming::is_fanart;
using plugin_api::naming::is_poster;

// The result is for plans and messages. A path that is not valid UTF-8 may not survive the
// conversion, so disk checks on video destinations use the native path instead.
std::string text_of(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// Something is at `path`: a file, a folder, or a symbolic link (even one
// whose target is gone, which an exclusive create or rename would refuse
// just the same). A path that cannot be examined counts as free.
bool occupied(const std::string& path) { return fs::lstat_path(path).has_value(); }

// This is not the opposite of occupied(): a path that fails to be examined for another reason,
// such as a denied permission, is neither occupied nor missing.
bool missing(const std::string& path) {
  auto st = fs::lstat_path(path);
  return !st && st.error().kind() == fs::ErrorKind::NotFound;
}

using text::ascii_lower;

std::size_t component_count(const std::string& path) { return fs::path_components(path).size(); }

// Parents of the planned files, in path order without repeats, then stably
// by depth: shallower folders first, path order within one depth.
std::vector<stdfs::path> planned_folders(const std::vector<stdfs::path>& videos,
                                         const std::vector<SidecarPlan>& sidecars) {
  // Folders at /m/a/s, /m/b and again /m/b sort to /m/a/s, /m/b, /m/b; the repeat goes, and the
  // depth sort then puts /m/b before /m/a/s.
  std::vector<std::string> folders;
  auto add_parent = [&folders](const stdfs::path& file) {
    stdfs::path parent = file.parent_path();
    // A bare file name has an empty parent, and there is no folder to plan for it.
    if (!parent.empty()) folders.push_back(parent.native());
  };
  for (const stdfs::path& video : videos) add_parent(video);
  for (const SidecarPlan& sidecar : sidecars) add_parent(stdfs::path(sidecar.path));
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return fs::compare_paths(a, b) < 0; });
  // std::unique removes neighbours only, so it relies on the sort just above having brought equal
  // paths together.
  folders.erase(
      std::unique(folders.begin(), folders.end(),
                  [](const std::string& a, const std::string& b) { return fs::paths_equal(a, b); }),
      folders.end());
  // The sort must be stable, or the path order within one depth would be lost and the plan's
  // folder list could vary.
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return component_count(a) < component_count(b);
  });
  return {folders.begin(), folders.end()};
}

// The plan's folders with every missing ancestor placed before the first
// folder that needs it (outermost first), so the list names each level the
// apply will create. Folders of the plan stay, existing or not.
std::vector<std::string> folders_with_missing_ancestors(const std::vector<stdfs::path>& folders) {
  std::vector<std::string> out;
  // The list holds converted text, so lookups must pass converted text too. The scan is linear,
  // which suits the handful of folders in one plan.
  auto listed = [&out](const std::string& path) {
    return std::any_of(out.begin(), out.end(),
                       [&path](const std::string& p) { return fs::paths_equal(p, path); });
  };
  for (const stdfs::path& folder : folders) {
    std::vector<std::string> ancestors;  // innermost first
    // The walk goes upwards and ends at an empty path (a relative folder) or at the root, which is
    // its own parent and would otherwise loop for ever.
    for (stdfs::path up = folder.parent_path(); !up.empty() && up != up.parent_path();
         up = up.parent_path()) {
      const std::string up_text = up.native();
      // The first ancestor not known to be missing ends the search, since the levels above it need
      // no creating. With /m on disk and /m/Show/Season 1 planned, this collects /m/Show alone.
      if (!missing(up_text)) break;
      ancestors.push_back(up_text);
    }
    // The ancestors were gathered from the inside out, so they are added in reverse to keep each
    // parent ahead of its children.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      const std::string text = text::lossy_utf8(*it);
      if (!listed(text)) out.push_back(text);
    }
    const std::string text = text_of(folder);
    if (!listed(text)) out.push_back(text);
  }
  return out;
}

// An empty result means the device is unknown, which crosses_volume does not treat as a different
// device.
std::optional<dev_t> device_of(const std::string& path) {
  auto st = fs::stat_path(path);
  if (!st) return std::nullopt;
  return st->st_dev;
}

// True needs proof that at least one source is on another device than the output folder; whatever
// cannot be examined counts as no evidence. False can therefore also mean that the answer is
// unknown.
bool crosses_volume(const stdfs::path& out_dir, const std::vector<std::string>& src_paths) {
  std::optional<dev_t> out_dev = device_of(out_dir.native());
  if (!out_dev) {
    // The output folder may not exist yet, in which case its parent stands in for it. Just one
    // level is tried; an empty parent, or a root that is its own parent, leaves nothing to ask.
    const stdfs::path parent = out_dir.parent_path();
    if (parent.empty() || parent == out_dir) return false;
    out_dev = device_of(parent.native());
    if (!out_dev) return false;
  }
  for (const std::string& src : src_paths) {
    std::optional<dev_t> dev = device_of(src);
    if (dev && *dev != *out_dev) return true;
  }
  return false;
}

}  // namespace

// A poster can be made from the poster URL or, failing that, from the cover, while fanart needs
// the cover. A candidate with just a poster URL thus gets a poster and no fanart. Kinds that are
// neither, such as the NFO files, pass without any URL.
bool artwork_url_allows(SidecarKind kind, const Candidate& candidate) {
  if (is_poster(kind)) {
    return (candidate.poster_url && !candidate.poster_url->empty()) || !candidate.cover_url.empty();
  }
  if (is_fanart(kind)) return !candidate.cover_url.empty();
  return true;
}

std::string video_extension(std::string_view src_path) {
  // Taking the file name first keeps a dot in a folder name from being read as the start of an
  // extension.
  const std::string name = stdfs::path(std::string(src_path)).filename().native();
  const std::size_t dot = name.rfind('.');
  // No dot, or a dot in first place as in ".hidden", means no extension, and "mp4" is used.
  // Otherwise the text after the last dot is returned with its case kept, so "film.MKV" gives
  // "MKV".
  if (dot == std::string::npos || dot == 0) return "mp4";
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "mp4";
  return ext;
}

NamingResult<SidecarPlan> profile_sidecar(const stdfs::path& out_dir,
                                          std::string_view path_template,
                                          const Candidate& candidate, SidecarKind kind,
                                          WritePolicy policy) {
  auto rendered = plugin_api::profile::render_template(path_template, candidate);
  if (!rendered) {
    // The template goes into the message because one profile holds several, and the error text
    // alone would not tell which of them failed.
    return tl::unexpected(
        fmt::format("sidecar template `{}`: {}", path_template, rendered.error().message()));
  }
  return SidecarPlan{text_of(out_dir / *rendered), kind, policy};
}

// Pairs are tried in the given order, and a pair without a usable URL or without a template in the
// map is passed over without an error. A template that fails to render ends the loop with earlier
// entries left in `out`; the caller here drops its whole list in that case.
NamingResult<void> push_profile_artwork(
    std::vector<SidecarPlan>& out, const stdfs::path& out_dir, const Candidate& candidate,
    const ArtworkMap& map, const std::vector<std::pair<ArtworkKind, SidecarKind>>& pairs,
    WritePolicy policy) {
  for (const auto& [artwork, kind] : pairs) {
    if (!artwork_url_allows(kind, candidate)) continue;
    auto it = map.find(artwork);
    if (it == map.end()) continue;
    auto sidecar = profile_sidecar(out_dir, it->second, candidate, kind, policy);
    if (!sidecar) return tl::unexpected(std::move(sidecar.error()));
    out.push_back(std::move(*sidecar));
  }
  return {};
}

NamingResult<NamingPlan> profile_naming_template(const stdfs::path& out_dir,
                                                 const std::vector<std::string>& src_paths,
                                                 const Candidate& candidate,
                                                 const Profile& profile) {
  const bool tv = candidate.media_kind.kind() == MediaKind::Kind::TvEpisode;
  // build_plan_with_profile calls this for these two kinds only; the check keeps the choice of
  // templates below valid for any other caller.
  if (!tv && candidate.media_kind.kind() != MediaKind::Kind::Movie) {
    return tl::unexpected(std::string("profile naming serves movies and TV episodes only"));
  }
  const std::string& video_template =
      tv ? profile.naming.tv_episode_video : profile.naming.movie_video;
  auto rendered = plugin_api::profile::render_template(video_template, candidate);
  if (!rendered) return tl::unexpected("video template: " + rendered.error().message());
  const std::string& relative = *rendered;

  NamingPlan plan;
  // The base name is the last component of the rendered path, before any part suffix or extension:
  // "Show/Season 1/Pilot" gives "Pilot", and a path without a slash is used whole.
  const std::size_t slash = relative.rfind('/');
  plan.base_name = slash == std::string::npos ? relative : relative.substr(slash + 1);

  for (const std::string& src : src_paths) {
    std::string suffix;
    // Part suffixes appear only with two or more sources. Parts 1 and 2 of "A/B" become
    // "A/B-part1.mkv" and "A/B-part2.mkv", while a lone source stays "A/B.mkv" whatever its own
    // name says. Sources without a part number get no suffix and may land on one path, which
    // build_plan_with_profile reports as a duplicate.
    if (src_paths.size() >= 2) {
      if (auto part = library::part_number(src)) suffix = fmt::format("-part{}", *part);
    }
    // One destination is added per source, in source order; the plan builder pairs the two lists
    // by index.
    plan.video_paths.push_back(out_dir /
                               fmt::format("{}{}.{}", relative, suffix, video_extension(src)));
  }

  const auto& templates = profile.sidecars;
  std::vector<SidecarPlan> sidecars;
  auto push = [&](std::string_view path_template, SidecarKind kind,
                  WritePolicy policy) -> NamingResult<void> {
    auto sidecar = profile_sidecar(out_dir, path_template, candidate, kind, policy);
    if (!sidecar) return tl::unexpected(std::move(sidecar.error()));
    sidecars.push_back(std::move(*sidecar));
    return {};
  };
  using AK = ArtworkKind;
  using SK = SidecarKind;
  if (!tv) {
    // Files that belong to this one video use CreateNew, so a file already in place becomes a
    // conflict in the plan.
    auto nfo = push(templates.movie_nfo, SK::MovieNfo, WritePolicy::CreateNew);
    if (!nfo) return tl::unexpected(std::move(nfo.error()));
    auto art = push_profile_artwork(sidecars, out_dir, candidate, templates.movie_artwork,
                                    {{AK::Poster, SK::Poster}, {AK::Fanart, SK::Fanart}},
                                    WritePolicy::CreateNew);
    if (!art) return tl::unexpected(std::move(art.error()));
  } else {
    auto nfo = push(templates.tv_episode_nfo, SK::TvEpisodeNfo, WritePolicy::CreateNew);
    if (!nfo) return tl::unexpected(std::move(nfo.error()));
    // Both the switch and a template are needed. Show and season files are shared by many
    // episodes, so one that already exists is expected after the first episode, and SkipIfExists
    // leaves it alone without a conflict.
    if (profile.nfo.emit_show_nfo && templates.tv_show_nfo) {
      auto show = push(*templates.tv_show_nfo, SK::TvShowNfo, WritePolicy::SkipIfExists);
      if (!show) return tl::unexpected(std::move(show.error()));
    }
    if (profile.nfo.emit_season_nfo && templates.season_nfo) {
      auto season = push(*templates.season_nfo, SK::SeasonNfo, WritePolicy::SkipIfExists);
      if (!season) return tl::unexpected(std::move(season.error()));
    }
    auto show_art = push_profile_artwork(
        sidecars, out_dir, candidate, templates.show_artwork,
        {{AK::Poster, SK::ShowPoster}, {AK::Fanart, SK::ShowFanart}}, WritePolicy::SkipIfExists);
    if (!show_art) return tl::unexpected(std::move(show_art.error()));
    // Some profiles name a season's art apart (Kodi's specials).
    auto season_art =
        push_profile_artwork(sidecars, out_dir, candidate,
                             profiles::season_artwork_for(profile, candidate.season),
                             {{AK::Poster, SK::SeasonPoster}, {AK::Fanart, SK::SeasonFanart}},
                             WritePolicy::SkipIfExists);
    if (!season_art) return tl::unexpected(std::move(season_art.error()));
  }
  // Sorting makes the order independent of the pushes above, and being stable it keeps push order
  // for entries with equal paths.
  std::stable_sort(sidecars.begin(), sidecars.end(),
                   [](const SidecarPlan& a, const SidecarPlan& b) { return a.path < b.path; });
  plan.sidecars = std::move(sidecars);
  // The folders are derived from the final lists, so both the video paths and the sidecars must be
  // in the plan before this call.
  plan.dirs = planned_folders(plan.video_paths, plan.sidecars);
  return plan;
}

ApplyPlan build_plan_with_profile(const stdfs::path& out_dir,
                                  const std::vector<std::string>& src_paths,
                                  const Candidate& candidate, const MetadataProvider& provider,
                                  const std::optional<Profile>& profile) {
  ApplyPlan plan;
  const std::string provider_id(provider.id());
  // An empty title is recorded, but planning goes on so that the caller sees the other problems
  // too.
  if (candidate.title.empty()) plan.conflicts.push_back(conflicts::no_title());

  std::optional<NamingPlan> naming;
  const MediaKind::Kind kind = candidate.media_kind.kind();
  if (profile && (kind == MediaKind::Kind::Movie || kind == MediaKind::Kind::TvEpisode)) {
    auto named = profile_naming_template(out_dir, src_paths, candidate, *profile);
    if (named) {
      naming = std::move(*named);
    } else {
      // The failure is kept as a conflict while `naming` stays empty, so the provider's own naming
      // below still fills in a complete plan to show.
      plan.conflicts.push_back(conflicts::profile_render_failed(named.error()));
    }
  }
  if (!naming) naming = provider.naming_template(out_dir, src_paths, candidate);

  plan.base_name = naming->base_name;
  const std::size_t destinations = naming->video_paths.size();
  if (destinations != src_paths.size()) {
    plan.conflicts.push_back(
        conflicts::destination_count(provider_id, destinations, src_paths.size()));
  }
  // After a count mismatch the loop covers just the indexes valid in both lists; the surplus on
  // either side is left out of the renames and is visible only through the conflict above.
  const std::size_t pairs = std::min(destinations, src_paths.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& src = src_paths[i];
    const stdfs::path& dest = naming->video_paths[i];
    std::string dest_text = text_of(dest);
    // Keys are lower-cased in ASCII, so "Film.mkv" and "film.mkv" count as one destination, as
    // they would on a file system that ignores case. The message keeps the original spelling.
    if (!seen.insert(ascii_lower(dest_text)).second) {
      plan.conflicts.push_back(conflicts::duplicate_destination(dest_text));
    }
    if (occupied(dest.native())) plan.conflicts.push_back(conflicts::destination_exists(dest_text));
    // The destination text is moved away here, so this must stay after the checks that use it. A
    // pair with a conflict is listed all the same, which keeps the renames complete.
    plan.video_renames.emplace_back(text::lossy_utf8(src), std::move(dest_text));
  }

  // An empty cover URL means no cover and is not put to the provider; the poster URL gets the same
  // treatment below when absent or empty.
  if (!candidate.cover_url.empty() && !provider.accepts_image_url(candidate.cover_url)) {
    plan.conflicts.push_back(conflicts::cover_not_allowed(provider_id, candidate.cover_url));
  }
  if (candidate.poster_url && !candidate.poster_url->empty() &&
      !provider.accepts_image_url(*candidate.poster_url)) {
    plan.conflicts.push_back(conflicts::poster_not_allowed(provider_id, *candidate.poster_url));
  }

  for (SidecarPlan& sidecar : naming->sidecars) {
    // Profile artwork has been through this filter already, but sidecars from the provider's own
    // naming reach it here for the first time.
    if (!artwork_url_allows(sidecar.kind, candidate)) continue;
    if (occupied(sidecar.path)) {
      // An existing file is dropped from the plan without comment under SkipIfExists. Under any
      // other policy it is a conflict, and the sidecar still stays in the list.
      if (sidecar.write_policy == WritePolicy::SkipIfExists) continue;
      plan.conflicts.push_back(conflicts::destination_exists(sidecar.path));
    }
    // The conversion follows the disk check, which should see the path exactly as the naming step
    // gave it.
    sidecar.path = text::lossy_utf8(sidecar.path);
    plan.sidecars.push_back(std::move(sidecar));
  }

  // This uses the folders of the naming step, not of the sidecars kept above, so a folder stays
  // listed even when its only sidecar was skipped.
  plan.dirs_to_create = folders_with_missing_ancestors(naming->dirs);
  plan.provider_id = provider_id;
  plan.provider_name = std::string(provider.display_name());
  plan.has_cover = !candidate.cover_url.empty();
  plan.cover_url = candidate.cover_url;
  plan.cross_volume = crosses_volume(out_dir, src_paths);
  return plan;
}

// ---------------------------------------------------------------------------
// JSON form.

json::OrderedValue to_json(const ApplyPlan& plan) {
  json::OrderedValue out = json::OrderedValue::object();
  out["provider_id"] = plan.provider_id;
  out["provider_name"] = plan.provider_name;
  out["base_name"] = plan.base_name;
  json::OrderedValue renames = json::OrderedValue::array();
  // Each rename becomes an array of source and destination, in that order, which is the shape
  // read_rename requires.
  for (const auto& [from, to] : plan.video_renames) {
    renames.push_back(json::OrderedValue::array({json::lossy(from), json::lossy(to)}));
  }
  out["video_renames"] = std::move(renames);
  out["sidecars"] = plugin_api::naming::to_json(plan.sidecars);
  json::OrderedValue dirs = json::OrderedValue::array();
  for (const std::string& dir : plan.dirs_to_create) dirs.push_back(json::lossy(dir));
  out["dirs_to_create"] = std::move(dirs);
  out["has_cover"] = plan.has_cover;
  out["cover_url"] = plan.cover_url;
  out["cross_volume"] = plan.cross_volume;
  out["conflicts"] = plan.conflicts;
  // The key is left out when there is no preview; read_into accepts a missing key and a null
  // alike.
  if (plan.preview) out["preview"] = plugin_api::protocol::to_json(*plan.preview);
  return out;
}

namespace {

// The length must be exactly two. If the second text fails to read, the first has already been
// stored in `out`; read_sequence passes a temporary, so no half-read pair reaches the plan.
Status read_rename(const json::Value& v, std::pair<std::string, std::string>& out) {
  if (!v.is_array())
    return make_error(json::error_at(v, json::invalid_type(v, "a tuple of size 2")));
  if (v.size() != 2) {
    return make_error(json::error_at(v, json::invalid_length(v.size(), "a tuple of size 2")));
  }
  RETURN_IF_ERROR(json::read_into(v[0], out.first));
  return json::read_into(v[1], out.second);
}

template <typename T, typename ReadOne>
Status read_sequence(const json::Value& v, std::vector<T>& out, ReadOne read_one) {
  if (!v.is_array()) return make_error(json::error_at(v, json::invalid_type(v, "a sequence")));
  // Items collect in a local vector that replaces `out` only after the last one has been read, so
  // a bad item leaves the target as it was. The element type must be default-constructible and
  // movable.
  std::vector<T> items;
  items.reserve(v.size());
  for (const json::Value& item : v) {
    T value;
    RETURN_IF_ERROR(read_one(item, value));
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

}  // namespace

Status read_into(const json::Value& v, ApplyPlan& out) {
  // The field table is built once, on the first call, and reused; C++ guarantees that this
  // initialisation is thread-safe. Names and shapes must match to_json, and a field added there
  // needs an entry here.
  static const auto reader = [] {
    json::RecordReader<ApplyPlan> r("ApplyPlan");
    r.field("provider_id", &ApplyPlan::provider_id)
        .field("provider_name", &ApplyPlan::provider_name)
        .field("base_name", &ApplyPlan::base_name)
        .custom("video_renames", json::Presence::Required,
                [](const json::Value& value, ApplyPlan& plan) -> Status {
                  return read_sequence(value, plan.video_renames, read_rename);
                })
        .field("sidecars", &ApplyPlan::sidecars)
        .field("dirs_to_create", &ApplyPlan::dirs_to_create)
        .field("has_cover", &ApplyPlan::has_cover)
        .field("cover_url", &ApplyPlan::cover_url)
        .field("cross_volume", &ApplyPlan::cross_volume)
        .field("conflicts", &ApplyPlan::conflicts)
        .custom("preview", json::Presence::Defaulted,
                [](const json::Value& value, ApplyPlan& plan) -> Status {
                  // A null clears any preview that the target already held, so reading into a used
                  // plan does not leave an old one behind.
                  if (value.is_null()) {
                    plan.preview.reset();
                    return {};
                  }
                  // Reading into a local first keeps the plan's preview unchanged when the value
                  // turns out to be malformed.
                  LayoutPreview preview;
                  RETURN_IF_ERROR(plugin_api::protocol::read_into(value, preview));
                  plan.preview = std::move(preview);
                  return {};
                });
    return r;
  }();
  return reader.read(v, out);
}

}  // namespace quillery::apply
