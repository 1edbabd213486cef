/*
 * Works out which show and season sidecars belong to a set of applied episodes and rewrites them
 * as one unit. Derivation renders the profile's video and sidecar templates, takes the path
 * between them and applies it to the folder the video is really in; a map keyed by path merges
 * what several episodes share. The preview stops there and returns the paths. The apply derives
 * the same way, then gathers new bytes and a snapshot of the old file for each target, and only
 * then hands the whole list to the rewrite chain.
 */
#include "app/organise/replace/tv_shared.h"

#include <cerrno>

#include <fmt/format.h>

#include "app/organise/apply/artwork.h"
#include "app/organise/apply/nfo_writer.h"
#include "app/organise/apply/sidecar.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/replace/apply.h"
#include "app/organise/replace/chain.h"
#include "app/organise/replace/rewrite_intent.h"
#include "base/fs/fs.h"
#include "base/text/case.h"
#include "base/text/text.h"
#include "plugin-api/templates/templates.h"

namespace quillery::replace {

namespace {

using plugin_api::MediaKind;
using plugin_api::provider::MetadataProvider;

// The largest existing sidecar read into memory for the rollback.
constexpr std::size_t kMaxSnapshotBytes = std::size_t{512} * 1024 * 1024;

// An empty URL counts as not remote, so callers need no separate check for a candidate without a
// cover.
bool is_remote(std::string_view url) {
  return !url.empty() && !plugin_api::is_local_image_ref(url);
}

bool remote_poster(const Candidate& c) { return c.poster_url && is_remote(*c.poster_url); }

using text::ascii_lower;

Status invalid_path(std::string_view relative) {
  return make_error(fmt::format("invalid TV shared sidecar path: {}", relative));
}

// Turns down a URL the provider does not accept before any request is made, and hands the same
// check on to the fetch.
Result<std::string> download(const std::string& url, const MetadataProvider& provider,
                             const settings::SettingsStore* store) {
  if (!provider.accepts_image_url(url)) {
    return make_error(fmt::format("image host not allowed: {}", url));
  }
  auto bytes = apply::http_get_bytes_with_store(
      url, provider.image_request_headers(), store,
      [&provider](std::string_view u) { return provider.accepts_image_url(u); });
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  return std::string(bytes->begin(), bytes->end());
}

// The added context becomes the outer message, the one a command reply shows, while the system's
// cause stays underneath as the root. A target that does not exist yet is no failure.
Result<std::optional<PriorFile>> snapshot(const std::string& path) {
  auto prior = snapshot_prior(path, kMaxSnapshotBytes);
  if (!prior) {
    Error error = prior.error();
    error.add_context(fmt::format("snapshot shared TV sidecar before replace: {}", path));
    return tl::unexpected(std::move(error));
  }
  return prior;
}

// JSON text has to be valid UTF-8 but file names need not be, so only these copies for the page
// are altered; the paths used for writing keep their bytes.
json::OrderedValue path_list(const std::vector<std::string>& paths) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const std::string& p : paths) out.push_back(text::lossy_utf8(p));
  return out;
}

}  // namespace

Status read_into(const json::Value& v, TvSharedRefreshItem& out) {
  // Built on the first call and reused for each later item.
  static const json::RecordReader<TvSharedRefreshItem> reader =
      json::RecordReader<TvSharedRefreshItem>("TvSharedRefreshItem")
          .field("src_paths", &TvSharedRefreshItem::src_paths)
          .field("candidate", &TvSharedRefreshItem::candidate);
  return reader.read(v, out);
}

