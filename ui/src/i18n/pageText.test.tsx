import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Every export of the bridge becomes a mock; the fake core answers invoke.
vi.mock('../bridge');

import * as bridge from '../bridge';
import { BLENDER_FILMS, CC_BY_3, IJG, STACK_CREDITS, STACK_LEAD } from '../about/aboutModel';
import { App } from '../App';
import type { Candidate, InstalledPluginInfo, QueueItem, UndoRecord } from '../client';
import { profile } from '../queue/fixtures';
import { fakeCore } from '../testing/fakeCore';
import type { Reply } from '../testing/fakeCore';
import { LANGUAGES } from './index';
import { zhHans } from './zhHans';

// A walk through the whole page in Simplified Chinese: at every view a user
// reaches, any run of Latin letters left once the fake core's own data and
// a few names that read the same in every language are taken out is English
// the page wrote itself, outside its language tables.

/** Every text the fake core hands the page; the page shows these as they are. */
const CORE_DATA = new Set<string>();
const data = <T extends string>(text: T): T => {
  CORE_DATA.add(text);
  return text;
};
/**
 * A path, each of its segments and each file name without its extension:
 * group headers, file cells and rows without a detected label show them.
 */
const path = (full: string): string => {
  data(full);
  for (const segment of full.split('/').filter(Boolean)) data(data(segment).replace(/\.[a-z0-9]+$/i, ''));
  return full;
};

// Names that read the same in every language: services, media servers, the
// program, the computer the privacy notes name and the JAV kind; formats, protocols and the file sizes' unit; the
// HTTP header the plugin notes name and the plugin interface's own function;
// and the names the About credits quote (films, components, licences).
const SAME_IN_EVERY_LANGUAGE = [
  'TMDB', 'OMDb', 'TVmaze', 'TVMaze', 'IMDb', 'IMDB', 'TVDB', 'Plex', 'Jellyfin', 'Kodi', 'Emby', 'Blender',
  'Quillery', 'quillery', 'Mac', 'JAV', 'NFO', 'API', 'ID', 'HTTP', 'HTTPS', 'JSON', 'SMB', 'NAS', 'GB',
  'Cookie', 'host.http_fetch',
  ...BLENDER_FILMS, CC_BY_3, IJG, ...STACK_LEAD, ...STACK_CREDITS,
  // The language choices, each named in its own script.
  ...LANGUAGES.map((language) => language.label),
];
// Addresses, host and file names, and the output templates' placeholders.
const ADDRESSES = [
  /[a-z][a-z0-9+]*:\/\/[^\s·]+/, // URLs
  /[\w.-]+@[\w.-]+/, // e-mail addresses
  /[\w./-]*\.(?:nfo|jpg|png|mkv|zip|json|md|org|com|net|app)\b/, // file and host names
  /\{[a-z_]+(?::\d+)?\}/, // template placeholders
];

const MOVIES = path('/media/Movies');
const SHOWS = path('/media/Shows');

const TMDB = { id: 'tmdb', display_name: 'TMDB', supported_kinds: ['movie', 'tv_episode'], supported_external_ids: ['tmdb', 'imdb'] };
const OMDB = { id: 'omdb', display_name: 'OMDb', supported_kinds: ['movie'], supported_external_ids: ['imdb'] };
// The TV kind's default provider: Match all names it by its id.
const TVMAZE = { id: data('tvmaze'), display_name: 'TVmaze', supported_kinds: ['tv_episode'], supported_external_ids: [] };
const ANIDB = { id: 'anidb', display_name: data('AniDB'), supported_kinds: ['anime'], supported_external_ids: [] };

