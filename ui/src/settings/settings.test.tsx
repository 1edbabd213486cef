import { act, cleanup, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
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
import type { MediaKindInfo, ProviderInfo, ReachabilityResult } from '../client';
import { en, tableFor } from '../i18n';
import { profile } from '../queue/fixtures';
import { walkTabs } from '../testing/tabKeys';
import {
  effectiveDefault,
  keyTestLabel,
  providersFor,
  proxyModeLabel,
  reachabilityAdvice,
  showsSelector,
  switchTarget,
} from './derive';
import { SettingsDialog } from './SettingsDialog';
import { TMDB_API_HOST_ALTERNATE, TMDB_API_HOST_PRIMARY } from './tmdbHosts';
import { useSettingsState } from './useSettingsState';

const core = vi.mocked(bridge);

type Reply = unknown | ((args: Record<string, unknown>) => unknown);
class Failure {
  constructor(readonly value: unknown) {}
}
const fail = (value: unknown) => new Failure(value);

function fakeCore(replies: Record<string, Reply>) {
  core.invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (!(command in replies)) throw `Command ${command} not found`;
    const reply = replies[command];
    const value = typeof reply === 'function' ? await (reply as (a: unknown) => unknown)(args ?? {}) : reply;
    if (value instanceof Failure) throw value.value;
    return value;
  });
}

const provider = (id: string, kinds: string[]): ProviderInfo =>
  ({ id, display_name: id.toUpperCase(), supported_kinds: kinds, supported_external_ids: [] }) as ProviderInfo;
const MOVIE_KIND: MediaKindInfo = { id: 'movie', display_name: 'Movie', default_provider_id: 'tmdb', default_grouping_strategy: 'folder' };
const TV_KIND: MediaKindInfo = { id: 'tv_episode', display_name: 'TV', default_provider_id: 'tvmaze', default_grouping_strategy: 'show-then-season' };

const healthy = (extra: Record<string, Reply> = {}): Record<string, Reply> => ({
  list_installed_plugins: [],
  get_skip_apply_confirm: false,
  tmdb_api_key_status: 'none',
  omdb_api_key_status: 'none',
  get_tmdb_api_base: TMDB_API_HOST_PRIMARY,
  list_providers: [provider('tmdb', ['movie', 'tv_episode']), provider('omdb', ['movie']), provider('tvmaze', ['tv_episode'])],
  list_media_kinds: [MOVIE_KIND, TV_KIND],
  get_media_kind_default_provider: null,
  get_network_proxy: { mode: 'system', url: null, plugin_restart_error: null },
  list_output_profiles: [profile('plex-first', { display_name: 'Plex-first' }), profile('custom', { display_name: 'Custom' })],
  get_app_default_profile_id: 'plex-first',
  get_custom_output_profile: profile('custom', { display_name: 'Custom' }),
  ...extra,
});

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command);

function openDialog(initialTab: 'general' | 'metadataProviders' | 'updates' | 'output' = 'general') {
  const onClose = vi.fn();
  const copyRef = { current: en };
  const setUiLanguage = vi.fn();
  const utils = render(
    <SettingsDialog
      open
      initialTab={initialTab}
      copy={en}
      copyRef={copyRef}
      uiLanguage="en"
      setUiLanguage={setUiLanguage}
      fastUndoPaths={[]}
      setFastUndoPaths={vi.fn()}
      onClose={onClose}
    />,
  );
  return { ...utils, onClose, setUiLanguage };
}

const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

beforeEach(() => vi.clearAllMocks());
afterEach(cleanup);

