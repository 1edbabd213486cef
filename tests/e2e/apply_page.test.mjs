// Applying from the page in the real window with the fake services: one
// movie previewed (the confirmation lists the new folders and the folder
// changes) and applied; then one applied in a folder view whose order is not
// the scan's, the selection going on to the next row drawn; then a batch
// whose second source is moved away while its confirmation shows, the failed
// item left in error with its reason; then a batch of three matched movies
// applied from the toolbar with its progress, the skip choice stored; then a film in two files
// without part numbers, whose rows would land on one path, held back before
// anything moves. The files on disk are checked after each.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chooseFolder, click, FIRST_SEARCH_MS, mediaFolder, startWithFakeTmdb } from './lib/media.mjs';
import { pageErrors, recordPageErrors, recordToasts, toastCount, toastSince, untilRead } from './lib/page.mjs';

function readPage(session) {
  return session.execute(
    `const q = (id, root = document) => root.querySelector('[data-testid="' + id + '"]');
     const all = (id, root = document) => [...root.querySelectorAll('[data-testid="' + id + '"]')];
     const text = (id, root) => q(id, root)?.textContent ?? null;
     const confirm = q('apply-confirm');
     const batch = q('batch-apply');
     return {
       rows: all('queue-row').map((el) => ({ id: el.dataset.itemId, status: el.dataset.status, file: text('queue-row-file', el), title: el.getAttribute('title') })),
       focusedRow: document.activeElement?.closest('[data-testid="queue-row"]')?.dataset.itemId ?? null,
       selectedRow: q('queue-list')?.querySelector('[data-selected="1"]')?.dataset.itemId ?? null,
       meta: text('candidates-meta'),
       detailError: text('detail-error'),
       tagged: text('queue-filter-tagged-count'),
       candidates: all('candidate-row').length,
       applyDisabled: q('detail-apply')?.disabled ?? null,
       applyMatchedTitle: q('queue-apply-matched-button')?.getAttribute('title') ?? null,
       confirm: confirm ? {
         via: text('apply-confirm-via'),
         renames: all('apply-confirm-rename').map((el) => el.textContent),
         newFolders: all('apply-confirm-new-folder').map((el) => el.textContent),
         sidecars: all('apply-confirm-sidecar').map((el) => el.textContent),
         diffLoading: !!q('tree-diff-loading'),
         diffError: text('tree-diff-error'),
         dirs: all('tree-diff-dir').map((d) => ({ dir: text('tree-diff-dir-name', d), added: text('tree-diff-added', d),
           entries: all('tree-diff-entry', d).map((e) => [e.dataset.status, e.textContent.slice(2)]) })),
         ok: q('apply-confirm-ok')?.disabled === false,
       } : null,
       batch: batch ? {
         title: batch.querySelector('h2').textContent,
         rows: all('batch-apply-row').map((el) => ({ problem: el.dataset.problem === '1', detail: text('batch-apply-detail', el) })),
         ok: q('batch-apply-ok')?.disabled === false,
         okText: text('batch-apply-ok'),
       } : null,
       toast: text('toast'),
       toasts: window.__e2eToasts ?? [],
     };`,
  );
}

const until = (app, check, what, timeout) => untilRead(app.session, readPage, check, what, timeout);

