#!/usr/bin/env bash
# Start-up benchmark (not a test). The app and a floor are started
# alternately under the same WebDriver harness (Xvfb, WebKitWebDriver). The
# floor is the least a WebKitGTK program can do: one window whose page, served
# from a custom scheme, makes one round trip through a script message handler
# (scripts/bench/startup_floor.c, built here). A second floor, "react", is
# the same program serving the least React page (ui/bench/react-floor: two
# lines drawn at once, one request sent from an effect after the first
# commit), built with the page's own React and build tool: it shows what the
# framework alone costs. For each run it records
#   - answered: from the process start to the end of the page phase;
#   - page phase: from the page's navigation start to the answer of a request
#     its script sent once the page's first render was committed (the app's
#     quillery:first-script-reply mark; each floor's one round trip);
#   - first commit (app and react) and early reply (app only): from the navigation start to
#     the page's first render committed, and to the answer of the request the
#     document sends before any script runs;
#   - the page's load event, and the resident memory of the process and of
#     its web process once started;
# and prints the medians side by side with the ratios app / floor and
# app / react.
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
export BENCH_REACT_FLOOR_DIR="$here/build/bench/react-floor"
(cd "$here/ui" && { [[ -d node_modules ]] || npm ci --no-audit --no-fund >/dev/null; } &&
  REACT_FLOOR_OUT_DIR="$BENCH_REACT_FLOOR_DIR" npx vite build --config bench/react-floor/vite.config.mjs)

export BENCH_RUNS=$runs
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { startApp } from './lib/harness.mjs';
import { children, comm, rssKiB } from './lib/proc.mjs';

const subjects = {
  app: {
    binary: process.env.QUILLERY_BINARY,
    browserName: 'Quillery',
    mark: 'quillery:first-script-reply',
    commitMark: 'quillery:first-commit',
    earlyMark: 'quillery:first-reply',
  },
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

// Waits in the page for its marks and reads the page's timeline.
async function measure(name) {
  const subject = subjects[name];
  const app = await startApp({ binary: subject.binary, browserName: subject.browserName, env: subject.env ?? {} });
  try {
    const start = Number(app.startNs() / 1000000n);
    const page = await app.session.executeAsync(
      `const [mark, commitMark, earlyMark, done] = arguments;
       const at = (name) => (name ? performance.getEntriesByName(name)[0]?.startTime : NaN);
       const read = () => {
         const nav = performance.getEntriesByType('navigation')[0];
         if (at(mark) === undefined || at(commitMark) === undefined || at(earlyMark) === undefined || !nav || !nav.loadEventEnd)
           return setTimeout(read, 5);
         done({ origin: performance.timeOrigin, reply: at(mark), commit: at(commitMark), early: at(earlyMark), loaded: nav.loadEventEnd });
       };
       read();`,
      [subject.mark, subject.commitMark, subject.earlyMark],
    );
    // The phase ends with an answer to a request sent after the first commit.
    if (subject.commitMark && !(page.reply >= page.commit))
      throw new Error(`${name}: the page's answer (${page.reply} ms) came before its first commit (${page.commit} ms)`);
    await new Promise((r) => setTimeout(r, 1000)); // let start-up settle before reading memory
    const pid = app.pid();
    const web = children(pid).find((k) => comm(k).startsWith('WebKitWebProces'));
    return {
      answered: page.origin + page.reply - start,
      phase: page.reply,
      commit: page.commit,
      early: page.early,
      loaded: page.origin + page.loaded - start,
      rss: rssKiB(pid) / 1024,
      webRss: web ? rssKiB(web) / 1024 : NaN,
    };
  } finally {
    await app.stop();
  }
}

const rows = { app: [], floor: [], react: [] };
for (let run = 1; run <= Number(process.env.BENCH_RUNS); run++) {
  // Alternate which goes first so that a warm cache favours neither.
  const order = run % 2 ? ['app', 'floor', 'react'] : ['react', 'floor', 'app'];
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
console.log('run | subject | answered (ms) | page phase (ms) | first commit (ms) | early reply (ms) | page loaded (ms) | RSS (MiB) | web process RSS (MiB)');
console.log('----|---------|---------------|-----------------|-------------------|------------------|------------------|-----------|----------------------');
const line = (run, name, r) =>
  console.log(`${pad(run, 3)} | ${name.padEnd(7)} | ${pad(ms(r.answered), 13)} | ${pad(ms(r.phase), 15)} | ${pad(ms(r.commit), 17)} | ${pad(ms(r.early), 16)} | ${pad(ms(r.loaded), 16)} | ${pad(mib(r.rss), 9)} | ${pad(mib(r.webRss), 21)}`);
for (let i = 0; i < rows.app.length; i++) {
  line(rows.app[i].run, 'app', rows.app[i]);
  line(rows.floor[i].run, 'floor', rows.floor[i]);
  line(rows.react[i].run, 'react', rows.react[i]);
}
const med = (name) => Object.fromEntries(['answered', 'phase', 'commit', 'early', 'loaded', 'rss', 'webRss'].map((k) => [k, median(rows[name].map((r) => r[k]))]));
const app = med('app');
const floor = med('floor');
const react = med('react');
line('med', 'app', app);
line('med', 'floor', floor);
line('med', 'react', react);
for (const [name, base] of [['floor', floor], ['react', react]]) {
  const ratio = (k) => (app[k] / base[k]).toFixed(2) + 'x';
  console.log(`ratio app/${name}: answered ${ratio('answered')} (+${ms(app.answered - base.answered)} ms), ` +
    `page phase ${ratio('phase')} (+${ms(app.phase - base.phase)} ms), page loaded ${ratio('loaded')}`);
  console.log(`memory app - ${name}: RSS +${mib(app.rss - base.rss)} MiB, web process RSS +${mib(app.webRss - base.webRss)} MiB`);
}
console.log(`the react floor itself / floor: page phase ${(react.phase / floor.phase).toFixed(2)}x, web process RSS +${mib(react.webRss - floor.webRss)} MiB`);
console.log('(answered and page loaded from the process start; page phase, first commit and early reply from the page\'s navigation start)');
JS
