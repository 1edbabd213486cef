import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Mock } from 'vitest';

vi.mock('../bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  dialogOpen: vi.fn(),
  dialogSave: vi.fn(),
  dialogMessage: vi.fn(),
  openUrl: vi.fn(),
}));

import * as bridge from '../bridge';
import { renderMain } from '../App';
import type { ApplyPlan, AppliedReport, DirDiff, QueueItem, UndoReport } from '../client';
import { en } from '../i18n';
import { candidate } from '../queue/fixtures';
import { PageRoot } from '../shell/PageRoot';
import type { PageState } from '../shell/PageRoot';
import { fail, fakeCore as installCore } from '../testing/fakeCore';
import type { Reply } from '../testing/fakeCore';
import { appliedMetadata, artworkPath, withCandidate } from './appliedItem';
import { batchUndoToast } from './batch';
import { TreeDiffView } from './TreeDiffView';

const core = vi.mocked(bridge);
const fakeCore = (replies: Record<string, Reply>) => installCore(core.invoke as unknown as Mock, replies);

const TMDB = { id: 'tmdb', display_name: 'TMDB', supported_kinds: ['movie'], supported_external_ids: ['tmdb'] };
const KINDS = [{ id: 'movie', display_name: 'movie', default_provider_id: 'tmdb', default_grouping_strategy: 'folder' }];

const cand = (title: string) => candidate({ id: `tmdb:movie:${title}`, title, external_id: title });
const row = (id: string, extra: Partial<QueueItem> = {}): QueueItem => ({
  id,
  src_paths: [`/m/${id}.mkv`],
  filename: `${id}.mkv`,
  bytes: '1 GB',
  duration: '1:40',
  added_ago: 'now',
  detected_query: { kind: 'movie', title: id, year: 2000 },
  status: 'matched',
  picked_id: null,
  candidates: [cand(id)],
  ...extra,
});

const plan = (src: string, extra: Partial<ApplyPlan> = {}): ApplyPlan => ({
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  base_name: 'X (2000)',
  video_renames: [[src, `/m/Movies/${src.slice(3, -4)} (2000)/${src.slice(3, -4)} (2000).mkv`]],
  sidecars: [{ kind: 'movie_nfo', path: '/m/Movies/x.nfo', write_policy: 'create_new' }],
  dirs_to_create: ['/m/Movies'],
  has_cover: false,
  cover_url: '',
  cross_volume: false,
  conflicts: [],
  ...extra,
});

const report = (src: string, extra: Partial<AppliedReport> = {}): AppliedReport => ({
  base_name: `${src.slice(3, -4)} (2000)`,
  nfo_path: '/m/x.nfo',
  images: ['/m/Movies/X/X-fanart.jpg', '/m/Movies/X/X-poster.jpg'],
  renamed: [`/m/Movies/${src.slice(3)}`],
  ...extra,
});

const storeTabState = (a: Record<string, unknown>) => ({ [a.kindId as string]: a.state });
const previewOf = (a: Record<string, unknown>) => plan((a.srcPaths as string[])[0]);

function baseCore(items: QueueItem[], extra: Record<string, Reply> = {}): Record<string, Reply> {
  return {
    get_skip_apply_confirm: false,
    get_ui_language: 'en',
    list_installed_plugins: [],
    list_providers: [TMDB],
    list_media_kinds: KINDS,
    list_tab_ui_state: {},
    list_output_profiles: [],
    get_app_default_profile_id: 'plex-first',
    list_fast_undo_paths: [],
    list_media_folders: { movie: '/m' },
    check_sidecar_presence: { present: {} },
    scan_folder: items,
    search_provider: [],
    enrich_candidate: ({ candidate: c }: Record<string, unknown>) => ({ ...(c as object), plot: 'enriched' }),
    preview_apply: previewOf,
    diff_apply: [],
    set_skip_apply_confirm: null,
    ...extra,
  };
}

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1] as Record<string, unknown>);
const toast = () => screen.queryByTestId('toast')?.textContent ?? null;
const status = (id: string) => document.querySelector(`[data-testid="queue-row"][data-item-id="movie:${id}"]`)?.getAttribute('data-status');
const selected = () => document.querySelector('[data-testid="queue-row"][data-selected="1"]')?.getAttribute('data-item-id');

async function start(items: QueueItem[], extra: Record<string, Reply> = {}, listed = items.length) {
  fakeCore(baseCore(items, extra));
  render(<PageRoot renderMain={renderMain} />);
  // The list draws only the rows in view: the model's count stands for them all (but those in collapsed groups).
  await waitFor(() => expect(screen.getByTestId('queue-list').getAttribute('data-item-count')).toBe(String(listed)));
}

