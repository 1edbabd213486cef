import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  dialogOpen: vi.fn(),
  dialogSave: vi.fn(),
  dialogMessage: vi.fn(),
  openUrl: vi.fn(),
}));

import * as bridge from '../../bridge';
import type { InstalledPluginInfo, ManifestPreview } from '../../client';
import { en } from '../../i18n';
import { profile } from '../../queue/fixtures';
import { fail, fakeCore } from '../../testing/fakeCore';
import type { Reply } from '../../testing/fakeCore';
import { SettingsDialog } from '../SettingsDialog';
import { BLANK_PAIR, editPair, installRoute, kindSettings, keptDeclaration, resolvePair, saveNotice } from './rules';
import { testTimeScale } from '../../testTimeScale';

const core = vi.mocked(bridge);
const texts = en.settings.plugins;

const DEFAULT_PAIR = { folder_template: '{studio}/{id}', basename_template: '{id} - {title}' };

function plugin(over: Partial<InstalledPluginInfo> = {}): InstalledPluginInfo {
  return {
    plugin_id: 'packed',
    display_name: 'Packed Plugin',
    version: '1.0.0',
    settings_schema: { kind_settings: { clip: [{ id: 'mode', default: 'a', options: [{ value: 'a' }, { value: 'b', label: 'Bee' }] }] } },
    providers: [
      { id: 'main', display_name: 'Main', supported_kinds: ['clip'], reachability_hosts: ['api.example.com'] },
      { id: 'alt', display_name: 'Alternate', supported_kinds: ['clip'], reachability_hosts: [] },
    ],
    media_kinds: [{ id: 'clip', display_name: 'Clip', default_provider_id: 'main', filename_template: DEFAULT_PAIR }],
    ...over,
  };
}

const preview = (over: Partial<ManifestPreview> = {}): ManifestPreview => ({
  token: '1-1',
  plugin_id: 'packed',
  version: '2.0.0',
  display_name: 'Packed Plugin',
  description: 'Finds <b>clips</b>',
  provider_ids: ['main', 'alt'],
  allowed_hosts: ['api.example.com', 'img.example.com'],
  static_header_names: ['X-Api-Key'],
  binary_path: 'bin/packed',
  already_installed: false,
  ...over,
});

const healthy = (extra: Record<string, Reply> = {}): Record<string, Reply> => ({
  list_installed_plugins: [plugin()],
  get_skip_apply_confirm: false,
  tmdb_api_key_status: 'none',
  omdb_api_key_status: 'none',
  get_tmdb_api_base: 'api.themoviedb.org',
  list_providers: [],
  list_media_kinds: [],
  get_media_kind_default_provider: null,
  get_network_proxy: { mode: 'system', url: null, plugin_restart_error: null },
  list_output_profiles: [profile('custom', { display_name: 'Custom' })],
  get_app_default_profile_id: 'custom',
  get_custom_output_profile: profile('custom', { display_name: 'Custom' }),
  get_plugin_kind_filename_template: BLANK_PAIR,
  get_plugin_default_provider: null,
  get_plugin_kind_setting: 'a',
  ...extra,
});

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1]);

const onClose = vi.fn();

function dialog(open = true) {
  const copyRef = { current: en };
  return (
    <SettingsDialog
      open={open}
      initialTab="plugins"
      copy={en}
      copyRef={copyRef}
      uiLanguage="en"
      setUiLanguage={vi.fn()}
      fastUndoPaths={[]}
      setFastUndoPaths={vi.fn()}
      onClose={onClose}
    />
  );
}

async function openTab(replies: Record<string, Reply> = healthy()) {
  fakeCore(core.invoke, replies);
  const utils = render(dialog());
  await screen.findByTestId('plugin-install-source');
  await settle();
  return utils;
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });

const byId = (id: string) => screen.getByTestId(id);
const type = (id: string, value: string) => fireEvent.change(byId(id), { target: { value } });

beforeEach(() => vi.clearAllMocks());
afterEach(cleanup);

