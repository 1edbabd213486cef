import { describe, expect, it } from 'vitest';
import type { UndoRecord, UndoRecoveryStatus, UndoReport } from '../client';
import { en } from '../i18n';
import { zhHans } from '../i18n/zhHans';
import { zhHant } from '../i18n/zhHant';
import { candidate, item } from '../queue/fixtures';
import { batchUndoToast } from '../apply/batch';
import {
  clearCount,
  findRecordForItem,
  formatBytes,
  formatDuration,
  groupCategory,
  groupMatches,
  groupRecords,
  mergeHistory,
  moveBack,
  nearRetentionCap,
  progressFigures,
  recordSetBlock,
  recoveryOfSet,
  singleRecordBlock,
  undoLastBatchButton,
  undoLastButton,
  undoReportToast,
} from './undoRules';

const rec = (id: string, extra: Partial<UndoRecord> = {}): UndoRecord => ({
  id,
  applied_at: '2026-01-02T03:04:05Z',
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  candidate_title: `Title ${id}`,
  base_name: `Base ${id}`,
  video_renames: [],
  sidecars: [],
  batch_id: null,
  scanned_kind_id: 'movie',
  ...extra,
});

const report = (extra: Partial<UndoReport> = {}): UndoReport => ({
  id: 'r',
  fully_undone: true,
  restored_videos: [],
  restore_failures: [],
  deleted_sidecars: [],
  sidecar_failures: [],
  removed_dirs: [],
  kept_non_empty_dirs: [],
  ...extra,
});

// A wrote the show's sidecar; B (newer) moved an episode under the show's folder.
const showA = (extra: Partial<UndoRecord> = {}) =>
  rec('0001', { sidecars: ['/lib/Show/tvshow.nfo'], video_renames: [['/in/a.mkv', '/lib/Show/a.mkv']], ...extra });
const showB = (to: string, extra: Partial<UndoRecord> = {}) =>
  rec('0002', { candidate_title: 'Episode B', video_renames: [['/in/x.mkv', to]], ...extra });

describe('blocking rule', () => {
  it.each([
    ['a video in a sub-folder blocks', '/lib/Show/Season 01/x.mkv', 'tvshow.nfo'],
    ['a video in the sidecar folder itself does not', '/lib/Show/x.mkv', null],
    ['a sibling folder with the same prefix does not', '/lib/Showcase/Season 01/x.mkv', null],
    ['case is ignored', '/LIB/show/Season 01/x.mkv', 'tvshow.nfo'],
  ])('%s', (_name, to, sidecar) => {
    const all = [showB(to), showA()];
    const block = recordSetBlock(all[1], all);
    expect(block ? block.sidecarName : null).toBe(sidecar);
    if (block) expect(block.record.id).toBe('0002');
  });

  it('compares the sidecar folder case-blind in both directions and names the newer title in the reason', () => {
    const all = [showB('/lib/Show/Season 01/x.mkv'), showA({ sidecars: ['/Lib/show/tvshow.nfo'] })];
    const block = recordSetBlock(all[1], all);
    expect(block?.sidecarName).toBe('tvshow.nfo');
    const reason = en.app.newerApplyDependencyReason(block!.record.candidate_title, block!.sidecarName);
    expect(reason).toContain('"Episode B"');
    // An older record never blocks a newer one.
    expect(recordSetBlock(all[0], all)).toBeNull();
    // Backslash separators count too.
    const win = [showB('C:\\Lib\\Show\\S1\\x.mkv'), showA({ sidecars: ['c:\\lib\\show\\tvshow.nfo'] })];
    expect(recordSetBlock(win[1], win)?.sidecarName).toBe('tvshow.nfo');
  });

  it('treats a batch as one set; alone, a row is free only when every row has the version-1 sidecar refs', () => {
    const b = showB('/lib/Show/Season 01/x.mkv', { batch_id: 'B1', sidecar_ref_schema_version: 1 });
    const a = showA({ batch_id: 'B1', sidecar_ref_schema_version: 1 });
    expect(recordSetBlock(a, [b, a])).toBeNull();
    expect(singleRecordBlock(a, [b, a])).toBeNull();
    const legacy = { ...b, sidecar_ref_schema_version: undefined };
    expect(recordSetBlock(a, [legacy, a])).toBeNull();
    expect(singleRecordBlock(a, [legacy, a])?.record.id).toBe('0002');
    // A newer record outside the batch still blocks the batch.
    const outside = rec('0003', { video_renames: [['/in/y.mkv', '/lib/Show/Season 02/y.mkv']] });
    expect(recordSetBlock(a, [outside, b, a])?.record.id).toBe('0003');
  });
});

