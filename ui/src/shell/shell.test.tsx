import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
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
import { PageRoot, usePage } from './PageRoot';
import { defaultProviderForKind, loadPluginDefaultProviders } from './appBootstrap';
import { beginStartupLanguageRead } from './startupLanguage';
import { createOperationLock, LockSources, NO_FLAGS } from './operationLock';
import type { LockFlags } from './operationLock';
import type { MediaKindInfo } from '../client';
import { TOAST_MS, useToast } from './toast';
import { MediaKindTabs } from './MediaKindTabs';
import { en } from '../i18n';

const core = vi.mocked(bridge);

const MOVIE = { id: 'movie', display_name: 'Movie', default_provider_id: 'tmdb', default_grouping_strategy: 'folder' };
const TV = { id: 'tv_episode', display_name: 'TV Episode', default_provider_id: 'tvmaze', default_grouping_strategy: 'show-then-season' };
const ANIME = { id: 'anime', display_name: 'Anime', default_provider_id: null, default_grouping_strategy: 'flat' };

type Reply = unknown | ((args: Record<string, unknown> | undefined) => unknown);

/** A fake core: every command answers from the table, or rejects as an unknown command. */
function fakeCore(replies: Record<string, Reply>) {
  core.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (!(command in replies)) throw `Command ${command} not found`;
    const reply = replies[command];
    const value = typeof reply === 'function' ? (reply as (a: unknown) => unknown)(args) : reply;
    if (value instanceof Failure) throw value.value;
    return value;
  });
}

class Failure {
  constructor(readonly value: unknown) {}
}
const fail = (value: unknown) => new Failure(value);

const healthyCore: Record<string, Reply> = {
  get_skip_apply_confirm: false,
  get_ui_language: 'en',
  list_installed_plugins: [],
  list_providers: [{ id: 'tmdb', display_name: 'TMDB', supported_kinds: ['movie', 'tv_episode'], supported_external_ids: ['tmdb'] }],
  list_media_kinds: [MOVIE, TV],
  list_tab_ui_state: {},
  list_output_profiles: [],
  get_app_default_profile_id: 'plex-first',
  list_fast_undo_paths: [],
  list_media_folders: {},
};

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).length;