const PLUGIN: InstalledPluginInfo = {
  plugin_id: data('anime-pack'),
  display_name: data('Anime Pack'),
  version: '2.1.0',
  settings_schema: {
    kind_settings: {
      anime: [
        {
          id: 'titles',
          type: 'select',
          label: data('Title language'),
          description: data('Which title the NFO carries'),
          default: 'romaji',
          options: [{ value: 'romaji', label: data('Romaji') }, { value: 'kanji', label: data('Kanji') }],
        },
      ],
    },
  },
  providers: [{ id: 'anidb', display_name: 'AniDB', supported_kinds: ['anime'], reachability_hosts: [data('api.anidb.net')] }],
  media_kinds: [{ id: 'anime', display_name: data('Anime'), default_provider_id: 'anidb', filename_template: { folder_template: data('{title}'), basename_template: data('{title} - {episode}') } }],
};

const KINDS = [
  // The built-in kinds' names are the table's, whatever the core calls them.
  { id: 'movie', display_name: 'Movie', default_provider_id: 'tmdb', default_grouping_strategy: 'folder' },
  { id: 'tv_episode', display_name: 'TV', default_provider_id: 'tvmaze', default_grouping_strategy: 'show-then-season' },
  { id: data('anime'), display_name: 'Anime', default_provider_id: 'anidb', default_grouping_strategy: 'flat' },
];

const movie = (id: string, title: string, year: number, extra: Partial<Candidate> = {}): Candidate => ({
  id: data(`tmdb:${id}`),
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  external_id: id,
  title: data(title),
  premiered: `${year}-05-25`,
  runtime: '117',
  director: data('Ridley Scott'),
  studio: data('Brandywine Productions'),
  maker: '',
  label: '',
  actors: [data('Sigourney Weaver'), data('Tom Skerritt')],
  tags: [data('Science Fiction')],
  sample_urls: [],
  cover_url: '',
  confidence: 0.92,
  poster_hue: 210,
  media_kind: 'movie',
  plot: data('The crew of a commercial spacecraft meets a deadly life form.'),
  mpaa_rating: data('PG-13'),
  year,
  tmdb_id: Number(id),
  imdb_id: data(`tt0${id}`),
  ...extra,
});

const episode = (n: number, title: string): Candidate => ({
  ...movie(`1${n}`, 'The Expanse', 2015),
  id: data(`tvmaze:expanse:1x${n}`),
  provider_id: 'tvmaze',
  provider_name: 'TVmaze',
  media_kind: 'tv_episode',
  director: data('Terry McDonough'),
  studio: data('Alcon Entertainment'),
  plot: data('A detective looks for a missing woman.'),
  show_title: data('The Expanse'),
  episode_title: data(title),
  season: 1,
  episode: n,
  episodes: [{ number: 1, title: 'Dulcinea' }, { number: 2, title: 'The Big Empty' }, { number: 3, title: 'Remember the Cant' }],
});

const row = (id: string, src: string, status: QueueItem['status'], extra: Partial<QueueItem> = {}): QueueItem => ({
  id,
  src_paths: [path(src)],
  filename: src.slice(src.lastIndexOf('/') + 1),
  bytes: '1.4 GB',
  duration: '1:57:00',
  added_ago: '3h ago',
  status,
  picked_id: null,
  candidates: [],
  ...extra,
});

const HEAT = [movie('949', 'Heat', 1995, { director: data('Michael Mann') }), movie('950', 'Heat Wave', 1997, { confidence: 0.4 })];
const ARRIVAL = movie('329865', 'Arrival', 2016, { director: data('Denis Villeneuve') });
// A fresh lookup of the tagged movie, with a plot that differs from the applied one.
const ARRIVAL_NOW = { ...ARRIVAL, plot: data('A linguist is asked to talk with visitors from space.') };
const EXPANSE = [episode(1, 'Dulcinea'), episode(2, 'The Big Empty'), episode(3, 'Remember the Cant')];

