// The plugins tab of the settings in the real window, with the real core, as
// a new user meets it: a package typed by its path is reviewed (providers,
// binary, hosts, header names; never a header value) and installed; a second
// version is recognised and replaces the first; a default provider, a kind
// setting and a file-name template stay saved across a reopening; a
// provider's hosts are checked; uninstalling asks first and removes the
// folder. Screenshots of the tab and the review in English and Simplified
// Chinese at two window sizes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { packZip } from './lib/pack.mjs';
import { pageErrors, preparedDataHome, recordPageErrors, screenshotAtSize } from './lib/page.mjs';

const HEADER_VALUE = 'header-value-that-must-stay-hidden';

function manifest(version) {
  return {
    schema_version: 1,
    id: 'packed',
    version,
    display_name: 'Packed Plugin',
    description: 'Finds <b>clips</b> by their code',
    binary: 'bin/packed',
    media_kinds: [
      {
        id: 'clip',
        display_name: 'Clip',
        default_provider_id: 'packed_main',
        filename_template: { folder_template: '{studio}/{id}', basename_template: '{id} - {title}' },
      },
    ],
    providers: [
      { id: 'packed_main', display_name: 'Packed Main', supported_kinds: ['clip'], reachability_hosts: ['localhost'] },
      { id: 'packed_alt', display_name: 'Packed Alternate', supported_kinds: ['clip'] },
    ],
    host_capabilities: {
      http_fetch: { allowed_hosts: ['api.example.com', 'localhost'], static_headers: [['X-Api-Key', HEADER_VALUE]] },
      allow_http_hosts: ['localhost'],
    },
    settings_schema: {
      kind_settings: {
        clip: [
          { id: 'mode', label: 'Lookup mode', default: 'a', options: [{ value: 'a', label: 'By code' }, { value: 'b', label: 'By title' }] },
          { id: 'broken', default: 'zzz', options: [{ value: 'a' }] },
        ],
      },
    },
  };
}

const pluginZip = (version) =>
  packZip({ 'manifest.json': JSON.stringify(manifest(version)), 'bin/packed': `#!/bin/sh\necho ${version}\n` });

const sel = (testId) => `[data-testid="${testId}"]`;

