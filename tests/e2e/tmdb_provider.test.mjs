// The TMDB provider through the provider commands in the real window,
// against the fake TMDB service: a movie and an episode search, enrichment
// of both, and a lookup by IMDb id. Skipped while the app has no provider
// commands.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './lib/harness.mjs';

describe('TMDB through the provider commands', () => {
  let app;
  let available = false;
  before(async () => {
    app = await startApp({ fakeServices: true, env: { TMDB_API_KEY: '', TMDB_LANGUAGE: '', TMDB_REGION: '' } });
    const probe = await app.invoke('list_providers');
    available = !(probe.ok === false && probe.error === 'Command list_providers not found');
    if (available) {
      assert.deepEqual(await app.invoke('set_tmdb_api_key', { key: 'e2e-tmdb-key' }), { ok: true, value: true });
    }
  });
  after(async () => {
    await app?.stop();
  });
  const search = (query) => app.invoke('search_provider', { providerId: 'tmdb', query });

  it('searches a movie and fills the chosen candidate', async (t) => {
    if (!available) return t.skip('no provider commands in this build');
    const found = await search({ kind: 'movie', title: 'Heat', year: 1995 });
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.deepEqual(
      found.value.map((c) => [c.id, c.title, c.year]),
      [
        ['tmdb:movie:949', 'Heat', 1995],
        ['tmdb:movie:23010', 'Heat', 1986],
      ],
    );
    assert.equal(found.value[0].poster_url, `${app.services.images}/t/p/original/heat-poster.jpg`);
    assert.equal(found.value[0].runtime, '');

    const enriched = await app.invoke('enrich_candidate', { candidate: found.value[0] });
    assert.equal(enriched.ok, true, JSON.stringify(enriched));
    assert.equal(enriched.value.runtime, '170');
    assert.equal(enriched.value.director, 'Michael Mann');
    assert.deepEqual(enriched.value.actors, ['Al Pacino', 'Robert De Niro', 'Val Kilmer']);
    assert.equal(enriched.value.mpaa_rating, 'R');
    assert.equal(enriched.value.imdb_id, 'tt0113277');
    assert.equal(enriched.value.title, 'Heat');
  });

  it('searches an episode and fills it', async (t) => {
    if (!available) return t.skip('no provider commands in this build');
    const found = await search({ kind: 'tv', show: 'Breaking Bad', season: 1, episode: 1 });
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.equal(found.value.length, 1);
    const [episode] = found.value;
    assert.equal(episode.id, 'tmdb:tv:1396:S01E01');
    assert.equal(episode.show_title, 'Breaking Bad');
    assert.equal(episode.episode_title, 'Pilot');
    assert.equal(episode.show_imdb_id, 'tt0903747');

    const enriched = await app.invoke('enrich_candidate', { candidate: episode });
    assert.equal(enriched.ok, true, JSON.stringify(enriched));
    assert.equal(enriched.value.director, 'Vince Gilligan');
    assert.deepEqual(enriched.value.actors, ['Bryan Cranston', 'Aaron Paul']);
    assert.equal(enriched.value.mpaa_rating, 'TV-MA');
  });

  it('looks a movie up by its IMDb id, and reports failures as provider errors', async (t) => {
    if (!available) return t.skip('no provider commands in this build');
    const request = { id_kind: 'imdb', id: 'tt0113277', target_kind: 'movie', active_tab_kind_id: 'movie' };
    const found = await app.invoke('lookup_provider_by_id', { providerId: 'tmdb', request });
    assert.equal(found.ok, true, JSON.stringify(found));
    assert.equal(found.value.id, 'tmdb:movie:949');
    assert.equal(found.value.director, 'Michael Mann');

    const missing = await app.invoke('lookup_provider_by_id', {
      providerId: 'tmdb',
      request: { ...request, id: 'tt404' },
    });
    assert.deepEqual(missing, { ok: false, error: { kind: 'NotFound', message: 'TMDB 404 ' + `${app.services.tmdb}/3/find/tt404?api_key=REDACTED&external_source=imdb_id` } });
    const seen = await app.serviceRequests('tmdb');
    assert.ok(seen.includes('/3/find/tt0113277?api_key=e2e-tmdb-key&external_source=imdb_id'), seen.join('\n'));
  });
});
