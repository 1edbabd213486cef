/*
 * Turns the page's preview, single and batch apply requests into calls of the planner, the
 * in-process transaction or the plugin route. Each request finds the provider by the candidate's
 * id, settles the output folder, and then branches on supports_in_process_apply: in-process
 * providers work with an output profile, plugin providers with the stored file-name templates. A
 * single apply resolves its profile for itself, while a batch reads settings and templates once
 * and shares them, along with one batch id and one set of taken destinations, among its items.
 * Images are opened to the page only after an apply has succeeded.
 */
#include "app/organise/apply/commands.h"

#include <utility>

#include <fmt/format.h>

#include "app/core/settings/settings.h"
#include "app/core/settings/settings_store.h"
#include "app/library/local_images.h"
#include "app/metadata/media_kinds/kind_template_write.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/apply/plugin_apply.h"
#include "app/organise/journal/intent.h"
#include "app/organise/journal/record.h"
#include "app/organise/profiles/built_in.h"
#include "app/organise/profiles/commands.h"
#include "app/organise/profiles/overrides.h"

namespace quillery::apply {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;
using plugin_api::provider::SharedProvider;
using plugin_kind_filename_template::TemplatesByKind;

// The returned handle shares ownership, so the caller can use the provider for the whole apply. An
// id the registry does not know becomes an error that names it.
Result<SharedProvider> find_provider(const AppHandle& app, std::string_view provider_id) {
  SharedProvider provider = providers::shared_registry(app)->get(provider_id);
  if (!provider) return make_error(fmt::format("unknown provider: {}", provider_id));
  return provider;
}

// Refuses here only when there is neither a folder nor a source to derive one from. With a given
// folder, an empty source list passes this check.
Result<std::filesystem::path> out_dir_for(const std::optional<std::string>& out_dir,
                                          const std::vector<std::string>& src_paths) {
  if (!out_dir && src_paths.empty()) return make_error("no source paths provided");
  return profiles::resolve_out_dir(out_dir, src_paths);
}

// The view points into the caller's string, which must outlive it; absent stays absent.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Lets the page load exactly the image files this apply reported, not their folder. Without a
// LocalImageAccess in the app it does nothing, and the apply still counts as done.
void allow_images(const AppHandle& app, const AppliedReport& report) {
  auto access = app.try_state<local_image::LocalImageAccess>();
  if (!access) return;
  for (const std::string& path : report.images) access->add_exact_image(path);
}

// The profiles of one batch, from one reading of the settings.
struct BatchProfiles {
  settings::Settings settings;
  plugin_api::profile::Profile app_default;
  plugin_api::profile::Profile custom;