describe('plugins tab of the settings', () => {
  let app;
  let data;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'quillery-e2e-plugin-page-'));
    writeFileSync(join(work, 'packed-1.zip'), pluginZip('1.0.0'));
    writeFileSync(join(work, 'packed-2.zip'), pluginZip('2.0.0'));
    data = preparedDataHome({ network_proxy: { mode: 'none' } });
    app = await startApp({ env: { ...data.env, no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost' } });
    await recordPageErrors(app.session);
  });

  after(async () => {
    await app?.stop();
    data?.remove();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const exists = (testId) => app.session.execute('return !!document.querySelector(arguments[0]);', [sel(testId)]);
  const text = (testId) => app.session.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [sel(testId)]);
  const value = (testId) => app.session.execute('return document.querySelector(arguments[0])?.value ?? null;', [sel(testId)]);
  const texts = (css) => app.session.execute('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', [css]);
  const click = (testId) => app.session.clickWhenReady(sel(testId));
  const choose = (testId, option) => app.session.clickWhenReady(`${sel(testId)} option[value="${option}"]`);
  const typeInto = (testId, typed) => app.session.typeWhenReady(sel(testId), typed);
  const waitShown = (testId, what = testId) => waitFor(() => exists(testId), { what });
  const waitGone = (testId) => waitFor(async () => !(await exists(testId)), { what: `${testId} to go` });
  const waitText = (testId, expected) =>
    waitFor(async () => (await text(testId)) === expected, { what: `${testId} to read ${JSON.stringify(expected)}` });

  const openPluginsTab = async () => {
    await waitShown('settings-button', 'the top bar');
    if (!(await exists('settings-dialog'))) await click('settings-button');
    await waitShown('settings-dialog');
    await click('settings-tab-plugins');
    await waitShown('plugin-install-source', 'the install area');
  };
  const closeSettings = async () => {
    await click('settings-close');
    await waitGone('settings-dialog');
  };
  const clearSource = () =>
    app.session.execute(
      `const el = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '');
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
      [sel('plugin-install-source')],
    );
  const review = async (zip) => {
    await typeInto('plugin-install-source', join(work, zip));
    await click('plugin-install-button');
    await waitShown('plugin-install-dialog', 'the review');
  };
  const shots = async (name) => {
    for (const [width, height] of [
      [1440, 900],
      [900, 600],
    ]) {
      const { png } = await screenshotAtSize(app, `plugin-settings-${name}-${width}x${height}`, width, height);
      assert.ok(png.length > 1000);
    }
  };
  const pluginsDir = () => join(data.dataDir, 'plugins');

  it('reviews a package typed by its path and installs it', async () => {
    await openPluginsTab();
    assert.equal(await text('plugins-empty'), 'No plugins installed.');
    // Plain-http addresses, a plugin version file and a package, reach the core, which refuses them.
    for (const address of ['http://127.0.0.1:9/LATEST.JSON', 'http://127.0.0.1:9/packed.zip']) {
      await clearSource();
      await typeInto('plugin-install-source', address);
      await click('plugin-install-button');
      await waitText('plugin-install-error', 'Install failed: scheme `http` is not allowed (HTTPS only)');
    }
    await clearSource();
    assert.equal(await value('plugin-install-source'), '');

    await review('packed-1.zip');
    assert.equal(await text('plugin-install-error'), null);
    assert.equal(await text('plugin-install-name'), 'Packed Plugin 1.0.0');
    assert.equal(await text('plugin-install-id'), 'packed');
    assert.equal(await text('plugin-install-description'), 'Finds <b>clips</b> by their code');
    assert.equal(await text('plugin-install-providers'), 'packed_main, packed_alt');
    assert.equal(await text('plugin-install-binary'), 'bin/packed');
    assert.deepEqual(await texts(sel('plugin-install-host')), ['api.example.com', 'localhost']);
    // The host it may fetch over plain HTTP, listed under them and marked.
    assert.deepEqual(await texts(sel('plugin-install-http-host')), ['localhost']);
    assert.equal(
      await app.session.execute('return document.querySelector(arguments[0])?.parentElement?.textContent ?? null;', [
        sel('plugin-install-http-hosts'),
      ]),
      'Fetched without encryption (plain HTTP)localhost',
    );
    assert.equal(await text('plugin-install-headers'), 'X-Api-Key');
    assert.equal(await exists('plugin-install-already'), false);
    assert.equal(await text('plugin-install-confirm'), 'Install');
    const page = await app.session.execute('return document.documentElement.outerHTML;');
    assert.equal(page.includes(HEADER_VALUE), false, 'the header value is never on the page');
    assert.equal(existsSync(join(pluginsDir(), 'packed')), false, 'nothing is written before the confirmation');
    await shots('review-en');

    await click('plugin-install-confirm');
    await waitGone('plugin-install-dialog');
    await waitText('plugin-install-notice', 'Installed Packed Plugin 1.0.0. Restart the app to load it.');
    assert.equal(await text('plugin-report-providers'), 'Providers: packed_main, packed_alt');
    assert.equal(await text('plugin-report-headers'), 'Static headers: X-Api-Key');
    assert.equal(await value('plugin-install-source'), '');
    await waitShown('plugin-entry-packed', 'the new entry');
    assert.ok(existsSync(join(pluginsDir(), 'packed', 'manifest.json')));
    // The kind's two providers offer a choice; the broken declaration is left out.
    assert.equal(await value('plugin-provider-packed-clip'), 'packed_main');
    assert.equal(await value('plugin-setting-packed-clip-mode'), 'a');
    assert.equal(await exists('plugin-setting-packed-clip-broken'), false);
    assert.equal(await exists('plugin-template-packed-clip-using-default'), true);
    assert.equal(await value('plugin-template-packed-clip-folder'), '{studio}/{id}');
    await shots('tab-en');
  });

  it('recognises a second version and replaces the installed one; Cancel keeps it', async () => {
    await review('packed-2.zip');
    assert.match(await text('plugin-install-already'), /^Already installed\. Confirming will replace the existing copy of packed/);
    assert.equal(await text('plugin-install-confirm'), 'Replace existing install');
    await click('plugin-install-cancel');
    await waitGone('plugin-install-dialog');
    assert.match(readFileSync(join(pluginsDir(), 'packed', 'manifest.json'), 'utf8'), /"version":"1\.0\.0"/);

    await clearSource();
    await review('packed-2.zip');
    await click('plugin-install-confirm');
    await waitText('plugin-install-notice', 'Installed Packed Plugin 2.0.0. Restart the app to load it.');
    await waitFor(async () => ((await text('plugin-entry-name')) ?? '').includes('2.0.0'), { what: 'the entry to show 2.0.0' });
    assert.match(readFileSync(join(pluginsDir(), 'packed', 'manifest.json'), 'utf8'), /"version":"2\.0\.0"/);
  });

  it('keeps a default provider, a kind setting and a template across a reopening', async () => {
    await choose('plugin-provider-packed-clip', 'packed_alt');
    await choose('plugin-setting-packed-clip-mode', 'b');
    await waitFor(async () => (await app.invoke('get_plugin_kind_setting', { pluginId: 'packed', kindId: 'clip', settingId: 'mode' })).value === 'b', {
      what: 'the kind setting to be stored',
    });
    // The filename field holds the default; a chip of its palette appends a field to it.
    await app.session.clickWhenReady(`${sel('plugin-template-packed-clip-filename-palette')} [data-template-part="{year}"]`);
    await waitFor(async () => (await value('plugin-template-packed-clip-filename')) === '{id} - {title}{year}', { what: 'the chip inserted' });
    assert.equal(await exists('plugin-template-packed-clip-using-default'), false);
    await click('plugin-template-packed-clip-save');
    await waitText('plugin-template-packed-clip-notice', 'Saved. Plugin Apply will use this folder and filename format.');

    await closeSettings();
    await openPluginsTab();
    await waitFor(async () => (await value('plugin-provider-packed-clip')) === 'packed_alt', { what: 'the default provider read back' });
    await waitFor(async () => (await value('plugin-setting-packed-clip-mode')) === 'b', { what: 'the kind setting read back' });
    await waitFor(async () => (await value('plugin-template-packed-clip-filename')) === '{id} - {title}{year}', { what: 'the template read back' });
    assert.equal(await value('plugin-template-packed-clip-folder'), '{studio}/{id}');
    assert.equal(await exists('plugin-template-packed-clip-using-default'), false);
    const stored = await app.invoke('get_plugin_kind_filename_template', { kindId: 'clip' });
    assert.deepEqual(stored, { ok: true, value: { folder_template: '{studio}/{id}', basename_template: '{id} - {title}{year}' } });
    assert.deepEqual(await app.invoke('get_plugin_default_provider', { pluginId: 'packed', kindId: 'clip' }), { ok: true, value: 'packed_alt' });

    // "Use plugin default" goes back to the manifest's pair.
    await click('plugin-template-packed-clip-default');
    await waitText('plugin-template-packed-clip-notice', 'Cleared. Plugin Apply will use the plugin default format.');
    assert.equal(await value('plugin-template-packed-clip-filename'), '{id} - {title}');
    assert.deepEqual(await app.invoke('get_plugin_kind_filename_template', { kindId: 'clip' }), {
      ok: true,
      value: { folder_template: '', basename_template: '' },
    });
  });

  it("checks a provider's reachability hosts, alone and from the network setup panel", async () => {
    await click('plugin-reach-check-packed-packed_main');
    const results = `${sel('plugin-reach-packed-packed_main')} [data-testid="reachability-result"]`;
    await waitFor(async () => (await texts(results)).length === 1, { timeout: 60000, what: 'the reachability result' });
    const line = await app.session.execute('return document.querySelector(arguments[0]).textContent;', [results]);
    assert.match(line, /localhost/);
    // A reopening forgets the results; the panel's check runs every provider's again.
    await closeSettings();
    await openPluginsTab();
    assert.equal((await texts(results)).length, 0);
    await click('network-setup-check');
    await waitFor(async () => (await texts(results)).length === 1, { timeout: 60000, what: 'the check of every provider' });
    await waitFor(async () => (await text('network-setup-check')) === 'Check providers', { timeout: 60000, what: 'the check to end' });
  });

  it('shows the tab and the review in Simplified Chinese', async () => {
    await click('settings-tab-general');
    await choose('language-select', 'zh-Hans');
    await waitText('language-notice', '语言已保存。');
    await click('settings-tab-plugins');
    await waitShown('plugin-entry-packed');
    await shots('tab-zh-Hans');
    // The picker hands its file straight to the review; the field stays as it is.
    app.answerDialogs({ open: join(work, 'packed-1.zip') });
    await click('plugin-pick-archive');
    await waitShown('plugin-install-dialog', 'the review of the picked file');
    const picker = app.readDialogLog().at(-1);
    assert.equal(picker.op, 'open');
    assert.deepEqual(picker.options.filters, [{ name: '插件压缩包', extensions: ['zip'] }]);
    assert.equal(await value('plugin-install-source'), '');
    // Version 2 is installed now: the older package is offered as a replacement.
    assert.equal(await text('plugin-install-confirm'), '替换现有安装');
    assert.match(await text('plugin-install-already'), /^已安装。/);
    await shots('review-zh-Hans');
    await click('plugin-install-cancel');
    await waitGone('plugin-install-dialog');
    await click('settings-tab-general');
    await choose('language-select', 'en');
    await waitText('language-notice', 'Language saved.');
    await click('settings-tab-plugins');
    await waitShown('plugin-entry-packed');
  });

  it('uninstalls after the confirmation and removes the folder', async () => {
    const earlier = app.readDialogLog().length;
    app.answerDialogs({ message: 'Cancel' });
    await click('plugin-uninstall-packed');
    await waitFor(async () => app.readDialogLog().length === earlier + 1, { what: 'the confirmation' });
    assert.equal(await exists('plugin-entry-packed'), true);
    assert.ok(existsSync(join(pluginsDir(), 'packed')));

    app.answerDialogs({ message: 'Ok' });
    await click('plugin-uninstall-packed');
    await waitText('plugin-install-notice', 'Removed packed. Restart the app to fully unload its providers.');
    await waitGone('plugin-entry-packed');
    assert.equal(await text('plugins-empty'), 'No plugins installed.');
    assert.equal(existsSync(join(pluginsDir(), 'packed')), false);
    const dialogs = app.readDialogLog().slice(earlier);
    assert.deepEqual(dialogs.map((d) => d.op), ['message', 'message']);
    assert.equal(dialogs[1].options.kind, 'warning');
    assert.match(dialogs[1].options.message, /^Uninstall plugin "packed"\? Its directory will be removed\./);
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