describe('install source routing', () => {
  it.each([
    [' HTTPS://x/PATH/LATEST.JSON ', { command: 'prepare_plugin_install_from_latest_json', latestJsonUrl: 'HTTPS://x/PATH/LATEST.JSON' }],
    ['https://x/releases/latest.json?v=2', { command: 'prepare_plugin_install_from_latest_json', latestJsonUrl: 'https://x/releases/latest.json?v=2' }],
    ['/home/me/plugins/packed.zip', { command: 'prepare_plugin_install_from_file', filePath: '/home/me/plugins/packed.zip' }],
    ['HTTP://Example.com/Packed.ZIP', { command: 'prepare_plugin_install_from_url', url: 'HTTP://Example.com/Packed.ZIP' }],
    ['https://exa mple.com/latest.json', { command: 'prepare_plugin_install_from_url', url: 'https://exa mple.com/latest.json' }],
    ['https://x/not-latest.json', { command: 'prepare_plugin_install_from_url', url: 'https://x/not-latest.json' }],
    ['ftp://x/latest.json', { command: 'prepare_plugin_install_from_file', filePath: 'ftp://x/latest.json' }],
    ['   ', null],
  ])('%j', (source, route) => {
    expect(installRoute(source)).toEqual(route);
  });
});

describe('kind setting declarations', () => {
  const options = [{ value: 'a' }, { value: 'b' }];
  it.each([
    ['default not among the options', { id: 'mode', default: 'c', options }],
    ['a non-enum type', { id: 'mode', type: 'string', default: 'a', options }],
    ['a blank id', { id: '  ', default: 'a', options }],
    ['only blank options', { id: 'mode', default: '', options: [{ value: ' ' }, { value: '' }] }],
    ['no options', { id: 'mode', default: 'a' }],
    ['not an object', 'mode'],
  ])('drops %s', (_, raw) => {
    expect(keptDeclaration('clip', raw)).toBeNull();
  });

  it('keeps a usable declaration with its defaults filled in', () => {
    const raw = {
      id: ' mode ',
      type: ' enum ',
      label: '  ',
      description: ' How to look up ',
      default: ' b ',
      options: [{ value: ' ' }, { value: 'a', label: 'Ay' }, { value: 'b' }, 'junk'],
    };
    expect(keptDeclaration('clip', raw)).toEqual({
      kindId: 'clip',
      id: 'mode',
      label: 'mode',
      description: 'How to look up',
      default: 'b',
      options: [
        { value: 'a', label: 'Ay' },
        { value: 'b', label: 'b' },
      ],
    });
    // A missing or non-text type counts as an enumeration; a blank description is left out.
    expect(keptDeclaration('clip', { id: 'x', type: 3, description: ' ', default: 'a', options })).toEqual({
      kindId: 'clip',
      id: 'x',
      label: 'x',
      default: 'a',
      options: [
        { value: 'a', label: 'a' },
        { value: 'b', label: 'b' },
      ],
    });
  });

  it('takes declarations in the plugin kind order, then schema order', () => {
    const p = plugin({
      media_kinds: [
        { id: 'scene', display_name: 'Scene', default_provider_id: 'main' },
        { id: 'clip', display_name: 'Clip', default_provider_id: 'main' },
      ],
      settings_schema: {
        kind_settings: {
          clip: [{ id: 'c1', default: 'a', options }],
          other: [{ id: 'unlisted', default: 'a', options }],
          scene: [{ id: 's1', default: 'a', options }, { id: 'bad', default: 'z', options }, { id: 's2', default: 'b', options }],
        },
      },
    });
    expect(kindSettings(p).map((d) => `${d.kindId}.${d.id}`)).toEqual(['scene.s1', 'scene.s2', 'clip.c1']);
  });
});

describe('template pairs', () => {
  const folderOnly = { folder_template: '{maker}', basename_template: '' };
  it.each([
    ['a stored pair', folderOnly, DEFAULT_PAIR, { settings: folderOnly, usingDefault: false }],
    ['a blank stored pair', { folder_template: ' ', basename_template: '' }, DEFAULT_PAIR, { settings: DEFAULT_PAIR, usingDefault: true }],
    ['blank with a blank default', BLANK_PAIR, BLANK_PAIR, { settings: BLANK_PAIR, usingDefault: false }],
  ])('resolves %s', (_, stored, def, resolved) => {
    expect(resolvePair(stored, def)).toEqual(resolved);
  });

  it.each([
    [BLANK_PAIR, 'usingDefault'],
    [DEFAULT_PAIR, 'saved'],
    [folderOnly, 'cleared'],
  ] as const)('a save storing %j reports %s', (stored, notice) => {
    expect(saveNotice(stored, DEFAULT_PAIR)).toBe(notice);
  });

  it('editing a blank pair starts from the default', () => {
    expect(editPair(BLANK_PAIR, DEFAULT_PAIR, 'basename_template', '{title}')).toEqual({ folder_template: '{studio}/{id}', basename_template: '{title}' });
    expect(editPair(folderOnly, DEFAULT_PAIR, 'basename_template', '{id}')).toEqual({ folder_template: '{maker}', basename_template: '{id}' });
  });
});

