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
import { renderDialogs, renderMain } from '../App';
import type { Candidate, DetectedQuery, QueueItem } from '../client';
import { en } from '../i18n';
import { candidate } from '../queue/fixtures';
import { PageRoot } from '../shell/PageRoot';
import { fail, fakeCore as installCore } from '../testing/fakeCore';
import type { Reply } from '../testing/fakeCore';
import type { PageState } from '../shell/PageRoot';
import { pacingFor, runMatchAll } from './matchAllRun';
import type { MatchAllProgress, SearchOutcome } from './matchAllRun';
import { speedLine } from './MatchAllProgressDialog';

const core = vi.mocked(bridge);

const rateLimited = () => fail({ kind: 'RateLimited', message: 'TMDB returned 429' });
const fakeCore = (replies: Record<string, Reply>) => installCore(core.invoke as unknown as Mock, replies);

const TMDB = { id: 'tmdb', display_name: 'TMDB', supported_kinds: ['movie', 'tv_episode', 'anime'], supported_external_ids: ['tmdb', 'imdb'] };
const kind = (id: string, provider: string | null) => ({
  id,
  display_name: id,
  default_provider_id: provider,
  default_grouping_strategy: 'flat',
});

const movieQuery = (title: string): DetectedQuery => ({ kind: 'movie', title, year: 2000 });
const row = (id: string, extra: Partial<QueueItem> = {}): QueueItem => ({
  id,
  src_paths: [`/m/${id}.mkv`],
  filename: `${id}.mkv`,
  bytes: '1 GB',
  duration: '1:40',
  added_ago: '2 days ago',
  detected_query: movieQuery(id),
  detected_label: id,
  status: 'untagged',
  picked_id: null,
  candidates: [],
  ...extra,
});

const found = (title: string, extra: Partial<Candidate> = {}): Candidate =>
  candidate({ id: `tmdb:movie:${title}`, title, external_id: title, ...extra });

