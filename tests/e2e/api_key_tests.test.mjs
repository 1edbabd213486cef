// The API key commands in the real window: keys stored in the throwaway
// keyring of the test's own D-Bus session, and the key tests answered by the
// fake TMDB and OMDb services.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';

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
