// Ending the app ends its plugins: a plugin that ignores the end of its
// stdin, and one that left a helper process in its group, leave no process
// of either group behind once the app has gone, whether the window was
// closed or the app relaunched itself (restart_app).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { scaled, startApp, waitFor } from './lib/harness.mjs';
import { preparedDataHome } from './lib/page.mjs';
import { SAMPLE_PLUGIN as samplePlugin, installSample } from './lib/sample_plugin.mjs';

// How long after the app has gone a plugin process may still be seen: the
// app stops its plugins before it ends, so this only covers the kernel's
// delivery of the last kill.
const LEFT_AFTER_EXIT_MS = 3000;

// A live (not zombie) process's state, parent and process group; null when gone.
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    if (fields[0] === 'Z') return null;
    return { ppid: Number(fields[1]), pgrp: Number(fields[2]) };
  } catch {
    return null;
  }
}

// The live processes of process group `pgrp`.
function groupMembers(pgrp) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .map(Number)
    .filter((pid) => stat(pid)?.pgrp === pgrp);
}

// Both plugins: one whose stdin may close without it noticing, one that ends
// on it but started a helper that does not.
function installPlugins(dataDir) {
  return {
    stubborn: installSample(dataDir, {
      folder: 'stubborn',
      kind: { id: 'stubborn_kind', display_name: 'Stubborn' },
      manifest: {
        id: 'stubborn',
        args: ['--ignore-eof'],
        providers: [{ id: 'stubborn_p', display_name: 'Stubborn', supported_kinds: ['stubborn_kind'] }],
        media_kinds: [{ id: 'stubborn_kind', display_name: 'Stubborn', default_provider_id: 'stubborn_p' }],
      },
    }),
    helper: installSample(dataDir, {
      folder: 'helper',
      kind: { id: 'helper_kind', display_name: 'Helper' },
      manifest: {
        id: 'helper',
        args: ['--helper'],
        providers: [{ id: 'helper_p', display_name: 'Helper', supported_kinds: ['helper_kind'] }],
        media_kinds: [{ id: 'helper_kind', display_name: 'Helper', default_provider_id: 'helper_p' }],
      },
    }),
  };
}

const readPid = (file) => (existsSync(file) ? Number(readFileSync(file, 'utf8')) : null);

// The running plugins of the instance `appPid`: each plugin's pid (its group
// id) and the helper's pid, once all three run.
async function runningPlugins(folders, appPid) {
  return waitFor(() => {
    const stubborn = readPid(join(folders.stubborn, 'sample_plugin.pid'));
    const helperPlugin = readPid(join(folders.helper, 'sample_plugin.pid'));
    const helper = readPid(join(folders.helper, 'sample_plugin.helper.pid'));
    if (!stubborn || !helperPlugin || !helper) return null;
    if (stat(stubborn)?.ppid !== appPid || stat(helperPlugin)?.ppid !== appPid) return null;
    if (stat(helper)?.pgrp !== helperPlugin) return null;
    return { groups: [stubborn, helperPlugin], helper };
  }, { timeout: 30000, what: `the plugins of app ${appPid} to run` });
}

// Every process of the groups ends within LEFT_AFTER_EXIT_MS of the app's end.
async function expectGroupsGone(groups, app) {
  await waitFor(() => groups.every((pgrp) => groupMembers(pgrp).length === 0), {
    timeout: LEFT_AFTER_EXIT_MS,
    what: `no process left in the plugin groups ${groups.join(', ')}`,
  }).catch((error) => {
    const left = groups.flatMap(groupMembers);
    throw new Error(`${error.message}; left: ${left.join(', ')}\n--- app ---\n${app.appLog()}`);
  });
}

function killGroups(groups) {
  for (const pgrp of groups) {
    try {
      process.kill(-pgrp, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Clears the pid files, so that the next instance's plugins are told apart.
function forgetPids(folders) {
  for (const dir of Object.values(folders)) {
    for (const name of ['sample_plugin.pid', 'sample_plugin.helper.pid']) rmSync(join(dir, name), { force: true });
  }
}

// The app with both plugins installed in a data folder of its own; `stop`
// also ends whatever plugin groups `seen` holds (after a failure).
async function startWithPlugins() {
  assert.ok(existsSync(samplePlugin), `sample plugin not built at ${samplePlugin}`);
  const prepared = preparedDataHome({});
  const folders = installPlugins(prepared.dataDir);
  const app = await startApp({ env: prepared.env, recordExit: true });
  const seen = [];
  const stop = async () => {
    killGroups(seen);
    await app.stop();
    prepared.remove();
  };
  return { app, folders, seen, stop };
}

describe('plugins when the app relaunches', () => {
  let started;
  let next = null;

  before(async () => {
    started = await startWithPlugins();
  });

  after(async () => {
    try {
      if (next) process.kill(next, 'SIGKILL');
    } catch {
      // already gone
    }
    await started?.stop();
  });

  // The waits below add up to about 100 s.
  it('stops every plugin group before the new instance starts its own', { timeout: scaled(150000) }, async () => {
    const { app, folders, seen } = started;
    const first = app.pid();
    const old = await runningPlugins(folders, first);
    seen.push(...old.groups);
    forgetPids(folders);

    // restart_app: the old instance ends, and with it both old plugin groups,
    // before the new instance starts its own plugins in the same folders.
    await app.session.setTimeouts({ script: scaled(5000) });
    await Promise.race([
      app.invoke('restart_app').catch(() => null),
      new Promise((resolve) => setTimeout(resolve, scaled(10000)).unref()),
    ]);
    await waitFor(() => stat(first) === null && app.exitStatus() !== null, {
      timeout: 30000,
      what: 'the first instance to end',
    });
    assert.equal(app.exitStatus(), 0, app.appLog());
    await expectGroupsGone(old.groups, app);
    const relaunched = app.appLog().match(/relaunched as pid (\d+); pid \d+ ends/);
    assert.ok(relaunched, app.appLog());
    next = Number(relaunched[1]);
    const again = await runningPlugins(folders, next);
    seen.push(...again.groups);
    assert.ok(again.groups.every((pgrp) => !old.groups.includes(pgrp)));

    // The relaunched instance is not driven by WebDriver; a window closed is
    // checked on an instance of its own below.
    process.kill(next, 'SIGKILL');
    killGroups(again.groups);
  });
});

describe('plugins when the window closes', () => {
  let started;

  before(async () => {
    started = await startWithPlugins();
  });

  after(async () => {
    await started?.stop();
  });

  it('ends both plugin groups before the app exits', { timeout: scaled(90000) }, async () => {
    const { app, folders, seen } = started;
    const appPid = app.pid();
    const { groups } = await runningPlugins(folders, appPid);
    seen.push(...groups);
    await app.session.cmd('DELETE', '/window').catch(() => {});
    await waitFor(() => stat(appPid) === null && app.exitStatus() !== null, {
      timeout: 30000,
      what: 'the app to quit',
    }).catch((error) => {
      throw new Error(`${error.message}\n--- app ---\n${app.appLog()}`);
    });
    assert.equal(app.exitStatus(), 0, app.appLog());
    await expectGroupsGone(groups, app);
  });
});