  // An absent id gives the app's default and "custom" the user's own profile. Any other id must be
  // a built-in one, and is checked first because profile_from_settings returns a plain profile and
  // has no way to refuse. A built-in profile is then made from the settings kept here.
  Result<plugin_api::profile::Profile> for_id(const std::optional<std::string>& id) const {
    if (!id) return app_default;
    if (*id == "custom") return custom;
    if (!profiles::profile_by_id(*id)) {
      return make_error(fmt::format("unknown output profile: {}", *id));
    }
    return profiles::profile_from_settings(settings, std::string_view(*id));
  }
};

apply::plugin_apply::PluginApplyOptions plugin_options(const ApplyOptions& options) {
  apply::plugin_apply::PluginApplyOptions out;
  out.journal_dir = options.journal_dir;
  out.batch_id = options.batch_id;
  out.scanned_kind_id = options.scanned_kind_id;
  out.require_undoable = options.require_undoable;
  out.taken_by_batch = options.taken_by_batch;
  return out;
}

// The plugin route of an apply: with the host services of the plugin that
// declares the provider, or refused without the plugins' hosts.
Result<AppliedReport> apply_through_plugin(
    const plugin_apply::PluginApplyHosts* hosts, const MetadataProvider& provider,
    const std::vector<std::string>& src_paths, const std::filesystem::path& out_dir,
    const Candidate& candidate, const TemplatesByKind& templates, const ApplyOptions& options) {
  // error() can be taken without a test because callers come here only for providers that fail
  // this check.
  if (hosts == nullptr) return make_error(check_in_process_apply_supported(provider).error());
  // A quitting process starts no plugin work that would end in moves.
  RETURN_IF_ERROR(journal::refuse_if_quitting());
  // Held in a local until the call below returns, since that call gets a bare pointer to the host.
  const std::shared_ptr<const plugin_apply::PluginApplyHost> host = hosts->host_for(provider.id());
  return plugin_apply::apply_via_plugin(provider, candidate, src_paths, out_dir.string(),
                                        host.get(), templates, plugin_options(options));
}

// Applies one item of a batch and returns its failure instead of stopping the others. options
// comes by value, so the kind set for this item does not reach the next one.
Result<AppliedReport> apply_item(AppHandle& app, const BatchApplyItem& item,
                                 const BatchProfiles& profiles,
                                 const plugin_apply::PluginApplyHosts* hosts,
                                 const TemplatesByKind& templates, ApplyOptions options) {
  // Needed beside the check in out_dir_for, which lets an empty list through when the item names a
  // folder.
  if (item.src_paths.empty()) return make_error("no source paths provided");
  ASSIGN_OR_RETURN(SharedProvider provider, find_provider(app, item.candidate.provider_id));
  ASSIGN_OR_RETURN(std::filesystem::path out_dir, out_dir_for(item.out_dir, item.src_paths));
  // Resolved ahead of the branch, so an unknown profile id also fails an item of a plugin
  // provider, which makes no other use of the profile.
  ASSIGN_OR_RETURN(plugin_api::profile::Profile profile, profiles.for_id(item.profile_id));
  options.scanned_kind_id = item.scanned_kind_id;
  if (!provider->supports_in_process_apply()) {
    return apply_through_plugin(hosts, *provider, item.src_paths, out_dir, item.candidate,
                                templates, options);
  }
  return apply_candidate_with_profile_and_settings(out_dir, item.src_paths, item.candidate,
                                                   *provider, profile, options);
}

// completed counts failed items as well as applied ones, so it reaches total however the items of
// a batch turn out.
void emit_progress(AppHandle& app, std::uint64_t completed, std::uint64_t total) {
  json::Value payload = json::Value::object();
  payload["completed"] = completed;
  payload["total"] = total;
  try {
    app.emit("apply-batch-progress", payload);
  } catch (...) {
    // A page that cannot be told does not stop the batch.
  }
}

// The arguments preview_apply and apply_match share.
struct MatchArgs {
  std::vector<std::string> src_paths;
  std::optional<std::string> out_dir;
  Candidate candidate;
  std::optional<std::string> scanned_kind_id;
  std::optional<std::string> profile_id;
};

Result<MatchArgs> read_match_args(const Args& args) {
  MatchArgs out;
  ASSIGN_OR_RETURN(out.src_paths, args.required<std::vector<std::string>>("srcPaths"));
  ASSIGN_OR_RETURN(out.out_dir, args.optional<std::string>("outDir"));
  // An empty output folder is none; a relative one would resolve against
  // the process's working folder.
  if (out.out_dir && out.out_dir->empty()) out.out_dir.reset();
  // front() needs a non-empty string, which the reset above guarantees. A value such as
  // "films/new" is refused here.
  if (out.out_dir && out.out_dir->front() != '/')
    return make_error("outDir must be an absolute path");
  ASSIGN_OR_RETURN(out.candidate, args.required<Candidate>("candidate"));
  ASSIGN_OR_RETURN(out.scanned_kind_id, args.optional<std::string>("scannedKindId"));
  ASSIGN_OR_RETURN(out.profile_id, args.optional<std::string>("profileId"));
  return out;
}

template <typename T>
Reply to_reply(const Result<T>& result) {
  if (!result) return commands::error_reply(result.error());
  return Reply::value(to_json(*result));
}

Reply preview_apply(AppHandle& app, const Args& args) {
  auto a = read_match_args(args);
  if (!a) return commands::error_reply(a.error());
  return to_reply(preview_apply_plan(app, a->src_paths, a->out_dir, a->candidate, a->profile_id));
}

Reply apply_match(AppHandle& app, const Args& args) {
  auto a = read_match_args(args);
  if (!a) return commands::error_reply(a.error());
  return to_reply(apply_match_full(app, a->src_paths, a->out_dir, a->candidate, a->scanned_kind_id,
                                   a->profile_id, false));
}

Reply apply_batch(AppHandle& app, const Args& args) {
  auto items = args.required<std::vector<BatchApplyItem>>("items");
  if (!items) return commands::error_reply(items.error());
  return to_reply(apply_batch_items(app, *items));
}

}  // namespace

