// Installed plugins in the real window: the listing of the data folder's
// plugins (only valid plugin folders, the stored default provider applied)
// and the reachability report of a plugin provider, probing a loopback host
// over plain http as the manifest allows.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { preparedDataHome } from './lib/page.mjs';

function startServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('ok');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, requests }));
  });
}

function writePlugin(dataDir, folder, manifest) {
  const dir = join(dataDir, 'plugins', folder);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'manifest.json'), typeof manifest === 'string' ? manifest : JSON.stringify(manifest, null, 2));
}

function loopbackManifest(host) {
  return {
    schema_version: 1,
    id: 'loopy',
    version: '0.3.1',
    display_name: 'Loopy',
    binary: 'bin/loopy',
    media_kinds: [
      { id: 'clip', display_name: 'Clip', default_provider_id: 'loopy_main', filename_template: { basename_template: '{title}' } },
    ],
    providers: [
      { id: 'loopy_main', display_name: 'Loopy Main', supported_kinds: ['clip'], reachability_hosts: [host] },
      { id: 'loopy_alt', display_name: 'Loopy Alt', supported_kinds: ['clip'] },
    ],
    host_capabilities: { http_fetch: { allowed_hosts: [host] }, allow_http_hosts: [host] },
    settings_schema: { kind_settings: {} },
  };
}

describe('installed plugins', () => {
  let app;
  let data;
  let fake;
  let host;

  before(async () => {
    fake = await startServer();
    // A domain name, since IP literals are never allowed; plain http only
    // because allow_http_hosts names it.
    host = `localhost:${fake.port}`;
    data = preparedDataHome({
      network_proxy: { mode: 'none' },
      plugin_settings: { loopy: { default_provider_id_by_kind: { clip: ' loopy_alt ' } } },
    });
    writePlugin(data.dataDir, 'loopy', loopbackManifest(host));
    writePlugin(data.dataDir, 'broken', { ...loopbackManifest(host), id: 'broken', binary: '../escape' });
    writePlugin(data.dataDir, '.install-staging-x', { ...loopbackManifest(host), id: 'staged' });
    app = await startApp({ env: data.env });
  });

  after(async () => {
    await app?.stop();
    data?.remove();
    fake?.server.close();
  });

  it('lists only the valid plugin, with the stored default provider', async () => {
    const reply = await app.invoke('list_installed_plugins');
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.deepEqual(reply.value, [
      {
        plugin_id: 'loopy',
        display_name: 'Loopy',
        version: '0.3.1',
        settings_schema: { kind_settings: {} },
        providers: [
          { id: 'loopy_main', display_name: 'Loopy Main', supported_kinds: ['clip'], reachability_hosts: [host] },
          { id: 'loopy_alt', display_name: 'Loopy Alt', supported_kinds: ['clip'], reachability_hosts: [] },
        ],
        media_kinds: [
          {
            id: 'clip',
            display_name: 'Clip',
            default_provider_id: 'loopy_alt',
            filename_template: { folder_template: '', basename_template: '{title}' },
          },
        ],
      },
    ]);
  });

  it("probes the provider's loopback host over plain http", async () => {
    const reply = await app.invoke('plugin_reachability_report', { pluginId: 'loopy', providerId: 'loopy_main' });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.deepEqual(reply.value, [
      {
        id: `plugin:loopy:loopy_main:${host}`,
        label: `Loopy Main: ${host}`,
        url: `http://${host}/`,
        source: 'loopy_main',
        reachable: true,
        status: 200,
        error: null,
      },
    ]);
    assert.deepEqual(fake.requests, ['GET /']);
  });

  it('names a plugin that is not installed', async () => {
    const reply = await app.invoke('plugin_reachability_report', { pluginId: 'broken', providerId: 'loopy_main' });
    assert.deepEqual(reply, {
      ok: false,
      error: 'broken: manifest validation failed: invalid binary path `../escape`: must be a relative path with no `..` components',
    });
    const missing = await app.invoke('plugin_reachability_report', { pluginId: 'staged', providerId: 'loopy_main' });
    assert.deepEqual(missing, { ok: false, error: 'staged: plugin `staged` is not installed' });
  });
});