describe('finding the record of an item', () => {
  it('matches a moved path after NFC normalisation; first in list order wins; none without paths', () => {
    const decomposed = '/lib/Cafe\u0301.mkv';
    const newer = rec('0002', { video_renames: [['/in/c.mkv', '/lib/Caf\u00e9.mkv']] });
    const older = rec('0001', { video_renames: [['/in/c.mkv', '/lib/Caf\u00e9.mkv']] });
    expect(findRecordForItem([newer, older], item('x', decomposed))?.id).toBe('0002');
    expect(findRecordForItem([newer], item('y', '/lib/Other.mkv'))).toBeNull();
    expect(findRecordForItem([newer], item('z', null))).toBeNull();
  });
});

describe('recovery status of a set', () => {
  const status = (id: string, state: UndoRecoveryStatus['state'], missing = 0, occupied = 0, restored = 0): UndoRecoveryStatus => ({
    id,
    state,
    missing_known_locations: missing,
    occupied_original_paths: occupied,
    already_restored_paths: restored,
  });
  const t = en.undoHistory;
  it.each([
    ['blocked wins over partial', [status('1', 'partial', 0, 0, 1), status('2', 'blocked', 1, 2)], 'blocked', 'Unavailable',
      '1 video file(s) are at neither the applied path nor the original path; 2 original path(s) are already occupied'],
    ['partial reports the restored count', [status('1', 'ready'), status('2', 'partial', 0, 0, 3)], 'partial', 'Needs review',
      '3 video file(s) are already back at the original path; undo can still clean up sidecars.'],
    ['records without a status are passed over', [], 'ready', 'Ready', null],
  ])('%s', (_name, statuses, state, label, reason) => {
    const map = new Map(statuses.map((s) => [s.id, s]));
    expect(recoveryOfSet([rec('1'), rec('2')], map, t)).toEqual({ state, label, reason });
  });
});

describe('move-back rule', () => {
  const record = rec('0001', {
    video_renames: [
      ['/in/a.mkv', '/lib/A/a.mkv'],
      ['/in/a.srt.mkv', '/lib/A/a2.mkv'],
    ],
  });
  it('maps restored videos back, keeps the others, resets the match and keeps the applied metadata', () => {
    const applied = candidate({ id: 'nfo:A' });
    const tagged = item('movie:1', '/lib/A/a.mkv', {
      src_paths: ['/lib/A/a.mkv', '/lib/A/a2.mkv'],
      status: 'tagged',
      picked_id: 'c1',
      error: 'x',
      applied_metadata: applied,
      candidates: [candidate({ id: 'c1' })],
    });
    const bare = item('movie:2', '/lib/A/a.mkv', { status: 'tagged', candidates: [] });
    const untouched = item('movie:3', '/lib/B/b.mkv', { status: 'tagged' });
    const out = moveBack([tagged, bare, untouched], record, report({ restored_videos: ['/in/a.mkv'] }));
    expect(out[0]).toMatchObject({ src_paths: ['/in/a.mkv', '/lib/A/a2.mkv'], filename: 'a.mkv', picked_id: null, applied_metadata: applied });
    expect(out[0].error).toBeUndefined();
    expect(out[0].status).toBe('matched');
    expect(out[1].status).toBe('untagged');
    expect(out[2]).toBe(untouched);
  });
  it('leaves an item whose paths did not change (nothing restored)', () => {
    const tagged = item('movie:1', '/lib/A/a.mkv', { status: 'tagged' });
    expect(moveBack([tagged], record, report({ restored_videos: [] }))[0]).toBe(tagged);
  });
});

