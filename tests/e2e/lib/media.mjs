// Media folders for the suites: temporary trees of videos, a digest of a
// tree to compare before and after, and the steps that take a scanned file to
// an applied candidate through the bridge with the fake TMDB.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startApp } from './harness.mjs';

// A new temporary folder (its real path) holding `files`: an object of
// relative path -> contents, or a list of relative paths each holding 'x'.
export function mediaFolder(prefix, files = {}) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), `quillery-e2e-${prefix}-`)));
  const entries = Array.isArray(files) ? files.map((rel) => [rel, 'x']) : Object.entries(files);
  for (const [rel, contents] of entries) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    writeFileSync(join(root, rel), contents);
  }
  return root;
}

// Writes `size` bytes of a pattern set by `seed` at `path` (folders made as
// needed) and returns the path.
export function putVideo(path, size, seed) {
  mkdirSync(dirname(path), { recursive: true });
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * seed + 3) % 251;
  writeFileSync(path, bytes);
  return path;
}

// Every entry below `root`: 'd' for a folder, else the file's size and digest.
export function tree(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const st = statSync(path);
      if (st.isDirectory()) {
        out[path] = 'd';
        walk(path);
      } else {
        out[path] = `${st.size}:${createHash('sha256').update(readFileSync(path)).digest('hex')}`;
      }
    }
  };
  walk(root);
  return out;
}

// The app with the fake services and a TMDB key stored through the bridge
// (none taken from the environment).
export async function startWithFakeTmdb(options = {}) {
  const app = await startApp({
    fakeServices: true,
    ...options,
    env: { TMDB_API_KEY: '', TMDB_LANGUAGE: '', TMDB_REGION: '', ...options.env },
  });
  assert.deepEqual(await app.invoke('set_tmdb_api_key', { key: 'e2e-tmdb-key' }), { ok: true, value: true });
  return app;
}

// Scans `root`, searches the fake TMDB for the row `pick` chooses and
// enriches the first candidate, as the page does: the candidate to apply.
export async function scannedCandidate(app, root, pick) {
  const scanned = await app.invoke('scan_folder', { path: root });
  assert.equal(scanned.ok, true, JSON.stringify(scanned));
  const row = scanned.value.find(pick);
  assert.ok(row, `no such row: ${JSON.stringify(scanned.value.map((r) => r.id))}`);
  const found = await app.invoke('search_provider', { providerId: 'tmdb', query: row.detected_query });
  assert.equal(found.ok, true, JSON.stringify(found));
  const enriched = await app.invoke('enrich_candidate', { candidate: found.value[0] });
  assert.equal(enriched.ok, true, JSON.stringify(enriched));
  return enriched.value;
}

// Clicks the element `css` selects once it can take the click (see
// Session.clickWhenReady).
export const click = (app, css, options) => app.session.clickWhenReady(css, options);

// The deadline of the first scan and search after start-up: they share the
// machine with the page's own start-up work and take several times as long as
// later searches, which on a busy machine passes the usual 30 s.
export const FIRST_SEARCH_MS = 90000;

// Picks `path` in the queue's folder chooser: the page scans it.
export async function chooseFolder(app, path) {
  app.answerDialogs({ open: path });
  await click(app, '[data-testid="queue-folder-button"]');
}