beforeEach(() => {
  vi.clearAllMocks();
  core.listen.mockResolvedValue(() => {});
});
afterEach(() => cleanup());

describe('focus after an apply', () => {
  const focusedRow = () => (document.activeElement as HTMLElement | null)?.closest('[data-testid="queue-row"]')?.getAttribute('data-item-id') ?? null;

  it('goes with the selection to the next item, so Down goes on from there', async () => {
    await start([row('a'), row('b', { status: 'tagged' }), row('c'), row('d')], {
      apply_match: (a: Record<string, unknown>) => report((a.srcPaths as string[])[0]),
    });
    await waitFor(() => expect(selected()).toBe('movie:a'));
    fireEvent.click(screen.getByTestId('detail-apply'));
    fireEvent.click(await screen.findByTestId('apply-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Tagged: a (2000)'));
    await waitFor(() => expect(focusedRow()).toBe('movie:c'));
    expect(selected()).toBe('movie:c');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    await waitFor(() => expect(selected()).toBe('movie:d'));
  });

  it.each([
    ['collapsed by the user', '/m/Movies/z.mkv', true],
    ['collapsed by default, as a folder with sub-folders', '/m/Movies/Z (2000)/z.mkv', false],
  ])('with no next item goes to the applied row, opening the group it moved into, %s', async (_name, zPath, collapseByHand) => {
    await start(
      [row('a'), row('z', { status: 'tagged', src_paths: [zPath] })],
      { apply_match: (a: Record<string, unknown>) => report((a.srcPaths as string[])[0]) },
      collapseByHand ? 2 : 1,
    );
    await waitFor(() => expect(selected()).toBe('movie:a'));
    if (collapseByHand) {
      const movies = screen.getAllByTestId('queue-group').find((g) => within(g).queryByText('Movies'));
      fireEvent.click(within(movies!).getByTestId('queue-group-toggle'));
    }
    await waitFor(() => expect(status('z')).toBeUndefined());
    fireEvent.click(screen.getByTestId('detail-apply'));
    fireEvent.click(await screen.findByTestId('apply-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Tagged: a (2000)'));
    // Nothing is left to select: the focus is on the row just applied, drawn again in its group.
    await waitFor(() => expect(focusedRow()).toBe('movie:a'));
    expect(selected()).toBe('movie:a');
  });

  it('goes to the next row as the folders draw them, opening the collapsed group that holds it', async () => {
    // Library order h, c, a, z; drawn by folder: h, z (the tab folder), then a
    // (in Box, collapsed for its sub-folder), then c (in Late).
    await start(
      [
        row('h'),
        row('c', { status: 'untagged', src_paths: ['/m/Late/c.mkv'] }),
        row('a', { status: 'untagged', src_paths: ['/m/Box/Inner/a.mkv'] }),
        row('z', { status: 'tagged', src_paths: ['/m/z.mkv'] }),
      ],
      { apply_match: (a: Record<string, unknown>) => report((a.srcPaths as string[])[0]), set_tab_ui_state: storeTabState },
      3,
    );
    await waitFor(() => expect(selected()).toBe('movie:h'));
    expect(status('a')).toBeUndefined();
    fireEvent.click(screen.getByTestId('detail-apply'));
    fireEvent.click(await screen.findByTestId('apply-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Tagged: h (2000)'));
    await waitFor(() => expect(focusedRow()).toBe('movie:a'));
    expect(selected()).toBe('movie:a');
    expect(calls('set_tab_ui_state').at(-1)?.state).toMatchObject({ groupCollapse: { 'folder:Box': false } });
  });

  it('goes to "Undo this apply" when the filter hides the applied row', async () => {
    await start([row('a')], {
      apply_match: (a: Record<string, unknown>) => report((a.srcPaths as string[])[0]),
      list_undo_history: {
        records: [{ id: 'r1', applied_at: '2026-01-01T00:00:00Z', provider_id: 'tmdb', provider_name: 'TMDB', candidate_title: 'a', base_name: 'a (2000)', video_renames: [['/m/a.mkv', '/m/Movies/a.mkv']], sidecars: [], batch_id: null, scanned_kind_id: 'movie' }],
        health: null,
        stats: null,
        recovery_statuses: [],
      },
      last_batch_id: null,
    });
    await waitFor(() => expect(selected()).toBe('movie:a'));
    fireEvent.click(screen.getByTestId('queue-filter-matched'));
    fireEvent.click(screen.getByTestId('detail-apply'));
    fireEvent.click(await screen.findByTestId('apply-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Tagged: a (2000)'));
    await waitFor(() => expect(document.activeElement?.getAttribute('data-testid')).toBe('detail-undo'));
  });
});

