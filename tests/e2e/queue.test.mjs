// The queue view in the real window: a media folder chosen through the folder
// picker (answered by the automation stand-in), stored and shown; a
// cancelled pick that changes nothing; the view and filter toggles; the view
// state and the folder surviving a restart.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { pageErrors, recordPageErrors } from './lib/page.mjs';

function readQueue(session) {
  return session.execute(
    `const q = (id) => document.querySelector('[data-testid="' + id + '"]');
     const pressed = [...document.querySelectorAll('[data-testid^="queue-view-"]')]
       .filter((el) => el.getAttribute('aria-pressed') === 'true')
       .map((el) => el.dataset.testid.slice('queue-view-'.length));
     const filter = [...document.querySelectorAll('[data-testid^="queue-filter-"][aria-pressed]')]
       .filter((el) => el.getAttribute('aria-pressed') === 'true')
       .map((el) => el.dataset.testid.slice('queue-filter-'.length));
     const pane = q('queue-pane')?.getBoundingClientRect();
     return {
       pane: pane ? { width: pane.width, height: pane.height } : null,
       empty: q('queue-empty-message')?.textContent ?? null,
       setFolder: !!q('queue-set-folder'),
       folderPath: q('queue-folder-path')?.getAttribute('title') ?? null,
       folderTitle: q('queue-folder-button')?.getAttribute('title') ?? null,
       rescanTitle: q('queue-rescan-button')?.getAttribute('title') ?? null,
       rescanDisabled: q('queue-rescan-button')?.disabled ?? null,
       views: [...document.querySelectorAll('[data-testid^="queue-view-"]')].map((el) => el.dataset.testid.slice('queue-view-'.length)),
       pressed,
       filter,
       tabs: [...document.querySelectorAll('[data-testid^="media-kind-tab-"]')].map((el) => el.textContent),
       toast: q('toast')?.textContent ?? null,
     };`,
  );
}

// Lets the page paint before a screenshot.
const painted = (app) =>
  app.session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));');

const click = (app, testId) => app.session.clickWhenReady(`[data-testid="${testId}"]`);

describe('queue view: folder pick, view state, restart', () => {
  let dataHome;
  let library;
  let app;
  before(async () => {
    dataHome = mkdtempSync(join(tmpdir(), 'quillery-e2e-queue-data-'));
    library = realpathSync(mkdtempSync(join(tmpdir(), 'quillery-e2e-queue-lib-')));
    mkdirSync(join(library, 'Alien (1979)'));
    writeFileSync(join(library, 'Alien (1979)', 'Alien.1979.mkv'), 'x');
    app = await startApp({ env: { XDG_DATA_HOME: dataHome } });
    await recordPageErrors(app.session);
  });
  after(async () => {
    await app?.stop();
    rmSync(dataHome, { recursive: true, force: true });
    rmSync(library, { recursive: true, force: true });
  });

  it('draws the queue column without a folder', async () => {
    const queue = await waitFor(async () => {
      const q = await readQueue(app.session);
      return q.pane && q.empty !== null ? q : null;
    }, { what: 'the queue pane' });
    assert.equal(queue.pane.width, 320);
    assert.equal(queue.empty, 'No folder set for Movie.');
    assert.equal(queue.setFolder, true);
    assert.equal(queue.folderPath, null);
    assert.equal(queue.folderTitle, 'Set folder for this tab');
    assert.deepEqual([queue.rescanTitle, queue.rescanDisabled], ['No folder to re-scan', true]);
  });

  it('changes nothing when the folder picker is cancelled', async () => {
    app.answerDialogs({ open: null });
    await click(app, 'queue-set-folder');
    const log = await waitFor(() => (app.readDialogLog().length >= 1 ? app.readDialogLog() : null), {
      what: 'the folder picker',
    });
    assert.deepEqual(log, [{ op: 'open', options: { directory: true, multiple: false } }]);
    assert.deepEqual(await app.invoke('list_media_folders'), { ok: true, value: {} });
    const queue = await readQueue(app.session);
    assert.equal(queue.folderPath, null);
    // A start-up load the core does not answer yet may still show its toast; the pick shows none.
    assert.ok(!/^(Set folder failed|Scan failed)/.test(queue.toast ?? ''), queue.toast);
  });

  it('stores and shows the folder the picker answers', async () => {
    app.answerDialogs({ open: library });
    await click(app, 'queue-set-folder');
    const queue = await waitFor(async () => {
      const q = await readQueue(app.session);
      return q.folderPath ? q : null;
    }, { what: 'the folder line' });
    assert.equal(queue.folderPath, library);
    assert.equal(queue.rescanTitle, 'Re-scan');
    assert.equal(queue.rescanDisabled, false);
    assert.equal(app.readDialogLog().length, 2);
    assert.deepEqual(await app.invoke('list_media_folders'), { ok: true, value: { movie: library } });
    await painted(app);
    await app.saveScreenshot('queue-folder-chosen');
  });

  it('switches the view and the filter, and saves the view through the core', async () => {
    const { views } = await readQueue(app.session);
    assert.ok(views.includes('folder') && views.includes('flat'), JSON.stringify(views));
    await click(app, 'queue-view-flat');
    await waitFor(async () => (await readQueue(app.session)).pressed.join() === 'flat', { what: 'the flat view pressed' });
    const stored = await waitFor(async () => {
      const reply = await app.invoke('list_tab_ui_state');
      return reply.ok && reply.value.movie ? reply.value : null;
    }, { what: 'the stored view state' });
    assert.deepEqual(stored, { movie: { groupingStrategy: 'flat', groupCollapse: {}, appliedTvGroupingMigrated: true } });

    await click(app, 'queue-filter-untagged');
    await waitFor(async () => (await readQueue(app.session)).filter.join() === 'untagged', { what: 'the untagged filter' });
    await click(app, 'queue-filter-all');
    await waitFor(async () => (await readQueue(app.session)).filter.join() === 'all', { what: 'the all filter' });
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('comes back after a restart with the folder and the view', async () => {
    await app.stop();
    app = await startApp({ env: { XDG_DATA_HOME: dataHome } });
    const queue = await waitFor(async () => {
      const q = await readQueue(app.session);
      return q.folderPath && q.pressed.length > 0 ? q : null;
    }, { what: 'the stored folder and view', timeout: 30000 });
    assert.equal(queue.folderPath, library);
    assert.deepEqual(queue.pressed, ['flat']);
    await painted(app);
    await app.saveScreenshot('queue-after-restart');
  });
});
