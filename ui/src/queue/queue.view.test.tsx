/// <reference types="vite/client" />
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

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
import { PageRoot } from '../shell/PageRoot';
import type { PageState } from '../shell/PageRoot';
import type { QueueItem } from '../client';
import { candidate, profile } from './fixtures';
import { groupElementId } from './QueuePane';
import { en } from '../i18n';
import globalCss from '../styles/global.css?raw';
import { testTimeScale } from '../testTimeScale';

const core = vi.mocked(bridge);

const kind = (id: string, strategy = 'folder') => ({ id, display_name: id, default_provider_id: null, default_grouping_strategy: strategy });

type Reply = unknown | ((args: Record<string, unknown>) => unknown);
class Failure {
  constructor(readonly value: unknown) {}
}
const fail = (value: unknown) => new Failure(value);

/** A reply the test releases by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeCore(replies: Record<string, Reply>) {
  core.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (!(command in replies)) throw `Command ${command} not found`;
    const reply = replies[command];
    const value = typeof reply === 'function' ? await (reply as (a: unknown) => unknown)(args ?? {}) : reply;
    if (value instanceof Failure) throw value.value;
    return value;
  });
}

const baseCore = (extra: Record<string, Reply> = {}): Record<string, Reply> => ({
  get_skip_apply_confirm: false,
  get_ui_language: 'en',
  list_installed_plugins: [],
  list_providers: [],
  list_media_kinds: [kind('movie'), kind('tv_episode', 'show-then-season')],
  list_tab_ui_state: {},
  list_output_profiles: [],
  get_app_default_profile_id: 'plex-first',
  list_fast_undo_paths: [],
  list_media_folders: {},
  set_tab_ui_state: ({ kindId, state }: Record<string, unknown>) => ({ [kindId as string]: state }),
  check_sidecar_presence: { present: {} },
  ...extra,
});

const row = (id: string, path: string, extra: Partial<QueueItem> = {}): QueueItem => ({
  id,
  src_paths: [path],
  filename: path.slice(path.lastIndexOf('/') + 1),
  bytes: '1 GB',
  duration: '1:40',
  added_ago: 'now',
  status: 'untagged',
  picked_id: null,
  candidates: [],
  ...extra,
});

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1]);
const rowIds = () => screen.queryAllByTestId('queue-row').map((el) => el.getAttribute('data-item-id'));

let page: PageState;
function start() {
  render(
    <PageRoot
      renderMain={(p) => {
        page = p;
        return renderMain(p);
      }}
    />,
  );
}

beforeEach(() => {
  vi.clearAllMocks();
});
afterEach(() => cleanup());

describe('media folders and scans', () => {
  it('scans every stored folder at start-up; a kind without a tab keeps its items out of every tab', async () => {
    fakeCore(
      baseCore({
        list_media_folders: { movie: '/m', gone: '/g' },
        scan_folder: ({ path }: Record<string, unknown>) =>
          path === '/m' ? [row('1', '/m/a.mkv', { status: 'tagged' }), row('2', '/m/b.mkv')] : [row('1', '/g/x.mkv')],
      }),
    );
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1', 'movie:2']));
    expect(calls('scan_folder')).toEqual([{ path: '/m' }, { path: '/g' }]);
    expect(page.library.map((i) => [i.id, i.scanned_kind_id])).toEqual([
      ['movie:1', 'movie'],
      ['movie:2', 'movie'],
      ['gone:1', 'gone'],
    ]);
    // Without a choice of its own the tab selects its first item.
    await waitFor(() => expect(page.selectedId).toBe('movie:1'));
    expect(screen.getByTestId('queue-folder-path').getAttribute('title')).toBe('/m');
    fireEvent.click(screen.getByTestId('media-kind-tab-tv_episode'));
    await waitFor(() => expect(screen.getByTestId('queue-empty-message').textContent).toBe('No folder set for TV.'));
  });

  it('applies only the newest of two quick rescans; the stale failure says nothing', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const replies = [Promise.resolve([row('1', '/m/old.mkv')]), first.promise, second.promise];
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: () => replies.shift() }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    fireEvent.click(screen.getByTestId('queue-rescan-button'));
    fireEvent.click(screen.getByTestId('queue-rescan-button'));
    await act(async () => second.resolve([row('2', '/m/new.mkv')]));
    await act(async () => first.reject('disk gone'));
    expect(rowIds()).toEqual(['movie:2']);
    expect(screen.queryByTestId('toast')).toBeNull();
  });

  it('shows a current scan failure and keeps the library', async () => {
    const replies: unknown[] = [[row('1', '/m/a.mkv')], fail('permission denied')];
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: () => replies.shift() }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    fireEvent.click(screen.getByTestId('queue-rescan-button'));
    expect((await screen.findByTestId('toast')).textContent).toBe('Scan failed: permission denied');
    expect(rowIds()).toEqual(['movie:1']);
  });

  it('keeps a pin across a rescan while the paths stay, and drops candidates and edits', async () => {
    const scans = [
      [row('1', '/m/a.mkv'), row('2', '/m/b.mkv')],
      [row('7', '/m/a.mkv'), row('8', '/m/b2.mkv')],
    ];
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: () => scans.shift() }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1', 'movie:2']));
    const pin = { id_kind: 'imdb' as const, id: 'tt1', candidate: candidate(), resolved_via_provider_id: 'tmdb', pinned_at: '2026-01-01T00:00:00Z' };
    act(() =>
      page.setLibrary((items) =>
        items.map((i) => ({ ...i, pinned_match: pin, candidates: [candidate()], status: 'matched' as const })),
      ),
    );
    expect(screen.getAllByTestId('queue-row-pin')[0].getAttribute('title')).toBe('Pinned via IMDB:tt1');
    fireEvent.click(screen.getByTestId('queue-rescan-button'));
    await waitFor(() => expect(rowIds()).toEqual(['movie:7', 'movie:8']));
    const [kept, changed] = page.library;
    expect([kept.pinned_match, kept.candidates, kept.status]).toEqual([pin, [], 'untagged']);
    expect(changed.pinned_match).toBeUndefined();
    // The rescan selects its first item that is not tagged.
    await waitFor(() => expect(page.selectedId).toBe('movie:7'));
  });

  it('choosing a folder: a cancelled pick changes nothing; a chosen one empties the tab, stores and scans it', async () => {
    const scan = deferred<unknown>();
    const scans: unknown[] = [[row('1', '/m/a.mkv')], scan.promise];
    fakeCore(
      baseCore({
        list_media_folders: { movie: '/m' },
        scan_folder: () => scans.shift(),
        set_media_folder: ({ kindId, path }: Record<string, unknown>) => ({ [kindId as string]: path, tv_episode: '/t' }),
      }),
    );
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    core.dialogOpen.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByTestId('queue-folder-button'));
    await waitFor(() => expect(core.dialogOpen).toHaveBeenCalledWith({ directory: true, multiple: false }));
    expect(calls('set_media_folder')).toEqual([]);
    expect(rowIds()).toEqual(['movie:1']);

    core.dialogOpen.mockResolvedValueOnce('/new');
    fireEvent.click(screen.getByTestId('queue-folder-path'));
    await waitFor(() => expect(calls('set_media_folder')).toEqual([{ kindId: 'movie', path: '/new' }]));
    // Until the scan answers the empty tab says it is scanning, not that the folder is empty.
    await waitFor(() => expect(screen.getByTestId('queue-empty-message').textContent).toBe('Scanning folder…'));
    expect(calls('scan_folder').at(-1)).toEqual({ path: '/new' });
    expect(page.libraryScan.mediaFolders).toEqual({ movie: '/new', tv_episode: '/t' });
    await act(async () => scan.resolve([row('5', '/new/t.mkv', { status: 'tagged' }), row('6', '/new/u.mkv')]));
    expect(rowIds()).toEqual(['movie:5', 'movie:6']);
    await waitFor(() => expect(page.selectedId).toBe('movie:6'));
  });

  it('a scan of the old folder still on its way does not refill the tab once another folder is chosen', async () => {
    const old = deferred<unknown>();
    const scans: unknown[] = [[row('1', '/m/a.mkv')], old.promise];
    fakeCore(
      baseCore({
        list_media_folders: { movie: '/m' },
        scan_folder: () => scans.shift(),
        // The new folder's kind is not in the reply: nothing is scanned for it.
        set_media_folder: { tv_episode: '/t' },
      }),
    );
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    fireEvent.click(screen.getByTestId('queue-rescan-button'));
    core.dialogOpen.mockResolvedValueOnce('/new');
    fireEvent.click(screen.getByTestId('queue-folder-button'));
    await waitFor(() => expect(rowIds()).toEqual([]));
    await act(async () => old.resolve([row('9', '/m/late.mkv')]));
    expect(rowIds()).toEqual([]);
    expect(page.library).toEqual([]);
  });

  it('a failing folder picker says so instead of failing silently', async () => {
    fakeCore(baseCore());
    start();
    core.dialogOpen.mockRejectedValueOnce('no portal');
    fireEvent.click(await screen.findByTestId('queue-set-folder'));
    expect((await screen.findByTestId('toast')).textContent).toBe('Set folder failed: no portal');
    expect(calls('set_media_folder')).toEqual([]);
  });

  it('a failing set_media_folder shows its message and changes nothing', async () => {
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: [row('1', '/m/a.mkv')], set_media_folder: fail('not a folder') }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    core.dialogOpen.mockResolvedValueOnce('/bad');
    fireEvent.click(screen.getByTestId('queue-folder-button'));
    expect((await screen.findByTestId('toast')).textContent).toBe('Set folder failed: not a folder');
    expect(rowIds()).toEqual(['movie:1']);
    expect(page.libraryScan.mediaFolders).toEqual({ movie: '/m' });
  });

  it('after an undo rescans each kind with a folder once ("constructor" is just a kind id), in first-seen order, one after the other', async () => {
    const pending: { path: unknown; reply: ReturnType<typeof deferred<unknown>> }[] = [];
    let startup = 2;
    fakeCore(
      baseCore({
        list_media_folders: { movie: '/m', tv_episode: '/t' },
        scan_folder: ({ path }: Record<string, unknown>) => {
          if (startup-- > 0) return [];
          const reply = deferred<unknown>();
          pending.push({ path, reply });
          return reply.promise;
        },
      }),
    );
    start();
    await waitFor(() => expect(calls('scan_folder')).toHaveLength(2));
    let done = false;
    act(() => {
      void page.libraryScan
        .rescan([{ scanned_kind_id: 'tv_episode' }, { scanned_kind_id: null }, { scanned_kind_id: 'tv_episode' }, { scanned_kind_id: 'constructor' }])
        .then(() => (done = true));
    });
    await waitFor(() => expect(pending.map((p) => p.path)).toEqual(['/t']));
    await act(async () => pending[0].reply.resolve([row('1', '/t/s.mkv')]));
    await waitFor(() => expect(pending.map((p) => p.path)).toEqual(['/t', '/m']));
    await act(async () => pending[1].reply.resolve([]));
    await waitFor(() => expect(done).toBe(true));
    expect(page.selectedId).toBe(null);
    expect(page.library.map((i) => i.id)).toEqual(['tv_episode:1']);
  });
});

describe('queue pane', () => {
  it('counts the statuses, filters the rows and says when the filter hides them all', async () => {
    fakeCore(
      baseCore({
        list_media_kinds: [kind('movie'), kind('anime')],
        list_media_folders: { movie: '/m' },
        scan_folder: [row('1', '/m/a.mkv', { status: 'tagged' }), row('2', '/m/b.mkv', { status: 'matched', candidates: [candidate()] })],
      }),
    );
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1', 'movie:2']));
    const count = (f: string) => screen.getByTestId(`queue-filter-${f}-count`).textContent;
    expect(['all', 'untagged', 'matched', 'tagged'].map(count)).toEqual(['2', '0', '1', '1']);
    fireEvent.click(screen.getByTestId('queue-filter-matched'));
    expect(rowIds()).toEqual(['movie:2']);
    fireEvent.click(screen.getByTestId('queue-filter-untagged'));
    expect(screen.getByTestId('queue-empty-message').textContent).toBe('No items match filter');
    expect(screen.queryByTestId('queue-set-folder')).toBeNull();
    // A plugin kind is named by its own display name.
    fireEvent.click(screen.getByTestId('media-kind-tab-anime'));
    expect(screen.getByTestId('queue-empty-message').textContent).toBe('No folder set for anime.');
    expect(screen.getByTestId('queue-folder-button').getAttribute('title')).toBe('Set folder for this tab');
  });
});

describe('cut texts', () => {
  it('every cut text carries its whole text as its title, and the group tools sit apart from the label', async () => {
    const file = 'A.Very.Long.Release.Name.Of.Some.Film.2001.2160p.UHD.BluRay.REMUX.HDR.HEVC.Atmos-GROUP.mkv';
    fakeCore(
      baseCore({
        list_media_folders: { movie: '/m' },
        scan_folder: [
          row('1', `/m/Some Long Folder Name Of Films/${file}`, {
            status: 'matched',
            detected_label: 'A Very Long Release Name Of Some Film (2001)',
            candidates: [candidate(), candidate({ id: 'c2' }), candidate({ id: 'c3' })],
          }),
        ],
      }),
    );
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    const rowEl = screen.getByTestId('queue-row');
    expect(within(rowEl).getByTestId('queue-row-label').getAttribute('title')).toBe('A Very Long Release Name Of Some Film (2001)');
    expect(within(rowEl).getByTestId('queue-row-file').getAttribute('title')).toBe(file);
    expect(within(rowEl).getByTestId('queue-row-more').getAttribute('title')).toBe(en.queue.candidateCountTitle(3));
    const header = screen.getAllByTestId('queue-group-header').find((h) => h.textContent?.includes('Some Long Folder'))!;
    const label = within(header).getByTestId('queue-group-label');
    expect(label.getAttribute('title')).toBe(label.textContent);
    const tools = within(header).getByTestId('queue-group-tools');
    expect(tools.contains(label)).toBe(false);
    // A tool the keyboard reaches is scrolled into sight inside the tools box
    // (which cuts what does not fit); one the pointer focuses is not moved.
    const reveal = vi.fn();
    const match = within(tools).getByTestId('queue-group-match');
    match.scrollIntoView = reveal;
    const matches = vi.spyOn(match, 'matches');
    matches.mockReturnValue(false);
    fireEvent.focus(match);
    expect(reveal).not.toHaveBeenCalled();
    matches.mockReturnValue(true);
    fireEvent.focus(match);
    expect(matches).toHaveBeenCalledWith(':focus-visible');
    expect(reveal).toHaveBeenCalledWith({ block: 'nearest', inline: 'nearest' });
    expect(['tagged', 'matched', 'untagged'].map((m) => within(header).getByTestId(`queue-group-${m}`).getAttribute('title'))).toEqual([
      `${en.queue.taggedMetric} 0`,
      `${en.queue.matchedMetric} 1`,
      `${en.queue.untaggedMetric} 0`,
    ]);
    fireEvent.click(rowEl);
    await waitFor(() => expect(screen.getByTestId('candidates-file').getAttribute('title')).toBe(file));
  });
});

describe('keyboard and screen-reader cues', () => {
  /** The selectors of the page stylesheet's rules that draw an outline on keyboard focus. */
  function focusRingSelectors(): string[] {
    const css = globalCss.replace(/\/\*[\s\S]*?\*\//g, '');
    return [...css.matchAll(/([^{}]+)\{([^}]*)\}/g)]
      .filter(([, , body]) => /outline:\s*\d/.test(body))
      .flatMap(([, selectors]) => selectors.split(','))
      .map((selector) => selector.trim())
      .filter((selector) => selector.endsWith(':focus-visible'))
      .map((selector) => selector.slice(0, -':focus-visible'.length));
  }

  it('a row is named with its status, so the status is not only the colour of its dot', async () => {
    const statuses = ['untagged', 'matched', 'tagged', 'error'] as const;
    fakeCore(
      baseCore({
        list_media_folders: { movie: '/m' },
        scan_folder: statuses.map((status, n) => row(String(n), `/m/f${n}.mkv`, { status, detected_label: `Film ${n}`, candidates: status === 'matched' ? [candidate()] : [] })),
      }),
    );
    start();
    await waitFor(() => expect(rowIds()).toHaveLength(4));
    statuses.forEach((status, n) => {
      const name = new RegExp(`^${en.queue.rowStatus[status]}: Film ${n}`);
      expect(screen.getByRole('option', { name }).getAttribute('data-status')).toBe(status);
    });
  });

  it('the folder path button draws the page focus ring', async () => {
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: [] }));
    start();
    const button = await screen.findByTestId('queue-folder-path');
    expect(button.style.outline).toBe('');
    expect(button.getAttribute('style')).not.toMatch(/\ball\s*:/);
    expect(focusRingSelectors().some((selector) => button.matches(selector))).toBe(true);
  });
});