const baseCore = (extra: Record<string, Reply> = {}): Record<string, Reply> => ({
  get_skip_apply_confirm: false,
  get_ui_language: 'en',
  list_installed_plugins: [],
  list_providers: [TMDB],
  list_media_kinds: [kind('movie', 'tmdb'), kind('tv_episode', 'tmdb'), kind('anime', 'tmdb')],
  list_tab_ui_state: {},
  list_output_profiles: [],
  get_app_default_profile_id: 'plex-first',
  list_fast_undo_paths: [],
  list_media_folders: { movie: '/m' },
  check_sidecar_presence: { present: {} },
  set_tab_ui_state: ({ kindId, state }: Record<string, unknown>) => ({ [kindId as string]: state }),
  ...extra,
});

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1]);
const titles = () => screen.queryAllByTestId('candidate-title').map((el) => el.textContent);
const toast = () => screen.queryByTestId('toast')?.textContent ?? null;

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
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the match-all walk', () => {
  it.each([
    ['tmdb', 250],
    ['tvmaze', 250],
    ['omdb', 1000],
    ['javbus', 2000],
    ['anidb_adult', 15000],
    ['some_plugin', 500],
    [null, 500],
  ])('paces runs of the tab default %s at %i ms', (provider, ms) => {
    expect(pacingFor(provider)).toBe(ms);
  });

  /** Runs the walk with outcomes in order; returns the send times and the cool-downs seen. */
  async function walk(outcomes: SearchOutcome[], pacingMs: number, gone: string[] = []) {
    vi.useFakeTimers();
    const start = Date.now();
    const ids = outcomes.map((_, i) => `i${i}`).concat(gone);
    const sent: number[] = [];
    const coolDowns: number[] = [];
    let next = 0;
    let cooling = 0;
    const run = runMatchAll({
      ids,
      pacingMs,
      providerId: 'tmdb',
      lookup: (id) => (gone.includes(id) ? null : { id, filename: `${id}.mkv` }),
      search: async () => {
        sent.push(Date.now() - start);
        // Each request takes 100 ms.
        await new Promise((r) => setTimeout(r, 100));
        return outcomes[next++];
      },
      report: (p: MatchAllProgress) => {
        if (p.coolingDownMs > 0 && cooling === 0) coolDowns.push(p.coolingDownMs);
        cooling = p.coolingDownMs;
      },
      now: () => Date.now(),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    });
    await vi.runAllTimersAsync();
    return { summary: await run, sent, coolDowns };
  }

  it('waits the pacing from one send to the next, never longer', async () => {
    const { sent, summary } = await walk(['matched', 'no_results', 'matched'], 250);
    expect(sent).toEqual([0, 250, 500]);
    expect(summary).toMatchObject({ matchedIds: ['i0', 'i2'], errored: 1, rateLimited: 0, notVisited: 0 });
    // Without pacing each request follows the previous reply at once.
    expect((await walk(['matched', 'matched'], 0)).sent).toEqual([0, 100]);
  });

  it('cools down after a rate limit and sends the next item without a pacing wait', async () => {
    const { sent, coolDowns, summary } = await walk(['rate_limited', 'matched', 'rate_limited', 'superseded'], 1000);
    // A matched item in between resets the count: both cool-downs are 5 s.
    expect(coolDowns).toEqual([5000, 5000]);
    expect(sent).toEqual([0, 5100, 6100, 11200]);
    expect(summary).toMatchObject({ rateLimited: 2, superseded: 1, matchedIds: ['i1'] });
  });

  it('stops at the fourth rate limit in a row and counts the rest as not visited', async () => {
    const outcomes: SearchOutcome[] = ['rate_limited', 'rate_limited', 'rate_limited', 'rate_limited', 'matched', 'matched'];
    const { sent, coolDowns, summary } = await walk(outcomes, 250, ['gone']);
    expect(coolDowns).toEqual([5000, 15000, 30000]);
    expect(sent).toHaveLength(4);
    expect(summary).toMatchObject({ rateLimited: 4, notVisited: 3, skippedChanged: 0 });
  });

  it('counts an item as processed once its search has finished, not when it starts', async () => {
    vi.useFakeTimers();
    const seenWhileSearching: number[] = [];
    let latest = -1;
    const run = runMatchAll({
      ids: ['a', 'b', 'c'],
      pacingMs: 0,
      providerId: 'tmdb',
      lookup: (id) => ({ id, filename: `${id}.mkv` }),
      search: async () => {
        seenWhileSearching.push(latest);
        await new Promise((r) => setTimeout(r, 100));
        return 'matched';
      },
      report: (p: MatchAllProgress) => {
        latest = p.processed;
      },
      now: () => Date.now(),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    });
    await vi.runAllTimersAsync();
    await run;
    expect(seenWhileSearching).toEqual([0, 1, 2]);
    expect(latest).toBe(3);
  });

  it('counts items gone or changed before their turn as skipped, without a request', async () => {
    const { sent, summary } = await walk(['matched'], 250, ['x', 'y']);
    expect(sent).toEqual([0]);
    expect(summary).toMatchObject({ matchedIds: ['i0'], skippedChanged: 2 });
  });

  it('words the speed line: cool-down, measured speed with time left, estimate, limits', () => {
    const t = en.matchAllProgress;
    const base: MatchAllProgress = {
      total: 10, processed: 4, currentId: 'a', currentFilename: 'a.mkv', matched: 3, errored: 1, rateLimited: 0,
      superseded: 0, consecutiveRateLimited: 0, coolingDownMs: 0, pacingMs: 250, startedAt: 1000, providerId: 'tmdb',
    };
    expect(speedLine(t, { ...base, coolingDownMs: 15000 }, 3000)).toBe(
      'Provider: tmdb · Rate limited — cooling down for 15s… · provider limit: 1 req / 250ms',
    );
    expect(speedLine(t, base, 3000)).toBe('Provider: tmdb · ~2.0 req/s · ~3s remaining · provider limit: 1 req / 250ms');
    expect(speedLine(t, { ...base, startedAt: 2500, pacingMs: 15000, providerId: null }, 3000)).toBe('~0.1 req/s estimated');
    expect(speedLine(t, { ...base, processed: 10, pacingMs: 0 }, 3000)).toBe(
      'Provider: tmdb · ~0.0 req/s · provider limit: No rate limit',
    );
  });
});

