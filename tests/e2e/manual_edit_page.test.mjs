// Editing applied metadata by hand and refreshing a TV group's show files
// from the page, in the real window with the fake services: a movie applied,
// then its plot typed and saved in place, then its NFO edited by the user and
// the movie re-titled with the rename ticked, the user's NFO kept and named;
// two episodes applied under a profile with both tvshow.nfo and
// season.nfo, whose group refresh is declined once and accepted once. The
// files on disk are checked after each step.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './lib/harness.mjs';
import { chooseFolder, click, FIRST_SEARCH_MS, mediaFolder, startWithFakeTmdb } from './lib/media.mjs';
import { pageErrors, painted, recordPageErrors, recordToasts, toastCount, untilRead } from './lib/page.mjs';

const KEY_ESCAPE = '\uE00C';

/** Every file under the folder, as paths relative to it. */
function filesUnder(root, rel = '') {
  const out = [];
  for (const entry of readdirSync(join(root, rel), { withFileTypes: true })) {
    const path = rel ? `${rel}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...filesUnder(root, path));
    else out.push(path);
  }
  return out.sort();
}

function readPage(session) {
  return session.execute(
    `const q = (id, root = document) => root.querySelector('[data-testid="' + id + '"]');
     const all = (id, root = document) => [...root.querySelectorAll('[data-testid="' + id + '"]')];
     const edit = q('manual-edit');
     return {
       rows: all('queue-row').map((el) => ({ status: el.dataset.status, selected: el.dataset.selected === '1', text: el.textContent })),
       candidates: all('candidate-row').length,
       applyDisabled: q('detail-apply')?.disabled ?? null,
       confirm: !!q('apply-confirm'),
       confirmReady: q('apply-confirm-ok')?.disabled === false,
       confirmText: q('apply-confirm')?.textContent ?? null,
       editEnabled: q('candidates-edit-manually')?.disabled === false,
       edit: edit ? {
         heading: edit.querySelector('h2').textContent,
         title: q('manual-edit-title').value,
         plot: q('manual-edit-plot').value,
         rename: !!q('manual-edit-rename'),
         save: q('manual-edit-save').textContent,
         saveEnabled: q('manual-edit-save').disabled === false,
       } : null,
       kept: all('detail-kept-file').map((el) => el.textContent),
       refresh: all('queue-group-refresh').map((el) => ({ disabled: el.disabled, title: el.title })),
       toast: q('toast')?.textContent ?? null,
       toasts: window.__e2eToasts ?? [],
       lang: document.documentElement.lang,
     };`,
  );
}

const until = (app, check, what, timeout) => untilRead(app.session, readPage, check, what, timeout);
/** How many toasts were shown so far (once earlier ones have cleared): `toastAfter` looks only at the later ones. */
const toastMark = (app) => toastCount(app.session);
/** The first toast shown after `mark` that `test` accepts, or undefined. */
const toastAfter = (p, mark, test) => p.toasts.slice(mark).find((t) => test(t));
const sel = (testId) => `[data-testid="${testId}"]`;
/** Empties a field (as a select-all and delete would), then types into it as a user does. */
async function retype(app, testId, text) {
  await app.session.execute(
    `const el = document.querySelector(arguments[0]);
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, '');
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    [sel(testId)],
  );
  await app.session.typeWhenReady(sel(testId), text);
}

/** Applies the selected item's candidate through the confirmation. */
async function applySelected(app, toast) {
  await until(app, (p) => p.candidates > 0 && p.applyDisabled === false, 'a candidate to apply', FIRST_SEARCH_MS);
  await click(app, sel('detail-apply'));
  await until(app, (p) => p.confirmReady, 'the apply confirmation');
  const mark = await toastMark(app);
  await click(app, sel('apply-confirm-ok'));
  return until(app, (p) => toastAfter(p, mark, (t) => toast.test(t)) && !p.confirm, `the toast ${toast}`);
}

async function openEdit(app) {
  await until(app, (p) => p.editEnabled, 'Edit manually enabled');
  await click(app, sel('candidates-edit-manually'));
  return until(app, (p) => p.edit !== null, 'the edit dialog');
}