beforeEach(() => {
  vi.clearAllMocks();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('draws one tab per media kind and the three top-bar buttons', async () => {
    fakeCore(healthyCore);
    render(<PageRoot />);
    expect(await screen.findByTestId('media-kind-tab-tv_episode')).toHaveProperty('textContent', 'TV');
    expect(screen.getByTestId('media-kind-tab-movie').getAttribute('aria-selected')).toBe('true');
    expect(screen.getByTestId('undo-history-button').getAttribute('title')).toBe('Undo History');
    expect(screen.getByTestId('settings-button').getAttribute('title')).toBe('Settings');
    expect(screen.getByTestId('about-button').getAttribute('title')).toBe('About');
    expect(screen.queryByTestId('toast')).toBeNull();
    for (const command of Object.keys(healthyCore)) expect(calls(command), command).toBe(1);
  });

  it.each([
    ['zh-Hant', '設定', '電影'],
    ['zh-Hans', '设置', '电影'],
    ['fr', 'Settings', 'Movie'],
    [fail('app data dir unavailable: none'), 'Settings', 'Movie'],
  ])('a stored language %j shows %s', async (language, settings, movie) => {
    fakeCore({ ...healthyCore, get_ui_language: language });
    render(<PageRoot />);
    await waitFor(() => expect(screen.getByTestId('settings-button').getAttribute('title')).toBe(settings));
    await waitFor(() => expect(screen.getByTestId('media-kind-tab-movie').textContent).toBe(movie));
    expect(screen.queryByTestId('toast')).toBeNull();
  });

  it.each([
    ['list_providers', 'Failed to load providers: boom'],
    ['list_media_kinds', 'Failed to load media kinds: boom'],
    ['list_tab_ui_state', 'Failed to load queue view settings: boom'],
    ['list_output_profiles', 'Failed to load output profiles: boom'],
    ['get_app_default_profile_id', 'Failed to load output profiles: boom'],
    ['list_fast_undo_paths', 'Could not load fast-undo settings: boom. Falling back to safe undo.'],
  ])('a failing %s shows its message and the page keeps working', async (command, message) => {
    fakeCore({ ...healthyCore, [command]: fail('boom') });
    render(<PageRoot />);
    expect((await screen.findByTestId('toast')).textContent).toBe(message);
    expect(screen.getByTestId('settings-button')).toBeTruthy();
  });

  it('words start-up failures in the stored language', async () => {
    fakeCore({ ...healthyCore, get_ui_language: 'zh-Hans', list_providers: () => new Promise((_r, reject) => setTimeout(() => reject('boom'), 20)) });
    render(<PageRoot />);
    expect((await screen.findByTestId('toast')).textContent).toBe('加载提供方失败：boom');
  });

  it('keeps providersLoaded, the profile pair and the rest consistent after failures', async () => {
    fakeCore({ ...healthyCore, list_providers: fail('nope'), get_app_default_profile_id: fail('nope') });
    let seen: ReturnType<typeof usePage> | null = null;
    function Probe() {
      seen = usePage();
      return null;
    }
    render(<PageRoot renderMain={() => <Probe />} />);
    await waitFor(() => expect(seen?.providersLoaded).toBe(true));
    await waitFor(() => expect(seen?.mediaKinds).toHaveLength(2));
    expect(seen!.providers).toEqual([]);
    expect(seen!.outputProfiles).toEqual([]);
    expect(seen!.appDefaultProfileId).toBeNull();
  });

  it('survives a core that knows none of the commands', async () => {
    fakeCore({});
    render(<PageRoot />);
    expect(await screen.findByTestId('toast')).toBeTruthy();
    expect(screen.getByTestId('media-kind-tabs')).toBeTruthy();
    expect(screen.getByTestId('about-button')).toBeTruthy();
  });

  it('switches to the first kind when the list has no movie; stays on movie for an empty list', async () => {
    fakeCore({ ...healthyCore, list_media_kinds: [ANIME, TV] });
    render(<PageRoot />);
    await waitFor(() => expect(screen.getByTestId('media-kind-tab-anime').getAttribute('aria-selected')).toBe('true'));
    expect(screen.getByTestId('media-kind-tab-anime').textContent).toBe('Anime');
    cleanup();
    core.invoke.mockClear();

    fakeCore({ ...healthyCore, list_media_kinds: [] });
    let tabKind = '';
    function Probe() {
      tabKind = usePage().tab.mediaKindId;
      return null;
    }
    render(<PageRoot renderMain={() => <Probe />} />);
    await waitFor(() => expect(calls('list_media_kinds')).toBe(1));
    await act(async () => {});
    expect(tabKind).toBe('movie');
  });

  it('changes tabs from the tab bar', async () => {
    fakeCore(healthyCore);
    render(<PageRoot />);
    fireEvent.click(await screen.findByTestId('media-kind-tab-tv_episode'));
    expect(screen.getByTestId('media-kind-tab-tv_episode').getAttribute('aria-selected')).toBe('true');
  });

  it('closing Settings re-reads what Settings may change, but not the providers', async () => {
    fakeCore(healthyCore);
    let page: ReturnType<typeof usePage> | null = null;
    function Probe() {
      page = usePage();
      return null;
    }
    render(<PageRoot renderMain={() => <Probe />} />);
    await waitFor(() => expect(calls('list_fast_undo_paths')).toBe(1));
    await waitFor(() => expect(page!.providersLoaded).toBe(true));
    core.invoke.mockClear();
    fakeCore({ ...healthyCore, get_skip_apply_confirm: true, get_app_default_profile_id: 'kodi-first' });
    act(() => page!.openSettings());
    expect(page!.showSettings).toBe(true);
    act(() => page!.closeSettings());
    await waitFor(() => expect(page!.appDefaultProfileId).toBe('kodi-first'));
    await waitFor(() => expect(page!.skipApplyConfirm).toBe(true));
    expect(page!.showSettings).toBe(false);
    expect(calls('list_providers')).toBe(0);
    expect(calls('list_media_kinds')).toBe(1);
    expect(calls('list_installed_plugins')).toBe(1);
  });

  it('a failed refresh after Settings keeps the values read before', async () => {
    fakeCore({ ...healthyCore, get_skip_apply_confirm: true });
    let page: ReturnType<typeof usePage> | null = null;
    function Probe() {
      page = usePage();
      return null;
    }
    render(<PageRoot renderMain={() => <Probe />} />);
    await waitFor(() => expect(page!.skipApplyConfirm).toBe(true));
    fakeCore({ ...healthyCore, get_skip_apply_confirm: fail('x'), list_output_profiles: fail('y') });
    act(() => page!.closeSettings());
    await waitFor(() => expect(screen.getByTestId('toast')).toBeTruthy());
    expect(page!.skipApplyConfirm).toBe(true);
    expect(page!.appDefaultProfileId).toBe('plex-first');
  });
});