Status check_in_process_apply_supported(const MetadataProvider& provider) {
  if (provider.supports_in_process_apply()) return {};
  return make_error(fmt::format(
      "provider `{}` is a subprocess plugin; apply via the async plugin route is not yet wired. "
      "Pick an in-process provider for now.",
      provider.id()));
}

Result<ApplyPlan> preview_apply_plan(AppHandle& app, const std::vector<std::string>& src_paths,
                                     const std::optional<std::string>& out_dir,
                                     const Candidate& candidate,
                                     const std::optional<std::string>& profile_id) {
  ASSIGN_OR_RETURN(SharedProvider provider, find_provider(app, candidate.provider_id));
  ASSIGN_OR_RETURN(std::filesystem::path dir, out_dir_for(out_dir, src_paths));
  if (!provider->supports_in_process_apply()) {
    // A plugin provider's plan follows the templates; the profile id is not looked at on this
    // branch.
    ASSIGN_OR_RETURN(TemplatesByKind templates,
                     media_kinds::resolved_plugin_kind_filename_templates(app));
    return apply::plugin_apply::preview_via_plugin(*provider, candidate, src_paths, dir.string(),
                                                   templates);
  }
  ASSIGN_OR_RETURN(plugin_api::profile::Profile profile,
                   profiles::resolved_output_profile(app, as_view(profile_id)));
  return build_plan_with_profile(dir, src_paths, candidate, *provider, profile);
}

Result<AppliedReport> apply_match_full(AppHandle& app, const std::vector<std::string>& src_paths,
                                       const std::optional<std::string>& out_dir,
                                       const Candidate& candidate,
                                       const std::optional<std::string>& scanned_kind_id,
                                       const std::optional<std::string>& profile_id,
                                       bool require_undoable) {
  ApplyOptions options;
  options.journal_dir = journal::resolve_journal_dir(app);
  ASSIGN_OR_RETURN(SharedProvider provider, find_provider(app, candidate.provider_id));
  ASSIGN_OR_RETURN(std::filesystem::path dir, out_dir_for(out_dir, src_paths));
  options.scanned_kind_id = scanned_kind_id;
  options.require_undoable = require_undoable;
  AppliedReport report;
  if (!provider->supports_in_process_apply()) {
    auto hosts = app.try_state<plugin_apply::PluginApplyHosts>();
    if (!hosts) return make_error(check_in_process_apply_supported(*provider).error());
    ASSIGN_OR_RETURN(TemplatesByKind templates,
                     media_kinds::resolved_plugin_kind_filename_templates(app));
    ASSIGN_OR_RETURN(report, apply_through_plugin(hosts.get(), *provider, src_paths, dir, candidate,
                                                  templates, options));
  } else {
    ASSIGN_OR_RETURN(plugin_api::profile::Profile profile,
                     profiles::resolved_output_profile(app, as_view(profile_id)));
    auto store = app.try_state<settings::SettingsStore>();
    if (!store) return make_error(std::string(settings::kSettingsUnavailable));
    // options carries a bare pointer to the store, which stays valid because the apply runs inside
    // the block that holds the store.
    options.settings = store.get();
    ASSIGN_OR_RETURN(report, apply_candidate_with_profile_and_settings(
                                 dir, src_paths, candidate, *provider, profile, options));
  }
  allow_images(app, report);
  return report;
}

Status read_into(const json::Value& v, BatchApplyItem& out) {
  // Built once, on the first call, and used for each later item. The fields marked Defaulted may
  // be left out; the id, the sources and the candidate may not.
  static const auto reader = [] {
    json::RecordReader<BatchApplyItem> r("BatchApplyItem");
    r.field("item_id", &BatchApplyItem::item_id)
        .field("src_paths", &BatchApplyItem::src_paths)
        .field("out_dir", &BatchApplyItem::out_dir, json::Presence::Defaulted)
        .field("candidate", &BatchApplyItem::candidate)
        .field("scanned_kind_id", &BatchApplyItem::scanned_kind_id, json::Presence::Defaulted)
        .field("profile_id", &BatchApplyItem::profile_id, json::Presence::Defaulted);
    return r;
  }();
  return reader.read(v, out);
}

