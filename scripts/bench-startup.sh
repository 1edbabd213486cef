#!/usr/bin/env bash
# Start-up benchmark (not a test). The app and two floors are started
# alternately under the same WebDriver harness (Xvfb, WebKitWebDriver). The
# floor is the least a WebKitGTK program can do: one window whose page, served
# from a custom scheme, makes one round trip through a script message handler
# (scripts/bench/startup_floor.c, built here). A second floor, "react", is
# the same program serving the least React page (ui/bench/react-floor: two
# lines drawn at once, one request sent from an effect after the first
# commit), built with the page's own React and build tool: it shows what the
# framework alone costs. The app runs twice in each round: with an empty data
# folder ("app") and with one whose undo journal holds 5000 records, the
# number the journal keeps ("app 5000"; seeded once here, copied afresh for
# each run).
#
# What the user sees is read from the screen itself: Xvfb keeps its screen in
# a file (-fbdir), and a watcher (scripts/bench/frame_watch.c) reads it every
# 2 ms from before the program starts until the page has settled, keeping
# every screen state that lasted to the next reading (a state seen once is a
# frame caught half-drawn). The settled screen is the one a second after the
# page's marks are all in, or for a page that draws content (the app, the
# react floor) the first from then on that shows some. From those frames, for
# each run:
#   - painted: from the process start to the first frame that shows the
#     loaded page, i.e. that differs from the settled screen in no more than
#     a few hundred pixels (a text caret; the pointer is not drawn into the
#     file): the loaded queue with its tabs and profile line for the app, the
#     two lines for the react floor, the page's background for the bare
#     floor;
#   - window: from the process start to the first frame that differs from the
#     screen before the program started;
#   - content frames: how many frames up to the loaded one had content, i.e.
#     more than those few hundred pixels off the frame's most common colour
#     (1: the loaded page is the first frame with content; the bare floor
#     draws none);
# and from the page's own timeline
#   - answered: from the process start to the end of the page phase;
#   - page phase: from the page's navigation start to the answer of a request
#     its script sent once the page's first render was committed (the app's
#     quillery:first-script-reply mark; each floor's one round trip);
#   - shown (app only): from the process start to the moment the page made
#     its first drawing visible (quillery:page-shown): the page draws out of
#     sight until its start-up answers are in;
#   - first commit (app and react) and early reply (app only): from the
#     navigation start to the page's first render committed (out of sight,
#     for the app), and to the answer of the request the document sends
#     before any script runs;
#   - the page's load event, and the resident memory of the process and of
#     its web process once started;
# and prints the medians side by side with the ratios app / floor and
# app / react, and app 5000 / app.
#
#   scripts/bench-startup.sh [runs]        (default 5 of each)
#
# By default the app is an optimised automation build without sanitizers in
# build/bench; set QUILLERY_BINARY to measure another binary. The floors
# paint as WebKit does by default: under Xvfb, through its GPU path on Mesa's
# software renderer, which compiles each shader program on the CPU at first
# use. The app makes its own choice: where no GPU is within reach (no render
# node this user can open, as under Xvfb here) it paints its tiles on the CPU
# and composites them through GL (app/shell/painting.h). To measure every
# subject in one mode, set WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 (tiles painted
# on the CPU) or WEBKIT_DISABLE_COMPOSITING_MODE=1 (no GL compositing) in the
# environment; the app then leaves the choice to WebKit too. The figures
# print which was in effect.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

if [[ -z "${QUILLERY_BINARY:-}" ]]; then
  # shellcheck source=scripts/bench/configure.sh
  . "$here/scripts/bench/configure.sh"
  bench_build quillery
  export QUILLERY_BINARY="$here/build/bench/quillery"
fi
mkdir -p "$here/build/bench"
export BENCH_FLOOR="$here/build/bench/startup-floor"
# shellcheck disable=SC2046
cc -O2 -Wall -Wextra -Werror "$here/scripts/bench/startup_floor.c" -o "$BENCH_FLOOR" \
  $(pkg-config --cflags --libs webkit2gtk-4.1)
