/*
 * Carries out one plugin-described apply: it creates folders, moves the videos, writes the
 * sidecars and stores a record from which the apply can be undone. A provider's layout intent is
 * templated and resolved into a plan, and then the bytes for the planned sidecars are fetched and
 * checked in memory before anything on disk changes. A durable intent is opened before the first
 * change when there is a journal folder. From then on, lists of finished steps drive the rollback,
 * the stored record and the report, so a step enters its list only once it has succeeded. Preview
 * follows the same path but stops at the plan.
 */
#include "app/organise/apply/plugin_apply.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "app/metadata/images/codec.h"
#include "app/organise/apply/apply_intent.h"
#include "app/organise/apply/nfo_check.h"
#include "app/organise/apply/sidecar.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "base/fs/fs.h"
#include "base/log/log.h"

namespace quillery::apply::plugin_apply {

namespace {

using apply::AppliedReport;
using apply::ApplyPlan;
using plugin_api::Candidate;
using plugin_api::naming::SidecarKind;
using plugin_api::protocol::CropFromUrl;
using plugin_api::protocol::CropRegion;
using plugin_api::protocol::DownloadFromUrl;
using plugin_api::protocol::FinalSidecarContext;
using plugin_api::protocol::InlineContent;
using plugin_api::protocol::LayoutIntent;
using plugin_api::protocol::RenderViaRpc;
using plugin_api::provider::MetadataProvider;

// Splits the sidecar kinds into text and image slots: fetch_one allows `make_nfo` only for these
// kinds and cropping only for the others, and prefetch_sidecar_bytes validates just these as NFO
// text.
bool is_nfo_kind(SidecarKind kind) {
  return kind == SidecarKind::MovieNfo || kind == SidecarKind::TvShowNfo ||
         kind == SidecarKind::TvEpisodeNfo || kind == SidecarKind::SeasonNfo;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string show_region(const CropRegion& r) {
  return fmt::format(
      "CropRegion {{ x_permille: {}, y_permille: {}, width_permille: {}, height_permille: {} }}",
      r.x_permille, r.y_permille, r.width_permille, r.height_permille);
}

Result<Bytes> download(const MetadataProvider& provider, const PluginApplyHost& host,
                       const std::string& url) {
  auto bytes = host.fetch_bytes_for_apply(provider.id(), url);
  if (!bytes) {
    return make_error(
        fmt::format("plugin sidecar download {} failed: {}", url, bytes.error().display()));
  }
  return std::move(*bytes);
}

// Turns one planned sidecar's content into its final bytes, trying the content alternatives in
// turn. Requests that do not fit the slot are refused before the plugin is called or a download
// starts. The cap is applied here to inline bytes, to the plugin's NFO answer and to a finished
// crop.
Result<Bytes> fetch_one(const std::string& path, SidecarKind kind,
                        const plugin_api::protocol::SidecarContent& content,
                        const MetadataProvider& provider, const PluginApplyHost& host,
                        const Candidate& candidate, const FinalSidecarContext& context) {
  const std::size_t cap = host.max_body_bytes();
  if (const auto* inline_bytes = std::get_if<InlineContent>(&content)) {
    if (inline_bytes->bytes.size() > cap) {
      return make_error(
          fmt::format("plugin inline sidecar `{}` is {} bytes, exceeds host body cap of {} bytes",
                      path, inline_bytes->bytes.size(), cap));
    }
    return inline_bytes->bytes;
  }
  if (const auto* url = std::get_if<DownloadFromUrl>(&content)) {
    return download(provider, host, url->url);
  }
  if (const auto* rpc = std::get_if<RenderViaRpc>(&content)) {
    if (rpc->method != "make_nfo") {
      return make_error(fmt::format(
          "plugin sidecar `{}` requested unsupported RPC method `{}` (only `make_nfo` is "
          "recognized)",
          path, rpc->method));
    }
    // The right method name is not enough: without this check a plugin could have NFO text
    // rendered into an image slot such as a poster.
    if (!is_nfo_kind(kind)) {
      return make_error(fmt::format(
          "plugin sidecar `{}` (kind {}) requested `make_nfo` but the slot is not an NFO", path,
          apply::nfo_schema::slot_name(kind)));
    }
    auto bytes = provider.make_nfo_with_context(candidate, kind, context);
    if (!bytes) {
      return make_error(
          fmt::format("plugin make_nfo for `{}` failed: {}", path, bytes.error().display()));
    }
    if (bytes->size() > cap) {
      return make_error(fmt::format(
          "plugin make_nfo response for `{}` is {} bytes, exceeds host body cap of {} bytes", path,
          bytes->size(), cap));
    }
    return std::move(*bytes);
  }
  // std::get throws if the content holds something else, so a new alternative of SidecarContent
  // needs its own branch above this line.
  const auto& crop = std::get<CropFromUrl>(content);
  if (is_nfo_kind(kind)) {
    return make_error(fmt::format(
        "plugin sidecar `{}` (kind {}) requested CropFromUrl but the slot is not an image", path,
        apply::nfo_schema::slot_name(kind)));
  }
  // Edges are in thousandths of the image, so x=600 with width=400 ends exactly at 1000 and
  // passes, while x=601 with width=400 is refused. Checking before the download means a bad region
  // costs no request, and crop_image_to_region relies on these bounds.
  const CropRegion& r = crop.region;
  if (r.width_permille == 0 || r.height_permille == 0 || r.x_permille + r.width_permille > 1000 ||
      r.y_permille + r.height_permille > 1000) {
    return make_error(fmt::format(
        "plugin sidecar `{}` declared an out-of-bounds {} (permille fields must satisfy "
        "width>0, height>0, x+width<=1000, y+height<=1000)",
        path, show_region(r)));
  }
  auto source = download(provider, host, crop.url);
  if (!source) return source;
  auto cut = crop_image_to_region(*source, r);
  if (!cut) {
    return make_error(fmt::format("plugin sidecar `{}` crop_from_url decode/crop/encode failed: {}",
                                  path, cut.error().message()));
  }
  // The crop is encoded anew, so its size does not follow from that of the source and has to be
  // measured against the cap separately.
  if (cut->size() > cap) {
    return make_error(fmt::format(
        "plugin sidecar `{}` re-encoded crop is {} bytes, exceeds host body cap of {} bytes", path,
        cut->size(), cap));
  }
  return cut;
}

// The text starts with a space because callers append it directly to their message; with no
// failures it is empty and the message stays unchanged.
std::string rollback_suffix(const std::optional<std::string>& failures) {
  return failures ? fmt::format(" rollback also failed: {}", *failures) : std::string();
}

// Matches both `Film-poster.jpg` beside a video and a plain `poster.jpg` inside a folder. The
// slash keeps a name like `myposter.jpg` out, and also a bare `poster.jpg` without any folder
// before it.
bool is_report_image(std::string_view path) {
  return ends_with(path, "-poster.jpg") || ends_with(path, "-fanart.jpg") ||
         ends_with(path, "/poster.jpg") || ends_with(path, "/fanart.jpg");
}

// A PNG's width and height straight from its header chunk (the decoder's
// own reader refuses very wide images before the cap could name them).
std::optional<images::Dimensions> png_header_dimensions(std::string_view bytes) {
  // The PNG signature takes 8 bytes and the chunk length 4, which puts the type at 12, the width
  // at 16 and the height at 20. So 24 bytes are the least that hold all of them.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Big-endian: the bytes 00 00 07 80 give 0x780, which is 1920. The cast matters where char is
    // signed, since 0x80 would otherwise extend to 0xFFFFFF80 and overwrite the higher bytes.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return images::Dimensions{be32(16), be32(20)};
}

}  // namespace

// Collects the final file names, without folders, that a plugin may mention inside the NFO it
// renders. A kind missing from the plan leaves its field at the default, and if a kind occurs
// twice the later sidecar wins.
FinalSidecarContext final_sidecar_context_from_plan(const ApplyPlan& plan) {
  FinalSidecarContext context;
  for (const auto& sidecar : plan.sidecars) {
    if (sidecar.kind == SidecarKind::MovieNfo) context.nfo_filename = fs::file_name(sidecar.path);
    if (sidecar.kind == SidecarKind::Poster) context.poster_filename = fs::file_name(sidecar.path);
    if (sidecar.kind == SidecarKind::Fanart) context.fanart_filename = fs::file_name(sidecar.path);
  }
  return context;
}

// Cuts a permille region out of a JPEG or PNG and returns it as JPEG. The steps run from cheap to
// costly: format, header dimensions, pixel cap, and only then the full decode. The region's bounds
// are not checked here; fetch_one does that before calling.
Result<Bytes> crop_image_to_region(const Bytes& image, const CropRegion& region) {
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  const auto format = images::detect_format(bytes);
  if (format != images::ImageFormat::Jpeg && format != images::ImageFormat::Png) {
    return make_error("probe image dimensions");
  }
  // Starts out as an error so that a PNG whose header cannot be read keeps it and fails at the
  // common check below.
  Result<images::Dimensions> dims = make_error("probe image dimensions");
  if (format == images::ImageFormat::Png) {
    if (auto header = png_header_dimensions(bytes)) dims = *header;
  } else {
    dims = images::probe_dimensions(bytes);
  }
  if (!dims) return make_error(Error(dims.error()).add_context("probe image dimensions"));
  // The 64-bit type keeps the product below from wrapping: 65536 x 65536 would come out as 0 in 32
  // bits and slip under the cap.
  const std::uint64_t w = dims->width;
  const std::uint64_t h = dims->height;
  // Must stay ahead of the decode, because a small compressed file can declare dimensions that
  // need a huge pixel buffer.
  if (w * h > kMaxDecodePixels) {
    return make_error(fmt::format(
        "source image {}x{} ({} pixels) exceeds host decode cap of {} pixels — refusing decode", w,
        h, w * h, kMaxDecodePixels));
  }
  auto decoded = images::decode(bytes);
  if (!decoded) return make_error(Error(decoded.error()).add_context("decode source image"));
  // Both edges are scaled and rounded down on their own, and the size is taken from their
  // difference. With w=1500, x=527 and width=473, left is 790 and right is 1500, so the crop
  // reaches the image's edge. Scaling the width alone would give 709 and lose the last column.
  const std::uint64_t left = region.x_permille * w / 1000;
  const std::uint64_t top = region.y_permille * h / 1000;
  const std::uint64_t right = (std::uint64_t{region.x_permille} + region.width_permille) * w / 1000;
  const std::uint64_t bottom =
      (std::uint64_t{region.y_permille} + region.height_permille) * h / 1000;
  // A thin region on a small image can round to nothing: with w=100, x=500 and width=5, both edges
  // come out as 50. The check also keeps the unsigned subtractions below from wrapping.
  if (right <= left || bottom <= top) {
    return make_error(fmt::format(
        "computed crop region is empty for source image {}x{}: left={} top={} right={} bottom={} "
        "(region {})",
        w, h, left, top, right, bottom, show_region(region)));
  }
  auto cut = images::crop(*decoded, static_cast<std::uint32_t>(left),
                          static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(right - left),
                          static_cast<std::uint32_t>(bottom - top));
  if (!cut) return make_error(Error(cut.error()).add_context("re-encode cropped image as JPEG"));
  // The result is JPEG for a PNG source too, so the sidecar's bytes do not depend on the format
  // the download came in.
  auto jpeg = images::encode_jpeg(*cut, 75);
  if (!jpeg) return make_error(Error(jpeg.error()).add_context("re-encode cropped image as JPEG"));
  return Bytes(jpeg->begin(), jpeg->end());
}

// Walks the path one component at a time below the root and fails at the first symlink, which
// could lead a write out of the library. For root `/m` and path `/m/A/B` it looks at `/m/A` and
// then `/m/A/B`; the root itself is not examined, and a path equal to it passes. The answer holds
// only for the moment of the call, so the executor repeats it before each folder, move and
// sidecar.
Status refuse_existing_symlink_components(const std::string& path,
                                          const std::string& canonical_root) {
  if (!fs::is_within(canonical_root, path)) {
    return make_error(
        fmt::format("path {} not under canonical root {} (defensive)", path, canonical_root));
  }
  const auto root_parts = fs::path_components(canonical_root);
  const auto parts = fs::path_components(path);
  std::string current = fs::normalize_path(canonical_root);
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    current = fs::join_path(current, parts[i]);
    // lstat reports on the link itself; a stat that follows links would describe the target and
    // hide what this check looks for.
    auto st = fs::lstat_path(current);
    if (!st) {
      // Only "not there" lets the check pass over a component (the folders
      // still to be created); any other error leaves open what is there.
      if (st.error().means_absent()) continue;
      return make_error(st.error().message());
    }
    if (S_ISLNK(st->st_mode)) {
      return make_error(fmt::format("path component is a symlink (TOCTOU defense): {}", current));
    }
  }
  return {};
}

// Gets the bytes of every planned sidecar before the executor touches the disk, so a failed
// download or an invalid NFO needs no rollback. The result has one entry per sidecar in plan
// order, and the executor pairs the two lists by index.
Result<std::vector<std::pair<std::string, Bytes>>> prefetch_sidecar_bytes(
    const plugin_resolve::ResolvedPluginApplyPlan& resolved, const MetadataProvider& provider,
    const PluginApplyHost& host, const Candidate& candidate) {
  const FinalSidecarContext context = final_sidecar_context_from_plan(resolved.plan);
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& sidecar : resolved.plan.sidecars) {
    auto content = resolved.contents_by_path.find(sidecar.path);
    if (content == resolved.contents_by_path.end()) {
      return make_error(fmt::format("internal: no content for planned sidecar {}", sidecar.path));
    }
    auto bytes =
        fetch_one(sidecar.path, sidecar.kind, content->second, provider, host, candidate, context);
    if (!bytes) return tl::unexpected(std::move(bytes).error());
    // Applies to NFO text from any source, inline and downloaded as well as rendered by the
    // plugin.
    if (is_nfo_kind(sidecar.kind)) {
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto ok = apply::nfo_schema::validate_plugin_nfo_bytes(text, sidecar.kind, sidecar.path);
          !ok) {
        return tl::unexpected(ok.error());
      }
    }
    // Append for each sidecar without skipping or reordering, or the executor would write one
    // sidecar's bytes to another's path.
    out.emplace_back(sidecar.path, std::move(*bytes));
  }
  return out;
}