describe('plugin default providers', () => {
  const plugins = [
    {
      plugin_id: 'p1',
      media_kinds: [
        { id: 'jav', default_provider_id: 'javbus' },
        { id: 'h_anime', default_provider_id: 'anidb_adult' },
        { id: 'other', default_provider_id: 'x' },
      ],
    },
  ];

  it('takes each reply, keeps the declared default when a call fails, and null when the core says null', async () => {
    fakeCore({
      list_installed_plugins: plugins,
      get_plugin_default_provider: (args: Record<string, unknown> | undefined) =>
        args?.kindId === 'jav' ? 'dmm' : args?.kindId === 'h_anime' ? fail('gone') : null,
    });
    await expect(loadPluginDefaultProviders()).resolves.toEqual({ jav: 'dmm', h_anime: 'anidb_adult', other: null });
  });

  it.each(['constructor', '__proto__', 'toString', 'hasOwnProperty'])(
    'a plugin kind named %j keeps its own default provider',
    async (kindId) => {
      fakeCore({
        list_installed_plugins: [{ plugin_id: 'p1', media_kinds: [{ id: kindId, default_provider_id: 'declared' }] }],
        get_plugin_default_provider: 'chosen',
      });
      const map = await loadPluginDefaultProviders();
      expect(Object.keys(map)).toEqual([kindId]);
      expect(defaultProviderForKind(kindId, map, [])).toBe('chosen');
    },
  );

  it.each<[string, Record<string, string | null>, string | null]>([
    ['constructor', {}, 'kind-own'],
    ['__proto__', {}, 'kind-own'],
    ['toString', { toString: null }, 'kind-own'],
    ['valueOf', {}, 'kind-own'],
  ])('kind %j without a plugin choice falls back to its own default', (kindId, map, expected) => {
    const kinds = [{ ...ANIME, id: kindId, default_provider_id: 'kind-own' }] as unknown as MediaKindInfo[];
    expect(defaultProviderForKind(kindId, map, kinds)).toBe(expected);
    expect(defaultProviderForKind(kindId, map, [])).toBeNull();
  });

  it('is empty when the listing fails', async () => {
    fakeCore({ list_installed_plugins: fail('app data dir unavailable: x') });
    await expect(loadPluginDefaultProviders()).resolves.toEqual({});
  });

  it('falls back to the kind default when the plugin default is null', async () => {
    fakeCore({
      ...healthyCore,
      list_media_kinds: [MOVIE, { ...ANIME, id: 'jav', default_provider_id: 'javbus' }],
      list_installed_plugins: [{ plugin_id: 'p1', media_kinds: [{ id: 'jav', default_provider_id: 'dmm' }] }],
      get_plugin_default_provider: null,
    });
    let page: ReturnType<typeof usePage> | null = null;
    function Probe() {
      page = usePage();
      return null;
    }
    render(<PageRoot renderMain={() => <Probe />} />);
    await waitFor(() => expect(page!.pluginDefaultProvidersByKind).toEqual({ jav: null }));
    await waitFor(() => expect(page!.mediaKinds).toHaveLength(2));
    expect(page!.defaultProviderForKind('jav')).toBe('javbus');
    expect(page!.defaultProviderForKind('movie')).toBe('tmdb');
    expect(page!.defaultProviderForKind(null)).toBeNull();
  });
});