// For the video "/lib/My Show/Season 2/e.mkv", a video template rendering to "TV Shows/Show/Season
// 02/Show - S02E01" and a sidecar template rendering to "TV Shows/Show/tvshow.nfo", the relative
// path is "../tvshow.nfo" and the target "/lib/My Show/tvshow.nfo". The rendered folders serve
// only to find that relative path and need not exist. On failure the map is left as it was.
Status push_tv_shared_template_target(TvSharedTargetMap& targets, std::size_t item_index,
                                      const std::string& video, const Candidate& candidate,
                                      const std::string& video_template,
                                      const std::string& sidecar_template, SidecarKind kind) {
  const std::string dir = fs::parent_path(video);
  // A bare name such as "e.mkv" gives no folder to anchor on.
  if (dir.empty() || dir == "." || fs::file_name(video).empty()) {
    return make_error(fmt::format("TV shared refresh source has no parent: {}", video));
  }
  auto rendered_video = plugin_api::profile::render_template(video_template, candidate);
  if (!rendered_video) {
    return make_error(fmt::format("TV video template: {}", rendered_video.error().message()));
  }
  if (fs::path_components(*rendered_video).empty()) {
    return make_error("TV video template rendered without a parent");
  }
  std::string rendered_folder = fs::parent_path(*rendered_video);
  // A template without folders puts the video at the top of the layout, which relative_path is
  // given as an empty folder.
  if (rendered_folder == ".") rendered_folder.clear();
  auto rendered_sidecar = plugin_api::profile::render_template(sidecar_template, candidate);
  if (!rendered_sidecar) {
    return make_error(fmt::format("sidecar template: {}", rendered_sidecar.error().message()));
  }
  const std::string relative = relative_path(rendered_folder, *rendered_sidecar);
  const bool climbs = fs::has_dot_dot(relative);
  // The name test ignores ASCII case, so "SEASON 02" and "season2" pass and "Specials" does not.
  // Without it, a video lying directly in "/lib/Show" would get its "../tvshow.nfo" in "/lib",
  // beside all the other shows.
  if (climbs && !ascii_lower(text::lossy_utf8(fs::file_name(dir))).starts_with("season")) {
    return make_error(
        fmt::format("refusing parent-relative TV shared sidecar from non-season dir: {}", video));
  }
  if (relative.starts_with('/')) return invalid_path(relative);
  // The path is resolved on its text alone, without touching the disk. From "/Season 2" the parts
  // are "/" and "Season 2"; for "../../tvshow.nfo" the first ".." removes "Season 2" and the
  // second meets "/" and is refused.
  std::vector<std::string> parts;
  for (std::string_view c : fs::path_components(dir)) parts.emplace_back(c);
  for (std::string_view c : fs::path_components(relative)) {
    if (c == "..") {
      if (parts.empty() || parts.back() == "/") return invalid_path(relative);
      parts.pop_back();
    } else if (c == "/") {
      return invalid_path(relative);
    } else {
      parts.emplace_back(c);
    }
  }
  std::string path;
  for (const std::string& c : parts) {
    // The root component already ends in a slash, so "/" and "lib" join to "/lib" and not "//lib".
    if (!path.empty() && path.back() != '/') path += '/';
    path += c;
  }
  // The result must lie in the video's own folder or, when it climbs, in the folder directly
  // above. From "/lib/x/Season 2", "../../tvshow.nfo" resolves to "/lib/tvshow.nfo", which is
  // outside "/lib/x" and is refused.
  std::string root = dir;
  if (climbs) {
    root = fs::parent_path(dir);
    if (root.empty()) return make_error("TV shared refresh source has no show root");
  }
  if (!fs::is_within(root, path)) {
    return make_error(fmt::format("refusing TV shared sidecar outside scoped root: {}", path));
  }
  // Does nothing when the path is already present, so the earlier item's index and kind stand and
  // its metadata fills the file.
  targets.try_emplace(path, TvSharedTarget{path, item_index, kind});
  return {};
}

