// Carrying out a plugin's resolved layout: every sidecar's bytes fetched and
// checked while nothing on disk has changed, then folders, moves and sidecar
// writes, each recorded so that a later failure rolls all of it back, and
// last one undo journal record of the same form as an in-process apply. A
// durable intent written before the first change lets the start-up pass
// settle an apply that a crash cut short, as for an in-process apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/metadata/media_kinds/plugin_kind_filename_template.h"
#include "app/organise/apply/plugin_resolve.h"
#include "app/organise/apply/transaction.h"
#include "base/error/error.h"
#include "plugin-api/provider/provider.h"

namespace quillery::apply::plugin_apply {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxDecodePixels = 80000000;
inline constexpr std::size_t kDefaultMaxBodyBytes = 8388608;

// What the apply needs of the plugin's host services: the cap on bodies it
// downloads for the plugin and the download itself (allow-list, redirects
// and the cap applied there). The plugin manager's capability router fills
// it in.
class PluginApplyHost {
 public:
  virtual ~PluginApplyHost() = default;
  virtual std::size_t max_body_bytes() const = 0;
  [[nodiscard]] virtual plugin_api::ProviderResult<Bytes> fetch_bytes_for_apply(
      std::string_view provider_id, std::string_view url) const = 0;
};

// The host services of every running plugin, by provider. The set-up shares
// them as application state beside the plugin manager; without them no
// plugin apply runs.
class PluginApplyHosts {
 public:
  virtual ~PluginApplyHosts() = default;
  // The host services of the running plugin that declares `provider_id`;
  // null when none does.
  virtual std::shared_ptr<const PluginApplyHost> host_for(std::string_view provider_id) const = 0;
};

// The options of one execution; the journal directory is absent when it
// could not be resolved.
struct PluginApplyOptions {
  std::optional<std::string> journal_dir;
  std::optional<std::string> batch_id;
  std::optional<std::string> scanned_kind_id;
  bool require_undoable = false;
  // The destinations earlier items of the same batch created: a plan that
  // would create one of them again is refused before anything is touched,
  // and a successful apply adds its videos and new sidecars.
  journal::PathSet* taken_by_batch = nullptr;
};

// The file names of the last movie NFO, poster and fanart in the plan.
plugin_api::protocol::FinalSidecarContext final_sidecar_context_from_plan(
    const apply::ApplyPlan& plan);

// The region of the image as a JPEG of quality 75; the dimensions are read
// from the header and checked against the decode cap before decoding.
[[nodiscard]] Result<Bytes> crop_image_to_region(const Bytes& image,
                                                 const plugin_api::protocol::CropRegion& region);

// Refuses a path outside the root or one with a symbolic link below the root.
[[nodiscard]] Status refuse_existing_symlink_components(const std::string& path,
                                                        const std::string& canonical_root);

// Each kept sidecar's bytes, in plan order; NFO bytes pass the plugin NFO check.
[[nodiscard]] Result<std::vector<std::pair<std::string, Bytes>>> prefetch_sidecar_bytes(
    const plugin_resolve::ResolvedPluginApplyPlan& resolved,
    const plugin_api::provider::MetadataProvider& provider, const PluginApplyHost& host,
    const plugin_api::Candidate& candidate);

// Undoes what the lists hold: sidecars removed, moves reversed newest first
// without replacing anything, created folders removed newest first. Goes on
// after a failure; none when everything went back.
//
// A failure after the first change is reported with the step's message;
// when the rollback left something in place, " (rollback incomplete; not
// restored: {paths})" follows it, the paths joined by ", " (a sidecar not
// removed, a video's original path, a folder not removed).
std::optional<std::string> rollback_plan(
    const std::vector<std::pair<std::string, std::string>>& moves_done,
    const std::vector<std::string>& sidecars_written, const std::vector<std::string>& dirs_created);

// Carries out the plan. Before its first change it gives up with "the
// application is quitting; nothing was changed" once the application is
// quitting. With a journal folder, it then writes a durable intent naming
// every planned move, the folders not there yet and every new sidecar with
// its bytes' identity (nothing is changed when that fails with
// `require_undoable`; otherwise the apply goes on without it, logged), and
// removes it with the commit of the undo record, whose id it reserves: the
// start-up pass (recovery.h) reverses an apply that a crash cut short. A
// rollback that cannot put everything back leaves the intent open, so the
// next start tries again.
[[nodiscard]] Result<apply::AppliedReport> execute_resolved_plan_impl(
    const plugin_resolve::ResolvedPluginApplyPlan& resolved,
    const plugin_api::provider::MetadataProvider& provider, const PluginApplyHost& host,
    const plugin_api::Candidate& candidate, const PluginApplyOptions& options);

// The plan a plugin apply would carry out, changing nothing: the plugin's
// layout intent, the kind's templates, resolution under `root`.
[[nodiscard]] Result<apply::ApplyPlan> preview_via_plugin(
    const plugin_api::provider::MetadataProvider& provider, const plugin_api::Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root,
    const plugin_kind_filename_template::TemplatesByKind& templates);

// The whole plugin apply: the plugin's layout intent, the kind's templates,
// resolution under `root`, execution. `host` is null when no running plugin
// declares the provider.
[[nodiscard]] Result<apply::AppliedReport> apply_via_plugin(
    const plugin_api::provider::MetadataProvider& provider, const plugin_api::Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root, const PluginApplyHost* host,
    const plugin_kind_filename_template::TemplatesByKind& templates,
    const PluginApplyOptions& options);

}  // namespace quillery::apply::plugin_apply
