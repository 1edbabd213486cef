// Undo driven from the page in the real window: a movie and a batch of three
// are applied through the bridge, the page reads the journal when it starts,
// the toolbar undoes the last apply and the history dialog the batch, each
// after its confirmation; the tree on disk is back as before and the history
// empty. Clearing the history asks first and keeps the media files. A copy
// back from another file system shows the progress overlay while it runs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './lib/harness.mjs';
import { click, mediaFolder, putVideo as put, scannedCandidate, startWithFakeTmdb, tree } from './lib/media.mjs';
import { pageErrors, recordPageErrors, recordToasts, toastCount, toastSince, untilRead } from './lib/page.mjs';

const KEY_ESCAPE = '\uE00C';

// What the page shows of undo: toolbar titles, the history's groups, the
// progress overlay and the toast.
function readUndo(session) {
  return session.execute(
    `const q = (id, root = document) => root.querySelector('[data-testid="' + id + '"]');
     const all = (id, root = document) => [...root.querySelectorAll('[data-testid="' + id + '"]')];
     const button = (id) => { const b = q(id); return b ? { title: b.getAttribute('title'), disabled: b.disabled } : null; };
     const dialog = q('undo-history-dialog');
     return {
       undoLast: button('queue-undo-last-button'),
       undoBatch: button('queue-undo-batch-button'),
       history: dialog ? {
         groups: all('undo-group', dialog).map((g) => ({ key: g.dataset.key, title: q('undo-group-title', g).textContent,
           recovery: q('undo-recovery', g).textContent, undo: q('undo-group-undo', g).textContent,
           undoDisabled: q('undo-group-undo', g).disabled })),
         empty: q('undo-empty', dialog)?.textContent ?? null,
         stats: q('undo-stats', dialog)?.textContent ?? null,
         clearDisabled: q('undo-clear-history', dialog).disabled,
       } : null,
       progress: !!q('undo-progress-dialog'),
       toast: q('toast')?.textContent ?? null,
       toasts: window.__e2eToasts ?? [],
     };`,
  );
}

const until = (app, check, what, timeout) => untilRead(app.session, readUndo, check, what, timeout);
const messages = (app) => app.readDialogLog().filter((d) => d.op === 'message').map((d) => d.message ?? d.options?.message ?? JSON.stringify(d));

