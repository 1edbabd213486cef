// Starts the real application under Xvfb, driven by WebKitWebDriver, with a
// temporary HOME and data directory. Suites share it:
//
//   const app = await startApp();
//   const reply = await app.invoke('list_providers');   // {ok, value} or {ok, error}
//   await app.stop();
//
// Environment: QUILLERY_BINARY (the app), QUILLERY_E2E_ARTIFACTS (where
// screenshots go), QUILLERY_FAKE_SERVICES (the fake-services program). Extra
// variables for the app can be passed as `env`.
//
// The app always talks to a D-Bus session of its own (dbus-run-session) with
// a throwaway, unlocked GNOME keyring, so the API key commands work; the bus
// and the keyring daemon end with `stop()`.
//
// `startApp({ fakeServices: true })` also starts the fake-services program
// and points the app's QUILLERY_* endpoint variables at it; `app.services`
// holds the base URLs ({tmdb, omdb, tvmaze, images}) and
// `await app.serviceRequests('tmdb')` the request targets that service saw.
//
// Every deadline here and in the suites is scaled by QUILLERY_TEST_TIME_SCALE
// (see timing.mjs, whose names this module passes on).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scaled, waitFor } from './timing.mjs';
import { newSession, status } from './webdriver.mjs';

export { scaled, seconds, sleep, TIME_SCALE, waitFor } from './timing.mjs';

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

// Xvfb picks a free display and writes its number to fd 3. With `fbdir` it
// also keeps its screen in the file fbdir/Xvfb_screen0 (an XWD image), which
// the start-up benchmark reads to see the frames drawn.
function startXvfb({ fbdir = null } = {}) {
  return new Promise((resolve, reject) => {
    const args = ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'];
    if (fbdir) args.push('-fbdir', fbdir);
    const xvfb = spawn('Xvfb', args, {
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
    setTimeout(() => reject(new Error(`Xvfb did not start: ${err}`)), scaled(20000)).unref();
  });
}

// A private D-Bus session with an unlocked keyring, in a process group of its
// own so that stopping it ends the bus, the keyring daemon and the script.
async function startKeyringSession(root, dirs) {
  const addressFile = join(root, 'dbus.address');
  const script = join(root, 'keyring-session.sh');
  writeFileSync(
    script,
    '#!/bin/sh\n' +
      'printf \'\\n\' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$KEYRING_LOG" 2>&1 &\n' +
      'daemon=$!\n' +
      "trap 'kill $daemon 2>/dev/null; exit 0' TERM INT HUP\n" +
      // Standard input closes when the test process goes away, however it ends.
      'exec 3<&0\n' +
      '(cat <&3 >/dev/null; kill -TERM $$ 2>/dev/null) &\n' +
      'i=0\n' +
      'until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\\n' +
      '    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do\n' +
      '  i=$((i + 1)); [ "$i" -gt "$KEYRING_TRIES" ] && { echo "keyring did not come up" >&2; cat "$KEYRING_LOG" >&2; exit 1; }\n' +
      '  sleep 0.1\n' +
      'done\n' +
      'echo "$DBUS_SESSION_BUS_ADDRESS" > "$ADDRESS_FILE.tmp" && mv "$ADDRESS_FILE.tmp" "$ADDRESS_FILE"\n' +
      'wait $daemon\n',
  );
  chmodSync(script, 0o755);
  const session = spawn('dbus-run-session', ['--', script], {
    env: {
      ...process.env,
      ...dirs,
      ADDRESS_FILE: addressFile,
      KEYRING_LOG: join(root, 'keyring.log'),
      // Tries 0.1 s apart: the script gives up a little before the wait below.
      KEYRING_TRIES: String(Math.ceil(scaled(25000) / 100)),
    },
    stdio: ['pipe', 'ignore', 'pipe'],
    detached: true,
  });
  let err = '';
  session.stderr.on('data', (d) => (err += d));
  const stop = () =>
    new Promise((resolve) => {
      if (session.exitCode !== null || session.signalCode !== null) return resolve();
      const timer = setTimeout(() => {
        try {
          process.kill(-session.pid, 'SIGKILL');
        } catch {}
      }, scaled(5000));
      session.once('exit', () => {
        clearTimeout(timer);
        resolve();
      });
      try {
        process.kill(-session.pid, 'SIGTERM');
      } catch {
        resolve();
      }
    });
  try {
    const address = await waitFor(
      () => {
        if (session.exitCode !== null) throw new Error(`dbus-run-session ended: ${err}`);
        return existsSync(addressFile) ? readFileSync(addressFile, 'utf8').trim() : null;
      },
      { timeout: 30000, what: 'the keyring session' },
    );
    return { address, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// The fake-services program; resolves once it printed its addresses.
async function startFakeServices() {
  const program = process.env.QUILLERY_FAKE_SERVICES;
  if (!program || !existsSync(program)) {
    throw new Error(`QUILLERY_FAKE_SERVICES is not set to the fake-services program (${program})`);
  }
  // Its standard input stays open: the program ends when it closes.
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const services = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(JSON.parse(line));
    });
    child.once('exit', (code) => reject(new Error(`fake services exited with ${code}: ${err}`)));
    setTimeout(() => reject(new Error(`fake services did not start: ${err}`)), scaled(20000)).unref();
  });
  return { child, services };
}

// Whether the program the launch script recorded in `root`/app.pid has ended
// (gone, or a zombie not yet reaped).
function programEnded(root) {
  const file = join(root, 'app.pid');
  if (!existsSync(file)) return false;
  const pid = Number(readFileSync(file, 'utf8').trim());
  if (!pid) return false;
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z';
  } catch {
    return true;
  }
}

