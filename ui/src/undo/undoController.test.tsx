import { act, renderHook, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  dialogOpen: vi.fn(),
  dialogSave: vi.fn(),
  dialogMessage: vi.fn(),
  openUrl: vi.fn(),
}));

import * as bridge from '../bridge';
import type { UndoRecord } from '../client';
import { en } from '../i18n';
import { createOperationLock, LockSources } from '../shell/operationLock';
import { fail, fakeCore } from '../testing/fakeCore';
import type { Reply } from '../testing/fakeCore';
import { useUndo } from './undoController';

const core = vi.mocked(bridge);

const record = (id: string, extra: Partial<UndoRecord> = {}): UndoRecord => ({
  id,
  applied_at: '2026-01-01T00:00:00Z',
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  candidate_title: `Film ${id}`,
  base_name: `Film ${id}`,
  video_renames: [[`/in/${id}.mkv`, `/lib/Film ${id}/${id}.mkv`]],
  sidecars: [`/lib/Film ${id}/${id}.nfo`],
  batch_id: null,
  scanned_kind_id: 'movie',
  ...extra,
});

const history = (records: UndoRecord[]) => ({
  records,
  health: { unreadable_entries: 0, unreadable_records: 0, corrupt_records: 0, interrupted_operations: 0, interrupted_problems: [] },
  stats: { journal_entry_count: records.length, max_records: 5000 },
  recovery_statuses: [],
});

let emit: (payload: { copied: number; total: number }) => void = () => {};

function setup(replies: Record<string, Reply>) {
  fakeCore(core.invoke, { last_batch_id: null, ...replies });
  core.listen.mockImplementation(async (_event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    emit = (payload) => handler({ event: 'undo-progress', payload });
    return () => {};
  });
  const toasts: string[] = [];
  const lockSources = new LockSources();
  const rescan = vi.fn(async () => {});
  const runBatchUndo = vi.fn(async () => {});
  const hook = renderHook(() =>
    useUndo({
      setLibrary: () => {},
      selectedItem: null,
      activeKindId: 'movie',
      tabRef: { current: { kind: 'media', mediaKindId: 'movie' } },
      copyRef: { current: en },
      showToast: (t) => toasts.push(t),
      lock: createOperationLock(() => lockSources.read()),
      lockSources,
      getMatchAllBusy: () => false,
      runBatchUndo,
      rescan,
    }),
  );
  return { hook, toasts, rescan, runBatchUndo, lockSources };
}

beforeEach(() => {
  vi.clearAllMocks();
});

describe('single undo', () => {
  it('shows progress from the first event, holds the lock, and drops progress and late events after the reply', async () => {
    let finish: (value: unknown) => void = () => {};
    const journal = [record('2')];
    const { hook, toasts, rescan, lockSources } = setup({
      list_undo_history: () => history(journal),
      undo_apply: () => new Promise((resolve) => (finish = resolve)),
    });
    await waitFor(() => expect(hook.result.current.visibleUndoRecords).toHaveLength(1));
    // Events outside an undo change nothing.
    act(() => emit({ copied: 5, total: 10 }));
    expect(hook.result.current.undoProgress).toBeNull();

    core.dialogMessage.mockResolvedValue('Ok');
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = hook.result.current.undoLast();
    });
    await waitFor(() => expect(core.invoke).toHaveBeenCalledWith('undo_apply', { id: '2' }));
    expect(core.dialogMessage.mock.calls[0][0]).toBe(en.app.undoConfirm('Film 2'));
    expect(lockSources.read().undoBusy).toBe(true);
    act(() => emit({ copied: 100, total: 1000 }));
    act(() => emit({ copied: 400, total: 1000 }));
    expect(hook.result.current.undoProgress).toMatchObject({ copied: 400, total: 1000, startCopied: 100 });

    journal.length = 0;
    await act(async () => {
      finish({ id: '2', fully_undone: true, restored_videos: ['/in/2.mkv'], restore_failures: [], deleted_sidecars: [], sidecar_failures: [], removed_dirs: [], kept_non_empty_dirs: [] });
      await running;
    });
    act(() => emit({ copied: 1000, total: 1000 }));
    expect(hook.result.current.undoProgress).toBeNull();
    expect(hook.result.current.undoBusy).toBe(false);
    expect(lockSources.read().undoBusy).toBe(false);
    expect(toasts).toEqual(['Undone: Film 2']);
    expect(rescan).toHaveBeenCalledWith([expect.objectContaining({ id: '2' })]);
    expect(hook.result.current.undoRecords).toEqual([]);
  });

  it('declining the confirmation sends nothing; a failed undo says so and frees the lock', async () => {
    const { hook, toasts, lockSources } = setup({
      list_undo_history: history([record('1')]),
      undo_apply: fail('disk gone'),
    });
    await waitFor(() => expect(hook.result.current.visibleUndoRecords).toHaveLength(1));
    core.dialogMessage.mockResolvedValue('Cancel');
    await act(() => hook.result.current.undoLast());
    expect(core.invoke).not.toHaveBeenCalledWith('undo_apply', expect.anything());
    core.dialogMessage.mockResolvedValue('Ok');
    await act(() => hook.result.current.undoLast());
    expect(toasts).toEqual(['Undo failed: disk gone']);
    expect(lockSources.read().undoBusy).toBe(false);
  });
});