describe('derived values', () => {
  const texts = en.settings.metadataProviders;
  it.each([
    // providers, stored default, kind default, selector shown, effective
    { list: [provider('tmdb', ['movie'])], stored: null, kindDefault: 'tmdb', shown: false, effective: 'tmdb' },
    { list: [provider('tmdb', ['movie']), provider('omdb', ['movie'])], stored: 'omdb', kindDefault: 'tmdb', shown: true, effective: 'omdb' },
    { list: [provider('tmdb', ['movie']), provider('omdb', ['movie'])], stored: null, kindDefault: 'tmdb', shown: true, effective: 'tmdb' },
    { list: [provider('omdb', ['movie']), provider('plug', ['movie', 'anime'])], stored: null, kindDefault: null, shown: true, effective: 'omdb' },
    { list: [provider('tvmaze', ['tv_episode'])], stored: null, kindDefault: null, shown: false, effective: '' },
  ])('movie options of $list.length providers, stored $stored', ({ list, stored, kindDefault, shown, effective }) => {
    const kinds = [{ ...MOVIE_KIND, default_provider_id: kindDefault }];
    const options = providersFor(list, 'movie');
    expect(showsSelector(kinds, options, 'movie')).toBe(shown);
    expect(effectiveDefault(stored, kinds, options, 'movie')).toBe(effective);
  });

  it('hides a selector for a kind that is not listed', () => {
    const options = [provider('a', ['tv_episode']), provider('b', ['tv_episode'])];
    expect(showsSelector([MOVIE_KIND], options, 'tv_episode')).toBe(false);
  });

  it.each([
    [true, 'key', 'settings', 'Testing…'],
    [false, ' k ', 'settings', 'Test'],
    [false, '  ', 'settings', 'Test saved'],
    [false, '', 'env', 'Test current'],
    [false, '', 'none', 'Test'],
    [false, '', 'disabled', 'Test'],
  ] as const)('test label (testing %s, typed %j, source %s) is %s', (testing, typed, source, label) => {
    expect(keyTestLabel(texts.testLabels, testing, typed, source)).toBe(label);
  });

  it.each([
    ['custom', 'Custom proxy'],
    ['none', 'No proxy'],
    ['system', 'System/default'],
    ['', 'System/default'],
  ])('proxy mode %j reads %s', (mode, label) => {
    expect(proxyModeLabel(en.settings.networkProxy, mode)).toBe(label);
  });

  it('keeps the TMDB hosts equal to the core defaults', async () => {
    // Read with Node's own file module (the page has no Node types).
    // The page tests run from ui/.
    const fs = (await import(/* @vite-ignore */ 'node:fs' as string)) as { readFileSync: (p: string, e: string) => string };
    const endpointsSource = fs.readFileSync('../app/net/endpoints/endpoints.cc', 'utf8');
    const host = (field: string) => {
      const match = new RegExp(`\\.${field} = "https://([^"/]+)"`).exec(endpointsSource);
      return match?.[1];
    };
    expect(host('tmdb_api')).toBe(TMDB_API_HOST_PRIMARY);
    expect(host('tmdb_api_alt')).toBe(TMDB_API_HOST_ALTERNATE);
  });
});

const result = (extra: Partial<ReachabilityResult>): ReachabilityResult => ({
  id: 'x',
  label: 'X',
  url: 'https://x.test/',
  source: 'tmdb',
  reachable: false,
  status: null,
  error: null,
  ...extra,
});

