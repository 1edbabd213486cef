import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import type { UndoHistory } from '../client';
import { en } from '../i18n';
import type { UndoController } from './undoController';
import { UndoHistoryDialog } from './UndoHistoryDialog';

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
