// The providers and media kinds in the real window: the kind list and the
// provider list the page loads, a per-kind default provider stored and read
// back, provider failures as objects, a TVMaze search against a stand-in on
// 127.0.0.1, and TVMaze artwork shown through the providerimg scheme.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { loadImage } from './lib/page.mjs';

// A stand-in for the TVMaze API and its image host, recording request paths.
function startFakeTvMaze(poster) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/search/shows') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify([{ score: 0.9, show: { id: 7, name: 'Lost', image: { original: `${base}/poster.png` } } }]));
    } else if (url.pathname === '/shows/7/episodebynumber') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: 3, name: 'Pilot', season: 1, number: 2 }));
    } else if (url.pathname === '/poster.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(poster);
    } else {
      res.writeHead(404);
      res.end('nothing here');
    }
  });
  let base = '';
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      base = `http://127.0.0.1:${server.address().port}`;
      resolve({ base, seen, close: () => new Promise((done) => server.close(done)) });
    });
  });
}

// A 1000x600 PNG: the poster crop keeps the right 470 columns.
function widePng() {
  return readFileSync(join(import.meta.dirname, 'fixtures', 'cover-1000x600.png'));
}

describe('providers and media kinds', () => {
  let app;
  let fake;
  before(async () => {
    fake = await startFakeTvMaze(widePng());
    app = await startApp({ env: { QUILLERY_TVMAZE_API_URL: fake.base, QUILLERY_TVMAZE_IMAGE_URL: fake.base } });
  });
  after(async () => {
    await app?.stop();
    await fake?.close();
  });

  it('lists the two built-in media kinds with their default providers', async () => {
    assert.deepEqual(await app.invoke('list_media_kinds'), {
      ok: true,
      value: [
        { id: 'movie', display_name: 'Movie', default_provider_id: 'tmdb', default_grouping_strategy: 'folder' },
        { id: 'tv_episode', display_name: 'TV', default_provider_id: 'tvmaze', default_grouping_strategy: 'show-then-season' },
      ],
    });
  });

  it('lists the providers in registry order', async () => {
    const reply = await app.invoke('list_providers');
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const byId = Object.fromEntries(reply.value.map((p) => [p.id, p]));
    assert.deepEqual(byId.omdb, { id: 'omdb', display_name: 'OMDb', supported_kinds: ['movie'], supported_external_ids: ['imdb'] });
    assert.deepEqual(byId.tvmaze, { id: 'tvmaze', display_name: 'TVMaze', supported_kinds: ['tv_episode'], supported_external_ids: [] });
    const ids = reply.value.map((p) => p.id);
    assert.ok(ids.indexOf('omdb') < ids.indexOf('tvmaze'), JSON.stringify(ids));
  });

  it('stores a per-kind default provider and reads it back', async () => {
    assert.deepEqual(await app.invoke('set_media_kind_default_provider', { kindId: 'movie', providerId: 'tvmaze' }), {
      ok: false,
      error: 'provider `tvmaze` does not support media kind `movie`',
    });
    assert.deepEqual(await app.invoke('set_media_kind_default_provider', { kindId: ' movie ', providerId: 'omdb' }), { ok: true, value: 'omdb' });
    assert.deepEqual(await app.invoke('get_media_kind_default_provider', { kindId: 'movie' }), { ok: true, value: 'omdb' });
    const kinds = await app.invoke('list_media_kinds');
    assert.equal(kinds.value.find((k) => k.id === 'movie').default_provider_id, 'omdb');
    const stored = JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8'));
    assert.deepEqual(stored.media_kind_default_providers, { movie: 'omdb' });
  });

  it('answers provider failures with error objects', async () => {
    const tv = { kind: 'tv', show: 'Lost', season: 1, episode: 2 };
    assert.deepEqual(await app.invoke('search_provider', { providerId: 'TVMaze', query: tv }), {
      ok: false,
      error: { kind: 'Other', message: 'unknown provider: TVMaze' },
    });
    assert.deepEqual(await app.invoke('search_provider', { providerId: 'tvmaze', query: { kind: 'untyped', query: 'Lost' } }), {
      ok: false,
      error: { kind: 'NotFound', message: 'TVMaze only resolves detected TV episodes' },
    });
    assert.deepEqual(
      await app.invoke('lookup_provider_by_id', {
        providerId: 'nope',
        request: { id_kind: 'imdb', id: 'tt1', target_kind: 'movie', active_tab_kind_id: 'movie' },
      }),
      { ok: false, error: { kind: 'Other', message: 'provider `nope` not found in registry' } },
    );
  });

  it('searches TVMaze, suggests the first provider in registry order for a TV query and enriches without a change', async () => {
    const tv = { kind: 'tv', show: 'Lost Show', season: 1, episode: 2 };
    const reply = await app.invoke('search_provider', { providerId: 'tvmaze', query: tv });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.value.length, 1);
    const [candidate] = reply.value;
    assert.equal(candidate.id, 'tvmaze:show:7:episode:3:S01E02');
    assert.equal(candidate.poster_url, `${fake.base}/poster.png`);
    assert.ok(fake.seen.includes('/search/shows?q=Lost%20Show'), JSON.stringify(fake.seen));
    assert.ok(fake.seen.includes('/shows/7/episodebynumber?season=1&number=2'), JSON.stringify(fake.seen));

    const suggested = await app.invoke('suggest_provider', { query: tv });
    // TMDB comes first in the registry and accepts TV queries too.
    assert.equal(suggested.value?.id, 'tmdb');
    assert.deepEqual(await app.invoke('suggest_provider', { query: { kind: 'untyped', query: 'x' } }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('enrich_candidate', { candidate }), { ok: true, value: candidate });
  });

  it('shows a TVMaze poster cut from its cover, and refuses hosts no provider claims', async () => {
    const query = (u, extra = {}) => `providerimg://localhost/?${new URLSearchParams({ u, ...extra }).toString()}`;
    const poster = `${fake.base}/poster.png`;
    assert.deepEqual(await loadImage(app.session, query(poster, { crop: 'poster', provider_id: 'tvmaze' })), { width: 470, height: 600 });
    assert.deepEqual(await loadImage(app.session, query(poster, { provider_id: 'tvmaze' })), { width: 1000, height: 600 });
    // OMDb does not claim the TVMaze image host.
    const before = fake.seen.length;
    assert.deepEqual(await loadImage(app.session, query(`${poster}?again`, { provider_id: 'omdb' })), 'error');
    assert.equal(fake.seen.length, before);
  });
});

