#!/usr/bin/env bash
# Undo history benchmark (not a test). The app starts on a data folder whose
# undo journal holds a generated history (seeded as scripts/bench-startup.sh
# seeds it: movies moved into their folders with their NFO and artwork), and
# the page opens the Undo History. For 1,000 and 5,000 records, applied one
# at a time and in batches of 50 (as the page's batch apply makes them) and
# of 1,000, it prints:
#   - click -> laid out: from the click on the Undo history button to the
#     dialog's list drawn and laid out (its layout forced);
#   - a keystroke: one character typed into the search box until the list is
#     laid out again (the median and the slowest of six characters);
#   - the growth of the web process's resident memory with the dialog open;
#   - the longest task of the page from the click to the last keystroke (the
#     longest gap between the turns of a timer loop running meanwhile);
#   - the journal read: a whole list_undo_history from the page, from the
#     request to its reply (the median of three; the page's own
#     reading at start has landed before the dialog opens);
#   - what scrolling holds: the growth of the web process's resident memory
#     (from before the dialog opened) after one and after three passes from
#     the top of the list to its end, half a view a frame, and once the
#     dialog is closed again.
# The floor, measured in the same run: the queue drawing 5,000 scanned videos
# (from the scan's reply to its list laid out), a click selecting a row, the
# web process's growth over the drawing, and the longest task meanwhile, and
# its growth after one and three passes through the whole queue.
# Each figure stands beside the floor's with the ratio, and the 5,000-record
# figures beside the 1,000-record ones of the same batching.
#
#   scripts/bench-undo-history.sh [cases...]   (default: 1000x1 1000x50 1000x1000 5000x1 5000x50 5000x1000)
#
# A case is RECORDSxBATCH: BATCH 1 writes single applies. Needs an automation
# build: by default it builds one (optimised, without sanitizers) in
# build/bench; set QUILLERY_BINARY to measure another binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cases=${*:-1000x1 1000x50 1000x1000 5000x1 5000x50 5000x1000}

if [[ -z "${QUILLERY_BINARY:-}" ]]; then
  # shellcheck source=scripts/bench/configure.sh
  . "$here/scripts/bench/configure.sh"
  bench_build quillery
  export QUILLERY_BINARY="$here/build/bench/quillery"
fi

export BENCH_CASES=$cases
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { childNamed, rssKiB } from './lib/proc.mjs';
import { journalRead, ready, retried, scrollPasses, seedJournal, settle } from '../../scripts/bench/page.mjs';