describe('focus after an undo', () => {
  it('selects and focuses the restored row, found again after the rescan by its path', async () => {
    let undone = false;
    const applied = row('a', { status: 'tagged', src_paths: ['/m/Movies/a.mkv'], candidates: [], applied_metadata: cand('a') });
    core.dialogMessage.mockResolvedValue('Ok');
    await start([row('b'), applied], {
      scan_folder: () => (undone ? [row('b'), row('a2', { src_paths: ['/m/a.mkv'], filename: 'a.mkv' })] : [row('b'), applied]),
      list_undo_history: {
        records: [{ id: 'r1', applied_at: '2026-01-01T00:00:00Z', provider_id: 'tmdb', provider_name: 'TMDB', candidate_title: 'a', base_name: 'a', video_renames: [['/m/a.mkv', '/m/Movies/a.mkv']], sidecars: [], batch_id: null, scanned_kind_id: 'movie' }],
        health: null,
        stats: null,
        recovery_statuses: [],
      },
      last_batch_id: null,
      undo_apply: () => {
        undone = true;
        return { id: 'r1', fully_undone: true, restored_videos: ['/m/a.mkv'], restore_failures: [], deleted_sidecars: [], sidecar_failures: [], removed_dirs: [], kept_non_empty_dirs: [] };
      },
    });
    await waitFor(() => expect(selected()).toBe('movie:b'));
    const undoLast = screen.getByTestId('queue-undo-last-button');
    await waitFor(() => expect(undoLast).toHaveProperty('disabled', false));
    fireEvent.click(undoLast);
    await waitFor(() => expect(toast()).toBe('Undone: a'));
    await waitFor(() => expect(selected()).toBe('movie:a2'));
    await waitFor(() => expect(document.activeElement?.getAttribute('data-item-id')).toBe('movie:a2'));
  });
});