// The driver does not answer a new session whose program ended before it
// came up (a binary that cannot be run, or one that crashed at start): the
// request is given up as soon as the program is seen gone.
async function whileProgramRuns(root, pending) {
  let timer;
  const ended = new Promise((resolve, reject) => {
    timer = setInterval(() => {
      if (programEnded(root)) reject(new Error('the app ended before its WebDriver session started'));
    }, 250);
  });
  try {
    return await Promise.race([pending, ended]);
  } finally {
    clearInterval(timer);
  }
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), scaled(5000));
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
// harness (the start-up benchmark's floor); `framebufferDir` is the folder
// Xvfb keeps its screen in (see startXvfb).
export async function startApp({
  env = {},
  recordExit = false,
  binary = process.env.QUILLERY_BINARY,
  browserName = 'Quillery',
  fakeServices = false,
  framebufferDir = null,
} = {}) {
  if (!binary || !existsSync(binary)) throw new Error(`QUILLERY_BINARY is not set to the app (${binary})`);
  const root = mkdtempSync(join(tmpdir(), 'quillery-e2e-'));
  const home = join(root, 'home');
  const data = join(root, 'data');
  for (const dir of [home, data, join(root, 'config'), join(root, 'cache')]) mkdirSync(dir, { recursive: true });
  const openerLog = join(root, 'opener.log');
  // The native dialogs answer what this file says (see answerDialogs).
  const dialogAnswers = join(root, 'dialog-answers.json');
  const dialogLog = join(root, 'dialog.log');

  const runtimeDir = join(root, 'run');
  mkdirSync(runtimeDir, { mode: 0o700 });
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: runtimeDir,
  };
  const keyring = await startKeyringSession(root, dirs);
  let fakes = null;
  let endpointEnv = {};
  try {
    if (fakeServices) {
      fakes = await startFakeServices();
      const { tmdb, omdb, tvmaze, images } = fakes.services;
      endpointEnv = {
        QUILLERY_TMDB_API_URL: tmdb,
        // The same server under another host name stands for the alternate host.
        QUILLERY_TMDB_API_ALT_URL: tmdb.replace('127.0.0.1', 'localhost'),
        QUILLERY_TMDB_IMAGE_URL: images,
        QUILLERY_OMDB_API_URL: omdb,
        QUILLERY_OMDB_POSTER_URL: images,
        QUILLERY_TVMAZE_API_URL: tvmaze,
        QUILLERY_TVMAZE_IMAGE_URL: images,
      };
    }
  } catch (error) {
    await keyring.stop();
    throw error;
  }
  const stopServices = async () => {
    if (fakes) await stopProcess(fakes.child);
    await keyring.stop();
  };

  let xvfb;
  try {
    xvfb = await startXvfb({ fbdir: framebufferDir });
  } catch (error) {
    await stopServices();
    throw error;
  }
  const appEnv = {
    DISPLAY: xvfb.display,
    ...dirs,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    NO_AT_BRIDGE: '1',
    QUILLERY_E2E_OPENER_LOG: openerLog,
    ...endpointEnv,
    QUILLERY_E2E_DIALOG_ANSWERS: dialogAnswers,
    QUILLERY_E2E_DIALOG_LOG: dialogLog,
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
    await stopServices();
  };
  let session;
  try {
    await waitFor(async () => (await status(base).catch(() => null))?.ready, { what: 'WebKitWebDriver' });
    session = await whileProgramRuns(
      root,
      newSession(base, {
        browserName,
        'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation'] },
      }),
    );
    // A bridge request is one asynchronous script: the longest command a
    // suite sends (a copy across file systems, a batch) must fit in it.
    await session.setTimeouts({ script: scaled(60000) });
    await waitFor(async () => (await session.execute('return document.readyState;')) === 'complete', {
      timeout: 60000,
      what: 'the page to load',
    });
    // The page draws into #root once its first answers are in, which can be
    // after the load event; a program without #root (the benchmark's floor)
    // is drawn when loaded.
    await waitFor(
      async () =>
        await session.execute("const root = document.getElementById('root'); return !root || root.childElementCount > 0;"),
      { timeout: 60000, what: 'the page to be drawn' },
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
    services: fakes ? fakes.services : null,
    // The request targets ("/3/search/movie?api_key=…") one fake service saw.
    async serviceRequests(name) {
      if (!fakes) throw new Error('started without fakeServices');
      const reply = await fetch(`${fakes.services[name]}/__requests`);
      return reply.json();
    },
    openerLog,
    readOpenerLog() {
      return existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : [];
    },
    // What the open, save and message dialogs answer from now on, e.g.
    // {open: '/some/folder'} (null: cancelled) or {message: 'Ok'}.
    answerDialogs(answers) {
      writeFileSync(dialogAnswers, JSON.stringify(answers));
    },
    // The dialog requests so far: [{op, options}].
    readDialogLog() {
      return existsSync(dialogLog)
        ? readFileSync(dialogLog, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
        : [];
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
      // A session whose app has already gone answers with an error; one
      // that does not answer at all is worth a note.
      await session.close().catch((error) => {
        if (error.value?.error === 'timeout') console.warn(`closing the session: ${error.message}`);
      });
      await stopAll();
      // WebKit's helper processes can still be writing their caches for a
      // moment after the app has gone; a folder that cannot be emptied in
      // five seconds is left behind with a note rather than failing the suite.
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
      } catch (error) {
        console.warn(`left ${root} behind: ${error.message}`);
      }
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