describe('long queue', () => {
  const many = (n: number) =>
    Array.from({ length: n }, (_, i) => row(String(i).padStart(4, '0'), `/m/${i < n / 2 ? 'A' : 'B'}/f${String(i).padStart(4, '0')}.mkv`));
  const spacer = (which: string) => parseFloat(document.querySelector<HTMLElement>(`[data-spacer="${which}"]`)!.style.height);
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset.itemId ?? null;
  const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
  // A generous deadline: drawing 400 items is slow on a loaded machine, and
  // slower still where QUILLERY_TEST_TIME_SCALE says so.
  const long = { timeout: 30_000 * testTimeScale() };
  const count = () => screen.getByTestId('queue-list').getAttribute('data-item-count');

  it('draws only the rows in view; the spacers and the count stand for the rest, and the keys reach rows not drawn', async () => {
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: many(400) }));
    start();
    await waitFor(() => expect(count()).toBe('400'), long);
    const drawn = rowIds();
    expect(drawn.length).toBeGreaterThan(5);
    expect(drawn.length).toBeLessThan(60);
    // The headers are rows of the list: group A's comes first, B's is far below.
    expect(screen.getAllByTestId('queue-group-header').map((h) => h.getAttribute('data-group-key'))).toEqual(['folder:A']);
    expect(spacer('above')).toBe(0);
    expect(spacer('below')).toBe(2 * 31 + 400 * 61 - 31 - drawn.length * 61);

    // The list's Tab stop is the first row; End selects and focuses the last, which was not drawn.
    const first = screen.getAllByTestId('queue-row')[0];
    expect(first.tabIndex).toBe(0);
    first.focus();
    key('End');
    await waitFor(() => expect(focused()).toBe('movie:0399'), long);
    // The row can take the focus a commit before it is drawn selected.
    await waitFor(() => expect(document.activeElement!.getAttribute('aria-selected')).toBe('true'), long);
    expect(rowIds()).not.toContain('movie:0000');
    expect(spacer('below')).toBe(0);
    expect(screen.queryAllByTestId('queue-group-header')).toEqual([]);
    key('ArrowUp');
    await waitFor(() => expect(focused()).toBe('movie:0398'), long);
    key('Home');
    await waitFor(() => expect(focused()).toBe('movie:0000'), long);
    expect(spacer('above')).toBe(0);
    expect(screen.getAllByTestId('queue-row').filter((r) => r.getAttribute('aria-selected') === 'true').map((r) => r.dataset.itemId)).toEqual([
      'movie:0000',
    ]);

    // Collapsing a group takes its rows out of the model.
    fireEvent.click(within(screen.getAllByTestId('queue-group-header')[0]).getByTestId('queue-group-toggle'));
    await waitFor(() => expect(count()).toBe('200'), long);
    expect(rowIds()[0]).toBe('movie:0200');
  });

  it('hands the Tab stop to the list while the selected row is scrolled away, and focus on to that row', async () => {
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: many(400), list_tab_ui_state: { movie: { groupingStrategy: 'flat' } } }));
    start();
    await waitFor(() => expect(count()).toBe('400'), long);
    screen.getAllByTestId('queue-row')[0].focus();
    key('End');
    await waitFor(() => expect(focused()).toBe('movie:0399'), long);
    // Scrolled back to the top, the selected row is not drawn: the list takes its place in the Tab order.
    const list = screen.getByTestId('queue-list');
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await waitFor(() => expect(rowIds()).toContain('movie:0000'), long);
    expect(rowIds()).not.toContain('movie:0399');
    // The list takes the Tab stop in the commit after the rows it draws are known.
    await waitFor(() => expect(list.tabIndex).toBe(0), long);
    expect(screen.getAllByTestId('queue-row').every((r) => r.tabIndex === -1)).toBe(true);
    act(() => list.focus());
    await waitFor(() => expect(focused()).toBe('movie:0399'), long);
  });
});

