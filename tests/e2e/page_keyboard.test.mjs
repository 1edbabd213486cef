// The page from the keyboard and at small window sizes, in the real window
// with the fake services: a movie taken from the queue to an applied match
// with the arrow keys, Enter, Tab and Escape; the feedback form over About
// closed on its own by Escape; and, in English and in Simplified Chinese, the
// apply confirmation (a movie and a TV plan) and the candidate list measured
// at 1024x700, 1440x900 and the window's smallest size: the footer with
// Confirm stays in the viewport and no two parts of a candidate row overlap.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './lib/harness.mjs';
import { chooseFolder, click, mediaFolder, startWithFakeTmdb } from './lib/media.mjs';
import { pageErrors, painted, preparedDataHome, recordPageErrors, recordToasts, toastCount, toastSince, untilRead } from './lib/page.mjs';

const TAB = '\uE004';
const ENTER = '\uE007';
const SHIFT = '\uE008';
const ESCAPE = '\uE00C';
const DOWN = '\uE015';

const SIZES = [
  [1024, 700],
  [1440, 900],
  // The window's smallest size.
  [900, 600],
];

// What has the focus, and where the page's keyboard state stands.
function readFocus(session) {
  return session.execute(
    `const el = document.activeElement;
     const q = (id) => document.querySelector('[data-testid="' + id + '"]');
     const dialog = el && el.closest('[role="dialog"]');
     return {
       testId: el?.dataset?.testid ?? null,
       itemId: el?.dataset?.itemId ?? null,
       candidateId: el?.dataset?.candidateId ?? null,
       selectedAttr: el?.getAttribute('aria-selected') ?? null,
       inDialog: dialog ? dialog.dataset.testid : null,
       queueStops: [...document.querySelectorAll('[data-testid="queue-row"]')].filter((r) => r.tabIndex === 0).map((r) => r.dataset.itemId),
       queueSelected: [...document.querySelectorAll('[data-testid="queue-row"][aria-selected="true"]')].map((r) => r.dataset.itemId),
       candidateStops: [...document.querySelectorAll('[data-testid="candidate-row"]')].filter((r) => r.tabIndex === 0).length,
       rows: Number(q('queue-list')?.dataset.itemCount ?? 0),
       candidates: document.querySelectorAll('[data-testid="candidate-row"]').length,
       picked: document.querySelector('[data-testid="candidate-row"][data-picked="1"]')?.dataset.candidateId ?? null,
       confirm: !!q('apply-confirm'),
       info: !!q('info-dialog'),
       feedback: !!q('feedback-dialog'),
       description: q('feedback-description')?.value ?? null,
       toasts: window.__e2eToasts ?? [],
     };`,
  );
}

// The boxes of the apply confirmation and of every candidate row, checked in
// the page: what lies outside the viewport, sticks out of its row or
// overlaps another part. Returns {problems, view}.
const MEASURE = `
const q = (id, root = document) => root.querySelector('[data-testid="' + id + '"]');
const all = (id, root = document) => [...root.querySelectorAll('[data-testid="' + id + '"]')];
const box = (el) => { const r = el.getBoundingClientRect(); return { l: r.left, t: r.top, r: r.right, b: r.bottom, w: r.width, h: r.height }; };
const overlap = (a, b) => Math.min(a.r, b.r) - Math.max(a.l, b.l) > 0.5 && Math.min(a.b, b.b) - Math.max(a.t, b.t) > 0.5;
const view = { w: innerWidth, h: innerHeight };
const problems = [];
const inView = (name, el) => {
  if (!el) return problems.push(name + ': missing');
  const b = box(el);
  if (b.w === 0 || b.h === 0) problems.push(name + ': not drawn');
  if (b.l < -0.5 || b.t < -0.5 || b.r > view.w + 0.5 || b.b > view.h + 0.5) problems.push(name + ' outside the ' + view.w + 'x' + view.h + ' viewport: ' + JSON.stringify(b));
};
const apart = (where, parts) => {
  for (let i = 0; i < parts.length; i++)
    for (let j = i + 1; j < parts.length; j++)
      if (overlap(parts[i][1], parts[j][1])) problems.push(where + ': ' + parts[i][0] + ' overlaps ' + parts[j][0] + ' ' + JSON.stringify([parts[i][1], parts[j][1]]));
};
const confirm = q('apply-confirm');
if (confirm) {
  inView('the apply confirmation', confirm);
  inView('its footer', q('apply-confirm-footer'));
  inView('Confirm apply', q('apply-confirm-ok'));
  inView('Cancel', q('apply-confirm-cancel'));
  const footer = q('apply-confirm-footer');
  const body = q('apply-confirm-body');
  if (footer && body) {
    apart('the confirmation', [['its body', box(body)], ['its footer', box(footer)]]);
    apart('the footer', [...footer.querySelectorAll('label, button')].map((el) => [el.dataset.testid || el.tagName.toLowerCase(), box(el)]));
  }
} else {
  for (const [n, row] of all('candidate-row').entries()) {
    const where = 'candidate row ' + n;
    const rb = box(row);
    const parts = [
      ['poster', q('poster-tile', row)],
      ['title', q('candidate-title', row)],
      ['top badge', q('candidate-badge-top', row)],
      ['applied badge', q('candidate-badge-applied', row)],
      ['beside', q('candidate-beside', row)],
      ['facts', q('candidate-facts', row)],
      ['confidence', q('confidence-bar', row)],
      ['source', q('candidate-source', row)],
    ].filter(([, el]) => el).map(([name, el]) => [name, box(el)]);
    apart(where, parts);
    for (const [name, b] of parts) if (b.l < rb.l - 0.5 || b.r > rb.r + 0.5) problems.push(where + ': ' + name + ' sticks out ' + JSON.stringify([b, rb]));
    // Text laid out one word to a line: the text column is squeezed.
    const title = q('candidate-title', row);
    if (title && title.parentElement.parentElement.getBoundingClientRect().width < 120) problems.push(where + ': text column narrower than 120 px');
    // A long id is cut on one line, the whole of it as the title.
    const source = q('candidate-source', row);
    if (source && (source.getClientRects().length !== 1 || box(source).h > 20)) problems.push(where + ': the source line wraps');
    if (source && source.title !== source.textContent) problems.push(where + ': the source line has no whole-value title');
  }
  const id = q('identify-input');
  if (id) {
    const style = getComputedStyle(id);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = style.fontSize + ' ' + style.fontFamily;
    const room = id.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (ctx.measureText(id.placeholder).width > room + 1) problems.push('the id field cuts its placeholder: ' + id.placeholder);
  }
  const row = q('identify-row');
  if (row) apart('the identify row', [...row.children].map((el) => [el.dataset.testid || el.textContent, box(el)]));
}
return { problems, view };`;