Status push_tv_shared_artwork_targets(
    TvSharedTargetMap& targets, std::size_t item_index, const std::string& video,
    const Candidate& candidate, const std::string& video_template, const ArtworkMap& templates,
    const std::vector<std::pair<ArtworkKind, SidecarKind>>& pairs) {
  if (candidate.provider_id == "nfo") return {};
  const bool cover = is_remote(candidate.cover_url);
  for (const auto& [art, kind] : pairs) {
    const bool poster = plugin_api::naming::is_poster(kind);
    // A poster can be cut from the cover, so either URL will do; fanart has only the cover to come
    // from.
    if (poster ? !(remote_poster(candidate) || cover) : !cover) continue;
    auto found = templates.find(poster ? ArtworkKind::Poster : ArtworkKind::Fanart);
    // A profile without a template for this artwork simply doesn't want the file, which is no
    // error.
    if (found == templates.end()) continue;
    RETURN_IF_ERROR(push_tv_shared_template_target(targets, item_index, video, candidate,
                                                   video_template, found->second, kind));
  }
  return {};
}

// An error from any one item fails the whole derivation, so callers never get a partial list.
Result<std::vector<TvSharedTarget>> derive_tv_shared_targets(
    const std::vector<TvSharedRefreshItem>& items, const Profile& profile) {
  TvSharedTargetMap map;
  const std::string& video_template = profile.naming.tv_episode_video;
  const auto& sidecars = profile.sidecars;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TvSharedRefreshItem& item = items[i];
    if (item.candidate.media_kind != MediaKind::tv_episode() || item.src_paths.empty()) continue;
    const std::string& video = item.src_paths.front();
    // Only a video that is not there is passed over; one whose status
    // cannot be read fails the refresh.
    if (auto st = fs::stat_path(video); !st) {
      // ENOTDIR means that something along the path is not a folder, so the video cannot be there
      // either.
      if (st.error().os_errno() == ENOENT || st.error().os_errno() == ENOTDIR) continue;
      return make_error(
          fmt::format("cannot read TV shared refresh source: {}", st.error().message()));
    }
    // The profile must both name a place for the file and have its writing switched on.
    if (sidecars.tv_show_nfo && profile.nfo.emit_show_nfo) {
      RETURN_IF_ERROR(push_tv_shared_template_target(map, i, video, item.candidate, video_template,
                                                     *sidecars.tv_show_nfo,
                                                     SidecarKind::TvShowNfo));
    }
    if (sidecars.season_nfo && profile.nfo.emit_season_nfo) {
      RETURN_IF_ERROR(push_tv_shared_template_target(map, i, video, item.candidate, video_template,
                                                     *sidecars.season_nfo, SidecarKind::SeasonNfo));
    }
    RETURN_IF_ERROR(push_tv_shared_artwork_targets(
        map, i, video, item.candidate, video_template, sidecars.show_artwork,
        {{ArtworkKind::Poster, SidecarKind::ShowPoster},
         {ArtworkKind::Fanart, SidecarKind::ShowFanart}}));
    // These templates depend on the season number: in the Kodi profile, season 0 gets
    // "season-specials-poster.jpg" where season 2 gets "season02-poster.jpg".
    RETURN_IF_ERROR(push_tv_shared_artwork_targets(
        map, i, video, item.candidate, video_template,
        profiles::season_artwork_for(profile, item.candidate.season),
        {{ArtworkKind::Poster, SidecarKind::SeasonPoster},
         {ArtworkKind::Fanart, SidecarKind::SeasonFanart}}));
  }
  std::vector<TvSharedTarget> out;
  out.reserve(map.size());
  // Walking the map gives the path order. Moving a target out leaves the map's key intact, as the
  // key is a separate string.
  for (auto& [path, target] : map) out.push_back(std::move(target));
  return out;
}

Result<TvSharedRefreshPlan> preview_tv_shared_sidecars(
    const std::vector<TvSharedRefreshItem>& items, const Profile& profile) {
  // Uses the same derivation as the apply, so both agree as long as the items, the profile and the
  // videos on disk stay the same. No image is fetched here.
  ASSIGN_OR_RETURN(std::vector<TvSharedTarget> targets, derive_tv_shared_targets(items, profile));
  TvSharedRefreshPlan plan;
  for (TvSharedTarget& t : targets) plan.targets.push_back(std::move(t.path));
  plan.profile_name = profile.display_name;
  return plan;
}