const FOLDERS: Record<string, QueueItem[]> = {
  [MOVIES]: [
    row('alien', `${MOVIES}/Alien.1979.mkv`, 'untagged', {
      detected_query: { kind: 'movie', title: data('Alien'), year: 1979 },
      detected_label: data('Alien (1979)'),
    }),
    row('heat', `${MOVIES}/Heat.1995.1080p.mkv`, 'matched', {
      detected_query: { kind: 'movie', title: 'Heat', year: 1995 },
      detected_label: data('Heat (1995)'),
      candidates: HEAT,
    }),
    row('arrival', `${MOVIES}/Arrival (2016)/Arrival (2016).mkv`, 'tagged', {
      detected_query: { kind: 'movie', title: 'Arrival', year: 2016 },
      detected_label: data('Arrival (2016)'),
      candidates: [ARRIVAL],
      picked_id: ARRIVAL.id,
      applied_metadata: ARRIVAL,
    }),
    row('broken', `${MOVIES}/broken.mkv`, 'error', { error: data('Could not read the file header') }),
  ],
  [SHOWS]: [
    row('e1', `${SHOWS}/The.Expanse.S01E01.mkv`, 'matched', {
      detected_query: { kind: 'tv', show: data('The Expanse'), season: 1, episode: 1 },
      detected_label: data('The Expanse S01E01'),
      candidates: [EXPANSE[0]],
    }),
    row('e2', `${SHOWS}/The.Expanse.S01E02.mkv`, 'untagged', {
      detected_query: { kind: 'tv', show: 'The Expanse', season: 1, episode: 2 },
      detected_label: data('The Expanse S01E02'),
    }),
    row('e3', `${SHOWS}/The Expanse/Season 01/The Expanse - S01E03.mkv`, 'tagged', {
      detected_query: { kind: 'tv', show: 'The Expanse', season: 1, episode: 3 },
      detected_label: data('The Expanse S01E03'),
      candidates: [EXPANSE[2]],
      picked_id: EXPANSE[2].id,
      applied_metadata: EXPANSE[2],
    }),
  ],
};

const record = (id: string, title: string, from: string, to: string, batch: string | null, kind: string): UndoRecord => ({
  id,
  applied_at: '2026-03-04T15:06:07Z',
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  candidate_title: data(title),
  base_name: data(`${title} (2016)`),
  video_renames: [[path(from), path(to)]],
  sidecars: [path(`${to.slice(0, to.lastIndexOf('/'))}/poster.jpg`)],
  batch_id: batch,
  scanned_kind_id: kind,
});
const RECORDS = [
  record('r1', 'Arrival', `${MOVIES}/Arrival.2016.mkv`, `${MOVIES}/Arrival (2016)/Arrival (2016).mkv`, null, 'movie'),
  record('r2', 'Dulcinea', `${SHOWS}/e1.mkv`, `${SHOWS}/The Expanse/Season 01/The Expanse - S01E01.mkv`, 'b1', 'tv_episode'),
  record('r3', 'Remember the Cant', `${SHOWS}/e3.mkv`, `${SHOWS}/The Expanse/Season 01/The Expanse - S01E03.mkv`, 'b1', 'tv_episode'),
];

const PROFILES = [
  profile('plex-first', { display_name: 'Plex-first' }),
  profile('jellyfin-first', { display_name: 'Jellyfin-first' }),
  profile('custom', { display_name: 'Custom' }),
];
// The profiles' path templates are the core's.
for (const p of PROFILES) {
  for (const text of [p.naming.movie_video, p.naming.tv_episode_video, ...Object.values(p.sidecars).flatMap((v) => (typeof v === 'string' ? [v] : Object.values(v ?? {})))]) {
    if (text) data(text);
  }
}

const applyPlan = (srcPaths: string[]) => ({
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  base_name: data('Heat (1995)'),
  video_renames: [[srcPaths[0], path(`${MOVIES}/Heat (1995)/Heat (1995).mkv`)]],
  sidecars: [
    { kind: 'movie_nfo', path: path(`${MOVIES}/Heat (1995)/Heat (1995).nfo`), write_policy: 'create_new' },
    { kind: 'poster', path: path(`${MOVIES}/Heat (1995)/poster.jpg`), write_policy: 'skip_if_exists' },
  ],
  dirs_to_create: [path(`${MOVIES}/Heat (1995)`)],
  has_cover: true,
  cover_url: '',
  cross_volume: false,
  conflicts: [],
});