export BENCH_FRAME_WATCH="$here/build/bench/frame-watch"
cc -O2 -Wall -Wextra -Werror "$here/scripts/bench/frame_watch.c" -o "$BENCH_FRAME_WATCH"
export BENCH_REACT_FLOOR_DIR="$here/build/bench/react-floor"
(cd "$here/ui" && { [[ -d node_modules ]] || npm ci --no-audit --no-fund >/dev/null; } &&
  REACT_FLOOR_OUT_DIR="$BENCH_REACT_FLOOR_DIR" npx vite build --config bench/react-floor/vite.config.mjs)

export BENCH_RUNS=$runs
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { children, comm, gpuWithinReach, rssKiB } from './lib/proc.mjs';
import { seedJournal } from '../../scripts/bench/page.mjs';

const work = mkdtempSync(join(tmpdir(), 'quillery-bench-startup-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// A data folder whose undo journal holds 5000 records ("{id}.json", the
// journal's own pretty-printed form), each a movie moved into its folder with
// its NFO and artwork written, as a library used for a long time holds.
const RECORDS = 5000;
const seeded = seedJournal(work, RECORDS, 1);

const appSubject = {
  binary: process.env.QUILLERY_BINARY,
  browserName: 'Quillery',
  mark: 'quillery:first-script-reply',
  commitMark: 'quillery:first-commit',
  earlyMark: 'quillery:first-reply',
  shownMark: 'quillery:page-shown',
};
const subjects = {
  app: appSubject,
  'app 5000': { ...appSubject, seeded: true },
  floor: { binary: process.env.BENCH_FLOOR, browserName: 'QuilleryFloor', mark: 'first-reply', commitMark: null, earlyMark: null },
  react: {
    binary: process.env.BENCH_FLOOR,
    browserName: 'QuilleryFloor',
    env: { QUILLERY_FLOOR_PAGE_DIR: process.env.BENCH_REACT_FLOOR_DIR },
    mark: 'first-reply',
    commitMark: 'first-commit',
    earlyMark: null,
  },
};

// The frame watcher on the screen file Xvfb will keep in `fbdir`: started
// before the program, it prints its frames once told the page has settled.
function watchFrames(fbdir) {
  const watcher = spawn(process.env.BENCH_FRAME_WATCH, [fbdir], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  watcher.stdout.on('data', (d) => (out += d));
  const ended = new Promise((resolve, reject) => {
    watcher.once('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`frame watcher exited with ${code}`))));
  });
  return {
    // The settled screen: now, or for a page that draws content the first
    // screen from now on that shows some.
    settled(drawsContent) {
      watcher.stdin.end(drawsContent ? 'final content\n' : 'final\n');
      return ended;
    },
    stop() {
      watcher.stdin.destroy();
      if (watcher.exitCode === null) watcher.kill();
    },
  };
}

// What the user saw, from the watcher's frames (see the top of this script).
// A page that draws content but showed none on the screen even 10 s after
// its marks never painted its page: that run has no painted figure.
function readFrames(watched, startNs, drawsContent) {
  const { frames, tolerance } = watched;
  const ms = (frame) => (frame ? Number(BigInt(frame.at_ns) - startNs) / 1e6 : NaN);
  const settledBlank = frames.at(-1).foreign <= tolerance;
  const loaded = drawsContent && settledBlank ? -1 : frames.findIndex((f) => f.off_final <= tolerance);
  const upToLoaded = frames.slice(0, loaded + 1);
  return {
    window: ms(frames.find((f) => f.changed > 0)),
    firstContent: ms(frames.find((f) => f.foreign > tolerance)),
    painted: ms(frames[loaded]),
    contentFrames: loaded < 0 ? NaN : upToLoaded.filter((f) => f.foreign > tolerance).length,
  };
}

// Waits in the page for its marks and reads the page's timeline.
async function measure(name) {
  const subject = subjects[name];
  const env = { ...(subject.env ?? {}) };
  const runDir = mkdtempSync(join(work, 'run-'));
  if (subject.seeded) {
    env.XDG_DATA_HOME = join(runDir, 'data');
    cpSync(seeded, env.XDG_DATA_HOME, { recursive: true });
  }
  // The screen file in memory, where there is a memory file system: Xvfb
  // writes it at every frame.
  const fbdir = mkdtempSync(join(existsSync('/dev/shm') ? '/dev/shm' : runDir, 'quillery-screen-'));
  const watcher = watchFrames(fbdir);
  let app;
  try {
    app = await startApp({ binary: subject.binary, browserName: subject.browserName, env, framebufferDir: fbdir });
  } catch (error) {
    watcher.stop();
    throw error;
  }
  try {
    const start = Number(app.startNs() / 1000000n);
    const page = await app.session.executeAsync(
      `const [mark, commitMark, earlyMark, shownMark, done] = arguments;
       const at = (name) => (name ? performance.getEntriesByName(name)[0]?.startTime : NaN);
       const read = () => {
         const nav = performance.getEntriesByType('navigation')[0];
         if ([mark, commitMark, earlyMark, shownMark].some((m) => at(m) === undefined) || !nav || !nav.loadEventEnd)
           return setTimeout(read, 5);
         done({ origin: performance.timeOrigin, reply: at(mark), commit: at(commitMark), early: at(earlyMark), shown: at(shownMark), loaded: nav.loadEventEnd });
       };
       read();`,
      [subject.mark, subject.commitMark, subject.earlyMark, subject.shownMark ?? null],
    );
    // The phase ends with an answer to a request sent after the first commit.
    if (subject.commitMark && !(page.reply >= page.commit))
      throw new Error(`${name}: the page's answer (${page.reply} ms) came before its first commit (${page.commit} ms)`);
    await new Promise((r) => setTimeout(r, 1000)); // let start-up settle before reading memory and the screen
    const drawsContent = name !== 'floor';
    const watched = await watcher.settled(drawsContent);
    // BENCH_FRAMES=1 prints every frame the watcher kept: the time from the
    // process start and its three pixel counts (see frame_watch.c).
    if (process.env.BENCH_FRAMES) {
      for (const f of watched.frames) console.log(name, Number(BigInt(f.at_ns) - app.startNs()) / 1e6, f.changed, f.foreign, f.off_final);
    }
    const seen = readFrames(watched, app.startNs(), drawsContent);
    const pid = app.pid();
    const web = children(pid).find((k) => comm(k).startsWith('WebKitWebProces'));
    return {
      ...seen,
      answered: page.origin + page.reply - start,
      shown: page.shown === null ? NaN : page.origin + page.shown - start,
      phase: page.reply,
      commit: page.commit,
      early: page.early,
      loaded: page.origin + page.loaded - start,
      rss: rssKiB(pid) / 1024,
      webRss: web ? rssKiB(web) / 1024 : NaN,
    };
  } finally {
    watcher.stop();
    await app.stop();
    rmSync(runDir, { recursive: true, force: true });
    rmSync(fbdir, { recursive: true, force: true });
  }
}

const names = Object.keys(subjects);
const rows = Object.fromEntries(names.map((name) => [name, []]));
for (let run = 1; run <= Number(process.env.BENCH_RUNS); run++) {
  // Alternate which goes first so that a warm cache favours none.
  const order = run % 2 ? names : [...names].reverse();
  for (const name of order) rows[name].push({ run, ...(await measure(name)) });
}

// Of the runs that have the figure.
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pad = (v, n) => String(v).padStart(n);
const ms = (v) => (Number.isFinite(v) ? Math.round(v) : '-');
const mib = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
console.log(`app:   ${subjects.app.binary}`);
console.log(`floor: ${subjects.floor.binary}`);
const chosenByEnv = ['WEBKIT_DISABLE_COMPOSITING_MODE', 'WEBKIT_FORCE_COMPOSITING_MODE', 'WEBKIT_SKIA_ENABLE_CPU_RENDERING'].some((v) => v in process.env);
console.log(`painting: ${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING === '1' ? 'on the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1)' : "WebKit's default"}` +
  (process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? ', compositing off (WEBKIT_DISABLE_COMPOSITING_MODE)' : '') +
  (chosenByEnv ? ', for every subject' : `; the app: ${gpuWithinReach() ? "WebKit's default (a GPU is within reach)" : 'tiles painted on the CPU (no GPU within reach)'}`));
console.log('run | subject  | painted (ms) | window (ms) | first content (ms) | content frames | shown (ms) | answered (ms) | page phase (ms) | first commit (ms) | early reply (ms) | page loaded (ms) | RSS (MiB) | web process RSS (MiB)');
console.log('----|----------|--------------|-------------|--------------------|----------------|------------|---------------|-----------------|-------------------|------------------|------------------|-----------|----------------------');
const line = (run, name, r) =>
  console.log(`${pad(run, 3)} | ${name.padEnd(8)} | ${pad(ms(r.painted), 12)} | ${pad(ms(r.window), 11)} | ${pad(ms(r.firstContent), 18)} | ${pad(Number.isFinite(r.contentFrames) ? r.contentFrames : '-', 14)} | ${pad(ms(r.shown), 10)} | ${pad(ms(r.answered), 13)} | ${pad(ms(r.phase), 15)} | ${pad(ms(r.commit), 17)} | ${pad(ms(r.early), 16)} | ${pad(ms(r.loaded), 16)} | ${pad(mib(r.rss), 9)} | ${pad(mib(r.webRss), 21)}`);
for (let i = 0; i < rows.app.length; i++) for (const name of names) line(rows[name][i].run, name, rows[name][i]);
const keys = ['painted', 'window', 'firstContent', 'contentFrames', 'shown', 'answered', 'phase', 'commit', 'early', 'loaded', 'rss', 'webRss'];
const med = Object.fromEntries(names.map((name) => [name, Object.fromEntries(keys.map((k) => [k, median(rows[name].map((r) => r[k]))]))]));
for (const name of names) line('med', name, med[name]);
const app = med.app;
for (const [name, base] of [['floor', med.floor], ['react', med.react]]) {
  const ratio = (k) => (app[k] / base[k]).toFixed(2) + 'x';
  console.log(`ratio app/${name}: painted ${ratio('painted')} (+${ms(app.painted - base.painted)} ms), answered ${ratio('answered')} (+${ms(app.answered - base.answered)} ms), ` +
    `page phase ${ratio('phase')} (+${ms(app.phase - base.phase)} ms), page loaded ${ratio('loaded')}`);
  console.log(`memory app - ${name}: RSS +${mib(app.rss - base.rss)} MiB, web process RSS +${mib(app.webRss - base.webRss)} MiB`);
}
const full = med['app 5000'];
console.log(`ratio app 5000/app: painted ${(full.painted / app.painted).toFixed(2)}x (${ms(full.painted - app.painted)} ms), ` +
  `answered ${(full.answered / app.answered).toFixed(2)}x (${ms(full.answered - app.answered)} ms)`);
for (const name of ['app', 'app 5000', 'react']) {
  const counts = rows[name].map((r) => r.contentFrames);
  console.log(`${name}: the loaded page was the first frame with content in ${counts.filter((c) => c === 1).length} of ${counts.length} runs ` +
    `(content frames up to it: ${counts.map((c) => (Number.isFinite(c) ? c : 'none: no content on the settled screen')).join(' ')})`);
}
console.log(`the react floor itself / floor: page phase ${(med.react.phase / med.floor.phase).toFixed(2)}x, web process RSS +${mib(med.react.webRss - med.floor.webRss)} MiB`);
console.log('(painted, window, first content, answered and page loaded from the process start; page phase, first commit and early reply from the page\'s navigation start)');
JS
