// Hand edits and re-tagging through the bridge in the real window, with the
// fake services: a movie is scanned, matched and applied; its NFO is edited
// by hand (artwork untouched); it is re-tagged with another candidate, which
// renames the video and carries its poster and fanart over to the new names;
// undoing the re-tag gives back the tree as it was before the first apply.
// Two applied episodes then get their show and season NFOs refreshed beside
// the real videos.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { tree } from './lib/media.mjs';

describe('manual edit and re-tag in the real window', () => {
  let app;
  let media;
  let original;
  let source;
  let applied; // the first apply's report
  let candidate; // the enriched Heat (1995)
  let other; // the other Heat of the search
  const put = (path, bytes) => {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, bytes);
    return path;
  };

  before(async () => {
    app = await startApp({ fakeServices: true, env: { TMDB_API_KEY: '', TMDB_LANGUAGE: '', TMDB_REGION: '' } });
    assert.deepEqual(await app.invoke('set_tmdb_api_key', { key: 'e2e-tmdb-key' }), { ok: true, value: true });
    media = join(app.root, 'media');
    source = put(join(media, 'in', 'Heat.1995.1080p.mkv'), Buffer.alloc(3000, 7));
    original = tree(media);
  });
  after(async () => {
    await app?.stop();
  });

  // Scan, search, enrich: the search results of one file, the first enriched.
  async function matchesFor(src) {
    const scanned = await app.invoke('scan_folder', { path: media });
    assert.equal(scanned.ok, true, JSON.stringify(scanned));
    const row = scanned.value.find((r) => r.id === `typed:${src}`);
    assert.ok(row, `no row for ${src}: ${JSON.stringify(scanned.value.map((r) => r.id))}`);
    const found = await app.invoke('search_provider', { providerId: 'tmdb', query: row.detected_query });
    assert.equal(found.ok, true, JSON.stringify(found));
    const enriched = await app.invoke('enrich_candidate', { candidate: found.value[0] });
    assert.equal(enriched.ok, true, JSON.stringify(enriched));
    return [enriched.value, ...found.value.slice(1)];
  }

  it('applies a movie, then a hand edit patches its NFO and leaves the artwork alone', async () => {
    [candidate, other] = await matchesFor(source);
    const reply = await app.invoke('apply_match', { srcPaths: [source], outDir: null, candidate, scannedKindId: 'movie', profileId: null });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    applied = reply.value;
    const folder = join(media, 'in', 'Movies', 'Heat (1995)');
    assert.deepEqual(applied.renamed, [join(folder, 'Heat (1995).mkv')]);
    assert.deepEqual([...applied.images].sort(), [join(folder, 'fanart.jpg'), join(folder, 'poster.jpg')]);
    const artwork = Object.fromEntries(applied.images.map((p) => [p, readFileSync(p)]));
    const fetched = (await app.serviceRequests('images')).length;

    const edited = { ...candidate, plot: 'A plot written by hand.', mpaa_rating: 'PG-13' };
    const edit = await app.invoke('apply_manual_metadata', { srcPaths: applied.renamed, candidate: edited, profileId: null, scannedKindId: 'movie' });
    assert.equal(edit.ok, true, JSON.stringify(edit));
    assert.deepEqual(edit.value.overwritten, [applied.nfo_path]);
    const nfo = readFileSync(applied.nfo_path, 'utf8');
    assert.match(nfo, /<plot>A plot written by hand\.<\/plot>/);
    assert.match(nfo, /<title>Heat<\/title>/);
    assert.doesNotMatch(nfo, /Obsessive master thief/);
    for (const [path, bytes] of Object.entries(artwork)) assert.deepEqual(readFileSync(path), bytes, path);
    assert.equal((await app.serviceRequests('images')).length, fetched);
    // An NFO that exists is patched in place: no new record.
    const records = await app.invoke('list_undo_records');
    assert.deepEqual(records.value.map((r) => r.id), [applied.record_id]);
  });

  it('re-tags the movie: the video is renamed, its poster and fanart carried, the record replaced', async () => {
    const oldFolder = join(media, 'in', 'Movies', 'Heat (1995)');
    const poster = readFileSync(join(oldFolder, 'poster.jpg'));
    const fanart = readFileSync(join(oldFolder, 'fanart.jpg'));
    // The other match, keeping the artwork on disk (the page's local refs).
    const retag = {
      ...other,
      cover_url: `local-applied:${join(oldFolder, 'fanart.jpg')}`,
      poster_url: `local-applied:${join(oldFolder, 'poster.jpg')}`,
    };
    const reply = await app.invoke('manual_edit_rename', {
      srcPaths: applied.renamed,
      candidate: retag,
      undoRecordId: applied.record_id,
      detectedQuery: null,
      scannedKindId: 'movie',
      profileId: null,
    });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const folder = join(media, 'in', 'Movies', 'Heat (1986)');
    const video = join(folder, 'Heat (1986).mkv');
    assert.deepEqual(reply.value.renamed, [video]);
    assert.deepEqual(readFileSync(video), Buffer.alloc(3000, 7));
    assert.equal(existsSync(oldFolder), false);
    assert.deepEqual(readFileSync(join(folder, 'poster.jpg')), poster);
    assert.deepEqual(readFileSync(join(folder, 'fanart.jpg')), fanart);
    assert.deepEqual([...reply.value.images].sort(), [join(folder, 'fanart.jpg'), join(folder, 'poster.jpg')]);
    assert.match(readFileSync(join(folder, 'Heat (1986).nfo'), 'utf8'), /<year>1986<\/year>/);

    const records = (await app.invoke('list_undo_records')).value;
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].id, reply.value.record_id);
    assert.notEqual(records[0].id, applied.record_id);
    assert.deepEqual(records[0].video_renames, [[source, video]]);
    assert.deepEqual(readdirSync(join(app.dataDir, 'manual_edit_preserver')), []);
    applied = reply.value;
  });

  it('undo_apply of the re-tag gives back the tree as it was before the first apply', async () => {
    const undone = await app.invoke('undo_apply', { id: applied.record_id });
    assert.equal(undone.value?.fully_undone, true, JSON.stringify(undone));
    assert.deepEqual(tree(media), original);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);
  });

  it('writes tvshow.nfo above and season.nfo beside two applied episodes', async () => {
    const e1 = put(join(media, 'tv', 'Breaking.Bad.S01E01.mkv'), Buffer.alloc(2000, 1));
    const e2 = put(join(media, 'tv', 'Breaking.Bad.S01E02.mkv'), Buffer.alloc(2000, 2));
    const [first] = await matchesFor(e1);
    const second = { ...first, id: `${first.id}-2`, title: 'Second', episode: 2 };
    const season = join(media, 'tv', 'TV Shows', 'Breaking Bad', 'Season 01');
    const items = [];
    for (const [src, c, n] of [[e1, first, 1], [e2, second, 2]]) {
      const reply = await app.invoke('apply_match', { srcPaths: [src], outDir: null, candidate: c, scannedKindId: null, profileId: 'jellyfin-first' });
      assert.equal(reply.ok, true, JSON.stringify(reply));
      assert.deepEqual(reply.value.renamed, [join(season, `Breaking Bad - S01E0${n}.mkv`)]);
      items.push({ src_paths: reply.value.renamed, candidate: c });
    }
    const show = join(season, '..', 'tvshow.nfo');
    const seasonNfo = join(season, 'season.nfo');
    // Gone since the applies: the refresh writes them anew.
    rmSync(show, { force: true });
    rmSync(seasonNfo, { force: true });

    const plan = await app.invoke('preview_tv_shared_sidecars', { items, profileId: 'jellyfin-first' });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    const showFolder = join(media, 'tv', 'TV Shows', 'Breaking Bad');
    assert.ok(plan.value.targets.includes(join(showFolder, 'tvshow.nfo')), JSON.stringify(plan.value));
    assert.ok(plan.value.targets.includes(seasonNfo), JSON.stringify(plan.value));
    assert.equal(existsSync(seasonNfo), false);

    const reply = await app.invoke('apply_tv_shared_sidecars', { items, profileId: 'jellyfin-first' });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.deepEqual(reply.value.overwritten, plan.value.targets);
    const showText = readFileSync(join(showFolder, 'tvshow.nfo'), 'utf8');
    assert.match(showText, /<tvshow>/);
    assert.match(showText, /<title>Breaking Bad<\/title>/);
    assert.match(readFileSync(seasonNfo, 'utf8'), /<season>/);
    for (const n of [1, 2]) assert.equal(existsSync(join(season, `Breaking Bad - S01E0${n}.mkv`)), true);
    assert.equal(existsSync(join(media, 'tv', 'tvshow.nfo')), false);
  });

  it('re-tags a movie whose poster the user replaced: the poster is kept apart and outlives the undo', async () => {
    const second = put(join(media, 'second', 'Heat.1995.mkv'), Buffer.alloc(2000, 9));
    const first = await app.invoke('apply_match', { srcPaths: [second], outDir: null, candidate, scannedKindId: 'movie', profileId: null });
    assert.equal(first.ok, true, JSON.stringify(first));
    const oldFolder = join(media, 'second', 'Movies', 'Heat (1995)');
    writeFileSync(join(oldFolder, 'poster.jpg'), "the user's own poster");

    const reply = await app.invoke('manual_edit_rename', {
      srcPaths: first.value.renamed,
      candidate: other,
      undoRecordId: first.value.record_id,
      detectedQuery: null,
      scannedKindId: 'movie',
      profileId: null,
    });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const kept = reply.value.kept_user_files;
    assert.equal(kept?.length, 1, JSON.stringify(reply.value));
    assert.equal(readFileSync(kept[0], 'utf8'), "the user's own poster");
    assert.equal(existsSync(oldFolder), false);

    const undone = await app.invoke('undo_apply', { id: reply.value.record_id });
    assert.equal(undone.ok, true, JSON.stringify(undone));
    assert.equal(readFileSync(kept[0], 'utf8'), "the user's own poster");
    assert.deepEqual(readFileSync(second), Buffer.alloc(2000, 9));
  });
});