describe('view state', () => {
  const tvRows = [
    row('1', '/t/Show/Season 01/Show.S01E01.mkv', { detected_query: { kind: 'tv', show: 'Show', season: 1, episode: 1 } }),
    row('2', '/t/Show/Season 02/Show.S02E01.mkv', { detected_query: { kind: 'tv', show: 'Show', season: 2, episode: 1 } }),
  ];

  it('saves a strategy change whole; a failed save keeps the change and says so', async () => {
    const saves: unknown[] = [{ movie: { groupingStrategy: 'flat', groupCollapse: {}, appliedTvGroupingMigrated: true } }, fail('disk full')];
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: [row('1', '/m/A/a.mkv')], set_tab_ui_state: () => saves.shift() }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    expect(screen.getAllByTestId('queue-group-header').map((h) => h.getAttribute('data-group-key'))).toEqual(['folder:A']);
    fireEvent.click(screen.getByTestId('queue-view-flat'));
    await waitFor(() => expect(screen.queryAllByTestId('queue-group-header')).toEqual([]));
    expect(rowIds()).toEqual(['movie:1']);
    expect(calls('set_tab_ui_state')).toEqual([
      { kindId: 'movie', state: { groupingStrategy: 'flat', groupCollapse: {}, appliedTvGroupingMigrated: true } },
    ]);
    fireEvent.click(screen.getByTestId('queue-view-folder'));
    expect((await screen.findByTestId('toast')).textContent).toBe('Failed to save queue view settings: disk full');
    expect(screen.getByTestId('queue-view-folder').getAttribute('aria-pressed')).toBe('true');
  });

  it('expands a collapsed group holding the selection, once, and keeps other groups as they are', async () => {
    fakeCore(
      baseCore({
        list_media_folders: { tv_episode: '/t' },
        list_tab_ui_state: { tv_episode: { groupCollapse: { 'show:show': true, 'other': true } } },
        scan_folder: tvRows,
      }),
    );
    start();
    fireEvent.click(await screen.findByTestId('media-kind-tab-tv_episode'));
    await waitFor(() =>
      expect(calls('set_tab_ui_state')).toEqual([
        { kindId: 'tv_episode', state: { groupCollapse: { 'show:show': false, other: true } } },
      ]),
    );
    await waitFor(() => expect(rowIds()).toEqual(['tv_episode:1', 'tv_episode:2']));
    const headers = screen.getAllByTestId('queue-group-header').map((h) => h.getAttribute('data-group-key'));
    expect(headers).toEqual(['show:show', 'show-season:show/season:01', 'show-season:show/season:02']);
    // Collapsing by hand hides the rows and is saved.
    fireEvent.click(within(screen.getAllByTestId('queue-group-header')[0]).getByTestId('queue-group-toggle'));
    await waitFor(() => expect(rowIds()).toEqual([]));
    expect(calls('set_tab_ui_state')).toHaveLength(2);
  });

  it('switches a TV-like plugin tab to show / season once', async () => {
    fakeCore(
      baseCore({
        list_media_kinds: [kind('anime', 'flat')],
        list_media_folders: { anime: '/a' },
        list_tab_ui_state: { anime: { groupingStrategy: 'folder' } },
        scan_folder: tvRows,
      }),
    );
    start();
    await waitFor(() =>
      expect(calls('set_tab_ui_state')).toEqual([
        { kindId: 'anime', state: { groupingStrategy: 'show-then-season', groupCollapse: {}, appliedTvGroupingMigrated: true } },
      ]),
    );
    await waitFor(() => expect(screen.getByTestId('queue-view-show-then-season').getAttribute('aria-pressed')).toBe('true'));
    fireEvent.click(screen.getByTestId('queue-view-folder'));
    await waitFor(() => expect(calls('set_tab_ui_state')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(calls('set_tab_ui_state')).toHaveLength(2);
    expect(screen.getByTestId('queue-view-folder').getAttribute('aria-pressed')).toBe('true');
  });

  it('saves group and tab profiles; Default removes the entry and an empty map is left out', async () => {
    const profiles = [profile('plex-first'), profile('kodi-first')];
    fakeCore(baseCore({ list_output_profiles: profiles, list_media_folders: { movie: '/m' }, scan_folder: [row('1', '/m/a.mkv')] }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    const chip = screen.getByTestId('queue-group-profile');
    expect([chip.textContent, chip.getAttribute('title')]).toEqual(['Plex', 'Output profile for (root)']);
    fireEvent.click(chip);
    const picker = document.getElementById(`${groupElementId('folder:.')}-profile`)!;
    expect(picker).toBeTruthy();
    fireEvent.click(within(picker).getByRole('radio', { name: 'Kodi-first' }));
    await waitFor(() => expect(screen.getByTestId('queue-group-profile').textContent).toBe('Kodi'));
    const defaultCard = within(picker).getByRole('radio', { name: 'Default (Plex)' });
    expect(defaultCard.getAttribute('title')).toBe('Default: inherit Plex; season.nfo; show poster, fanart');
    expect(within(picker).getByRole('radio', { name: 'Kodi-first' }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(defaultCard);
    await waitFor(() => expect(calls('set_tab_ui_state')).toHaveLength(2));
    expect(calls('set_tab_ui_state')).toEqual([
      { kindId: 'movie', state: { groupProfile: { 'folder:.': 'kodi-first' } } },
      { kindId: 'movie', state: {} },
    ]);
    fireEvent.click(screen.getByTestId('queue-tab-profile-button'));
    fireEvent.click(within(document.getElementById('queue-tab-profile-picker')!).getByRole('radio', { name: 'Kodi-first' }));
    await waitFor(() => expect(calls('set_tab_ui_state').at(-1)).toEqual({ kindId: 'movie', state: { profileId: 'kodi-first' } }));
    await waitFor(() => expect(page.activeProfileId).toBe('kodi-first'));
  });
});

describe('presence', () => {
  it('asks for the expected sidecars once, sorted, and counts the absent ones', async () => {
    const tagged = row('1', '/m/Alien (1979)/Alien (1979).mkv', {
      status: 'tagged',
      applied_metadata: candidate({ year: 1979 }),
    });
    fakeCore(
      baseCore({
        list_output_profiles: [profile('plex-first')],
        list_media_folders: { movie: '/m' },
        scan_folder: [tagged],
        check_sidecar_presence: ({ request }: Record<string, unknown>) => ({
          present: Object.fromEntries((request as { paths: string[] }).paths.map((p) => [p, !p.endsWith('.nfo')])),
        }),
      }),
    );
    start();
    await waitFor(() => expect(screen.getByTestId('queue-group-missing').textContent).toBe('Missing 2'));
    const missing = screen.getByTestId('queue-group-missing');
    expect(missing.getAttribute('title')).toBe(
      'Missing sidecars for plex-first:\n/m/Alien (1979)/Alien (1979).nfo\nMissing unique IDs: 1',
    );
    expect(calls('check_sidecar_presence').at(-1)).toEqual({
      request: { paths: ['/m/Alien (1979)/Alien (1979).nfo', '/m/Alien (1979)/fanart.jpg', '/m/Alien (1979)/poster.jpg'] },
    });
  });

  it('counts nothing missing when the check fails, and sends nothing without expected paths', async () => {
    fakeCore(baseCore({ list_media_folders: { movie: '/m' }, scan_folder: [row('1', '/m/a.mkv')], check_sidecar_presence: fail('x') }));
    start();
    await waitFor(() => expect(rowIds()).toEqual(['movie:1']));
    expect(calls('check_sidecar_presence')).toEqual([]);
    expect(screen.queryByTestId('queue-group-missing')).toBeNull();
  });
});