describe('reachability advice and the host switch', () => {
  const t = en.settings.networkSetup;
  it.each([
    [{ status: 429, reachable: true }, t.adviceRateLimited],
    [{ status: 401, id: 'tmdb-api-primary' }, t.adviceAuth],
    [{ status: 403, reachable: true }, t.adviceAuth],
    [{ status: 200, reachable: true, id: 'tmdb-api-primary' }, null],
    [{ id: 'tmdb-api-primary', error: 'connect timeout' }, t.adviceTmdbPrimary],
    [{ id: 'tmdb-api-fallback' }, t.adviceTmdbFallback],
    [{ id: 'tmdb-images' }, t.adviceTmdbImages],
    [{ id: 'omdb', source: 'omdb', error: 'Operation TIMEOUT' }, t.adviceTimeout],
    [{ id: 'tvmaze', source: 'tvmaze', error: 'could not Connect' }, t.adviceTimeout],
    [{ id: 'p', source: 'plugin.example', error: 'refused' }, t.advicePlugin],
    [{ id: 'omdb', source: 'omdb', error: 'tls' }, t.adviceGeneric],
  ] as [Partial<ReachabilityResult>, string | null][])('%j advises %s', (extra, advice) => {
    expect(reachabilityAdvice(t, result(extra))).toBe(advice);
  });

  it('offers the alternate host on the current primary line only', async () => {
    const report = [
      result({ id: 'tmdb-api-primary', label: 'Primary', reachable: false }),
      result({ id: 'tmdb-api-fallback', label: 'Fallback', reachable: true, status: 200 }),
      result({ id: 'tmdb-images', label: 'Images', reachable: false }),
      result({ id: 'omdb', label: 'OMDb', source: 'omdb', reachable: false }),
    ];
    expect(switchTarget(report[0], report, TMDB_API_HOST_PRIMARY)).toBe(TMDB_API_HOST_ALTERNATE);
    // Not current, or the other host down too: no offer.
    expect(switchTarget(report[0], report, TMDB_API_HOST_ALTERNATE)).toBeNull();
    expect(switchTarget(report[0], [report[0], { ...report[1], reachable: false }], TMDB_API_HOST_PRIMARY)).toBeNull();

    const setBase = vi.fn(() => TMDB_API_HOST_ALTERNATE);
    fakeCore(healthy({ provider_reachability_report: report, set_tmdb_api_base: setBase }));
    openDialog('metadataProviders');
    fireEvent.click(await screen.findByTestId('reachability-check'));
    const lines = await screen.findAllByTestId('reachability-result');
    expect(lines.map((l) => within(l).queryByTestId('reachability-switch')?.textContent ?? null)).toEqual([
      `Switch to ${TMDB_API_HOST_ALTERNATE}`,
      null,
      null,
      null,
    ]);
    // Two sources: grouped under their headings.
    expect(screen.getAllByTestId('reachability-group').map((g) => g.firstChild?.textContent)).toEqual([
      'Movie / TV — TMDB',
      'Movie — OMDb',
    ]);
    fireEvent.click(within(lines[0]).getByTestId('reachability-switch'));
    await waitFor(() => expect(screen.getByTestId('key-notice-tmdb').textContent).toBe(`TMDB API host saved: ${TMDB_API_HOST_ALTERNATE}`));
    expect(setBase).toHaveBeenCalledWith({ apiBase: TMDB_API_HOST_ALTERNATE });
    // The saved host clears the report.
    expect(screen.queryByTestId('reachability-results')).toBeNull();
  });
});

describe('tabs', () => {
  it('follow the arrow keys, Home and End, and show the tab reached', async () => {
    fakeCore(healthy());
    openDialog('general');
    await settle();
    const ids = ['general', 'output', 'metadataProviders', 'plugins', 'updates'];
    const tab = (id: string) => screen.getByTestId(`settings-tab-${id}`);
    tab('general').focus();
    walkTabs(tab, ids, [
      ['ArrowLeft', 'updates'],
      ['ArrowRight', 'general'],
      ['ArrowRight', 'output'],
      ['End', 'updates'],
      ['Home', 'general'],
      ['ArrowRight', 'output'],
    ]);
    expect(await screen.findByTestId('settings-output')).toBeTruthy();
  });
});

describe('opening with failing reads', () => {
  it.each(['tmdb_api_key_status', 'omdb_api_key_status', 'get_tmdb_api_base'])(
    'a failed %s hides the providers content and disables the proxy test',
    async (command) => {
      fakeCore(healthy({ [command]: fail('keychain locked') }));
      openDialog('metadataProviders');
      await settle();
      const tab = screen.getByTestId('settings-metadata-providers');
      expect(tab.textContent).toBe('');
      fireEvent.click(screen.getByTestId('settings-tab-general'));
      expect(screen.getByTestId('proxy-test')).toHaveProperty('disabled', true);
      expect(screen.getByTestId('proxy-no-endpoint').textContent).toBe('No provider endpoint is available in this build.');
    },
  );

  it('a failed default read shows its error and hides nothing else', async () => {
    fakeCore(healthy({ get_media_kind_default_provider: (a: Record<string, unknown>) => (a.kindId === 'tv_episode' ? fail('boom') : 'omdb') }));
    openDialog('metadataProviders');
    expect((await screen.findByTestId('default-error-movie')).textContent).toBe('Default provider load failed: boom');
    expect(screen.getByTestId('provider-credentials')).toBeTruthy();
    expect(screen.getByTestId('network-setup')).toBeTruthy();
    expect(screen.queryByTestId('default-provider-movie')).toBeNull();
  });

  it('a failed flag read disables the checkbox; a failed proxy read shows its error', async () => {
    fakeCore(healthy({ get_skip_apply_confirm: fail('x'), get_network_proxy: fail('bad json') }));
    openDialog();
    expect((await screen.findByTestId('proxy-error')).textContent).toBe('Proxy settings load failed: bad json');
    expect(screen.getByTestId('skip-apply-confirm')).toHaveProperty('disabled', true);
  });
});

