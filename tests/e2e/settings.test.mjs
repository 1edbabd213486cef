// The settings dialog in the real window: preferences that survive a restart,
// provider keys, defaults, the TMDB host and reachability against the fake
// services, and the custom output profile built from the template palette.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { pageErrors, preparedDataHome, recordPageErrors } from './lib/page.mjs';

const sel = (testId) => `[data-testid="${testId}"]`;
const click = (app, css) => app.session.clickWhenReady(css);
const type = (app, css, text) => app.session.typeWhenReady(css, text);
const text = (app, testId) =>
  app.session.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [sel(testId)]);
const waitText = (app, testId, expected, timeout = 30000) =>
  waitFor(async () => (await text(app, testId)) === expected, { timeout, what: `${testId} to read ${JSON.stringify(expected)}` });
const chooseOption = (app, testId, value) => click(app, `${sel(testId)} option[value="${value}"]`);
const readSettings = (dataDir) => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));
const painted = (app) =>
  app.session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));');
// Checking reachability and testing the proxy go out to the fake services.
const NETWORK_CHECK = 60000;

async function openSettings(app) {
  await waitFor(async () => (await app.session.execute(`return !!document.querySelector('${sel('settings-button')}');`)), {
    what: 'the top bar',
  });
  await click(app, sel('settings-button'));
  await waitFor(async () => (await app.session.execute(`return !!document.querySelector('${sel('settings-dialog')}');`)), {
    what: 'the settings dialog',
  });
}

const checked = (app, testId) => app.session.execute('return document.querySelector(arguments[0])?.checked ?? null;', [sel(testId)]);

describe('settings: general preferences', () => {
  let dataHome;
  let app;
  let folder;
  before(async () => {
    dataHome = preparedDataHome({});
    folder = realpathSync(mkdtempSync(join(tmpdir(), 'quillery-e2e-fast-undo-')));
    app = await startApp({ env: dataHome.env });
    await recordPageErrors(app.session);
  });
  after(async () => {
    await app?.stop();
    dataHome?.remove();
    rmSync(folder, { recursive: true, force: true });
  });

  it('keeps the language, the apply flag and the proxy mode across a restart', async () => {
    await openSettings(app);
    await chooseOption(app, 'language-select', 'zh-Hans');
    await waitText(app, 'language-notice', '语言已保存。');
    await waitFor(async () => (await checked(app, 'skip-apply-confirm')) === false, { what: 'the flag to load' });
    await click(app, sel('skip-apply-confirm'));
    await waitFor(async () => (await checked(app, 'skip-apply-confirm')) === true, { what: 'the flag to be saved' });
    await chooseOption(app, 'proxy-mode', 'none');
    await click(app, sel('proxy-save'));
    await waitText(app, 'proxy-notice', '代理设置已保存。已加载的插件已重新启动。');

    // Fast undo: the warning, then the folder picker; then removed again.
    app.answerDialogs({ message: 'Ok', open: folder });
    await click(app, sel('fast-undo-add'));
    await waitFor(async () => ((await text(app, 'fast-undo-list')) ?? '').includes(folder), { what: 'the folder listed' });
    assert.deepEqual(readSettings(dataHome.dataDir).fast_undo_paths, [folder]);
    const dialogs = app.readDialogLog();
    assert.deepEqual(dialogs.map((d) => d.op), ['message', 'open']);
    assert.equal(dialogs[0].options.kind, 'warning');
    await click(app, `${sel('fast-undo-list')} button`);
    await waitFor(async () => (await text(app, 'fast-undo-empty')) !== null, { what: 'the folder removed' });

    const stored = readSettings(dataHome.dataDir);
    assert.equal(stored.ui_language, 'zh-Hans');
    assert.equal(stored.skip_apply_confirm, true);
    assert.equal(stored.network_proxy.mode, 'none');
    assert.deepEqual(await pageErrors(app.session), []);
    await app.stop();

    app = await startApp({ env: dataHome.env });
    await waitFor(async () => (await app.session.execute('return document.documentElement.lang;')) === 'zh-Hans', {
      what: 'the page in Chinese',
    });
    assert.equal(await app.session.execute(`return document.querySelector('${sel('settings-button')}').title;`), '设置');
    await openSettings(app);
    await waitFor(async () => (await checked(app, 'skip-apply-confirm')) === true, { what: 'the flag ticked' });
    assert.equal(await app.session.execute(`return document.querySelector('${sel('proxy-mode')}').value;`), 'none');
    assert.equal(await app.session.execute(`return document.querySelector('${sel('language-select')}').value;`), 'zh-Hans');
  });
});