describe('single apply', () => {
  it('confirms a plan with the skip box ticked: stored once, item tagged, next item selected, then no more dialogs', async () => {
    await start([row('a'), row('b', { status: 'tagged' }), row('c'), row('d')], {
      apply_match: (a: Record<string, unknown>) => report((a.srcPaths as string[])[0]),
    });
    await waitFor(() => expect(selected()).toBe('movie:a'));
    fireEvent.click(screen.getByTestId('detail-apply'));
    const dialog = await screen.findByTestId('apply-confirm');
    expect(within(dialog).getByTestId('apply-confirm-via').textContent).toBe('via TMDB');
    expect(within(dialog).getAllByTestId('apply-confirm-new-folder').map((e) => e.textContent)).toEqual(['/m/Movies']);
    expect(calls('preview_apply')[0]).toMatchObject({ srcPaths: ['/m/a.mkv'], outDir: null, profileId: null });
    // The enriched candidate is previewed and applied.
    expect((calls('preview_apply')[0].candidate as { plot?: string }).plot).toBe('enriched');
    expect(calls('diff_apply')).toHaveLength(1);

    fireEvent.click(within(dialog).getByTestId('apply-confirm-skip'));
    fireEvent.click(within(dialog).getByTestId('apply-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Tagged: a (2000)'));
    expect(screen.queryByTestId('apply-confirm')).toBeNull();
    expect(calls('set_skip_apply_confirm')).toEqual([{ value: true }]);
    expect(calls('apply_match')[0]).toMatchObject({ srcPaths: ['/m/a.mkv'], outDir: null, scannedKindId: 'movie', profileId: null });
    expect(status('a')).toBe('tagged');
    // "b" is tagged already: the next item to work on is "c".
    await waitFor(() => expect(selected()).toBe('movie:c'));

    fireEvent.click(screen.getByTestId('detail-apply'));
    await waitFor(() => expect(status('c')).toBe('tagged'));
    expect(screen.queryByTestId('apply-confirm')).toBeNull();
    expect(calls('apply_match')).toHaveLength(2);
    expect(calls('set_skip_apply_confirm')).toHaveLength(1);
  });

  it('applies the enriched candidate when enrichment answers with another id; the dialog holds the focus and Escape cancels', async () => {
    const full = (id: string) => (id.endsWith('-full') ? id : `${id}-full`);
    await start([row('a', { candidates: [cand('a'), cand('x')] })], {
      enrich_candidate: ({ candidate: c }: Record<string, unknown>) => ({ ...(c as object), id: full((c as { id: string }).id) }),
      apply_match: () => report('/m/a.mkv'),
    });
    const ids = () => screen.getAllByTestId('candidate-row').map((r) => r.getAttribute('data-candidate-id'));
    await waitFor(() => expect(screen.getByTestId('detail-apply')).toHaveProperty('disabled', false));
    const opener = screen.getByTestId('detail-apply');
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByTestId('apply-confirm');
    // The enriched candidate took the original's place in the list.
    expect(ids()).toEqual(['tmdb:movie:a-full', 'tmdb:movie:x']);
    // No field to fill in: the focus is on Confirm, and Escape cancels as Cancel does.
    expect(document.activeElement).toBe(within(dialog).getByTestId('apply-confirm-ok'));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByTestId('apply-confirm')).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('detail-apply')));
    expect(calls('apply_match')).toHaveLength(0);

    fireEvent.click(screen.getByTestId('detail-apply'));
    fireEvent.click(within(await screen.findByTestId('apply-confirm')).getByTestId('apply-confirm-ok'));
    await waitFor(() => expect(status('a')).toBe('tagged'));
    expect(calls('apply_match').map((a) => (a.candidate as { id: string }).id)).toEqual(['tmdb:movie:a-full']);
  });

  it('puts an enriched candidate with a new id where the original was, in the list, the pin and the pick', () => {
    const pin = { id_kind: 'tmdb' as const, id: '1', candidate: cand('p'), resolved_via_provider_id: 'tmdb', pinned_at: '2024-01-01T00:00:00Z' };
    const item = { ...row('a', { candidates: [cand('p'), cand('q')], picked_id: 'tmdb:movie:p' }), scanned_kind_id: 'movie', pinned_match: pin };
    const next = withCandidate(item, 'tmdb:movie:p', { ...cand('p'), id: 'plugin:p' });
    expect(next.candidates.map((c) => c.id)).toEqual(['plugin:p', 'tmdb:movie:q']);
    expect(next.pinned_match?.candidate.id).toBe('plugin:p');
    expect(next.picked_id).toBe('plugin:p');
    expect(withCandidate(item, 'tmdb:movie:gone', cand('z'))).toBe(item);
  });

  it('always stops at a plan with conflicts, even with the skip choice set', async () => {
    await start([row('a')], {
      get_skip_apply_confirm: true,
      preview_apply: (a: Record<string, unknown>) => ({ ...previewOf(a), conflicts: ['destination exists: /m/Movies/a.mkv'] }),
      apply_match: () => report('/m/a.mkv'),
    });
    await waitFor(() => expect(screen.getByTestId('detail-apply')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('detail-apply'));
    const dialog = await screen.findByTestId('apply-confirm');
    expect(within(dialog).getByTestId('apply-confirm-conflicts').textContent).toContain('Cannot apply — 1 conflict:');
    expect(within(dialog).getByTestId('apply-confirm-skip')).toHaveProperty('disabled', true);
    const ok = within(dialog).getByTestId('apply-confirm-ok');
    expect(ok.textContent).toBe('Confirm apply');
    expect(ok).toHaveProperty('disabled', true);
    expect(ok.getAttribute('title')).toBe('Resolve the conflicts above first');
    fireEvent.click(ok);
    fireEvent.click(within(dialog).getByTestId('apply-confirm-cancel'));
    expect(screen.queryByTestId('apply-confirm')).toBeNull();
    expect(calls('apply_match')).toHaveLength(0);
  });

  it.each([
    ['a preview failure shows the toast and no dialog', { preview_apply: fail('disk gone') }, 'Could not build apply plan: disk gone'],
    ['an apply failure leaves the item matched', { apply_match: fail('rolled back: EACCES') }, 'Apply failed: rolled back: EACCES'],
    ['a journal warning still tags', { apply_match: () => report('/m/a.mkv', { journal_warning: 'undo not saved' }) }, 'Tagged: a (2000) — undo not saved'],
  ])('%s', async (_name, extra, message) => {
    await start([row('a')], { get_skip_apply_confirm: true, enrich_candidate: fail('offline'), ...extra });
    await waitFor(() => expect(screen.getByTestId('detail-apply')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('detail-apply'));
    await waitFor(() => expect(toast()).toBe(message));
    expect(screen.queryByTestId('apply-confirm')).toBeNull();
    expect(status('a')).toBe(message.startsWith('Tagged') ? 'tagged' : 'matched');
  });

  it('shows a diff failure inside the dialog and keeps Confirm usable', async () => {
    await start([row('a')], { diff_apply: fail('cannot read /m') });
    await waitFor(() => expect(screen.getByTestId('detail-apply')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('detail-apply'));
    expect((await screen.findByTestId('tree-diff-error')).textContent).toBe('Could not load diff: cannot read /m');
    expect(screen.getByTestId('apply-confirm-ok')).toHaveProperty('disabled', false);
  });
});

describe('batch apply', () => {
  const groupApply = () => fireEvent.click(screen.getAllByTestId('queue-group-apply')[0]);

  it('prepares 50 matched items; 51 are refused before any request', async () => {
    const fifty = Array.from({ length: 50 }, (_, i) => row(`m${i}`));
    await start(fifty);
    await waitFor(() => expect(screen.getByTestId('queue-apply-matched-button')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    const dialog = await screen.findByTestId('batch-apply');
    expect(within(dialog).getAllByTestId('batch-apply-row')).toHaveLength(50);
    expect(calls('preview_apply')).toHaveLength(50);
    expect(within(dialog).getByTestId('batch-apply-ok').textContent).toBe('Apply 50');
    cleanup();
    vi.clearAllMocks();
    core.listen.mockResolvedValue(() => {});

    // Over the limit the toolbar button stays enabled, says why, and its click reports the limit.
    await start([...fifty, row('m50')]);
    const button = screen.getByTestId('queue-apply-matched-button');
    await waitFor(() => expect(button).toHaveProperty('disabled', false));
    expect(button.getAttribute('title')).toBe(en.app.tooManyMatchedItemsTitle(51));
    fireEvent.click(button);
    await waitFor(() => expect(toast()).toBe(en.app.tooManyItems(51)));
    expect(screen.queryByTestId('batch-apply')).toBeNull();
    // So does the group's button.
    expect(screen.getAllByTestId('queue-group-apply')[0]).toHaveProperty('disabled', false);
    groupApply();
    expect(calls('enrich_candidate')).toHaveLength(0);
    expect(calls('preview_apply')).toHaveLength(0);
  });

  it('marks an item without a candidate as a problem row; Edit closes the dialog, selects it and clears the search text', async () => {
    await start([row('a'), row('b', { picked_id: 'tmdb:movie:gone' })]);
    await waitFor(() => expect(screen.getByTestId('queue-apply-matched-button')).toHaveProperty('disabled', false));
    fireEvent.change(screen.getByTestId('candidates-search'), { target: { value: 'typed words' } });
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    const dialog = await screen.findByTestId('batch-apply');
    const rows = within(dialog).getAllByTestId('batch-apply-row');
    expect(rows.map((r) => r.getAttribute('data-problem'))).toEqual(['0', '1']);
    expect(within(rows[1]).getByTestId('batch-apply-detail').textContent).toBe('⚠ No candidate selected');
    expect(rows[1].textContent).toContain('→ (no candidate)');
    expect(within(dialog).getByTestId('batch-apply-conflicts').textContent).toMatch(/^1 row has a conflict\./);
    expect(within(dialog).getByTestId('batch-apply-ok')).toHaveProperty('disabled', true);
    expect(within(dialog).getByTestId('batch-apply-skip')).toHaveProperty('disabled', true);
    fireEvent.click(within(rows[1]).getByTestId('batch-apply-edit'));
    expect(screen.queryByTestId('batch-apply')).toBeNull();
    expect(selected()).toBe('movie:b');
    // The typed text is gone (the item has no detected label to show instead).
    expect(screen.getByTestId('candidates-search')).toHaveProperty('value', '');
  });

  it('marks the rows whose videos would land on one path as problem rows naming each other', async () => {
    // A film in two files that carry no part number: each plan alone is fine.
    // The second destination differs only in ASCII case, which the core counts as the same.
    const destinations: Record<string, string> = {
      '/m/Heat.CD1.mkv': '/m/Movies/Heat (1995)/Heat (1995).mkv',
      '/m/Heat.CD2.mkv': '/m/Movies/HEAT (1995)/Heat (1995).MKV',
    };
    await start([row('Heat.CD1'), row('Heat.CD2'), row('Alien')], {
      preview_apply: (a: Record<string, unknown>) => {
        const src = (a.srcPaths as string[])[0];
        return destinations[src] ? plan(src, { video_renames: [[src, destinations[src]]] }) : previewOf(a);
      },
    });
    await waitFor(() => expect(screen.getByTestId('queue-apply-matched-button')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    const dialog = await screen.findByTestId('batch-apply');
    const rows = within(dialog).getAllByTestId('batch-apply-row');
    const byFile = (name: string) => rows.find((r) => r.querySelector('span')?.textContent === name)!;
    expect(byFile('Heat.CD1.mkv').getAttribute('data-problem')).toBe('1');
    expect(byFile('Heat.CD2.mkv').getAttribute('data-problem')).toBe('1');
    expect(byFile('Alien.mkv').getAttribute('data-problem')).toBe('0');
    expect(within(byFile('Heat.CD1.mkv')).getByTestId('batch-apply-detail').textContent).toBe(
      '⚠ Same destination as Heat.CD2.mkv: Movies/Heat (1995)/Heat (1995).mkv',
    );
    expect(within(byFile('Heat.CD2.mkv')).getByTestId('batch-apply-detail').textContent).toMatch(
      /^⚠ Same destination as Heat\.CD1\.mkv: /,
    );
    expect(within(dialog).getByTestId('batch-apply-conflicts').textContent).toMatch(/^2 rows have a conflict\./);
    expect(within(dialog).getByTestId('batch-apply-ok')).toHaveProperty('disabled', true);
  });

  it('runs once when confirmed twice, follows progress, and counts warnings and failures in the toast', async () => {
    let finish: (v: unknown) => void = () => {};
    let progress: ((e: { event: string; payload: unknown }) => void) | null = null;
    // Other controllers listen too (the undo controller's "undo-progress").
    core.listen.mockImplementation(async (event, handler) => {
      if (event === 'apply-batch-progress') progress = handler as typeof progress;
      return () => {};
    });
    const items = ['a', 'b', 'c', 'd'].map((id) => row(id));
    await start(items, {
      apply_batch: () => new Promise((resolve) => (finish = resolve)),
    });
    await waitFor(() => expect(screen.getByTestId('queue-apply-matched-button')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    const dialog = await screen.findByTestId('batch-apply');
    const ok = within(dialog).getByTestId('batch-apply-ok');
    fireEvent.click(ok);
    fireEvent.click(ok);
    await waitFor(() => expect(calls('apply_batch')).toHaveLength(1));
    const sent = calls('apply_batch')[0].items as { item_id: string; out_dir: null; profile_id: null; candidate: { plot?: string } }[];
    expect(sent.map((i) => i.item_id)).toEqual(['movie:a', 'movie:b', 'movie:c', 'movie:d']);
    expect(sent.every((i) => i.out_dir === null && i.candidate.plot === 'enriched')).toBe(true);
    expect(screen.getByTestId('batch-apply-progress-text').textContent).toBe('Applying 0 / 4');
    act(() => progress?.({ event: 'apply-batch-progress', payload: { completed: 2, total: 4 } }));
    expect(screen.getByTestId('batch-apply-progress-text').textContent).toBe('Applying 2 / 4');
    expect(screen.getByTestId('batch-apply-ok').textContent).toBe('Applying…');
    // The running batch names itself first on the toolbar.
    expect(screen.getByTestId('queue-apply-matched-button').getAttribute('title')).toBe(en.app.batchApplyInProgress);
    await act(async () =>
      finish({
        batch_id: 'b1',
        succeeded: 3,
        failed: 1,
        items: [
          { outcome: 'applied', item_id: 'movie:a', report: report('/m/a.mkv', { journal_warning: 'not saved' }) },
          { outcome: 'applied', item_id: 'movie:b', report: report('/m/b.mkv') },
          { outcome: 'failed', item_id: 'movie:c', reason: 'EACCES' },
          { outcome: 'applied', item_id: 'movie:d', report: report('/m/d.mkv') },
        ],
      }),
    );
    await waitFor(() =>
      expect(toast()).toBe(
        'Applied 3, but 1 item not persistently undoable. 1 failed. Failed — c.mkv: EACCES. Each failed item shows its reason.',
      ),
    );
    expect(screen.queryByTestId('batch-apply')).toBeNull();
    // The failed item is in error on its row, not left looking matched.
    expect(['a', 'b', 'c', 'd'].map(status)).toEqual(['tagged', 'tagged', 'error', 'tagged']);
    const failedRow = document.querySelector('[data-testid="queue-row"][data-item-id="movie:c"]')!;
    expect(failedRow.getAttribute('title')).toBe('EACCES');
    // The focus is back on the queue's selected row.
    await waitFor(() => expect(document.activeElement?.getAttribute('data-item-id')).toBe('movie:a'));
    // Nothing matched is left: Apply matched does nothing more.
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    expect(calls('apply_batch')).toHaveLength(1);
    // Its detail says why, and Apply there tries it again.
    fireEvent.click(failedRow);
    expect(screen.getByTestId('candidates-meta').textContent).toContain(' · EACCES');
    expect(screen.getByTestId('detail-error').textContent).toBe('EACCES');
    expect(screen.getByTestId('detail-apply')).toHaveProperty('disabled', false);
  });

  it('keeps the selection and the focus together when the batch moves the selected item into a collapsed group', async () => {
    const moved = (id: string) => report(`/m/${id}.mkv`, { renamed: [`/m/Movies/${id.toUpperCase()} (2000)/${id}.mkv`] });
    await start([row('a'), row('b'), row('c', { status: 'untagged' })], {
      apply_batch: {
        batch_id: 'b1',
        succeeded: 2,
        failed: 0,
        items: ['a', 'b'].map((id) => ({ outcome: 'applied', item_id: `movie:${id}`, report: moved(id) })),
      },
      set_tab_ui_state: storeTabState,
    });
    await waitFor(() => expect(selected()).toBe('movie:a'));
    await waitFor(() => expect(screen.getByTestId('queue-apply-matched-button')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    fireEvent.click(await screen.findByTestId('batch-apply-ok'));
    await waitFor(() => expect(toast()).toBe('Applied all 2.'));
    // "Movies" holds a folder per movie, so it is drawn collapsed: it opens for the selected row.
    await waitFor(() => expect(document.activeElement?.getAttribute('data-item-id')).toBe('movie:a'));
    expect(selected()).toBe('movie:a');
    expect(status('a')).toBe('tagged');
  });

  it('names at most three failed items in the toast, and after a batch that leaves no row the list takes the focus', async () => {
    const ids = ['a', 'b', 'c', 'd', 'e'];
    await start(
      ids.map((id) => row(id)),
      {
        apply_batch: {
          batch_id: 'b1',
          succeeded: 1,
          failed: 4,
          items: ids.map((id) =>
            id === 'a'
              ? { outcome: 'applied', item_id: 'movie:a', report: report('/m/a.mkv') }
              : { outcome: 'failed', item_id: `movie:${id}`, reason: 'source file is gone' },
          ),
        },
      },
    );
    fireEvent.click(screen.getByTestId('queue-filter-matched'));
    await waitFor(() => expect(screen.getByTestId('queue-apply-matched-button')).toHaveProperty('disabled', false));
    fireEvent.click(screen.getByTestId('queue-apply-matched-button'));
    fireEvent.click(await screen.findByTestId('batch-apply-ok'));
    await waitFor(() =>
      expect(toast()).toBe(
        'Applied 1, 4 failed. Failed — b.mkv: source file is gone; c.mkv: source file is gone; d.mkv: source file is gone; and 1 more. Each failed item shows its reason.',
      ),
    );
    // No row is "matched" any more: the filtered list is empty and holds the focus.
    await waitFor(() => expect(document.activeElement?.getAttribute('data-testid')).toBe('queue-list'));
    expect(screen.getByTestId('queue-empty-message').textContent).toBe(en.queue.noItemsMatchFilter);
  });
});

describe('the applied item and the folder changes', () => {
  it.each([
    [['/x/Heat-poster.jpg', '/x/Heat-fanart.png'], '/x/Heat-poster.jpg', '/x/Heat-fanart.png'],
    [['/x/POSTER.JPEG', '/x/fanart.webp', '/x/other.jpg'], '/x/POSTER.JPEG', '/x/fanart.webp'],
    [['/x/poster.gif', '/x/Heat-poster.JPG'], null, null],
    [['/x/poster.png', '/x/Heat-poster.webp'], '/x/Heat-poster.webp', null],
  ])('picks the artwork of %j', (images, poster, fanart) => {
    expect(artworkPath(images, 'poster')).toBe(poster);
    expect(artworkPath(images, 'fanart')).toBe(fanart);
  });

  it('reads the applied candidate back as the NFO will give it', () => {
    const c = { ...cand('Heat'), sample_urls: ['https://x/s.jpg'], poster_url: 'https://x/p.jpg' };
    const only = appliedMetadata(c, report('/m/Heat.mkv', { base_name: 'Heat (1995)', images: ['/d/poster.jpg'] }));
    expect(only).toMatchObject({ id: 'nfo:Heat (1995)', provider_id: 'nfo', provider_name: 'Applied (from .nfo)', sample_urls: [] });
    expect(only.cover_url).toBe('local-applied:/d/poster.jpg');
    expect(only.poster_url).toBe('local-applied:/d/poster.jpg');
    const none = appliedMetadata(c, report('/m/Heat.mkv', { images: [] }));
    expect(none.cover_url).toBe('');
    expect('poster_url' in none).toBe(false);
  });

  it('counts the files a truncated directory leaves out', () => {
    const entries = Array.from({ length: 199 }, (_, i) => ({ name: `f${i}`, status: 'unchanged' as const }));
    const diffs: DirDiff[] = [
      { dir: '/m/big', entries: [...entries, { name: 'new.nfo', status: 'added' }], truncated: true, total_before: 250 },
      { dir: '/m', entries: [{ name: 'a.mkv', status: 'removed' }], truncated: false, total_before: 1 },
    ];
    render(<TreeDiffView diffs={diffs} loading={false} error={null} texts={en.treeDiff} />);
    expect(screen.getByTestId('tree-diff-more').textContent).toBe('… and 51 more files (unchanged)');
    const [big, small] = screen.getAllByTestId('tree-diff-dir');
    expect(within(big).getByTestId('tree-diff-added').textContent).toBe('+1');
    expect(within(big).queryByTestId('tree-diff-removed')).toBeNull();
    expect(within(small).getByTestId('tree-diff-removed').textContent).toBe('−1');
    expect(within(small).getByTestId('tree-diff-dir-name').textContent).toBe('/m/');
    cleanup();
    const { container } = render(<TreeDiffView diffs={[]} loading={false} error={null} texts={en.treeDiff} />);
    expect(container.textContent).toBe('');
  });
});

describe('batch undo', () => {
  const undoReport = (id: string, extra: Partial<UndoReport> = {}): UndoReport => ({
    id,
    fully_undone: true,
    restored_videos: [],
    restore_failures: [],
    deleted_sidecars: [],
    sidecar_failures: [],
    removed_dirs: [],
    kept_non_empty_dirs: [],
    ...extra,
  });
  const undone = (id: string, extra: Partial<UndoReport> = {}) => ({ outcome: 'undone' as const, record_id: id, report: undoReport(id, extra) });

  it.each([
    [{ batch_id: 'b', fully_undone: true, items: [undone('r1'), undone('r2')] }, 'Batch fully undone (2).'],
    [
      { batch_id: 'b', fully_undone: false, items: [undone('r1'), { outcome: 'failed' as const, record_id: 'r2', candidate_title: 'Heat', reason: 'occupied' }] },
      'Batch undo stopped after 1: "Heat" — occupied',
    ],
    [
      {
        batch_id: 'b',
        fully_undone: false,
        items: [undone('r1', { fully_undone: false, restore_failures: [{ orig_src: '/a', current_dst: '/b', reason: 'x' }], sidecar_failures: [{ path: '/c', reason: 'y' }, { path: '/d', reason: 'y' }] })],
      },
      'Batch undo stopped after 0: 1 video(s) could not be restored; 2 sidecar(s) could not be deleted. Records kept for retry.',
    ],
    [{ batch_id: 'b', fully_undone: false, items: [undone('r1', { fully_undone: false })] }, 'Batch undo stopped after 0: last record only partially restored. Records kept for retry.'],
    [{ batch_id: 'b', fully_undone: false, items: [undone('r1')] }, 'Batch undo partial: 1 reversed; retry remaining once conflicts are resolved.'],
  ])('reports %j', (report, text) => {
    expect(batchUndoToast(en.app, report)).toBe(text);
  });

  it('moves the undone records back in order, then rescans their kinds', async () => {
    const record = (id: string, batch: string | null) => ({
      id,
      applied_at: '2026-01-01T00:00:00Z',
      provider_id: 'tmdb',
      provider_name: 'TMDB',
      candidate_title: id,
      base_name: id,
      video_renames: [],
      sidecars: [],
      batch_id: batch,
      scanned_kind_id: 'movie',
    });
    let page: PageState | null = null;
    fakeCore(
      baseCore([row('a')], {
        list_undo_records: [record('r1', 'b1'), record('other', null), record('r2', 'b1')],
        undo_batch: { batch_id: 'b1', fully_undone: true, items: [undone('r2'), undone('r1')] },
      }),
    );
    render(
      <PageRoot
        renderMain={(p) => {
          page = p;
          return renderMain(p);
        }}
      />,
    );
    await waitFor(() => expect(screen.getAllByTestId('queue-row')).toHaveLength(1));
    const moved: string[] = [];
    page!.scanHooks.applyUndoToLibrary = (r) => moved.push(r.id);
    const scansBefore = calls('scan_folder').length;
    await act(async () => page!.scanHooks.runBatchUndo!('b1'));
    expect(calls('undo_batch')).toEqual([{ batchId: 'b1' }]);
    expect(moved).toEqual(['r2', 'r1']);
    expect(toast()).toBe('Batch fully undone (2).');
    expect(calls('scan_folder').length).toBe(scansBefore + 1);
  });
});
