// Starts the real application under Xvfb, driven by WebKitWebDriver, with a
// temporary HOME and data directory. Suites share it:
//
//   const app = await startApp();
//   const reply = await app.invoke('list_providers');   // {ok, value} or {ok, error}
//   await app.stop();
//
// Environment: QUILLERY_BINARY (the app), QUILLERY_E2E_ARTIFACTS (where
// screenshots go). Extra variables for the app can be passed as `env`.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { newSession, status } from './webdriver.mjs';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// Xvfb picks a free display and writes its number to fd 3.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    xvfb.stderr.on('data', (d) => (err += d));
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ process: xvfb, display: `:${out.trim()}` });
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${err}`)));
    setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), 15000).unref();
  });
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// `recordExit`: the app runs as a child of its launch script instead of
// replacing it, so the script can record the app's exit status for
// `exitStatus()` (the driver reaps the process it started, so nothing else can
// read that status).
//
// `binary` and `browserName` start another WebKitGTK program under the same
// harness (the start-up benchmark's floor).
export async function startApp({
  env = {},
  recordExit = false,
  binary = process.env.QUILLERY_BINARY,
  browserName = 'Quillery',
} = {}) {
  if (!binary || !existsSync(binary)) throw new Error(`QUILLERY_BINARY is not set to the app (${binary})`);
  const root = mkdtempSync(join(tmpdir(), 'quillery-e2e-'));
  const home = join(root, 'home');
  const data = join(root, 'data');
  for (const dir of [home, data, join(root, 'config'), join(root, 'cache')]) mkdirSync(dir, { recursive: true });
  const openerLog = join(root, 'opener.log');

  const xvfb = await startXvfb();
  const appEnv = {
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    NO_AT_BRIDGE: '1',
    QUILLERY_E2E_OPENER_LOG: openerLog,
    ...env,
  };
  const quote = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;
  const wrapper = join(root, 'quillery-under-test.sh');
  writeFileSync(
    wrapper,
    '#!/bin/sh\n' +
      Object.entries(appEnv)
        .map(([k, v]) => `export ${k}=${quote(v)}\n`)
        .join('') +
      `date +%s%N > ${quote(join(root, 'app.start'))}\n` +
      (recordExit
        ? // The script waits for the app and passes termination on to it.
          `${quote(binary)} "$@" 2>>${quote(join(root, 'app.log'))} &\n` +
          `app=$!\n` +
          `echo $app > ${quote(join(root, 'app.pid'))}\n` +
          `trap 'kill -TERM $app' TERM INT HUP\n` +
          `while :; do wait $app; status=$?; kill -0 $app 2>/dev/null || break; done\n` +
          `echo $status > ${quote(join(root, 'app.status'))}\n` +
          `exit $status\n`
        : // The pid survives exec; the start time is the process's own start.
          `echo $$ > ${quote(join(root, 'app.pid'))}\n` +
          `exec ${quote(binary)} "$@" 2>>${quote(join(root, 'app.log'))}\n`),
  );
  chmodSync(wrapper, 0o755);

  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: { ...process.env, DISPLAY: xvfb.display },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverLog = '';
  driver.stderr.on('data', (d) => (driverLog += d));
  const base = `http://127.0.0.1:${port}`;
  const stopAll = async () => {
    await stopProcess(driver);
    await stopProcess(xvfb.process);
  };
  let session;
  try {
    await waitFor(async () => (await status(base).catch(() => null))?.ready, { timeout: 15000, what: 'WebKitWebDriver' });
    session = await newSession(base, {
      browserName,
      'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation'] },
    });
    await session.setTimeouts({ script: 30000 });
    await waitFor(async () => (await session.execute('return document.readyState;')) === 'complete', {
      timeout: 30000,
      what: 'the page to load',
    });
    // The page draws into #root once its first answers are in, which can be
    // after the load event; a program without #root (the benchmark's floor)
    // is drawn when loaded.
    await waitFor(
      async () =>
        await session.execute("const root = document.getElementById('root'); return !root || root.childElementCount > 0;"),
      { timeout: 30000, what: 'the page to be drawn' },
    );
  } catch (error) {
    await stopAll();
    const appLog = existsSync(join(root, 'app.log')) ? readFileSync(join(root, 'app.log'), 'utf8') : '';
    throw new Error(`${error.message}\n--- driver ---\n${driverLog}\n--- app ---\n${appLog}`);
  }

  return {
    session,
    root,
    dataDir: join(data, 'app.quillery.quillery'),
    openerLog,
    readOpenerLog() {
      return existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : [];
    },
    // The app's process id and its start time (nanoseconds since the epoch).
    pid() {
      return Number(readFileSync(join(root, 'app.pid'), 'utf8').trim());
    },
    // With `recordExit`: the first app process's exit status once it ended
    // (as the shell reports it: 128+n for signal n), else null.
    exitStatus() {
      const file = join(root, 'app.status');
      return existsSync(file) ? Number(readFileSync(file, 'utf8').trim()) : null;
    },
    startNs() {
      return BigInt(readFileSync(join(root, 'app.start'), 'utf8').trim());
    },
    appLog() {
      return existsSync(join(root, 'app.log')) ? readFileSync(join(root, 'app.log'), 'utf8') : '';
    },
    // Sends one bridge request from the page, as the page's bridge does, and
    // resolves to the reply envelope: {ok: true, value} or {ok: false, error}.
    invoke(cmd, args = {}) {
      return bridgeRequest(session, 'invoke', cmd, args);
    },
    shell(cmd, args = {}) {
      return bridgeRequest(session, 'shell', cmd, args);
    },
    async saveScreenshot(name) {
      const png = await session.screenshot();
      const dir = process.env.QUILLERY_E2E_ARTIFACTS || join(root, 'screenshots');
      mkdirSync(dir, { recursive: true });
      const file = join(dir, `${name}.png`);
      writeFileSync(file, png);
      return { png, file };
    },
    async stop() {
      await session.close().catch(() => {});
      await stopAll();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export function bridgeRequest(session, kind, cmd, args) {
  return session.executeAsync(
    `const [kind, cmd, args, done] = arguments;
     const id = 'e2e-' + Math.random().toString(36).slice(2);
     const onReply = (event) => {
       const message = JSON.parse(event.detail);
       if (message.id !== id) return;
       document.removeEventListener('quillery:reply', onReply);
       done(message.reply);
     };
     document.addEventListener('quillery:reply', onReply);
     document.dispatchEvent(new CustomEvent('quillery:request', {
       detail: JSON.stringify({ id, message: { kind, cmd, args } }) }));`,
    [kind, cmd, args],
  );
}
