// The undo controller's parts of the page: the toolbar's two undo buttons,
// the detail pane's undo, the history dialog and the progress overlay.

import type { QueueAction } from '../queue/QueueToolbar';
import type { PageState } from '../shell/PageRoot';
import { UndoHistoryDialog } from './UndoHistoryDialog';
import { UndoProgressDialog } from './UndoProgressDialog';
import { undoLastBatchButton, undoLastButton } from './undoRules';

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
  return (
    <>
      {page.showUndoHistory ? (
        <UndoHistoryDialog
          undo={undo}
          texts={page.copy.undoHistory}
          closeLabel={page.copy.common.close}
          busy={undo.undoBusy || page.lock.activeDestructiveOp()}
          onClose={page.closeUndoHistory}
        />
      ) : null}
      {undo.undoProgress ? <UndoProgressDialog progress={undo.undoProgress} texts={page.copy.undoProgress} /> : null}
    </>
  );
}
