// The undo of a whole batch: `undo_batch` reverses its records newest first
// and stops at the first that cannot undo cleanly; the library is repaired
// for every record that was undone.

import { useEffect, useRef } from 'react';
import * as client from '../client';
import type { BatchUndoReport, UndoRecord } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../shell/PageRoot';
import type { LockSources } from '../shell/operationLock';
import { moveBack } from './undoRules';

export interface BatchUndoOptions {
  setLibrary: (update: (items: LibraryItem[]) => LibraryItem[]) => void;
  copyRef: { readonly current: Strings };
  showToast: (text: string) => void;
  lockSources: LockSources;
  /** The journal and last-batch refreshers. */
  refresh: () => Promise<void>;
  rescan: (records: readonly { scanned_kind_id?: string | null }[]) => Promise<void>;
}

/** The toast for a batch undo report. */
export function batchUndoToast(report: BatchUndoReport, app: Strings['app']): string {
  const undone = report.items.filter((i) => i.outcome === 'undone');
  const n = undone.filter((i) => i.outcome === 'undone' && i.report.fully_undone).length;
  if (report.fully_undone) return app.batchFullyUndone(n);
  const failed = report.items.find((i) => i.outcome === 'failed');
  if (failed && failed.outcome === 'failed') return app.batchUndoStoppedFailed(n, failed.candidate_title, failed.reason);
  const partial = undone.find((i) => i.outcome === 'undone' && !i.report.fully_undone);
  if (partial && partial.outcome === 'undone') {
    const parts: string[] = [];
    if (partial.report.restore_failures.length > 0) parts.push(app.batchUndoVideoFailed(partial.report.restore_failures.length));
    if (partial.report.sidecar_failures.length > 0) parts.push(app.batchUndoSidecarFailed(partial.report.sidecar_failures.length));
    return app.batchUndoStoppedPartial(n, parts.length > 0 ? parts.join('; ') : app.lastRecordPartiallyRestored);
  }
  return app.batchUndoDefaultPartial(n);
}

export function useBatchUndo(options: BatchUndoOptions): (batchId: string) => Promise<void> {
  const opts = useRef(options);
  opts.current = options;
  const inFlight = useRef(false);
  useEffect(
    () => options.lockSources.register('batchUndo', () => ({ batchInFlight: inFlight.current, batchBusy: inFlight.current })),
    [options.lockSources],
  );

  return async (batchId: string) => {
    if (inFlight.current) return;
    inFlight.current = true;
    const app = opts.current.copyRef.current.app;
    try {
      const all = await client.listUndoRecords();
      const byId = new Map<string, UndoRecord>();
      for (const r of all) if (r.batch_id === batchId) byId.set(r.id, r);
      const report = await client.undoBatch(batchId);
      const undone: UndoRecord[] = [];
      for (const item of report.items) {
        if (item.outcome !== 'undone') continue;
        const record = byId.get(item.record_id);
        if (!record) continue;
        undone.push(record);
        opts.current.setLibrary((items) => moveBack(items, record, item.report));
      }
      opts.current.showToast(batchUndoToast(report, app));
      await opts.current.refresh();
      await opts.current.rescan(undone);
    } catch (error) {
      opts.current.showToast(app.batchUndoFailed(client.failureText(error)));
    } finally {
      inFlight.current = false;
    }
  };
}
