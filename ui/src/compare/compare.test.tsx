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
import { imageRefreshCount } from '../client';
import type { Candidate, QueueItem, ReplacePlan, ReplaceReport } from '../client';
import { candidate } from '../queue/fixtures';
import { profile } from '../queue/fixtures';
import { PageRoot } from '../shell/PageRoot';
import type { PageState } from '../shell/PageRoot';
import { fail, fakeCore as installCore } from '../testing/fakeCore';
import type { Reply } from '../testing/fakeCore';

const core = vi.mocked(bridge);
const fakeCore = (replies: Record<string, Reply>) => installCore(core.invoke as unknown as Mock, replies);

const TMDB = { id: 'tmdb', display_name: 'TMDB', supported_kinds: ['movie', 'tv_episode'], supported_external_ids: ['tmdb'] };
const JAVDB = { id: 'javdb', display_name: 'JavDB', supported_kinds: ['jav'], supported_external_ids: [] };
const kind = (id: string, provider: string) => ({ id, display_name: id, default_provider_id: provider, default_grouping_strategy: 'flat' });
const KINDS = [kind('movie', 'tmdb'), kind('tv_episode', 'tmdb'), kind('jav', 'javdb')];
const PLUGIN = { custom: { kind_id: 'jav' } };

const appliedMovie = (extra: Partial<Candidate> = {}) =>
  candidate({
    id: 'nfo:Alien (1979)',
    provider_id: 'nfo',
    provider_name: 'Applied (from .nfo)',
    title: 'Alien',
    year: 1979,
    plot: 'old plot',
    director: 'Ridley Scott',
    cover_url: 'local-applied:/m/Alien (1979)/fanart.jpg',
    poster_url: 'local-applied:/m/Alien (1979)/poster.jpg',
    ...extra,
  });
const freshMovie = (extra: Partial<Candidate> = {}) =>
  candidate({ id: 'tmdb:348', provider_id: 'tmdb', title: 'Alien', year: 1979, plot: 'raw plot', director: 'Ridley Scott', ...extra });

const tagged = (id: string, applied: Candidate, extra: Partial<QueueItem> = {}): QueueItem => ({
  id,
  src_paths: [`/m/${id}/${id}.mkv`],
  filename: `${id}.mkv`,
  bytes: '1 GB',
  duration: '1:40',
  added_ago: 'now',
  status: 'tagged',
  picked_id: applied.id,
  candidates: [applied],
  applied_metadata: applied,
  ...extra,
});

const plan = (extra: Partial<ReplacePlan> = {}): ReplacePlan => ({
  gate: { kind: 'allowed' },
  gate_reason: null,
  eligible_targets: ['/m/a/a.nfo', '/m/a/poster.jpg'],
  effective_targets: ['/m/a/a.nfo'],
  targets: ['/m/a/a.nfo'],
  stale_removal_candidates: [],
  unowned_target_conflicts: [],
  ownership_unavailable: false,
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  ...extra,
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function baseCore(folders: Record<string, QueueItem[]>, extra: Record<string, Reply> = {}): Record<string, Reply> {
  return {
    get_skip_apply_confirm: false,
    get_ui_language: 'en',
    list_installed_plugins: [],
    list_providers: [TMDB, JAVDB],
    list_media_kinds: KINDS,
    list_tab_ui_state: {},
    list_output_profiles: [profile('plex-first', { display_name: 'Plex-first' })],
    get_app_default_profile_id: 'plex-first',
    list_fast_undo_paths: [],
    list_undo_records: [],
    list_undo_history: { records: [], health: { unreadable_entries: 0, unreadable_records: 0, corrupt_records: 0 }, stats: { journal_entry_count: 0, max_records: 500 }, recovery_statuses: [] },
    last_batch_id: null,
    list_media_folders: Object.fromEntries(Object.keys(folders).map((k) => [k, `/${k}`])),
    check_sidecar_presence: { present: {} },
    scan_folder: ({ path }: Record<string, unknown>) => folders[(path as string).slice(1)] ?? [],
    search_provider: [freshMovie()],
    enrich_candidate: ({ candidate: c }: Record<string, unknown>) => ({ ...(c as Candidate), plot: 'new plot' }),
    preview_replace_sidecars: plan(),
    ...extra,
  };
}

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1] as Record<string, unknown>);
const toast = () => screen.queryByTestId('toast')?.textContent ?? null;
const compare = () => screen.queryByTestId('compare-dialog');
const confirmDialog = () => screen.queryByTestId('replace-confirm');
const replaceButton = () => screen.getByTestId('compare-replace') as HTMLButtonElement;
const row = (field: string) => document.querySelector(`[data-testid="compare-row"][data-field="${field}"]`)!;
const rowBox = (field: string) => {
  // The row's cells are its following siblings in the grid (display: contents keeps them children).
  return row(field).querySelector('[data-testid="compare-row-select"]') as HTMLInputElement | null;
};

