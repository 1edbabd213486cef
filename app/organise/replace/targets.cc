/*
 * Derives sidecar paths from a video path, a candidate and an optional profile by string work
 * alone. The video path is split into folder and stem; then either fixed suffixes go onto the
 * stem, or the profile's templates are rendered and carried over from the rendered video path to
 * the real one. Writing and keeping share the layout choice and the placement step, so both name
 * the same file for the same template. The derived targets are later filtered by the policy, and
 * the survivors supply the file names told to a plugin.
 */
#include "app/organise/replace/targets.h"

#include <algorithm>

#include "app/library/names.h"
#include "base/text/text.h"
#include "plugin-api/templates/templates.h"

namespace quillery::replace {

namespace {

using plugin_api::MediaKind;
using plugin_api::profile::ArtworkKind;
using plugin_api::profile::ArtworkMap;

// The video's folder and UTF-8 stem, or none.
struct VideoParts {
  std::string folder;
  std::string stem;
};

// Only the stem is checked for UTF-8, because it is spliced into new file names; the folder is
// passed on as it is. "/lib/Film.2020.mkv" gives "/lib" and "Film.2020", so just the last
// extension is dropped.
std::optional<VideoParts> video_parts(std::string_view video) {
  auto folder = library::parent_of(video);
  auto stem = library::file_stem_of(video);
  if (!folder || !stem || !text::is_valid_utf8(*stem)) return std::nullopt;
  return VideoParts{std::move(*folder), std::move(*stem)};
}

// A true result also guarantees that `profile` holds a value, which callers rely on when they
// dereference it.
bool uses_profile_layout(const Candidate& candidate, const std::optional<Profile>& profile) {
  return profile.has_value() && !candidate.media_kind.is_custom();
}

bool has_poster_url(const Candidate& c) { return c.poster_url && !c.poster_url->empty(); }

// The rendered video path of the profile layout, or none when it does not
// render or has no folder part.
std::optional<std::string> rendered_video(const Candidate& candidate, const Profile& profile) {
  // Every kind but TvEpisode takes the movie template here; custom kinds are turned away earlier
  // by uses_profile_layout.
  const std::string& tmpl = candidate.media_kind.kind() == MediaKind::Kind::TvEpisode
                                ? profile.naming.tv_episode_video
                                : profile.naming.movie_video;
  auto rendered = plugin_api::profile::render_template(tmpl, candidate);
  if (!rendered || !library::parent_of(*rendered)) return std::nullopt;
  return std::move(*rendered);
}

// Places one rendered sidecar template beside the real video. Returns false
// when the template does not render; a sidecar above the video's folder is
// left out (true, nothing appended).
bool place(std::vector<std::string>& out, const VideoParts& video, const std::string& rendered_v,
           std::string_view sidecar_template, const Candidate& candidate) {
  auto rendered = plugin_api::profile::render_template(sidecar_template, candidate);
  if (!rendered) return false;
  const std::string& r = *rendered;
  auto v_parent = library::parent_of(rendered_v);
  auto r_parent = library::parent_of(r);
  auto v_name = library::file_name_of(rendered_v);
  auto r_name = library::file_name_of(r);
  std::string relative;
  bool rebased = false;
  // A sidecar named after the video must follow the real stem, not the rendered one. With the
  // video rendered as "Movies/Film (2020)/Film (2020)" and the sidecar as the same path plus
  // ".nfo", the tail ".nfo" moves onto the real stem "old.name", giving "old.name.nfo". The strict
  // size test also keeps the index below in range.
  if (v_parent && r_parent && fs::paths_equal(*v_parent, *r_parent) && v_name && r_name &&
      text::is_valid_utf8(*v_name) && text::is_valid_utf8(*r_name) &&
      r_name->size() > v_name->size() && r_name->compare(0, v_name->size(), *v_name) == 0) {
    const char next = (*r_name)[v_name->size()];
    // A separator must follow the shared prefix; otherwise "Film (2020)b.nfo" would count as named
    // after "Film (2020)" and be renamed wrongly.
    if (next == '-' || next == '.') {
      relative = video.stem + r_name->substr(v_name->size());
      rebased = true;
    }
  }
  // Other names stay as rendered and keep their place relative to the video's folder: "Movies/Film
  // (2020)/poster.jpg" becomes "poster.jpg", while "Movies/fanart.jpg" becomes "../fanart.jpg" and
  // is dropped next.
  if (!rebased) relative = relative_path(v_parent.value_or(""), r);
  if (fs::has_dot_dot(relative)) return true;
  out.push_back(library::join(video.folder, relative));
  return true;
}

}  // namespace

// Compares whole components, so "a/b" and "a/bc" share only "a" and the result is "../bc". Equal
// paths give ".".
std::string relative_path(std::string_view base, std::string_view target) {
  const auto b = fs::path_components(base);
  const auto t = fs::path_components(target);
  std::size_t shared = 0;
  while (shared < b.size() && shared < t.size() && b[shared] == t[shared]) ++shared;
  std::string out;
  auto push = [&](std::string_view component) {
    // The root component is its own separator, so it is added bare and the next component gets no
    // second slash.
    if (component == "/") {
      out += "/";
      return;
    }
    if (!out.empty() && out.back() != '/') out += "/";
    out += component;
  };
  for (std::size_t i = shared; i < b.size(); ++i) push("..");
  for (std::size_t i = shared; i < t.size(); ++i) push(t[i]);
  return out.empty() ? std::string(".") : out;
}

tl::expected<std::vector<ReplaceTarget>, TargetError> derive_targets(
    std::string_view video, const Candidate& candidate, const std::optional<Profile>& profile) {
  auto parts = video_parts(video);
  if (!parts) return tl::unexpected(TargetError::InvalidSourcePath);
  std::vector<ReplaceTarget> targets;
  const bool cover = !candidate.cover_url.empty();
  // A cover URL alone is enough for both images, whereas a poster URL alone yields the poster but
  // no fanart.
  const bool poster = cover || has_poster_url(candidate);
  const bool episode = candidate.media_kind.kind() == MediaKind::Kind::TvEpisode;

  if (!uses_profile_layout(candidate, profile)) {
    auto beside = [&](std::string_view suffix) {
      return library::join(parts->folder, parts->stem + std::string(suffix));
    };
    // This flat list keeps the order NFO, poster, fanart; only the profile branch sorts.
    targets.push_back({beside(".nfo"), ReplaceTargetKind::Nfo});
    if (!episode && poster) targets.push_back({beside("-poster.jpg"), ReplaceTargetKind::Poster});
    if (!episode && cover) targets.push_back({beside("-fanart.jpg"), ReplaceTargetKind::Fanart});
    return targets;
  }

  auto v = rendered_video(candidate, *profile);
  if (!v) return tl::unexpected(TargetError::InvalidCandidate);
  // False means the template did not render. A sidecar that place leaves out still counts as
  // success, so the final list can be empty without an error.
  auto push = [&](std::string_view tmpl, ReplaceTargetKind kind) {
    std::vector<std::string> placed;
    if (!place(placed, *parts, *v, tmpl, candidate)) return false;
    for (auto& path : placed) targets.push_back({std::move(path), kind});
    return true;
  };
  const auto& sidecars = profile->sidecars;
  if (episode) {
    if (!push(sidecars.tv_episode_nfo, ReplaceTargetKind::Nfo)) {
      return tl::unexpected(TargetError::InvalidCandidate);
    }
  } else {
    // `ok` stops at the first template that fails, and the targets gathered so far are discarded
    // with the error.
    bool ok = push(sidecars.movie_nfo, ReplaceTargetKind::Nfo);
    const ArtworkMap& art = sidecars.movie_artwork;
    if (ok && poster) {
      // A profile without an entry for this artwork is no failure; the image is just not a target.
      if (auto it = art.find(ArtworkKind::Poster); it != art.end()) {
        ok = push(it->second, ReplaceTargetKind::Poster);
      }
    }
    if (ok && cover) {
      if (auto it = art.find(ArtworkKind::Fanart); it != art.end()) {
        ok = push(it->second, ReplaceTargetKind::Fanart);
      }
    }
    if (!ok) return tl::unexpected(TargetError::InvalidCandidate);
  }
  // Stability keeps the NFO, poster, fanart order for targets whose paths compare equal.
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
    return fs::compare_paths(a.path, b.path) < 0;
  });
  return targets;
}