const work = mkdtempSync(join(tmpdir(), 'quillery-bench-undo-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const FLOOR_ITEMS = 5000;

// Movies in folders of 100, named as a scan reads them.
function generateLibrary(count) {
  const root = mkdtempSync(join(work, 'queue-'));
  for (let i = 0; i < count; i++) {
    const folder = join(root, `Shelf ${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i % 100 === 0) mkdirSync(folder);
    writeFileSync(join(folder, `Bench Movie ${String(i).padStart(5, '0')} (${1950 + (i % 70)}).mkv`), '');
  }
  return root;
}

const webRss = (app) => {
  const web = childNamed(app.pid(), 'WebKitWebProces');
  return web ? rssKiB(web) / 1024 : NaN;
};
// The floor: the queue drawing FLOOR_ITEMS scanned videos.
async function measureQueue() {
  const library = generateLibrary(FLOOR_ITEMS);
  const app = await startApp();
  try {
    await ready(app, 'the queue pane');
    await waitFor(async () => app.session.execute('return !!document.querySelector(\'[data-testid="queue-set-folder"]\');'), {
      what: 'the folder button',
      timeout: 30000,
    });
    app.answerDialogs({ open: library });
    await settle(1000);
    const before = webRss(app);
    const drawn = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const ids = new Set();
      document.addEventListener('quillery:request', (e) => {
        const m = JSON.parse(e.detail);
        if (m.message && m.message.cmd === 'scan_folder') ids.add(m.id);
      });
      document.addEventListener('quillery:reply', (e) => {
        const id = /"id":"([^"]*)"/.exec(e.detail.slice(0, 200));
        if (!id || !ids.has(id[1])) return;
        const at = performance.now();
        window.__benchTasksStart();
        const count = () => Number(document.querySelector('[data-testid="queue-list"]')?.dataset.itemCount ?? -1);
        window.__benchUntilLaidOut(() => count() === ${FLOOR_ITEMS}, at, '[data-testid="queue-list"]')
          .then((ms) => setTimeout(() => done({ ms, longest: window.__benchTasksStop() }), 0));
      });
      document.querySelector('[data-testid="queue-set-folder"]').click();`);
    await settle(1000);
    const grown = webRss(app) - before;
    const selected = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const list = document.querySelector('[data-testid="queue-list"]');
      const rows = () => [...list.querySelectorAll('[data-testid="queue-row"]')];
      const row = (id) => rows().find((r) => r.dataset.itemId === id);
      (async () => {
        const ids = rows().slice(1, 3).map((r) => r.dataset.itemId);
        const times = [];
        for (let i = 0; i < 6; i++) {
          const id = ids[i % 2];
          const started = performance.now();
          row(id).click();
          times.push(await window.__benchUntilLaidOut(() => row(id)?.getAttribute('aria-selected') === 'true', started, '[data-testid="queue-list"]'));
          await new Promise((r) => setTimeout(r, 50));
        }
        times.sort((a, b) => a - b);
        return { p50: (times[2] + times[3]) / 2, max: times[5] };
      })().then(done, (e) => done('failed: ' + String(e)));`);
    const [scroll1, scroll3] = (await scrollPasses(app, '[data-testid="queue-list"]', () => webRss(app))).map((mib) => mib - before);
    return { name: `queue ${FLOOR_ITEMS}`, open: drawn.ms, key: selected.p50, keyMax: selected.max, grown, longest: drawn.longest, read: NaN, scroll1, scroll3, closed: NaN };
  } finally {
    await app.stop();
    rmSync(library, { recursive: true, force: true });
  }
}

async function measureHistory(count, batch) {
  const data = seedJournal(work, count, batch);
  const app = await startApp({ env: { XDG_DATA_HOME: data } });
  try {
    await ready(app, 'the page');
    await journalRead(app, count);
    // The page reads the whole journal right after its start; a read of our
    // own, answered after the page's, is also the journal read's figure.
    const reads = [];
    for (let i = 0; i < 3; i++) {
      // Timed in the page, from the request to its reply; only the count comes back.
      const read = await retried(() => app.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        const id = 'bench-' + Math.random().toString(36).slice(2);
        const started = performance.now();
        const onReply = (event) => {
          const head = event.detail.slice(0, 200);
          if (!head.includes(JSON.stringify(id))) return;
          document.removeEventListener('quillery:reply', onReply);
          const ms = performance.now() - started;
          // The records are counted by their one "candidate_title" key each,
          // so the long reply is not parsed a second time beside the page.
          if (!head.includes('"reply":{"ok":true')) return done({ error: JSON.parse(event.detail).reply.error });
          let records = 0;
          for (let at = event.detail.indexOf('"candidate_title":'); at >= 0; at = event.detail.indexOf('"candidate_title":', at + 18)) records++;
          done({ ms, records });
        };
        document.addEventListener('quillery:reply', onReply);
        document.dispatchEvent(new CustomEvent('quillery:request', {
          detail: JSON.stringify({ id, message: { kind: 'invoke', cmd: 'list_undo_history', args: {} } }) }));`));
      if (read.error || read.records !== count) throw new Error(`list_undo_history: ${JSON.stringify(read)}`);
      reads.push(read.ms);
    }
    reads.sort((a, b) => a - b);
    await settle(1500);
    const before = webRss(app);
    const opened = await retried(() => app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.__benchTasksStart();
      const started = performance.now();
      document.querySelector('[data-testid="undo-history-button"]').click();
      window.__benchUntilLaidOut(() => !!document.querySelector('[data-testid="undo-group"]'), started, '[data-testid="undo-groups"]').then(done);`));
    await settle(1000);
    const grown = webRss(app) - before;
    // Six characters, one at a time, each until the list is laid out again.
    const typed = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const input = document.querySelector('[data-testid="undo-search"]');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      (async () => {
        const times = [];
        const text = 'film 4';
        for (let i = 1; i <= text.length; i++) {
          const started = performance.now();
          set.call(input, text.slice(0, i));
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((r) => setTimeout(r, 0));
          times.push(await window.__benchUntilLaidOut(() => true, started, '[data-testid="undo-groups"]'));
          await new Promise((r) => setTimeout(r, 50));
        }
        const longest = window.__benchTasksStop();
        const shown = document.querySelectorAll('[data-testid="undo-group"]').length;
        window.__benchDebug = document.querySelector('[data-testid="undo-kind-tab-all"]')?.textContent;
        times.sort((a, b) => a - b);
        return { p50: (times[2] + times[3]) / 2, max: times[5], longest, shown };
      })().then(done, (e) => done({ error: String(e) }));`);
    if (typed.error) throw new Error(typed.error);
    if (typed.shown === 0) throw new Error(`the search found no group (${await app.session.execute('return window.__benchDebug;')})`);
    // The whole history again, scrolled through; then the dialog closed.
    await app.session.execute(`
      const input = document.querySelector('[data-testid="undo-search"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
      input.dispatchEvent(new Event('input', { bubbles: true }));`);
    await settle(500);
    const [scroll1, scroll3] = (await scrollPasses(app, '[data-testid="undo-groups"]', () => webRss(app))).map((mib) => mib - before);
    await app.session.execute(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
    await waitFor(async () => app.session.execute('return !document.querySelector(\'[data-testid="undo-history-dialog"]\');'), {
      what: 'the dialog to close',
      timeout: 30000,
    });
    await settle(2000);
    const closed = webRss(app) - before;
    return { name: `${count} x ${batch}`, count, batch, open: opened, key: typed.p50, keyMax: typed.max, grown, longest: typed.longest, read: reads[1], scroll1, scroll3, closed };
  } finally {
    await app.stop();
    rmSync(data, { recursive: true, force: true });
  }
}