describe('plugin entries', () => {
  it('shows a fixed provider for a kind one provider supports, a select for two, nothing for none', async () => {
    const p = plugin({
      providers: [
        { id: 'main', display_name: 'Main', supported_kinds: ['clip', 'scene'], reachability_hosts: [] },
        { id: 'alt', display_name: 'Alternate', supported_kinds: ['clip'], reachability_hosts: [] },
      ],
      media_kinds: [
        { id: 'clip', display_name: 'Clip', default_provider_id: 'main' },
        { id: 'scene', display_name: 'Scene', default_provider_id: 'main' },
        { id: 'orphan', display_name: 'Orphan', default_provider_id: 'none' },
      ],
    });
    await openTab(healthy({ list_installed_plugins: [p], get_plugin_default_provider: ({ kindId }: Record<string, unknown>) => (kindId === 'clip' ? 'alt' : null) }));
    const section = byId('plugin-provider-section-packed');
    expect(within(section).getByText(texts.singleProvider('Main'))).toBeTruthy();
    expect(screen.queryByTestId('plugin-provider-packed-scene')).toBeNull();
    // The stored choice is read after the panel is drawn; a busy machine may take a while.
    await waitFor(() => expect((byId('plugin-provider-packed-clip') as HTMLSelectElement).value).toBe('alt'));
    expect(within(section).queryByText(texts.defaultProviderFor('Orphan'))).toBeNull();
    expect(within(section).getAllByRole('combobox')).toHaveLength(2); // clip's providers and the mode setting
    // No provider has reachability hosts: the section says so and the panel offers no check.
    expect(within(byId('plugin-reach-section-packed')).getByText(texts.reachabilityEmpty)).toBeTruthy();
    expect(screen.queryByTestId('network-setup-check')).toBeNull();
  });

  it('a failed save re-reads the stored value', async () => {
    let stored = 'main';
    await openTab(
      healthy({
        get_plugin_default_provider: () => stored,
        set_plugin_default_provider: fail('settings are read-only'),
        get_plugin_kind_setting: 'a',
        set_plugin_kind_setting: ({ value }: Record<string, unknown>) => (value === 'b' ? fail('disk full') : value),
      }),
    );
    const select = byId('plugin-provider-packed-clip') as HTMLSelectElement;
    expect(select.value).toBe('main');
    stored = 'main';
    fireEvent.change(select, { target: { value: 'alt' } });
    await settle();
    expect(byId('plugin-provider-error-packed-clip').textContent).toBe(texts.saveDefaultProviderFailed('settings are read-only'));
    expect(select.value).toBe('main');
    expect(calls('get_plugin_default_provider')).toHaveLength(2);

    fireEvent.change(byId('plugin-setting-packed-clip-mode'), { target: { value: 'b' } });
    await settle();
    expect(byId('plugin-setting-error-packed-clip-mode').textContent).toBe(texts.savePluginSettingFailed('disk full'));
    expect((byId('plugin-setting-packed-clip-mode') as HTMLSelectElement).value).toBe('a');
    expect(calls('get_plugin_kind_setting')).toHaveLength(2);
  });

  it('checks every reachability target in turn from the network setup panel', async () => {
    const p2 = plugin({
      plugin_id: 'second',
      display_name: 'Second',
      providers: [{ id: 'two', display_name: 'Two', supported_kinds: [], reachability_hosts: ['b.example'] }],
      media_kinds: [],
    });
    let running = 0;
    const order: string[] = [];
    await openTab(
      healthy({
        list_installed_plugins: [plugin(), p2],
        plugin_reachability_report: async ({ pluginId, providerId }: Record<string, unknown>) => {
          running++;
          expect(running).toBe(1);
          order.push(`${pluginId}:${providerId}`);
          await new Promise((r) => setTimeout(r, 5));
          running--;
          if (pluginId === 'second') return fail('timed out');
          return [
            { id: 'h', label: 'api.example.com', url: 'https://api.example.com/', source: 'plugin:packed', reachable: true, status: 200, error: null },
            { id: 'i', label: 'img.example.com', url: 'https://img.example.com/', source: 'plugin:images', reachable: true, status: 200, error: null },
          ];
        },
      }),
    );
    fireEvent.click(byId('network-setup-check'));
    await waitFor(() => expect(byId('plugin-reach-error-second-two').textContent).toBe(texts.reachabilityFailed('timed out')), {
      timeout: 10_000 * testTimeScale(),
    });
    expect(order).toEqual(['packed:main', 'second:two']);
    // One plain list, though the report names two sources.
    const packed = within(byId('plugin-reach-packed-main'));
    expect(packed.getAllByTestId('reachability-result').map((r) => r.getAttribute('data-result-id'))).toEqual(['h', 'i']);
    expect(packed.queryAllByTestId('reachability-group')).toEqual([]);
    expect((byId('network-setup-check') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('template editors', () => {
  const setCalls = () => calls('set_plugin_kind_filename_template').map((a) => a?.settings);

  it('saving while the default shows sends the blank pair', async () => {
    await openTab(healthy({ set_plugin_kind_filename_template: ({ settings }: Record<string, unknown>) => settings }));
    expect(byId('plugin-template-packed-clip-using-default')).toBeTruthy();
    expect((byId('plugin-template-packed-clip-folder') as HTMLInputElement).value).toBe('{studio}/{id}');
    fireEvent.click(byId('plugin-template-packed-clip-save'));
    await settle();
    expect(setCalls()).toEqual([BLANK_PAIR]);
    expect(byId('plugin-template-packed-clip-notice').textContent).toBe(texts.usingDefaultNotice);
  });

  it('editing only the filename keeps the default folder; a blank filename reports cleared', async () => {
    await openTab(healthy({ set_plugin_kind_filename_template: ({ settings }: Record<string, unknown>) => settings }));
    type('plugin-template-packed-clip-filename', '{id}');
    expect(screen.queryByTestId('plugin-template-packed-clip-using-default')).toBeNull();
    fireEvent.click(byId('plugin-template-packed-clip-save'));
    await settle();
    expect(byId('plugin-template-packed-clip-notice').textContent).toBe(texts.savedTemplateNotice);
    type('plugin-template-packed-clip-filename', '');
    fireEvent.click(byId('plugin-template-packed-clip-save'));
    await settle();
    expect(setCalls()).toEqual([
      { folder_template: '{studio}/{id}', basename_template: '{id}' },
      { folder_template: '{studio}/{id}', basename_template: '' },
    ]);
    expect(byId('plugin-template-packed-clip-notice').textContent).toBe(texts.clearedTemplateNotice);
  });

  it('a failed save shows the error and what is stored', async () => {
    await openTab(
      healthy({
        get_plugin_kind_filename_template: { folder_template: '{maker}', basename_template: '{id}' },
        set_plugin_kind_filename_template: fail('unknown token {bogus}'),
      }),
    );
    type('plugin-template-packed-clip-filename', '{bogus}');
    fireEvent.click(byId('plugin-template-packed-clip-save'));
    await settle();
    expect(byId('plugin-template-packed-clip-error').textContent).toBe(texts.saveTemplateFailed('unknown token {bogus}'));
    expect((byId('plugin-template-packed-clip-filename') as HTMLInputElement).value).toBe('{id}');
  });

  it('"Use plugin default" clears the override', async () => {
    await openTab(
      healthy({
        get_plugin_kind_filename_template: { folder_template: '{maker}', basename_template: '{id}' },
        set_plugin_kind_filename_template: ({ settings }: Record<string, unknown>) => settings,
      }),
    );
    expect((byId('plugin-template-packed-clip-folder') as HTMLInputElement).value).toBe('{maker}');
    fireEvent.click(byId('plugin-template-packed-clip-default'));
    await settle();
    expect(setCalls()).toEqual([BLANK_PAIR]);
    expect((byId('plugin-template-packed-clip-folder') as HTMLInputElement).value).toBe('{studio}/{id}');
    expect(byId('plugin-template-packed-clip-notice').textContent).toBe(texts.clearedTemplateNotice);
    expect(byId('plugin-template-packed-clip-using-default')).toBeTruthy();
  });

  it('a load that arrives after the dialog closed is dropped', async () => {
    let answer: (value: unknown) => void = () => {};
    fakeCore(core.invoke, healthy({ get_plugin_kind_filename_template: () => new Promise((r) => (answer = r)) }));
    const { rerender } = render(dialog());
    await screen.findByTestId('plugin-install-source');
    rerender(dialog(false));
    await act(async () => answer({ folder_template: 'late', basename_template: 'late' }));
    fakeCore(core.invoke, healthy());
    rerender(dialog(true));
    await settle();
    expect((byId('plugin-template-packed-clip-folder') as HTMLInputElement).value).toBe('{studio}/{id}');
  });
});

describe('installing and removing', () => {
  it('lists the hosts fetched over plain HTTP under the allowed hosts, marked as unencrypted, in the review and the report', async () => {
    const hosts = {
      allowed_hosts: ['api.example.com', '*.img.example.com', 'cache.example.net'],
      allow_http_hosts: ['cache.example.net'],
    };
    await openTab(
      healthy({
        prepare_plugin_install_from_file: preview(hosts),
        confirm_plugin_install: { ...preview(hosts), install_path: '/x' },
      }),
    );
    type('plugin-install-source', '/tmp/packed-2.zip');
    fireEvent.click(byId('plugin-install-button'));
    const review = await screen.findByTestId('plugin-install-dialog');
    expect(within(review).getAllByTestId('plugin-install-host').map((e) => e.textContent)).toEqual([
      'api.example.com',
      '*.img.example.com',
      'cache.example.net',
    ]);
    const plain = within(review).getByTestId('plugin-install-http-hosts');
    expect(plain.parentElement?.textContent).toContain(en.pluginInstall.plainHttpHosts);
    expect(within(plain).getAllByTestId('plugin-install-http-host').map((e) => e.textContent)).toEqual(['cache.example.net']);
    // The plain-HTTP row comes right after the allowed hosts.
    const rows = [...review.querySelectorAll('[data-testid^="plugin-install-"]')].map((e) => e.getAttribute('data-testid'));
    expect(rows.indexOf('plugin-install-http-hosts')).toBeGreaterThan(rows.indexOf('plugin-install-hosts'));
    expect(rows.indexOf('plugin-install-http-hosts')).toBeLessThan(rows.indexOf('plugin-install-headers'));

    // The report after the install names them too.
    fireEvent.click(byId('plugin-install-confirm'));
    await settle();
    expect(byId('plugin-report-http-hosts').textContent).toBe(`${en.pluginInstall.plainHttpHosts}: cache.example.net`);
  });

  it('reviews a package as text, confirms a replacement with allowOverwrite and reads the list again', async () => {
    await openTab(
      healthy({
        prepare_plugin_install_from_file: preview({ already_installed: true }),
        confirm_plugin_install: { ...preview(), install_path: '/x' },
      }),
    );
    expect((byId('plugin-install-button') as HTMLButtonElement).disabled).toBe(true);
    type('plugin-install-source', '  /tmp/packed-2.zip ');
    fireEvent.click(byId('plugin-install-button'));
    const review = await screen.findByTestId('plugin-install-dialog');
    expect(calls('prepare_plugin_install_from_file')).toEqual([{ filePath: '/tmp/packed-2.zip' }]);
    expect(within(review).getByText('Finds <b>clips</b>')).toBeTruthy();
    expect(review.querySelector('b')).toBeNull();
    expect(within(review).getAllByTestId('plugin-install-host').map((e) => e.textContent)).toEqual(['api.example.com', 'img.example.com']);
    expect(within(review).queryByTestId('plugin-install-http-hosts')).toBeNull();
    expect(byId('plugin-install-headers').textContent).toBe('X-Api-Key');
    expect(byId('plugin-install-already').textContent).toContain(en.pluginInstall.alreadyInstalledTitle);
    expect(byId('plugin-install-confirm').textContent).toBe(en.pluginInstall.replaceExistingInstall);

    fireEvent.click(byId('plugin-install-confirm'));
    await settle();
    expect(calls('confirm_plugin_install')).toEqual([{ token: '1-1', allowOverwrite: true }]);
    expect(screen.queryByTestId('plugin-install-dialog')).toBeNull();
    expect(byId('plugin-install-notice').textContent).toBe(texts.installed('Packed Plugin', '2.0.0'));
    expect(byId('plugin-report-providers').textContent).toBe('Providers: main, alt');
    expect((byId('plugin-install-source') as HTMLInputElement).value).toBe('');
    expect(calls('list_installed_plugins')).toHaveLength(2);
  });

  it('keeps the review open on a failed confirmation; Escape does nothing while it runs', async () => {
    let answer: (value: unknown) => void = () => {};
    await openTab(
      healthy({
        prepare_plugin_install_from_url: preview(),
        confirm_plugin_install: () => new Promise((r) => (answer = r)),
      }),
    );
    type('plugin-install-source', 'HTTPS://example.com/Packed.ZIP');
    fireEvent.click(byId('plugin-install-button'));
    await screen.findByTestId('plugin-install-dialog');
    fireEvent.click(byId('plugin-install-confirm'));
    expect(byId('plugin-install-confirm').textContent).toBe(en.pluginInstall.installing);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(byId('plugin-install-backdrop'));
    expect(byId('plugin-install-dialog')).toBeTruthy();
    expect(calls('cancel_plugin_install')).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => answer(fail('disk full')));
    expect(byId('plugin-install-confirm-error').textContent).toBe(texts.confirmInstallFailed('disk full'));
    // Now Cancel works and drops the staged package.
    fireEvent.click(byId('plugin-install-cancel'));
    expect(screen.queryByTestId('plugin-install-dialog')).toBeNull();
    expect(calls('cancel_plugin_install')).toEqual([{ token: '1-1' }]);
    expect(onClose).not.toHaveBeenCalled();
    // Escape on a review that is not being confirmed cancels only the review;
    // the next one closes the settings dialog under it.
    fireEvent.click(byId('plugin-install-button'));
    await screen.findByTestId('plugin-install-dialog');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('plugin-install-dialog')).toBeNull();
    expect(calls('cancel_plugin_install')).toHaveLength(2);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
  });

  it('a reopening cancels the package left under review', async () => {
    const { rerender } = await openTab(healthy({ prepare_plugin_install_from_latest_json: preview({ token: '7-3' }) }));
    type('plugin-install-source', 'https://example.com/LATEST.json');
    fireEvent.click(byId('plugin-install-button'));
    await screen.findByTestId('plugin-install-dialog');
    // The core does not answer the cancel; the reopening does not wait for it.
    fakeCore(core.invoke, healthy({ cancel_plugin_install: () => new Promise(() => {}) }));
    rerender(dialog(false));
    rerender(dialog(true));
    expect(calls('cancel_plugin_install')).toEqual([{ token: '7-3' }]);
    expect(screen.queryByTestId('plugin-install-dialog')).toBeNull();
    await screen.findByTestId('plugin-install-source');
    expect((byId('plugin-install-source') as HTMLInputElement).value).toBe('');
  });

  it('installs a picked archive, shows prepare errors and uninstalls after the confirmation', async () => {
    core.dialogOpen.mockResolvedValue('/picked/packed.zip');
    core.dialogMessage.mockResolvedValueOnce('Cancel').mockResolvedValueOnce('Ok');
    await openTab(
      healthy({
        prepare_plugin_install_from_file: fail('archive has no manifest.json'),
        uninstall_plugin: null,
        restart_app: fail('not now'),
      }),
    );
    fireEvent.click(byId('plugin-pick-archive'));
    await settle();
    expect(core.dialogOpen).toHaveBeenCalledWith({ directory: false, multiple: false, filters: [{ name: 'Plugin archive', extensions: ['zip'] }] });
    expect(calls('prepare_plugin_install_from_file')).toEqual([{ filePath: '/picked/packed.zip' }]);
    expect(byId('plugin-install-error').textContent).toBe(texts.installFailed('archive has no manifest.json'));
    expect((byId('plugin-install-source') as HTMLInputElement).value).toBe('');
    // No review took the focus: it is back on the picker, not on the page body.
    await waitFor(() => expect(document.activeElement).toBe(byId('plugin-pick-archive')));

    fireEvent.click(byId('plugin-uninstall-packed'));
    await settle();
    expect(calls('uninstall_plugin')).toEqual([]);
    fireEvent.click(byId('plugin-uninstall-packed'));
    await settle();
    expect(core.dialogMessage).toHaveBeenLastCalledWith(texts.uninstallConfirm('packed'), expect.objectContaining({ kind: 'warning' }));
    expect(calls('uninstall_plugin')).toEqual([{ pluginId: 'packed' }]);
    expect(byId('plugin-install-notice').textContent).toBe(texts.removed('packed'));
    expect(screen.queryByTestId('plugin-install-error')).toBeNull();
    fireEvent.click(byId('plugin-restart-now'));
    await settle();
    expect(calls('restart_app')).toHaveLength(1);
  });
});
