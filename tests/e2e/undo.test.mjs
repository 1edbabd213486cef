// Undo through the bridge in the real window: applied trees and their
// journal records are prepared in the app's data folder as an apply leaves
// them; the page's commands list them, undo one record and a batch, and the
// tree is back as before, the records gone. A copy back across file systems
// reports "undo-progress" events to the page.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';

const digest = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// Every file and folder below `root`: path -> kind, mode and contents' digest.
function tree(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const st = statSync(path);
      out[path] = st.isDirectory() ? `d ${(st.mode & 0o7777).toString(8)}` : `f ${(st.mode & 0o7777).toString(8)} ${digest(path)}`;
      if (st.isDirectory()) walk(path);
    }
  };
  if (existsSync(root)) walk(root);
  return out;
}

function videoBytes(seed, size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + seed) % 251;
  return bytes;
}

// Writes the record file exactly as the journal writes it (pretty JSON,
// keys in order, no final newline).
function writeRecord(journal, record) {
  mkdirSync(journal, { recursive: true });
  const full = {
    id: record.id,
    applied_at: '2024-02-29T12:34:56Z',
    provider_id: 'tmdb',
    provider_name: 'TMDB',
    candidate_title: record.title,
    base_name: record.title,
    video_renames: record.videos,
    sidecars: record.sidecars,
    created_dirs: record.createdDirs,
    batch_id: record.batchId ?? null,
    scanned_kind_id: record.kind,
    depends_on_sidecars: [],
    sidecar_ref_schema_version: 1,
  };
  writeFileSync(join(journal, `${record.id}.json`), JSON.stringify(full, null, 2));
}

// Lays out an item as it was before the apply (the video in `inDir`), then
// as the apply leaves it: folders created, video moved, sidecars written.
function applyByHand({ inDir, outDir, title, kind, seed, size = 4096, episode = false }) {
  mkdirSync(inDir, { recursive: true });
  mkdirSync(outDir, { recursive: true });
  const original = join(inDir, `${title}.mkv`);
  writeFileSync(original, videoBytes(seed, size), { mode: 0o644 });
  const createdDirs = episode ? [join(outDir, title), join(outDir, title, 'Season 01')] : [join(outDir, `${title} (1999)`)];
  const folder = createdDirs[createdDirs.length - 1];
  const applied = join(folder, `${title} - S01E01.mkv`.replace(episode ? '' : ' - S01E01', ''));
  const sidecars = episode
    ? [join(folder, `${title} - S01E01.nfo`), join(createdDirs[0], 'tvshow.nfo'), join(folder, 'season.nfo')]
    : [join(folder, `${title} (1999).nfo`), join(folder, 'poster.jpg'), join(folder, 'fanart.jpg')];
  return {
    title,
    kind,
    original,
    videos: [[original, applied]],
    sidecars,
    createdDirs,
    finish(journal, id, batchId) {
      for (const dir of createdDirs) mkdirSync(dir);
      // A plain copy stands in for the move (the two folders may lie on
      // different file systems).
      writeFileSync(applied, readFileSync(original), { mode: 0o644 });
      rmSync(original);
      for (const sidecar of sidecars) writeFileSync(sidecar, `sidecar ${sidecar}`);
      writeRecord(journal, { id, title, kind, videos: this.videos, sidecars, createdDirs, batchId });
      return id;
    },
  };
}

