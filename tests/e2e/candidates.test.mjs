// Candidates in the real window against the fake TMDB and TVMaze services: a
// scanned movie and an episode searched automatically, a search typed into
// the box, a pick that enriches, a lookup by IMDb id that pins, Match all
// over a tab with its counts, and a rate-limited search that cools down.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { chooseFolder, click, FIRST_SEARCH_MS, mediaFolder, startWithFakeTmdb } from './lib/media.mjs';
import { pageErrors, painted, recordPageErrors, recordToasts, toastCount, toastSince, untilRead } from './lib/page.mjs';

const KEY_SHIFT = '\uE008';
const KEY_HOME = '\uE011';
const KEY_ENTER = '\uE007';

function readPane(session) {
  return session.execute(
    `const q = (id, root = document) => root.querySelector('[data-testid="' + id + '"]');
     const all = (id, root = document) => [...root.querySelectorAll('[data-testid="' + id + '"]')];
     const selected = document.querySelector('[data-testid="queue-row"][data-selected="1"]');
     return {
       rows: all('queue-row').map((el) => ({ id: el.dataset.itemId, status: el.dataset.status,
         label: q('queue-row-label', el)?.textContent, justMatched: el.dataset.justMatched === '1' })),
       selected: selected ? q('queue-row-label', selected)?.textContent : null,
       file: q('candidates-file')?.textContent ?? null,
       status: q('candidates-status')?.textContent ?? null,
       search: q('candidates-search')?.value ?? null,
       pressed: [...document.querySelectorAll('[data-testid^="candidates-provider-"][aria-pressed="true"]')]
         .map((el) => el.dataset.testid.slice('candidates-provider-'.length)),
       candidates: all('candidate-row').map((el) => ({ id: el.dataset.candidateId,
         title: q('candidate-title', el)?.textContent, beside: q('candidate-beside', el)?.textContent ?? null,
         top: !!q('candidate-badge-top', el), picked: el.dataset.picked === '1' })),
       detailTitle: q('detail-title')?.textContent ?? null,
       facts: Object.fromEntries(all('detail-fact').map((el) => [el.dataset.label, el.querySelector('dd').textContent])),
       pinVia: q('pin-via')?.textContent ?? null,
       dialog: q('match-all-dialog') ? { title: q('match-all-dialog').querySelector('h2').textContent,
         speed: q('match-all-speed').textContent } : null,
       matchAllTitle: q('queue-match-all-button')?.getAttribute('title') ?? null,
       toast: q('toast')?.textContent ?? null,
       toasts: window.__e2eToasts ?? [],
     };`,
  );
}

// Waits until the pane passes the check; a time-out names what it last saw.
const until = (app, check, what, timeout) => untilRead(app.session, readPane, check, what, timeout);

const type = (app, css, text) => app.session.typeWhenReady(css, text);

