#!/usr/bin/env bash
# Queue view benchmark (not a test): a generated media folder is chosen for
# the movie tab through the folder picker (answered by the automation
# stand-in), the app scans it, and the page draws it. For 100 and for 10,000
# videos (or the sizes given) it prints:
#   - the time from the scan_folder reply reaching the page to its rows laid out,
#   - a scroll through the whole list in five jumps, each drawn before the next,
#   - a switch of grouping (folder -> flat) until laid out,
#   - the resident memory of the web process once drawn.
#
#   scripts/bench-page-queue.sh [sizes...]        (default: 100 10000)
#
# Needs an automation build: by default it builds one (optimised, without
# sanitizers) in build/bench; set QUILLERY_BINARY to measure another binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sizes=${*:-100 10000}

if [[ -z "${QUILLERY_BINARY:-}" ]]; then
  # shellcheck source=scripts/bench/configure.sh
  . "$here/scripts/bench/configure.sh"
  bench_build quillery
  export QUILLERY_BINARY="$here/build/bench/quillery"
fi

export BENCH_SIZES=$sizes
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { childNamed, rssKiB } from './lib/proc.mjs';

// Movies in folders of 100, each named as a scan reads it: "Title NNNN (YEAR).mkv".
function generateLibrary(count) {
  const root = mkdtempSync(join(tmpdir(), `quillery-bench-queue-${count}-`));
  for (let i = 0; i < count; i++) {
    const folder = join(root, `Shelf ${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i % 100 === 0) mkdirSync(folder);
    writeFileSync(join(folder, `Bench Movie ${String(i).padStart(5, '0')} (${1950 + (i % 70)}).mkv`), '');
  }
  return root;
}

// Runs in the page: resolves once check() holds and the list is laid out
// (its layout is forced), with the time since `started`. Paint is left out:
// under Xvfb WebKit paces animation frames unevenly, which would swamp the
// page's own work.
const UNTIL_LAID_OUT = `
  window.__benchUntilLaidOut = (check, started) => new Promise((resolve) => {
    const step = () => {
      if (!check()) return setTimeout(step, 0);
      void document.querySelector('[data-testid="queue-list"]').scrollHeight;
      resolve(performance.now() - started);
    };
    step();
  });`;

// The driver answers "unknown error" to a script sent while the web process
// is still busy drawing a very long list; such a script is sent again.
async function retried(run) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await run();
    } catch (error) {
      if (attempt === 20 || error?.value?.error !== 'unknown error') throw error;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

const rows = [];
for (const size of process.env.BENCH_SIZES.split(/\s+/).filter(Boolean).map(Number)) {
  const library = generateLibrary(size);
  const app = await startApp();
  try {
    await app.session.setTimeouts({ script: 300000 });
    await waitFor(async () => app.session.execute('return !!document.querySelector(\'[data-testid="queue-set-folder"]\');'), {
      what: 'the queue pane',
      timeout: 30000,
    });
    await app.session.execute(UNTIL_LAID_OUT);
    app.answerDialogs({ open: library });
    // Choose the folder and, from the moment the scan's reply reaches the
    // page, wait there for its rows to be drawn. (One pending script for the
    // whole wait: WebKit may hold back animation frames of a page that no
    // script is waiting on.)
    console.error(`${size}: scanning`);
    const result = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const ids = new Set();
      document.addEventListener('quillery:request', (e) => {
        const m = JSON.parse(e.detail);
        if (m.message && m.message.cmd === 'scan_folder') ids.add(m.id);
      });
      document.addEventListener('quillery:reply', (e) => {
        const m = JSON.parse(e.detail);
        if (!ids.has(m.id)) return;
        const at = performance.now();
        if (!m.reply.ok) return done({ ok: false, error: String(m.reply.error) });
        const want = m.reply.value.length;
        window.__benchUntilLaidOut(() => document.querySelectorAll('[data-testid="queue-row"]').length === want, at)
          .then((ms) => done({ ok: true, count: want, drawn: ms }));
      });
      document.querySelector('[data-testid="queue-set-folder"]').click();`);
    if (!result.ok) throw new Error(`scan_folder failed: ${result.error}`);
    const scan = result;
    const drawn = result.drawn;
    // Let the web process finish drawing before the next script is sent.
    await waitFor(async () => (await app.session.execute('return 1;').catch(() => 0)) === 1, { what: 'an idle page', timeout: 120000, interval: 500 });
    console.error(`${size}: scrolling`);
    // Five jumps spread over the whole list, each drawn before the next.
    const scrolled = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const list = document.querySelector('[data-testid="queue-list"]');
      const started = performance.now();
      let step = 0;
      const next = () => {
        if (step === 5) return done({ ms: performance.now() - started, steps: 5 });
        step++;
        list.scrollTop = ((list.scrollHeight - list.clientHeight) * step) / 5;
        requestAnimationFrame(next);
      };
      requestAnimationFrame(next);`);
    console.error(`${size}: switching`);
    const switched = await retried(() => app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const started = performance.now();
      document.querySelector('[data-testid="queue-view-flat"]').click();
      window.__benchUntilLaidOut(
        () => document.querySelector('[data-testid="queue-view-flat"]').getAttribute('aria-pressed') === 'true' &&
          document.querySelectorAll('[data-testid="queue-group-header"]').length === 0 &&
          document.querySelectorAll('[data-testid="queue-row"]').length === ${scan.count},
        started).then(done);`));
    await new Promise((r) => setTimeout(r, 500));
    const web = childNamed(app.pid(), 'WebKitWebProces');
    rows.push({ size, items: scan.count, drawn, scroll: scrolled.ms, steps: scrolled.steps, switched, web: web ? rssKiB(web) / 1024 : NaN });
  } finally {
    await app.stop();
    rmSync(library, { recursive: true, force: true });
  }
}

const pad = (v, n) => String(v).padStart(n);
console.log(`binary: ${process.env.QUILLERY_BINARY}`);
console.log('videos | rows | reply -> rows laid out (ms) | scroll through (ms, jumps) | folder -> flat laid out (ms) | web process RSS (MiB)');
console.log('-------|------|--------------------------|------------------------------|---------------------------|----------------------');
for (const r of rows) {
  console.log(
    `${pad(r.size, 6)} | ${pad(r.items, 4)} | ${pad(Math.round(r.drawn), 24)} | ${pad(`${Math.round(r.scroll)}, ${r.steps}`, 28)} | ${pad(Math.round(r.switched), 25)} | ${pad(r.web.toFixed(1), 20)}`,
  );
}
JS
