// The desktop shell end to end: the real app under Xvfb, driven through
// WebKitWebDriver.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { painted } from './lib/page.mjs';
import { decodePng } from './lib/png.mjs';
import { childNamed, environ, gpuWithinReach } from './lib/proc.mjs';

// How many navigations the app has refused so far, as its log (read through
// the diagnostic export) tells: each refusal logs one line. The log keeps its
// last 200 lines; this suite's app logs far fewer.
let exports = 0;
async function refusedNavigations(app) {
  const dest = join(app.root, `refusals-${++exports}.json`);
  assert.deepEqual(await app.invoke('export_diagnostics', { destPath: dest }), { ok: true, value: null });
  const { recent_logs: lines } = JSON.parse(readFileSync(dest, 'utf8'));
  rmSync(dest);
  return lines.filter((line) => line.includes("refused a navigation away from the app's page")).length;
}

describe('desktop shell', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('shows the page in a window titled Quillery on the dark background', async () => {
    assert.equal(await app.session.title(), 'Quillery');
    assert.equal(await app.session.url(), 'quillery://localhost/');
    const style = await app.session.execute(
      `const s = getComputedStyle(document.body);
       return { bg: s.backgroundColor, overflow: s.overflow, root: !!document.getElementById('root') };`,
    );
    assert.deepEqual(style, { bg: 'rgb(14, 16, 20)', overflow: 'hidden', root: true });
    const rect = await app.session.windowRect();
    assert.equal(rect.width, 1440);
    assert.equal(rect.height, 900);
  });

  it('renders the page (screenshot is dark, not blank)', async () => {
    // Under load the first frame can reach the screen a little after the
    // page answers, so the screenshot is retaken until it shows the page's
    // background (or the wait runs out and the last colour is reported).
    let last;
    const dark = await waitFor(async () => {
      const { png, file } = await app.saveScreenshot('shell-window');
      const image = decodePng(png);
      assert.ok(image.width >= 900 && image.height >= 600, `${image.width}x${image.height} (${file})`);
      const counts = new Map();
      for (let y = 0; y < image.height; y += 7) {
        for (let x = 0; x < image.width; x += 7) {
          const key = image.pixel(x, y).join(',');
          counts.set(key, (counts.get(key) ?? 0) + 1);
        }
      }
      const [common] = [...counts.entries()].sort((a, b) => b[1] - a[1]);
      const [r, g, b] = common[0].split(',').map(Number);
      last = `most common colour ${common[0]} in ${file}`;
      return Math.abs(r - 14) <= 2 && Math.abs(g - 16) <= 2 && Math.abs(b - 20) <= 2;
    }, { interval: 250, what: 'the dark page in the screenshot' }).catch(() => false);
    assert.ok(dark, last);
  });

  // First of the tests that write: the diagnostic export used below writes the data folder too.
  it('creates the data folder, private, only when settings are first written', async () => {
    assert.deepEqual(await app.invoke('get_skip_apply_confirm'), { ok: true, value: false });
    assert.equal(existsSync(app.dataDir), false, 'reading created the data folder');
    assert.deepEqual(await app.invoke('set_skip_apply_confirm', { value: true }), { ok: true, value: null });
    assert.equal(statSync(app.dataDir).mode & 0o777, 0o700);
    assert.equal(statSync(join(app.dataDir, 'settings.json')).mode & 0o777, 0o600);
    assert.deepEqual(readdirSync(app.dataDir), ['settings.json']);
  });

  // Without a GPU (as under Xvfb without /dev/dri) the web process is started
  // painting its tiles on the CPU, and the log says so; with one, WebKit's
  // own choice stands.
  it('paints the page on the CPU where no GPU is within reach', async (t) => {
    const chosen = ['WEBKIT_DISABLE_COMPOSITING_MODE', 'WEBKIT_FORCE_COMPOSITING_MODE', 'WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'LIBGL_ALWAYS_SOFTWARE'];
    if (chosen.some((name) => name in process.env)) return t.skip('the environment makes the choice');
    const web = childNamed(app.pid(), 'WebKitWebProces');
    assert.ok(web, 'no web process under the app');
    const cpu = !gpuWithinReach();
    assert.equal(environ(web).get('WEBKIT_SKIA_ENABLE_CPU_RENDERING'), cpu ? '1' : undefined);
    const dest = join(app.root, 'painting.json');
    assert.deepEqual(await app.invoke('export_diagnostics', { destPath: dest }), { ok: true, value: null });
    const { recent_logs: lines } = JSON.parse(readFileSync(dest, 'utf8'));
    rmSync(dest);
    assert.equal(lines.some((line) => line.includes('no GPU within reach: the page is painted on the CPU')), cpu);
  });

  it('rejects an unknown command with "Command {name} not found"', async () => {
    assert.deepEqual(await app.invoke('no_such_command', { a: 1 }), {
      ok: false,
      error: 'Command no_such_command not found',
    });
  });

  it('carries an asynchronous reply back to the page', async () => {
    const value = { text: 'héllo', list: [1, null, true], nested: { k: 'v' } };
    assert.deepEqual(await app.invoke('e2e_echo', { value }), { ok: true, value });
    assert.deepEqual(await app.invoke('e2e_echo', { fail: 'it failed' }), { ok: false, error: 'it failed' });
    // Several in flight at once each get their own reply.
    const replies = await Promise.all([1, 2, 3, 4].map((n) => app.invoke('e2e_echo', { value: n })));
    assert.deepEqual(replies.map((r) => r.value), [1, 2, 3, 4]);
  });

  // WebKit releases the script context it hands a message in once no message
  // has come for a moment. A large reply that comes later than that must
  // still reach the page, and the app live on; a few in a row.
  it('carries large replies that arrive after the page has been idle', async () => {
    const BYTES = 10 * 1024 * 1024;
    for (let round = 0; round < 3; round += 1) {
      const reply = await app.session.executeAsync(
        `const [bytes, done] = arguments;
         const id = 'e2e-late-' + Math.random().toString(36).slice(2);
         const onReply = (event) => {
           const message = JSON.parse(event.detail);
           if (message.id !== id) return;
           document.removeEventListener('quillery:reply', onReply);
           const { ok, value } = message.reply;
           done({ ok, length: value.length, plain: /^x*$/.test(value) });
         };
         document.addEventListener('quillery:reply', onReply);
         document.dispatchEvent(new CustomEvent('quillery:request', {
           detail: JSON.stringify({ id, message: { kind: 'invoke', cmd: 'e2e_echo', args: { ms: 4000, value: 'x'.repeat(bytes) } } }) }));`,
        [BYTES],
      );
      assert.deepEqual(reply, { ok: true, length: BYTES, plain: true }, `round ${round}`);
    }
    assert.deepEqual(await app.invoke('e2e_echo', { value: 'still here' }), { ok: true, value: 'still here' });
  });

  it('delivers events to listeners only while they listen', async () => {
    await app.session.execute(
      `window.__e2eEvents = [];
       document.addEventListener('quillery:event', (e) => window.__e2eEvents.push(JSON.parse(e.detail)));`,
    );
    const events = () => app.session.execute('return window.__e2eEvents;');
    const listening = await app.shell('event.listen', { event: 'e2e-progress' });
    assert.equal(listening.ok, true);
    // A marker event, always listened to, is emitted after the events under
    // test: events reach the page in the order they are emitted, so once the
    // marker is in, any earlier event that was to arrive has arrived.
    assert.equal((await app.shell('event.listen', { event: 'e2e-marker' })).ok, true);
    const marker = (n) => ({ event: 'e2e-marker', payload: n });
    const emitMarker = async (n) => {
      await app.invoke('e2e_echo', { emit: 'e2e-marker', value: n });
      await waitFor(async () => (await events()).some((e) => e.event === 'e2e-marker' && e.payload === n), {
        what: `the marker event ${n}`,
      });
    };
    await app.invoke('e2e_echo', { emit: 'e2e-progress', value: { completed: 1, total: 2 } });
    await app.invoke('e2e_echo', { emit: 'not-listened', value: 1 });
    await emitMarker(1);
    assert.deepEqual(await events(), [{ event: 'e2e-progress', payload: { completed: 1, total: 2 } }, marker(1)]);
    assert.deepEqual(await app.shell('event.unlisten', { event: 'e2e-progress', id: listening.value }), { ok: true, value: null });
    await app.invoke('e2e_echo', { emit: 'e2e-progress', value: 2 });
    await emitMarker(2);
    assert.deepEqual(await events(), [{ event: 'e2e-progress', payload: { completed: 1, total: 2 } }, marker(1), marker(2)]);
  });

  it('serves the embedded files and answers the image schemes', async () => {
    const served = await app.session.executeAsync(
      `const done = arguments[0];
       const css = document.querySelector('link[rel=stylesheet]').getAttribute('href');
       const load = (src) => new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve('loaded');
         img.onerror = () => resolve('error');
         img.src = src;
       });
       Promise.all([
         fetch(css).then(async (r) => [r.status, r.headers.get('content-type'), (await r.text()).includes('#0e1014')]),
         fetch('/no/such/file.js').then((r) => r.status),
         load('/quillery.svg'),
         load('providerimg://localhost/?u=' + encodeURIComponent('https://image.example/p.jpg')),
         load('localimg://localhost/?p=%2Ftmp%2Fx.jpg'),
       ]).then(done, (e) => done(String(e)));`,
    );
    assert.deepEqual(served, [[200, 'text/css', true], 404, 'loaded', 'error', 'error']);
  });

  it('refuses shell operations the page may not call', async () => {
    for (const cmd of ['window.create', 'window.set_title', 'webview.create']) {
      assert.deepEqual(await app.shell(cmd, { title: 'x' }), {
        ok: false,
        error: `shell command \`${cmd}\` is not allowed`,
      });
    }
    assert.equal(await app.session.title(), 'Quillery');
    assert.deepEqual(await app.shell('app.name'), { ok: true, value: 'Quillery' });
    const outside = await app.shell('opener.open_url', { url: 'file:///etc/passwd' });
    assert.equal(outside.ok, false);
    assert.deepEqual(app.readOpenerLog(), []);
  });

  it('keeps the native handler out of reach of page scripts and frames', async () => {
    assert.equal(await app.session.execute('return typeof window.webkit?.messageHandlers?.quillery;'), 'undefined');
    // Frames inside the page never come to life: neither a srcdoc frame whose
    // script would send a request on the page's own document (where the
    // relay listens) nor a frame of the app's own page. Nothing is answered.
    const refusedBefore = await refusedNavigations(app);
    await app.session.execute(
      `const frames = (window.__frames = { replies: 0, ran: [], evaluated: 'ran', srcdocLoaded: false, ownRefused: false });
       frames.onReply = (e) => { if (JSON.parse(e.detail).id.startsWith('frame-')) frames.replies += 1; };
       document.addEventListener('quillery:reply', frames.onReply);
       frames.onViolation = (e) => { if (e.effectiveDirective === 'frame-src') frames.ownRefused = true; };
       document.addEventListener('securitypolicyviolation', frames.onViolation);
       const request = (id) => "parent.__frames.ran.push('" + id + "');" +
         "parent.document.dispatchEvent(new parent.CustomEvent('quillery:request', { detail: JSON.stringify({" +
         "id: '" + id + "', message: { kind: 'shell', cmd: 'app.name', args: {} } }) }));";
       const srcdoc = (frames.srcdoc = document.createElement('iframe'));
       srcdoc.srcdoc = '<script>' + request('frame-srcdoc') + '<' + '/script>';
       srcdoc.onload = () => { frames.srcdocLoaded = true; };
       const own = (frames.own = document.createElement('iframe'));
       own.src = '/index.html';
       const blank = (frames.blank = document.createElement('iframe'));
       document.body.append(srcdoc, own, blank);
       // The script-made blank frame shares the page's policy: no code of
       // its own can run there either.
       try { blank.contentWindow.eval(request('frame-eval')); } catch (e) { frames.evaluated = e.name; }`,
    );
    const ownShowsApp = "(() => { try { return !!__frames.own.contentDocument?.getElementById('root'); } catch (e) { return false; } })()";
    // Each frame is settled: the srcdoc frame loaded, or its navigation and
    // the blank frame's refused (one log line each); the own page's frame
    // refused by the page's policy (frame-src), or showing the app.
    await waitFor(async (note) => {
      const state = await app.session.execute(
        `return { srcdocLoaded: __frames.srcdocLoaded, ownRefused: __frames.ownRefused, ownShowsApp: ${ownShowsApp} };`,
      );
      state.refused = (await refusedNavigations(app)) - refusedBefore;
      note(state);
      return (state.srcdocLoaded || state.refused >= 2) && (state.ownRefused || state.ownShowsApp);
    }, { interval: 250, what: 'the frames to be refused or loaded' });
    // A request of the page's own, answered after any a frame could have sent.
    assert.deepEqual(await app.shell('app.name'), { ok: true, value: 'Quillery' });
    const fromFrames = await app.session.execute(
      `const frames = __frames;
       document.removeEventListener('quillery:reply', frames.onReply);
       document.removeEventListener('securitypolicyviolation', frames.onViolation);
       const ownShowsApp = ${ownShowsApp};
       frames.srcdoc.remove(); frames.own.remove(); frames.blank.remove();
       return { replies: frames.replies, ran: frames.ran, evaluated: frames.evaluated, ownShowsApp };`,
    );
    assert.deepEqual(fromFrames, { replies: 0, ran: [], evaluated: 'EvalError', ownShowsApp: false });
    // The page itself is still answered.
    assert.deepEqual(await app.shell('app.name'), { ok: true, value: 'Quillery' });
  });

  it('runs only its own script and loads nothing from elsewhere', async () => {
    const server = createServer((req, res) => {
      seen.push(req.url);
      if (req.url.startsWith('/evil.js')) {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        res.end('window.__remoteRan = true;');
      } else if (req.url.startsWith('/pixel.png')) {
        res.writeHead(200, { 'content-type': 'image/png' });
        res.end(Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
      } else {
        res.writeHead(200, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' });
        res.end('data');
      }
    });
    const seen = [];
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const origin = `http://127.0.0.1:${server.address().port}`;
    try {
      await app.session.execute(
        `const [origin] = arguments;
         const csp = (window.__csp = { refused: [], settled: null });
         const refused = csp.refused;
         csp.onViolation = (e) => refused.push(e.effectiveDirective + ' ' + e.blockedURI);
         document.addEventListener('securitypolicyviolation', csp.onViolation);
         const settle = (el) => new Promise((resolve) => {
           el.onload = () => resolve('loaded');
           el.onerror = () => resolve('error');
         });
         const script = document.createElement('script');
         script.src = origin + '/evil.js';
         const scriptDone = settle(script);
         document.head.append(script);
         const img = new Image();
         const imgDone = settle(img);
         img.src = origin + '/pixel.png';
         const inline = document.createElement('script');
         inline.textContent = 'window.__inlineRan = true;';
         document.head.append(inline);
         const style = (csp.style = document.createElement('style'));
         style.textContent = 'body { color: rgb(255, 0, 0) !important; }';
         document.head.append(style);
         const fetched = fetch(origin + '/data').then(() => 'fetched', () => 'refused');
         Promise.all([scriptDone, imgDone, fetched]).then(([s, i, f]) => { csp.settled = { script: s, img: i, fetch: f }; });`,
        [origin],
      );
      // The engine reports each refusal as an event of its own, after the
      // loads have failed: all five are awaited (the last state is named
      // if they never come).
      await waitFor(async (note) => {
        const state = await app.session.execute('return { settled: __csp.settled, refused: __csp.refused };');
        note(state);
        return state.settled !== null && state.refused.length >= 5;
      }, { what: 'the loads to settle and their refusals to be reported' });
      const outcome = await app.session.execute(
        `const csp = __csp;
         document.removeEventListener('securitypolicyviolation', csp.onViolation);
         const color = getComputedStyle(document.body).color;
         csp.style.remove();
         return { ...csp.settled, remoteRan: !!window.__remoteRan, inlineRan: !!window.__inlineRan, color,
                  refused: [...csp.refused].sort() };`,
      );
      assert.deepEqual(outcome, {
        script: 'error', img: 'error', fetch: 'refused', remoteRan: false, inlineRan: false,
        // The page's own stylesheet applies; the injected one does not.
        color: 'rgb(230, 235, 243)',
        // The engine reports each refusal (as its console shows them).
        refused: [`connect-src ${origin}/data`, `img-src ${origin}/pixel.png`,
                  `script-src-elem ${origin}/evil.js`, 'script-src-elem inline', 'style-src-elem inline'],
      });
      // Nothing reached the loopback server.
      assert.deepEqual(seen, []);
    } finally {
      server.close();
    }
    // The page keeps working: it rendered, and commands are answered.
    assert.equal(await app.session.execute("return document.getElementById('root').childElementCount > 0;"), true);
    assert.deepEqual(await app.invoke('e2e_echo', { value: 'still here' }), { ok: true, value: 'still here' });
  });

  it('answers an empty command name as an unknown command', async () => {
    assert.deepEqual(await app.invoke('', {}), { ok: false, error: 'Command  not found' });
  });

  it('refuses navigation away from the app page', async () => {
    const before = await refusedNavigations(app);
    await app.session.execute(`location.href = 'https://example.invalid/elsewhere';`);
    // The app decides and logs the refusal; only then is the address checked.
    await waitFor(async () => (await refusedNavigations(app)) > before, { interval: 250, what: 'the navigation to be refused' });
    assert.equal(await app.session.url(), 'quillery://localhost/');
    assert.equal(await app.session.execute('return window.open("https://example.invalid/") === null;'), true);
    assert.equal(await app.session.url(), 'quillery://localhost/');
  });

  it('hands outside links to the opener instead of navigating', async () => {
    await app.session.execute(
      `for (const [id, href, target] of [
         ['blank', 'https://example.com/docs?a=1&b=2', '_blank'],
         ['file', 'file:///etc/hosts', '_blank'],
         ['plain', 'https://example.com/ctrl', ''],
         ['cancelled', 'https://example.com/cancelled', '_blank'],
         ['marker', 'https://example.com/marker', '_blank']]) {
         const a = document.createElement('a');
         a.id = id; a.href = href; a.textContent = id;
         if (target) a.target = target;
         a.style.display = 'block';
         document.body.prepend(a);
       }
       document.getElementById('cancelled').addEventListener('click', (e) => e.preventDefault());
       document.getElementById('plain').addEventListener('click', (e) => { if (!e.ctrlKey) e.preventDefault(); });`,
    );
    await app.session.clickWhenReady('#blank');
    await waitFor(() => app.readOpenerLog().length > 0, { what: 'the opener to be called' });
    const synthetic = (id, init) =>
      app.session.execute(
        `document.getElementById(arguments[0]).dispatchEvent(new MouseEvent('click',
           Object.assign({ bubbles: true, cancelable: true, button: 0 }, arguments[1])));`,
        [id, init],
      );
    await synthetic('blank', { altKey: true });
    await synthetic('blank', { metaKey: true });
    await synthetic('file', {});
    await synthetic('cancelled', {});
    await synthetic('plain', { ctrlKey: true });
    // Links reach the opener in the order they are clicked: once the marker
    // clicked last is in the log, every earlier click that was to be is too.
    await synthetic('marker', {});
    await waitFor(() => app.readOpenerLog().includes('https://example.com/marker'), { what: 'the marker link opened' });
    assert.deepEqual(app.readOpenerLog(), ['https://example.com/docs?a=1&b=2', 'https://example.com/ctrl', 'https://example.com/marker']);
    assert.equal(await app.session.url(), 'quillery://localhost/');
  });

  it('keeps the window at least 900 x 600', async () => {
    await app.session.setWindowRect({ width: 500, height: 400 }).catch(() => {});
    // The size the window settles at: the same in three reads two frames apart.
    const reads = [];
    const rect = await waitFor(async (note) => {
      await painted(app.session);
      reads.push(await app.session.windowRect());
      note(reads.slice(-3));
      const [a, b, c] = reads.slice(-3).map((r) => `${r.width}x${r.height}`);
      return c !== undefined && a === b && b === c ? reads.at(-1) : null;
    }, { what: 'the window size to settle' });
    assert.ok(rect.width >= 900 && rect.height >= 600, JSON.stringify(rect));
  });
});
