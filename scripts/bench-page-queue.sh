#!/usr/bin/env bash
# Queue view benchmark (not a test): a generated media folder is chosen for
# the movie tab through the folder picker (answered by the automation
# stand-in), the app scans it, and the page draws it. For 100, 10,000 and
# 100,000 videos (or the sizes given) it prints:
#   - the time from the scan_folder reply reaching the page to its list laid out,
#   - a scroll through the whole list in five jumps, each drawn before the next,
#   - the time a click on a row takes until the row is selected and laid out
#     (the median of ten clicks, two rows taking turns),
#   - the frame time while scrolling steadily (the median time between
#     animation frames, the list moving 30 px each frame),
#   - a switch of grouping (folder -> flat) until laid out,
#   - the resident memory of the web process once drawn.
# Each figure of a larger queue stands beside the first size's, with the ratio.
#
#   scripts/bench-page-queue.sh [sizes...]        (default: 100 10000 100000)
#
# Needs an automation build: by default it builds one (optimised, without
# sanitizers) in build/bench; set QUILLERY_BINARY to measure another binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sizes=${*:-100 10000 100000}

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
import { retried } from '../../scripts/bench/page.mjs';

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
    // page, time there until its rows are drawn. The page keeps the result and
    // it is read with short scripts: while the page works through a very long
    // reply the driver may answer "unknown error" to a script left pending.
    console.error(`${size}: scanning`);
    await app.session.execute(`
      window.__benchScan = null;
      const done = (r) => { window.__benchScan = r; };
      const ids = new Set();
      document.addEventListener('quillery:request', (e) => {
        const m = JSON.parse(e.detail);
        if (m.message && m.message.cmd === 'scan_folder') ids.add(m.id);
      });
      document.addEventListener('quillery:reply', (e) => {
        const id = /"id":"([^"]*)"/.exec(e.detail.slice(0, 200));
        if (!id || !ids.has(id[1])) return;
        const at = performance.now();
        // A failed scan's reply is short and read whole. A scan's rows are
        // counted by their one "src_paths" key each (the generated videos
        // have no candidates), so the benchmark does not parse a long reply
        // a second time beside the page.
        if (!e.detail.slice(0, 400).includes('"reply":{"ok":true')) {
          const m = JSON.parse(e.detail);
          return done({ ok: false, error: String(m.reply.error) });
        }
        let want = 0;
        for (let at = e.detail.indexOf('"src_paths":'); at >= 0; at = e.detail.indexOf('"src_paths":', at + 12)) want++;
        // The list draws only the rows in view: its count of items stands for the rest.
        const count = () => Number(document.querySelector('[data-testid="queue-list"]')?.dataset.itemCount ?? -1);
        window.__benchUntilLaidOut(() => count() === want, at)
          .then((ms) => done({ ok: true, count: want, drawn: ms }));
      });
      document.querySelector('[data-testid="queue-set-folder"]').click();`);
    const result = await waitFor(async () => retried(() => app.session.execute('return window.__benchScan;')), {
      what: 'the scanned list drawn',
      timeout: 600000,
      interval: 250,
    });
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
    console.error(`${size}: selecting`);
    // Ten clicks, two rows near the top taking turns, each until selected and laid out.
    // Back at the top, the rows are taken once the list draws the top ones: until
    // then the rows drawn are still those of the end of a long list, which the
    // redraw takes away.
    const selected = await retried(() => app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const list = document.querySelector('[data-testid="queue-list"]');
      list.scrollTop = 0;
      const rows = () => [...list.querySelectorAll('[data-testid="queue-row"]')];
      const row = (id) => rows().find((r) => r.dataset.itemId === id);
      (async () => {
        await window.__benchUntilLaidOut(() => list.querySelector('[data-row-index="0"]') !== null, performance.now());
        const ids = rows().slice(1, 3).map((r) => r.dataset.itemId);
        const times = [];
        for (let i = 0; i < 10; i++) {
          const id = ids[i % 2];
          const started = performance.now();
          row(id).click();
          times.push(await window.__benchUntilLaidOut(() => row(id)?.getAttribute('aria-selected') === 'true', started));
          await new Promise((r) => setTimeout(r, 50));
        }
        times.sort((a, b) => a - b);
        return (times[4] + times[5]) / 2;
      })().then(done, (e) => done('failed: ' + String(e)));`));
    console.error(`${size}: selected in ${selected} ms; web RSS ${rssKiB(childNamed(app.pid(), 'WebKitWebProces')) / 1024} MiB; scrolling steadily`);
    // 150 frames, the list moving 30 px each; the median time between frames.
    const frame = await retried(() => app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const list = document.querySelector('[data-testid="queue-list"]');
      list.scrollTop = 0;
      const deltas = [];
      let last = null;
      const tick = (now) => {
        if (last !== null) deltas.push(now - last);
        last = now;
        if (deltas.length === 150) {
          deltas.sort((a, b) => a - b);
          return done(deltas[75]);
        }
        list.scrollTop += 30;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);`));
    console.error(`${size}: switching`);
    const switched = await retried(() => app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const started = performance.now();
      document.querySelector('[data-testid="queue-view-flat"]').click();
      window.__benchUntilLaidOut(
        () => document.querySelector('[data-testid="queue-view-flat"]').getAttribute('aria-pressed') === 'true' &&
          document.querySelectorAll('[data-testid="queue-group-header"]').length === 0 &&
          Number(document.querySelector('[data-testid="queue-list"]').dataset.itemCount) === ${scan.count},
        started).then(done);`));
    await new Promise((r) => setTimeout(r, 500));
    const web = childNamed(app.pid(), 'WebKitWebProces');
    rows.push({ size, items: scan.count, drawn, scroll: scrolled.ms, selected, frame, switched, web: web ? rssKiB(web) / 1024 : NaN });
  } finally {
    await app.stop();
    rmSync(library, { recursive: true, force: true });
  }
}

const base = rows[0];
// A figure, and beside it the first size's with the ratio (memory: the difference).
const beside = (r, key, digits = 0) => {
  // A run that failed in the page reports its error in place of the figure.
  if (typeof r[key] !== 'number' || typeof base[key] !== 'number') return String(r[key]);
  const v = r[key].toFixed(digits);
  if (r === base) return v;
  return key === 'web'
    ? `${v} (${base[key].toFixed(digits)}, +${(r[key] - base[key]).toFixed(digits)})`
    : `${v} (${base[key].toFixed(digits)}, x${(r[key] / base[key]).toFixed(2)})`;
};
console.log(`binary: ${process.env.QUILLERY_BINARY}`);
console.log(`each figure beside the ${base?.size}-video one: (that figure, ratio; for memory, the difference)`);
const columns = [
  ['videos', (r) => String(r.size)],
  ['rows', (r) => String(r.items)],
  ['reply -> laid out (ms)', (r) => beside(r, 'drawn')],
  ['5 jumps (ms)', (r) => beside(r, 'scroll')],
  ['select a row (ms)', (r) => beside(r, 'selected', 1)],
  ['frame p50 (ms)', (r) => beside(r, 'frame', 1)],
  ['folder -> flat (ms)', (r) => beside(r, 'switched')],
  ['web RSS (MiB)', (r) => beside(r, 'web', 1)],
];
const cells = rows.map((r) => columns.map(([, f]) => f(r)));
const widths = columns.map(([h], i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
console.log(columns.map(([h], i) => h.padStart(widths[i])).join(' | '));
console.log(widths.map((w) => '-'.repeat(w)).join('-|-'));
for (const c of cells) console.log(c.map((v, i) => v.padStart(widths[i])).join(' | '));
JS