describe('apply from the page', () => {
  let app;
  const folders = [];
  before(async () => {
    app = await startWithFakeTmdb();
    await recordPageErrors(app.session);
    // A toast shown soon after another goes with the earlier one's timer: each is recorded as it shows.
    await recordToasts(app.session);
  });
  after(async () => {
    await app?.stop();
    for (const path of folders) rmSync(path, { recursive: true, force: true });
  });

  it('previews one movie with its folder changes, then applies it on confirmation', async () => {
    const root = mediaFolder('applypage', { 'Heat.1995.1080p.mkv': 'heat video', 'notes.txt': 'kept' });
    folders.push(root);
    const src = join(root, 'Heat.1995.1080p.mkv');
    const dest = join(root, 'Movies/Heat (1995)/Heat (1995).mkv');
    await chooseFolder(app, root);
    await until(app, (p) => p.candidates > 0 && p.applyDisabled === false, 'the searched movie', FIRST_SEARCH_MS);
    await click(app, '[data-testid="detail-apply"]');
    const shown = await until(app, (p) => p.confirm && !p.confirm.diffLoading && p.confirm.dirs.length > 0, 'the plan and its diff');
    const c = shown.confirm;
    assert.equal(c.via, 'via TMDB · Plex-first');
    assert.deepEqual(c.renames, [`${src}↓${dest}`]);
    assert.ok(c.newFolders.includes(join(root, 'Movies/Heat (1995)')), JSON.stringify(c.newFolders));
    assert.ok(c.sidecars.some((s) => s.startsWith(join(root, 'Movies/Heat (1995)/Heat (1995).nfo'))), JSON.stringify(c.sidecars));
    assert.equal(c.diffError, null);
    // The source folder loses the video; the new movie folder gains it and its sidecars.
    const byDir = Object.fromEntries(c.dirs.map((d) => [d.dir, d]));
    assert.deepEqual(byDir[`${root}/`]?.entries.find((e) => e[1] === 'Heat.1995.1080p.mkv'), ['removed', 'Heat.1995.1080p.mkv']);
    assert.deepEqual(byDir[`${root}/`]?.entries.find((e) => e[1] === 'notes.txt'), ['unchanged', 'notes.txt']);
    const movieDir = byDir[`${join(root, 'Movies/Heat (1995)')}/`];
    assert.ok(movieDir, JSON.stringify(Object.keys(byDir)));
    assert.ok(movieDir.entries.some((e) => e[0] === 'added' && e[1] === 'Heat (1995).mkv'), JSON.stringify(movieDir));
    assert.ok(c.ok);
    // Nothing moved while the plan waits.
    assert.equal(existsSync(src), true);
    await app.saveScreenshot('apply-page-confirm');

    const mark = await toastCount(app.session);
    await click(app, '[data-testid="apply-confirm-ok"]');
    const done = await until(app, (p) => toastSince(p, mark, 'Tagged:'), 'the tagged toast');
    assert.equal(toastSince(done, mark, 'Tagged:'), 'Tagged: Heat (1995)');
    assert.equal(done.confirm, null);
    assert.equal(existsSync(src), false);
    assert.equal(readFileSync(dest, 'utf8'), 'heat video');
    assert.equal(existsSync(join(root, 'Movies/Heat (1995)/Heat (1995).nfo')), true);
    assert.equal(readFileSync(join(root, 'notes.txt'), 'utf8'), 'kept');
    // The count is drawn from the items, which can land a frame after the toast.
    await until(app, (p) => p.tagged === '1', 'the tagged count of 1');
  });

  it('selects and focuses the next row as the folders draw it after an apply, not the next of the scan', async () => {
    // One film in the tab folder and in five folders: the scan lists them in
    // the order the file system gives, the folder view draws the tab folder
    // first and the folders by name.
    const folderNames = ['', 'Alpha/', 'Beta/', 'Gamma/', 'Delta/', 'Epsilon/'];
    const root = mediaFolder('applypage', Object.fromEntries(folderNames.map((d) => [`${d}Heat.1995.1080p.mkv`, d || 'root'])));
    folders.push(root);
    await chooseFolder(app, root);
    const shown = await until(app, (p) => p.rows.length === 6, 'the scanned folder', FIRST_SEARCH_MS);
    const drawn = shown.rows.map((r) => r.id);
    const scanned = (await app.invoke('scan_folder', { path: root })).value.map((r) => `movie:${r.id}`);
    assert.deepEqual([...scanned].sort(), [...drawn].sort());
    // A row whose next in the scan's order is not the next row drawn, when
    // the two orders differ anywhere.
    let at = drawn.findIndex((id, i) => i < drawn.length - 1 && scanned[scanned.indexOf(id) + 1] !== drawn[i + 1]);
    if (at < 0) at = 0;
    await click(app, `[data-testid="queue-row"][data-item-id="${drawn[at]}"]`);
    await until(app, (p) => p.selectedRow === drawn[at] && p.candidates > 0 && p.applyDisabled === false, 'the searched film', FIRST_SEARCH_MS);
    await click(app, '[data-testid="detail-apply"]');
    await until(app, (p) => p.confirm?.ok, 'the plan');
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="apply-confirm-ok"]');
    await until(app, (p) => toastSince(p, mark, 'Tagged:'), 'the tagged toast');
    const next = drawn[at + 1];
    await until(app, (p) => p.selectedRow === next && p.focusedRow === next, `the selection and the focus on ${next}`);
    await app.saveScreenshot('apply-page-next-row');
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('leaves a batch item whose source went away in error, with its reason on its row, in its detail and in the toast', async () => {
    const root = mediaFolder('applypage', { 'a/Heat.1995.1080p.mkv': 'a video', 'b/Heat.1995.720p.mkv': 'b video' });
    folders.push(root);
    const gone = mediaFolder('applypage-away');
    folders.push(gone);
    await chooseFolder(app, root);
    await until(app, (p) => p.rows.length === 2 && p.candidates > 0, 'the scanned folder');
    await click(app, '[data-testid="queue-match-all-button"]');
    await until(app, (p) => p.applyMatchedTitle === 'Apply matched (2)', 'two matched items', 60000);
    await click(app, '[data-testid="queue-apply-matched-button"]');
    await until(app, (p) => p.batch?.rows.length === 2 && p.batch.ok, 'the batch dialog');
    // The second video leaves its folder after the plans were made.
    renameSync(join(root, 'b/Heat.1995.720p.mkv'), join(gone, 'Heat.1995.720p.mkv'));
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="batch-apply-ok"]');
    const done = await until(app, (p) => toastSince(p, mark, 'Applied') && p.batch === null, 'the batch toast', 60000);
    const failed = done.rows.find((r) => r.file === 'Heat.1995.720p.mkv');
    assert.equal(failed?.status, 'error', JSON.stringify(done.rows));
    const reason = failed.title;
    assert.ok(reason, 'the failed row carries its reason as its title');
    assert.equal(
      toastSince(done, mark, 'Applied'),
      `Applied 1, 1 failed. Failed — Heat.1995.720p.mkv: ${reason}. Each failed item shows its reason.`,
    );
    // The count is drawn from the items, which can land a frame after the toast.
    await until(app, (p) => p.tagged === '1', 'the tagged count of 1');
    assert.equal(readFileSync(join(root, 'a/Movies/Heat (1995)/Heat (1995).mkv'), 'utf8'), 'a video');
    assert.equal(readFileSync(join(gone, 'Heat.1995.720p.mkv'), 'utf8'), 'b video');
    // The keyboard is on the queue's selected row, not on the page body.
    await until(app, (p) => p.focusedRow !== null && p.focusedRow === p.selectedRow, 'the focus on the selected row');
    // Long after the toast the item still says why.
    await click(app, `[data-testid="queue-row"][data-item-id="${failed.id}"]`);
    const detail = await until(app, (p) => p.detailError !== null, 'the failed item\'s detail');
    assert.equal(detail.detailError, reason);
    assert.ok(detail.meta.endsWith(` · ${reason}`), detail.meta);
    await app.saveScreenshot('apply-page-batch-failed-item');
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('applies a batch of three matched movies with progress, and stores the skip choice', async () => {
    const root = mediaFolder('applypage', { 'a/Heat.1995.1080p.mkv': 'a video', 'b/Heat.1995.1080p.mkv': 'b video', 'c/Heat.1995.1080p.mkv': 'c video' });
    folders.push(root);
    await chooseFolder(app, root);
    await until(app, (p) => p.rows.length === 3 && p.candidates > 0, 'the scanned batch folder');
    await click(app, '[data-testid="queue-match-all-button"]');
    await until(app, (p) => p.applyMatchedTitle === 'Apply matched (3)', 'three matched items', 60000);
    // Every text the running dialog's progress shows, in order.
    await app.session.execute(
      `window.__events = [];
       document.addEventListener('quillery:event', (e) => window.__events.push(JSON.parse(e.detail)));
       window.__progress = [];
       new MutationObserver(() => {
         const t = document.querySelector('[data-testid="batch-apply-progress-text"]')?.textContent;
         if (t && window.__progress[window.__progress.length - 1] !== t) window.__progress.push(t);
       }).observe(document.body, { subtree: true, childList: true, characterData: true });`,
    );
    await click(app, '[data-testid="queue-apply-matched-button"]');
    const shown = await until(app, (p) => p.batch?.rows.length === 3, 'the batch dialog');
    assert.equal(shown.batch.title, 'Apply 3 items');
    assert.deepEqual(shown.batch.rows.map((r) => r.problem), [false, false, false]);
    for (const r of shown.batch.rows) assert.match(r.detail, /^Movies\/Heat \(1995\)\/Heat \(1995\)\.mkv · \d+ sidecars · 2 new dirs$/);
    assert.equal(shown.batch.okText, 'Apply 3');
    assert.ok(shown.batch.ok);
    await app.saveScreenshot('apply-page-batch');
    await click(app, '[data-testid="batch-apply-skip"]');
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="batch-apply-ok"]');

    // The toast can be drawn a frame before the dialog closes.
    const done = await until(app, (p) => toastSince(p, mark, 'Applied') && p.batch === null, 'the batch toast', 60000);
    assert.equal(toastSince(done, mark, 'Applied'), 'Applied all 3.');
    assert.equal(done.batch, null);
    // The count is drawn from the items, which can land a frame after the toast.
    await until(app, (p) => p.tagged === '3', 'the tagged count of 3');
    for (const dir of ['a', 'b', 'c']) {
      assert.equal(existsSync(join(root, dir, 'Heat.1995.1080p.mkv')), false);
      assert.equal(readFileSync(join(root, dir, 'Movies/Heat (1995)/Heat (1995).mkv'), 'utf8'), `${dir} video`);
    }
    const progress = await app.session.execute('return window.__progress;');
    assert.equal(progress[0], 'Applying 0 / 3', JSON.stringify(progress));
    assert.ok(progress.length >= 1 && progress.every((t) => /^Applying [0-3] \/ 3$/.test(t)), JSON.stringify(progress));
    // The core's progress events reached the page, one per item.
    const events = (await app.session.execute('return window.__events;')).filter((e) => e.event === 'apply-batch-progress');
    assert.deepEqual(events.map((e) => e.payload), [1, 2, 3].map((completed) => ({ completed, total: 3 })));
    assert.deepEqual(await app.invoke('get_skip_apply_confirm'), { ok: true, value: true });
    const records = (await app.invoke('list_undo_records')).value;
    const batchIds = new Set(
      records.filter((r) => r.batch_id && r.video_renames.some(([from]) => from.startsWith(`${root}/`))).map((r) => r.batch_id),
    );
    assert.equal(batchIds.size, 1);
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('holds back a batch whose rows would move two videos onto one path', async () => {
    const root = mediaFolder('applypage', { 'Heat.1995.CD1.mkv': 'disc one', 'Heat.1995.CD2.mkv': 'disc two' });
    folders.push(root);
    await chooseFolder(app, root);
    await until(app, (p) => p.rows.length === 2 && p.candidates > 0, 'the two files of one film');
    await click(app, '[data-testid="queue-match-all-button"]');
    await until(app, (p) => p.applyMatchedTitle === 'Apply matched (2)', 'two matched items', 60000);
    // The skip choice stored above lets a batch run without its dialog, unless a row has a problem.
    await click(app, '[data-testid="queue-apply-matched-button"]');
    const shown = await until(app, (p) => p.batch?.rows.length === 2, 'the batch dialog');
    assert.deepEqual(shown.batch.rows.map((r) => r.problem), [true, true]);
    assert.deepEqual(shown.batch.rows.map((r) => r.detail).sort(), [
      '⚠ Same destination as Heat.1995.CD1.mkv: Movies/Heat (1995)/Heat (1995).mkv',
      '⚠ Same destination as Heat.1995.CD2.mkv: Movies/Heat (1995)/Heat (1995).mkv',
    ]);
    assert.equal(shown.batch.ok, false);
    await app.saveScreenshot('apply-page-batch-collision');
    await click(app, '[data-testid="batch-apply-cancel"]');
    await until(app, (p) => p.batch === null, 'the dialog to close');
    assert.equal(readFileSync(join(root, 'Heat.1995.CD1.mkv'), 'utf8'), 'disc one');
    assert.equal(readFileSync(join(root, 'Heat.1995.CD2.mkv'), 'utf8'), 'disc two');
    assert.equal(existsSync(join(root, 'Movies')), false);
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
