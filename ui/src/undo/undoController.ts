// The undo controller: reads the journal for the page, decides which records
// may be undone without harming newer applies, runs single undos with their
// copy progress, hands whole batches to the batch undo, and clears the journal.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as client from '../client';
import type { UndoHistory, UndoRecord, UndoRecoveryStatus, UndoReport } from '../client';
import { pageShown } from '../firstFrame';
import type { Strings } from '../i18n';
import type { LibraryItem, Tab } from '../pageTypes';
import type { LockSources, OperationLock } from '../shell/operationLock';
import {
  blockReason,
  clearCount,
  findRecordForItem,
  historyPreparationSteps,
  mergeHistory,
  moveBack,
  recordSetBlock,
  recoveryOfSet,
  singleRecordBlock,
  undoReportToast,
} from './undoRules';
import type { RecoveryOfSet, UndoProgress } from './undoRules';

export interface UndoOptions {
  setLibrary: (update: (items: LibraryItem[]) => LibraryItem[]) => void;
  selectedItem: LibraryItem | null;
  activeKindId: string;
  tabRef: { readonly current: Tab };
  copyRef: { readonly current: Strings };
  showToast: (text: string) => void;
  lock: OperationLock;
  lockSources: LockSources;
  getMatchAllBusy: () => boolean;
  /** The batch controller's undo of a whole batch. */
  runBatchUndo: (batchId: string) => Promise<void>;
  /** The post-undo rescan of the records' kinds. */
  rescan: (records: readonly { scanned_kind_id?: string | null }[]) => Promise<void>;
  /** Selects and focuses the row of the active tab that holds one of the restored videos. */
  focusRestored?: (restoredPaths: readonly string[]) => void;
}

export interface UndoController {
  undoRecords: UndoRecord[];
  /**
   * Whether the records are the whole journal's; until its reading at start
   * lands they are only the newest few.
   */
  undoRecordsWhole: boolean;
  undoHealth: UndoHistory['health'] | null;
  undoStats: UndoHistory['stats'] | null;
  undoRecoveryStatuses: Map<string, UndoRecoveryStatus>;
  undoBusy: boolean;
  undoProgress: UndoProgress | null;
  visibleUndoRecords: UndoRecord[];
  lastBatchId: string | null;
  /** The record that moved the selected item's video, when there is one. */
  selectedItemRecord: UndoRecord | null;
  /** Why the selected item's record may not be undone alone, or null. */
  selectedItemBlockReason: string | null;
  refreshUndoRecords: () => Promise<void>;
  refreshLastBatchId: () => Promise<void>;
  undoLast: () => Promise<void>;
  undoSelectedItem: () => Promise<void>;
  undoLastBatch: () => Promise<void>;
  undoHistoryGetUnsafeReason: (record: UndoRecord) => string | null;
  undoHistoryGetRecoveryStatus: (records: readonly UndoRecord[]) => RecoveryOfSet;
  undoHistoryUndoRecord: (record: UndoRecord) => Promise<void>;
  undoHistoryUndoBatch: (batchId: string) => Promise<void>;
  undoHistoryClear: () => Promise<void>;
}

/**
 * The records the page reads at start: the toolbar's newest record and its
 * batch are among them in all but very long batches, and the rest follows.
 */
const START_RECORDS = 100;