describe('undo from the page', () => {
  let app;
  let root;
  let original;
  const folders = [];

  before(async () => {
    root = mediaFolder('undo-page');
    folders.push(root);
    put(join(root, 'in/Heat.1995.1080p.mkv'), 4096, 7);
    for (const n of [1, 2, 3]) put(join(root, `batch/item${n}.mkv`), 1024 + n, 13 + n);
    original = tree(root);
    app = await startWithFakeTmdb();
    assert.equal((await app.invoke('set_media_folder', { kindId: 'movie', path: root })).ok, true);
  });
  after(async () => {
    await app?.stop();
    for (const path of folders) rmSync(path, { recursive: true, force: true });
  });

  // The fake TMDB's candidate for the movie, found as the page finds it.
  const heatCandidate = () => scannedCandidate(app, root, (r) => r.src_paths.some((p) => p.includes('Heat')));

  // The page reads the journal when it starts: applies made through the
  // bridge show after a reload.
  async function restartPage() {
    // The reload is started after the script returns (a frame unloaded under a
    // running script fails the call), and the old document is told apart from
    // the new one by a mark only the old one carries.
    await app.session.execute('window.__e2eBeforeReload = true; setTimeout(() => location.reload(), 0);');
    await waitFor(async () => {
      try {
        return await app.session.execute(
          'return !window.__e2eBeforeReload && document.readyState === "complete" && !!document.querySelector(\'[data-testid="queue-undo-last-button"]\');',
        );
      } catch {
        return false; // the frame was going away
      }
    }, { timeout: 60000, what: 'the page again' });
    await recordPageErrors(app.session);
    // A toast shown soon after another goes with the earlier one's timer: each is recorded as it shows.
    await recordToasts(app.session);
  }

  async function applyAll() {
    const candidate = await heatCandidate();
    const items = ['Ember', 'Flint', 'Gale'].map((title, i) => ({
      item_id: `row-${i + 1}`,
      src_paths: [join(root, `batch/item${i + 1}.mkv`)],
      out_dir: null,
      candidate: { ...candidate, title },
      scanned_kind_id: 'movie',
    }));
    const batch = await app.invoke('apply_batch', { items });
    assert.equal(batch.value?.succeeded, 3, JSON.stringify(batch));
    const heat = await app.invoke('apply_match', {
      srcPaths: [join(root, 'in/Heat.1995.1080p.mkv')],
      outDir: null,
      candidate,
      scannedKindId: 'movie',
      profileId: null,
    });
    assert.equal(heat.ok, true, JSON.stringify(heat));
    assert.equal(existsSync(join(root, 'in/Heat.1995.1080p.mkv')), false);
    return batch.value.batch_id;
  }

  it('undoes the last apply from the toolbar after asking, and a batch from the history', async () => {
    const batchId = await applyAll();
    await restartPage();
    const ready = await until(app, (s) => s.undoLast?.disabled === false && s.undoBatch?.disabled === false, 'both undo buttons');
    assert.equal(ready.undoLast.title, 'Undo last apply: Heat');
    assert.equal(ready.undoBatch.title, 'Undo last batch');

    await click(app, 'button[aria-label="Undo History"]');
    const shown = await until(app, (s) => s.history?.groups.length === 2, 'the two history groups');
    assert.deepEqual(
      shown.history.groups.map((g) => [g.key.split(':')[0], g.title, g.recovery, g.undo, g.undoDisabled]),
      [['single', 'Heat', 'Ready', 'Undo', false], ['batch', 'Batch apply (3)', 'Ready', 'Undo batch (3)', false]],
    );
    assert.equal(shown.history.groups[1].key, `batch:${batchId}`);
    assert.match(shown.history.stats, /^\d+ \/ \d+ journal entries retained/);
    await app.session.typeWhenReady('[data-testid="undo-search"]', KEY_ESCAPE);
    await until(app, (s) => s.history === null, 'the history closed by Escape');

    // Declining the confirmation changes nothing.
    const applied = tree(root);
    app.answerDialogs({ message: 'Cancel' });
    await click(app, '[data-testid="queue-undo-last-button"]');
    await waitFor(async () => messages(app).length >= 1, { what: 'the undo confirmation' });
    assert.deepEqual(tree(root), applied);
    assert.equal((await app.invoke('list_undo_records')).value.length, 4);

    app.answerDialogs({ message: 'Ok' });
    let mark = await toastCount(app.session);
    await click(app, '[data-testid="queue-undo-last-button"]');
    await until(app, (s) => toastSince(s, mark, 'Undone:') === 'Undone: Heat', 'the undo toast');
    assert.equal(existsSync(join(root, 'in/Heat.1995.1080p.mkv')), true);
    assert.equal(existsSync(join(root, 'in/Movies')), false);
    assert.ok(messages(app).every((m) => m.includes('Undo apply for "Heat"?')), JSON.stringify(messages(app)));
    // The newest visible record is now the batch's newest row.
    await until(app, (s) => s.undoLast?.title === 'Undo last apply: Gale', 'the next undo title');

    await click(app, 'button[aria-label="Undo History"]');
    const one = await until(app, (s) => s.history?.groups.length === 1, 'the batch alone in the history');
    assert.equal(one.history.groups[0].title, 'Batch apply (3)');
    mark = await toastCount(app.session);
    await click(app, '[data-testid="undo-group-undo"]');
    await until(app, (s) => toastSince(s, mark, 'Batch') === 'Batch fully undone (3).', 'the batch undo toast');
    const gone = await until(app, (s) => s.history?.empty === 'No undo records.', 'the empty history');
    assert.equal(gone.history.clearDisabled, true);
    assert.ok(messages(app).some((m) => m.includes('Undo this batch?') && m.includes('3 records will be reversed in apply order.')));
    assert.deepEqual(tree(root), original);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);
    const after = await until(app, (s) => s.undoBatch?.title === 'No batch to undo' && s.undoLast?.title === 'Nothing to undo', 'idle toolbar');
    assert.equal(after.undoBatch.disabled, true);
    await click(app, '[data-testid="undo-history-dialog"] [aria-label="Close"]');
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('clears the history after asking; the applied files stay where they are', async () => {
    const candidate = await heatCandidate();
    const heat = await app.invoke('apply_match', {
      srcPaths: [join(root, 'in/Heat.1995.1080p.mkv')], outDir: null, candidate, scannedKindId: 'movie', profileId: null,
    });
    assert.equal(heat.ok, true, JSON.stringify(heat));
    await restartPage();
    await click(app, 'button[aria-label="Undo History"]');
    await until(app, (s) => s.history?.groups.length === 1 && !s.history.clearDisabled, 'one record to clear');
    const applied = tree(root);
    app.answerDialogs({ message: 'Ok' });
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="undo-clear-history"]');
    await until(app, (s) => toastSince(s, mark, 'Cleared') === 'Cleared 1 journal item(s).', 'the cleared toast');
    await until(app, (s) => s.history?.empty === 'No undo records.', 'the empty history');
    assert.ok(messages(app).some((m) => m.startsWith('Clear undo history?') && m.includes('This removes 1 journal item(s)')));
    assert.deepEqual(tree(root), applied);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);
    await click(app, '[data-testid="undo-history-dialog"] [aria-label="Close"]');
  });

  it('shows the progress overlay while a video is copied back from another file system', async (t) => {
    let shm;
    try {
      if (statSync('/dev/shm').dev === statSync(root).dev) throw new Error('same file system');
      shm = mkdtempSync('/dev/shm/quillery-e2e-undo-page-');
      folders.push(shm);
    } catch (error) {
      t.skip(`no second file system at /dev/shm (${error.message})`);
      return;
    }
    // The movie's folder lives on the tmpfs: the apply moves it there by copying.
    const size = 48 * 1024 * 1024;
    const src = put(join(shm, 'Far.Film.1995.mkv'), size, 5);
    assert.equal((await app.invoke('set_media_folder', { kindId: 'movie', path: shm })).ok, true);
    const candidate = { ...(await heatCandidate()), title: 'Far Film' };
    const before = tree(shm);
    const out = join(root, 'far');
    mkdirSync(out);
    const applied = await app.invoke('apply_match', { srcPaths: [src], outDir: out, candidate, scannedKindId: 'movie', profileId: null });
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.equal(existsSync(src), false);
    await restartPage();
    await until(app, (s) => s.undoLast?.title === 'Undo last apply: Far Film', 'the cross-volume record');
    // Every state of the overlay while the undo runs.
    await app.session.execute(
      `window.__overlay = [];
       new MutationObserver(() => {
         const d = document.querySelector('[data-testid="undo-progress-dialog"]');
         if (d) window.__overlay.push({ title: d.querySelector('h2').textContent,
           amounts: d.querySelector('[data-testid="undo-progress-amounts"]').textContent,
           speed: d.querySelector('[data-testid="undo-progress-speed"]').textContent });
       }).observe(document.body, { childList: true, subtree: true, characterData: true });`,
    );
    app.answerDialogs({ message: 'Ok' });
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="queue-undo-last-button"]');
    await until(app, (s) => toastSince(s, mark, 'Undone: Far Film'), 'the cross-volume undo', 60000);
    // The overlay goes once the undo has ended (after the rescan that follows it).
    await until(app, (s) => !s.progress, 'the overlay gone');
    const seen = await app.session.execute('return window.__overlay;');
    assert.ok(seen.length > 0, 'the overlay was never shown');
    for (const s of seen) {
      assert.equal(s.title, 'Restoring file…');
      assert.match(s.amounts, /^\d+(\.\d)? (B|KB|MB) \/ 48\.0 MB \(\d+\.\d%\)$/);
      assert.match(s.speed, /\/s · ETA /);
    }
    assert.deepEqual(tree(shm), before);
    rmSync(out, { recursive: true, force: true });
  });
});
