#!/usr/bin/env bash
# Start-up benchmark (not a test). The app and a floor are started
# alternately under the same WebDriver harness (Xvfb, WebKitWebDriver). The
# floor is the least a WebKitGTK program can do: one window whose page, served
# from a custom scheme, makes one round trip through a script message handler
# (scripts/bench/startup_floor.c, built here). For each run it records
#   - first reply: from the process start to the page's first answer from the
#     native side (the page's performance mark);
#   - page phase: from the page's navigation start to that answer (the
#     document's own request, sent before the page's script runs);
#   - script reply (app only): from the navigation start to the first answer
#     to a request of the page's own script, sent once its first render is
#     committed;
#   - the page's load event, and for the app the resident memory of the app
#     process and of its web process once started;
# and prints the medians side by side with the ratios app / floor.
#
#   scripts/bench-startup.sh [runs]        (default 5 of each)
#
# By default the app is an optimised automation build without sanitizers in
# build/bench; set QUILLERY_BINARY to measure another binary.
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

export BENCH_RUNS=$runs
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { startApp } from './lib/harness.mjs';
import { children, comm, rssKiB } from './lib/proc.mjs';

const subjects = {
  app: { binary: process.env.QUILLERY_BINARY, browserName: 'Quillery', mark: 'quillery:first-reply', scriptMark: 'quillery:first-script-reply' },
  floor: { binary: process.env.BENCH_FLOOR, browserName: 'QuilleryFloor', mark: 'first-reply', scriptMark: null },
};

// Waits in the page for its first-reply mark and reads the page's timeline.
async function measure(name) {
  const subject = subjects[name];
  const app = await startApp({ binary: subject.binary, browserName: subject.browserName });
  try {
    const start = Number(app.startNs() / 1000000n);
    const page = await app.session.executeAsync(
      `const [mark, scriptMark, done] = arguments;
       const read = () => {
         const entry = performance.getEntriesByName(mark)[0];
         const scriptEntry = scriptMark ? performance.getEntriesByName(scriptMark)[0] : null;
         if (!entry || (scriptMark && !scriptEntry)) return setTimeout(read, 5);
         const nav = performance.getEntriesByType('navigation')[0];
         done({ origin: performance.timeOrigin, reply: entry.startTime, scriptReply: scriptEntry ? scriptEntry.startTime : NaN,
                loaded: nav ? nav.loadEventEnd : NaN });
       };
       read();`,
      [subject.mark, subject.scriptMark],
    );
    await new Promise((r) => setTimeout(r, 1000)); // let start-up settle before reading memory
    const pid = app.pid();
    const web = children(pid).find((k) => comm(k).startsWith('WebKitWebProces'));
    return {
      firstReply: page.origin + page.reply - start,
      phase: page.reply,
      scriptReply: page.scriptReply ?? NaN,
      loaded: page.origin + page.loaded - start,
      rss: rssKiB(pid) / 1024,
      webRss: web ? rssKiB(web) / 1024 : NaN,
    };
  } finally {
    await app.stop();
  }
}

const rows = { app: [], floor: [] };
for (let run = 1; run <= Number(process.env.BENCH_RUNS); run++) {
  // Alternate which goes first so that a warm cache favours neither.
  const order = run % 2 ? ['app', 'floor'] : ['floor', 'app'];
  for (const name of order) rows[name].push({ run, ...(await measure(name)) });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pad = (v, n) => String(v).padStart(n);
const ms = (v) => (Number.isFinite(v) ? Math.round(v) : '-');
const mib = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
console.log(`app:   ${subjects.app.binary}`);
console.log(`floor: ${subjects.floor.binary}`);
console.log('run | subject | first reply (ms) | page phase (ms) | script reply (ms) | page loaded (ms) | RSS (MiB) | web process RSS (MiB)');
console.log('----|---------|------------------|-----------------|-------------------|------------------|-----------|----------------------');
const line = (run, name, r) =>
  console.log(`${pad(run, 3)} | ${name.padEnd(7)} | ${pad(ms(r.firstReply), 16)} | ${pad(ms(r.phase), 15)} | ${pad(ms(r.scriptReply), 17)} | ${pad(ms(r.loaded), 16)} | ${pad(mib(r.rss), 9)} | ${pad(mib(r.webRss), 21)}`);
for (let i = 0; i < rows.app.length; i++) {
  line(rows.app[i].run, 'app', rows.app[i]);
  line(rows.floor[i].run, 'floor', rows.floor[i]);
}
const med = (name) => Object.fromEntries(['firstReply', 'phase', 'scriptReply', 'loaded', 'rss', 'webRss'].map((k) => [k, median(rows[name].map((r) => r[k]))]));
const app = med('app');
const floor = med('floor');
line('med', 'app', app);
line('med', 'floor', floor);
const ratio = (k) => (app[k] / floor[k]).toFixed(2) + 'x';
console.log(`ratio app/floor: first reply ${ratio('firstReply')} (+${ms(app.firstReply - floor.firstReply)} ms), ` +
  `page phase ${ratio('phase')} (+${ms(app.phase - floor.phase)} ms), page loaded ${ratio('loaded')}`);
console.log('(first reply and page loaded from the process start; page phase and script reply from the page\'s navigation start)');
JS