describe('settings: metadata providers against the fake services', () => {
  let app;
  before(async () => {
    app = await startApp({ fakeServices: true, env: { TMDB_API_KEY: '', OMDB_API_KEY: '' } });
    await recordPageErrors(app.session);
    await openSettings(app);
    await click(app, sel('settings-tab-metadataProviders'));
    await waitFor(async () => (await text(app, 'key-source-tmdb')) !== null, { what: 'the key sources' });
  });
  after(async () => {
    await app?.stop();
  });

  it('tests, saves, re-tests and clears the TMDB key', async () => {
    await waitText(app, 'key-source-tmdb', 'Current source: NOT CONFIGURED — TMDB searches will fail');
    await type(app, sel('key-input-tmdb'), 'wrong-key');
    await click(app, sel('key-test-tmdb'));
    await waitText(app, 'key-error-tmdb', 'Test failed: TMDB returned 401 Unauthorized — the key is invalid or revoked.');
    await app.session.execute(
      `const input = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
      [sel('key-input-tmdb')],
    );
    await type(app, sel('key-input-tmdb'), 'e2e-tmdb-key');
    await click(app, sel('key-test-tmdb'));
    await waitText(app, 'key-notice-tmdb', 'Key looks valid (TMDB /3/configuration returned 200). Click Save to persist.');
    await click(app, sel('key-save-tmdb'));
    await waitText(app, 'key-notice-tmdb', 'Saved. TMDB searches will use this key on next request.');
    await waitText(app, 'key-source-tmdb', 'Current source: Settings (user-supplied)');
    assert.equal(await text(app, 'key-test-tmdb'), 'Test saved');
    await click(app, sel('key-test-tmdb'));
    await waitText(app, 'key-notice-tmdb', 'Current TMDB key looks valid (TMDB /3/configuration returned 200).');
    await click(app, sel('key-clear-tmdb'));
    await waitText(app, 'key-notice-tmdb', 'Cleared. Falling back to env / build-baked key (if any).');
    await waitText(app, 'key-source-tmdb', 'Current source: NOT CONFIGURED — TMDB searches will fail');
  });

  it('tests and saves the OMDb key and tests the stored one', async () => {
    await type(app, sel('key-input-omdb'), 'e2e-omdb-key');
    await click(app, sel('key-test-omdb'));
    await waitText(app, 'key-notice-omdb', 'Key looks valid (OMDb returned a movie response). Click Save to persist.');
    await click(app, sel('key-save-omdb'));
    await waitText(app, 'key-source-omdb', 'Current source: Settings (user-supplied)');
    await click(app, sel('key-test-omdb'));
    await waitText(app, 'key-notice-omdb', 'Current OMDb key looks valid (OMDb returned a movie response).');
    await click(app, sel('key-clear-omdb'));
    await waitText(app, 'key-notice-omdb', 'Cleared. Falling back to OMDB_API_KEY env var (if any).');
  });

  it('saves the movie default provider and the TMDB API host', async () => {
    await chooseOption(app, 'default-provider-movie', 'omdb');
    await waitText(app, 'default-notice-movie', 'Default provider saved: OMDb');
    assert.equal(readSettings(app.dataDir).media_kind_default_providers.movie, 'omdb');
    // The fake services stand in for both hosts: the core answers the host it uses.
    await chooseOption(app, 'tmdb-api-host', 'api.tmdb.org');
    await waitFor(async () => ((await text(app, 'key-notice-tmdb')) ?? '').startsWith('TMDB API host saved: '), {
      what: 'the host saved',
    });
  });

  it('checks reachability from the setup panel and tests the proxy', async () => {
    await click(app, sel('network-setup-check'));
    await waitFor(async () => (await app.session.execute(`return document.querySelectorAll('${sel('reachability-result')}').length;`)) > 0, {
      timeout: NETWORK_CHECK,
      what: 'the reachability results',
    });
    const states = await app.session.execute(
      `return [...document.querySelectorAll('${sel('reachability-result')}')].map((el) => [el.dataset.resultId, el.querySelector('${sel('reachability-state')}').textContent]);`,
    );
    assert.ok(states.some(([id, state]) => id === 'tmdb-api-primary' && state === 'Reachable'), JSON.stringify(states));
    await click(app, sel('network-setup-open-proxy'));
    await waitFor(async () => (await text(app, 'proxy-test')) !== null, { what: 'the general tab' });
    await chooseOption(app, 'proxy-mode', 'none');
    await click(app, sel('proxy-test'));
    await waitFor(async () => ((await text(app, 'proxy-notice')) ?? '').startsWith('Proxy test reached the probe endpoint'), {
      timeout: NETWORK_CHECK,
      what: 'the proxy test',
    });
    assert.deepEqual(await pageErrors(app.session), []);
  });
});

describe('settings: the custom output profile', () => {
  let dataHome;
  let app;
  before(async () => {
    dataHome = preparedDataHome({});
    app = await startApp({ env: dataHome.env });
    await recordPageErrors(app.session);
  });
  after(async () => {
    await app?.stop();
    dataHome?.remove();
  });

  const chip = (palette, part) => `${sel(palette)} [data-template-part="${part}"]`;
  const clearField = (testId) =>
    app.session.execute(
      `const input = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
      [sel(testId)],
    );
  const fieldValue = (testId) => app.session.execute('return document.querySelector(arguments[0]).value;', [sel(testId)]);

  it('builds the movie path from chips and typing, saves it and keeps it after a restart', async () => {
    await openSettings(app);
    await click(app, sel('settings-tab-output'));
    await click(app, `${sel('profile-picker')} [data-profile-id="custom"]`);
    await waitFor(async () => (await text(app, 'custom-editor')) !== null, { what: 'the custom editor' });
    await clearField('custom-movie-path');
    await type(app, sel('custom-movie-path'), 'Films');
    for (const part of ['/', '{title}', ' (', '{year}', ')', '/', '{title}']) await click(app, chip('custom-movie-palette', part));
    assert.equal(await fieldValue('custom-movie-path'), 'Films/{title} ({year})/{title}');
    if ((await checked(app, 'custom-movie-artwork-poster')) !== true) await click(app, sel('custom-movie-artwork-poster'));
    await click(app, sel('custom-save'));
    await waitText(app, 'output-notice', 'Saved Custom profile.');
    const expectSummary = async () => {
      await waitText(app, 'summary-movie-path', 'Films/{title} ({year})/{title}');
      assert.equal(await text(app, 'summary-movie-nfo'), 'Films/{title} ({year})/{title}.nfo');
      assert.ok((await text(app, 'summary-movie-artwork')).split('\n').includes('poster: Films/{title} ({year})/poster.jpg'));
    };
    await expectSummary();
    const stored = readSettings(dataHome.dataDir);
    assert.equal(stored.app_default_profile_id, 'custom');
    assert.equal(stored.custom_profile.naming.movie_video, 'Films/{title} ({year})/{title}');
    assert.equal(stored.custom_profile.sidecars.movie_artwork.poster, 'Films/{title} ({year})/poster.jpg');

    // A refused template: the humanised error, and nothing stored.
    const before = readFileSync(join(dataHome.dataDir, 'settings.json'), 'utf8');
    await type(app, sel('custom-movie-path'), '/{nope');
    await click(app, sel('custom-save'));
    await waitFor(async () => ((await text(app, 'output-error')) ?? '').startsWith('Could not save Custom profile: '), {
      what: 'the refusal',
    });
    const error = await text(app, 'output-error');
    assert.match(error, /closing "}"|isn't recognized|folder level|character/, error);
    assert.equal(readFileSync(join(dataHome.dataDir, 'settings.json'), 'utf8'), before);
    assert.deepEqual(await pageErrors(app.session), []);

    await app.stop();
    app = await startApp({ env: dataHome.env });
    await openSettings(app);
    await click(app, sel('settings-tab-output'));
    await expectSummary();
  });

  it('overrides and resets a built-in profile path', async () => {
    await click(app, `${sel('profile-picker')} [data-profile-id="kodi-first"]`);
    await waitFor(async () => (await text(app, 'profile-edit-paths')) !== null, { what: 'the Kodi card' });
    await click(app, sel('profile-edit-paths'));
    await clearField('override-movie-path');
    await type(app, sel('override-movie-path'), 'K/');
    await click(app, chip('override-movie-palette', '{title}'));
    await click(app, sel('override-save'));
    await waitFor(async () => ((await text(app, 'output-notice')) ?? '').startsWith('Saved path overrides for '), { what: 'the override' });
    assert.equal(await text(app, 'summary-movie-path'), 'K/{title}');
    assert.equal(readSettings(dataHome.dataDir).app_default_profile_id, 'kodi-first');
    await click(app, sel('profile-edit-paths'));
    await click(app, sel('override-reset'));
    await waitFor(async () => ((await text(app, 'output-notice')) ?? '').startsWith('Reset '), { what: 'the reset' });
    assert.notEqual(await text(app, 'summary-movie-path'), 'K/{title}');
    await click(app, `${sel('profile-picker')} [data-profile-id="custom"]`);
    await waitFor(async () => (await text(app, 'custom-editor')) !== null, { what: 'the custom editor' });
    await click(app, sel('custom-reset'));
    await waitText(app, 'output-notice', 'Reset Custom profile to Plex-first defaults.');
  });

  it('draws each tab at 1440×900 and 900×600', async () => {
    for (const [width, height] of [
      [1440, 900],
      [900, 600],
    ]) {
      await app.session.setWindowRect({ width, height });
      await waitFor(
        async () => (await app.session.execute('return [innerWidth, innerHeight].join();')) === `${width},${height}`,
        { what: `a ${width}x${height} viewport` },
      );
      for (const tab of ['general', 'output', 'metadataProviders', 'updates']) {
        // Each tab is drawn from its top, the tab bar in view.
        await app.session.execute(`document.querySelector('${sel('settings-dialog')}').scrollTop = 0;`);
        await click(app, sel(`settings-tab-${tab}`));
        await painted(app);
        const box = await app.session.execute(
          `const r = document.querySelector('${sel('settings-dialog')}').getBoundingClientRect();
           return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, vw: innerWidth, vh: innerHeight };`,
        );
        assert.ok(box.left >= 0 && box.right <= box.vw && box.top >= 0 && box.bottom <= box.vh, JSON.stringify(box));
        assert.ok(box.right - box.left <= 640, JSON.stringify(box));
        await app.saveScreenshot(`settings-${tab}-${width}x${height}`);
      }
    }
  });
});

describe('settings: the update check against a fake update site', () => {
  let app;
  let site;
  let answer = 200;
  const download = 'https://downloads.example/quillery-1.0.5.dmg';
  before(async () => {
    site = createServer((req, res) => {
      if (answer !== 200 || req.url !== '/latest.json') {
        res.writeHead(answer === 200 ? 404 : answer).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ version: '1.0.5', published_at: '2026-12-01', release_notes: ['Faster scans', 'Settings dialog'], download_url: download }));
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    app = await startApp({
      env: { QUILLERY_UPDATE_URL: `http://127.0.0.1:${site.address().port}`, no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' },
    });
    await recordPageErrors(app.session);
  });
  after(async () => {
    await app?.stop();
    site?.closeAllConnections();
    site?.close();
  });

  it('shows the available version with its notes, opens its download page, and words a failing site', async () => {
    await openSettings(app);
    await click(app, sel('settings-tab-updates'));
    assert.equal(await text(app, 'update-current-version'), 'Current version: 1.0.4');
    await click(app, sel('update-check'));
    await waitText(app, 'update-available', 'Version 1.0.5 is available.', 30000);
    const notes = await app.session.execute(`return [...document.querySelectorAll('${sel('update-notes')} li')].map((li) => li.textContent);`);
    assert.deepEqual(notes, ['Faster scans', 'Settings dialog']);
    await click(app, sel('update-download'));
    await waitFor(async () => app.readOpenerLog().includes(download), { what: 'the download page opened' });
    await app.saveScreenshot('settings-updates-available');

    answer = 500;
    await click(app, sel('update-check'));
    await waitText(app, 'update-unavailable', 'Could not check for updates: update manifest returned HTTP 500', 30000);
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