export function useUndo(options: UndoOptions): UndoController {
  const opts = useRef(options);
  opts.current = options;
  const [undoRecords, setUndoRecords] = useState<UndoRecord[]>([]);
  const recordsRef = useRef<UndoRecord[]>([]);
  const [undoHealth, setUndoHealth] = useState<UndoHistory['health'] | null>(null);
  const healthRef = useRef<UndoHistory['health'] | null>(null);
  const [undoStats, setUndoStats] = useState<UndoHistory['stats'] | null>(null);
  const [undoRecoveryStatuses, setStatuses] = useState<Map<string, UndoRecoveryStatus>>(new Map());
  const statusesRef = useRef<Map<string, UndoRecoveryStatus>>(new Map());
  const [undoBusy, setUndoBusyState] = useState(false);
  const busyRef = useRef(false);
  const [undoProgress, setUndoProgress] = useState<UndoProgress | null>(null);
  const progressFlag = useRef(false);
  const progressRef = useRef<UndoProgress | null>(null);
  const [lastBatch, setLastBatch] = useState<{ kindId: string; batchId: string | null } | null>(null);
  const batchRequest = useRef(0);

  const setUndoBusy = (busy: boolean) => {
    busyRef.current = busy;
    setUndoBusyState(busy);
  };

  useEffect(() => options.lockSources.register('undo', () => ({ undoBusy: busyRef.current })), [options.lockSources]);

  // Only the newest read's reply counts. Until a read of the whole journal
  // has landed, the records are the newest few the start asked for, and the
  // actions that decide on them wait for the whole journal first.
  const readRequest = useRef(0);
  const whole = useRef<Promise<void> | null>(null);
  const wholeRead = useRef(false);
  const [undoRecordsWhole, setWhole] = useState(false);
  // The tag of each record held, from the whole reading that brought it
  // (empty while the records held are not the whole journal's).
  const tagsRef = useRef<ReadonlyMap<string, string>>(new Map());
  // Work left for idle moments stops once the controller is gone.
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  // A whole reading asks only for what changed since the records held and
  // merges it in: after an apply into a long journal the page takes in the
  // new records, not all of them again. Held records the journal no longer
  // holds as they were bring a reading of every record.
  const readWhole = async (): Promise<{ history: UndoHistory; tags: ReadonlyMap<string, string> }> => {
    const held = tagsRef.current.size > 0 ? recordsRef.current : [];
    const heldTags = tagsRef.current;
    let changes = await client.listUndoHistorySince(held[0]?.id ?? '');
    if (!Array.isArray(changes?.order)) return { history: changes, tags: new Map() };
    let records = mergeHistory(held, heldTags, changes);
    if (records === null) {
      changes = await client.listUndoHistorySince('');
      records = mergeHistory([], new Map(), changes) ?? [];
    }
    return { history: { ...changes, records }, tags: new Map(changes.order) };
  };

  const readJournal = useCallback(async (limit?: number) => {
    readRequest.current += 1;
    const request = readRequest.current;
    let next: UndoHistory | null = null;
    let tags: ReadonlyMap<string, string> = new Map();
    try {
      if (limit === undefined) ({ history: next, tags } = await readWhole());
      else next = await client.listUndoHistory(limit);
    } catch {
      next = null;
    }
    if (request !== readRequest.current) return;
    if (limit === undefined) {
      wholeRead.current = true;
      setWhole(true);
    }
    const records = Array.isArray(next?.records) ? next.records : [];
    tagsRef.current = Array.isArray(next?.records) ? tags : new Map();
    const statuses = new Map((next?.recovery_statuses ?? []).map((s) => [s.id, s] as const));
    recordsRef.current = records;
    healthRef.current = next?.health ?? null;
    statusesRef.current = statuses;
    setUndoRecords(records);
    setUndoHealth(next?.health ?? null);
    setUndoStats(next?.stats ?? null);
    setStatuses(statuses);
    // What the history draws from these records is worked out while the
    // page is idle, so opening it draws only the cards in view.
    if (limit === undefined) client.stepsWhenIdle(historyPreparationSteps(records), () => !gone.current && recordsRef.current === records);
  }, []);

  const refreshUndoRecords = useCallback(() => {
    const read = readJournal();
    whole.current = read;
    return read;
  }, [readJournal]);

  // The whole journal, read once now unless a read of it has landed or is on its way.
  const wholeJournal = async () => {
    if (!wholeRead.current) await (whole.current ?? refreshUndoRecords());
  };

  const refreshLastBatchId = useCallback(async () => {
    const kindId = opts.current.tabRef.current.mediaKindId;
    batchRequest.current += 1;
    const request = batchRequest.current;
    try {
      const batchId = await client.lastBatchId(kindId || null);
      if (request === batchRequest.current) setLastBatch({ kindId, batchId: batchId ?? null });
    } catch (error) {
      if (request !== batchRequest.current) return;
      console.warn('last_batch_id failed', error);
      setLastBatch({ kindId, batchId: null });
    }
  }, []);

  // At start the newest records (all the toolbar shows), then the whole
  // journal once the loaded page is on screen: a long journal's reply is
  // megabytes, and taking it in must not hold up that first paint. Progress
  // events for the life of the page.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let ended = false;
    void readJournal(START_RECORDS)
      .then(pageShown)
      .then(() => {
        if (!ended && !wholeRead.current && whole.current === null) void refreshUndoRecords();
      });
    const onProgress = (copied: number, total: number) => {
      if (!progressFlag.current) return;
      const first = progressRef.current;
      const next: UndoProgress = {
        copied,
        total,
        startedAt: first ? first.startedAt : Date.now(),
        startCopied: first ? first.startCopied : copied,
      };
      progressRef.current = next;
      setUndoProgress(next);
    };
    Promise.resolve()
      .then(() => client.listen('undo-progress', (e) => onProgress(e.payload.copied, e.payload.total)))
      .then(
        (unlisten) => {
          if (typeof unlisten !== 'function') return;
          if (ended) unlisten();
          else stop = unlisten;
        },
        (error: unknown) => console.warn('undo-progress listen failed', error),
      );
    return () => {
      ended = true;
      stop?.();
    };
  }, [readJournal, refreshUndoRecords]);

  // The last batch of the tab, whenever the tab changes.
  useEffect(() => {
    void refreshLastBatchId();
  }, [options.activeKindId, refreshLastBatchId]);

  const app = () => opts.current.copyRef.current.app;
  const refused = () => opts.current.lock.refusesNewOperation(opts.current.getMatchAllBusy());
  // Not refused, with the whole journal read (and still not refused once it is).
  const ready = async () => {
    if (refused()) return false;
    await wholeJournal();
    return !refused();
  };

  const runSingleUndo = async (record: UndoRecord) => {
    setUndoBusy(true);
    progressFlag.current = true;
    try {
      const report: UndoReport = await client.undoApply(record.id);
      opts.current.setLibrary((items) => moveBack(items, record, report));
      opts.current.showToast(undoReportToast(record, report, app()));
      await Promise.all([refreshUndoRecords(), refreshLastBatchId()]);
      await opts.current.rescan([record]);
      opts.current.focusRestored?.(report.restored_videos);
    } catch (error) {
      opts.current.showToast(app().undoFailed(client.failureText(error)));
    } finally {
      progressFlag.current = false;
      progressRef.current = null;
      setUndoProgress(null);
      setUndoBusy(false);
    }
  };

  const confirm = (message: string) => client.confirmWarning(message);

  const activeKindId = options.activeKindId;
  const visibleUndoRecords = useMemo(
    () => undoRecords.filter((r) => !activeKindId || !r.scanned_kind_id || r.scanned_kind_id === activeKindId),
    [undoRecords, activeKindId],
  );
  const visibleRef = useRef(visibleUndoRecords);
  visibleRef.current = visibleUndoRecords;
  const lastBatchId = lastBatch && lastBatch.kindId === activeKindId ? lastBatch.batchId : null;
  const lastBatchRef = useRef(lastBatchId);
  lastBatchRef.current = lastBatchId;

  const selectedItemRecord = findRecordForItem(undoRecords, options.selectedItem);
  const selectedItemBlockReason = selectedItemRecord
    ? blockReason(singleRecordBlock(selectedItemRecord, undoRecords), options.copyRef.current.app)
    : null;

  const undoLast = async () => {
    if (!(await ready())) return;
    const record = visibleRef.current[0];
    if (!record) return;
    const reason = blockReason(recordSetBlock(record, recordsRef.current), app());
    if (reason) {
      opts.current.showToast(app().cannotUndo(reason));
      return;
    }
    if (await confirm(app().undoConfirm(record.candidate_title))) await runSingleUndo(record);
  };

  const undoSelectedItem = async () => {
    if (!opts.current.selectedItem || !(await ready())) return;
    const record = findRecordForItem(recordsRef.current, opts.current.selectedItem);
    if (!record || singleRecordBlock(record, recordsRef.current)) return;
    const message = app().undoConfirm(record.candidate_title) + (record.batch_id ? app().undoConfirmBatchRow : '');
    if (await confirm(message)) await runSingleUndo(record);
  };

  const undoLastBatch = async () => {
    if (!(await ready())) return;
    const batchId = lastBatchRef.current;
    if (!batchId) {
      opts.current.showToast(app().noBatchToUndo);
      return;
    }
    const first = recordsRef.current.find((r) => r.batch_id === batchId);
    const reason = first ? blockReason(recordSetBlock(first, recordsRef.current), app()) : null;
    if (reason) {
      opts.current.showToast(app().cannotUndoBatch(reason));
      return;
    }
    if (await confirm(app().undoLastBatchConfirm)) await opts.current.runBatchUndo(batchId);
  };

  const history = () => opts.current.copyRef.current.undoHistory;
  const undoHistoryGetRecoveryStatus = (records: readonly UndoRecord[]) =>
    recoveryOfSet(records, statusesRef.current, history());

  const undoHistoryUndoRecord = async (record: UndoRecord) => {
    if (!(await ready())) return;
    const reason = blockReason(recordSetBlock(record, recordsRef.current), app());
    if (reason) {
      opts.current.showToast(app().cannotUndo(reason));
      return;
    }
    const recovery = undoHistoryGetRecoveryStatus([record]);
    if (recovery.state === 'blocked') {
      opts.current.showToast(app().cannotUndo(recovery.reason ?? recovery.label));
      return;
    }
    if (await confirm(history().confirmRecord(record.candidate_title))) await runSingleUndo(record);
  };

  const undoHistoryUndoBatch = async (batchId: string) => {
    if (!(await ready())) return;
    const records = recordsRef.current.filter((r) => r.batch_id === batchId);
    const reason = records[0] ? blockReason(recordSetBlock(records[0], recordsRef.current), app()) : null;
    if (reason) {
      opts.current.showToast(app().cannotUndoBatch(reason));
      return;
    }
    const recovery = undoHistoryGetRecoveryStatus(records);
    if (recovery.state === 'blocked') {
      opts.current.showToast(app().cannotUndoBatch(recovery.reason ?? recovery.label));
      return;
    }
    if (await confirm(history().confirmBatch(records.length))) await opts.current.runBatchUndo(batchId);
  };

  const undoHistoryClear = async () => {
    if (!(await ready())) return;
    const count = clearCount(recordsRef.current, healthRef.current);
    if (count === 0) return;
    if (!(await confirm(history().confirmClearHistory(count)))) return;
    try {
      const cleared = await client.clearUndoHistory();
      opts.current.showToast(history().clearedHistory(cleared));
      await Promise.all([refreshUndoRecords(), refreshLastBatchId()]);
    } catch (error) {
      opts.current.showToast(history().clearHistoryFailed(client.failureText(error)));
    }
  };

  return {
    undoRecords,
    undoRecordsWhole,
    undoHealth,
    undoStats,
    undoRecoveryStatuses,
    undoBusy,
    undoProgress,
    visibleUndoRecords,
    lastBatchId,
    selectedItemRecord,
    selectedItemBlockReason,
    refreshUndoRecords,
    refreshLastBatchId,
    undoLast,
    undoSelectedItem,
    undoLastBatch,
    undoHistoryGetUnsafeReason: (record) => blockReason(recordSetBlock(record, recordsRef.current), app()),
    undoHistoryGetRecoveryStatus,
    undoHistoryUndoRecord,
    undoHistoryUndoBatch,
    undoHistoryClear,
  };
}