describe('match all in the page', () => {
  it('runs ten items into rate limits: cools down 5, 15 and 30 s, then stops with four unvisited', async () => {
    vi.useFakeTimers();
    const sent: [string, number][] = [];
    const t0 = Date.now();
    const items = [row('done', { status: 'tagged', detected_query: undefined })];
    for (let i = 1; i <= 10; i++) items.push(row(`m${String(i).padStart(2, '0')}`));
    fakeCore(
      baseCore({
        scan_folder: items,
        search_provider: ({ query }: Record<string, unknown>) => {
          const title = (query as { title: string }).title;
          sent.push([title, Date.now() - t0]);
          return title === 'm01' || title === 'm02' ? [found(title)] : rateLimited();
        },
      }),
    );
    const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
    start();
    await flush();
    await flush();
    expect(page.filteredItems).toHaveLength(11);
    const button = screen.getByTestId('queue-match-all-button');
    expect(button.getAttribute('title')).toBe('Match all (10)');
    fireEvent.click(button);
    await flush();
    await flush(600);
    // The third item is rate-limited: the dialog shows the first cool-down.
    const dialog = screen.getByRole('dialog', { name: 'Matching 10 items…' });
    expect(within(dialog).getByTestId('match-all-speed').textContent).toBe(
      'Provider: tmdb · Rate limited — cooling down for 5s… · provider limit: 1 req / 250ms',
    );
    expect(within(dialog).getByTestId('match-all-progress').textContent).toBe('3 of 10 items processed');
    expect(within(dialog).getByTestId('match-all-counts').textContent).toBe('2 matched0 failed1 rate-limited');
    expect(screen.getByTestId('queue-match-all-button').getAttribute('title')).toBe('Match all in progress…');
    await flush(5000);
    expect(within(dialog).getByTestId('match-all-speed').textContent).toContain('cooling down for 15s');
    await flush(15000);
    expect(within(dialog).getByTestId('match-all-speed').textContent).toContain('cooling down for 30s');
    await flush(30000);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toast()).toBe(
      'Match all stopped — provider rate limit hit. 4 items not checked; retry later. (2 matched, 4 rate-limited.)',
    );
    expect(sent.map(([title]) => title)).toEqual(['m01', 'm02', 'm03', 'm04', 'm05', 'm06']);
    // Paced 250 ms apart, and straight after each cool-down.
    expect(sent.map(([, at]) => at)).toEqual([sent[0][1], sent[0][1] + 250, sent[0][1] + 500, sent[0][1] + 5500, sent[0][1] + 20500, sent[0][1] + 50500]);
    const status = (id: string) => page.library.find((i) => i.id === `movie:${id}`);
    expect(status('m01')?.status).toBe('matched');
    expect(status('m03')).toMatchObject({ status: 'untagged', error: en.providerError.rateLimited });
    expect(status('m07')?.error).toBeUndefined();
    // The matched rows flash for 2.5 s.
    const flashing = () =>
      screen.queryAllByTestId('queue-row').filter((el) => el.getAttribute('data-just-matched') === '1').map((el) => el.getAttribute('data-item-id'));
    expect(flashing()).toEqual(['movie:m01', 'movie:m02']);
    await flush(2500);
    expect(flashing()).toEqual([]);
  });

  it('waits 15 s between requests under the anidb_adult default, even with an override', async () => {
    vi.useFakeTimers();
    const sent: [string, string, number][] = [];
    fakeCore(
      baseCore({
        list_providers: [TMDB, { ...TMDB, id: 'anidb_adult', display_name: 'AniDB' }],
        list_media_kinds: [kind('movie', 'anidb_adult')],
        scan_folder: [row('done', { status: 'tagged', detected_query: undefined }), row('a', { status: 'error' }), row('b')],
        search_provider: ({ providerId, query }: Record<string, unknown>) => {
          sent.push([providerId as string, (query as { title: string }).title, Date.now()]);
          return [found((query as { title: string }).title)];
        },
      }),
    );
    const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
    start();
    await flush();
    await flush();
    // The user switches item "a" to TMDB, which searches it again at once.
    act(() => page.setSelectedId('movie:a'));
    await flush();
    expect(screen.getByTestId('candidates-provider-anidb_adult').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByTestId('candidates-provider-tmdb'));
    await flush();
    expect(sent.map(([p, t]) => [p, t])).toEqual([['tmdb', 'a']]);
    // Its result is cleared again, so match all takes it up with its override.
    act(() => page.setSelectedId('movie:done'));
    act(() => page.setLibrary((list) => list.map((i) => (i.id === 'movie:a' ? { ...i, candidates: [], status: 'untagged' } : i))));
    await flush();
    sent.length = 0;
    fireEvent.click(screen.getByTestId('queue-match-all-button'));
    await flush(16000);
    expect(sent.map(([p, t]) => [p, t])).toEqual([
      ['tmdb', 'a'],
      ['anidb_adult', 'b'],
    ]);
    expect(sent[1][2] - sent[0][2]).toBe(15000);
    expect(toast()).toBe('Match all: 2 matched.');
  });
});

