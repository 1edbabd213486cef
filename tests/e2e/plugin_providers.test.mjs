// A plugin's provider at work in the real app: the sample plugin, installed
// in the data folder, is listed after the built-in providers, searched and
// enriched through the provider commands, fetches from an allow-listed
// loopback host through the host, and is restarted (a new process with the
// new proxy environment) when the proxy choice changes, while the app keeps
// answering.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scaled, startApp, waitFor } from './lib/harness.mjs';
import { preparedDataHome } from './lib/page.mjs';
import { SAMPLE_PLUGIN as samplePlugin, installSample, loopbackFetch } from './lib/sample_plugin.mjs';

const PROXY_URL = 'http://127.0.0.1:3128';

function candidate(title, extra = {}) {
  return {
    id: 'c1', provider_id: 'sample_p', provider_name: 'Sample provider', external_id: 'x1',
    title, premiered: '', runtime: '', director: '', studio: '', maker: '', label: '',
    actors: [], tags: [], cover_url: '', sample_urls: [], confidence: 0.5, poster_hue: 0,
    media_kind: 'movie', ...extra,
  };
}

// The sample plugin serving movies, allowed to fetch from the loopback server.
function installMovies(dataDir, port) {
  const dir = installSample(dataDir, {
    kind: { id: 'movie', display_name: 'Movies' },
    manifest: { host_capabilities: loopbackFetch(port) },
  });
  writeFileSync(join(dir, 'search.json'), JSON.stringify([candidate('First'), candidate('Second')]));
  return dir;
}

const pidOf = (dir) => Number(readFileSync(join(dir, 'sample_plugin.pid'), 'utf8'));

describe('plugin providers', () => {
  let app;
  let prepared;
  let dir;
  let server;
  const seen = [];

  before(async () => {
    assert.ok(existsSync(samplePlugin), `sample plugin not built at ${samplePlugin}`);
    server = createServer((req, res) => {
      seen.push(req.url);
      res.end(`fetched ${req.url}`);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    prepared = preparedDataHome({ network_proxy: { mode: 'none' } });
    dir = installMovies(prepared.dataDir, server.address().port);
    app = await startApp({ env: prepared.env });
  });

  after(async () => {
    await app?.stop();
    server?.close();
    prepared?.remove();
  });

  // Seven requests through the plugin and one wait of 30 s for its restart.
  it('lists, searches and enriches through the plugin, and restarts it on a proxy change', { timeout: scaled(120000) }, async () => {
    const url = `http://localhost:${server.address().port}/poster`;
    const listed = await app.invoke('list_providers');
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.deepEqual(listed.value.map((p) => p.id), ['tmdb', 'omdb', 'tvmaze', 'sample_p'], app.appLog());
    assert.equal(listed.value[3].display_name, 'Sample provider');

    const query = { kind: 'movie', title: `fetch:${url}`, year: 1995 };
    const found = await app.invoke('search_provider', { providerId: 'sample_p', query });
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.deepEqual(found.value.map((c) => c.title), ['First', 'Second']);
    assert.equal(found.value[0].plot, 'fetched /poster');
    assert.deepEqual(seen, ['/poster']);

    const enriched = await app.invoke('enrich_candidate', { candidate: candidate('plain') });
    assert.equal(enriched.ok, true, JSON.stringify(enriched));
    assert.equal(enriched.value.title, 'plain');

    // A host outside the allowlist is refused by the host, and nothing is fetched.
    const refused = await app.invoke('search_provider', {
      providerId: 'sample_p', query: { kind: 'movie', title: 'fetch:http://elsewhere.invalid/x', year: 1 },
    });
    assert.equal(refused.ok, true, JSON.stringify(refused));
    assert.match(refused.value[0].plot, /^host\.http_fetch blocked: /);
    assert.deepEqual(seen, ['/poster']);

    const status = await app.invoke('list_plugin_status');
    assert.deepEqual(status, { ok: true, value: [{ plugin_id: 'sample', display_name: 'Sample' }] });

    const before = pidOf(dir);
    const changed = await app.invoke('set_network_proxy', { mode: 'custom', url: PROXY_URL });
    assert.equal(changed.ok, true, JSON.stringify(changed));
    assert.equal(changed.value.plugin_restart_error, null);
    const after = await waitFor(() => (pidOf(dir) !== before ? pidOf(dir) : null), {
      timeout: 30000,
      what: 'the plugin to restart',
    });
    assert.notEqual(after, before);
    const env = JSON.parse(readFileSync(join(dir, 'sample_plugin.env.json'), 'utf8'));
    assert.equal(env.QUILLERY_NETWORK_PROXY_MODE, 'custom');
    assert.equal(env.QUILLERY_NETWORK_PROXY_URL, PROXY_URL);

    // The new process answers the next search; the app kept answering.
    const again = await app.invoke('search_provider', { providerId: 'sample_p', query: { kind: 'movie', title: 'x', year: 1 } });
    assert.equal(again.ok, true, JSON.stringify(again));
    assert.equal(again.value.length, 2);
    const restarted = await app.invoke('restart_plugin', { pluginId: 'nope' });
    assert.deepEqual(restarted, { ok: false, error: 'unknown plugin: nope' });
  });
});
