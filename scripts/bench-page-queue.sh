#!/usr/bin/env bash
# Queue view benchmark (not a test): a generated media folder is chosen for
# the movie tab through the folder picker (answered by the automation
# stand-in), the app scans it, and the page draws it. For 100 and for 10,000
# videos (or the sizes given) it prints:
#   - the time from the scan_folder reply reaching the page to its rows drawn,
#   - a scroll through the whole list, one screen at a time, each step drawn,
#   - a switch of grouping (folder -> flat) until drawn,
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
  cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLERY_AUTOMATION=ON >/dev/null
  cmake --build "$here/build/bench" --target quillery >/dev/null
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

// Runs in the page: resolves once `check()` holds in a drawn frame (two
// animation frames after it first holds), with the time it took.
const UNTIL_DRAWN = `
  window.__benchUntilDrawn = (check, started) => new Promise((resolve) => {
    const step = () => {
      if (check()) requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - started)));
      else requestAnimationFrame(step);
    };
    step();
  });`;

const rows = [];
for (const size of process.env.BENCH_SIZES.split(/\s+/).filter(Boolean).map(Number)) {
  const library = generateLibrary(size);
  const app = await startApp();
  try {
    await waitFor(async () => app.session.execute('return !!document.querySelector(\'[data-testid="queue-set-folder"]\');'), {
      what: 'the queue pane',
      timeout: 30000,
    });
    await app.session.execute(UNTIL_DRAWN);
    app.answerDialogs({ open: library });
    // Note when the scan's reply reaches the page, then choose the folder.
    await app.session.execute(`
      window.__benchScan = { ids: new Set(), replyAt: null, reply: null };
      document.addEventListener('quillery:request', (e) => {
        const m = JSON.parse(e.detail);
        if (m.message && m.message.cmd === 'scan_folder') window.__benchScan.ids.add(m.id);
      });
      document.addEventListener('quillery:reply', (e) => {
        const m = JSON.parse(e.detail);
        if (!window.__benchScan.ids.has(m.id)) return;
        window.__benchScan.replyAt = performance.now();
        window.__benchScan.reply = m.reply.ok ? { ok: true, count: m.reply.value.length } : { ok: false, error: String(m.reply.error) };
      });
      document.querySelector('[data-testid="queue-set-folder"]').click();`);
    const scan = await waitFor(async () => app.session.execute('return window.__benchScan.reply;'), {
      what: 'the scan reply',
      timeout: 600000,
      interval: 20,
    });
    if (!scan.ok) throw new Error(`scan_folder failed: ${scan.error}`);
    const drawn = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const want = ${scan.count};
      window.__benchUntilDrawn(() => document.querySelectorAll('[data-testid="queue-row"]').length === want, window.__benchScan.replyAt)
        .then(done);`);
    const scrolled = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const list = document.querySelector('[data-testid="queue-list"]');
      const started = performance.now();
      let steps = 0;
      const next = () => {
        if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return done({ ms: performance.now() - started, steps });
        list.scrollTop += list.clientHeight;
        steps++;
        requestAnimationFrame(next);
      };
      requestAnimationFrame(next);`);
    const switched = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const started = performance.now();
      document.querySelector('[data-testid="queue-view-flat"]').click();
      window.__benchUntilDrawn(
        () => document.querySelector('[data-testid="queue-view-flat"]').getAttribute('aria-pressed') === 'true' &&
          document.querySelectorAll('[data-testid="queue-group-header"]').length === 0 &&
          document.querySelectorAll('[data-testid="queue-row"]').length === ${scan.count},
        started).then(done);`);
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
console.log('videos | rows | reply -> rows drawn (ms) | scroll through (ms, screens) | folder -> flat drawn (ms) | web process RSS (MiB)');
console.log('-------|------|--------------------------|------------------------------|---------------------------|----------------------');
for (const r of rows) {
  console.log(
    `${pad(r.size, 6)} | ${pad(r.items, 4)} | ${pad(Math.round(r.drawn), 24)} | ${pad(`${Math.round(r.scroll)}, ${r.steps}`, 28)} | ${pad(Math.round(r.switched), 25)} | ${pad(r.web.toFixed(1), 20)}`,
  );
}
JS