Result<std::string> tv_shared_target_bytes(const TvSharedTarget& target,
                                           const std::vector<TvSharedRefreshItem>& items,
                                           const Profile& profile, const Providers& providers,
                                           const settings::SettingsStore* store) {
  // The index refers to the list the target was derived from, so the same items must be passed in
  // here, in the same order.
  if (target.item_index >= items.size()) {
    return make_error("internal: shared TV target item index out of range");
  }
  const Candidate& c = items[target.item_index].candidate;
  const nfo::FieldSelection fields = profile.nfo.included;
  // NFO text is rendered from the candidate alone, so these two kinds return before the provider
  // lookup and work for items whose provider is not loaded, such as "nfo".
  if (target.kind == SidecarKind::TvShowNfo) return nfo::tvshow_nfo_with_fields(c, fields);
  if (target.kind == SidecarKind::SeasonNfo) return nfo::season_nfo_with_fields(c, fields);
  const MetadataProvider* provider = nullptr;
  for (const auto& p : providers) {
    // Empty entries in the list are skipped. The raw pointer is borrowed from providers, which the
    // caller keeps alive for the whole call.
    if (p && p->id() == c.provider_id) {
      provider = p.get();
      break;
    }
  }
  if (provider == nullptr) return make_error(fmt::format("unknown provider: {}", c.provider_id));
  if (plugin_api::naming::is_poster(target.kind)) {
    // A poster read back from disk ("local-applied:") is no URL to fetch:
    // the poster is then cut from the cover, as availability planned it.
    if (remote_poster(c)) return download(*c.poster_url, *provider, store);
    if (!c.cover_url.empty()) {
      ASSIGN_OR_RETURN(std::string cover, download(c.cover_url, *provider, store));
      // Cutting needs a decodable image, so a broken cover fails here although the fanart branch
      // would pass the same bytes through.
      return cut_poster_from(cover);
    }
    return make_error("internal: poster sidecar planned but no cover bytes available");
  }
  if (!c.cover_url.empty()) return download(c.cover_url, *provider, store);
  return make_error("internal: fanart sidecar planned but no cover bytes available");
}

Result<TvSharedRefreshReport> apply_tv_shared_sidecars_with_settings(
    const std::vector<TvSharedRefreshItem>& items, const Profile& profile,
    const Providers& providers, const settings::SettingsStore* store,
    const std::optional<std::string>& journal_dir) {
  ASSIGN_OR_RETURN(std::vector<TvSharedTarget> targets, derive_tv_shared_targets(items, profile));
  // Nothing in this loop writes: each step only holds the new bytes and the old file in memory. A
  // failed download or snapshot can therefore return at once with no cleanup.
  std::vector<PendingMutation> steps;
  for (const TvSharedTarget& target : targets) {
    ASSIGN_OR_RETURN(std::string bytes,
                     tv_shared_target_bytes(target, items, profile, providers, store));
    ASSIGN_OR_RETURN(std::optional<PriorFile> prior, snapshot(target.path));
    steps.push_back(PendingMutation::write(target.path, std::move(bytes), std::move(prior)));
  }
  ASSIGN_OR_RETURN(std::vector<std::size_t> applied, execute_sidecar_rewrite(journal_dir, steps));
  TvSharedRefreshReport report;
  // The chain answers with indexes into steps, which are turned back into paths here. Files that
  // did not exist before are listed too.
  for (std::size_t index : applied) report.overwritten.push_back(steps[index].path);
  return report;
}

json::OrderedValue to_json(const TvSharedRefreshPlan& plan) {
  json::OrderedValue out = json::OrderedValue::object();
  out["targets"] = path_list(plan.targets);
  out["profile_name"] = plan.profile_name;
  return out;
}

json::OrderedValue to_json(const TvSharedRefreshReport& report) {
  json::OrderedValue out = json::OrderedValue::object();
  // When nothing was rewritten the key is still there, with an empty array.
  out["overwritten"] = path_list(report.overwritten);
  return out;
}

}  // namespace quillery::replace
