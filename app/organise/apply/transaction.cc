#include "app/organise/apply/transaction.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/organise/apply/apply_intent.h"
#include "app/organise/apply/artwork.h"
#include "app/organise/apply/nfo_writer.h"
#include "app/organise/apply/plan.h"
#include "app/organise/apply/sidecar.h"
#include "app/organise/file_ops/moves.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/listing.h"
#include "app/organise/journal/record.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quillery::apply {

namespace {

using Bytes = std::vector<std::uint8_t>;
using plugin_api::naming::SidecarKind;
using plugin_api::naming::WritePolicy;

constexpr std::string_view kImageEndings[] = {"-poster.jpg", "-fanart.jpg", "/poster.jpg",
                                              "/fanart.jpg"};

bool is_image_path(std::string_view path) {
  for (std::string_view ending : kImageEndings) {
    if (path.ends_with(ending)) return true;
  }
  return false;
}

bool exists_in_any_form(const std::string& path) { return fs::lstat_path(path).has_value(); }

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the transaction changed so far, in the order it happened.
struct Changes {
  std::vector<std::pair<std::string, std::string>> moved;  // (source, destination)
  std::vector<std::string> written;                        // sidecars created
  std::vector<journal::SidecarIdentity> identities;        // of the sidecars created
  std::vector<std::string> kept_app_managed;
  std::vector<std::string> created_dirs;
  std::vector<journal::VideoIdentity> videos;  // of the moved videos, at their destinations

  // Takes everything back; every step is tried. Returns what could not be
  // restored: a sidecar that could not be removed, the source path of a
  // video that could not go back, a folder whose removal failed for another
  // reason than holding something.
  std::vector<std::string> roll_back() const {
    std::vector<std::string> not_restored;
    for (const std::string& path : written) {
      auto removed = fs::remove_file(path);
      if (!removed && !removed.error().means_absent()) {
        LOG_WARN("rollback: sidecar {} stays: {}", path, removed.error().message());
        not_restored.push_back(text::lossy_utf8(path));
      }
    }
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (auto back = file_ops::rename_no_clobber_with_xdev_fallback(it->second, it->first);
          !back) {
        LOG_WARN("rollback: video {} stays at {}: {}", it->first, it->second,
                 back.error().message());
        not_restored.push_back(text::lossy_utf8(it->first));
      }
    }
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) {
      auto removed = fs::remove_directory(*it);
      if (removed || removed.error().means_absent()) continue;
      const int err = removed.error().os_errno();
      if (err == ENOTEMPTY || err == EEXIST) continue;  // holds something: kept by design
      LOG_WARN("rollback: folder {} stays: {}", *it, removed.error().message());
      not_restored.push_back(text::lossy_utf8(*it));
    }
    return not_restored;
  }
};

// The folders `create_dir_levels` would make for `dir`, outermost first.
void missing_dir_levels(const std::string& dir, std::vector<std::string>& out) {
  std::vector<std::string> missing;
  for (std::string p = dir; !p.empty() && p != "/" && p != "." && !exists_in_any_form(p);
       p = fs::parent_path(p)) {
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  }
}

// The message of a failed apply after its rollback: unchanged when the
// rollback completed, else with what stays where the apply put it.
Error after_rollback(Error error, const std::vector<std::string>& not_restored) {
  if (not_restored.empty()) return error;
  std::string outer = fmt::format("{} (rollback incomplete; not restored: {})", error.message(),
                                  fmt::join(not_restored, ", "));
  return std::move(error).add_context(std::move(outer));
}

// The plan leaves out a shared sidecar (show or season artwork and NFOs,
// kept if they exist) that is already there. When an earlier apply wrote
// it, this apply relies on it as well and claims it, so that undoing the
// earlier apply does not delete a file this one still needs.
void claim_kept_shared_sidecars(const std::filesystem::path& out_dir,
                                const std::vector<std::string>& src_paths,
                                const plugin_api::Candidate& candidate,
                                const plugin_api::profile::Profile& profile, const ApplyPlan& plan,
                                const journal::PathSet& app_managed,
                                std::vector<std::string>& kept) {
  if (app_managed.empty()) return;
  auto naming = profile_naming_template(out_dir, src_paths, candidate, profile);
  if (!naming) return;
  for (const SidecarPlan& sidecar : naming->sidecars) {
    if (sidecar.write_policy != WritePolicy::SkipIfExists) continue;
    if (!artwork_url_allows(sidecar.kind, candidate)) continue;
    const bool planned = std::any_of(plan.sidecars.begin(), plan.sidecars.end(),
                                     [&](const SidecarPlan& p) { return p.path == sidecar.path; });
    if (planned || !app_managed.contains(sidecar.path)) continue;
    if (std::find(kept.begin(), kept.end(), sidecar.path) != kept.end()) continue;
    if (exists_in_any_form(sidecar.path)) kept.push_back(sidecar.path);
  }
}

