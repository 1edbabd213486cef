// The undo controller's parts of the page: the toolbar's two undo buttons,
// the detail pane's undo, the history dialog and the progress overlay.

import { Suspense, useEffect } from 'react';
import { lazyDialog } from '../client';
import { mediaKindLabel } from '../i18n';
import type { QueueAction } from '../queue/QueueToolbar';
import type { PageState } from '../shell/PageRoot';
import { undoLastBatchButton, undoLastButton } from './undoRules';

// The history and the progress overlay load their code after the page
// (lazyDialog); each has its own boundary, so the overlay loading leaves the
// history drawn.
const UndoHistoryDialog = lazyDialog(() => import('./UndoHistoryDialog').then((m) => m.UndoHistoryDialog));
const UndoProgressDialog = lazyDialog(() => import('./UndoProgressDialog').then((m) => m.UndoProgressDialog));

export function undoToolbarActions(page: PageState): { undoLast: QueueAction; undoLastBatch: QueueAction } {
  const { undo } = page;
  const flags = page.lockSources.read();
  const pending = page.lock.pendingDestructiveOp();
  const matchAllBusy = page.scanHooks.getMatchAllBusy?.() ?? false;
  const app = page.copy.app;
  const last = undoLastButton(flags, pending, matchAllBusy, undo.visibleUndoRecords[0] ?? null, undo.undoRecords, app);
  const batch = undoLastBatchButton(flags, pending, matchAllBusy, undo.lastBatchId, undo.undoRecords, app);
  return {
    undoLast: { ...last, onClick: () => void undo.undoLast() },
    undoLastBatch: { ...batch, onClick: () => void undo.undoLastBatch() },
  };
}

/** The detail pane's "Undo this apply", when a record moved the item's video. */
export function detailUndoAction(page: PageState) {
  const { undo } = page;
  if (!undo.selectedItemRecord) return undefined;
  const busy = page.lock.activeDestructiveOp() || page.lock.pendingDestructiveOp();
  return {
    disabled: busy || undo.selectedItemBlockReason !== null,
    title: undo.selectedItemBlockReason ?? undefined,
    running: undo.undoBusy,
    run: () => void undo.undoSelectedItem(),
  };
}

export function UndoDialogs({ page }: { page: PageState }) {
  const { undo } = page;
  // The overlay's code is fetched as an undo begins, so an undo that copies
  // for a moment shows it rather than ending before it has loaded.
  useEffect(() => {
    if (undo.undoBusy) void UndoProgressDialog.preload().catch(() => undefined);
  }, [undo.undoBusy]);
  return (
    <>
      <Suspense fallback={null}>
      {page.showUndoHistory ? (
        <UndoHistoryDialog
          undo={undo}
          texts={page.copy.undoHistory}
          common={page.copy.common}
          kindLabel={(id) => mediaKindLabel(page.copy.top, { id, display_name: page.mediaKinds.find((k) => k.id === id)?.display_name ?? id })}
          closeLabel={page.copy.common.close}
          busy={undo.undoBusy || page.lock.activeDestructiveOp()}
          onClose={page.closeUndoHistory}
        />
      ) : null}
      </Suspense>
      <Suspense fallback={null}>
        {undo.undoProgress ? <UndoProgressDialog progress={undo.undoProgress} texts={page.copy.undoProgress} /> : null}
      </Suspense>
    </>
  );
}
