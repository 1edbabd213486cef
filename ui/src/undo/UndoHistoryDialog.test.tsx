import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import type { UndoHistory, UndoRecord } from '../client';
import { en } from '../i18n';
import type { UndoController } from './undoController';
import { UndoHistoryDialog } from './UndoHistoryDialog';
import { blockReason, recordSetBlock, recoveryOfSet } from './undoRules';

const health = (extra: Partial<UndoHistory['health']>): UndoHistory['health'] => ({
  unreadable_entries: 0,
  unreadable_records: 0,
  corrupt_records: 0,
  interrupted_operations: 0,
  interrupted_problems: [],
  ...extra,
});

function show(h: UndoHistory['health']) {
  const undo = {
    undoRecords: [],
    undoRecordsWhole: true,
    undoHealth: h,
    undoStats: { journal_entry_count: 0, max_records: 5000 },
    undoRecoveryStatuses: [],
    undoHistoryClear: vi.fn(),
  } as unknown as UndoController;
  return render(<UndoHistoryDialog undo={undo} texts={en.undoHistory} common={en.common} kindLabel={(id) => id} closeLabel="Close" busy={false} onClose={() => {}} />);
}

describe('the undo history health', () => {
  it('shows the operations the start-up check could not settle, with its lines', () => {
    const line = '/data/undo/.intent.1-2-3: not settled, since it names /m/a.mkv twice; kept';
    show(health({ interrupted_operations: 2, interrupted_problems: [line, 'sweep /m: Permission denied'] }));
    expect(screen.getByTestId('undo-interrupted-count').textContent).toBe(en.undoHistory.interruptedWarning(2));
    expect([...screen.getByTestId('undo-interrupted-problems').querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      line,
      'sweep /m: Permission denied',
    ]);
    // The count of unreadable files is its own warning.
    expect(screen.queryByTestId('undo-health-warning')).toBeNull();
  });

  it('shows lines without a count once the operations are settled, and nothing when all is well', () => {
    const { unmount } = show(health({ interrupted_problems: ['remove stale temporary /m/x: Permission denied'] }));
    expect(screen.queryByTestId('undo-interrupted-count')).toBeNull();
    expect(screen.getByTestId('undo-interrupted-problems').textContent).toBe('remove stale temporary /m/x: Permission denied');
    unmount();
    show(health({}));
    expect(screen.queryByTestId('undo-interrupted-warning')).toBeNull();
  });
});

const record = (n: number, extra: Partial<UndoRecord> = {}): UndoRecord => ({
  id: `2026-01-01T00-00-00-1-${String(n).padStart(5, '0')}`,
  applied_at: '2026-01-01T00:00:00Z',
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  candidate_title: `Film ${n}`,
  base_name: `Film ${n}`,
  video_renames: [[`/in/${n}.mkv`, `/lib/Film ${n}/${n}.mkv`]],
  sidecars: [`/lib/Film ${n}/${n}.nfo`],
  batch_id: null,
  scanned_kind_id: 'movie',
  ...extra,
});

const controller = (records: UndoRecord[], whole: boolean) =>
  ({
    undoRecords: records,
    undoRecordsWhole: whole,
    undoHealth: null,
    undoStats: { journal_entry_count: records.length, max_records: 5000 },
    undoHistoryGetUnsafeReason: (r: UndoRecord) => blockReason(recordSetBlock(r, records), en.app),
    undoHistoryGetRecoveryStatus: (rs: readonly UndoRecord[]) => recoveryOfSet(rs, new Map(), en.undoHistory),
  }) as unknown as UndoController;

const dialog = (undo: UndoController) => (
  <UndoHistoryDialog undo={undo} texts={en.undoHistory} common={en.common} kindLabel={(id) => id} closeLabel="Close" busy={false} onClose={() => {}} />
);

