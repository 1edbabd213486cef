// Compare with applied and Replace, driven from the page in the real window
// with the fake services, as a new user would: a movie is scanned and applied,
// its NFO later carries an older plot (read back by a rescan); the user opens
// "Compare with applied", searches, keeps only the plot, previews the Replace
// and confirms it. The NFO on disk then holds the fresh plot and the video
// stays where it is. Both dialogs are photographed in English and Simplified
// Chinese.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { click, FIRST_SEARCH_MS, mediaFolder, startWithFakeTmdb } from './lib/media.mjs';
import { pageErrors, painted, recordPageErrors, recordToasts, toastCount, toastSince, untilRead } from './lib/page.mjs';

const FRESH_PLOT = 'Obsessive master thief Neil McCauley leads a top-notch crew on various daring heists throughout Los Angeles.';
const OLD_PLOT = 'An old plot.';

function readPage(session) {
  return session.execute(
    `const q = (id, root = document) => root.querySelector('[data-testid="' + id + '"]');
     const all = (id, root = document) => [...root.querySelectorAll('[data-testid="' + id + '"]')];
     const text = (id, root) => q(id, root)?.textContent ?? null;
     const compare = q('compare-dialog');
     const focused = document.activeElement?.dataset?.testid ?? null;
     const confirm = q('replace-confirm');
     const button = (el) => el ? { text: el.textContent, disabled: el.disabled, title: el.getAttribute('title') } : null;
     return {
       lang: document.documentElement.lang,
       tagged: text('queue-filter-tagged-count'),
       detailPlot: text('detail-plot'),
       applyDisabled: q('detail-apply')?.disabled ?? null,
       compareButton: button(q('detail-compare')),
       focused,
       applyConfirm: !!q('apply-confirm'),
       compare: compare ? {
         label: compare.getAttribute('aria-label'),
         noResults: text('compare-no-results', compare),
         search: button(q('compare-search', compare)),
         rows: all('compare-row', compare).map((r) => ({
           field: r.dataset.field, differs: r.dataset.differs === '1',
           box: q('compare-row-select', r) ? q('compare-row-select', r).checked : null,
           applied: text('compare-row-applied', r), live: text('compare-row-live', r) })),
         poster: q('compare-image-poster', compare)?.checked ?? null,
         fanart: q('compare-image-fanart', compare)?.checked ?? null,
         replace: button(q('compare-replace', compare)),
       } : null,
       confirm: confirm ? {
         label: confirm.getAttribute('aria-label'),
         title: text('replace-confirm-title', confirm),
         via: text('replace-confirm-via', confirm),
         targets: all('replace-confirm-target', confirm).map((e) => e.textContent),
         note: text('replace-confirm-note', confirm),
         ok: button(q('replace-confirm-ok', confirm)),
       } : null,
       settings: !!q('settings-dialog'),
       toast: text('toast'),
       toasts: window.__e2eToasts ?? [],
     };`,
  );
}

const until = (app, check, what, timeout) => untilRead(app.session, readPage, check, what, timeout);

async function chooseLanguage(app, language) {
  await click(app, '[data-testid="settings-button"]');
  await until(app, (p) => p.settings, 'the settings dialog');
  await click(app, `[data-testid="language-select"] option[value="${language}"]`);
  await until(app, (p) => p.lang === language, `the page in ${language}`);
  await click(app, '[data-testid="settings-close"]');
  await until(app, (p) => !p.settings, 'the settings dialog to close');
}

// Opens the compare of the selected item and searches a fresh match.
async function compareAndSearch(app) {
  await click(app, '[data-testid="detail-compare"]');
  const opened = await until(app, (p) => p.compare?.search, 'the compare dialog');
  assert.equal(opened.compare.search.disabled, false);
  await click(app, '[data-testid="compare-search"]');
  return until(app, (p) => p.compare?.replace && !p.compare.replace.disabled, 'the fresh match and its preview');
}