describe('toast', () => {
  it('clears 3,500 ms after it was shown; an earlier timer clears a later toast', () => {
    vi.useFakeTimers();
    let api: ReturnType<typeof useToast> | null = null;
    function Probe() {
      api = useToast();
      return <span data-testid="t">{api.toast ?? ''}</span>;
    }
    render(<Probe />);
    act(() => api!.showToast('first'));
    act(() => vi.advanceTimersByTime(1000));
    act(() => api!.showToast('second'));
    expect(screen.getByTestId('t').textContent).toBe('second');
    act(() => vi.advanceTimersByTime(TOAST_MS - 1000 - 1));
    expect(screen.getByTestId('t').textContent).toBe('second');
    act(() => vi.advanceTimersByTime(1));
    // 2.5 s after "second" was shown, the first toast's timer clears it.
    expect(screen.getByTestId('t').textContent).toBe('');
  });

  it('a raw toast stays until something else clears it', () => {
    vi.useFakeTimers();
    let api: ReturnType<typeof useToast> | null = null;
    function Probe() {
      api = useToast();
      return <span data-testid="t">{api.toast ?? ''}</span>;
    }
    render(<Probe />);
    act(() => api!.setToast('Replace failed: busy'));
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByTestId('t').textContent).toBe('Replace failed: busy');
  });
});

describe('operation lock', () => {
  const lockWith = (flags: Partial<LockFlags>) => createOperationLock(() => ({ ...NO_FLAGS, ...flags }));

  it.each<[Partial<LockFlags>, boolean, boolean]>([
    [{}, false, false],
    [{ applyBusy: true }, true, false],
    [{ applyInFlight: true }, true, false],
    [{ batchBusy: true }, true, false],
    [{ batchInFlight: true }, true, false],
    [{ undoBusy: true }, true, false],
    [{ replaceRunning: true }, true, false],
    [{ replaceInFlight: true }, true, false],
    [{ tvRefreshBusy: true }, true, false],
    [{ pendingApply: true }, false, true],
    [{ pendingBatch: true }, false, true],
    [{ pendingReplace: true }, false, true],
  ])('%j: active %s, pending %s', (flags, active, pending) => {
    const lock = lockWith(flags);
    expect(lock.activeDestructiveOp()).toBe(active);
    expect(lock.pendingDestructiveOp()).toBe(pending);
  });

  it('with an apply plan awaiting confirmation refuses new operations but not its own confirm', () => {
    const lock = lockWith({ pendingApply: true });
    expect(lock.refusesNewOperation(false)).toBe(true);
    expect(lock.refusesConfirm()).toBe(false);
    expect(lock.refusesPrepareReplace()).toBe(true);
    expect(lock.refusesConfirmReplace()).toBe(true);
  });

  it('match all alone refuses new operations only', () => {
    const lock = lockWith({});
    expect(lock.refusesNewOperation(true)).toBe(true);
    expect(lock.refusesNewOperation(false)).toBe(false);
    expect(lock.refusesConfirm()).toBe(false);
  });

  it('a pending replace blocks new operations but not its own confirmation', () => {
    const lock = lockWith({ pendingReplace: true });
    expect(lock.refusesNewOperation(false)).toBe(true);
    expect(lock.refusesPrepareReplace()).toBe(false);
    expect(lock.refusesConfirmReplace()).toBe(false);
    expect(lockWith({ pendingReplace: true, replaceInFlight: true }).refusesConfirmReplace()).toBe(true);
  });

  it('reads the flags at the moment it is asked', () => {
    const sources = new LockSources();
    const lock = createOperationLock(() => sources.read());
    const batch = { busy: false };
    const stop = sources.register('batch', () => ({ batchBusy: batch.busy }));
    expect(lock.activeDestructiveOp()).toBe(false);
    // A batch being prepared (before its dialog is drawn) already locks.
    batch.busy = true;
    expect(lock.activeDestructiveOp()).toBe(true);
    expect(lock.refusesNewOperation(false)).toBe(true);
    stop();
    expect(lock.activeDestructiveOp()).toBe(false);
  });
});