/**
 * A tagged item and two to match, "a" and "b"; the search for "a" waits until
 * the returned function is called with its answer.
 */
function coreHoldingTheSearchOfA(): (answer: unknown) => void {
  let releaseA: (answer: unknown) => void = () => {};
  fakeCore(
    baseCore({
      scan_folder: [row('done', { status: 'tagged', detected_query: undefined }), row('a'), row('b')],
      search_provider: ({ query }: Record<string, unknown>) => {
        const q = query as { title?: string; query?: string };
        return q.title === 'a' ? new Promise((r) => (releaseA = r)) : [found(q.query ?? q.title ?? '')];
      },
    }),
  );
  return (answer) => releaseA(answer);
}

describe('match all and the focus', () => {
  it('holds the focus in its dialog while it runs and gives it back to the Match all button', async () => {
    const releaseA = coreHoldingTheSearchOfA();
    start();
    await waitFor(() => expect(page.library).toHaveLength(3));
    act(() => page.setSelectedId('movie:done'));
    const button = screen.getByTestId('queue-match-all-button');
    await waitFor(() => expect(button.getAttribute('title')).toBe('Match all (2)'));
    button.focus();
    fireEvent.click(button);
    const dialog = await screen.findByTestId('match-all-dialog');
    await waitFor(() => expect(document.activeElement).toBe(dialog));
    // Disabled while it runs, yet still the element the focus comes back to.
    expect(button.getAttribute('aria-disabled')).toBe('true');
    const searches = calls('search_provider').length;
    fireEvent.click(button);
    act(() => releaseA([found('a')]));
    await waitFor(() => expect(screen.queryByTestId('match-all-dialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('queue-match-all-button')));
    expect(toast()).toBe('Match all: 2 matched.');
    // Nothing is left to match: a click does nothing.
    expect(screen.getByTestId('queue-match-all-button').getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(screen.getByTestId('queue-match-all-button'));
    expect(calls('search_provider').length).toBe(searches + 1);
  });
});

describe('match all and the user', () => {
  it('counts an item searched by hand meanwhile as superseded, one that gained candidates as skipped', async () => {
    const releaseA = coreHoldingTheSearchOfA();
    start();
    await waitFor(() => expect(screen.getByTestId('queue-match-all-button').getAttribute('title')).toBe('Match all (2)'));
    fireEvent.click(screen.getByTestId('queue-match-all-button'));
    await waitFor(() => expect(calls('search_provider')).toHaveLength(1));
    // While Match all waits for "a", the user searches it from the box, and "b" gets candidates.
    act(() => page.setSelectedId('movie:a'));
    const box = await screen.findByTestId('candidates-search');
    fireEvent.change(box, { target: { value: 'by hand' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(titles()).toEqual(['by hand']));
    act(() => page.setLibrary((list) => list.map((i) => (i.id === 'movie:b' ? { ...i, candidates: [found('b')], status: 'matched' } : i))));
    await act(async () => releaseA([found('late')]));
    await waitFor(() => expect(toast()).toBe('Match all: 0 matched, 1 skipped (changed), 1 superseded.'));
    expect(titles()).toEqual(['by hand']);
    expect(calls('search_provider')).toHaveLength(2);
  });
});

describe('a key saved after searches failed for want of it', () => {
  const missingTmdbKey = () =>
    fail({
      kind: 'Forbidden',
      message: 'TMDB API key not configured — please configure it in Settings, or set TMDB_API_KEY env var (dev). Hint marker: configure',
    });
  const refusedOmdbKey = () => fail({ kind: 'Forbidden', message: 'OMDb returned HTTP 401 — check your API key. Hint marker: omdb_key_invalid' });

  it('clears those errors: the selected row is searched again, Match all takes the rest, other errors stay', async () => {
    let keySaved = false;
    fakeCore(
      baseCore({
        scan_folder: [row('a'), row('b'), row('c')],
        search_provider: ({ query }: Record<string, unknown>) => {
          const title = (query as { title: string }).title;
          if (title === 'c') return refusedOmdbKey();
          return keySaved ? [found(title)] : missingTmdbKey();
        },
        tmdb_api_key_status: () => (keySaved ? 'settings' : 'none'),
        omdb_api_key_status: 'none',
        get_tmdb_api_base: 'api.themoviedb.org',
        get_media_kind_default_provider: null,
        get_network_proxy: { mode: 'system', url: null, plugin_restart_error: null },
        set_tmdb_api_key: () => {
          keySaved = true;
          return true;
        },
      }),
    );
    render(
      <PageRoot
        renderMain={(p) => {
          page = p;
          return renderMain(p);
        }}
        renderDialogs={renderDialogs}
      />,
    );
    const status = (id: string) => page.library.find((i) => i.id === `movie:${id}`)?.status;
    for (const id of ['b', 'c', 'a']) {
      act(() => page.setSelectedId(`movie:${id}`));
      await waitFor(() => expect(status(id)).toBe('error'));
    }
    expect(screen.getByTestId('candidates-status').textContent).toBe(en.providerError.forbiddenConfigure);
    const matchAll = () => screen.getByTestId('queue-match-all-button');
    // Every row is in error: the button does not say that nothing is left.
    expect(matchAll().getAttribute('title')).toBe('3 items have an error and are skipped — select one to see why');
    const searches = calls('search_provider').length;

    act(() => page.openSettings('metadataProviders'));
    fireEvent.change(await screen.findByTestId('key-input-tmdb'), { target: { value: 'new-key' } });
    fireEvent.click(screen.getByTestId('key-save-tmdb'));
    // The selected row is searched again at once; the other one waits for Match all.
    await waitFor(() => expect(status('a')).toBe('matched'));
    expect(page.library.find((i) => i.id === 'movie:b')).toMatchObject({ status: 'untagged', error: undefined });
    expect(page.library.find((i) => i.id === 'movie:c')).toMatchObject({ status: 'error', error: en.providerError.forbiddenOmdbInvalid });
    expect(calls('search_provider').length).toBe(searches + 1);
    await waitFor(() => expect(matchAll().getAttribute('title')).toBe('Match all (1)'));
    fireEvent.click(matchAll());
    await waitFor(() => expect(status('b')).toBe('matched'));
    await waitFor(() => expect(matchAll().getAttribute('title')).toBe('1 item has an error and is skipped — select it to see why'));
  });
});

describe('searching in the page', () => {
  it('searches the selected item automatically and retries a rate-limited search, clearing its error', async () => {
    const replies: unknown[] = [rateLimited(), [found('Alien', { confidence: 0.93 }), found('Aliens', { confidence: 0.4 })]];
    fakeCore(baseCore({ scan_folder: [row('alien')], search_provider: () => replies.shift() ?? [] }));
    start();
    await waitFor(() => expect(titles()).toEqual(['Alien', 'Aliens']));
    expect(calls('search_provider')).toEqual([
      { providerId: 'tmdb', query: movieQuery('alien') },
      { providerId: 'tmdb', query: movieQuery('alien') },
    ]);
    expect(page.library[0]).toMatchObject({ status: 'matched', error: undefined });
    expect(screen.getByTestId('candidates-meta').textContent).toBe('1:40 · 1 GB · added 2 days ago');
    const rows = screen.getAllByTestId('candidate-row');
    expect(within(rows[0]).getByTestId('candidate-badge-top').textContent).toBe('TOP MATCH');
    expect(within(rows[0]).getByTestId('confidence-percent').textContent).toBe('93%');
    expect(screen.getByTestId('candidates-provider-tmdb').getAttribute('aria-pressed')).toBe('true');
    // The detail pane shows the first candidate.
    expect(screen.getByTestId('detail-title').textContent).toBe('Alien');
  });

  it('says when no provider fits, and when the search finds nothing', async () => {
    fakeCore(
      baseCore({
        list_media_kinds: [kind('movie', null)],
        scan_folder: [row('alien'), row('brazil')],
        suggest_provider: ({ query }: Record<string, unknown>) => ((query as { title: string }).title === 'alien' ? null : TMDB),
        search_provider: [],
      }),
    );
    start();
    await waitFor(() => expect(screen.getByTestId('candidates-status').textContent).toBe(en.app.noProviderAutoItem));
    expect(page.library[0].status).toBe('error');
    expect(calls('search_provider')).toEqual([]);
    act(() => page.setSelectedId('movie:brazil'));
    await waitFor(() => expect(screen.getByTestId('candidates-status').textContent).toBe('No matches found.'));
    expect(calls('search_provider')).toEqual([{ providerId: 'tmdb', query: movieQuery('brazil') }]);
    // Automatic searches never toast.
    expect(toast()).toBeNull();
  });

  it('searches from the box: typed text untyped, spaces the detected query, failures as toast', async () => {
    const answers: unknown[] = [[found('Alien')], [found('Alien 3')], [found('Alien')], fail({ kind: 'NetworkTimeout', message: 'slow' })];
    fakeCore(baseCore({ scan_folder: [row('alien')], search_provider: () => answers.shift() }));
    start();
    await waitFor(() => expect(titles()).toEqual(['Alien']));
    const box = screen.getByTestId('candidates-search') as HTMLInputElement;
    // An empty box shows the detected label.
    expect(box.value).toBe('alien');
    fireEvent.change(box, { target: { value: ' Alien 3 ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(titles()).toEqual(['Alien 3']));
    fireEvent.change(box, { target: { value: '   ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(titles()).toEqual(['Alien']));
    fireEvent.change(box, { target: { value: 'x' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(toast()).toBe(en.providerError.networkTimeout));
    expect(calls('search_provider').slice(1).map((a) => (a as { query: unknown }).query)).toEqual([
      { kind: 'untyped', query: 'Alien 3' },
      movieQuery('alien'),
      { kind: 'untyped', query: 'x' },
    ]);
    expect(page.library[0]).toMatchObject({ status: 'error', error: en.providerError.networkTimeout });
  });

  it('drops a reply overtaken by a provider change, and refuses a change on a tagged item', async () => {
    let release!: (v: unknown) => void;
    fakeCore(
      baseCore({
        list_providers: [TMDB, { ...TMDB, id: 'omdb', display_name: 'OMDb' }],
        scan_folder: [row('alien'), row('done', { status: 'tagged' })],
        search_provider: ({ providerId }: Record<string, unknown>) =>
          providerId === 'tmdb' ? new Promise((r) => (release = r)) : [found('From OMDb', { provider_id: 'omdb' })],
      }),
    );
    start();
    await waitFor(() => expect(screen.getByTestId('candidates-status').textContent).toBe('Searching TMDB…'));
    fireEvent.click(screen.getByTestId('candidates-provider-omdb'));
    await waitFor(() => expect(titles()).toEqual(['From OMDb']));
    await act(async () => release([found('Stale')]));
    expect(titles()).toEqual(['From OMDb']);
    expect(screen.getByTestId('candidates-provider-omdb').getAttribute('aria-pressed')).toBe('true');

    act(() => page.setSelectedId('movie:done'));
    const tmdb = await screen.findByTestId('candidates-provider-tmdb');
    expect(tmdb.hasAttribute('disabled')).toBe(true);
    expect(tmdb.getAttribute('title')).toBe('Item already tagged — rescan or remove from queue to switch provider');
    expect(screen.queryByTestId('candidates-skip')).toBeNull();
  });

  it('skips an item: reset, left alone by the automatic search, next item selected', async () => {
    fakeCore(
      baseCore({
        scan_folder: [row('a'), row('b')],
        search_provider: ({ query }: Record<string, unknown>) => [found((query as { title: string }).title)],
      }),
    );
    start();
    await waitFor(() => expect(titles()).toEqual(['a']));
    fireEvent.click(screen.getByTestId('candidates-skip'));
    await waitFor(() => expect(titles()).toEqual(['b']));
    expect(page.selectedId).toBe('movie:b');
    expect(page.library[0]).toMatchObject({ status: 'untagged', candidates: [] });
    act(() => page.setSelectedId('movie:a'));
    await waitFor(() => expect(screen.getByTestId('candidates-status').textContent).toBe('No matches yet'));
    expect(calls('search_provider')).toHaveLength(2);
  });
});

describe('picking, enrichment and lookups', () => {
  it('enriches a hovered candidate once and shows it; a reply after a rescan replaces nothing', async () => {
    let releaseLate!: (v: unknown) => void;
    fakeCore(
      baseCore({
        scan_folder: [row('alien')],
        search_provider: [found('Alien'), found('Aliens')],
        enrich_candidate: ({ candidate: c }: Record<string, unknown>) =>
          (c as Candidate).title === 'Aliens'
            ? new Promise((r) => (releaseLate = r))
            : { ...(c as Candidate), director: 'Ridley Scott', plot: 'In space.' },
      }),
    );
    start();
    await waitFor(() => expect(titles()).toEqual(['Alien', 'Aliens']));
    const [first] = screen.getAllByTestId('candidate-row');
    fireEvent.mouseEnter(first);
    await waitFor(() => expect(screen.getByTestId('detail-plot').textContent).toBe('In space.'));
    const director = screen.getAllByTestId('detail-fact').find((el) => el.dataset.label === 'Director');
    expect(director?.textContent).toBe('DirectorRidley Scott');
    fireEvent.mouseLeave(first);
    fireEvent.mouseEnter(screen.getAllByTestId('candidate-row')[0]);
    expect(calls('enrich_candidate')).toHaveLength(1);

    fireEvent.mouseEnter(screen.getAllByTestId('candidate-row')[1]);
    expect(screen.getByTestId('detail-title').textContent).toBe('Aliens');
    // A rescan of the kind replaces the item (same id) before the reply arrives.
    await act(async () => page.libraryScan.onRescan());
    await waitFor(() => expect(titles()).toEqual(['Alien', 'Aliens']));
    await act(async () => releaseLate({ ...found('Aliens'), director: 'Late' }));
    expect(page.library[0].candidates.every((c) => c.director === '')).toBe(true);
  });

  it('asks before a pick replaces a pin; declining keeps the pin and the pick', async () => {
    const pinned = found('Pinned');
    fakeCore(
      baseCore({
        scan_folder: [row('alien')],
        search_provider: [found('Alien'), found('Other')],
        enrich_candidate: ({ candidate: c }: Record<string, unknown>) => c,
      }),
    );
    core.dialogMessage.mockResolvedValueOnce('Cancel').mockResolvedValueOnce('Replace');
    start();
    await waitFor(() => expect(titles()).toEqual(['Alien', 'Other']));
    fireEvent.click(screen.getAllByTestId('candidate-row')[0]);
    await waitFor(() => expect(screen.getAllByTestId('candidate-row')[0].dataset.picked).toBe('1'));
    act(() =>
      page.setLibrary((list) =>
        list.map((i) => ({
          ...i,
          pinned_match: { id_kind: 'tmdb', id: '1', candidate: pinned, resolved_via_provider_id: 'tmdb', pinned_at: 'now' },
        })),
      ),
    );
    fireEvent.click(screen.getAllByTestId('candidate-row')[1]);
    await waitFor(() => expect(core.dialogMessage).toHaveBeenCalledTimes(1));
    expect(core.dialogMessage.mock.calls[0]).toEqual([
      'Replace the pinned match?',
      { title: 'Replace pinned match', kind: 'warning', buttons: { okCancel: ['Replace', 'Cancel'] } },
    ]);
    await act(async () => {});
    expect(page.library[0].pinned_match?.candidate.title).toBe('Pinned');
    expect(screen.getAllByTestId('candidate-row')[0].dataset.picked).toBe('1');
    fireEvent.click(screen.getAllByTestId('candidate-row')[1]);
    await waitFor(() => expect(screen.getAllByTestId('candidate-row')[1].dataset.picked).toBe('1'));
    expect(page.library[0].pinned_match).toBeUndefined();
    // The picked candidate is no longer the top match's rival: the badge moved off the first row.
    expect(screen.queryByTestId('candidate-badge-top')).toBeNull();
  });

  it.each([
    ['movie', 'movie', 'movie'],
    ['anime', { custom: { kind_id: 'anime' } }, 'anime'],
  ])('looks up by id on the %s tab and pins the result', async (tab, target, active) => {
    fakeCore(
      baseCore({
        list_media_folders: { [tab]: '/m' },
        scan_folder: [row('alien', { status: 'error', error: 'earlier' })],
        lookup_provider_by_id: found('Alien (pinned)'),
      }),
    );
    start();
    if (tab !== 'movie') act(() => page.selectTab(tab));
    const input = (await screen.findByTestId('identify-input')) as HTMLInputElement;
    expect(input.placeholder).toBe('TMDB ID (e.g. 27205)');
    fireEvent.click(screen.getByTestId('identify-kind-imdb'));
    expect(input.placeholder).toBe('IMDb ID (e.g. tt1234567)');
    expect(screen.getByTestId('identify-lookup').hasAttribute('disabled')).toBe(true);
    fireEvent.change(input, { target: { value: '  tt0078748 ' } });
    fireEvent.click(screen.getByTestId('identify-lookup'));
    await waitFor(() => expect(screen.getByTestId('pin-via').textContent).toBe('Pinned via IMDB:tt0078748 · TMDB'));
    expect(calls('lookup_provider_by_id')).toEqual([
      {
        providerId: 'tmdb',
        request: { id_kind: 'imdb', id: 'tt0078748', target_kind: target, detected_query: movieQuery('alien'), active_tab_kind_id: active },
      },
    ]);
    expect(page.library[0]).toMatchObject({ status: 'matched', candidates: [], error: undefined });
    expect(screen.queryAllByTestId('candidate-row')).toHaveLength(0);
    expect(toast()).toBe('Pinned: Alien (pinned)');
    expect(screen.getByTestId('detail-title').textContent).toBe('Alien (pinned)');
  });

  it('clears the typed id when another item is selected, so the lookup asks for the id typed for it', async () => {
    fakeCore(
      baseCore({
        scan_folder: [row('alien'), row('brazil')],
        search_provider: [],
        lookup_provider_by_id: found('Brazil (pinned)'),
      }),
    );
    start();
    await waitFor(() => expect(page.library).toHaveLength(2));
    act(() => page.setSelectedId('movie:alien'));
    const input = (await screen.findByTestId('identify-input')) as HTMLInputElement;
    fireEvent.change(input, { target: { value: '348' } });
    act(() => page.setSelectedId('movie:brazil'));
    await waitFor(() => expect(screen.getByTestId('candidates-pane').textContent).toContain('brazil.mkv'));
    const next = screen.getByTestId('identify-input') as HTMLInputElement;
    expect(next.value).toBe('');
    expect(screen.getByTestId('identify-lookup').hasAttribute('disabled')).toBe(true);
    fireEvent.keyDown(next, { key: 'Enter' });
    fireEvent.change(next, { target: { value: '68' } });
    fireEvent.click(screen.getByTestId('identify-lookup'));
    await waitFor(() => expect(calls('lookup_provider_by_id')).toHaveLength(1));
    expect(calls('lookup_provider_by_id')[0]).toMatchObject({ request: { id_kind: 'tmdb', id: '68', detected_query: movieQuery('brazil') } });
    await waitFor(() => expect(page.library.find((i) => i.id === 'movie:brazil')?.pinned_match?.id).toBe('68'));
    expect(page.library.find((i) => i.id === 'movie:alien')?.pinned_match).toBeUndefined();
  });

  it('shows a lookup failure as toast and leaves the item; unpin searches again', async () => {
    fakeCore(
      baseCore({
        scan_folder: [row('alien', { status: 'error', error: 'earlier' })],
        lookup_provider_by_id: fail({ kind: 'NotFound', message: 'TMDB 404' }),
        search_provider: [found('Alien')],
      }),
    );
    start();
    const input = await screen.findByTestId('identify-input');
    fireEvent.change(input, { target: { value: '404' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(toast()).toBe(en.providerError.notFound));
    expect(page.library[0]).toMatchObject({ status: 'error', error: 'earlier' });
    act(() =>
      page.setLibrary((list) =>
        list.map((i) => ({
          ...i,
          status: 'matched',
          pinned_match: { id_kind: 'tmdb', id: '1', candidate: found('P'), resolved_via_provider_id: 'tmdb', pinned_at: 'now' },
        })),
      ),
    );
    fireEvent.click(await screen.findByTestId('pin-unpin'));
    await waitFor(() => expect(titles()).toEqual(['Alien']));
    expect(page.library[0].pinned_match).toBeUndefined();
  });
});