describe('a long history', () => {
  // 3,000 single applies and, oldest, a batch of 40 whose show sidecar a newer
  // episode apply lives under.
  const batch = Array.from({ length: 40 }, (_, i) =>
    record(40 - i, { batch_id: 'B', scanned_kind_id: 'tv', sidecars: ['/lib/Show/tvshow.nfo'] }),
  );
  const records = [
    ...Array.from({ length: 3000 }, (_, i) => record(3041 - i)),
    record(41, { candidate_title: 'Episode', video_renames: [['/in/e.mkv', '/lib/Show/Season 01/e.mkv']] }),
    ...batch,
  ];
  const undo = controller(records, true);
  const keys = () => screen.queryAllByTestId('undo-group').map((g) => g.dataset.key);
  // jsdom lays nothing out and clamps no scroll position: scrolled past the
  // end, the list draws nothing and its upper spacer is its whole height, from
  // which the end (less the 800 px the list assumes when it has no size) is known.
  const scrollToEnd = async (list: HTMLElement) => {
    list.scrollTop = 1e9;
    fireEvent.scroll(list);
    await waitFor(() => expect(keys()).toEqual([]));
    const spacer = list.querySelector<HTMLElement>('[data-spacer="above"]')!;
    list.scrollTop = Number.parseFloat(spacer.style.height) - 800;
    fireEvent.scroll(list);
  };

  it('draws only the cards in view, reaches the oldest by scrolling, and keeps a batch open while it is scrolled away', async () => {
    render(dialog(undo));
    expect(keys()[0]).toBe('single:2026-01-01T00-00-00-1-03041');
    expect(keys().length).toBeGreaterThan(3);
    expect(keys().length).toBeLessThan(40);
    expect(screen.getByTestId('undo-kind-tab-all').textContent).toBe('All (3002)');

    const list = screen.getByTestId('undo-groups');
    await scrollToEnd(list);
    await waitFor(() => expect(keys()).toContain('batch:B'));
    expect(keys()).not.toContain('single:2026-01-01T00-00-00-1-03041');
    const card = () => screen.getAllByTestId('undo-group').find((g) => g.dataset.key === 'batch:B')!;
    expect(within(card()).getByTestId('undo-blocked').textContent).toContain('"Episode"');
    expect(within(card()).getByTestId('undo-group-undo')).toHaveProperty('disabled', true);
    fireEvent.click(within(card()).getByText(en.undoHistory.showBatchDetails));
    expect(within(card()).getByTestId('undo-batch-details').textContent).toContain(en.undoHistory.batchDetailTitle(40, 'Film 1'));

    list.scrollTop = 0;
    fireEvent.scroll(list);
    await waitFor(() => expect(keys()).not.toContain('batch:B'));
    await scrollToEnd(list);
    await waitFor(() => expect(keys()).toContain('batch:B'));
    expect(within(card()).getByTestId('undo-batch-details')).toBeTruthy();
  });

  it('searches the whole history, not only the cards drawn', () => {
    render(dialog(undo));
    const search = screen.getByTestId('undo-search');
    fireEvent.change(search, { target: { value: 'season 01' } });
    expect(keys()).toEqual(['single:2026-01-01T00-00-00-1-00041']);
    // Found in a batch far below the drawn cards, case-blind.
    fireEvent.change(search, { target: { value: '/IN/7.MKV' } });
    expect(keys()).toEqual(['batch:B']);
    fireEvent.change(search, { target: { value: 'no such film' } });
    expect(keys()).toEqual([]);
    expect(screen.getByTestId('undo-empty').textContent).toBe(en.undoHistory.noMatches);
  });
});

describe('the history before the whole journal is read', () => {
  // The newest records the start reads: two singles and the newest part of a batch.
  const held = [
    record(9),
    record(8, { scanned_kind_id: 'tv' }),
    ...[7, 6, 5].map((n) => record(n, { batch_id: 'B' })),
  ];

  it('says the rest is being read and draws no count or batch size until it lands', () => {
    const { rerender } = render(dialog(controller(held, false)));
    expect(screen.getByTestId('undo-reading-rest').textContent).toBe(en.undoHistory.readingRest);
    expect(screen.getByTestId('undo-kind-tab-all').textContent).toBe('All');
    // No tab is shut for having none of the records held.
    expect(screen.getByTestId('undo-kind-tab-jav')).toHaveProperty('disabled', false);
    const batch = () => screen.getAllByTestId('undo-group').find((g) => g.dataset.key === 'batch:B')!;
    expect(within(batch()).getByTestId('undo-group-title').textContent).toBe('Batch apply');
    expect(within(batch()).getByTestId('undo-group-undo').textContent).toBe('Undo batch');
    expect(within(batch()).queryByTestId('undo-group-summary')).toBeNull();
    expect(within(batch()).queryByText(en.undoHistory.showBatchDetails)).toBeNull();
    // A single record is whole as it is.
    const single = screen.getAllByTestId('undo-group').find((g) => g.dataset.key === `single:${held[0].id}`)!;
    expect(within(single).getByTestId('undo-group-summary').textContent).toBe(en.undoHistory.summary(1, 1));

    const all = [...held, ...[4, 3, 2, 1].map((n) => record(n, { batch_id: 'B' }))];
    rerender(dialog(controller(all, true)));
    expect(screen.queryByTestId('undo-reading-rest')).toBeNull();
    expect(screen.getByTestId('undo-kind-tab-all').textContent).toBe('All (3)');
    expect(screen.getByTestId('undo-kind-tab-jav')).toHaveProperty('disabled', true);
    expect(within(batch()).getByTestId('undo-group-title').textContent).toBe('Batch apply (7)');
    expect(within(batch()).getByTestId('undo-group-undo').textContent).toBe('Undo batch (7)');
    expect(within(batch()).getByTestId('undo-group-summary').textContent).toBe(en.undoHistory.summary(7, 7));
  });
});