const CORE: Record<string, Reply> = {
  get_ui_language: 'zh-Hans',
  get_skip_apply_confirm: false,
  list_installed_plugins: [PLUGIN],
  get_plugin_default_provider: 'anidb',
  get_plugin_kind_setting: 'romaji',
  get_plugin_kind_filename_template: PLUGIN.media_kinds[0].filename_template,
  list_providers: [TMDB, OMDB, TVMAZE, ANIDB],
  list_media_kinds: KINDS,
  get_media_kind_default_provider: null,
  list_tab_ui_state: {},
  list_output_profiles: PROFILES,
  get_app_default_profile_id: 'plex-first',
  set_app_default_profile_id: ({ profileId }: Record<string, unknown>) => profileId,
  get_custom_output_profile: PROFILES[2],
  list_fast_undo_paths: [path('/media')],
  list_media_folders: { movie: MOVIES, tv_episode: SHOWS },
  scan_folder: ({ path: folder }: Record<string, unknown>) => FOLDERS[folder as string] ?? [],
  check_sidecar_presence: { present: {} },
  suggest_provider: TMDB,
  search_provider: ({ query }: Record<string, unknown>) => {
    const q = query as { kind: string; title?: string; episode?: number };
    if (q.kind === 'tv') return [EXPANSE[(q.episode ?? 1) - 1]];
    // Nothing found for the untagged movie: its pane shows the empty search.
    return q.title === 'Arrival' ? [ARRIVAL_NOW] : q.title === 'Heat' ? HEAT : [];
  },
  enrich_candidate: ({ candidate }: Record<string, unknown>) => candidate,
  preview_apply: ({ srcPaths }: Record<string, unknown>) => applyPlan(srcPaths as string[]),
  diff_apply: [{ dir: MOVIES, entries: [{ name: 'Heat.1995.1080p.mkv', status: 'removed' }, { name: 'Heat (1995)', status: 'added' }], truncated: false, total_before: 4 }],
  preview_replace_sidecars: {
    gate: { kind: 'allowed' },
    gate_reason: null,
    eligible_targets: [path(`${MOVIES}/Arrival (2016)/Arrival (2016).nfo`)],
    effective_targets: [`${MOVIES}/Arrival (2016)/Arrival (2016).nfo`],
    targets: [`${MOVIES}/Arrival (2016)/Arrival (2016).nfo`],
    stale_removal_candidates: [],
    unowned_target_conflicts: [],
    ownership_unavailable: false,
    provider_id: 'tmdb',
    provider_name: 'TMDB',
  },
  list_undo_records: RECORDS,
  list_undo_history: {
    records: RECORDS,
    health: { unreadable_entries: 0, unreadable_records: 0, corrupt_records: 0, interrupted_operations: 0, interrupted_problems: [] },
    stats: { journal_entry_count: 3, max_records: 5000 },
    recovery_statuses: RECORDS.map((r) => ({ id: r.id, state: 'ready', missing_known_locations: 0, occupied_original_paths: 0, already_restored_paths: 0 })),
  },
  last_batch_id: 'b1',
  tmdb_api_key_status: 'settings',
  omdb_api_key_status: 'none',
  get_tmdb_api_base: 'api.themoviedb.org',
  get_network_proxy: { mode: 'custom', url: data('http://proxy.lan:3128'), plugin_restart_error: null },
  provider_reachability_report: [
    { id: 'tmdb', label: data('TMDB API'), url: data('https://api.themoviedb.org/3'), source: 'builtin', reachable: true, status: 200, error: null },
    { id: 'omdb', label: data('OMDb API'), url: data('https://www.omdbapi.com/'), source: 'builtin', reachable: false, status: null, error: data('connection timed out') },
  ],
  // A package URL prepares a reinstall to review: every text of it is the package's.
  prepare_plugin_install_from_url: {
    token: 'staged-1',
    plugin_id: 'anime-pack',
    version: '2.2.0',
    display_name: 'Anime Pack',
    description: data('Episode titles and artwork from AniDB.'),
    provider_ids: [data('anidb')],
    allowed_hosts: ['api.anidb.net'],
    allow_http_hosts: [data('img.anidb.lan')],
    static_header_names: [data('X-Client')],
    binary_path: path('/plugins/anime-pack/bin/anime-pack'),
    already_installed: true,
  },
  cancel_plugin_install: null,
  undo_apply: ({ id }: Record<string, unknown>) => ({
    id,
    fully_undone: true,
    restored_videos: [RECORDS[0].video_renames[0][0]],
    restore_failures: [],
    deleted_sidecars: RECORDS[0].sidecars,
    sidecar_failures: [],
    removed_dirs: [],
    kept_non_empty_dirs: [],
  }),
  preview_tv_shared_sidecars: { targets: [path(`${SHOWS}/The Expanse/tvshow.nfo`)], profile_name: 'Plex-first' },
  apply_tv_shared_sidecars: { overwritten: [`${SHOWS}/The Expanse/tvshow.nfo`] },
  check_for_updates: {
    status: 'update_available',
    current_version: '1.0.4',
    latest_version: '1.1.0',
    published_at: '2026-03-01T10:00:00Z',
    release_notes: [data('Faster scans of large folders')],
    download_url: data('https://quillery.app/download'),
    error: null,
  },
};

