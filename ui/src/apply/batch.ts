// Batch apply of up to 50 matched items: every plan is built up front and
// shown for confirmation, then the core applies them in one journaled batch
// and reports progress as it goes. Also the undo of a whole batch.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { ApplyPlan, BatchApplyItem, Candidate, UndoRecord, UndoReport } from '../client';
import type { Strings } from '../i18n';
import type { PageState } from '../shell/PageRoot';
import type { LibraryItem } from '../pageTypes';
import { useMirroredState } from './mirroredState';
import { appliedItem, batchCandidateOf, isBatchable, profileNameForCandidate, withCandidate } from './appliedItem';
import { enrichOrKeep, storeSkipChoice } from './applyFlow';

export const MAX_BATCH = 50;

export interface BatchRow {
  itemId: string;
  filename: string;
  candidateId: string;
  candidateTitle: string;
  profileName: string | null;
  plan: ApplyPlan | null;
  planError: string | null;
}

export interface PendingBatch {
  rows: BatchRow[];
  items: BatchApplyItem[];
}

export interface BatchProgress {
  completed: number;
  total: number;
}

export interface Batch {
  pendingBatch: PendingBatch | null;
  batchBusy: boolean;
  inFlight: { readonly current: boolean };
  batchProgress: BatchProgress | null;
  applyMatched: (items?: LibraryItem[], groupKey?: string) => Promise<void>;
  confirmBatch: (skipFuture: boolean) => Promise<void>;
  cancelBatch: () => void;
  runBatchUndo: (batchId: string) => Promise<void>;
}

/** A row that blocks confirmation: no plan, a plan with conflicts, or a reason it cannot be applied. */
export const isProblemRow = (row: BatchRow): boolean =>
  !row.plan || row.plan.conflicts.length > 0 || row.planError !== null;

/** The last three segments of a path. */
export const pathTail = (path: string) => path.split('/').filter(Boolean).slice(-3).join('/');

/** A destination as the core compares them: ASCII letters in any case are the same. */
const destinationKey = (path: string) => path.replace(/[A-Z]/g, (c) => c.toLowerCase());

/**
 * Rows whose videos would land where another row's video lands become problem
 * rows that name the other rows. Each plan is built alone and cannot see the
 * collision; the core would move the first and refuse the later one.
 */
export function markDestinationCollisions(
  rows: BatchRow[],
  sameDestination: Strings['batchApply']['sameDestination'],
): BatchRow[] {
  const owners = new Map<string, Set<number>>();
  const destinations = rows.map((row) => (isProblemRow(row) ? [] : row.plan!.video_renames.map(([, to]) => to)));
  destinations.forEach((paths, index) => {
    for (const to of paths) {
      const key = destinationKey(to);
      owners.set(key, (owners.get(key) ?? new Set<number>()).add(index));
    }
  });
  return rows.map((row, index) => {
    for (const to of destinations[index]) {
      const others = [...owners.get(destinationKey(to))!].filter((i) => i !== index);
      if (others.length > 0) {
        return { ...row, planError: sameDestination(others.map((i) => rows[i].filename).join(', '), pathTail(to)) };
      }
    }
    return row;
  });
}

async function prepareRow(
  page: PageState,
  item: LibraryItem,
  groupKey: string | undefined,
): Promise<{ row: BatchRow; batchItem: BatchApplyItem | null; enriched: Candidate | null; originalId: string | null }> {
  const app = page.copyRef.current.app;
  const candidate = batchCandidateOf(item);
  if (!candidate) {
    return {
      row: {
        itemId: item.id,
        filename: item.filename,
        candidateId: '',
        candidateTitle: app.noCandidateTitle,
        profileName: null,
        plan: null,
        planError: app.noCandidateSelected,
      },
      batchItem: null,
      enriched: null,
      originalId: null,
    };
  }
  const enriched = await enrichOrKeep(candidate);
  const profileId = groupKey
    ? page.tabView.resolveProfileIdForGroupKey(groupKey)
    : page.tabView.resolveProfileIdForItem(item.id);
  let plan: ApplyPlan | null = null;
  let planError: string | null = null;
  try {
    plan = await client.previewApply(item.src_paths, enriched, profileId);
  } catch (error) {
    planError = client.failureText(error);
  }
  const batchItem: BatchApplyItem | null =
    plan && plan.conflicts.length === 0
      ? {
          item_id: item.id,
          src_paths: item.src_paths,
          out_dir: null,
          candidate: enriched,
          scanned_kind_id: item.scanned_kind_id ?? null,
          profile_id: profileId,
        }
      : null;
  return {
    row: {
      itemId: item.id,
      filename: item.filename,
      candidateId: enriched.id,
      candidateTitle: enriched.title || enriched.external_id,
      profileName: profileNameForCandidate(page.outputProfiles, profileId, enriched, page.copyRef.current.queue.profileNames),
      plan,
      planError,
    },
    batchItem,
    enriched,
    originalId: candidate.id,
  };
}

/** How many failed items the toast of a batch names; the items themselves carry every reason. */
const NAMED_FAILURES = 3;