// Ignores the candidate's image URLs, so an image written earlier stays in the set even when the
// candidate now has no URL for it.
OrderedPathSet derive_layout_keep_paths(std::string_view video, const Candidate& candidate,
                                        const std::optional<Profile>& profile) {
  auto parts = video_parts(video);
  if (!parts) return {};
  const bool episode = candidate.media_kind.kind() == MediaKind::Kind::TvEpisode;
  if (!uses_profile_layout(candidate, profile)) {
    OrderedPathSet out;
    auto beside = [&](std::string_view suffix) {
      out.insert(library::join(parts->folder, parts->stem + std::string(suffix)));
    };
    beside(".nfo");
    if (episode) {
      // Kept although derive_targets gives an episode nothing but its NFO.
      beside("-thumb.jpg");
    } else {
      beside("-poster.jpg");
      beside("-fanart.jpg");
    }
    return out;
  }
  auto v = rendered_video(candidate, *profile);
  if (!v) return {};
  const auto& sidecars = profile->sidecars;
  std::vector<std::string> placed;
  if (!place(placed, *parts, *v, episode ? sidecars.tv_episode_nfo : sidecars.movie_nfo,
             candidate)) {
    return {};
  }
  // Walks all artwork entries, including kinds such as a banner that derive_targets does not look
  // up. One template that fails to render empties the whole result, not just its own entry.
  for (const auto& [kind, tmpl] : episode ? sidecars.episode_artwork : sidecars.movie_artwork) {
    if (!place(placed, *parts, *v, tmpl, candidate)) return {};
  }
  return OrderedPathSet(placed.begin(), placed.end());
}