describe('candidates, match all and the detail pane', () => {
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

  it('searches a scanned movie automatically, picks and enriches a candidate', async () => {
    const movies = mediaFolder('cand', ['Heat (1995)/Heat (1995).mkv', 'Heat (1986)/Heat (1986).mkv', 'Nowhere Film (2003)/Nowhere Film (2003).mkv']);
    folders.push(movies);
    await chooseFolder(app, movies);
    const pane = await until(app, (p) => p.candidates.length > 0, 'the candidates of the selected movie', FIRST_SEARCH_MS);
    assert.equal(pane.rows.length, 3);
    assert.ok(['Heat (1995).mkv', 'Heat (1986).mkv'].includes(pane.file), pane.file);
    assert.deepEqual(pane.candidates.map((c) => c.title), ['Heat', 'Heat']);
    assert.equal(pane.candidates[0].top, true);
    assert.deepEqual(pane.pressed, ['tmdb']);
    assert.equal(pane.detailTitle, 'Heat');
    // Picking the 1995 film enriches it through the core.
    await click(app, '[data-testid="candidate-row"][data-candidate-id="tmdb:movie:949"]');
    const picked = await until(app, (p) => p.facts.Director === 'Michael Mann', 'the enriched candidate');
    assert.equal(picked.facts.Runtime, '170 min');
    assert.equal(picked.facts.Cast, 'Al Pacino, Robert De Niro, Val Kilmer');
    assert.equal(picked.facts.IMDb, 'tt0113277');
    assert.ok(picked.candidates.find((c) => c.id === 'tmdb:movie:949').picked);
    const seen = await app.serviceRequests('tmdb');
    assert.ok(seen.some((t) => t.startsWith('/3/search/movie?') && t.includes('query=Heat')), seen.join('\n'));
    assert.ok(seen.some((t) => t.startsWith('/3/movie/949?')), seen.join('\n'));
    await painted(app.session);
    await app.saveScreenshot('candidates-movie');
  });

  it('matches the rest of the tab with Match all and reports the counts', async () => {
    const before = await readPane(app.session);
    assert.equal(before.matchAllTitle, 'Match all (2)');
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="queue-match-all-button"]');
    // The toast and the rows' new states are drawn by separate updates: wait
    // for both, so a row left behind shows as a failure of the deadline.
    const done = await until(
      app,
      (p) => toastSince(p, mark, 'Match all:') && !p.rows.some((r) => r.status === 'untagged'),
      'the match-all toast and every row settled',
      60000,
    );
    assert.equal(toastSince(done, mark, 'Match all:'), 'Match all: 1 matched, 1 failed.');
    const statuses = Object.fromEntries(done.rows.map((r) => [r.label, r.status]));
    assert.deepEqual(Object.values(statuses).sort(), ['error', 'matched', 'matched']);
    // The row in error is skipped, and the button says so instead of claiming that nothing is left.
    assert.equal(done.matchAllTitle, '1 item has an error and is skipped — select it to see why');
    assert.ok(done.rows.some((r) => r.justMatched), JSON.stringify(done.rows));
    await painted(app.session);
    await app.saveScreenshot('candidates-match-all-done');
  });

  it('searches what the user types into the box, and pins a lookup by IMDb id', async () => {
    const failed = (await readPane(app.session)).rows.find((r) => r.status === 'error');
    await click(app, `[data-testid="queue-row"][data-item-id="${failed.id}"]`);
    await until(app, (p) => p.status === 'No matches found.', 'the failed item selected');
    const box = '[data-testid="candidates-search"]';
    // Shift+Home selects the detected label the box shows; the typing replaces it.
    await type(app, box, `${KEY_SHIFT}${KEY_HOME}`);
    await type(app, box, `Heat${KEY_ENTER}`);
    const typed = await until(app, (p) => p.candidates.length === 2, 'the typed search results');
    assert.equal(typed.search, 'Heat');
    const seen = await app.serviceRequests('tmdb');
    assert.ok(seen.some((t) => t.startsWith('/3/search/movie?') && t.includes('query=Heat') && !t.includes('year=')), seen.join('\n'));

    await click(app, '[data-testid="identify-kind-imdb"]');
    const pinMark = await toastCount(app.session);
    await type(app, '[data-testid="identify-input"]', `tt0113277${KEY_ENTER}`);
    const pinned = await until(app, (p) => p.pinVia !== null && toastSince(p, pinMark, 'Pinned'), 'the pin card and its toast');
    assert.equal(pinned.pinVia, 'Pinned via IMDB:tt0113277 · TMDB');
    assert.equal(pinned.candidates.length, 0);
    assert.equal(pinned.detailTitle, 'Heat');
    assert.equal(toastSince(pinned, pinMark, 'Pinned'), 'Pinned: Heat');
    assert.ok((await app.serviceRequests('tmdb')).includes('/3/find/tt0113277?api_key=e2e-tmdb-key&external_source=imdb_id'));
  });

  it('suggests the provider for a typed query through the core', async () => {
    const reply = await app.invoke('suggest_provider', { query: { kind: 'movie', title: 'Heat', year: 1995 } });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.value.id, 'tmdb');
    assert.deepEqual(await app.invoke('suggest_provider', { query: { kind: 'untyped', query: 'Heat' } }), { ok: true, value: null });
  });

  it('searches a scanned episode at TVMaze', async () => {
    const shows = mediaFolder('cand', ['Breaking Bad/Season 1/Breaking.Bad.S01E01.mkv']);
    folders.push(shows);
    await click(app, '[data-testid="media-kind-tab-tv_episode"]');
    await chooseFolder(app, shows);
    const pane = await until(app, (p) => p.candidates.length > 0, 'the candidates of the episode');
    assert.equal(pane.file, 'Breaking.Bad.S01E01.mkv');
    assert.deepEqual(pane.pressed, ['tvmaze']);
    assert.equal(pane.candidates[0].title, 'Breaking Bad · S01E01');
    assert.match(pane.candidates[0].beside, /^Pilot · /);
    assert.equal(pane.facts.Episode, 'S01E01');
    assert.ok((await app.serviceRequests('tvmaze')).some((t) => t.includes('q=Breaking%20Bad')));
    await painted(app.session);
    await app.saveScreenshot('candidates-episode');
  });

  // Last: after a 429 the core holds TMDB back for a while.
  it('cools down when the provider rate-limits a Match all', async () => {
    const limited = mediaFolder('cand', ['Heat (1995)/Heat (1995).mkv', 'Heat (1986)/Heat (1986).mkv']);
    folders.push(limited);
    await click(app, '[data-testid="media-kind-tab-movie"]');
    await chooseFolder(app, limited);
    await until(app, (p) => p.rows.length === 2 && p.candidates.length > 0 && p.matchAllTitle === 'Match all (1)', 'one item matched, one left');
    // The next movie search, Match all's, answers 429.
    await fetch(`${app.services.tmdb}/__answer_next?path=/3/search/movie&status=429`);
    const mark = await toastCount(app.session);
    await click(app, '[data-testid="queue-match-all-button"]');
    const cooling = await until(app, (p) => p.dialog?.speed.includes('cooling down'), 'the cool-down text');
    assert.equal(cooling.dialog.title, 'Matching 1 item…');
    assert.equal(cooling.dialog.speed, 'Provider: tmdb · Rate limited — cooling down for 5s… · provider limit: 1 req / 250ms');
    await app.saveScreenshot('candidates-cooling-down');
    // The run waits out the provider's cool-down before it ends.
    const done = await until(app, (p) => toastSince(p, mark, 'Match all:'), 'the end of the run', 60000);
    assert.equal(toastSince(done, mark, 'Match all:'), 'Match all: 0 matched, 1 rate-limited.');
    assert.deepEqual(done.rows.map((r) => r.status).sort(), ['matched', 'untagged']);
    assert.deepEqual(await pageErrors(app.session), []);
  });
});