/**
 * The toast of a finished batch, naming the failed items (by the file name
 * `nameOf` gives) and why they failed.
 */
export function batchToast(
  app: PageState['copy']['app'],
  report: client.BatchApplyReport,
  nameOf: (itemId: string) => string = (id) => id,
): string {
  const warned = report.items.filter((r) => r.outcome === 'applied' && !!r.report.journal_warning).length;
  const counts =
    warned > 0
      ? app.batchAppliedWithWarnings(report.succeeded, warned, report.failed)
      : report.failed === 0
        ? app.batchAppliedAll(report.succeeded)
        : app.batchAppliedPartial(report.succeeded, report.failed);
  const failures = report.items.flatMap((r) => (r.outcome === 'failed' ? [app.batchFailedItem(nameOf(r.item_id), r.reason)] : []));
  if (failures.length === 0) return counts;
  const named = failures.slice(0, NAMED_FAILURES);
  return `${counts} ${app.batchFailedItems(named, failures.length - named.length)}`;
}

/** A batch item that failed: in error with the reason, so its row and detail say why. */
const failedItem = (item: LibraryItem, reason: string): LibraryItem => ({
  ...item,
  status: 'error',
  error: reason,
  key_error: undefined,
});

/** The toast of a finished batch undo. */
export function batchUndoToast(app: PageState['copy']['app'], report: client.BatchUndoReport): string {
  const undone = report.items.filter((r) => r.outcome === 'undone');
  const n = undone.filter((r) => r.outcome === 'undone' && r.report.fully_undone).length;
  if (report.fully_undone) return app.batchFullyUndone(n);
  const failed = report.items.find((r) => r.outcome === 'failed');
  if (failed && failed.outcome === 'failed') return app.batchUndoStoppedFailed(n, failed.candidate_title, failed.reason);
  const partial = undone.find((r) => r.outcome === 'undone' && !r.report.fully_undone);
  if (partial && partial.outcome === 'undone') {
    const parts: string[] = [];
    const v = partial.report.restore_failures.length;
    const c = partial.report.sidecar_failures.length;
    if (v > 0) parts.push(app.batchUndoVideoFailed(v));
    if (c > 0) parts.push(app.batchUndoSidecarFailed(c));
    return app.batchUndoStoppedPartial(n, parts.length > 0 ? parts.join('; ') : app.lastRecordPartiallyRestored);
  }
  return app.batchUndoDefaultPartial(n);
}

// The journal and the last batch are read side by side: neither needs the other.
async function refreshAfter(page: PageState) {
  const hooks = page.scanHooks;
  await Promise.all(
    [hooks.refreshUndoHistory, hooks.refreshLastBatchId].map(async (refresh) => {
      try {
        await refresh?.();
      } catch (error) {
        console.warn(`undo refresh failed: ${client.failureText(error)}`);
      }
    }),
  );
}

/** Focuses the row of the item the detail pane shows, selecting it when the page had not. */
function focusSelected(p: PageState): void {
  const id = p.selectedItem?.id ?? null;
  if (id !== null && id !== p.selectedId) p.setSelectedId(id);
  p.focusQueueItem(id);
}