void note_taken(const ApplyOptions& options, const Changes& changes) {
  if (options.taken_by_batch == nullptr) return;
  for (const auto& [from, to] : changes.moved) options.taken_by_batch->insert(to);
  for (const std::string& path : changes.written) options.taken_by_batch->insert(path);
}

// Creates `dir` with every missing ancestor, appending each folder made to
// `created`, outermost first, so that the undo removes every level added.
Status create_dir_levels(const std::string& dir, std::vector<std::string>& created) {
  std::vector<std::string> missing;
  for (std::string p = dir; !p.empty() && p != "/" && p != "." && !exists_in_any_form(p);
       p = fs::parent_path(p)) {
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::FsStatus made = fs::create_directory(*it, 0777);
    if (!made) {
      // Another process made it in between: use it, but it is not ours.
      if (made.error().kind() == fs::ErrorKind::Exists) {
        auto st = fs::stat_path(*it);
        if (st && S_ISDIR(st->st_mode)) continue;
      }
      return make_error(Error(made.error()));
    }
    created.push_back(*it);
  }
  return {};
}

Result<Bytes> download(const std::string& url, const plugin_api::provider::MetadataProvider& p,
                       const settings::SettingsStore* store) {
  return http_get_bytes_with_store(url, p.image_request_headers(), store,
                                   [&p](std::string_view u) { return p.accepts_image_url(u); });
}

const Bytes* bytes_for(SidecarKind kind, const Bytes& item_nfo, const Bytes& show_nfo,
                       const Bytes& season_nfo, const std::optional<Bytes>& poster,
                       const std::optional<Bytes>& cover) {
  switch (kind) {
    case SidecarKind::MovieNfo:
    case SidecarKind::TvEpisodeNfo:
      return &item_nfo;
    case SidecarKind::TvShowNfo:
      return &show_nfo;
    case SidecarKind::SeasonNfo:
      return &season_nfo;
    case SidecarKind::Poster:
    case SidecarKind::ShowPoster:
    case SidecarKind::SeasonPoster:
      return poster ? &*poster : nullptr;
    case SidecarKind::Fanart:
    case SidecarKind::ShowFanart:
    case SidecarKind::SeasonFanart:
      return cover ? &*cover : nullptr;
  }
  return nullptr;
}

bool is_poster_kind(SidecarKind kind) {
  return kind == SidecarKind::Poster || kind == SidecarKind::ShowPoster ||
         kind == SidecarKind::SeasonPoster;
}

// Every source must be a regular file (not followed through a link) before
// anything is created, so a bad path never leaves folders behind.
Status check_sources(const std::vector<std::string>& src_paths) {
  for (const std::string& src : src_paths) {
    auto st = fs::lstat_path(src);
    if (!st) {
      if (st.error().kind() == fs::ErrorKind::NotFound) {
        return make_error(fmt::format("source file not found: {}", src));
      }
      return make_error(Error(st.error()).add_context(fmt::format("inspect source {}", src)));
    }
    if (!S_ISREG(st->st_mode)) return make_error(fmt::format("source is not a file: {}", src));
  }
  return {};
}

}  // namespace

std::string taken_by_batch_conflict(std::string_view path) {
  return fmt::format("Another item of this batch already applied to: {}", path);
}

json::OrderedValue to_json(const AppliedReport& report) {
  json::OrderedValue out = json::OrderedValue::object();
  out["base_name"] = report.base_name;
  out["nfo_path"] = report.nfo_path;
  out["images"] = report.images;
  out["renamed"] = report.renamed;
  if (report.journal_warning) out["journal_warning"] = *report.journal_warning;
  if (report.record_id) out["record_id"] = *report.record_id;
  return out;
}

