// What the page benchmarks share: a data folder with a generated undo
// journal, the helpers they install in the page, and the wait for the page.
// Imported by the inline modules of scripts/bench-*.sh, which run from
// tests/e2e.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../../tests/e2e/lib/harness.mjs';

// A data folder under `work` (for XDG_DATA_HOME) whose journal holds `count`
// records, newest last written: movies moved into their folders with their
// NFO and artwork. With a batch size above 1, consecutive records share a
// batch id.
export function seedJournal(work, count, batch) {
  const data = mkdtempSync(join(work, `data-${count}x${batch}-`));
  const journal = join(data, 'app.quillery.quillery', 'undo');
  mkdirSync(journal, { recursive: true });
  const library = join(work, 'library');
  const base = Date.UTC(2026, 0, 1);
  const field = (n) => n.toString(16).padStart(8, '0');
  for (let i = 0; i < count; i++) {
    const millis = base + i * 60000;
    const id = `${String(millis).padStart(13, '0')}-${field(4242)}-${field(i)}`;
    const first = i - (i % batch);
    const batchId = batch > 1 ? `batch-${String(base + first * 60000).padStart(13, '0')}-${field(4242)}-${field(count + first)}` : null;
    const name = `Film ${i} (2000)`;
    const dir = `${library}/Movies/${name}`;
    const sidecars = [`${dir}/${name}.nfo`, `${dir}/poster.jpg`, `${dir}/fanart.jpg`];
    const record = {
      id,
      applied_at: new Date(millis).toISOString().replace(/\.\d+Z$/, 'Z'),
      provider_id: 'tmdb',
      provider_name: 'TMDB',
      candidate_title: `Film ${i}`,
      base_name: name,
      video_renames: [[`${library}/in/film.${i}.mkv`, `${dir}/${name}.mkv`]],
      sidecars,
      created_dirs: [`${library}/Movies`, dir].slice(i === 0 ? 0 : 1),
      batch_id: batchId,
      scanned_kind_id: 'movie',
      depends_on_sidecars: [],
      sidecar_ref_schema_version: 1,
      sidecar_identities: sidecars.map((path) => ({ path, size: 1024, sha256: 'ab'.repeat(32) })),
    };
    writeFileSync(join(journal, `${id}.json`), JSON.stringify(record, null, 2));
  }
  return data;
}

// Installed in the page: `__benchUntilLaidOut(check, started, list)` resolves
// once check() holds and the list is laid out, with the time since `started`;
// `__benchTasksStart` runs a timer loop that keeps the longest gap between
// its turns, which is no shorter than the longest task of the page meanwhile.
// The loop also keeps the time of each turn, so `__benchTasksWithin(from, to)`
// gives the longest gap that overlaps a window of the run.
export const HELPERS = `
  window.__benchUntilLaidOut = (check, started, list) => new Promise((resolve) => {
    const step = () => {
      if (!check()) return setTimeout(step, 0);
      void document.querySelector(list).scrollHeight;
      resolve(performance.now() - started);
    };
    step();
  });
  window.__benchTasks = { longest: 0, running: false, turns: [] };
  window.__benchTasksStart = () => {
    const t = window.__benchTasks;
    t.longest = 0;
    t.running = true;
    let last = performance.now();
    t.turns = [last];
    const tick = () => {
      const now = performance.now();
      t.longest = Math.max(t.longest, now - last);
      t.turns.push(now);
      last = now;
      if (t.running) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
  };
  window.__benchTasksStop = () => {
    window.__benchTasks.running = false;
    return window.__benchTasks.longest;
  };
  // A pass through a list from its top to its end, half its height a frame,
  // as a wheel or a held key moves it. It goes on from where the last call
  // stopped (from the top when \`restart\`) for at most 20 s a call, so a
  // slow machine answers the driver in time; resolves with whether the end
  // was reached.
  window.__benchScrollPass = (css, restart) => new Promise((resolve) => {
    const list = document.querySelector(css);
    if (restart) list.scrollTop = 0;
    const until = performance.now() + 20000;
    let last = -1;
    const step = () => {
      if (list.scrollTop === last) return resolve(true);
      if (performance.now() > until) return resolve(false);
      last = list.scrollTop;
      list.scrollTop = last + Math.max(40, list.clientHeight / 2);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  window.__benchTasksWithin = (from, to) => {
    const turns = window.__benchTasks.turns;
    let longest = 0;
    for (let i = 1; i < turns.length; i++) {
      if (turns[i] > from && turns[i - 1] < to) longest = Math.max(longest, turns[i] - turns[i - 1]);
    }
    return longest;
  };`;

// The driver answers "unknown error" to a script sent while the web process
// is still busy with a long reply; such a script is sent again.
export async function retried(run) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await run();
    } catch (error) {
      if (attempt === 20 || error?.value?.error !== 'unknown error') throw error;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
}

export const settle = (ms) => new Promise((r) => setTimeout(r, ms));

// The web process's resident memory (MiB) after one and after three passes
// through the list `css` selects, each read once the page has settled.
export async function scrollPasses(app, css, rss) {
  const after = [];
  for (let pass = 1; pass <= 3; pass++) {
    for (let restart = true, calls = 0; ; restart = false) {
      const end = await retried(() => app.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        window.__benchScrollPass(${JSON.stringify(css)}, ${restart}).then(done);`));
      if (end === true) break;
      if (end !== false || ++calls === 60) throw new Error(`the list ${css} did not reach its end (${end})`);
    }
    if (pass === 1 || pass === 3) {
      await settle(2000);
      after.push(rss());
    }
  }
  return after;
}

// Waits for the page's toolbar and installs the helpers.
export async function ready(app, what) {
  await app.session.setTimeouts({ script: 300000 });
  await waitFor(async () => app.session.execute('return !!document.querySelector(\'[data-testid="undo-history-button"]\');'), {
    what,
    timeout: 60000,
  });
  await app.session.execute(HELPERS);
}

// The journal is read at start; the toolbar names the newest of `count`
// seeded records once it is in.
export async function journalRead(app, count) {
  await waitFor(
    async () =>
      retried(() =>
        app.session.execute(
          `const b = document.querySelector('[data-testid="queue-undo-last-button"]');
           return !!b && (b.getAttribute('title') ?? '').includes('Film ${count - 1}');`,
        ),
      ),
    { what: 'the journal read', timeout: 120000, interval: 250 },
  );
}