describe('undo in the real window', () => {
  let app;
  let journal;
  let library;
  before(async () => {
    app = await startApp();
    journal = join(app.dataDir, 'undo');
    library = join(app.root, 'library');
  });
  after(async () => {
    await app?.stop();
  });

  it('undoes one apply: the tree is back, the record gone, the history empty', async () => {
    const item = applyByHand({ inDir: join(library, 'in'), outDir: join(library, 'out'), title: 'Heat', kind: 'movie', seed: 1 });
    const before = tree(library);
    const id = item.finish(journal, '1709210096789-00000001-00000001');
    assert.notDeepEqual(tree(library), before);

    const history = await app.invoke('list_undo_history');
    assert.equal(history.ok, true, JSON.stringify(history));
    assert.deepEqual(history.value.records.map((r) => r.id), [id]);
    assert.deepEqual(history.value.health, { interrupted_operations: 0, interrupted_problems: [], unreadable_entries: 0, unreadable_records: 0, corrupt_records: 0 });
    assert.deepEqual(history.value.stats, { journal_entry_count: 1, max_records: 5000 });
    assert.deepEqual(history.value.recovery_statuses, [
      { id, state: 'ready', reason: null, missing_known_locations: 0, occupied_original_paths: 0, already_restored_paths: 0 },
    ]);
    assert.deepEqual((await app.invoke('list_undo_records')).value.map((r) => r.candidate_title), ['Heat']);
    // The page's start asks for the newest records only: the counts stay the whole journal's.
    const none = await app.invoke('list_undo_history', { limit: 0 });
    assert.deepEqual({ ...none.value, records: none.value.records.length }, { ...history.value, records: 0, recovery_statuses: [] });
    assert.deepEqual((await app.invoke('list_undo_history', { limit: 100 })).value, history.value);
    // A page that holds the records up to the newest is sent none of them again, and every record's tag;
    // of the statuses, those that are not ready.
    const all = (await app.invoke('list_undo_history', { since: '' })).value;
    assert.deepEqual({ ...all, order: all.order.map(([recordId]) => recordId) }, { ...history.value, recovery_statuses: [], order: [id] });
    const since = (await app.invoke('list_undo_history', { since: id })).value;
    assert.deepEqual({ ...since, records: since.records.length }, { ...all, records: 0 });

    const undone = await app.invoke('undo_apply', { id });
    assert.equal(undone.ok, true, JSON.stringify(undone));
    assert.equal(undone.value.fully_undone, true);
    assert.deepEqual(undone.value.restored_videos, [item.original]);
    assert.deepEqual(undone.value.deleted_sidecars, item.sidecars);
    assert.deepEqual(undone.value.removed_dirs, item.createdDirs);
    assert.deepEqual(tree(library), before);
    assert.equal(existsSync(join(journal, `${id}.json`)), false);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);

    assert.deepEqual(await app.invoke('undo_apply', { id }), { ok: false, error: `undo record not found: ${id}` });
  });

  it('undoes a batch newest first and finds the last batch', async () => {
    const root = join(library, 'batch');
    const movie = applyByHand({ inDir: join(root, 'in'), outDir: join(root, 'out'), title: 'Ronin', kind: 'movie', seed: 2 });
    const episode = applyByHand({ inDir: join(root, 'in'), outDir: join(root, 'out'), title: 'Show', kind: 'tv_episode', seed: 3, episode: true });
    const before = tree(root);
    const batch = 'batch-1709210096000-00000001-00000002';
    const older = movie.finish(journal, '1709210096790-00000001-00000003', batch);
    const newer = episode.finish(journal, '1709210096791-00000001-00000004', batch);

    assert.deepEqual(await app.invoke('last_batch_id', {}), { ok: true, value: batch });
    assert.deepEqual(await app.invoke('last_batch_id', { scannedKindId: 'tv_episode' }), { ok: true, value: batch });
    assert.deepEqual(await app.invoke('last_batch_id', { scannedKindId: 'anime' }), { ok: true, value: null });

    const undone = await app.invoke('undo_batch', { batchId: batch });
    assert.equal(undone.ok, true, JSON.stringify(undone));
    assert.equal(undone.value.batch_id, batch);
    assert.equal(undone.value.fully_undone, true);
    assert.deepEqual(undone.value.items.map((i) => [i.outcome, i.record_id]), [['undone', newer], ['undone', older]]);
    assert.deepEqual(tree(root), before);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);
    assert.deepEqual(await app.invoke('undo_batch', { batchId: batch }), { ok: false, error: `no records found for batch_id: ${batch}` });
  });

  it('clears the history', async () => {
    const item = applyByHand({ inDir: join(library, 'c-in'), outDir: join(library, 'c-out'), title: 'Alien', kind: 'movie', seed: 4 });
    item.finish(journal, '1709210096792-00000001-00000005');
    writeFileSync(join(journal, '.tmp.leftover.json'), '{');
    assert.deepEqual(await app.invoke('clear_undo_history'), { ok: true, value: 1 });
    assert.deepEqual((await app.invoke('list_undo_history')).value.records, []);
    assert.equal(existsSync(join(journal, '.tmp.leftover.json')), true);
  });

  it('sends undo-progress while a video is copied back across file systems', async (t) => {
    let shm;
    try {
      if (statSync('/dev/shm').dev === statSync(app.root).dev) throw new Error('same file system');
      shm = mkdtempSync('/dev/shm/quillery-e2e-undo-');
    } catch (error) {
      t.skip(`no second file system at /dev/shm (${error.message})`);
      return;
    }
    try {
      const size = 2 * 1024 * 1024 + 512 * 1024;
      const item = applyByHand({ inDir: join(library, 'x-in'), outDir: join(shm, 'out'), title: 'Big', kind: 'movie', seed: 5, size });
      const before = tree(join(library, 'x-in'));
      const id = item.finish(journal, '1709210096793-00000001-00000006');
      await app.session.execute(
        `window.__undoEvents = [];
         document.addEventListener('quillery:event', (e) => window.__undoEvents.push(JSON.parse(e.detail)));`,
      );
      assert.equal((await app.shell('event.listen', { event: 'undo-progress' })).ok, true);

      const undone = await app.invoke('undo_apply', { id });
      assert.equal(undone.value?.fully_undone, true, JSON.stringify(undone));
      assert.deepEqual(tree(join(library, 'x-in')), before);
      const events = await waitFor(
        async () => {
          const seen = await app.session.execute('return window.__undoEvents;');
          return seen.length > 0 && seen[seen.length - 1].payload.copied === size ? seen : null;
        },
        { what: 'the last undo-progress event' },
      );
      for (const e of events) {
        assert.equal(e.event, 'undo-progress');
        assert.equal(e.payload.total, size);
        assert.ok(e.payload.copied > 0 && e.payload.copied <= size);
      }
      assert.ok(events.length <= 3, `${events.length} events`);
    } finally {
      rmSync(shm, { recursive: true, force: true });
    }
  });
});

describe('audit log switched on', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { QUILLERY_AUDIT_LOG: '1' } });
  });
  after(async () => {
    await app?.stop();
  });

  it('appends what record_audit is given, keys sorted', async () => {
    assert.deepEqual(await app.invoke('record_audit', { event: 'e2e.stage', details: { b: 2, a: [1, { d: 0, c: null }] } }), {
      ok: true,
      value: null,
    });
    const lines = readFileSync(join(app.dataDir, 'audit.log'), 'utf8').split('\n');
    assert.equal(lines.length, 2);
    assert.equal(lines[1], '');
    assert.match(lines[0], /^\{"details":\{"a":\[1,\{"c":null,"d":0\}\],"b":2\},"event":"e2e\.stage","ts":\d{13}\}$/);
  });
});
