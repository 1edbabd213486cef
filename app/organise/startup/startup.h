// The start-up pass: what a crash or a kill cut short is settled once, at
// start-up, before any command runs, in this order:
//
//  1. the in-place rewrites (replace::settle_interrupted_rewrites): they put
//     back sidecars and undo records that the intents below may name, and
//     their record temporaries are swept by the pass over the journal folder;
//     a sidecar that a re-tag marker snapshotted after the rewrite began is
//     left to the re-tag settle of step 3, which puts back that later state;
//  2. the apply and undo intents (apply::recover_interrupted_operations), and
//     the temporaries dead processes left beside the files they name and in
//     the journal folder;
//  3. the re-tag markers (manual_edit_rename::settle_interrupted_retags), on
//     top of the apply and undo steps the re-tags were made of.
//
// Each step's settling stays with the operation that writes what it
// settles; this pass only runs them in their order and keeps what each
// could not settle for the undo history's health
// (journal::note_unsettled_at_start), logged, for the next start to retry.
// Without a journal folder the first two have nothing to settle and are
// skipped (the pass creates none); the re-tags are settled all the same.
#pragma once

#include "app/core/commands/app_handle.h"
#include "app/organise/apply/recovery.h"
#include "app/organise/manual_edit/retag_settle.h"
#include "app/organise/replace/rewrite_intent.h"

namespace quillery::startup {

// What each step of the pass did and could not do.
struct StartupReport {
  replace::RewriteSettleReport rewrites;
  apply::RecoveryReport intents;
  manual_edit_rename::RetagSettleReport retags;
};

// Makes every undo refuse, with nothing changed, a record whose paths a
// kept rewrite intent names (replace::refuse_if_kept_rewrite): the next
// start puts that intent's earlier files back. The Replace, TV refresh and
// manual edit refuse such paths themselves. Called by the pass below, and
// by anything that runs undos before it.
void install_operation_guards();

// The pass over the application's journal folder and preservation folders.
// Never fails: what it cannot settle is in the report, the log and the
// undo history's health.
StartupReport settle_interrupted_work(const commands::AppHandle& app);

}  // namespace quillery::startup
