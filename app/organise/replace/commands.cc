/*
 * Connects the preview and apply commands for sidecar replacement to the code that plans and
 * performs it. Both read the same arguments and resolve the same provider and profile, and any
 * failure on the way becomes an error reply. The preview then builds a plan and returns it as
 * JSON, while the apply fills a ReplaceInputs, runs it and returns the report.
 */
#include "app/organise/replace/commands.h"

#include <fmt/format.h>

#include "app/core/commands/state.h"
#include "app/organise/journal/record.h"
#include "app/organise/profiles/commands.h"
#include "app/metadata/providers/registry/registry.h"
#include "app/organise/replace/apply.h"
#include "app/organise/replace/command_pair.h"
#include "app/organise/replace/plan.h"

namespace quillery::replace {

namespace {

using commands::AppHandle;
using commands::Args;
using commands::Reply;

struct Request {
  std::vector<std::string> src_paths;
  Candidate candidate;
  SelectionPolicy policy;
  std::optional<std::string> profile_id;
};

Result<Request> read_request(const Args& args) {
  Request r;
  ASSIGN_OR_RETURN(r.src_paths, args.required<std::vector<std::string>>("srcPaths"));
  ASSIGN_OR_RETURN(r.candidate, args.required<Candidate>("candidate"));
  ASSIGN_OR_RETURN(std::optional<SelectionPolicy> policy, args.optional<SelectionPolicy>("policy"));
  // Without a policy argument the default-constructed one applies; a policy that is present but
  // cannot be read is an error.
  r.policy = policy.value_or(SelectionPolicy{});
  ASSIGN_OR_RETURN(r.profile_id, args.optional<std::string>("profileId"));
  return r;
}

// The candidate's provider and the operation's profile, shared by both commands.
struct Context {
  plugin_api::provider::SharedProvider provider;
  Profile profile;
};

// An unknown provider is refused here, so both commands can dereference the pointer without
// checking it again.
Result<Context> resolve_context(AppHandle& app, const Request& request) {
  Context c;
  c.provider = providers::shared_registry(app)->get(request.candidate.provider_id);
  if (!c.provider) {
    return make_error(fmt::format("unknown provider: {}", request.candidate.provider_id));
  }
  std::optional<std::string_view> id;
  // A view into the request's own string, so the request has to outlive the lookup. Without a
  // profileId the lookup gets an empty optional.
  if (request.profile_id) id = *request.profile_id;
  ASSIGN_OR_RETURN(c.profile, profiles::resolved_output_profile(app, id));
  return c;
}

Reply preview_replace_sidecars(AppHandle& app, const Args& args) {
  auto request = read_request(args);
  if (!request) return commands::error_reply(request.error());
  auto context = resolve_context(app, *request);
  if (!context) return commands::error_reply(context.error());
  const ReplacePlan plan = build_replace_plan_with_policy_profile_and_journal(
      request->src_paths, request->candidate, *context->provider, request->policy, context->profile,
      journal::resolve_journal_dir(app));
  return Reply::value(to_json(plan));
}

Reply apply_replace_sidecars(AppHandle& app, const Args& args) {
  auto request = read_request(args);
  if (!request) return commands::error_reply(request.error());
  auto context = resolve_context(app, *request);
  if (!context) return commands::error_reply(context.error());
  ReplaceInputs inputs;
  inputs.journal_dir = journal::resolve_journal_dir(app);
  auto store = commands::require_settings_store(app);
  if (!store) return commands::error_reply(store.error());
  // The request is moved from here on, which is why resolve_context, which reads its candidate and
  // profile id, has to come first.
  inputs.src_paths = std::move(request->src_paths);
  inputs.candidate = std::move(request->candidate);
  inputs.policy = request->policy;
  inputs.profile = std::move(context->profile);
  inputs.store = store->get();
  // Fixed here and not read from the arguments, so a caller of the command cannot switch it off.
  inputs.remove_stale = true;
  auto report =
      apply_replace_sidecars_with_policy_profile_journal_and_settings(inputs, *context->provider);
  if (!report) return commands::error_reply(report.error());
  return Reply::value(to_json(*report));
}

}  // namespace

void register_replace_commands(commands::Registry& registry) {
  // The order of the two pairs matters: the second is registered as changing files, the first is
  // not.
  register_preview_and_apply(registry, {"preview_replace_sidecars", &preview_replace_sidecars},
                             {"apply_replace_sidecars", &apply_replace_sidecars});
}

}  // namespace quillery::replace