describe('toasts', () => {
  const app = en.app;
  it.each([
    ['fully undone', report(), 'Undone: Title 1'],
    ['kept folders', report({ kept_non_empty_dirs: ['/a', '/b'] }), 'Undone: Title 1. Kept 2 non-empty folders (other files were inside).'],
    [
      'partial: one restore failure and two sidecar failures',
      report({
        fully_undone: false,
        restore_failures: [{ orig_src: 'a', current_dst: 'b', reason: 'r' }],
        sidecar_failures: [{ path: 'x', reason: 'r' }, { path: 'y', reason: 'r' }],
      }),
      'Undo partial: 1 video could not be restored (something changed at the original path); 2 sidecar files could not be deleted. Record kept for retry.',
    ],
  ])('single undo: %s', (_name, r, text) => {
    expect(undoReportToast(rec('1'), r, app)).toBe(text);
  });

  it.each([
    ['full', { batch_id: 'b', fully_undone: true, items: [{ outcome: 'undone' as const, record_id: '1', report: report() }] }, 'Batch fully undone (1).'],
    [
      'stopped at a failure',
      { batch_id: 'b', fully_undone: false, items: [{ outcome: 'failed' as const, record_id: '1', candidate_title: 'T', reason: 'moved' }] },
      'Batch undo stopped after 0: "T" — moved',
    ],
    [
      'stopped at a partial record without failure lists',
      { batch_id: 'b', fully_undone: false, items: [{ outcome: 'undone' as const, record_id: '1', report: report({ fully_undone: false }) }] },
      'Batch undo stopped after 0: last record only partially restored. Records kept for retry.',
    ],
  ])('batch undo: %s', (_name, r, text) => {
    expect(batchUndoToast(app, r)).toBe(text);
  });
});

describe('history groups, counts and retention', () => {
  it('groups a batch once at its newest record, keeps singles, and maps kinds to categories', () => {
    const records = [
      rec('5', { batch_id: 'T', scanned_kind_id: 'tv' }),
      rec('4', { scanned_kind_id: null }),
      rec('3', { batch_id: 'T', scanned_kind_id: ' TV_Episode ' }),
      rec('2', { batch_id: 'M', scanned_kind_id: 'movie' }),
      rec('1', { batch_id: 'M', scanned_kind_id: 'tv_episode' }),
    ];
    const groups = groupRecords(records);
    expect(groups.map((g) => [g.key, g.records.map((r) => r.id)])).toEqual([
      ['batch:T', ['5', '3']],
      ['single:4', ['4']],
      ['batch:M', ['2', '1']],
    ]);
    expect(groups.map(groupCategory)).toEqual(['tv', 'other', 'other']);
  });

  it('searches titles, paths and batch ids case-blind', () => {
    const [g] = groupRecords([rec('1', { batch_id: 'Batch-77', video_renames: [['/in/Alien.mkv', '/lib/x.mkv']] })]);
    expect(['', '  alien ', 'batch-77', 'TMDB'].map((q) => groupMatches(g, q))).toEqual([true, true, true, true]);
    expect(groupMatches(g, 'predator')).toBe(false);
  });

  it('counts unreadable journal files in the clear count and warns at 80 % of the cap', () => {
    expect(clearCount([], { unreadable_entries: 2, unreadable_records: 0, corrupt_records: 0 })).toBe(2);
    expect(clearCount([rec('1')], null)).toBe(1);
    expect(nearRetentionCap({ journal_entry_count: 4000, max_records: 5000 })).toBe(true);
    expect(nearRetentionCap({ journal_entry_count: 3999, max_records: 5000 })).toBe(false);
    expect(nearRetentionCap({ journal_entry_count: 0, max_records: 0 })).toBe(false);
  });
});

