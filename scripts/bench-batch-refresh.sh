#!/usr/bin/env bash
# Batch apply and the refresh after it (benchmark, not a test). The app starts
# with the fake services on a data folder whose undo journal holds a generated
# history (seeded as scripts/bench-undo-history.sh seeds it, in batches of
# 50), the page scans a folder of 50 copies of a film the fake TMDB answers
# (each in a folder of its own, so each lands in a library folder of its own),
# matches them all and opens the batch apply dialog. From the click on the
# dialog's OK it watches the bridge in the page and prints, for each journal
# size:
#   - batch: from the click to the reply of the last request the batch sent
#     (the commands it sent are listed);
#   - the refresh after it: the list_undo_history and last_batch_id requests
#     the page sends once the batch's reply is in, each from its request to
#     its reply, and the whole window from the first request to the last
#     reply; its ratio to the batch;
#   - the longest task of the page in that window, and in the 2 s after it
#     (the longest gap between the turns of a timer loop running meanwhile).
# Each case runs RUNS times (default 3), each in a fresh app; the figures are
# the medians. The load average stands before and after each case.
#
#   scripts/bench-batch-refresh.sh [records...]   (default: 0 5000)
#
# Needs an automation build and the fake services: by default it builds them
# (optimised, without sanitizers) in build/bench; QUILLERY_BINARY and
# QUILLERY_FAKE_SERVICES name other ones. The folders go to a temporary
# folder, removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cases=${*:-0 5000}

