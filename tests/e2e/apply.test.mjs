// Apply end to end with the fake services: a generated tree is scanned, the
// movie and the episode are searched and enriched at the fake TMDB,
// previewed and applied one by one; the files land in the profile's layout
// and a rescan reads the NFO back as tagged; a batch of three reports its
// progress; undo then gives back the tree exactly and the records are gone.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './lib/harness.mjs';
import { mediaFolder, putVideo, scannedCandidate, startWithFakeTmdb, tree } from './lib/media.mjs';

describe('apply', () => {
  let app;
  let root;
  let original;
  const put = (rel, size, seed) => putVideo(join(root, rel), size, seed);
  const recordIds = [];

  before(async () => {
    root = mediaFolder('apply');
    put('in/Heat.1995.1080p.mkv', 4096, 7);
    put('in/Breaking.Bad.S01E01.mkv', 2048, 11);
    for (const n of [1, 2, 3]) put(`batch/item${n}.mkv`, 1024 + n, 13 + n);
    original = tree(root);
    app = await startWithFakeTmdb();
  });
  after(async () => {
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  // Scan, search, enrich: the chosen candidate of one file.
  const candidateFor = (src) => scannedCandidate(app, root, (r) => r.id === `typed:${src}`);

  async function previewAndApply(src, expectedDestination) {
    const candidate = await candidateFor(src);
    const contents = readFileSync(src);
    const args = { srcPaths: [src], outDir: null, candidate, profileId: null };
    const plan = await app.invoke('preview_apply', args);
    assert.equal(plan.ok, true, JSON.stringify(plan));
    assert.deepEqual(plan.value.conflicts, []);
    assert.deepEqual(plan.value.video_renames, [[src, expectedDestination]]);
    assert.ok(plan.value.sidecars.length > 0);
    // A preview changes nothing.
    assert.equal(existsSync(src), true);

    const applied = await app.invoke('apply_match', { ...args, scannedKindId: null });
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.deepEqual(applied.value.renamed, [expectedDestination]);
    assert.ok(applied.value.record_id, JSON.stringify(applied.value));
    recordIds.push(applied.value.record_id);
    assert.equal(existsSync(src), false);
    assert.deepEqual(readFileSync(expectedDestination), contents);
    for (const sidecar of plan.value.sidecars) assert.equal(existsSync(sidecar.path), true, sidecar.path);
    assert.ok(applied.value.images.length >= 2, JSON.stringify(applied.value.images));
    return applied.value;
  }

  it('previews and applies a movie into the profile layout; a rescan reads it as tagged', async () => {
    const dest = join(root, 'in/Movies/Heat (1995)/Heat (1995).mkv');
    const report = await previewAndApply(join(root, 'in/Heat.1995.1080p.mkv'), dest);
    assert.equal(report.base_name, 'Heat (1995)');
    assert.ok(readFileSync(report.nfo_path, 'utf8').includes('<title>Heat</title>'));

    const rescanned = await app.invoke('scan_folder', { path: root });
    const row = rescanned.value.find((r) => r.id === `typed:${dest}`);
    assert.equal(row?.status, 'tagged', JSON.stringify(row));
    assert.equal(row.applied_metadata.title, 'Heat');
    assert.equal(row.applied_metadata.year, 1995);
  });

  it('previews and applies an episode into the show and season folders', async () => {
    const dest = join(root, 'in/TV Shows/Breaking Bad/Season 01/Breaking Bad - S01E01.mkv');
    await previewAndApply(join(root, 'in/Breaking.Bad.S01E01.mkv'), dest);
    const rescanned = await app.invoke('scan_folder', { path: root });
    const row = rescanned.value.find((r) => r.id === `typed:${dest}`);
    assert.equal(row?.status, 'tagged', JSON.stringify(row));
  });

  it('applies a batch of three with one progress event per item', async () => {
    const base = await candidateFor(join(root, 'in/Movies/Heat (1995)/Heat (1995).mkv'));
    const items = ['Ember', 'Flint', 'Gale'].map((title, i) => ({
      item_id: `row-${i + 1}`,
      src_paths: [join(root, `batch/item${i + 1}.mkv`)],
      out_dir: null,
      candidate: { ...base, title },
    }));
    await app.session.execute(
      `window.__applyEvents = [];
       document.addEventListener('quillery:event', (e) => window.__applyEvents.push(JSON.parse(e.detail)));`,
    );
    assert.equal((await app.shell('event.listen', { event: 'apply-batch-progress' })).ok, true);
    const reply = await app.invoke('apply_batch', { items });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.value.succeeded, 3, JSON.stringify(reply.value));
    assert.equal(reply.value.failed, 0);
    assert.deepEqual(
      reply.value.items.map((item) => [item.outcome, item.item_id, item.report.renamed]),
      ['Ember', 'Flint', 'Gale'].map((title, i) => [
        'applied',
        `row-${i + 1}`,
        [join(root, `batch/Movies/${title} (1995)/${title} (1995).mkv`)],
      ]),
    );
    for (const item of reply.value.items) recordIds.push(item.report.record_id);
    const events = await waitFor(
      async () => {
        const seen = await app.session.execute('return window.__applyEvents;');
        return seen.filter((e) => e.event === 'apply-batch-progress').length >= 3 ? seen : null;
      },
      { what: 'three apply-batch-progress events' },
    );
    assert.deepEqual(
      events.filter((e) => e.event === 'apply-batch-progress').map((e) => e.payload),
      [1, 2, 3].map((completed) => ({ completed, total: 3 })),
    );
    const records = await app.invoke('list_undo_records');
    const batchIds = records.value.filter((r) => r.batch_id === reply.value.batch_id);
    assert.equal(batchIds.length, 3);
  });

  it('refuses bad input before touching anything', async () => {
    const src = join(root, 'in/Heat.1995.1080p.mkv');
    const candidate = { ...(await candidateFor(join(root, 'in/Movies/Heat (1995)/Heat (1995).mkv'))), title: 'Other' };
    const snapshot = tree(root);
    const cases = [
      [{ srcPaths: [join(root, 'batch/item1.mkv')], outDir: null, candidate, profileId: 'nope' }, 'unknown output profile: nope'],
      [{ srcPaths: [src], outDir: null, candidate: 'Heat', profileId: null }, null],
      [{ srcPaths: [join(root, 'in')], outDir: null, candidate, profileId: null }, `source is not a file: ${join(root, 'in')}`],
      [{ srcPaths: [join(root, 'gone.mkv')], outDir: null, candidate, profileId: null }, `source file not found: ${join(root, 'gone.mkv')}`],
      [{ srcPaths: [src], outDir: 'library', candidate, profileId: null }, 'outDir must be an absolute path'],
    ];
    for (const [args, message] of cases) {
      const reply = await app.invoke('apply_match', args);
      assert.equal(reply.ok, false, JSON.stringify(reply));
      if (message) assert.equal(reply.error, message);
      else assert.match(reply.error, /^invalid args `candidate` for command `apply_match`/);
    }
    assert.deepEqual(tree(root), snapshot);
  });

  it('undo_apply takes every apply back: the tree is as before and no record is left', async () => {
    for (const id of recordIds.reverse()) {
      const undone = await app.invoke('undo_apply', { id });
      assert.equal(undone.value?.fully_undone, true, JSON.stringify(undone));
    }
    assert.deepEqual(tree(root), original);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);
    assert.deepEqual(readdirSync(join(app.dataDir, 'undo')), []);
  });
});
