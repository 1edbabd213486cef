// restart_app end to end: no reply reaches the page, the process ends and a
// new instance of the app starts with the same arguments and environment.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { scaled, startApp, waitFor } from './lib/harness.mjs';

// One process as /proc shows it, or null when it is gone (or not ours to
// read). `exitCode` is the waitpid-style status, meaningful for zombies only.
function processInfo(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: split after the last ')'.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).trim().split(' ');
    return {
      pid,
      state: fields[0],
      ppid: Number(fields[1]),
      exitCode: Number(fields[49]),
      argv: readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean),
      env: readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0'),
    };
  } catch {
    return null;
  }
}

function allProcesses() {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .map((entry) => processInfo(Number(entry)))
    .filter(Boolean);
}

// Live app instances of this run: started as the binary under test (the
// first command-line element; the process name is not used, it depends on
// how the program was started) with this run's opener log in the environment.
function instancesOf(app) {
  const marker = `QUILLERY_E2E_OPENER_LOG=${app.openerLog}`;
  return allProcesses()
    .filter((p) => p.state !== 'Z' && p.argv[0] === process.env.QUILLERY_BINARY && p.env.includes(marker))
    .map((p) => p.pid);
}

// The processes `pid` started (the web processes of an instance).
const childrenOf = (pid) => allProcesses().filter((p) => p.ppid === pid).map((p) => p.pid);

// Gone, or at most a zombie not yet reaped by its parent.
function ended(pid) {
  const info = processInfo(pid);
  return info === null || info.state === 'Z';
}

// How long the slow write takes: longer than the steps between sending it and
// asking the app to end, so it is still running then.
const WRITE_MS = scaled(2000);

// Sends one command from the page without waiting for its reply.
function sendWithoutWaiting(app, cmd, args) {
  return app.session.execute(
    `const [cmd, args] = arguments;
     document.dispatchEvent(new CustomEvent('quillery:request', {
       detail: JSON.stringify({ id: 'e2e-unawaited-' + cmd, message: { kind: 'invoke', cmd, args } }) }));`,
    [cmd, args],
  );
}

// Starts the slow write of `marker` and resolves once the core has taken it:
// the core takes requests in the order they come, so the answer to a later
// echo means the write is running.
async function startSlowWrite(app, marker) {
  await sendWithoutWaiting(app, 'e2e_slow_write', { path: marker, text: 'finished', ms: WRITE_MS });
  assert.deepEqual(await app.invoke('e2e_echo', { value: 'after the write' }), { ok: true, value: 'after the write' });
}

describe('restart_app', () => {
  let app;
  const started = [];
  before(async () => {
    // The launch script records the first instance's exit status.
    app = await startApp({ recordExit: true });
  });
  after(async () => {
    // Whatever instances of this run are still up, also after a failure.
    for (const pid of new Set([...started, ...(app ? instancesOf(app) : [])])) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await app?.stop();
  });

  // The waits below add up to 160 s.
  it('relaunches the app without replying', { timeout: scaled(180000) }, async () => {
    const first = app.pid();
    assert.deepEqual(instancesOf(app), [first]);
    const firstInfo = processInfo(first);
    const oldChildren = childrenOf(first);
    assert.ok(oldChildren.length > 0, 'the first instance has no web processes');

    // A file-changing command is still running when the relaunch is asked
    // for: the old instance lets it finish before it ends.
    const marker = join(app.root, 'relaunch-marker.txt');
    await startSlowWrite(app, marker);
    assert.equal(existsSync(marker), false);

    await app.session.setTimeouts({ script: scaled(5000) });
    // A relaunch that hangs the app must not hang the test.
    const outcome = await Promise.race([
      app.invoke('restart_app').then(
        (reply) => ({ reply }),
        (error) => ({ error: error.message }),
      ),
      new Promise((resolve) => setTimeout(() => resolve({ error: 'no answer' }), scaled(20000)).unref()),
    ]);
    assert.ok(outcome.error, `restart_app replied: ${JSON.stringify(outcome.reply)}`);

    // The old process ends with status 0.
    const { status } = await waitFor(() => {
      const recorded = ended(first) ? app.exitStatus() : null;
      return recorded === null ? null : { status: recorded };
    }, {
      timeout: 20000,
      what: 'the first instance to end',
    }).catch((error) => {
      throw new Error(`${error.message}\n--- app ---\n${app.appLog()}`);
    });
    assert.equal(status, 0, `the first instance ended with status ${status}`);
    assert.equal(readFileSync(marker, 'utf8'), 'finished');

    // Exactly one new instance, started by the old one, with the same
    // arguments and environment.
    const next = await waitFor(() => {
      const pids = instancesOf(app);
      return pids.length === 1 && pids[0] !== first ? pids : null;
    }, { timeout: 30000, what: 'the new instance' });
    started.push(...next);
    const nextInfo = processInfo(next[0]);
    assert.deepEqual(nextInfo.argv, firstInfo.argv);
    assert.deepEqual(nextInfo.argv.slice(1), ['--automation']);
    assert.deepEqual([...nextInfo.env].sort(), [...firstInfo.env].sort());
    assert.match(app.appLog(), new RegExp(`relaunched as pid ${next[0]}; pid ${first} ends`));

    // The old web processes end too: no process (or zombie) of them is left.
    await waitFor(() => oldChildren.every((pid) => processInfo(pid) === null), {
      timeout: 20000,
      what: `the first instance's web processes (${oldChildren.join(', ')}) to go`,
    });

    // The new instance comes up with its own web processes, and stops when asked.
    await waitFor(() => childrenOf(next[0]).length > 0, { timeout: 30000, what: 'the new web processes' });
    const newChildren = childrenOf(next[0]);
    process.kill(next[0], 'SIGTERM');
    await waitFor(() => ended(next[0]), { timeout: 20000, what: 'the new instance to stop' });
    // Its web processes go too, before the test's folders are removed.
    await waitFor(() => newChildren.every((pid) => processInfo(pid) === null), {
      timeout: 20000,
      what: 'the new web processes to go',
    });
  });
});

describe('closing the window', () => {
  let app;
  before(async () => {
    app = await startApp({ recordExit: true });
  });
  after(async () => {
    await app?.stop();
  });

  it('lets a running file-changing command finish, then ends with status 0', { timeout: scaled(60000) }, async () => {
    const first = app.pid();
    const marker = join(app.root, 'close-marker.txt');
    await startSlowWrite(app, marker);
    assert.equal(existsSync(marker), false);
    // The window goes away at once; the process stays until the write is done.
    await app.session.cmd('DELETE', '/window').catch(() => {});
    const { status } = await waitFor(() => {
      const recorded = ended(first) ? app.exitStatus() : null;
      return recorded === null ? null : { status: recorded };
    }, { timeout: 30000, what: 'the app to end' }).catch((error) => {
      throw new Error(`${error.message}\n--- app ---\n${app.appLog()}`);
    });
    assert.equal(status, 0, `the app ended with status ${status}\n${app.appLog()}`);
    assert.equal(readFileSync(marker, 'utf8'), 'finished');
    // Nothing relaunched.
    assert.deepEqual(instancesOf(app), []);
  });
});