describe('toolbar undo buttons', () => {
  const idle = {
    undoBusy: false,
    applyBusy: false,
    applyInFlight: false,
    batchBusy: false,
    batchInFlight: false,
    replaceRunning: false,
    replaceInFlight: false,
    tvRefreshBusy: false,
  };
  const app = en.app;
  const all = [showB('/lib/Show/Season 01/x.mkv', { batch_id: 'B' }), showA()];
  it.each([
    ['undo runs', { ...idle, undoBusy: true }, false, false, all[0], 'Undo in progress…', true],
    ['batch busy', { ...idle, batchBusy: true }, false, false, all[0], 'Apply in progress…', true],
    ['pending', idle, true, false, all[0], 'Another operation is awaiting confirmation…', true],
    ['match all', idle, false, true, all[0], 'Match all in progress…', true],
    ['nothing', idle, false, false, null, 'Nothing to undo', true],
    ['free', idle, false, false, all[0], 'Undo last apply: Episode B', false],
  ])('undo last: %s', (_name, flags, pending, matchAll, newest, title, disabled) => {
    expect(undoLastButton(flags, pending, matchAll, newest, all, app)).toEqual({ title, disabled });
  });
  it('undo last: the newest record blocked by a newer one names the reason', () => {
    const state = undoLastButton(idle, false, false, all[1], all, app);
    expect(state.disabled).toBe(true);
    expect(state.title).toMatch(/^Cannot undo: Newer apply "Episode B"/);
  });
  it.each([
    ['batch busy', { ...idle, batchInFlight: true }, 'B', 'Batch operation in progress…', true],
    ['another operation', { ...idle, undoBusy: true }, 'B', 'Another operation in progress', true],
    ['no batch', idle, null, 'No batch to undo', true],
    ['free', idle, 'B', 'Undo last batch', false],
  ])('undo last batch: %s', (_name, flags, batchId, title, disabled) => {
    expect(undoLastBatchButton(flags, false, false, batchId, all, app)).toEqual({ title, disabled });
  });
});

describe('progress formatters', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536 * 1024, '1.5 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2 * 1024 ** 5, '2048.0 TB'],
  ])('size %d is %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
  it.each([
    [Infinity, '—'],
    [-1, '—'],
    [0.2, '1s'],
    [59.1, '60s'],
    [61, '1m 01s'],
    [3599, '59m 59s'],
    [3600 + 5 * 60 + 30, '1h 05m'],
  ])('duration %d is %s', (seconds, text) => {
    expect(formatDuration(seconds, en.undoProgress)).toBe(text);
  });
  it('words a duration in the table language', () => {
    expect([5, 61, 3600 + 5 * 60].map((s) => formatDuration(s, zhHans.undoProgress))).toEqual(['5 秒', '1 分 01 秒', '1 小时 05 分']);
    expect(formatDuration(61, zhHant.undoProgress)).toBe('1 分 01 秒');
  });
  it('measures speed from the first event, never below 0, and an endless time left without progress', () => {
    const start = { copied: 1024, total: 4096, startedAt: 1000, startCopied: 1024 };
    const later = progressFigures({ ...start, copied: 2048 }, 2000);
    expect(later).toMatchObject({ fraction: 0.5, amounts: '2.0 KB / 4.0 KB (50.0%)', speed: 1024, remainingSeconds: 2 });
    expect(progressFigures(start, 1000)).toMatchObject({ speed: 0, remainingSeconds: Infinity });
    expect(progressFigures({ ...start, copied: 0 }, 2000).speed).toBe(0);
    expect(progressFigures({ copied: 0, total: 0, startedAt: 0, startCopied: 0 }, 10).fraction).toBe(0);
  });
});

describe('merging what changed since the records held', () => {
  const held = [rec('3'), rec('2'), rec('1')];
  const tags = new Map(held.map((r) => [r.id, 't'] as const));
  it.each([
    ['new records lead, dropped ones go', [rec('5'), rec('4')], [['5', 't'], ['4', 't'], ['3', 't'], ['2', 't']], ['5', '4', '3', '2']],
    ['nothing changed', [], [['3', 't'], ['2', 't'], ['1', 't']], ['3', '2', '1']],
    ['a held record written again', [], [['3', 't'], ['2', 'u'], ['1', 't']], null],
    ['a record neither sent nor held (written with an older id)', [], [['3', 't'], ['0', 't']], null],
  ] as const)('%s', (_name, records, order, expected) => {
    const merged = mergeHistory(held, tags, { records: [...records], order: order.map(([id, tag]) => [id, tag] as [string, string]) });
    expect(merged === null ? null : merged.map((r) => r.id)).toEqual(expected);
    if (merged) for (const r of merged) if (held.includes(r)) expect(held.find((h) => h.id === r.id)).toBe(r);
  });
});
