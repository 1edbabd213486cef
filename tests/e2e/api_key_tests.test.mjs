// The API key commands in the real window: keys stored in the throwaway
// keyring of the test's own D-Bus session, the key tests answered by the
// fake TMDB and OMDb services, and a keyring slow to answer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scaled, startApp, waitFor } from './lib/harness.mjs';
import { openSettings } from './lib/page.mjs';

describe('API keys and key tests', () => {
  let app;
  before(async () => {
    app = await startApp({ fakeServices: true, env: { TMDB_API_KEY: '', OMDB_API_KEY: '' } });
  });
  after(async () => {
    await app?.stop();
  });

  it('stores a TMDB key in the keyring, never in settings.json', async () => {
    assert.deepEqual(await app.invoke('tmdb_api_key_status'), { ok: true, value: 'none' });
    assert.deepEqual(await app.invoke('set_tmdb_api_key', { key: '  e2e-tmdb-key ' }), {
      ok: true,
      value: true,
    });
    assert.deepEqual(await app.invoke('tmdb_api_key_status'), { ok: true, value: 'settings' });
    const settings = join(app.dataDir, 'settings.json');
    if (existsSync(settings)) assert.doesNotMatch(readFileSync(settings, 'utf8'), /e2e-tmdb-key/);
  });

  it('tests the TMDB key in effect and typed keys against the service', async () => {
    assert.deepEqual(await app.invoke('test_current_tmdb_api_key'), { ok: true, value: null });
    assert.deepEqual(await app.invoke('test_tmdb_api_key', { key: 'e2e-tmdb-key' }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('test_tmdb_api_key', { key: 'wrong&key' }), {
      ok: false,
      error: 'TMDB returned 401 Unauthorized — the key is invalid or revoked.',
    });
    assert.deepEqual(await app.invoke('test_tmdb_api_key', { key: '   ' }), {
      ok: false,
      error: 'key must not be empty',
    });
    const seen = await app.serviceRequests('tmdb');
    assert.deepEqual(seen, [
      '/3/configuration?api_key=e2e-tmdb-key',
      '/3/configuration?api_key=e2e-tmdb-key',
      '/3/configuration?api_key=wrong%26key',
    ]);
  });

  it('tests OMDb keys, and refuses the current test without a key', async () => {
    assert.deepEqual(await app.invoke('test_current_omdb_api_key'), {
      ok: false,
      error: 'No OMDb API key is configured.',
    });
    assert.deepEqual(await app.invoke('test_omdb_api_key', { key: 'nope' }), {
      ok: false,
      error: 'OMDb returned unauthorized — the key is invalid or revoked.',
    });
    assert.deepEqual(await app.invoke('set_omdb_api_key', { key: 'e2e-omdb-key' }), { ok: true, value: true });
    assert.deepEqual(await app.invoke('test_current_omdb_api_key'), { ok: true, value: null });
    const seen = await app.serviceRequests('omdb');
    assert.deepEqual(seen, [
      '/?apikey=nope&i=tt1375666&type=movie&r=json',
      '/?apikey=e2e-omdb-key&i=tt1375666&type=movie&r=json',
    ]);
    // The TMDB key went nowhere else.
    for (const target of seen) assert.doesNotMatch(target, /e2e-tmdb-key/);
  });
});

// The desktop's keyring may keep a prompt up for minutes; a stand-in store
// that answers late shows that the window keeps answering meanwhile.
describe('API keys while the keyring is slow to answer', () => {
  const DELAY_MS = scaled(3000);
  let app;
  before(async () => {
    app = await startApp({
      env: { TMDB_API_KEY: '', OMDB_API_KEY: '', QUILLERY_E2E_SECRET_STORE_DELAY_MS: String(DELAY_MS) },
    });
  });
  after(async () => {
    await app?.stop();
  });

  it('answers other commands while a key is saved, and the key commands in the order sent', async () => {
    // Sent together from the page; the replies are listed as they arrive.
    const order = await app.session.executeAsync(
      `const [requests, done] = arguments;
       const arrived = [];
       const ids = requests.map((_, i) => 'e2e-slow-' + i + '-' + Math.random().toString(36).slice(2));
       const onReply = (event) => {
         const message = JSON.parse(event.detail);
         const i = ids.indexOf(message.id);
         if (i < 0) return;
         arrived.push({ cmd: requests[i].cmd, reply: message.reply });
         if (arrived.length === requests.length) {
           document.removeEventListener('quillery:reply', onReply);
           done(arrived);
         }
       };
       document.addEventListener('quillery:reply', onReply);
       requests.forEach(({ cmd, args }, i) => document.dispatchEvent(new CustomEvent('quillery:request', {
         detail: JSON.stringify({ id: ids[i], message: { kind: 'invoke', cmd, args } }) })));`,
      [
        [
          { cmd: 'set_tmdb_api_key', args: { key: 'slow-keyring-key' } },
          { cmd: 'tmdb_api_key_status', args: {} },
          { cmd: 'get_ui_language', args: {} },
          { cmd: 'e2e_echo', args: { value: 'still here' } },
        ],
      ],
    );
    assert.deepEqual(order, [
      { cmd: 'get_ui_language', reply: { ok: true, value: 'en' } },
      { cmd: 'e2e_echo', reply: { ok: true, value: 'still here' } },
      { cmd: 'set_tmdb_api_key', reply: { ok: true, value: true } },
      { cmd: 'tmdb_api_key_status', reply: { ok: true, value: 'settings' } },
    ]);
  });

  it('shows the key block waiting for the keyring while the window stays usable', async () => {
    await openSettings(app.session);
    await app.session.clickWhenReady('[data-testid="settings-tab-metadataProviders"]');
    await app.session.typeWhenReady('[data-testid="key-input-omdb"]', 'slow-omdb-key');
    await app.session.clickWhenReady('[data-testid="key-save-omdb"]');
    const waiting = await waitFor(
      () =>
        app.session.execute(
          `return document.querySelector('[data-testid="key-waiting-omdb"]')?.textContent ?? null;`,
        ),
      { what: 'the waiting line' },
    );
    assert.match(waiting, /^Waiting for the keyring/);
    // The window answers a command while the store is still busy.
    assert.deepEqual(await app.invoke('get_ui_language'), { ok: true, value: 'en' });
    assert.notEqual(
      await app.session.execute(`return document.querySelector('[data-testid="key-waiting-omdb"]')?.textContent ?? null;`),
      null,
      'the save had already ended',
    );
    await waitFor(
      async () =>
        (await app.session.execute(
          `return document.querySelector('[data-testid="key-notice-omdb"]')?.textContent ?? null;`,
        )) === 'Saved. OMDb movie searches will use this key on next request.',
      { timeout: 60000, what: 'the saved notice' },
    );
    assert.equal(
      await app.session.execute(`return !!document.querySelector('[data-testid="key-waiting-omdb"]');`),
      false,
    );
  });
});