async function atSize(app, width, height) {
  await app.session.setWindowRect({ width, height });
  await waitFor(
    async () => {
      const v = await app.session.execute('return [innerWidth, innerHeight];');
      return v[0] === width && v[1] === height;
    },
    { what: `a ${width}x${height} viewport` },
  );
  await painted(app.session);
}

// Measures what the page shows at each size; a failure names every problem.
async function checkLayout(app, what, shot) {
  for (const [width, height] of SIZES) {
    await atSize(app, width, height);
    const { problems } = await app.session.execute(MEASURE);
    if (shot) await app.saveScreenshot(`${shot}-${width}x${height}`);
    assert.deepEqual(problems, [], `${what} at ${width}x${height}`);
  }
  await atSize(app, 1440, 900);
}

const focus = (app, check, what) => untilRead(app.session, readFocus, check, what);

async function pageLayouts(app, folders, label) {
  const movies = mediaFolder('kbd', ['Heat.1995.1080p.mkv', 'Heat.1986.mkv']);
  folders.push(movies);
  await click(app, '[data-testid="media-kind-tab-movie"]');
  await chooseFolder(app, movies);
  await focus(app, (f) => f.candidates > 1, 'the candidates of the first movie');
  await checkLayout(app, `${label}: the candidate list`, `page-keyboard-${label}-candidates`);
  await click(app, '[data-testid="detail-apply"]');
  await focus(app, (f) => f.confirm, 'the movie confirmation');
  await checkLayout(app, `${label}: the movie confirmation`, `page-keyboard-${label}-confirm-movie`);
  await click(app, '[data-testid="apply-confirm-cancel"]');
  await focus(app, (f) => !f.confirm, 'the confirmation to close');

  const shows = mediaFolder('kbd', ['Breaking Bad/Season 1/Breaking.Bad.S01E01.mkv']);
  folders.push(shows);
  await click(app, '[data-testid="media-kind-tab-tv_episode"]');
  await chooseFolder(app, shows);
  await focus(app, (f) => f.candidates > 0, 'the candidates of the episode');
  await checkLayout(app, `${label}: the episode's candidate list`);
  await click(app, '[data-testid="detail-apply"]');
  await focus(app, (f) => f.confirm, 'the TV confirmation');
  await checkLayout(app, `${label}: the TV confirmation`, `page-keyboard-${label}-confirm-tv`);
  await click(app, '[data-testid="apply-confirm-cancel"]');
  await focus(app, (f) => !f.confirm, 'the confirmation to close');
  assert.equal(existsSync(join(shows, 'Breaking Bad/Season 1/Breaking.Bad.S01E01.mkv')), true);
  await click(app, '[data-testid="media-kind-tab-movie"]');
}

