// A generated library scanned into the queue view in the real window: the
// folder is picked through the stand-in picker, the core scans it, and the
// page groups the rows by folder (movies) and by show then season (TV).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { pageErrors, recordPageErrors } from './lib/page.mjs';

function readRows(session) {
  return session.execute(
    `const all = (sel) => [...document.querySelectorAll(sel)];
     return {
       groups: all('[data-testid="queue-group-label"]').map((el) => el.textContent),
       rows: all('[data-testid="queue-row-label"]').map((el) => el.textContent),
       files: all('[data-testid="queue-row-file"]').map((el) => el.textContent),
       toast: document.querySelector('[data-testid="toast"]')?.textContent ?? null,
     };`,
  );
}

const click = (app, testId) => app.session.clickWhenReady(`[data-testid="${testId}"]`);

function put(root, relative) {
  const path = join(root, relative);
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, 'video');
}

describe('queue view: a scanned library', () => {
  let movies;
  let shows;
  let app;
  before(async () => {
    movies = realpathSync(mkdtempSync(join(tmpdir(), 'quillery-e2e-scan-movies-')));
    shows = realpathSync(mkdtempSync(join(tmpdir(), 'quillery-e2e-scan-tv-')));
    put(movies, 'Alien (1979)/Alien.1979.1080p.mkv');
    put(movies, 'Heat (1995)/Heat.1995.mp4');
    put(movies, 'Heat (1995)/sample/ignored.txt');
    put(movies, 'Loose.Film.2001.avi');
    put(shows, 'Lost/Season 1/Lost.S01E01.mkv');
    put(shows, 'Lost/Season 1/Lost.S01E02.mkv');
    put(shows, 'Lost/Season 2/Lost.S02E01.mkv');
    app = await startApp();
    await recordPageErrors(app.session);
  });
  after(async () => {
    await app?.stop();
    rmSync(movies, { recursive: true, force: true });
    rmSync(shows, { recursive: true, force: true });
  });

  it('scans the picked movie folder into one row per video, grouped by folder', async () => {
    await waitFor(async () => (await app.session.execute(
      `return !!document.querySelector('[data-testid="queue-set-folder"]');`)), { what: 'the queue pane' });
    app.answerDialogs({ open: movies });
    await click(app, 'queue-set-folder');
    const queue = await waitFor(async () => {
      const q = await readRows(app.session);
      return q.rows.length === 3 ? q : null;
    }, { what: 'three scanned rows', timeout: 30000 });
    assert.deepEqual([...queue.files].sort(), ['Alien.1979.1080p.mkv', 'Heat.1995.mp4', 'Loose.Film.2001.avi']);
    assert.ok(queue.rows.some((label) => label.includes('Alien')), JSON.stringify(queue.rows));
    // Folder grouping: the two film folders and the root each head their rows.
    assert.ok(queue.groups.length >= 2, JSON.stringify(queue.groups));
    assert.ok(queue.groups.some((g) => g.includes('Alien (1979)')), JSON.stringify(queue.groups));
    assert.ok(queue.groups.some((g) => g.includes('Heat (1995)')), JSON.stringify(queue.groups));
    await app.saveScreenshot('queue-scanned-movies');

    await click(app, 'queue-view-flat');
    await waitFor(async () => (await readRows(app.session)).groups.length === 0, { what: 'the flat list' });
    assert.equal((await readRows(app.session)).rows.length, 3);
  });

  it('groups the TV tab by show, then season', async () => {
    await click(app, 'media-kind-tab-tv_episode');
    app.answerDialogs({ open: shows });
    await waitFor(async () => (await app.session.execute(
      `return !!document.querySelector('[data-testid="queue-set-folder"]');`)), { what: 'the TV tab without a folder' });
    await click(app, 'queue-set-folder');
    const queue = await waitFor(async () => {
      const q = await readRows(app.session);
      return q.rows.length === 3 ? q : null;
    }, { what: 'three scanned episodes', timeout: 30000 });
    assert.deepEqual(queue.groups, ['Lost', 'Season 01', 'Season 02']);
    assert.deepEqual(await app.invoke('list_media_folders'), { ok: true, value: { movie: movies, tv_episode: shows } });
    assert.deepEqual(await pageErrors(app.session), []);
    await app.saveScreenshot('queue-scanned-tv');
  });
});