console.error('floor: the queue');
const floor = await measureQueue();
const rows = [floor];
for (const c of process.env.BENCH_CASES.split(/\s+/).filter(Boolean)) {
  const [count, batch] = c.split('x').map(Number);
  console.error(`history: ${count} records, batches of ${batch}`);
  try {
    rows.push(await measureHistory(count, batch));
  } catch (error) {
    // A case that failed reports its error in place of its figures.
    console.error(`${c}: ${error.message}`);
    rows.push({ name: `${count} x ${batch}`, count, batch, error: error.message.split('\n')[0].slice(0, 80) });
  }
}

const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `x${(a / b).toFixed(2)}` : '-');
// A figure, then the floor's ratio, then (for 5,000 records) the ratio to the 1,000-record case of the same batching.
const smaller = (r) => rows.find((o) => o.batch === r.batch && o.count * 5 === r.count);
const cell = (r, key, digits = 0) => {
  if (r.error) return key === 'open' ? `failed: ${r.error}` : '-';
  const parts = [fixed(r[key], digits)];
  if (r !== floor && key !== 'read') parts.push(`floor ${ratio(r[key], floor[key])}`);
  const s = smaller(r);
  if (s) parts.push(`1000: ${ratio(r[key], s[key])}`);
  return parts.join(', ');
};
console.log(`binary: ${process.env.QUILLERY_BINARY}`);
console.log(`floor: the queue drawing ${FLOOR_ITEMS} scanned videos (open = scan reply -> laid out; key = a click selecting a row)`);
const columns = [
  ['case', (r) => r.name],
  ['open -> laid out (ms)', (r) => cell(r, 'open')],
  ['keystroke p50 (ms)', (r) => cell(r, 'key', 1)],
  ['keystroke max (ms)', (r) => cell(r, 'keyMax', 1)],
  ['web growth (MiB)', (r) => cell(r, 'grown', 1)],
  ['longest task (ms)', (r) => cell(r, 'longest')],
  ['journal read (ms)', (r) => cell(r, 'read')],
  ['scrolled 1x (MiB)', (r) => cell(r, 'scroll1', 1)],
  ['scrolled 3x (MiB)', (r) => cell(r, 'scroll3', 1)],
  ['closed (MiB)', (r) => (r.error ? '-' : fixed(r.closed, 1))],
];
const cells = rows.map((r) => columns.map(([, f]) => f(r)));
const widths = columns.map(([h], i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
console.log(columns.map(([h], i) => h.padStart(widths[i])).join(' | '));
console.log(widths.map((w) => '-'.repeat(w)).join('-|-'));
for (const c of cells) console.log(c.map((v, i) => v.padStart(widths[i])).join(' | '));
JS
