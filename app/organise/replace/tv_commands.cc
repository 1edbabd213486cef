/*
 * Connects the page's two commands for refreshing shared TV sidecars to the functions that do the
 * work. Both handlers first decode the same request, the episode items and the output profile, and
 * turn a failure at any step into an error reply. The preview then plans paths from the request
 * alone, while the apply also needs the settings store, the providers and the journal folder,
 * because it fetches images and rewrites files.
 */
#include "app/organise/replace/tv_commands.h"

#include "app/core/commands/state.h"
#include "app/organise/profiles/commands.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/journal/record.h"
#include "app/organise/replace/command_pair.h"
#include "app/organise/replace/tv_shared.h"

namespace quillery::replace {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

struct Request {
  std::vector<TvSharedRefreshItem> items;
  Profile profile;
};

// The items are decoded before the profile is looked up, so a request that is wrong in both
// reports the items.
Result<Request> read_request(AppHandle& app, const Args& args) {
  Request r;
  ASSIGN_OR_RETURN(r.items, args.required<std::vector<TvSharedRefreshItem>>("items"));
  ASSIGN_OR_RETURN(std::optional<std::string> id, args.optional<std::string>("profileId"));
  std::optional<std::string_view> view;
  // The view borrows the string held by id, which outlives the lookup below; without a profileId
  // the view stays unset.
  if (id) view = *id;
  ASSIGN_OR_RETURN(r.profile, profiles::resolved_output_profile(app, view));
  return r;
}

// Only the outermost message reaches the page.
Reply outer_error(const Error& error) { return commands::error_reply(error); }

Reply preview_tv_shared(AppHandle& app, const Args& args) {
  auto request = read_request(app, args);
  if (!request) return outer_error(request.error());
  auto plan = preview_tv_shared_sidecars(request->items, request->profile);
  if (!plan) return outer_error(plan.error());
  return Reply::value(to_json(*plan));
}

Reply apply_tv_shared(AppHandle& app, const Args& args) {
  auto request = read_request(app, args);
  if (!request) return outer_error(request.error());
  auto store = commands::require_settings_store(app);
  if (!store) return outer_error(store.error());
  auto registry = providers::shared_registry(app);
  auto report = apply_tv_shared_sidecars_with_settings(request->items, request->profile,
                                                       registry->providers(), store->get(),
                                                       journal::resolve_journal_dir(app));
  if (!report) return outer_error(report.error());
  return Reply::value(to_json(*report));
}

}  // namespace

void register_tv_shared_commands(commands::Registry& registry) {
  register_preview_and_apply(registry, {"preview_tv_shared_sidecars", &preview_tv_shared},
                             {"apply_tv_shared_sidecars", &apply_tv_shared});
}

}  // namespace quillery::replace