Status read_into(const json::Value& v, AppliedReport& out) {
  static const auto reader = [] {
    json::RecordReader<AppliedReport> r("AppliedReport");
    r.field("base_name", &AppliedReport::base_name)
        .field("nfo_path", &AppliedReport::nfo_path)
        .field("images", &AppliedReport::images)
        .field("renamed", &AppliedReport::renamed)
        .field("journal_warning", &AppliedReport::journal_warning, json::Presence::Defaulted)
        .field("record_id", &AppliedReport::record_id, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

Result<AppliedReport> apply_candidate_with_profile_and_settings(
    const std::filesystem::path& out_dir, const std::vector<std::string>& src_paths,
    const plugin_api::Candidate& candidate, const plugin_api::provider::MetadataProvider& provider,
    const plugin_api::profile::Profile& profile, const ApplyOptions& options) {
  RETURN_IF_ERROR(check_sources(src_paths));
  RETURN_IF_ERROR(journal::refuse_if_quitting());
  if (auto made = fs::create_directories(out_dir.string(), 0777); !made) {
    return make_error(caused(Error(made.error()), "create out dir"));
  }

  ApplyPlan plan = build_plan_with_profile(out_dir, src_paths, candidate, provider, profile);
  if (options.taken_by_batch != nullptr) {
    const journal::PathSet& taken = *options.taken_by_batch;  // read only here
    for (const auto& [from, to] : plan.video_renames) {
      if (taken.contains(to)) plan.conflicts.push_back(taken_by_batch_conflict(to));
    }
    for (const SidecarPlan& sidecar : plan.sidecars) {
      if (sidecar.write_policy == WritePolicy::CreateNew && taken.contains(sidecar.path)) {
        plan.conflicts.push_back(taken_by_batch_conflict(sidecar.path));
      }
    }
  }
  if (!plan.conflicts.empty()) {
    return make_error(fmt::format("apply blocked: {}", fmt::join(plan.conflicts, "; ")));
  }

  std::optional<Bytes> cover;
  if (plan.has_cover) {
    ASSIGN_OR_RETURN(cover, download(candidate.cover_url, provider, options.settings));
  }
  std::optional<Bytes> poster;
  if (candidate.poster_url && !candidate.poster_url->empty()) {
    ASSIGN_OR_RETURN(poster, download(*candidate.poster_url, provider, options.settings));
  } else if (cover) {
    ASSIGN_OR_RETURN(poster, crop_poster_bytes(*cover));
  }

  const nfo::NfoFieldList& fields = profile.nfo.included;
  ASSIGN_OR_RETURN(std::string item_text,
                   nfo::write_nfo_for_profile_apply_with_fields(candidate, fields));
  const Bytes item_nfo = to_bytes(item_text);
  const Bytes show_nfo = to_bytes(nfo::tvshow_nfo_with_fields(candidate, fields));
  const Bytes season_nfo = to_bytes(nfo::season_nfo_with_fields(candidate, fields));

  // A shared snapshot, not a copy: a journal kept long claims many
  // thousands of paths, of which only this apply's sidecars are looked up.
  std::shared_ptr<const journal::PathSet> managed_snapshot;
  if (options.journal_dir) {
    auto managed = journal::app_managed_paths_snapshot(*options.journal_dir);
    if (!managed) {
      return make_error(
          caused(std::move(managed.error()), "read undo journal to classify app-managed sidecars"));
    }
    managed_snapshot = std::move(*managed);
  }
  static const journal::PathSet kNoneManaged;
  const journal::PathSet& app_managed = managed_snapshot ? *managed_snapshot : kNoneManaged;

  // A quitting process begins no change, with or without a journal (the
  // quit may have come while the artwork downloaded): the quit waits only
  // for the changes already under way.
  RETURN_IF_ERROR(journal::refuse_if_quitting());
  // The durable intent: before the first change, what this apply is about
  // to move, create and write, so that a crash at any point leaves enough on
  // disk for the start-up pass to put everything back.
  std::optional<journal::Intent> intent;
  if (options.journal_dir) {
    journal::Intent planned;
    planned.kind = journal::IntentKind::Apply;
    planned.record_id = journal::new_record_id();
    planned.moves = plan.video_renames;
    identify_sources(planned);
    for (const std::string& dir : plan.dirs_to_create) missing_dir_levels(dir, planned.dirs);
    for (const SidecarPlan& sidecar : plan.sidecars) {
      const Bytes* bytes = bytes_for(sidecar.kind, item_nfo, show_nfo, season_nfo, poster, cover);
      if (bytes == nullptr || exists_in_any_form(sidecar.path)) continue;
      planned.creates.push_back(journal::identify_sidecar_bytes(sidecar.path, *bytes));
    }
    ASSIGN_OR_RETURN(intent, begin_apply_intent(*options.journal_dir, std::move(planned),
                                                options.require_undoable));
  }
  // Ends the intent once nothing of it is left to settle; a failure leaves
  // it for the start-up pass, which then finds nothing to do.
  auto close_intent = [&] {
    if (options.journal_dir) end_apply_intent(*options.journal_dir, intent);
  };

  Changes changes;
  auto fail = [&](Error error) -> tl::unexpected<Error> {
    const std::vector<std::string> not_restored = changes.roll_back();
    // What could not be restored stays named in the open intent, so the
    // next start tries again.
    if (not_restored.empty()) close_intent();
    return tl::unexpected<Error>(after_rollback(std::move(error), not_restored));
  };

  for (const std::string& dir : plan.dirs_to_create) {
    if (exists_in_any_form(dir)) continue;
    if (auto made = create_dir_levels(dir, changes.created_dirs); !made) {
      return fail(caused(std::move(made.error()), fmt::format("create dir {}", dir)));
    }
  }

  for (const auto& [from, to] : plan.video_renames) {
    if (auto moved = file_ops::rename_with_xdev_fallback(from, to); !moved) {
      return fail(std::move(moved.error()));
    }
    changes.moved.emplace_back(from, to);
    journal::note_file_progress();
    // Which file the video is now, for the undo and the re-tag to ask.
    auto video = journal::identify_video(to);
    if (!video) return fail(caused(std::move(video.error()), "identify the moved video"));
    changes.videos.push_back(std::move(*video));
  }

  for (const SidecarPlan& sidecar : plan.sidecars) {
    const Bytes* bytes = bytes_for(sidecar.kind, item_nfo, show_nfo, season_nfo, poster, cover);
    if (bytes == nullptr) {
      return fail(Error(is_poster_kind(sidecar.kind)
                            ? "internal: poster sidecar planned but no cover bytes available"
                            : "internal: fanart sidecar planned but no cover bytes available"));
    }
    auto outcome = write_sidecar(sidecar.path, *bytes, sidecar.write_policy);
    if (!outcome) return fail(std::move(outcome.error()));
    journal::note_file_progress();
    if (*outcome == SidecarWriteOutcome::Written) {
      changes.written.push_back(sidecar.path);
      changes.identities.push_back(journal::identify_sidecar_bytes(sidecar.path, *bytes));
    } else if (app_managed.contains(sidecar.path)) {
      changes.kept_app_managed.push_back(sidecar.path);
    }
  }
  claim_kept_shared_sidecars(out_dir, src_paths, candidate, profile, plan, app_managed,
                             changes.kept_app_managed);

  AppliedReport report;
  report.base_name = plan.base_name;
  for (const SidecarPlan& sidecar : plan.sidecars) {
    if (sidecar.kind == SidecarKind::MovieNfo || sidecar.kind == SidecarKind::TvEpisodeNfo) {
      report.nfo_path = sidecar.path;
      break;
    }
  }
  for (const std::string& path : changes.written) {
    if (is_image_path(path)) report.images.push_back(path);
  }
  for (const auto& [from, to] : changes.moved) report.renamed.push_back(text::lossy_utf8(to));

  if (!options.journal_dir) {
    if (options.require_undoable) {
      return fail(Error(
          "apply succeeded but journal directory is unavailable; changes have been rolled back"));
    }
    report.journal_warning =
        "this apply is not persistently undoable: journal directory unavailable";
    note_taken(options, changes);
    return report;
  }

  journal::UndoRecord record;
  record.provider_id = candidate.provider_id;
  record.provider_name = candidate.provider_name;
  record.candidate_title = candidate.title;
  record.base_name = plan.base_name;
  record.video_renames = changes.moved;
  record.sidecars = changes.written;
  record.created_dirs = changes.created_dirs;
  record.batch_id = options.batch_id;
  record.scanned_kind_id = options.scanned_kind_id;
  record.depends_on_sidecars = changes.kept_app_managed;
  record.sidecar_ref_schema_version = 1;
  record.sidecar_identities = changes.identities;
  record.video_identities = changes.videos;
  // The kept sidecars this apply claims, with what the program wrote there:
  // one the user changed stays theirs.
  if (!record.depends_on_sidecars.empty()) {
    auto claimed = journal::claim_identities(*options.journal_dir, record.depends_on_sidecars);
    if (!claimed) return fail(std::move(claimed.error()));
    record.sidecar_identities.insert(record.sidecar_identities.end(), claimed->begin(),
                                     claimed->end());
  }
  record.id = intent ? intent->record_id : journal::new_record_id();
  auto stored = journal::store_apply_record(*options.journal_dir, record);
  if (stored) {
    close_intent();
    report.record_id = stored->id;
    note_taken(options, changes);
    return report;
  }
  const std::string why = stored.error().message();
  if (options.require_undoable) {
    return fail(
        Error(fmt::format("apply succeeded but undo journal could not be persisted; changes have "
                          "been rolled back: {}",
                          why)));
  }
  // The apply stands without a record: the start-up pass must not reverse it.
  close_intent();
  LOG_WARN("failed to write undo journal record (apply itself succeeded): {}", why);
  report.journal_warning = fmt::format("this apply is not persistently undoable: {}", why);
  note_taken(options, changes);
  return report;
}

}  // namespace quillery::apply