describe('manual edit and the TV shared refresh from the page', () => {
  let app;
  const folders = [];
  before(async () => {
    app = await startWithFakeTmdb();
    await recordPageErrors(app.session);
    await recordToasts(app.session);
  });
  after(async () => {
    await app?.stop();
    for (const path of folders) rmSync(path, { recursive: true, force: true });
  });

  it('patches an applied movie\'s plot in place, then re-titles it with the rename', async () => {
    const root = mediaFolder('manualpage', { 'Heat.1995.1080p.mkv': 'heat video' });
    folders.push(root);
    const movieDir = join(root, 'Movies/Heat (1995)');
    const video = join(movieDir, 'Heat (1995).mkv');
    const nfo = join(movieDir, 'Heat (1995).nfo');
    await chooseFolder(app, root);
    // One flat list: the row stays in view wherever the apply moves its video.
    await click(app, sel('queue-view-flat'));
    await applySelected(app, /^Tagged: Heat \(1995\)$/);
    assert.equal(readFileSync(video, 'utf8'), 'heat video');
    const before = readFileSync(nfo, 'utf8');
    assert.doesNotMatch(before, /A brand new plot/);

    // The plot typed by hand is written into the NFO; nothing moves.
    const shown = await openEdit(app);
    assert.equal(shown.edit.heading, 'Edit metadata');
    assert.equal(shown.edit.title, 'Heat');
    assert.equal(shown.edit.rename, true);
    await painted(app.session);
    await app.saveScreenshot('manual-edit-dialog-en');
    await retype(app, 'manual-edit-plot', 'A brand new plot typed by hand.');
    await until(app, (p) => p.edit?.plot === 'A brand new plot typed by hand.', 'the plot typed');
    let mark = await toastMark(app);
    await click(app, sel('manual-edit-save'));
    const saved = await until(app, (p) => toastAfter(p, mark, (t) => t === 'Metadata saved') && p.edit === null, 'the saved toast');
    assert.equal(saved.rows[0].status, 'tagged');
    const patched = readFileSync(nfo, 'utf8');
    assert.match(patched, /<plot>A brand new plot typed by hand\.<\/plot>/);
    assert.match(patched, /<title>Heat<\/title>/);
    assert.equal(readFileSync(video, 'utf8'), 'heat video');

    // The user's own edit of the NFO outlives the re-tag, kept beside the new layout.
    const usersNfo = '<movie><title>Heat</title><plot>My own notes.</plot></movie>\n';
    writeFileSync(nfo, usersNfo);
    // A new title with the rename ticked moves the video to the new name.
    const again = await openEdit(app);
    assert.equal(again.edit.plot, 'A brand new plot typed by hand.');
    await retype(app, 'manual-edit-title', 'Heat Redux');
    await click(app, sel('manual-edit-rename'));
    mark = await toastMark(app);
    await click(app, sel('manual-edit-save'));
    const renamed = await until(app, (p) => toastAfter(p, mark, (t) => t.startsWith('Tagged: Heat Redux')) && p.edit === null, 'the re-tagged toast');
    const toast = toastAfter(renamed, mark, (t) => t.startsWith('Tagged: Heat Redux'));
    // The toast names the kept file, the item's detail says where it is.
    const keptShown = await until(app, (p) => p.kept.length > 0, "the kept file in the item's detail");
    assert.equal(keptShown.kept.length, 1, JSON.stringify(keptShown.kept));
    const keptPath = keptShown.kept[0];
    assert.equal(readFileSync(keptPath, 'utf8'), usersNfo);
    assert.equal(toast, `Tagged: Heat Redux (1995)\nKept your own file beside it: ${keptPath.slice(keptPath.lastIndexOf('/') + 1)}`);
    const newVideo = join(root, 'Movies/Heat Redux (1995)/Heat Redux (1995).mkv');
    assert.equal(readFileSync(newVideo, 'utf8'), 'heat video');
    assert.equal(existsSync(video), false);
    assert.match(readFileSync(join(root, 'Movies/Heat Redux (1995)/Heat Redux (1995).nfo'), 'utf8'), /<title>Heat Redux<\/title>/);
    assert.match(renamed.rows[0].text, /Heat Redux \(1995\)/);
    assert.equal(renamed.rows[0].status, 'tagged');
    // The re-tag replaced the journal record, so the item can be undone from its new place.
    const records = (await app.invoke('list_undo_records')).value;
    assert.ok(records.some((r) => r.video_renames.some(([, to]) => to === newVideo)), JSON.stringify(records));
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('applies a hand-typed candidate to a movie not yet tagged only after Confirm apply', async () => {
    const root = mediaFolder('manualuntagged', { 'Heat.1995.1080p.mkv': 'heat video' });
    folders.push(root);
    await chooseFolder(app, root);
    await click(app, sel('queue-view-flat'));
    await until(app, (p) => p.rows.length === 1 && p.rows[0].status !== 'tagged' && p.rows[0].status !== 'scanning', 'the untagged row');
    const shown = await openEdit(app);
    assert.equal(shown.edit.rename, false);
    await retype(app, 'manual-edit-title', 'Heat Typed');
    await until(app, (p) => p.edit?.title === 'Heat Typed', 'the title typed');
    await click(app, sel('manual-edit-save'));
    // The edit dialog gives way to the confirmation; nothing has moved yet.
    const confirming = await until(app, (p) => p.confirmReady && p.edit === null, 'the apply confirmation');
    assert.match(confirming.confirmText, /Heat Typed/);
    assert.deepEqual(filesUnder(root), ['Heat.1995.1080p.mkv']);
    const mark = await toastMark(app);
    await click(app, sel('apply-confirm-ok'));
    const done = await until(app, (p) => toastAfter(p, mark, (t) => t.startsWith('Tagged: Heat Typed')) && !p.confirm, 'the tagged toast');
    assert.equal(done.rows[0].status, 'tagged');
    const moved = filesUnder(root).filter((f) => f.endsWith('.mkv'));
    assert.deepEqual(moved, ['Movies/Heat Typed (1995)/Heat Typed (1995).mkv']);
    assert.equal(readFileSync(join(root, moved[0]), 'utf8'), 'heat video');
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('refreshes the show and season files of a TV group after the confirmation; Cancel sends nothing', async () => {
    const root = mediaFolder('manualpage', {
      'Quiet Harbor/Season 1/Quiet.Harbor.S01E01.mkv': 'ep1',
      'Quiet Harbor/Season 1/Quiet.Harbor.S01E02.mkv': 'ep2',
    });
    folders.push(root);
    await click(app, sel('media-kind-tab-tv_episode'));
    await chooseFolder(app, root);
    await until(app, (p) => p.rows.length === 2, 'the two episodes');
    // A profile that writes both tvshow.nfo and season.nfo, for the whole tab.
    await click(app, sel('queue-tab-profile-button'));
    await click(app, `${sel('profile-picker')} [data-profile-id="jellyfin-first"]`);
    // The second episode is selected first; the apply moves the selection on to the other one.
    await applySelected(app, /^Tagged: Quiet Harbor - S01E02$/);
    await applySelected(app, /^Tagged: Quiet Harbor - S01E01$/);
    await until(app, (p) => p.rows.every((r) => r.status === 'tagged'), 'both episodes tagged');
    const shared = () => filesUnder(root).filter((f) => /(^|\/)(tvshow|season)\.nfo$/.test(f));
    const written = shared();
    assert.equal(written.filter((f) => f.endsWith('tvshow.nfo')).length, 1, JSON.stringify(filesUnder(root)));
    assert.equal(written.filter((f) => f.endsWith('season.nfo')).length, 1, JSON.stringify(filesUnder(root)));
    // Remove them, so that only the refresh can bring them back.
    for (const f of written) rmSync(join(root, f));

    const dialogsBefore = app.readDialogLog().length;
    app.answerDialogs({ message: 'Cancel' });
    const ready = await until(app, (p) => p.refresh.some((r) => !r.disabled), 'the group refresh enabled');
    assert.equal(ready.refresh.find((r) => !r.disabled).title, 'Refresh show/season sidecars (2)');
    await click(app, `${sel('queue-group-refresh')}:not([disabled])`);
    await waitFor(() => app.readDialogLog().length > dialogsBefore, { what: 'the confirmation' });
    const asked = app.readDialogLog().at(-1);
    assert.equal(asked.op, 'message');
    assert.equal(asked.options.title, 'Refresh TV shared sidecars');
    assert.equal(asked.options.kind, 'warning');
    assert.match(asked.options.message, /^Refresh \d+ show\/season sidecar file\(s\) using Jellyfin-first\?$/);
    await until(app, (p) => p.refresh.some((r) => !r.disabled), 'the refresh idle again');
    assert.deepEqual(shared(), []);

    app.answerDialogs({ message: 'Refresh' });
    const refreshMark = await toastMark(app);
    await click(app, `${sel('queue-group-refresh')}:not([disabled])`);
    const refreshed = (p) => toastAfter(p, refreshMark, (t) => t.startsWith('Refreshed'));
    const done = await until(app, refreshed, 'the refreshed toast', 60000);
    assert.match(refreshed(done), /^Refreshed \d+ show\/season sidecar\(s\)\.$/);
    assert.deepEqual(shared().map((f) => f.slice(f.lastIndexOf('/') + 1)).sort(), ['season.nfo', 'tvshow.nfo']);
    const show = readFileSync(join(root, shared().find((f) => f.endsWith('tvshow.nfo'))), 'utf8');
    assert.match(show, /Quiet Harbor/);
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('shows the edit dialog in Simplified Chinese', async () => {
    await click(app, sel('settings-button'));
    await click(app, `${sel('language-select')} option[value="zh-Hans"]`);
    await click(app, sel('settings-close'));
    await until(app, (p) => p.lang === 'zh-Hans', 'the page in Chinese');
    // Closing waits for the settings to be saved: the dialog covers the page until then.
    await untilRead(
      app.session,
      (session) => session.execute(`return document.querySelector('${sel('settings-backdrop')}') === null;`),
      (gone) => gone,
      'the settings dialog closed',
    );
    const shown = await openEdit(app);
    assert.notEqual(shown.edit.heading, 'Edit metadata');
    await painted(app.session);
    await app.saveScreenshot('manual-edit-dialog-zh-Hans');
    await app.session.typeWhenReady(sel('manual-edit-title'), KEY_ESCAPE);
    await until(app, (p) => p.edit === null, 'the dialog closed by Escape');
  });
});