describe('provider keys and defaults', () => {
  it('tests nothing without a key, and Save needs a typed key', async () => {
    fakeCore(healthy());
    openDialog('metadataProviders');
    const test = await screen.findByTestId('key-test-tmdb');
    const save = screen.getByTestId('key-save-tmdb');
    expect(save).toHaveProperty('disabled', true);
    fireEvent.change(screen.getByTestId('key-input-tmdb'), { target: { value: '   ' } });
    expect(save).toHaveProperty('disabled', true);
    // The button stays disabled; the operation itself refuses too.
    expect(test).toHaveProperty('disabled', true);
    fireEvent.click(test);
    await settle();
    expect(calls('test_tmdb_api_key')).toHaveLength(0);
    expect(calls('test_current_tmdb_api_key')).toHaveLength(0);
  });

  it('says "Enter a key to test." and sends nothing when asked to test without any key', async () => {
    fakeCore(healthy({ tmdb_api_key_status: 'none' }));
    const { result: hook } = renderHook(() =>
      useSettingsState({ copyRef: { current: en }, setUiLanguage: vi.fn(), setFastUndoPaths: vi.fn() }),
    );
    act(() => hook.current.open());
    await waitFor(() => expect(hook.current.providers.keys.tmdb.source).toBe('none'));
    act(() => hook.current.providers.setTyped('tmdb', '  '));
    await act(() => hook.current.providers.testKey('tmdb'));
    expect(hook.current.providers.keys.tmdb.error).toBe('Enter a key to test.');
    expect(calls('test_tmdb_api_key')).toHaveLength(0);
    expect(calls('test_current_tmdb_api_key')).toHaveLength(0);
  });

  it('saves, tests and clears a key with the right commands and texts', async () => {
    let source = 'none';
    fakeCore(
      healthy({
        tmdb_api_key_status: () => source,
        set_tmdb_api_key: (a: Record<string, unknown>) => {
          source = 'settings';
          return a.key !== '';
        },
        test_tmdb_api_key: null,
        test_current_tmdb_api_key: fail('TMDB answered 401'),
        clear_tmdb_api_key: () => {
          source = 'env';
          return null;
        },
      }),
    );
    openDialog('metadataProviders');
    const input = await screen.findByTestId('key-input-tmdb');
    fireEvent.change(input, { target: { value: ' abc ' } });
    fireEvent.click(screen.getByTestId('key-test-tmdb'));
    expect(await screen.findByText('Key looks valid (TMDB /3/configuration returned 200). Click Save to persist.')).toBeTruthy();
    expect(calls('test_tmdb_api_key')[0][1]).toEqual({ key: ' abc ' });
    fireEvent.click(screen.getByTestId('key-save-tmdb'));
    await waitFor(() => expect(screen.getByTestId('key-notice-tmdb').textContent).toBe('Saved. TMDB searches will use this key on next request.'));
    expect(calls('set_tmdb_api_key')[0][1]).toEqual({ key: ' abc ' });
    expect((input as HTMLInputElement).value).toBe('');
    expect(screen.getByTestId('key-source-tmdb').textContent).toBe('Current source: Settings (user-supplied)');
    expect(screen.getByTestId('key-test-tmdb').textContent).toBe('Test saved');
    fireEvent.click(screen.getByTestId('key-test-tmdb'));
    await waitFor(() => expect(screen.getByTestId('key-error-tmdb').textContent).toBe('Test failed: TMDB answered 401'));
    fireEvent.click(screen.getByTestId('key-clear-tmdb'));
    await waitFor(() =>
      expect(screen.getByTestId('key-notice-tmdb').textContent).toBe('Cleared. Falling back to env / build-baked key (if any).'),
    );
    expect(screen.getByTestId('key-source-tmdb').textContent).toBe('Current source: TMDB_API_KEY env var');
    expect(screen.queryByTestId('key-clear-tmdb')).toBeNull();
  });

  it('says it waits for the keyring while a save or a clear is under way', async () => {
    let answer: (value: unknown) => void = () => {};
    const pending = () => new Promise((resolve) => (answer = resolve));
    fakeCore(healthy({ tmdb_api_key_status: 'settings', set_tmdb_api_key: pending, clear_tmdb_api_key: pending }));
    openDialog('metadataProviders');
    fireEvent.change(await screen.findByTestId('key-input-tmdb'), { target: { value: 'k' } });
    expect(screen.queryByTestId('key-waiting-tmdb')).toBeNull();
    for (const [button, done] of [
      ['key-save-tmdb', 'Saved. TMDB searches will use this key on next request.'],
      ['key-clear-tmdb', 'Cleared. Falling back to env / build-baked key (if any).'],
    ]) {
      fireEvent.click(screen.getByTestId(button));
      const waiting = await screen.findByTestId('key-waiting-tmdb');
      expect(waiting.getAttribute('role')).toBe('status');
      expect(waiting.textContent).toBe(en.settings.metadataProviders.waitingForKeyring);
      act(() => answer(button === 'key-save-tmdb' ? true : null));
      await waitFor(() => expect(screen.getByTestId('key-notice-tmdb').textContent).toBe(done));
      expect(screen.queryByTestId('key-waiting-tmdb')).toBeNull();
    }
  });

  it('a failed re-read of the source after a save keeps the source shown', async () => {
    let reads = 0;
    fakeCore(healthy({ tmdb_api_key_status: () => (reads++ === 0 ? 'env' : fail('keyring gone')), set_tmdb_api_key: true }));
    openDialog('metadataProviders');
    await waitFor(() => expect(screen.getByTestId('key-source-tmdb').textContent).toBe('Current source: TMDB_API_KEY env var'));
    fireEvent.change(screen.getByTestId('key-input-tmdb'), { target: { value: 'k' } });
    fireEvent.click(screen.getByTestId('key-save-tmdb'));
    await waitFor(() => expect(screen.getByTestId('key-notice-tmdb').textContent).toBe('Saved. TMDB searches will use this key on next request.'));
    expect(screen.getByTestId('key-source-tmdb').textContent).toBe('Current source: TMDB_API_KEY env var');
  });

  it('one movie provider shows the Movie heading without a selector; one TV provider shows no TV box', async () => {
    fakeCore(healthy({ list_providers: [provider('tmdb', ['movie', 'tv_episode'])] }));
    openDialog('metadataProviders');
    const movie = await screen.findByTestId('default-box-movie');
    expect(movie.textContent).toBe('Movie');
    expect(screen.queryByTestId('default-box-tv_episode')).toBeNull();
  });

  it('saves a default provider and shows its name', async () => {
    fakeCore(healthy({ set_media_kind_default_provider: (a: Record<string, unknown>) => a.providerId }));
    openDialog('metadataProviders');
    const select = (await screen.findByTestId('default-provider-movie')) as HTMLSelectElement;
    expect(select.value).toBe('tmdb');
    fireEvent.change(select, { target: { value: 'omdb' } });
    await waitFor(() => expect(screen.getByTestId('default-notice-movie').textContent).toBe('Default provider saved: OMDB'));
    expect(calls('set_media_kind_default_provider')[0][1]).toEqual({ kindId: 'movie', providerId: 'omdb' });
    expect(select.value).toBe('omdb');
    // TV: the effective default is the kind's own, and a TMDB hint only when TMDB is it.
    expect((screen.getByTestId('default-provider-tv_episode') as HTMLSelectElement).value).toBe('tvmaze');
    expect(screen.queryByText(en.settings.metadataProviders.tvTmdbKeyHint)).toBeNull();
  });
});