/** The texts of the page's DOM: text nodes and the attributes a user reads or hears. */
function pageTexts(): { text: string; where: string }[] {
  const found: { text: string; where: string }[] = [];
  const where = (node: Node): string => {
    const ids: string[] = [];
    for (let el = node instanceof Element ? node : node.parentElement; el; el = el.parentElement) {
      const id = el.getAttribute('data-testid');
      if (id) ids.unshift(id);
    }
    return ids.slice(-2).join(' > ') || (node.parentElement?.tagName.toLowerCase() ?? '');
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (node.textContent?.trim()) found.push({ text: node.textContent, where: where(node) });
      continue;
    }
    for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
      const value = (node as Element).getAttribute(name);
      if (value?.trim()) found.push({ text: value, where: `${where(node)} [${name}]` });
    }
  }
  return found;
}

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Longest first, so a title inside a longer text goes with it; never out of
// the middle of a word (the rating "R" stays in "React").
const STRIP = new RegExp(
  [
    ...[...CORE_DATA, ...SAME_IN_EVERY_LANGUAGE].sort((a, b) => b.length - a.length).map((text) => `(?<![A-Za-z])${escape(text)}(?![A-Za-z])`),
    ...ADDRESSES.map((pattern) => pattern.source),
  ].join('|'),
  'g',
);

/**
 * Adds every run of Latin letters the page wrote itself in the view now
 * drawn to `leaks`: the text it was seen in and where, with the views it
 * was seen at (a text seen again in a later view is listed once).
 */
function collectEnglish(view: string, leaks: Map<string, string[]>): void {
  for (const { text, where } of pageTexts()) {
    const runs = text.replace(STRIP, ' ').match(/[A-Za-z]{2,}/g);
    if (!runs) continue;
    const key = `${runs.join(' ')} — ${JSON.stringify(text)} at ${where}`;
    const views = leaks.get(key) ?? [];
    if (!views.includes(view)) views.push(view);
    leaks.set(key, views);
  }
}