namespace {

// One step the rollback could not take back: the path left as it is and
// the reason.
struct RollbackFailure {
  std::string path;
  std::string text;
};

// Takes back the finished steps: sidecars first, then moves, then folders, since the first two may
// lie inside folders that this apply created. A failure is noted and the work goes on, so one
// stuck file does not keep the others from being restored.
std::vector<RollbackFailure> roll_back(
    const std::vector<std::pair<std::string, std::string>>& moves_done,
    const std::vector<std::string>& sidecars_written,
    const std::vector<std::string>& dirs_created) {
  // Only "not found" says a step's file is gone already. After any other
  // status error the step is still tried: the removals and the no-clobber
  // move are safe whatever is there, and their own failures are reported.
  auto known_absent = [](const fs::FsResult<bool>& found) { return found && !*found; };
  std::vector<RollbackFailure> failures;
  for (const auto& path : sidecars_written) {
    if (known_absent(fs::exists(path))) continue;
    if (auto removed = fs::remove_file(path); !removed && !removed.error().means_absent()) {
      failures.push_back(
          {path, fmt::format("failed to remove sidecar {}: {}", path, removed.error().message())});
    }
  }
  // Reverse order matters when one move used a name that an earlier one had freed. After b -> c
  // and then a -> b, undoing must first take b back to a, or c could not return to b.
  for (auto it = moves_done.rbegin(); it != moves_done.rend(); ++it) {
    const auto& [src, dst] = *it;
    if (known_absent(fs::exists_no_follow(dst))) continue;
    // Something now at the source is not overwritten; the video stays at its destination and the
    // source is reported as not restored. If the status of the source cannot be read, the move is
    // still tried and its no-clobber rule decides.
    if (auto at_src = fs::exists_no_follow(src); at_src && *at_src) {
      failures.push_back(
          {src, fmt::format("rollback refused to overwrite reappeared source {} (moved dst {})",
                            src, dst)});
      continue;
    }
    if (auto back = file_ops::rename_no_clobber_with_xdev_fallback(dst, src); !back) {
      failures.push_back({src, fmt::format("rollback failed to move {} -> {}: {}", dst, src,
                                           back.error().message())});
    }
  }
  // Folders were created from the outermost inwards, so going backwards removes a child before its
  // parent.
  for (auto it = dirs_created.rbegin(); it != dirs_created.rend(); ++it) {
    if (known_absent(fs::exists_no_follow(*it))) continue;
    if (auto removed = fs::remove_directory(*it); !removed && !removed.error().means_absent()) {
      failures.push_back(
          {*it, fmt::format("failed to remove dir {}: {}", *it, removed.error().message())});
    }
  }
  return failures;
}

// What the apply is about to do, for its durable intent: every planned
// move, the planned folders not there yet (outermost first, as the plan
// lists every level), and every sidecar not there yet with the bytes it
// will hold. A folder whose status cannot be read fails the apply here,
// before anything is changed: it could be neither claimed nor left out.
Result<journal::Intent> planned_intent(const ApplyPlan& plan,
                                       const std::vector<std::pair<std::string, Bytes>>& contents) {
  journal::Intent planned;
  planned.kind = journal::IntentKind::Apply;
  planned.record_id = journal::new_record_id();
  planned.moves = plan.video_renames;
  apply::identify_sources(planned);
  for (const std::string& dir : plan.dirs_to_create) {
    // A symlink or a plain file at this path also counts as present and is left out of the intent;
    // the executor's folder loop refuses both later.
    auto st = fs::lstat_path(dir);
    if (st) continue;
    if (!st.error().means_absent()) {
      return make_error(fmt::format("stat dir-to-create {}: {}", dir, st.error().message()));
    }
    planned.dirs.push_back(dir);
  }
  for (const auto& [path, bytes] : contents) {
    if (!fs::lstat_path(path))
      planned.creates.push_back(journal::identify_sidecar_bytes(path, bytes));
  }
  return planned;
}

// An empty optional means that everything went back, and callers take it as the sign that the
// intent may be closed. Otherwise the reasons are joined as `first; second`.
std::optional<std::string> failure_text(const std::vector<RollbackFailure>& failures) {
  if (failures.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i].text;
  return joined;
}

}  // namespace