export function useBatch(page: PageState): Batch {
  const pageRef = useRef(page);
  pageRef.current = page;
  const [pendingBatch, setPending, pendingRef] = useMirroredState<PendingBatch | null>(null);
  const [batchBusy, setBusy, busyRef] = useMirroredState(false);
  const [batchProgress, setBatchProgress] = useState<BatchProgress | null>(null);
  const inFlight = useRef(false);
  const running = useRef(false);

  useEffect(
    () =>
      page.lockSources.register('batch', () => ({
        batchBusy: busyRef.current,
        batchInFlight: inFlight.current,
        pendingBatch: pendingRef.current !== null,
      })),
    [page.lockSources],
  );

  // Progress events count only while a batch of ours runs.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    // Started inside a promise so that a subscription that throws only logs.
    Promise.resolve()
      .then(() =>
        client.listen('apply-batch-progress', (e) => {
          if (running.current) setBatchProgress({ completed: e.payload.completed, total: e.payload.total });
        }),
      )
      .then((unlisten: (() => void) | undefined) => {
        if (!unlisten) return;
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((error: unknown) => console.warn(`apply-batch-progress listen failed: ${client.failureText(error)}`));
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const runBatch = async (items: BatchApplyItem[]) => {
    if (inFlight.current) return;
    inFlight.current = true;
    const p = pageRef.current;
    const kindId = p.tabRef.current.mediaKindId;
    if (items.length === 0) {
      p.showToast(p.copyRef.current.app.noApplyableItemsInBatch);
      setPending(null);
      inFlight.current = false;
      return;
    }
    setBusy(true);
    setBatchProgress({ completed: 0, total: items.length });
    for (const it of items) p.scanHooks.bumpItemRequestToken?.(it.item_id);
    running.current = true;
    try {
      const report = await client.applyBatch(items);
      const sent = new Map(items.map((it) => [it.item_id, it.candidate]));
      const applied = new Map<string, client.AppliedReport>();
      const failed = new Map<string, string>();
      for (const r of report.items) {
        if (r.outcome === 'applied') applied.set(r.item_id, r.report);
        else if (r.outcome === 'failed') failed.set(r.item_id, r.reason);
      }
      const now = pageRef.current;
      const names = new Map(now.libraryRef.current.map((i) => [i.id, i.filename]));
      now.setLibrary((lib) =>
        lib.map((i) => {
          const r = applied.get(i.id);
          const c = sent.get(i.id);
          if (r && c) return appliedItem(i, c, r);
          const reason = failed.get(i.id);
          return reason !== undefined ? failedItem(i, reason) : i;
        }),
      );
      now.showToast(batchToast(now.copyRef.current.app, report, (id) => names.get(id) ?? id));
      await refreshAfter(now);
    } catch (error) {
      pageRef.current.showToast(pageRef.current.copyRef.current.app.batchApplyFailed(client.failureText(error)));
    } finally {
      running.current = false;
      for (const it of items) pageRef.current.scanHooks.releaseItemRequestToken?.(it.item_id);
      inFlight.current = false;
      setBusy(false);
      setPending(null);
      setBatchProgress(null);
      // The keyboard goes on from the selected row, not from the page body:
      // its item may have moved into a group drawn collapsed, which opens.
      if (pageRef.current.tabRef.current.mediaKindId === kindId) focusSelected(pageRef.current);
    }
  };

  const applyMatched = useCallback(async (given?: LibraryItem[], groupKey?: string) => {
    const p = pageRef.current;
    if (p.lock.refusesNewOperation(p.scanHooks.getMatchAllBusy?.() ?? false)) return;
    const items =
      given && given.length > 0
        ? given
            .map((g) => p.libraryRef.current.find((i) => i.id === g.id))
            .filter((i): i is LibraryItem => !!i && isBatchable(i))
        : p.filteredItems.filter(isBatchable);
    const app = p.copyRef.current.app;
    if (items.length === 0) {
      p.showToast(app.noMatchedItemsToApply);
      return;
    }
    if (items.length > MAX_BATCH) {
      p.showToast(app.tooManyItems(items.length));
      return;
    }
    setBusy(true);
    let runNow: BatchApplyItem[] | null = null;
    try {
      const prepared = await Promise.all(items.map((item) => prepareRow(p, item, given && given.length > 0 ? groupKey : undefined)));
      pageRef.current.setLibrary((lib) =>
        lib.map((i) => {
          const x = prepared.find((y) => y.row.itemId === i.id);
          return x?.enriched && x.originalId !== null ? withCandidate(i, x.originalId, x.enriched) : i;
        }),
      );
      const rows = markDestinationCollisions(
        prepared.map((x) => x.row),
        pageRef.current.copyRef.current.batchApply.sameDestination,
      );
      const pending: PendingBatch = {
        rows,
        items: prepared.flatMap((x, i) => (x.batchItem && !isProblemRow(rows[i]) ? [x.batchItem] : [])),
      };
      setPending(pending);
      if (pageRef.current.skipApplyConfirm && !pending.rows.some(isProblemRow)) runNow = pending.items;
    } catch (error) {
      pageRef.current.showToast(pageRef.current.copyRef.current.app.prepareBatchFailed(client.failureText(error)));
    } finally {
      setBusy(false);
    }
    if (runNow) await runBatch(runNow);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const confirmBatch = useCallback(async (skipFuture: boolean) => {
    const pending = pendingRef.current;
    const p = pageRef.current;
    if (!pending || inFlight.current || p.lock.refusesConfirm()) return;
    // Held while the skip choice is stored, so a second click stores and runs nothing.
    inFlight.current = true;
    try {
      await storeSkipChoice(p, skipFuture);
    } finally {
      inFlight.current = false;
    }
    await runBatch(pending.items);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancelBatch = useCallback(() => {
    if (busyRef.current) return;
    setPending(null);
  }, []);

  const runBatchUndo = useCallback(async (batchId: string) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      const records = await client.listUndoRecords();
      const byId = new Map<string, UndoRecord>(records.filter((r) => r.batch_id === batchId).map((r) => [r.id, r]));
      const report = await client.undoBatch(batchId);
      const undoneRecords: UndoRecord[] = [];
      const p = pageRef.current;
      for (const r of report.items) {
        if (r.outcome !== 'undone') continue;
        const record = byId.get(r.record_id);
        if (!record) continue;
        undoneRecords.push(record);
        p.scanHooks.applyUndoToLibrary?.(record, r.report as UndoReport);
      }
      p.showToast(batchUndoToast(p.copyRef.current.app, report));
      await refreshAfter(p);
      await p.libraryScan.rescan(undoneRecords);
      pageRef.current.focusQueueItem(null);
    } catch (error) {
      pageRef.current.showToast(pageRef.current.copyRef.current.app.batchUndoFailed(client.failureText(error)));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }, []);

  return { pendingBatch, batchBusy, inFlight, batchProgress, applyMatched, confirmBatch, cancelBatch, runBatchUndo };
}