describe('proxy', () => {
  it('the panel follows the unsaved mode; a save with a failed plugin restart keeps the mode', async () => {
    fakeCore(
      healthy({
        set_network_proxy: (a: Record<string, unknown>) => ({ mode: a.mode, url: a.url, plugin_restart_error: 'plugin x did not start' }),
      }),
    );
    openDialog('metadataProviders');
    expect((await screen.findByTestId('network-setup-proxy')).textContent).toBe('Proxy: System/default');
    fireEvent.click(screen.getByTestId('network-setup-open-proxy'));
    const mode = await screen.findByTestId('proxy-mode');
    fireEvent.change(mode, { target: { value: 'custom' } });
    fireEvent.change(screen.getByTestId('proxy-url'), { target: { value: 'socks5h://127.0.0.1:7890' } });
    fireEvent.click(screen.getByTestId('settings-tab-metadataProviders'));
    expect(screen.getByTestId('network-setup-proxy').textContent).toBe('Proxy: Custom proxy');
    fireEvent.click(screen.getByTestId('settings-tab-general'));
    fireEvent.click(screen.getByTestId('proxy-save'));
    await waitFor(() =>
      expect(screen.getByTestId('proxy-notice').textContent).toBe('Proxy settings saved, but plugin restart failed: plugin x did not start'),
    );
    expect(calls('set_network_proxy')[0][1]).toEqual({ mode: 'custom', url: 'socks5h://127.0.0.1:7890' });
    expect((screen.getByTestId('proxy-mode') as HTMLSelectElement).value).toBe('custom');
  });

  it('shows a stored password only masked and hands the masked form back untouched', async () => {
    const masked = 'http://alice:***@proxy.test:8080/';
    fakeCore(
      healthy({
        tmdb_api_key_status: 'env',
        get_network_proxy: { mode: 'custom', url: masked, plugin_restart_error: null },
        // The core answers with the password masked, whatever was sent.
        set_network_proxy: () => ({ mode: 'custom', url: masked, plugin_restart_error: null }),
        test_network_proxy: { reachable: true, status: 204, error: null },
      }),
    );
    openDialog();
    const field = (await screen.findByTestId('proxy-url')) as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe(masked));
    fireEvent.click(screen.getByTestId('proxy-test'));
    await waitFor(() => expect(calls('test_network_proxy')).toHaveLength(1));
    expect(calls('test_network_proxy')[0][1]).toEqual({ mode: 'custom', url: masked });
    fireEvent.click(screen.getByTestId('proxy-save'));
    await waitFor(() => expect(calls('set_network_proxy')).toHaveLength(1));
    expect(calls('set_network_proxy')[0][1]).toEqual({ mode: 'custom', url: masked });

    // A password typed anew goes to the core once; the field then holds the masked reply.
    fireEvent.change(field, { target: { value: 'http://alice:n3w@proxy.test:8080' } });
    fireEvent.click(screen.getByTestId('proxy-save'));
    await waitFor(() => expect(calls('set_network_proxy')).toHaveLength(2));
    expect(calls('set_network_proxy')[1][1]).toEqual({ mode: 'custom', url: 'http://alice:n3w@proxy.test:8080' });
    await waitFor(() => expect(field.value).toBe(masked));
  });

  it('jumps to the proxy section on the general tab and to the reachability results after a check', async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.getAttribute('data-jump') ?? '');
    };
    fakeCore(healthy({ provider_reachability_report: [result({ id: 'tvmaze', source: 'tvmaze', reachable: true })] }));
    openDialog('metadataProviders');
    fireEvent.click(await screen.findByTestId('network-setup-check'));
    await waitFor(() => expect(scrolled).toEqual(['providerReachability']));
    fireEvent.click(screen.getByTestId('network-setup-open-providers'));
    await waitFor(() => expect(scrolled).toEqual(['providerReachability', 'metadataProviders']));
    fireEvent.click(screen.getByTestId('network-setup-open-proxy'));
    await waitFor(() => expect(scrolled).toEqual(['providerReachability', 'metadataProviders', 'networkProxy']));
    expect(screen.getByTestId('settings-tab-general').getAttribute('aria-selected')).toBe('true');
  });

  it('jumps to the reachability block after a failed check from the network setup too', async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.getAttribute('data-jump') ?? '');
    };
    fakeCore(healthy({ provider_reachability_report: fail('no route') }));
    openDialog('metadataProviders');
    fireEvent.click(await screen.findByTestId('network-setup-check'));
    await waitFor(() => expect(scrolled).toEqual(['providerReachability']));
    expect(screen.getByTestId('reachability-error').textContent).toBe('Reachability check failed: no route');
  });

  it('sends no URL outside custom mode and words the test results', async () => {
    const replies = [
      { reachable: true, status: 204, error: null },
      { reachable: false, status: null, error: null },
      fail('bad proxy URL'),
    ];
    fakeCore(healthy({ tmdb_api_key_status: 'env', test_network_proxy: () => replies.shift() }));
    openDialog();
    const test = await screen.findByTestId('proxy-test');
    await waitFor(() => expect(test).toHaveProperty('disabled', false));
    fireEvent.change(screen.getByTestId('proxy-mode'), { target: { value: 'none' } });
    fireEvent.click(test);
    await waitFor(() => expect(screen.getByTestId('proxy-notice').textContent).toBe('Proxy test reached the probe endpoint (HTTP 204).'));
    expect(calls('test_network_proxy')[0][1]).toEqual({ mode: 'none', url: null });
    fireEvent.click(test);
    await waitFor(() =>
      expect(screen.getByTestId('proxy-error').textContent).toBe('Proxy test could not reach the probe endpoint: unreachable'),
    );
    fireEvent.click(test);
    await waitFor(() => expect(screen.getByTestId('proxy-error').textContent).toBe('Proxy test failed: bad proxy URL'));
  });
});

