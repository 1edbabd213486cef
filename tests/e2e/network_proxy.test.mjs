// A custom proxy with a password in the real app: the page only ever gets the
// URL with the password masked, through the bridge and in the General tab of
// the settings dialog; saving the masked form back keeps the real password in
// settings.json, and testing the masked form goes through a proxy on
// 127.0.0.1 with the stored credentials, while a masked URL naming another
// proxy never carries them there.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { openSettings, pageErrors, preparedDataHome, recordPageErrors } from './lib/page.mjs';

const USER = 'alice';
const PASSWORD = 'secret';
// The probe target: a name that does not resolve, so only a proxy can answer it.
const TMDB_API = 'http://tmdb.e2e.invalid';
const PROBE_URL = `${TMDB_API}/3/configuration`;
const basic = (user, password) => `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;

// A forward proxy on 127.0.0.1 that answers every request with 204 and keeps
// the absolute URL asked for and the Proxy-Authorization header it came with.
async function startProxy() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, auth: req.headers['proxy-authorization'] ?? null });
    res.writeHead(204).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    server,
    seen,
    port: server.address().port,
    probes: () => seen.filter((r) => r.url === PROBE_URL),
    stop: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

const sel = (testId) => `[data-testid="${testId}"]`;

describe('network proxy: the password stays masked', () => {
  let prepared;
  let app;
  let proxy;
  let other;
  let real;
  let masked;

  const storedUrl = () => JSON.parse(readFileSync(join(prepared.dataDir, 'settings.json'), 'utf8')).network_proxy;
  const text = (testId) =>
    app.session.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [sel(testId)]);
  const urlField = () => app.session.execute('return document.querySelector(arguments[0])?.value ?? null;', [sel('proxy-url')]);
  // Everything of the page a password could show up in: the markup, the text
  // and the current value of every field.
  const pageShows = (needle) =>
    app.session.execute(
      `const needle = arguments[0];
       const fields = [...document.querySelectorAll('input, textarea, select')].map((el) => el.value);
       return [document.documentElement.outerHTML, document.body.innerText, ...fields].some((t) => t.includes(needle));`,
      [needle],
    );

  before(async () => {
    proxy = await startProxy();
    other = await startProxy();
    real = `http://${USER}:${PASSWORD}@127.0.0.1:${proxy.port}`;
    masked = `http://${USER}:***@127.0.0.1:${proxy.port}/`;
    prepared = preparedDataHome({ network_proxy: { mode: 'none' } });
    app = await startApp({ env: { ...prepared.env, QUILLERY_TMDB_API_URL: TMDB_API } });
    await recordPageErrors(app.session);
  });

  after(async () => {
    await app?.stop();
    proxy?.stop();
    other?.stop();
    prepared?.remove();
  });

  it('answers the bridge masked, stores the real password and tests through it', async () => {
    const set = await app.invoke('set_network_proxy', { mode: 'custom', url: real });
    assert.deepEqual(set, { ok: true, value: { mode: 'custom', url: masked, plugin_restart_error: null } });
    const got = await app.invoke('get_network_proxy');
    assert.deepEqual(got, { ok: true, value: { mode: 'custom', url: masked, plugin_restart_error: null } });
    assert.deepEqual(storedUrl(), { mode: 'custom', url: real });

    // The masked form stands for the stored password at the stored proxy.
    const tested = await app.invoke('test_network_proxy', { mode: 'custom', url: masked });
    assert.equal(tested.ok, true, JSON.stringify(tested));
    assert.equal(tested.value.reachable, true, JSON.stringify(tested.value));
    assert.equal(tested.value.status, 204);
    assert.deepEqual(proxy.probes(), [{ url: PROBE_URL, auth: basic(USER, PASSWORD) }]);

    // The same masked form naming another proxy is refused: the stars stand for no password
    // there, and nothing reaches either proxy.
    const elsewhere = await app.invoke('test_network_proxy', {
      mode: 'custom',
      url: `http://${USER}:***@127.0.0.1:${other.port}/`,
    });
    assert.equal(elsewhere.ok, false, JSON.stringify(elsewhere));
    assert.match(elsewhere.error, /shows as \*\*\* only for the saved proxy/);
    assert.deepEqual(other.probes(), []);
    assert.equal(proxy.probes().length, 1);
    assert.deepEqual(storedUrl(), { mode: 'custom', url: real });
  });

  it('shows the masked URL in the General tab, keeps the password on save and tests through it', async () => {
    await openSettings(app.session);
    await app.session.clickWhenReady(sel('settings-tab-general'));
    await waitFor(async (note) => {
      const value = await urlField();
      note(value);
      return value === masked;
    }, { what: 'the masked proxy URL in its field' });
    assert.equal(await app.session.execute('return document.querySelector(arguments[0]).value;', [sel('proxy-mode')]), 'custom');
    assert.equal(await pageShows(PASSWORD), false, 'the page shows the proxy password');

    // Saved unchanged: the stored password stays, the field stays masked.
    await app.session.clickWhenReady(sel('proxy-save'));
    await waitFor(async () => (await text('proxy-notice')) === 'Proxy settings saved. Loaded plugins were restarted.', {
      what: 'the proxy saved',
    });
    const stored = storedUrl();
    assert.equal(stored.mode, 'custom');
    assert.ok([real, `${real}/`].includes(stored.url), JSON.stringify(stored));
    assert.equal(await urlField(), masked);

    // The page's test sends the field as it stands; the proxy gets the stored credentials.
    const before = proxy.probes().length;
    await app.session.clickWhenReady(sel('proxy-test'));
    await waitFor(async () => (await text('proxy-notice')) === 'Proxy test reached the probe endpoint (HTTP 204).', {
      timeout: 30000,
      what: 'the proxy test',
    });
    assert.deepEqual(proxy.probes().slice(before), [{ url: PROBE_URL, auth: basic(USER, PASSWORD) }]);
    assert.equal(await text('proxy-error'), null);
    assert.equal(await pageShows(PASSWORD), false, 'the page shows the proxy password');
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