json::OrderedValue to_json(const BatchApplyReport& report) {
  json::OrderedValue items = json::OrderedValue::array();
  for (const BatchApplyItemResult& item : report.items) {
    json::OrderedValue entry = json::OrderedValue::object();
    // The presence of the report decides the outcome, and an entry carries either a report or a
    // reason, never both.
    entry["outcome"] = item.report ? "applied" : "failed";
    entry["item_id"] = item.item_id;
    if (item.report) {
      entry["report"] = to_json(*item.report);
    } else {
      entry["reason"] = item.reason;
    }
    items.push_back(std::move(entry));
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["batch_id"] = report.batch_id;
  out["items"] = std::move(items);
  out["succeeded"] = report.succeeded;
  out["failed"] = report.failed;
  return out;
}

// Prepares what the items share, then applies them one at a time. A failed item is recorded with
// its reason and the loop goes on, so the returned report has one result for each item, in the
// order given.
Result<BatchApplyReport> apply_batch_items(AppHandle& app,
                                           const std::vector<BatchApplyItem>& items) {
  ApplyOptions options;
  options.journal_dir = journal::resolve_journal_dir(app);
  auto hosts = app.try_state<plugin_apply::PluginApplyHosts>();
  auto store = app.try_state<settings::SettingsStore>();
  if (!store) return make_error(std::string(settings::kSettingsUnavailable));
  options.settings = store.get();
  // One reading serves the whole batch, so a profile changed while it runs does not split the
  // items between two layouts.
  ASSIGN_OR_RETURN(settings::Settings loaded, settings::load_settings(store->app_data_dir()));
  // custom falls back to the default custom profile when the user has stored none, so an item that
  // asks for "custom" always gets one.
  BatchProfiles profiles{
      .settings = loaded,
      .app_default =
          profiles::profile_from_settings(loaded, as_view(loaded.app_default_profile_id)),
      .custom = loaded.custom_profile ? *loaded.custom_profile : profiles::default_custom_profile(),
  };
  ASSIGN_OR_RETURN(TemplatesByKind templates,
                   media_kinds::resolved_plugin_kind_filename_templates(app));
  // Exactly 50 items pass and 51 do not. The check comes before the batch id is made and before
  // the first item, so a refused batch has moved nothing.
  if (items.size() > kMaxBatchItems) {
    return make_error(fmt::format(
        "batch too large: {} items; maximum is {} so the entire batch remains undoable. Split "
        "into smaller batches.",
        items.size(), kMaxBatchItems));
  }

  BatchApplyReport report;
  report.batch_id = journal::new_batch_id();
  options.batch_id = report.batch_id;
  // Lives outside the loop because each item gets its own copy of options but reaches the same set
  // through the pointer. That is how a later item with the destination of an earlier one comes to
  // be refused.
  journal::PathSet taken;
  options.taken_by_batch = &taken;
  for (const BatchApplyItem& item : items) {
    // Once the application is quitting no further item begins: those left
    // are reported not applied, untouched.
    if (journal::quitting()) {
      // Each finished item has added exactly one result, so the number of results is the index of
      // the first item not begun. With four items and a quit during the second, i starts at 2 and
      // fills in the third and fourth.
      for (std::size_t i = report.items.size(); i < items.size(); ++i) {
        ++report.failed;
        report.items.push_back(
            {items[i].item_id, std::nullopt, std::string(journal::kQuittingMessage)});
      }
      emit_progress(app, report.succeeded + report.failed, items.size());
      break;
    }
    auto applied = apply_item(app, item, profiles, hosts.get(), templates, options);
    if (applied) {
      ++report.succeeded;
      report.items.push_back({item.item_id, std::move(*applied), {}});
    } else {
      ++report.failed;
      report.items.push_back({item.item_id, std::nullopt, applied.error().message()});
    }
    emit_progress(app, report.succeeded + report.failed, items.size());
  }
  // Runs after the last item, so the images of an early item are opened to the page only once the
  // batch is over.
  for (const BatchApplyItemResult& item : report.items) {
    if (item.report) allow_images(app, *item.report);
  }
  return report;
}

void register_apply_commands(commands::Registry& registry) {
  registry.add(commands::Command{
      .name = "preview_apply", .mode = commands::Mode::Async, .run = &preview_apply});
  registry.add(commands::Command{.name = "apply_match",
                                 .mode = commands::Mode::Async,
                                 .run = &apply_match,
                                 .changes_files = true});
  registry.add(commands::Command{.name = "apply_batch",
                                 .mode = commands::Mode::Async,
                                 .run = &apply_batch,
                                 .changes_files = true});
}

}  // namespace quillery::apply