describe('language at start and on change', () => {
  it('draws the first frame in the stored language when it was read before the first render', async () => {
    fakeCore({ ...healthyCore, get_ui_language: 'zh-Hant' });
    expect(await beginStartupLanguageRead()).toBe('zh-Hant');
    render(<PageRoot />);
    // No waiting: the very first frame already holds the Traditional Chinese texts.
    expect(screen.getByTestId('settings-button').getAttribute('title')).toBe('設定');
    await waitFor(() => expect(calls('list_media_kinds')).toBe(1));
    expect(calls('get_ui_language')).toBe(1);
  });

  it('keeps the last language asked for when an earlier table is still loading', async () => {
    fakeCore(healthyCore);
    let seen: ReturnType<typeof usePage> | null = null;
    function Probe() {
      seen = usePage();
      return null;
    }
    render(<PageRoot renderMain={() => <Probe />} />);
    await waitFor(() => expect(calls('get_ui_language')).toBe(1));
    await act(async () => {});
    let first: unknown;
    let second: unknown;
    await act(async () => {
      const slow = seen!.setUiLanguage('zh-Hans');
      const fast = seen!.setUiLanguage('en');
      [first, second] = await Promise.all([slow, fast]);
    });
    expect(seen!.uiLanguage).toBe('en');
    expect(screen.getByTestId('settings-button').getAttribute('title')).toBe('Settings');
    expect(first).toBe(second);

    let table: unknown;
    await act(async () => {
      table = await seen!.setUiLanguage('zh-Hant');
    });
    expect(seen!.uiLanguage).toBe('zh-Hant');
    expect((table as { top: { settings: string } }).top.settings).toBe('設定');
  });
});

describe('media-kind tabs from the keyboard', () => {
  it('are one Tab stop; the arrow keys, Home and End open another tab and take the focus there', () => {
    const kinds = ['movie', 'tv_episode', 'clip'].map((id) => ({ id, display_name: id }) as MediaKindInfo);
    const onSelectKind = vi.fn();
    const view = (active: string) => (
      <MediaKindTabs
        mediaKinds={kinds}
        activeKindId={active}
        top={en.top}
        undoHistoryTitle="Undo History"
        onSelectKind={onSelectKind}
        onOpenUndoHistory={() => {}}
        onOpenSettings={() => {}}
        onOpenAbout={() => {}}
      />
    );
    const { rerender } = render(view('tv_episode'));
    const tab = (id: string) => screen.getByTestId(`media-kind-tab-${id}`);
    expect(kinds.map((k) => tab(k.id).tabIndex)).toEqual([-1, 0, -1]);
    tab('tv_episode').focus();
    for (const [key, to] of [
      ['ArrowRight', 'clip'],
      ['ArrowRight', 'movie'],
      ['ArrowLeft', 'clip'],
      ['Home', 'movie'],
      ['End', 'clip'],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(onSelectKind).toHaveBeenLastCalledWith(to);
      expect(document.activeElement).toBe(tab(to));
      rerender(view(to));
      expect(tab(to).tabIndex).toBe(0);
    }
  });
});
