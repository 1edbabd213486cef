// Owns the single-apply and batch controllers for the main area: registers
// them on the page's hooks, hands their actions to the views drawn inside and
// draws their confirmation dialogs.

import { Suspense } from 'react';
import type { ReactNode } from 'react';
import { lazyDialog } from '../client';
import type { PageState } from '../shell/PageRoot';
import { useApplyFlow } from './applyFlow';
import type { ApplyFlow } from './applyFlow';
import { useBatch } from './batch';
import type { Batch } from './batch';

// The confirmations load their code after the page (lazyDialog); should one
// be opened before it is in, nothing is drawn in its place while it loads.
const ApplyConfirmDialog = lazyDialog(() => import('./ApplyConfirmDialog').then((m) => m.ApplyConfirmDialog));
const BatchApplyDialog = lazyDialog(() => import('./BatchApplyDialog').then((m) => m.BatchApplyDialog));

export interface ApplyControllers {
  applyFlow: ApplyFlow;
  batch: Batch;
}

export function ApplyLayer({ page, children }: { page: PageState; children: (c: ApplyControllers) => ReactNode }) {
  const applyFlow = useApplyFlow(page);
  const batch = useBatch(page);
  page.scanHooks.applyCandidate = (candidate) => void applyFlow.apply(candidate.id);
  page.scanHooks.applyTypedCandidate = applyFlow.applyTyped;
  page.scanHooks.runBatchUndo = batch.runBatchUndo;
  const pending = applyFlow.pendingApply;
  const pendingBatch = batch.pendingBatch;
  return (
    <>
      {children({ applyFlow, batch })}
      <Suspense fallback={null}>
      {pending ? (
        <ApplyConfirmDialog
          key={`${pending.itemId}:${pending.candidateId}`}
          plan={pending.plan}
          profileName={pending.profileName}
          diffs={applyFlow.diffs}
          diffsLoading={applyFlow.diffsLoading}
          diffsError={applyFlow.diffsError}
          applyBusy={applyFlow.applyBusy}
          skipApplyConfirm={page.skipApplyConfirm}
          texts={page.copy.applyConfirm}
          treeTexts={page.copy.treeDiff}
          commonTexts={page.copy.common}
          onConfirm={(skip) => void applyFlow.confirmApply(skip)}
          onCancel={applyFlow.cancelApply}
        />
      ) : null}
      </Suspense>
      <Suspense fallback={null}>
      {pendingBatch ? (
        <BatchApplyDialog
          rows={pendingBatch.rows}
          busy={batch.batchBusy}
          progress={batch.batchProgress}
          skipApplyConfirm={page.skipApplyConfirm}
          texts={page.copy.batchApply}
          commonTexts={page.copy.common}
          onConfirm={(skip) => void batch.confirmBatch(skip)}
          onCancel={batch.cancelBatch}
          onEdit={(itemId) => {
            batch.cancelBatch();
            page.setSelectedId(itemId);
            page.scanHooks.clearHoveredCandidate?.();
            page.scanHooks.clearSearchText?.();
          }}
        />
      ) : null}
      </Suspense>
    </>
  );
}
