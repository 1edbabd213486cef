#!/usr/bin/env bash
# Start-up benchmark (not a test): for several runs, the time from the app's
# process start to the page loaded and to the first command answered from the
# page, and the resident memory of the app process and of its web process
# once started. Printed as a table.
#
#   scripts/bench-startup.sh [runs]        (default 5)
#
# The app is driven under Xvfb by WebKitWebDriver, so it needs an automation
# build: by default this script builds one (optimised, without sanitizers) in
# build/bench; set QUILLERY_BINARY to measure another binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

if [[ -z "${QUILLERY_BINARY:-}" ]]; then
  cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLERY_AUTOMATION=ON >/dev/null
  cmake --build "$here/build/bench" --target quillery >/dev/null
  export QUILLERY_BINARY="$here/build/bench/quillery"
fi

export BENCH_RUNS=$runs
cd "$here/tests/e2e"
node --input-type=module <<'JS'
import { startApp } from './lib/harness.mjs';
import { children, comm, rssKiB } from './lib/proc.mjs';

const rows = [];
for (let run = 1; run <= Number(process.env.BENCH_RUNS); run++) {
  const app = await startApp();
  try {
    const start = Number(app.startNs() / 1000000n);
    const answered = await app.session.executeAsync(
      `const done = arguments[0];
       const id = 'bench-' + Math.random();
       document.addEventListener('quillery:reply', (e) => {
         const m = JSON.parse(e.detail);
         if (m.id === id) done({ at: Date.now(), loaded: performance.timeOrigin + performance.timing.loadEventEnd - performance.timing.navigationStart, reply: m.reply });
       });
       document.dispatchEvent(new CustomEvent('quillery:request', { detail: JSON.stringify({ id,
         message: { kind: 'invoke', cmd: 'get_ui_language', args: {} } }) }));`,
    );
    await new Promise((r) => setTimeout(r, 1000)); // let start-up settle before reading memory
    const pid = app.pid();
    const kids = children(pid);
    const web = kids.find((k) => comm(k).startsWith('WebKitWebProces'));
    const net = kids.find((k) => comm(k).startsWith('WebKitNetworkPr'));
    rows.push({
      run,
      loaded: Math.round(answered.loaded - start),
      answered: Math.round(answered.at - start),
      ok: answered.reply.ok ? 'ok' : String(answered.reply.error).slice(0, 30),
      app: rssKiB(pid) / 1024,
      web: web ? rssKiB(web) / 1024 : NaN,
      net: net ? rssKiB(net) / 1024 : NaN,
    });
  } finally {
    await app.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pad = (v, n) => String(v).padStart(n);
console.log(`binary: ${process.env.QUILLERY_BINARY}`);
console.log('run | page loaded (ms) | first command answered (ms) | app RSS (MiB) | web process RSS (MiB) | network process RSS (MiB) | reply');
console.log('----|------------------|-----------------------------|---------------|-----------------------|---------------------------|------');
for (const r of rows) {
  console.log(`${pad(r.run, 3)} | ${pad(r.loaded, 16)} | ${pad(r.answered, 27)} | ${pad(r.app.toFixed(1), 13)} | ${pad(r.web.toFixed(1), 21)} | ${pad(r.net.toFixed(1), 25)} | ${r.ok}`);
}
const col = (k) => median(rows.map((r) => r[k]));
console.log(`med | ${pad(Math.round(col('loaded')), 16)} | ${pad(Math.round(col('answered')), 27)} | ${pad(col('app').toFixed(1), 13)} | ${pad(col('web').toFixed(1), 21)} | ${pad(col('net').toFixed(1), 25)} |`);
console.log('(times from the process start; the first command is sent as soon as the WebDriver session is up)');
JS