const core = vi.mocked(bridge);
const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
});
const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-testid="queue-row"][data-item-id$=":${id}"]`)!;

beforeEach(() => {
  vi.clearAllMocks();
  core.listen.mockResolvedValue(() => {});
});
afterEach(cleanup);

describe('the page in Simplified Chinese', () => {
  it('writes no English of its own in any view a user reaches', async () => {
    const replies = { ...CORE };
    fakeCore(core.invoke, replies);
    // Events reach the handler the page registered; native confirmations answer OK.
    const handlers = new Map<string, bridge.EventHandler>();
    core.listen.mockImplementation(async (event, handler) => {
      handlers.set(event, handler as bridge.EventHandler);
      return () => {};
    });
    core.dialogMessage.mockImplementation(async (_message, options) => {
      const buttons = options?.buttons;
      return typeof buttons === 'object' && 'okCancel' in buttons ? buttons.okCancel[0] : 'Ok';
    });
    render(<App />);
    const leaks = new Map<string, string[]>();
    const look = async (view: string) => {
      await settle();
      collectEnglish(view, leaks);
    };
    /** Clicks `opener` and looks at the page once `shown` is there. */
    const open = async (view: string, opener: string, shown: string) => {
      fireEvent.click(screen.getByTestId(opener));
      await screen.findByTestId(shown);
      await look(view);
    };
    /** Opens a dialog with `opener`, looks at it once `shown` is there, and closes it with `closer`. */
    const visit = async (view: string, opener: string, shown: string, closer: string) => {
      await open(view, opener, shown);
      fireEvent.click(screen.getByTestId(closer));
      await waitFor(() => expect(screen.queryByTestId(shown)).toBeNull());
    };
    /**
     * Starts a run with `opener` while the core holds its replies to `command`
     * (`onCall` runs at each held call), looks at the `shown` view the run
     * draws, then lets the core answer and looks at what the run leaves.
     */
    const during = async (view: string, command: string, opener: string, shown: string, onCall = () => {}) => {
      const reply = replies[command];
      let release!: () => void;
      const held = new Promise<void>((resolve) => (release = resolve));
      replies[command] = async (args: Record<string, unknown>) => {
        onCall();
        await held;
        return typeof reply === 'function' ? reply(args) : reply;
      };
      await waitFor(() => expect(screen.getByTestId<HTMLButtonElement>(opener).disabled).toBe(false));
      fireEvent.click(screen.getByTestId(opener));
      await screen.findByTestId(shown);
      await look(view);
      release();
      replies[command] = reply;
      await waitFor(() => expect(screen.queryByTestId(shown)).toBeNull());
      await look(`${view}, done`);
    };

    // The movie tab: the queue, and the candidates of a matched row.
    await waitFor(() => expect(rowOf('heat')).toBeTruthy());
    await look('movie queue');
    fireEvent.click(rowOf('alien'));
    await look('untagged movie');
    fireEvent.click(rowOf('broken'));
    await look('movie with a scan error');
    fireEvent.click(rowOf('heat'));
    await waitFor(() => expect(screen.getAllByTestId('candidate-row').length).toBeGreaterThan(0));
    await look('matched movie');

    // The apply confirmation.
    await visit('apply confirmation', 'detail-apply', 'apply-confirm', 'apply-confirm-cancel');

    // The hand edit.
    await visit('manual edit', 'candidates-edit-manually', 'manual-edit-save', 'manual-edit-cancel');

    // A tagged row, its comparison with a fresh lookup and the replace confirmation.
    fireEvent.click(rowOf('arrival'));
    await waitFor(() => expect(screen.getByTestId('detail-compare')).toBeTruthy());
    await look('tagged movie');
    await open('compare, before a search', 'detail-compare', 'compare-dialog');
    await open('compare', 'compare-search', 'compare-rows');
    await open('replace confirmation', 'compare-replace', 'replace-confirm-ok');
    // Staging the Replace closed the compare dialog; cancelling closes the confirmation.
    fireEvent.click(screen.getByTestId('replace-confirm-cancel'));
    await waitFor(() => expect(screen.queryByTestId('replace-confirm-ok')).toBeNull());

    // The tab's profile picker and the batch apply of the matched rows.
    await visit('tab profile picker', 'queue-tab-profile-button', 'profile-picker', 'queue-tab-profile-button');
    await visit('batch apply', 'queue-apply-matched-button', 'batch-apply-ok', 'batch-apply-cancel');

    // The TV tab.
    fireEvent.click(screen.getByTestId('media-kind-tab-tv_episode'));
    await waitFor(() => expect(rowOf('e1')).toBeTruthy());
    // Match all (of the one episode without candidates) while its search is held.
    await during('match all progress', 'search_provider', 'queue-match-all-button', 'match-all-dialog');
    fireEvent.click(rowOf('e1'));
    await look('matched episode');
    fireEvent.click(rowOf('e3'));
    await look('tagged episode');
    // The refresh of the group's show and season files; its confirmation is
    // the shell's own message dialog, and the page reports the result.
    const refresh = screen.getAllByTestId('queue-group-refresh').find((button) => !(button as HTMLButtonElement).disabled)!;
    fireEvent.click(refresh);
    await waitFor(() => expect(core.invoke).toHaveBeenCalledWith('apply_tv_shared_sidecars', expect.anything()));
    await screen.findByTestId('toast');
    await look('TV shared sidecars refreshed');
    // The undo of the last apply while its copy back across volumes reports progress.
    await during('undo progress', 'undo_apply', 'queue-undo-last-button', 'undo-progress-dialog', () =>
      act(() => handlers.get('undo-progress')!({ event: 'undo-progress', payload: { copied: 3 * 2 ** 30, total: 8 * 2 ** 30 } })),
    );

    // A plugin's tab without a folder yet.
    await open('plugin tab without a folder', 'media-kind-tab-anime', 'queue-empty');

    // The undo history.
    await open('undo history', 'undo-history-button', 'undo-history-dialog');
    fireEvent.keyDown(screen.getByTestId('undo-history-dialog'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByTestId('undo-history-dialog')).toBeNull());

    // Settings, tab by tab, with the checks that answer in the dialog.
    fireEvent.click(screen.getByTestId('settings-button'));
    await screen.findByTestId('settings-dialog');
    for (const tab of ['general', 'output', 'metadataProviders', 'plugins', 'updates']) {
      fireEvent.click(screen.getByTestId(`settings-tab-${tab}`));
      await look(`settings ${tab}`);
    }
    // The review of a package to install, from its URL.
    fireEvent.click(screen.getByTestId('settings-tab-plugins'));
    fireEvent.change(screen.getByTestId('plugin-install-source'), { target: { value: 'https://plugins.example.org/anime-pack.zip' } });
    await visit('plugin install review', 'plugin-install-button', 'plugin-install-dialog', 'plugin-install-cancel');
    // The Custom profile as the default opens its editor.
    fireEvent.click(screen.getByTestId('settings-tab-output'));
    fireEvent.click(within(screen.getByTestId('settings-output')).getByRole('radio', { name: zhHans.queue.profileNames.custom }));
    await screen.findByTestId('custom-editor');
    await look('settings output, Custom profile');
    fireEvent.click(screen.getByTestId('settings-tab-updates'));
    await open('settings updates, checked', 'update-check', 'update-available');
    fireEvent.click(screen.getByTestId('settings-tab-metadataProviders'));
    fireEvent.click(screen.getByTestId('reachability-check'));
    await waitFor(() => expect(screen.getAllByTestId('reachability-result').length).toBe(2));
    await look('settings providers, reachability checked');
    fireEvent.click(screen.getByTestId('settings-close'));
    await waitFor(() => expect(screen.queryByTestId('settings-dialog')).toBeNull());

    // About, its tabs and the feedback form.
    fireEvent.click(screen.getByTestId('about-button'));
    const info = await screen.findByTestId('info-dialog');
    for (const tab of ['about', 'privacy', 'feedback']) {
      fireEvent.click(within(info).getByTestId(`info-tab-${tab}`));
      await look(`about ${tab}`);
    }
    await open('feedback form', 'support-problem', 'feedback-dialog');

    expect([...leaks].map(([leak, views]) => `${leak} (${views.join('; ')})`)).toEqual([]);
  });
});