describe('the page from the keyboard, in English', () => {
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

  it('keeps the confirmation footer and the candidate rows whole at every size', async () => {
    await pageLayouts(app, folders, 'en');
  });

  it('takes a movie from the queue to an applied match with the keys alone', async () => {
    const files = ['Heat.1995.1080p.mkv', 'Heat.1995.720p.mkv'];
    const root = mediaFolder('kbd', files);
    const left = () => files.filter((name) => existsSync(join(root, name)));
    folders.push(root);
    await chooseFolder(app, root);
    const first = await focus(
      app,
      (f) => f.rows === 2 && f.queueStops.length === 1 && f.queueStops[0].includes(root) && f.queueSelected.length === 1,
      'the scanned queue',
    );
    // The queue is one Tab stop: the selected row.
    assert.deepEqual(first.queueStops, first.queueSelected);
    await app.session.execute(`document.querySelector('[data-testid="queue-row"][tabindex="0"]').focus();`);
    await app.session.pressKeys([DOWN]);
    const moved = await focus(app, (f) => f.testId === 'queue-row' && f.itemId !== first.queueSelected[0], 'the next row');
    assert.equal(moved.selectedAttr, 'true');
    assert.deepEqual(moved.queueSelected, [moved.itemId]);
    assert.deepEqual(moved.queueStops, [moved.itemId]);
    // Enter goes on to the item's candidates once they are there.
    await focus(app, (f) => f.candidates > 1, 'the candidates of the second row');
    await app.session.pressKeys([ENTER]);
    const inList = await focus(app, (f) => f.testId === 'candidate-row', 'the focus in the candidate list');
    assert.equal(inList.candidateStops, 1);
    await app.session.pressKeys([DOWN]);
    const second = await focus(app, (f) => f.testId === 'candidate-row' && f.candidateId !== inList.candidateId, 'the second candidate');
    assert.equal(second.selectedAttr, 'true');
    await app.session.pressKeys([ENTER]);
    await focus(app, (f) => f.picked === second.candidateId, 'the picked candidate');
    // One Tab leaves the list; a few more reach Apply.
    await app.session.pressKeys([TAB]);
    assert.notEqual((await readFocus(app.session)).testId, 'candidate-row');
    for (let i = 0; i < 20 && (await readFocus(app.session)).testId !== 'detail-apply'; i++) await app.session.pressKeys([TAB]);
    await focus(app, (f) => f.testId === 'detail-apply', 'Apply this match');

    await app.session.pressKeys([ENTER]);
    await focus(app, (f) => f.confirm && f.testId === 'apply-confirm-ok', 'the focus on Confirm apply');
    // Tab and Shift+Tab go round the dialog's own controls.
    for (const key of [TAB, TAB, TAB, TAB, [SHIFT, TAB], [SHIFT, TAB], [SHIFT, TAB]]) {
      await app.session.pressKeys([key]);
      const f = await readFocus(app.session);
      assert.equal(f.inDialog, 'apply-confirm', JSON.stringify(f));
    }
    await app.session.pressKeys([ESCAPE]);
    await focus(app, (f) => !f.confirm && f.testId === 'detail-apply', 'the cancelled confirmation, focus back on Apply');
    assert.deepEqual(left(), files);

    await app.session.pressKeys([ENTER]);
    await focus(app, (f) => f.confirm && f.testId === 'apply-confirm-ok', 'the confirmation again');
    const mark = await toastCount(app.session);
    await app.session.pressKeys([ENTER]);
    const done = await focus(app, (f) => !f.confirm && toastSince(f, mark, 'Tagged:'), 'the tagged toast');
    assert.match(toastSince(done, mark, 'Tagged:'), /^Tagged: Heat \(/);
    // Only the row reached with the arrow key was applied.
    assert.deepEqual(left(), files.filter((name) => !moved.itemId.endsWith(name)));
    // The keyboard goes on from the applied row, not from the page body.
    await focus(app, (f) => f.testId === 'queue-row' && f.itemId === moved.itemId, 'the focus on the applied row');
  });

  it('closes only the feedback form over About with Escape', async () => {
    await click(app, '[data-testid="about-button"]');
    await focus(app, (f) => f.info && f.inDialog === 'info-dialog', 'the focus in About');
    await click(app, '[data-testid="info-tab-feedback"]');
    await click(app, '[data-testid="support-problem"]');
    await focus(app, (f) => f.feedback && f.inDialog === 'feedback-dialog', 'the focus in the feedback form');
    await app.session.typeWhenReady('[data-testid="feedback-description"]', 'typed words');
    await app.session.pressKeys([ESCAPE]);
    const closed = await focus(app, (f) => !f.feedback, 'the feedback form to close');
    assert.equal(closed.info, true);
    assert.equal(closed.testId, 'support-problem');
    await app.session.pressKeys([ESCAPE]);
    await focus(app, (f) => !f.info, 'About to close');
    assert.deepEqual(await pageErrors(app.session), []);
  });
});

describe('the page at small sizes, in Simplified Chinese', () => {
  let app;
  let data;
  const folders = [];
  before(async () => {
    data = preparedDataHome({ ui_language: 'zh-Hans' });
    app = await startWithFakeTmdb({ env: data.env });
    await recordPageErrors(app.session);
  });
  after(async () => {
    await app?.stop();
    data?.remove();
    for (const path of folders) rmSync(path, { recursive: true, force: true });
  });

  it('keeps the confirmation footer and the candidate rows whole at every size', async () => {
    await waitFor(async () => (await app.session.execute('return document.documentElement.lang;')) === 'zh-Hans', {
      what: '<html lang="zh-Hans">',
    });
    await pageLayouts(app, folders, 'zh-Hans');
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