describe('closing', () => {
  it('asks before dropping a typed key; declining keeps the dialog and the key', async () => {
    fakeCore(healthy());
    core.dialogMessage.mockResolvedValueOnce('Cancel').mockResolvedValueOnce('Ok');
    const { onClose } = openDialog('metadataProviders');
    const input = (await screen.findByTestId('key-input-omdb')) as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'secret' } });
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(core.dialogMessage).toHaveBeenCalledWith(en.settings.output.discardConfirm, expect.objectContaining({ kind: 'warning' }));
    expect(onClose).not.toHaveBeenCalled();
    expect(input.value).toBe('secret');
    fireEvent.click(screen.getByTestId('settings-close'));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
  });

  it('asks before dropping an edited custom profile; closes at once when nothing is pending', async () => {
    fakeCore(healthy({ get_app_default_profile_id: 'custom' }));
    core.dialogMessage.mockResolvedValue('Cancel');
    const { onClose } = openDialog('output');
    const field = (await screen.findByTestId('custom-movie-path')) as HTMLInputElement;
    fireEvent.click(screen.getByTestId('settings-backdrop'));
    await settle();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(core.dialogMessage).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: 'Films/{title}' } });
    fireEvent.click(screen.getByTestId('settings-backdrop'));
    await settle();
    expect(core.dialogMessage).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(field.value).toBe('Films/{title}');
  });
});