OrderedPathSet known_item_sidecar_paths(std::string_view video, const MediaKind& kind) {
  auto parts = video_parts(video);
  if (!parts) return {};
  OrderedPathSet out;
  for (std::string_view suffix : {".nfo", "-poster.jpg", "-fanart.jpg", "-clearlogo.png",
                                  "-logo.png", "-banner.jpg", "-thumb.jpg"}) {
    out.insert(library::join(parts->folder, parts->stem + std::string(suffix)));
  }
  // These names carry no stem, so they cannot be tied to one video among several in a folder;
  // kinds other than Movie, custom ones included, get the stem names only. A video called
  // "movie.mkv" yields 13 paths, not 14, because "movie.nfo" arises twice and the set merges it.
  if (kind.kind() == MediaKind::Kind::Movie) {
    for (std::string_view name : {"movie.nfo", "poster.jpg", "fanart.jpg", "clearlogo.png",
                                  "logo.png", "banner.jpg", "thumb.jpg"}) {
      out.insert(library::join(parts->folder, name));
    }
  }
  return out;
}

bool is_effective_target(const ReplaceTarget& target, const SelectionPolicy& policy,
                         bool write_nfo) {
  // Without a selection, `write_nfo` has no effect.
  if (!policy.selective()) return true;
  switch (target.kind) {
    case ReplaceTargetKind::Nfo:
      return write_nfo;
    case ReplaceTargetKind::Poster:
      return policy.images.poster;
    case ReplaceTargetKind::Fanart:
      return policy.images.fanart;
  }
  return false;
}

plugin_api::protocol::FinalSidecarContext final_sidecar_context_from_replace_targets(
    const std::vector<ReplaceTarget>& targets, const SelectionPolicy& policy, bool write_nfo,
    bool poster_written, bool fanart_written) {
  plugin_api::protocol::FinalSidecarContext context;
  for (const ReplaceTarget& target : targets) {
    // Images pass two gates, the policy here and the written flag below; the NFO passes only this
    // one. If two targets share a kind, the later name wins.
    if (!is_effective_target(target, policy, write_nfo)) continue;
    auto name = library::file_name_of(target.path);
    if (!name || name->empty() || !text::is_valid_utf8(*name)) continue;
    switch (target.kind) {
      case ReplaceTargetKind::Nfo:
        context.nfo_filename = *name;
        break;
      case ReplaceTargetKind::Poster:
        if (poster_written) context.poster_filename = *name;
        break;
      case ReplaceTargetKind::Fanart:
        if (fanart_written) context.fanart_filename = *name;
        break;
    }
  }
  return context;
}

}  // namespace quillery::replace