let page: PageState;
async function start(folders: Record<string, QueueItem[]>, extra: Record<string, Reply> = {}, tab = 'movie') {
  fakeCore(baseCore(folders, extra));
  render(
    <PageRoot
      renderMain={(p) => {
        page = p;
        return renderMain(p);
      }}
    />,
  );
  if (tab !== 'movie') {
    await waitFor(() => expect(page.mediaKinds.length).toBe(3));
    act(() => page.selectTab(tab));
  }
  await waitFor(() => expect(screen.getAllByTestId('queue-row')).toHaveLength(folders[tab].length));
  await waitFor(() => expect(screen.getByTestId('detail-compare')).toBeTruthy());
}

async function openAndSearch() {
  fireEvent.click(screen.getByTestId('detail-compare'));
  const dialog = await screen.findByTestId('compare-dialog');
  fireEvent.click(within(dialog).getByTestId('compare-search'));
  await waitFor(() => expect(screen.queryByTestId('compare-rows')).not.toBeNull());
}

beforeEach(() => {
  vi.clearAllMocks();
  core.listen.mockResolvedValue(() => {});
});
afterEach(() => cleanup());

describe('compare and replace', () => {
  it('searches a fresh match, stages the plot and replaces once however often confirm is pressed', async () => {
    const reply = deferred<ReplaceReport>();
    await start(
      { movie: [tagged('a', appliedMovie())] },
      {
        search_provider: [freshMovie({ id: 'nfo:Alien (1979)', provider_id: 'nfo', title: 'self' }), freshMovie()],
        preview_replace_sidecars: (a: Record<string, unknown>) =>
          'policy' in a ? plan({ stale_removal_candidates: [{ path: '/m/a/a-poster.jpg', app_managed: true }] }) : plan(),
        apply_replace_sidecars: () => reply.promise,
      },
    );
    fireEvent.click(screen.getByTestId('detail-compare'));
    const dialog = await screen.findByTestId('compare-dialog');
    expect(within(dialog).getByTestId('compare-no-results').textContent).toBe('No fresh search results yet.');
    // Opening searches nothing by itself.
    expect(calls('search_provider')).toHaveLength(0);
    fireEvent.click(within(dialog).getByTestId('compare-search'));
    await waitFor(() => expect(screen.queryByTestId('compare-rows')).not.toBeNull());

    expect(calls('search_provider')).toEqual([{ providerId: 'tmdb', query: { kind: 'movie', title: 'Alien', year: 1979 } }]);
    // The hit that is the applied candidate itself is passed over.
    expect((calls('enrich_candidate')[0].candidate as Candidate).id).toBe('tmdb:348');
    const searchPreview = calls('preview_replace_sidecars')[0];
    expect('policy' in searchPreview).toBe(false);
    expect(searchPreview).toMatchObject({ srcPaths: ['/m/a/a.mkv'], profileId: 'plex-first' });
    expect((searchPreview.candidate as Candidate).plot).toBe('new plot');

    // Only the plot differs: it is the one field chosen, the two pictures count too.
    expect(row('plot').getAttribute('data-differs')).toBe('1');
    expect(rowBox('plot')?.checked).toBe(true);
    expect(rowBox('plot')?.getAttribute('aria-label')).toBe('select Plot');
    expect(rowBox('director')).toBeNull();
    expect(replaceButton().textContent).toBe('Replace selected (1)');
    fireEvent.click(replaceButton());

    const confirm = await screen.findByTestId('replace-confirm');
    // The compare stays under the confirmation.
    expect(compare()).not.toBeNull();
    expect(calls('preview_replace_sidecars')[1].policy).toEqual({ mode: 'selected_fields', fields: ['plot'], images: { poster: true, fanart: true } });
    expect(confirm.getAttribute('aria-label')).toBe('Confirm sidecar replace');
    expect(within(confirm).getByTestId('replace-confirm-via').textContent).toBe('TMDB · 1 · Plex-first');
    expect(within(confirm).getAllByTestId('replace-confirm-stale').map((e) => e.textContent)).toEqual(['/m/a/a-poster.jpg']);
    expect(within(confirm).getByTestId('replace-confirm-convergence').textContent).toContain(
      'Replace removes only stale sidecars with journal proof. Unknown files are preserved.',
    );
    // A pending Replace holds the lock: applying another match is refused.
    expect(page.lock.pendingDestructiveOp()).toBe(true);

    const ok = within(confirm).getByTestId('replace-confirm-ok');
    expect(ok.textContent).toBe('Replace 1 file(s)');
    fireEvent.click(ok);
    fireEvent.click(ok);
    await waitFor(() => expect(ok.textContent).toBe('Replacing…'));
    fireEvent.click(ok);
    // Cancel and a backdrop click do nothing while it runs.
    fireEvent.click(screen.getByTestId('replace-confirm-backdrop'));
    expect(confirmDialog()).not.toBeNull();
    const before = imageRefreshCount('/m/a/poster.jpg');
    await act(async () => reply.resolve({ overwritten: ['/m/a/a.nfo', '/m/a/poster.jpg'], removed_stale_sidecars: ['/m/a/a-poster.jpg'], field_outcomes: null }));

    await waitFor(() => expect(confirmDialog()).toBeNull());
    expect(compare()).toBeNull();
    expect(calls('apply_replace_sidecars')).toEqual([
      {
        srcPaths: ['/m/a/a.mkv'],
        candidate: expect.objectContaining({ id: 'tmdb:348', plot: 'new plot' }),
        policy: { mode: 'selected_fields', fields: ['plot'], images: { poster: true, fanart: true } },
        profileId: 'plex-first',
      },
    ]);
    expect(toast()).toBe('Sidecars replaced for Alien; removed 1 stale');
    // The keyboard goes on from the item's row, not from the page body.
    await waitFor(() => expect(document.activeElement?.getAttribute('data-item-id')).toBe('movie:a'));
    expect(imageRefreshCount('/m/a/poster.jpg')).toBe(before + 1);
    const applied = page.libraryRef.current[0].applied_metadata!;
    // The plot is the fresh one; the identity and cover stay; the rewritten poster takes the fresh poster reference.
    expect(applied).toMatchObject({ id: 'nfo:Alien (1979)', provider_id: 'nfo', plot: 'new plot', cover_url: 'local-applied:/m/Alien (1979)/fanart.jpg' });
    expect(applied.poster_url).toBeUndefined();
    expect(page.lock.pendingDestructiveOp()).toBe(false);
    expect(page.lock.activeDestructiveOp()).toBe(false);
  });

  it.each<[string, Partial<Candidate>]>([
    ['a movie with year 0 and no premiered', { year: 0, premiered: '' }],
    ['a movie without a title', { title: '' }],
  ])('cannot search %s and sends nothing', async (_, extra) => {
    await start({ movie: [tagged('a', appliedMovie(extra))] });
    fireEvent.click(screen.getByTestId('detail-compare'));
    fireEvent.click(await screen.findByTestId('compare-search'));
    await waitFor(() => expect(toast()).toBe('Cannot search from applied metadata for this media kind.'));
    for (const command of ['suggest_provider', 'search_provider', 'enrich_candidate', 'preview_replace_sidecars']) {
      expect(calls(command)).toHaveLength(0);
    }
    expect(screen.getByTestId('compare-search').textContent).toBe('Search for fresh matches');
  });

  it('drops a running search when another item is selected', async () => {
    const hits = deferred<Candidate[]>();
    await start({ movie: [tagged('a', appliedMovie()), tagged('b', appliedMovie({ title: 'Aliens', year: 1986 }))] }, { search_provider: () => hits.promise });
    fireEvent.click(screen.getByTestId('detail-compare'));
    fireEvent.click(await screen.findByTestId('compare-search'));
    await waitFor(() => expect(screen.getByTestId('compare-search').textContent).toBe('Searching…'));
    fireEvent.click(document.querySelector('[data-testid="queue-row"][data-item-id="movie:b"]')!);
    await waitFor(() => expect(compare()).toBeNull());
    await act(async () => hits.resolve([freshMovie()]));
    expect(calls('enrich_candidate')).toHaveLength(0);
    expect(calls('preview_replace_sidecars')).toHaveLength(0);
    // Opening the compare of the new item starts clean.
    fireEvent.click(screen.getByTestId('detail-compare'));
    expect((await screen.findByTestId('compare-search')).textContent).toBe('Search for fresh matches');
  });

  it('closes only the confirmation on Escape, with the focus back on Replace and the choice kept', async () => {
    await start({ movie: [tagged('a', appliedMovie())] });
    await openAndSearch();
    fireEvent.click(screen.getByTestId('compare-policy-replace_all'));
    replaceButton().focus();
    fireEvent.click(replaceButton());
    await screen.findByTestId('replace-confirm');
    expect(document.activeElement?.getAttribute('data-testid')).toBe('replace-confirm-ok');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(confirmDialog()).toBeNull());
    expect(compare()).not.toBeNull();
    expect(screen.getByTestId('compare-policy-replace_all').getAttribute('aria-pressed')).toBe('true');
    await waitFor(() => expect(document.activeElement).toBe(replaceButton()));
    expect(replaceButton().disabled).toBe(false);
    expect(calls('apply_replace_sidecars')).toHaveLength(0);
    // A second Escape closes the compare too.
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(compare()).toBeNull());
  });

  it('keeps the compare open when a staged preview is refused or changes nothing', async () => {
    let staged: ReplacePlan = plan({ gate: { kind: 'on_disk_nfo_changed_since_modal_open' }, gate_reason: 'The NFO changed on disk.' });
    await start(
      { movie: [tagged('a', appliedMovie())] },
      { preview_replace_sidecars: (a: Record<string, unknown>) => ('policy' in a ? staged : plan()) },
    );
    await openAndSearch();
    fireEvent.click(replaceButton());
    await waitFor(() => expect(replaceButton().disabled).toBe(true));
    expect(replaceButton().title).toBe('The NFO changed on disk.');
    expect(confirmDialog()).toBeNull();
    expect(compare()).not.toBeNull();

    // A new search previews again and enables Replace; an allowed plan without effective targets opens nothing.
    staged = plan({ effective_targets: [] });
    fireEvent.click(screen.getByTestId('compare-close'));
    await openAndSearch();
    expect(replaceButton().disabled).toBe(false);
    fireEvent.click(replaceButton());
    await waitFor(() => expect(calls('preview_replace_sidecars')).toHaveLength(4));
    expect(confirmDialog()).toBeNull();
    expect(compare()).not.toBeNull();
  });

  it('disables Replace with the reason when the search preview fails; a staged failure is a toast', async () => {
    let fails: unknown = 'video vanished';
    await start(
      { movie: [tagged('a', appliedMovie())] },
      { preview_replace_sidecars: (a: Record<string, unknown>) => ('policy' in a ? fail({ message: 'disk full' }) : fails === null ? plan() : fail(fails)) },
    );
    await openAndSearch();
    await waitFor(() => expect(toast()).toBe('Couldn’t check replace targets — video vanished'.replace('’', "'")));
    expect(replaceButton().disabled).toBe(true);
    expect(replaceButton().title).toBe('video vanished');
    fails = null;
    fireEvent.click(screen.getByTestId('compare-close'));
    await openAndSearch();
    fireEvent.click(replaceButton());
    await waitFor(() => expect(toast()).toBe('Replace preview failed: disk full'));
    expect(compare()).not.toBeNull();
  });

  it('offers only All for a plugin-kind match and shows no profile', async () => {
    const applied = appliedMovie({ media_kind: PLUGIN, external_id: 'ABC-123', title: 'Old', year: undefined });
    await start(
      { jav: [tagged('j', applied, { src_paths: ['/j/ABC-123.mp4'] })] },
      { search_provider: [freshMovie({ media_kind: PLUGIN, provider_id: 'javdb', provider_name: 'JavDB', id: 'ABC-123', external_id: 'ABC-123', title: 'New' })] },
      'jav',
    );
    await openAndSearch();
    expect(calls('search_provider')[0]).toEqual({ providerId: 'javdb', query: { kind: 'custom', kind_id: 'jav', fields: { id: 'ABC-123' } } });
    expect((screen.getByTestId('compare-policy-selected_fields') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('compare-policy-fill_missing_only') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('compare-policy-replace_all').getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByTestId('compare-row-select')).toBeNull();
    expect(screen.queryByTestId('compare-image-poster')).toBeNull();
    expect(replaceButton().textContent).toBe('Replace all');
    fireEvent.click(replaceButton());
    const confirm = await screen.findByTestId('replace-confirm');
    expect(calls('preview_replace_sidecars')[1].policy).toEqual({ mode: 'replace_all' });
    expect(within(confirm).getByTestId('replace-confirm-via').textContent).toBe('JavDB · ABC-123');
  });

  it('puts the title checkbox on the episode title row and sends both images for an episode', async () => {
    const ep = (extra: Partial<Candidate>) =>
      candidate({ media_kind: 'tv_episode', show_title: 'Breaking Bad', season: 1, episode: 1, premiered: '2008-01-20', ...extra });
    const applied = ep({ id: 'nfo:bb', provider_id: 'nfo', title: 'Pilot', episode_title: 'Pilot' });
    await start(
      { tv_episode: [tagged('e', applied, { src_paths: ['/t/bb.mkv'] })] },
      { search_provider: [ep({ id: 'tmdb:62085', title: 'Breaking Bad', episode_title: 'Pilot (1)', cover_url: 'https://img/still.jpg' })] },
      'tv_episode',
    );
    await openAndSearch();
    expect(calls('search_provider')[0].query).toEqual({ kind: 'tv', show: 'Breaking Bad', season: 1, episode: 1 });
    expect(rowBox('episode_title')?.getAttribute('aria-label')).toBe('select Episode title');
    expect(rowBox('episode_title')?.checked).toBe(true);
    expect(rowBox('title')).toBeNull();
    // No picture checkboxes for an episode, and the pictures are not counted.
    expect(screen.queryByTestId('compare-image-poster')).toBeNull();
    expect(replaceButton().textContent).toBe('Replace selected (2)');
    fireEvent.click(replaceButton());
    await screen.findByTestId('replace-confirm');
    expect(calls('preview_replace_sidecars')[1].policy).toEqual({ mode: 'selected_fields', fields: ['title', 'plot'], images: { poster: true, fanart: true } });
  });

  it('disables Replace for a Missing only choice that would replace nothing', async () => {
    await start({ movie: [tagged('a', appliedMovie())] });
    await openAndSearch();
    fireEvent.click(screen.getByTestId('compare-policy-fill_missing_only'));
    expect(replaceButton().textContent).toBe('Fill missing (0)');
    expect(replaceButton().disabled).toBe(true);
    expect(replaceButton().title).toBe('No selected fields or images would be replaced.');
    // Unticking the one chosen field and both pictures is a no-op too.
    fireEvent.click(screen.getByTestId('compare-policy-selected_fields'));
    expect(replaceButton().disabled).toBe(false);
    fireEvent.click(rowBox('plot')!);
    expect(replaceButton().textContent).toBe('Replace selected (0)');
    expect(replaceButton().disabled).toBe(true);
  });

  it('refuses to stage while an apply awaits confirmation, and drops a staged Replace when another item is selected', async () => {
    const previewing = deferred<unknown>();
    const matched: QueueItem = {
      ...tagged('m', freshMovie({ id: 'tmdb:1', title: 'Matched' })),
      status: 'matched',
      picked_id: null,
      applied_metadata: undefined,
    };
    await start(
      { movie: [tagged('a', appliedMovie()), tagged('b', appliedMovie({ title: 'Aliens', year: 1986 })), matched] },
      { preview_apply: () => previewing.promise, diff_apply: [] },
    );
    const rowOf = (id: string) => document.querySelector(`[data-testid="queue-row"][data-item-id="movie:${id}"]`)!;
    fireEvent.click(rowOf('m'));
    await waitFor(() => expect((screen.getByTestId('detail-apply') as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId('detail-apply'));
    await waitFor(() => expect(calls('preview_apply')).toHaveLength(1));
    fireEvent.click(rowOf('a'));
    await openAndSearch();
    expect(replaceButton().disabled).toBe(true);
    expect(replaceButton().title).toBe('Another operation in progress');
    await act(async () =>
      previewing.resolve({ provider_id: 'tmdb', provider_name: 'TMDB', base_name: 'M', video_renames: [], sidecars: [], dirs_to_create: [], has_cover: false, cover_url: '', cross_volume: false, conflicts: [] }),
    );
    await screen.findByTestId('apply-confirm');
    expect(replaceButton().disabled).toBe(true);
    // Cancelling the apply frees the open compare without touching it.
    fireEvent.click(screen.getByTestId('apply-confirm-cancel'));
    await waitFor(() => expect(replaceButton().disabled).toBe(false));
    fireEvent.click(replaceButton());
    await screen.findByTestId('replace-confirm');
    fireEvent.click(rowOf('b'));
    await waitFor(() => expect(confirmDialog()).toBeNull());
    expect(page.lock.pendingDestructiveOp()).toBe(false);
  });

  it('keeps the confirmation when it has no targets, when a batch runs, and after a failed Replace', async () => {
    let staged = plan({ targets: [] });
    let replied: unknown = fail('permission denied');
    await start(
      { movie: [tagged('a', appliedMovie())] },
      {
        preview_replace_sidecars: (a: Record<string, unknown>) => ('policy' in a ? staged : plan()),
        apply_replace_sidecars: () => replied,
      },
    );
    await openAndSearch();
    fireEvent.click(replaceButton());
    let confirm = await screen.findByTestId('replace-confirm');
    expect(within(confirm).getByTestId('replace-confirm-no-targets').textContent).toBe('No sidecar files to overwrite.');
    expect((within(confirm).getByTestId('replace-confirm-ok') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(confirm).getByTestId('replace-confirm-cancel'));
    expect(confirmDialog()).toBeNull();

    staged = plan();
    await openAndSearch();
    fireEvent.click(replaceButton());
    confirm = await screen.findByTestId('replace-confirm');
    // A batch running meanwhile: confirming does nothing.
    let batchBusy = true;
    const release = page.lockSources.register('batch-under-test', () => ({ batchBusy }));
    fireEvent.click(within(confirm).getByTestId('replace-confirm-ok'));
    await act(async () => {});
    expect(calls('apply_replace_sidecars')).toHaveLength(0);
    batchBusy = false;
    release();

    fireEvent.click(within(confirm).getByTestId('replace-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Replace failed: permission denied'));
    expect(confirmDialog()).not.toBeNull();
    replied = { overwritten: ['/m/a/a.nfo'], removed_stale_sidecars: [] };
    fireEvent.click(within(confirm).getByTestId('replace-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Sidecars replaced for Alien'));
    expect(confirmDialog()).toBeNull();
    expect(page.libraryRef.current[0].applied_metadata!.poster_url).toBe('local-applied:/m/Alien (1979)/poster.jpg');
  });
});