describe('general', () => {
  it('saves the language and words the notice in the new language', async () => {
    fakeCore(healthy({ set_ui_language: (a: Record<string, unknown>) => a.language }));
    const onClose = vi.fn();
    const copyRef = { current: en };
    const setUiLanguage = vi.fn((id: unknown) => (copyRef.current = tableFor(id)));
    const props = { open: true, initialTab: 'general' as const, copyRef, uiLanguage: 'en', setUiLanguage, fastUndoPaths: [], setFastUndoPaths: vi.fn(), onClose };
    const { rerender } = render(<SettingsDialog {...props} copy={en} />);
    fireEvent.change(await screen.findByTestId('language-select'), { target: { value: 'zh-Hant' } });
    await waitFor(() => expect(setUiLanguage).toHaveBeenCalledWith('zh-Hant'));
    rerender(<SettingsDialog {...props} copy={copyRef.current} uiLanguage="zh-Hant" />);
    expect(screen.getByTestId('language-notice').textContent).toBe(tableFor('zh-Hant').settings.language.saved);
  });

  it('a failed toggle re-reads the flag and shows the error', async () => {
    let stored = false;
    fakeCore(healthy({ get_skip_apply_confirm: () => stored, set_skip_apply_confirm: fail('disk full') }));
    openDialog();
    const box = (await screen.findByTestId('skip-apply-confirm')) as HTMLInputElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    fireEvent.click(box);
    await waitFor(() => expect(screen.getByTestId('general-error').textContent).toBe('Could not save toggle: disk full'));
    expect(box.checked).toBe(false);
    expect(calls('get_skip_apply_confirm')).toHaveLength(2);
    stored = true;
  });

  it('adds a fast-undo folder only after the warning and the picker', async () => {
    const setPaths = vi.fn();
    fakeCore(healthy({ add_fast_undo_path: (a: Record<string, unknown>) => [a.path] }));
    core.dialogMessage.mockResolvedValueOnce('Cancel').mockResolvedValueOnce('Ok');
    core.dialogOpen.mockResolvedValueOnce('/media/own');
    render(
      <SettingsDialog open initialTab="general" copy={en} copyRef={{ current: en }} uiLanguage="en" setUiLanguage={vi.fn()} fastUndoPaths={[]} setFastUndoPaths={setPaths} onClose={vi.fn()} />,
    );
    const add = await screen.findByTestId('fast-undo-add');
    fireEvent.click(add);
    await settle();
    expect(core.dialogOpen).not.toHaveBeenCalled();
    fireEvent.click(add);
    await waitFor(() => expect(setPaths).toHaveBeenCalledWith(['/media/own']));
    expect(core.dialogMessage.mock.calls[0][0]).toBe(en.settings.fastUndo.addConfirm);
  });
});

