// Installing and removing plugins in the real window: a packed plugin is
// prepared from its path (a preview, nothing written), confirmed and listed;
// a second version is previewed as already installed and replaces the first
// only when asked; a publisher's latest.json on a loopback HTTPS server
// installs; uninstalling removes the folder.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { packZip } from './lib/pack.mjs';
import { preparedDataHome } from './lib/page.mjs';

function manifest(version) {
  return {
    schema_version: 1,
    id: 'packed',
    version,
    display_name: 'Packed Plugin',
    description: 'A plugin packed by the test',
    binary: 'bin/packed',
    media_kinds: [{ id: 'clip', display_name: 'Clip', default_provider_id: 'packed_main' }],
    providers: [{ id: 'packed_main', display_name: 'Packed', supported_kinds: ['clip'] }],
    host_capabilities: {
      http_fetch: { allowed_hosts: ['api.example.com'], static_headers: [['X-Api-Key', 'do-not-show']] },
    },
    settings_schema: { kind_settings: { clip: [{ id: 'mode', default: 'a', options: [{ value: 'a' }, { value: 'b' }] }] } },
  };
}

function pluginZip(version) {
  return packZip({
    'manifest.json': JSON.stringify(manifest(version)),
    'bin/packed': `#!/bin/sh\necho ${version}\n`,
  });
}

// A throwaway CA and a certificate for 127.0.0.1 that it signed.
function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=e2e test CA']);
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
  return { ca: join(dir, 'ca.pem'), cert: readFileSync(join(dir, 'server.pem')), key: readFileSync(join(dir, 'server.key')) };
}