targets=()
[[ -n "${QUILLERY_BINARY:-}" ]] || targets+=(quillery)
[[ -n "${QUILLERY_FAKE_SERVICES:-}" ]] || targets+=(fake_services)
if ((${#targets[@]} > 0)); then
  # shellcheck source=scripts/bench/configure.sh
  . "$here/scripts/bench/configure.sh"
  bench_build "${targets[@]}"
fi
export QUILLERY_BINARY=${QUILLERY_BINARY:-$here/build/bench/quillery}
export QUILLERY_FAKE_SERVICES=${QUILLERY_FAKE_SERVICES:-$here/build/bench/tests/fake_services/fake_services}

export BENCH_CASES=$cases BENCH_RUNS=${RUNS:-3}
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './lib/harness.mjs';
import { click, startWithFakeTmdb } from './lib/media.mjs';
import { journalRead, ready, retried, seedJournal, settle } from '../../scripts/bench/page.mjs';

const work = realpathSync(mkdtempSync(join(tmpdir(), 'quillery-bench-batch-')));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
const ITEMS = 50;
const REFRESH = ['list_undo_history', 'last_batch_id'];

// ITEMS copies of Heat (1995), the film the fake TMDB answers, one a folder.
function movieFolder() {
  const root = mkdtempSync(join(work, 'movies-'));
  for (let i = 0; i < ITEMS; i++) {
    const folder = join(root, `copy ${String(i).padStart(2, '0')}`);
    mkdirSync(folder);
    writeFileSync(join(folder, 'Heat.1995.1080p.mkv'), `video ${i}`);
  }
  return root;
}

const readPage = (app) =>
  retried(() =>
    app.session.execute(
      `const q = (id) => document.querySelector('[data-testid="' + id + '"]');
       return {
         items: Number(q('queue-list')?.dataset.itemCount ?? -1),
         matched: q('queue-apply-matched-button')?.getAttribute('title') ?? null,
         batchRows: document.querySelectorAll('[data-testid="batch-apply-row"]').length,
         batchOk: q('batch-apply-ok')?.disabled === false,
       };`,
    ),
  );
const until = (app, check, what, timeout) => waitFor(async () => check(await readPage(app)), { what, timeout, interval: 250 });

// Clicks the batch's OK with the bridge watched and a timer loop running, and
// resolves once the refresh after the batch has been answered and 2 s more
// have passed. Requests and replies are stamped in the capture phase on the
// window, before the page's own listener on the document reads them.
const MEASURE = `
  const done = arguments[arguments.length - 1];
  const REFRESH = ${JSON.stringify(REFRESH)};
  const log = [];
  const byId = new Map();
  const onRequest = (e) => {
    const m = JSON.parse(e.detail);
    if (!m.message) return;
    const r = { id: m.id, cmd: m.message.cmd, sent: performance.now(), replied: null, detail: null };
    log.push(r);
    byId.set(m.id, r);
  };
  const onReply = (e) => {
    const at = performance.now();
    const id = /^\\{"id":"([^"]*)"/.exec(e.detail.slice(0, 200));
    const r = id && byId.get(id[1]);
    if (!r) return;
    r.replied = at;
    // Kept, and read once the run is over, so that nothing here adds to the page's work.
    r.detail = e.detail;
  };
  window.addEventListener('quillery:request', onRequest, true);
  window.addEventListener('quillery:reply', onReply, true);
  const finish = (result) => {
    window.removeEventListener('quillery:request', onRequest, true);
    window.removeEventListener('quillery:reply', onReply, true);
    window.__benchTasksStop();
    done(result);
  };
  window.__benchTasksStart();
  const clicked = performance.now();
  document.querySelector('[data-testid="batch-apply-ok"]').click();
  const deadline = clicked + 280000;
  const poll = () => {
    const apply = log.find((r) => r.cmd === 'apply_batch' && r.replied !== null);
    const refresh = apply ? log.filter((r) => r.sent >= apply.replied && REFRESH.includes(r.cmd)) : [];
    const answered = REFRESH.every((cmd) => refresh.some((r) => r.cmd === cmd)) && refresh.every((r) => r.replied !== null);
    if (!answered) {
      if (performance.now() > deadline) finish({ error: 'no refresh after the batch: ' + log.map((r) => r.cmd).join(', ') });
      else setTimeout(poll, 20);
      return;
    }
    const from = Math.min(...refresh.map((r) => r.sent));
    const to = Math.max(...refresh.map((r) => r.replied));
    setTimeout(() => {
      const batch = log.filter((r) => r.sent >= clicked && r.sent <= apply.replied);
      const reply = JSON.parse(apply.detail).reply;
      const list = refresh.find((r) => r.cmd === 'list_undo_history');
      let records = 0;
      for (let at = list.detail.indexOf('"candidate_title":'); at >= 0; at = list.detail.indexOf('"candidate_title":', at + 18)) records++;
      finish({
        batchMs: Math.max(...batch.map((r) => r.replied ?? NaN)) - clicked,
        batchCmds: batch.map((r) => r.cmd),
        applied: reply.ok ? reply.value.succeeded : 'failed: ' + JSON.stringify(reply.error),
        refresh: refresh.map((r) => ({ cmd: r.cmd, ms: r.replied - r.sent })),
        windowMs: to - from,
        records,
        longest: window.__benchTasksWithin(from, to),
        longestAfter: window.__benchTasksWithin(to, to + 2000),
        later: log.filter((r) => r.sent > apply.replied && !refresh.includes(r)).map((r) => r.cmd),
      });
    }, 2000);
  };
  poll();`;

async function runOnce(records) {
  const data = seedJournal(work, records, 50);
  const folder = movieFolder();
  const app = await startWithFakeTmdb({ env: { XDG_DATA_HOME: data } });
  try {
    await ready(app, 'the page');
    if (records > 0) await journalRead(app, records);
    app.answerDialogs({ open: folder });
    await click(app, '[data-testid="queue-set-folder"]');
    await until(app, (p) => p.items === ITEMS, 'the scanned folder', 120000);
    await click(app, '[data-testid="queue-match-all-button"]');
    await until(app, (p) => p.matched === `Apply matched (${ITEMS})`, 'the matched items', 300000);
    await click(app, '[data-testid="queue-apply-matched-button"]');
    await until(app, (p) => p.batchRows === ITEMS && p.batchOk, 'the batch dialog', 300000);
    // The page's own work after the dialog is drawn (its reads at start included) is over.
    await settle(1500);
    const run = await retried(() => app.session.executeAsync(MEASURE));
    if (run.error) throw new Error(run.error);
    if (run.applied !== ITEMS) throw new Error(`the batch applied ${run.applied} of ${ITEMS}`);
    return run;
  } finally {
    await app.stop();
    rmSync(data, { recursive: true, force: true });
    rmSync(folder, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');
const runs = Number(process.env.BENCH_RUNS);
const rows = [];
const commands = new Map();
const loadBefore = load();
for (const records of process.env.BENCH_CASES.split(/\s+/).filter(Boolean).map(Number)) {
  const before = load();
  const done = [];
  for (let i = 1; i <= runs; i++) {
    console.error(`${records} records, run ${i} of ${runs} (load ${load()})`);
    try {
      const run = await runOnce(records);
      done.push(run);
      const each = run.refresh.map((r) => `${r.cmd} ${r.ms.toFixed(1)}`).join(', ');
      console.error(`  batch ${run.batchMs.toFixed(0)} ms; refresh ${run.windowMs.toFixed(1)} ms (${each}); longest ${run.longest.toFixed(0)} ms, after ${run.longestAfter.toFixed(0)} ms`);
      const seen = commands.get(records) ?? { batch: new Set(), later: new Set(), records: new Set() };
      run.batchCmds.forEach((c) => seen.batch.add(c));
      run.later.forEach((c) => seen.later.add(c));
      seen.records.add(run.records);
      commands.set(records, seen);
    } catch (error) {
      console.error(`  failed: ${error.message}`);
    }
  }
  const of = (f) => median(done.map(f));
  const refreshOf = (cmd) => of((r) => r.refresh.filter((x) => x.cmd === cmd).reduce((sum, x) => sum + x.ms, 0));
  rows.push({
    records,
    runs: done.length,
    batch: of((r) => r.batchMs),
    list: refreshOf('list_undo_history'),
    last: refreshOf('last_batch_id'),
    window: of((r) => r.windowMs),
    ratio: of((r) => r.windowMs / r.batchMs),
    longest: of((r) => r.longest),
    after: of((r) => r.longestAfter),
    load: `${before} -> ${load()}`,
  });
}

const fixed = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : '-');
console.log(`binary: ${process.env.QUILLERY_BINARY}`);
console.log(`a batch of ${ITEMS} movies; medians of ${runs} runs, each in a fresh app`);
for (const [records, seen] of commands) {
  console.log(`${records} records: the batch sent ${[...seen.batch].join(', ')}; ` +
    `the refresh read ${REFRESH.join(', ')} (the history's reply held ${[...seen.records].join('/')} records)` +
    (seen.later.size ? `; also sent after the batch: ${[...seen.later].join(', ')}` : ''));
}
const columns = [
  ['journal records', (r) => String(r.records)],
  ['runs', (r) => String(r.runs)],
  ['batch (ms)', (r) => fixed(r.batch, 0)],
  ['list_undo_history (ms)', (r) => fixed(r.list, 1)],
  ['last_batch_id (ms)', (r) => fixed(r.last, 1)],
  ['refresh (ms)', (r) => fixed(r.window, 1)],
  ['refresh/batch', (r) => fixed(r.ratio, 3)],
  ['longest task (ms)', (r) => fixed(r.longest, 0)],
  ['longest 2 s after (ms)', (r) => fixed(r.after, 0)],
  ['load before -> after', (r) => r.load],
];
const cells = rows.map((r) => columns.map(([, f]) => f(r)));
const widths = columns.map(([h], i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
console.log(columns.map(([h], i) => h.padStart(widths[i])).join(' | '));
console.log(widths.map((w) => '-'.repeat(w)).join('-|-'));
for (const c of cells) console.log(c.map((v, i) => v.padStart(widths[i])).join(' | '));
console.log(`load average (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
JS
