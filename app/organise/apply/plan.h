// The apply plan: everything one apply will do before any file is touched —
// where each source video goes, which sidecar files are written and how, the
// folders the apply needs, the cover image, whether a move crosses volumes,
// and every reason why the apply must not run. Planning only asks whether
// paths exist and on which device they lie; it never changes the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/profile/profile.h"
#include "plugin-api/profile/sidecar.h"
#include "plugin-api/provider/layout_intent.h"
#include "plugin-api/provider/provider.h"
#include "plugin-api/types/candidate.h"

namespace quillery::apply {

using plugin_api::Candidate;
using plugin_api::naming::NamingPlan;
using plugin_api::naming::SidecarKind;
using plugin_api::naming::SidecarPlan;
using plugin_api::naming::WritePolicy;
using plugin_api::profile::ArtworkKind;
using plugin_api::profile::ArtworkMap;
using plugin_api::profile::Profile;
using plugin_api::protocol::LayoutPreview;
using plugin_api::provider::MetadataProvider;

// Members in the order of the JSON form. Paths are texts (invalid UTF-8
// replaced by U+FFFD).
struct ApplyPlan {
  std::string provider_id;
  std::string provider_name;
  // The destination video's file name without part suffix and extension.
  std::string base_name;
  // (source, destination), one per source in the sources' order.
  std::vector<std::pair<std::string, std::string>> video_renames;
  // The sidecar files the apply writes, by path text in byte order.
  std::vector<SidecarPlan> sidecars;
  // The folders the planned files need, outermost first: every planned
  // parent folder (whether it exists or not) and, before it, each of its
  // ancestors that is missing at planning time, so that the apply creates —
  // and its undo later removes — every level it adds.
  std::vector<std::string> dirs_to_create;
  bool has_cover = false;
  std::string cover_url;
  // A source lies on another device than the output folder.
  bool cross_volume = false;
  // Reasons that block the apply, in the order found; empty: it may run.
  std::vector<std::string> conflicts;
  // Only in plans resolved from a plugin's layout intent.
  std::optional<LayoutPreview> preview;

  bool operator==(const ApplyPlan&) const = default;
};

// The conflict texts, each a whole entry of ApplyPlan::conflicts.
namespace conflicts {
// "Candidate has no title — refuse to apply"
std::string no_title();
// "Output profile render failed: {naming error}"
std::string profile_render_failed(std::string_view naming_error);
// "{provider} provider produced {n} video destinations for {m} inputs"
std::string destination_count(std::string_view provider_id, std::size_t destinations,
                              std::size_t sources);
// "Two source files would resolve to the same destination: {path}"
std::string duplicate_destination(std::string_view path);
// "Destination already exists: {path}"
std::string destination_exists(std::string_view path);
// "Cover URL is not in {provider} provider's image-host allowlist: {url}"
std::string cover_not_allowed(std::string_view provider_id, std::string_view url);
// "Poster URL is not in {provider} provider's image-host allowlist: {url}"
std::string poster_not_allowed(std::string_view provider_id, std::string_view url);
}  // namespace conflicts

// Whether a sidecar of `kind` may be planned for the candidate's artwork: a
// poster kind needs a non-empty poster URL or cover URL, a fanart kind a
// non-empty cover URL; NFO kinds are always allowed.
bool artwork_url_allows(SidecarKind kind, const Candidate& candidate);

// The plan of one in-process apply. With a profile, movies and TV episodes
// are named from its templates; otherwise (or when the profile fails to
// render, which is then a conflict) the provider's own layout is used. Never
// fails: every problem is a conflict.
ApplyPlan build_plan_with_profile(const std::filesystem::path& out_dir,
                                  const std::vector<std::string>& src_paths,
                                  const Candidate& candidate, const MetadataProvider& provider,
                                  const std::optional<Profile>& profile);

// A naming error is a text: "video template: {template error}" or
// "sidecar template `{template}`: {template error}".
template <typename T>
using NamingResult = tl::expected<T, std::string>;

// The layout of a movie or TV episode from the profile's templates: video
// destinations with part suffixes and the sources' extensions, the sidecars
// sorted by path, and the parent folders outermost first.
[[nodiscard]] NamingResult<NamingPlan> profile_naming_template(
    const std::filesystem::path& out_dir, const std::vector<std::string>& src_paths,
    const Candidate& candidate, const Profile& profile);

// One sidecar rendered from a path template under the output folder.
[[nodiscard]] NamingResult<SidecarPlan> profile_sidecar(const std::filesystem::path& out_dir,
                                                        std::string_view path_template,
                                                        const Candidate& candidate,
                                                        SidecarKind kind, WritePolicy policy);

// Appends the sidecars of `pairs` whose artwork kind has a template in `map`
// and whose sidecar kind the candidate's artwork allows.
[[nodiscard]] NamingResult<void> push_profile_artwork(
    std::vector<SidecarPlan>& out, const std::filesystem::path& out_dir, const Candidate& candidate,
    const ArtworkMap& map, const std::vector<std::pair<ArtworkKind, SidecarKind>>& pairs,
    WritePolicy policy);

// The extension a destination video takes from its source: what follows the
// file name's last dot when the name has a dot that is not its first
// character and that text is valid UTF-8 ("" for a name ending in a dot);
// otherwise "mp4".
std::string video_extension(std::string_view src_path);

// JSON form: keys in member order, "preview" only when present. Reading
// requires the ten other keys, takes "preview" absent or null as none, and
// ignores undeclared keys.
json::OrderedValue to_json(const ApplyPlan& plan);
[[nodiscard]] Status read_into(const json::Value& v, ApplyPlan& out);

}  // namespace quillery::apply