// Gives only the joined reasons; the paths left unrestored are dropped here, so code that must
// name them calls roll_back directly.
std::optional<std::string> rollback_plan(
    const std::vector<std::pair<std::string, std::string>>& moves_done,
    const std::vector<std::string>& sidecars_written,
    const std::vector<std::string>& dirs_created) {
  return failure_text(roll_back(moves_done, sidecars_written, dirs_created));
}

// Runs the resolved plan: conflicts, prefetch and intent come first and can fail without a trace
// among the media files. Then come folders, videos and sidecars, each relying on the ones before,
// and last the undo record. Once changes begin, every error return has to go through a rollback,
// either fail_after_change or roll_back_unjournaled.
Result<AppliedReport> execute_resolved_plan_impl(
    const plugin_resolve::ResolvedPluginApplyPlan& resolved, const MetadataProvider& provider,
    const PluginApplyHost& host, const Candidate& candidate, const PluginApplyOptions& options) {
  const ApplyPlan& plan = resolved.plan;
  // A copy, because the plan is const and clashes with earlier items of the batch are added to the
  // same list.
  std::vector<std::string> conflicts = plan.conflicts;
  if (options.taken_by_batch != nullptr) {
    const journal::PathSet& taken = *options.taken_by_batch;  // read only here
    for (const auto& [src, dst] : plan.video_renames) {
      if (taken.contains(dst)) conflicts.push_back(apply::taken_by_batch_conflict(dst));
    }
    for (const auto& sidecar : plan.sidecars) {
      // Only a sidecar that must be new clashes with one written earlier in the batch. Under
      // another policy the shared path is let through, and write_sidecar decides what happens to
      // the file.
      if (sidecar.write_policy == apply::WritePolicy::CreateNew && taken.contains(sidecar.path)) {
        conflicts.push_back(apply::taken_by_batch_conflict(sidecar.path));
      }
    }
  }
  if (!conflicts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
      joined += (i ? "; " : "") + conflicts[i];
    }
    return make_error(fmt::format("apply blocked: {}", joined));
  }
  auto prefetched = prefetch_sidecar_bytes(resolved, provider, host, candidate);
  if (!prefetched) return tl::unexpected(std::move(prefetched).error());

  // Stays empty without a journal folder, and then no existing sidecar is claimed as a dependency.
  // If the journal cannot be read the apply stops, as it could not tell its own sidecars from the
  // user's.
  journal::PathSet app_managed;
  if (options.journal_dir) {
    auto managed = journal::collect_app_managed_paths(*options.journal_dir);
    if (!managed) {
      return make_error(
          Error(managed.error())
              .add_context(fmt::format("read undo journal to classify app-managed sidecars: {}",
                                       managed.error().message())));
    }
    app_managed = std::move(*managed);
  }

  // The durable intent: before the first change, what this apply is about
  // to move, create and write, so that a crash at any point leaves enough on
  // disk for the start-up pass to put everything back. Once the application
  // is quitting, the apply gives up here, with or without a journal: nothing
  // has changed so far.
  std::optional<journal::Intent> intent;
  if (options.journal_dir) {
    ASSIGN_OR_RETURN(journal::Intent planned, planned_intent(plan, *prefetched));
    ASSIGN_OR_RETURN(intent, apply::begin_apply_intent(*options.journal_dir, std::move(planned),
                                                       options.require_undoable));
  } else {
    RETURN_IF_ERROR(journal::refuse_if_quitting());
  }
  // Ends the intent only once it has served: after a complete rollback or when the apply stands.
  // Closing it earlier would leave a crash with nothing to recover from.
  auto close_intent = [&] {
    if (options.journal_dir) apply::end_apply_intent(*options.journal_dir, intent);
  };

  // These lists say what has really happened, as opposed to what was planned. The lambdas below
  // capture them by reference and so see their state at the moment of a failure.
  std::vector<std::pair<std::string, std::string>> moves_done;
  std::vector<journal::VideoIdentity> videos;  // of the moved videos, at their destinations
  std::vector<std::string> sidecars_written;
  std::vector<std::string> dirs_created;
  std::vector<std::string> dependencies;
  std::vector<journal::SidecarIdentity> identities;
  // The step's error, with what the rollback could not take back appended
  // to the message the user reads: never a failure that looks clean when
  // files were left in place. What could not be restored stays named in the
  // open intent, so the next start tries again.
  auto fail_after_change = [&](Error error) -> tl::unexpected<Error> {
    const std::vector<RollbackFailure> failures =
        roll_back(moves_done, sidecars_written, dirs_created);
    if (failures.empty()) close_intent();
    if (!failures.empty()) {
      LOG_WARN("plugin apply rollback incomplete: {}", *failure_text(failures));
      std::string paths;
      for (std::size_t i = 0; i < failures.size(); ++i) paths += (i ? ", " : "") + failures[i].path;
      const std::string message = error.message();
      error.add_context(fmt::format("{} (rollback incomplete; not restored: {})", message, paths));
    }
    return tl::unexpected(std::move(error));
  };

  for (const auto& dir : plan.dirs_to_create) {
    if (auto ok = refuse_existing_symlink_components(dir, resolved.canonical_root); !ok) {
      return fail_after_change(ok.error());
    }
    auto st = fs::lstat_path(dir);
    if (!st) {
      if (st.error().kind() != fs::ErrorKind::NotFound) {
        return fail_after_change(
            Error(fmt::format("stat dir-to-create {}: {}", dir, st.error().message())));
      }
      if (auto made = fs::create_directory(dir, 0777); !made) {
        return fail_after_change(
            Error(made.error()).add_context(fmt::format("create dir {}", dir)));
      }
      // Only a folder made by this apply is listed, so neither the rollback nor a later undo
      // treats one that was already there as its own.
      dirs_created.push_back(dir);
    } else if (S_ISLNK(st->st_mode)) {
      // For a folder below the root, the check above has already refused a link, so this catches
      // one that appeared between the two looks.
      return fail_after_change(Error(fmt::format("dir-to-create is a symlink (TOCTOU): {}", dir)));
    } else if (!S_ISDIR(st->st_mode)) {
      return fail_after_change(
          Error(fmt::format("dir-to-create exists but is not a directory: {}", dir)));
    }
  }
  for (const auto& [src, dst] : plan.video_renames) {
    if (auto ok = refuse_existing_symlink_components(fs::parent_path(dst), resolved.canonical_root);
        !ok) {
      return fail_after_change(ok.error());
    }
    if (auto moved = file_ops::rename_with_xdev_fallback(src, dst); !moved) {
      return fail_after_change(moved.error());
    }
    // Listed before the video is identified, so that a failure in that step still moves the file
    // back.
    moves_done.emplace_back(src, dst);
    journal::note_file_progress();
    // Which file the video is now, for the undo and the re-tag to ask.
    auto video = journal::identify_video(dst);
    if (!video) return fail_after_change(caused(video.error(), "identify the moved video"));
    videos.push_back(std::move(*video));
  }
  for (std::size_t i = 0; i < plan.sidecars.size(); ++i) {
    const auto& sidecar = plan.sidecars[i];
    if (auto ok = refuse_existing_symlink_components(fs::parent_path(sidecar.path),
                                                     resolved.canonical_root);
        !ok) {
      return fail_after_change(ok.error());
    }
    auto written =
        apply::write_sidecar(sidecar.path, (*prefetched)[i].second, sidecar.write_policy);
    if (!written) return fail_after_change(written.error());
    journal::note_file_progress();
    // With any other outcome the file there was not written by this apply and must not be listed
    // for removal. If an earlier apply wrote it, it becomes a dependency; if it is the user's own,
    // it goes unrecorded.
    if (*written == apply::SidecarWriteOutcome::Written) {
      sidecars_written.push_back(sidecar.path);
      identities.push_back(journal::identify_sidecar_bytes(sidecar.path, (*prefetched)[i].second));
    } else if (app_managed.contains(sidecar.path)) {
      dependencies.push_back(sidecar.path);
    }
  }

  // A shared sidecar (show or season NFO and artwork) that was there at
  // planning is left out of the plan. When an earlier apply wrote it, this
  // apply relies on it too and claims it, so that undoing the earlier apply
  // does not delete a file this one still needs.
  for (const std::string& path : resolved.kept_existing) {
    if (!app_managed.contains(path)) continue;
    // The sidecar loop may have claimed the same path already, and a dependency should appear in
    // the record once.
    if (std::find(dependencies.begin(), dependencies.end(), path) != dependencies.end()) continue;
    if (fs::lstat_path(path)) dependencies.push_back(path);
  }
  // The destinations a later item of the same batch may not take again.
  auto note_taken = [&] {
    if (options.taken_by_batch == nullptr) return;
    for (const auto& [src, dst] : moves_done) options.taken_by_batch->insert(dst);
    for (const auto& path : sidecars_written) options.taken_by_batch->insert(path);
  };

  AppliedReport report;
  report.base_name = plan.base_name;
  // Takes the first movie or episode NFO in plan order, whether it was written now or already
  // there; show and season NFOs are passed over.
  for (const auto& sidecar : plan.sidecars) {
    if (sidecar.kind == SidecarKind::MovieNfo || sidecar.kind == SidecarKind::TvEpisodeNfo) {
      report.nfo_path = sidecar.path;
      break;
    }
  }
  // Lists only images written by this apply, so existing artwork that was kept does not show up as
  // new.
  for (const auto& path : sidecars_written) {
    if (is_report_image(path)) report.images.push_back(path);
  }
  for (const auto& [src, dst] : moves_done) report.renamed.push_back(dst);

  // The rollback of a require_undoable apply that cannot be journaled; the
  // intent ends with it when everything went back.
  auto roll_back_unjournaled = [&] {
    auto failures = rollback_plan(moves_done, sidecars_written, dirs_created);
    if (!failures) close_intent();
    return failures;
  };
  // Without a journal the files are in place but no undo can be recorded. A caller that requires
  // undo gets everything rolled back and an error; any other gets a report with a warning.
  if (!options.journal_dir) {
    if (options.require_undoable) {
      const auto failures = roll_back_unjournaled();
      return make_error(fmt::format(
          "plugin apply succeeded but journal directory is unavailable; changes have been rolled "
          "back:{}",
          rollback_suffix(failures)));
    }
    report.journal_warning =
        "this apply is not persistently undoable: journal directory unavailable";
    note_taken();
    return report;
  }
  journal::UndoRecord record;
  record.provider_id = plan.provider_id;
  record.provider_name = plan.provider_name;
  record.candidate_title = plan.base_name;
  record.base_name = plan.base_name;
  // The lists of moves, sidecars and folders are copied rather than moved out, because the
  // failures below still need them for the rollback and note_taken reads them after that.
  record.video_renames = moves_done;
  record.sidecars = sidecars_written;
  record.created_dirs = dirs_created;
  record.batch_id = options.batch_id;
  record.scanned_kind_id = options.scanned_kind_id;
  record.depends_on_sidecars = dependencies;
  record.sidecar_ref_schema_version = 1;
  record.sidecar_identities = std::move(identities);
  record.video_identities = std::move(videos);
  // The kept sidecars this apply claims, with what the program wrote there:
  // one the user changed stays theirs.
  if (!record.depends_on_sidecars.empty()) {
    auto claimed = journal::claim_identities(*options.journal_dir, record.depends_on_sidecars);
    // Files have already changed but no record exists yet, so a failure here still has to roll
    // everything back.
    if (!claimed) return fail_after_change(claimed.error());
    record.sidecar_identities.insert(record.sidecar_identities.end(), claimed->begin(),
                                     claimed->end());
  }
  // Sharing the intent's id ties the record to it: after a crash between storing the record and
  // closing the intent, both are found under one id.
  record.id = intent ? intent->record_id : journal::new_record_id();
  auto stored = journal::store_apply_record(*options.journal_dir, record);
  if (!stored) {
    const std::string why = stored.error().message();
    if (options.require_undoable) {
      const auto failures = roll_back_unjournaled();
      return make_error(fmt::format(
          "plugin apply succeeded but undo journal could not be persisted; changes have been "
          "rolled back: {}{}",
          why, rollback_suffix(failures)));
    }
    // The apply stands without a record: the start-up pass must not reverse it.
    close_intent();
    LOG_WARN("failed to write undo journal record (plugin apply itself succeeded): {}", why);
    report.journal_warning = fmt::format("this apply is not persistently undoable: {}", why);
    note_taken();
    return report;
  }
  // Has to follow the stored record. Closing first would leave a moment in which a crash finds
  // changed files with neither an intent nor a record.
  close_intent();
  report.record_id = stored->id;
  note_taken();
  return report;
}

