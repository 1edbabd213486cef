// Plugins as child processes of the real app: the sample plugin installed
// twice under one manifest id, an API key in the app's environment and a
// custom proxy stored. Exactly one copy keeps running, as the app's child in
// its own folder, with the proxy variables and without the key; the other
// copy's process is gone; once the app has quit no plugin process remains.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { scaled, startApp, waitFor } from './lib/harness.mjs';
import { preparedDataHome } from './lib/page.mjs';
import { SAMPLE_PLUGIN as samplePlugin, installSample } from './lib/sample_plugin.mjs';

const PROXY_URL = 'http://127.0.0.1:3128';

// One copy of the sample plugin in the plugins folder `folder`.
const installCopy = (dataDir, folder) =>
  installSample(dataDir, { folder, kind: { id: 'sample_kind', display_name: 'Sample' } });

// Running (not a zombie): its parent pid, else null.
function liveParent(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] === 'Z' ? null : Number(fields[1]);
  } catch {
    return null;
  }
}

function environOf(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)) {
    const eq = entry.indexOf('=');
    env[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return env;
}

describe('plugin runtime', () => {
  let app;
  let prepared;
  let folders;
  let pids = [];

  before(async () => {
    assert.ok(existsSync(samplePlugin), `sample plugin not built at ${samplePlugin}`);
    prepared = preparedDataHome({ network_proxy: { mode: 'custom', url: PROXY_URL } });
    folders = [installCopy(prepared.dataDir, 'first'), installCopy(prepared.dataDir, 'second')];
    app = await startApp({ env: { ...prepared.env, TMDB_API_KEY: 'tmdb-e2e-secret' } });
  });

  after(async () => {
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await app?.stop();
    prepared?.remove();
  });

  // The waits below add up to 100 s.
  it('keeps one copy of a manifest id running and stops it when the app quits', { timeout: scaled(150000) }, async () => {
    const appPid = app.pid();
    // Both copies were started by the loader; each recorded its pid.
    pids = await waitFor(
      () => (folders.every((dir) => existsSync(join(dir, 'sample_plugin.pid')))
        ? folders.map((dir) => Number(readFileSync(join(dir, 'sample_plugin.pid'), 'utf8')))
        : null),
      { timeout: 30000, what: 'both plugin copies to start' },
    );
    const running = await waitFor(() => {
      const live = pids.filter((pid) => liveParent(pid) !== null);
      return live.length === 1 ? live : null;
    }, { timeout: 20000, what: 'exactly one plugin copy to keep running' });
    const kept = running[0];
    const keptDir = folders[pids.indexOf(kept)];

    assert.equal(liveParent(kept), appPid, 'the plugin is not the app\'s child');
    assert.equal(readlinkSync(`/proc/${kept}/cwd`), keptDir);
    const env = environOf(kept);
    assert.equal(env.QUILLERY_NETWORK_PROXY_MODE, 'custom');
    assert.equal(env.QUILLERY_NETWORK_PROXY_URL, PROXY_URL);
    assert.equal(env.TMDB_API_KEY, undefined, 'the API key reached the plugin');
    assert.equal(env.XDG_DATA_HOME, prepared.env.XDG_DATA_HOME, 'the rest of the environment is kept');
    // The running copy answered its describe handshake.
    const requests = readFileSync(join(keptDir, 'sample_plugin.requests.jsonl'), 'utf8');
    assert.match(requests, /"method":"describe"/);

    // The window still serves commands.
    const listed = await app.invoke('list_installed_plugins');
    assert.equal(listed.ok, true, JSON.stringify(listed));

    await app.session.close();
    await waitFor(() => liveParent(appPid) === null, { timeout: 30000, what: 'the app to quit' });
    await waitFor(() => pids.every((pid) => liveParent(pid) === null), {
      timeout: 20000,
      what: 'no plugin process to remain',
    });
  });
});