describe('journal reads and the history actions', () => {
  it('a failed journal read empties the history without a message', async () => {
    const { hook, toasts } = setup({ list_undo_history: fail('unreadable') });
    await waitFor(() => expect(core.invoke).toHaveBeenCalledWith('list_undo_history', { since: '' }));
    expect(hook.result.current.undoRecords).toEqual([]);
    expect(hook.result.current.undoHealth).toBeNull();
    expect(toasts).toEqual([]);
  });

  it('reads only what changed since the records held, and every record again once a held one was written again', async () => {
    // A journal as the core keeps it: each record's tag names the text it was read with.
    let journal = [record('2'), record('1')];
    const tags = new Map([['2', 'a'], ['1', 'a']]);
    const asked: unknown[] = [];
    const { hook } = setup({
      list_undo_history: (args: Record<string, unknown>) => {
        asked.push(args);
        if (args.limit !== undefined) return history(journal.slice(0, Number(args.limit)));
        const since = String(args.since);
        return { ...history(journal.filter((r) => r.id > since)), order: journal.map((r) => [r.id, tags.get(r.id)]) };
      },
    });
    const ids = () => hook.result.current.undoRecords.map((r) => `${r.id} ${r.candidate_title}`);
    await waitFor(() => expect(asked).toContainEqual({ since: '' }));
    await waitFor(() => expect(ids()).toEqual(['2 Film 2', '1 Film 1']));

    // A new apply, and the oldest record dropped from the journal.
    journal = [record('3'), record('2')];
    tags.set('3', 'a');
    await act(() => hook.result.current.refreshUndoRecords());
    expect(asked.at(-1)).toEqual({ since: '2' });
    expect(ids()).toEqual(['3 Film 3', '2 Film 2']);

    // A held record written again.
    journal = [record('3'), record('2', { candidate_title: 'Rewritten' })];
    tags.set('2', 'b');
    await act(() => hook.result.current.refreshUndoRecords());
    expect(asked.slice(-2)).toEqual([{ since: '3' }, { since: '' }]);
    expect(ids()).toEqual(['3 Film 3', '2 Rewritten']);
  });

  it('only the newest last-batch reply counts', async () => {
    const pending: ((v: string) => void)[] = [];
    const { hook } = setup({
      list_undo_history: history([]),
      last_batch_id: () => new Promise<string>((resolve) => pending.push(resolve)),
    });
    await waitFor(() => expect(pending).toHaveLength(1));
    act(() => void hook.result.current.refreshLastBatchId());
    await act(async () => {
      pending[1]('new');
      pending[0]('old');
    });
    expect(hook.result.current.lastBatchId).toBe('new');
  });

  it('reads the newest records at start, then the whole journal, and decides an undo on the whole journal', async () => {
    // The newer single apply moved a video under the show folder whose sidecar
    // the batch's older record wrote: only the whole journal shows the block.
    const newer = record('4', { candidate_title: 'Episode', video_renames: [['/in/e.mkv', '/lib/Show/Season 01/e.mkv']] });
    const batchNewest = record('3', { batch_id: 'B' });
    const batchOldest = record('1', { batch_id: 'B', sidecars: ['/lib/Show/tvshow.nfo'] });
    let whole: (value: unknown) => void = () => {};
    const asked: unknown[] = [];
    const { hook, toasts, runBatchUndo } = setup({
      list_undo_history: (args: Record<string, unknown>) => {
        asked.push(args.limit);
        if (args.limit !== undefined) return history([newer, batchNewest]);
        // The first read of the whole journal answers when the test says so.
        return asked.length === 2 ? new Promise((resolve) => (whole = resolve)) : history([newer, batchNewest, batchOldest]);
      },
      last_batch_id: 'B',
    });
    await waitFor(() => expect(asked).toEqual([100, undefined]));
    expect(hook.result.current.undoRecords.map((r) => r.id)).toEqual(['4', '3']);
    await waitFor(() => expect(hook.result.current.lastBatchId).toBe('B'));
    core.dialogMessage.mockResolvedValue('Ok');
    let undoing: Promise<void> = Promise.resolve();
    act(() => {
      undoing = hook.result.current.undoLastBatch();
    });
    await act(async () => whole(history([newer, batchNewest, batchOldest])));
    await act(() => undoing);
    expect(runBatchUndo).not.toHaveBeenCalled();
    expect(toasts).toEqual([en.app.cannotUndoBatch(en.app.newerApplyDependencyReason('Episode', 'tvshow.nfo'))]);
    expect(hook.result.current.undoRecords.map((r) => r.id)).toEqual(['4', '3', '1']);
    // Once the whole journal is in, later reads are whole ones.
    await act(() => hook.result.current.refreshUndoRecords());
    expect(asked).toEqual([100, undefined, undefined]);
  });

  it('refuses a batch whose recovery is blocked; the clear counts records and unreadable files and asks first', async () => {
    const batch = [record('2', { batch_id: 'B' }), record('1', { batch_id: 'B' })];
    const { hook, toasts, runBatchUndo } = setup({
      list_undo_history: {
        ...history(batch),
        health: { unreadable_entries: 2, unreadable_records: 0, corrupt_records: 0, interrupted_operations: 0, interrupted_problems: [] },
        recovery_statuses: [{ id: '1', state: 'blocked', missing_known_locations: 1, occupied_original_paths: 0, already_restored_paths: 0 }],
      },
      clear_undo_history: 4,
    });
    await waitFor(() => expect(hook.result.current.undoRecords).toHaveLength(2));
    await act(() => hook.result.current.undoHistoryUndoBatch('B'));
    expect(runBatchUndo).not.toHaveBeenCalled();
    expect(toasts.pop()).toBe('Cannot undo batch: 1 video file(s) are at neither the applied path nor the original path');

    core.dialogMessage.mockResolvedValue('Ok');
    await act(() => hook.result.current.undoHistoryClear());
    expect(core.dialogMessage.mock.calls[0][0]).toBe(en.undoHistory.confirmClearHistory(4));
    expect(toasts.pop()).toBe('Cleared 4 journal item(s).');
  });
});