namespace {

// The plugin's layout intent for the candidate with the kind's file-name
// template applied.
Result<LayoutIntent> templated_intent(
    const MetadataProvider& provider, const Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root,
    const plugin_kind_filename_template::TemplatesByKind& templates) {
  auto intent = provider.make_layout_intent(candidate, src_paths, root);
  if (!intent) {
    return make_error(fmt::format("plugin make_layout_intent: {}", intent.error().display()));
  }
  auto templated =
      plugin_kind_filename_template::apply_template_to_intent(*intent, candidate, templates);
  if (!templated) return make_error(templated.error().message());
  return std::move(*templated);
}

}  // namespace

// Resolves to a plan without needing a host: no sidecar bytes are fetched and the executor is not
// entered. Conflicts are not turned into an error here; they stay in the plan for the caller to
// show.
Result<apply::ApplyPlan> preview_via_plugin(
    const MetadataProvider& provider, const Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root,
    const plugin_kind_filename_template::TemplatesByKind& templates) {
  ASSIGN_OR_RETURN(LayoutIntent intent,
                   templated_intent(provider, candidate, src_paths, root, templates));
  auto plan = plugin_resolve::resolve_intent_to_plan(intent, candidate, src_paths, root,
                                                     provider.id(), provider.display_name());
  if (!plan) return make_error(plan.error().message);
  return std::move(*plan);
}

// Asks the plugin for its layout again instead of taking a previewed plan, so the result reflects
// the sources and folders as they are now. The executable form also carries the sidecar contents
// and the canonical root that the executor needs.
Result<AppliedReport> apply_via_plugin(
    const MetadataProvider& provider, const Candidate& candidate,
    const std::vector<std::string>& src_paths, const std::string& root, const PluginApplyHost* host,
    const plugin_kind_filename_template::TemplatesByKind& templates,
    const PluginApplyOptions& options) {
  ASSIGN_OR_RETURN(LayoutIntent intent,
                   templated_intent(provider, candidate, src_paths, root, templates));
  auto resolved = plugin_resolve::resolve_intent_to_executable(
      intent, candidate, src_paths, root, provider.id(), provider.display_name());
  if (!resolved) return make_error(resolved.error().message);
  // The executor takes the host by reference, so a missing one has to be caught before the
  // dereference below.
  if (host == nullptr) {
    return make_error(
        fmt::format("internal: no plugin manager entry for provider `{}`", provider.id()));
  }
  auto report = execute_resolved_plan_impl(*resolved, provider, *host, candidate, options);
  if (!report) return make_error(report.error().message());
  return report;
}

}  // namespace quillery::apply::plugin_apply
