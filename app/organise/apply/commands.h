// The apply commands of the page: preview_apply (the plan of an apply, no
// change), apply_match (one item) and apply_batch (up to 50 items, one after
// the other, under one batch id), and the functions other commands reuse to
// apply a match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/organise/apply/plan.h"
#include "app/organise/apply/transaction.h"
#include "app/core/commands/app_handle.h"
#include "app/core/commands/handler.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "plugin-api/provider/provider.h"
#include "plugin-api/types/candidate.h"

namespace quillery::apply {

// The most items one batch applies.
inline constexpr std::size_t kMaxBatchItems = 50;

// Success for a provider applied in this process; otherwise "provider `{id}`
// is a subprocess plugin; apply via the async plugin route is not yet wired.
// Pick an in-process provider for now."
[[nodiscard]] Status check_in_process_apply_supported(const MetadataProvider& provider);

// The plan preview_apply replies: "unknown provider: {id}", "no source
// paths provided" (no folder to plan in), the profile's refusal; for a
// plugin provider the plan of its layout intent with the kind's file-name
// template applied, or the templates' error, "plugin make_layout_intent:
// {}", the template's or the resolution's refusal. Changes nothing.
[[nodiscard]] Result<ApplyPlan> preview_apply_plan(commands::AppHandle& app,
                                                   const std::vector<std::string>& src_paths,
                                                   const std::optional<std::string>& out_dir,
                                                   const Candidate& candidate,
                                                   const std::optional<std::string>& profile_id);

// One apply as a command sees it: finds the candidate's provider, the output
// folder (the given one, else the first source's folder), the profile
// (resolved_output_profile) and the journal, runs the transaction, and then
// lets the page load the written artwork through localimg. A plugin
// provider's apply goes through the plugin manager (apply_via_plugin with
// the stored kind templates). Failures: "unknown provider: {id}", "no
// source paths provided", the profile's refusal, "settings unavailable: app
// data dir was not resolved at startup", the in-process check above when no
// plugin manager is shared, the templates' error, and the transaction's or
// the plugin route's own.
[[nodiscard]] Result<AppliedReport> apply_match_full(
    commands::AppHandle& app, const std::vector<std::string>& src_paths,
    const std::optional<std::string>& out_dir, const Candidate& candidate,
    const std::optional<std::string>& scanned_kind_id, const std::optional<std::string>& profile_id,
    bool require_undoable);

// One element of apply_batch's `items` (snake_case keys).
struct BatchApplyItem {
  std::string item_id;
  std::vector<std::string> src_paths;
  std::optional<std::string> out_dir;
  Candidate candidate;
  std::optional<std::string> scanned_kind_id;
  std::optional<std::string> profile_id;
};
[[nodiscard]] Status read_into(const json::Value& v, BatchApplyItem& out);

struct BatchApplyItemResult {
  std::string item_id;
  std::optional<AppliedReport> report;  // applied
  std::string reason;                   // failed
};

struct BatchApplyReport {
  std::string batch_id;
  std::vector<BatchApplyItemResult> items;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};
json::OrderedValue to_json(const BatchApplyReport& report);

// Applies the items in order, each all or nothing by itself, sending
// "apply-batch-progress" {"completed", "total"} after each. Whole-batch
// failures (nothing applied): "settings unavailable: app data dir was not
// resolved at startup", the settings read error, the plugin kind templates'
// error, "batch too large: {n}
// items; maximum is 50 so the entire batch remains undoable. Split into
// smaller batches.".
[[nodiscard]] Result<BatchApplyReport> apply_batch_items(commands::AppHandle& app,
                                                         const std::vector<BatchApplyItem>& items);

// preview_apply {srcPaths, outDir?, candidate, profileId?} -> ApplyPlan;
// apply_match {srcPaths, outDir?, candidate, scannedKindId?, profileId?} ->
// AppliedReport; apply_batch {items} -> BatchApplyReport. All pool tasks;
// the two applies are counted as file-changing commands.
void register_apply_commands(commands::Registry& registry);

}  // namespace quillery::apply