describe('fast undo failures', () => {
  it('a failing folder picker shows the add error and frees the button', async () => {
    fakeCore(healthy());
    core.dialogMessage.mockResolvedValue('Ok');
    core.dialogOpen.mockRejectedValue('no portal');
    openDialog();
    fireEvent.click(await screen.findByTestId('fast-undo-add'));
    await waitFor(() => expect(screen.getByTestId('general-error').textContent).toBe('Add failed: no portal'));
    expect(screen.getByTestId('fast-undo-add')).toHaveProperty('disabled', false);
  });
});

describe('updates', () => {
  const base = { current_version: '1.0.9', latest_version: null, published_at: null, release_notes: [], download_url: null, error: null };
  it.each([
    [{ ...base, status: 'up_to_date' }, 'update-up-to-date', 'You are up to date (1.0.9).'],
    [{ ...base, status: 'unavailable' }, 'update-unavailable', 'Could not check for updates: Unknown error'],
    [fail('no settings store'), 'update-unavailable', 'Could not check for updates: no settings store'],
  ])('%j shows %s', async (reply, testId, text) => {
    fakeCore(healthy({ check_for_updates: reply }));
    openDialog('updates');
    fireEvent.click(screen.getByTestId('update-check'));
    expect((await screen.findByTestId(testId)).textContent).toBe(text);
  });

  it('shows an available version with its notes and opens its download page', async () => {
    fakeCore(
      healthy({
        check_for_updates: { ...base, status: 'update_available', latest_version: '1.0.5', published_at: '2026-01-02', release_notes: ['Faster scans', 'Fixes'], download_url: 'https://dl.test/q' },
      }),
    );
    core.openUrl.mockResolvedValue(undefined);
    openDialog('updates');
    expect(screen.getByTestId('update-current-version').textContent).toBe('Current version: 1.0.4');
    fireEvent.click(screen.getByTestId('update-check'));
    expect((await screen.findByTestId('update-available')).textContent).toBe('Version 1.0.5 is available.');
    expect(screen.getByText('Published: 2026-01-02')).toBeTruthy();
    expect([...screen.getByTestId('update-notes').querySelectorAll('li')].map((li) => li.textContent)).toEqual(['Faster scans', 'Fixes']);
    fireEvent.click(screen.getByTestId('update-download'));
    expect(core.openUrl).toHaveBeenCalledWith('https://dl.test/q');
  });
});