describe('compare with applied and Replace from the page', () => {
  let app;
  let root;
  before(async () => {
    root = mediaFolder('compare-page', { 'Heat.1995.1080p.mkv': 'heat video' });
    app = await startWithFakeTmdb();
    await recordPageErrors(app.session);
    // A toast shown soon after another goes with the earlier one's timer: each is recorded as it shows.
    await recordToasts(app.session);
  });
  after(async () => {
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it('replaces the plot of an applied movie in place after comparing it with a fresh match', async () => {
    const video = join(root, 'Movies/Heat (1995)/Heat (1995).mkv');
    const nfo = join(root, 'Movies/Heat (1995)/Heat (1995).nfo');

    // Scan and apply the movie.
    app.answerDialogs({ open: root });
    await click(app, '[data-testid="queue-folder-button"]');
    await until(app, (p) => p.applyDisabled === false, 'the searched movie', FIRST_SEARCH_MS);
    await click(app, '[data-testid="detail-apply"]');
    await until(app, (p) => p.applyConfirm, 'the apply confirmation');
    const tagMark = await toastCount(app.session);
    await click(app, '[data-testid="apply-confirm-ok"]');
    await until(app, (p) => toastSince(p, tagMark, 'Tagged:') === 'Tagged: Heat (1995)' && !p.applyConfirm, 'the tagged toast');
    assert.equal(readFileSync(video, 'utf8'), 'heat video');
    const applied = readFileSync(nfo, 'utf8');
    assert.match(applied, new RegExp(`<plot>${FRESH_PLOT}</plot>`));

    // The NFO carries an older plot, as after an earlier apply; a rescan reads it back.
    writeFileSync(nfo, applied.replace(`<plot>${FRESH_PLOT}</plot>`, `<plot>${OLD_PLOT}</plot>`));
    await click(app, '[data-testid="queue-rescan-button"]');
    await until(app, (p) => p.tagged === '1' && p.detailPlot === OLD_PLOT && p.compareButton, 'the rescanned tagged movie');

    // The dialogs in Simplified Chinese first; the user cancels there.
    await chooseLanguage(app, 'zh-Hans');
    const zh = await compareAndSearch(app);
    assert.equal(zh.compare.label, '对比已应用的元数据');
    await painted(app.session);
    await app.saveScreenshot('compare-dialog-zh-Hans');
    await click(app, '[data-testid="compare-replace"]');
    const zhConfirm = await until(app, (p) => p.confirm, 'the Replace confirmation');
    // The compare stays under the confirmation.
    assert.notEqual(zhConfirm.compare, null);
    await painted(app.session);
    await app.saveScreenshot('replace-confirm-zh-Hans');
    // Escape closes the confirmation alone and gives the focus back to Replace.
    await app.session.pressKeys(['\uE00C']);
    const back = await until(app, (p) => !p.confirm && p.focused === 'compare-replace', 'the focus back on Replace');
    assert.equal(back.compare.replace.disabled, false);
    await click(app, '[data-testid="compare-close"]');
    await until(app, (p) => !p.compare, 'the compare to close');
    await chooseLanguage(app, 'en');

    // In English: compare, keep only the plot, replace.
    const shown = await compareAndSearch(app);
    assert.equal(shown.compare.label, 'Compare applied metadata');
    const plot = shown.compare.rows.find((r) => r.field === 'plot');
    assert.deepEqual(plot, { field: 'plot', differs: true, box: true, applied: OLD_PLOT, live: `${FRESH_PLOT.slice(0, 80)}…` });
    const title = shown.compare.rows.find((r) => r.field === 'title');
    assert.deepEqual([title.applied, title.live, title.differs], ['Heat', 'Heat', false]);
    // Untick every other chosen field and both picture files.
    for (const row of shown.compare.rows.filter((r) => r.box && r.field !== 'plot')) {
      await click(app, `[data-testid="compare-row"][data-field="${row.field}"] [data-testid="compare-row-select"]`);
    }
    for (const image of ['poster', 'fanart']) {
      if (shown.compare[image]) await click(app, `[data-testid="compare-image-${image}"]`);
    }
    const chosen = await until(app, (p) => p.compare?.replace?.text === 'Replace selected (1)', 'the plot alone chosen');
    assert.equal(chosen.compare.replace.disabled, false);
    await painted(app.session);
    await app.saveScreenshot('compare-dialog-en');

    await click(app, '[data-testid="compare-replace"]');
    const staged = await until(app, (p) => p.confirm, 'the Replace confirmation');
    assert.notEqual(staged.compare, null);
    assert.equal(staged.confirm.label, 'Confirm sidecar replace');
    assert.equal(staged.confirm.title, 'Heat');
    assert.equal(staged.confirm.via, 'TMDB · tmdb:movie:949 · Plex-first');
    assert.deepEqual(staged.confirm.targets, [nfo]);
    assert.match(staged.confirm.note, /^The video file is NOT moved or renamed\./);
    assert.deepEqual(staged.confirm.ok, { text: 'Replace 1 file(s)', disabled: false, title: null });
    // Nothing is written before the confirmation.
    assert.match(readFileSync(nfo, 'utf8'), new RegExp(`<plot>${OLD_PLOT}</plot>`));
    await painted(app.session);
    await app.saveScreenshot('replace-confirm-en');

    const replaceMark = await toastCount(app.session);
    await click(app, '[data-testid="replace-confirm-ok"]');
    // Both dialogs close once the sidecars are replaced.
    const done = await until(app, (p) => toastSince(p, replaceMark, 'Sidecars replaced') && !p.confirm && !p.compare, 'the replaced toast');
    assert.equal(toastSince(done, replaceMark, 'Sidecars replaced'), 'Sidecars replaced for Heat');
    const written = readFileSync(nfo, 'utf8');
    assert.match(written, new RegExp(`<plot>${FRESH_PLOT}</plot>`));
    assert.doesNotMatch(written, new RegExp(OLD_PLOT));
    // Everything but the plot keeps its text; the video did not move.
    const withoutPlot = (text) => text.replace(/\s*<plot>[^<]*<\/plot>/, '');
    assert.equal(withoutPlot(written), withoutPlot(applied));
    assert.equal(readFileSync(video, 'utf8'), 'heat video');
    assert.equal(existsSync(join(root, 'Heat.1995.1080p.mkv')), false);
    assert.equal(done.tagged, '1');

    // Comparing again finds nothing left to take in the plot.
    const again = await compareAndSearch(app);
    assert.equal(again.compare.rows.find((r) => r.field === 'plot').differs, false);
    await click(app, '[data-testid="compare-close"]');
    await until(app, (p) => !p.compare, 'the compare to close');
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