describe('plugin install', () => {
  let app;
  let data;
  let work;
  let server;
  let base;
  const requests = [];
  const v3 = pluginZip('3.0.0');

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'quillery-e2e-pack-'));
    writeFileSync(join(work, 'packed-1.zip'), pluginZip('1.0.0'));
    writeFileSync(join(work, 'packed-2.zip'), pluginZip('2.0.0'));
    const certs = makeCertificates(work);
    server = createServer({ cert: certs.cert, key: certs.key }, (req, res) => {
      requests.push(req.url);
      if (req.url === '/latest.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          plugin_id: 'packed',
          version: '3.0.0',
          download_url: `${base}/packed-3.zip`,
          sha256: createHash('sha256').update(v3).digest('hex').toUpperCase(),
          notes: 'ignored',
        }));
      } else if (req.url === '/packed-3.zip') {
        res.writeHead(200, { 'content-type': 'application/zip' });
        res.end(v3);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `https://127.0.0.1:${server.address().port}`;
    data = preparedDataHome({ network_proxy: { mode: 'none' } });
    app = await startApp({ env: { ...data.env, QUILLERY_TEST_EXTRA_CA_FILE: certs.ca } });
  });

  after(async () => {
    await app?.stop();
    data?.remove();
    server?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const pluginsDir = () => join(data.dataDir, 'plugins');
  const installed = async () => {
    const reply = await app.invoke('list_installed_plugins');
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value.map((row) => `${row.plugin_id}@${row.version}`);
  };

  it('previews a packed plugin before anything is written, then installs it', async () => {
    const prepared = await app.invoke('prepare_plugin_install_from_file', { filePath: join(work, 'packed-1.zip') });
    assert.equal(prepared.ok, true, JSON.stringify(prepared));
    const { token, ...preview } = prepared.value;
    assert.match(token, /^\d+-\d+$/);
    assert.deepEqual(preview, {
      plugin_id: 'packed',
      version: '1.0.0',
      display_name: 'Packed Plugin',
      description: 'A plugin packed by the test',
      provider_ids: ['packed_main'],
      allowed_hosts: ['api.example.com'],
      allow_http_hosts: [],
      static_header_names: ['X-Api-Key'],
      binary_path: 'bin/packed',
      already_installed: false,
    });
    assert.equal(existsSync(pluginsDir()), false);

    const confirmed = await app.invoke('confirm_plugin_install', { token, allowOverwrite: false });
    assert.equal(confirmed.ok, true, JSON.stringify(confirmed));
    assert.equal(confirmed.value.install_path, join(pluginsDir(), 'packed'));
    assert.deepEqual(confirmed.value.allow_http_hosts, []);
    assert.equal(statSync(join(pluginsDir(), 'packed', 'bin', 'packed')).mode & 0o777, 0o755);
    assert.deepEqual(await installed(), ['packed@1.0.0']);
    // The per-kind setting commands read the installed manifest.
    const setting = await app.invoke('get_plugin_kind_setting', { pluginId: 'packed', kindId: 'clip', settingId: 'mode' });
    assert.equal(setting.ok, true, JSON.stringify(setting));
    assert.equal(setting.value, 'a');
    const provider = await app.invoke('get_plugin_default_provider', { pluginId: 'packed', kindId: 'clip' });
    assert.equal(provider.ok, true, JSON.stringify(provider));
    assert.equal(provider.value, 'packed_main');

    const again = await app.invoke('confirm_plugin_install', { token, allowOverwrite: false });
    assert.deepEqual(again, { ok: false, error: 'install token is unknown or expired' });
  });

  it('replaces an installed version only when asked', async () => {
    const prepared = await app.invoke('prepare_plugin_install_from_file', { filePath: join(work, 'packed-2.zip') });
    assert.equal(prepared.ok, true, JSON.stringify(prepared));
    assert.equal(prepared.value.already_installed, true);
    const refused = await app.invoke('confirm_plugin_install', { token: prepared.value.token, allowOverwrite: false });
    assert.deepEqual(refused, {
      ok: false,
      error: `plugin \`packed\` is already installed at ${join(pluginsDir(), 'packed')}. Uninstall it first before installing again.`,
    });
    assert.deepEqual(await installed(), ['packed@1.0.0']);
    const replaced = await app.invoke('confirm_plugin_install', { token: prepared.value.token, allowOverwrite: true });
    assert.equal(replaced.ok, true, JSON.stringify(replaced));
    assert.deepEqual(await installed(), ['packed@2.0.0']);
    assert.deepEqual(readdirSync(pluginsDir()), ['packed']);
  });

  it('cancels a prepared install', async () => {
    const prepared = await app.invoke('prepare_plugin_install_from_file', { filePath: join(work, 'packed-1.zip') });
    assert.equal(prepared.ok, true, JSON.stringify(prepared));
    assert.deepEqual(await app.invoke('cancel_plugin_install', { token: prepared.value.token }), { ok: true, value: null });
    const confirmed = await app.invoke('confirm_plugin_install', { token: prepared.value.token, allowOverwrite: true });
    assert.deepEqual(confirmed, { ok: false, error: 'install token is unknown or expired' });
  });

  it('installs from a latest.json on loopback HTTPS, and refuses plain http', async () => {
    const http = await app.invoke('prepare_plugin_install_from_url', { url: `http://127.0.0.1:${server.address().port}/packed-3.zip` });
    assert.deepEqual(http, { ok: false, error: 'scheme `http` is not allowed (HTTPS only)' });

    const prepared = await app.invoke('prepare_plugin_install_from_latest_json', { latestJsonUrl: `${base}/latest.json` });
    assert.equal(prepared.ok, true, JSON.stringify(prepared));
    assert.equal(prepared.value.version, '3.0.0');
    assert.equal(prepared.value.already_installed, true);
    assert.deepEqual(requests, ['/latest.json', '/packed-3.zip']);
    const replaced = await app.invoke('confirm_plugin_install', { token: prepared.value.token, allowOverwrite: true });
    assert.equal(replaced.ok, true, JSON.stringify(replaced));
    assert.deepEqual(await installed(), ['packed@3.0.0']);
  });

  it('uninstalls the plugin, removing its folder', async () => {
    const reply = await app.invoke('uninstall_plugin', { pluginId: 'packed' });
    assert.deepEqual(reply, { ok: true, value: null });
    assert.deepEqual(await installed(), []);
    assert.deepEqual(readdirSync(pluginsDir()), []);
    const refused = await app.invoke('uninstall_plugin', { pluginId: '..' });
    assert.deepEqual(refused, {
      ok: false,
      error: 'zip entry `..` would escape the install directory (path traversal refused)',
    });
  });
});
