// In-place Replace through the bridge in the real window: an applied movie
// (its tree and journal record prepared in the data folder as an apply
// leaves them) is previewed and replaced with a fresh TMDB match from the
// fake services, first the plot alone, then everything.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';

const OLD_NFO = [
  '<?xml version="1.0" encoding="utf-8"?>',
  '<movie>',
  '  <title>Heat</title>',
  '  <year>1995</year>',
  '  <plot>An old plot.</plot>',
  '  <director>Michael Mann</director>',
  '  <sorttitle>Heat</sorttitle>',
  '  <uniqueid type="tmdb" default="true">949</uniqueid>',
  '</movie>',
  '',
].join('\n');

describe('Replace in the real window', () => {
  let app;
  let candidate;
  let folder;
  let video;
  let nfo;
  let poster;
  let fanart;
  let stale;
  before(async () => {
    app = await startApp({ fakeServices: true });
    assert.deepEqual(await app.invoke('set_tmdb_api_key', { key: 'e2e-tmdb-key' }), { ok: true, value: true });
    const found = await app.invoke('search_provider', { providerId: 'tmdb', query: { kind: 'movie', title: 'Heat', year: 1995 } });
    assert.equal(found.ok, true, JSON.stringify(found));
    const enriched = await app.invoke('enrich_candidate', { candidate: found.value[0] });
    assert.equal(enriched.ok, true, JSON.stringify(enriched));
    candidate = enriched.value;

    // The applied movie in the default profile's layout, with the journal
    // record of its apply. An earlier layout's poster is journaled too.
    folder = join(app.root, 'library', 'Movies', 'Heat (1995)');
    mkdirSync(folder, { recursive: true });
    video = join(folder, 'Heat (1995).mkv');
    nfo = join(folder, 'Heat (1995).nfo');
    poster = join(folder, 'poster.jpg');
    fanart = join(folder, 'fanart.jpg');
    stale = join(folder, 'Heat (1995)-poster.jpg');
    writeFileSync(video, 'video bytes');
    writeFileSync(nfo, OLD_NFO);
    writeFileSync(poster, 'old poster');
    writeFileSync(fanart, 'old fanart');
    writeFileSync(stale, 'stale poster');
    const journal = join(app.dataDir, 'undo');
    mkdirSync(journal, { recursive: true });
    const id = '1709210096789-00000001-00000001';
    writeFileSync(
      join(journal, `${id}.json`),
      JSON.stringify(
        {
          id,
          applied_at: '2024-02-29T12:34:56Z',
          provider_id: 'tmdb',
          provider_name: 'TMDB',
          candidate_title: 'Heat',
          base_name: 'Heat (1995)',
          video_renames: [[join(app.root, 'in', 'Heat.1995.mkv'), video]],
          sidecars: [nfo, poster, fanart, stale],
          created_dirs: [folder],
          batch_id: null,
          scanned_kind_id: 'movie',
          depends_on_sidecars: [],
          sidecar_ref_schema_version: 1,
        },
        null,
        2,
      ),
    );
  });
  after(async () => {
    await app?.stop();
  });

  const plotOnly = { mode: 'selected_fields', fields: ['plot'], images: { poster: false, fanart: false } };

  it('previews the plot-only Replace: targets as on disk, the stale poster, no conflicts', async () => {
    const plan = await app.invoke('preview_replace_sidecars', { srcPaths: [video], candidate, policy: plotOnly, profileId: null });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    assert.deepEqual(plan.value, {
      gate: { kind: 'allowed' },
      gate_reason: null,
      eligible_targets: [nfo, fanart, poster],
      effective_targets: [nfo],
      targets: [nfo],
      stale_removal_candidates: [{ path: stale, app_managed: true }],
      unowned_target_conflicts: [],
      ownership_unavailable: false,
      provider_id: 'tmdb',
      provider_name: plan.value.provider_name,
    });
    for (const target of plan.value.eligible_targets) assert.equal(existsSync(target), true, target);
    const blocked = await app.invoke('preview_replace_sidecars', { srcPaths: [join(folder, 'gone.mkv')], candidate });
    assert.equal(blocked.value.gate.kind, 'video_missing');
    const bad = await app.invoke('preview_replace_sidecars', { srcPaths: [video], candidate, policy: { mode: 'some' } });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /policy.*unknown variant `some`/);
  });

  it('rewrites only the plot: every other element keeps its bytes and order, artwork untouched', async () => {
    const reply = await app.invoke('apply_replace_sidecars', { srcPaths: [video], candidate, policy: plotOnly, profileId: null });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.deepEqual(reply.value.overwritten, [nfo]);
    assert.deepEqual(reply.value.removed_stale_sidecars, [stale]);
    assert.equal(reply.value.field_outcomes.plot, 'written');
    assert.equal(reply.value.field_outcomes.director, 'preserved');
    const escaped = candidate.plot.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&apos;');
    assert.equal(
      readFileSync(nfo, 'utf8'),
      OLD_NFO.replace('  <plot>An old plot.</plot>\n', '').replace('</movie>', `  <plot>${escaped}</plot>\n</movie>`),
    );
    assert.equal(readFileSync(poster, 'utf8'), 'old poster');
    assert.equal(readFileSync(fanart, 'utf8'), 'old fanart');
    assert.equal(existsSync(stale), false);
    assert.deepEqual(await app.serviceRequests('images'), []);
  });

  it('replaces everything from the fake host, and a rescan reads it back', async () => {
    const plan = await app.invoke('preview_replace_sidecars', { srcPaths: [video], candidate });
    assert.deepEqual(plan.value.effective_targets, [nfo, fanart, poster]);
    const reply = await app.invoke('apply_replace_sidecars', { srcPaths: [video], candidate, policy: { mode: 'replace_all' }, profileId: null });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.deepEqual(reply.value, { overwritten: [nfo, fanart, poster], removed_stale_sidecars: [], field_outcomes: null });

    const image = readFileSync(join(import.meta.dirname, '..', 'fake_services', 'fixtures', 'poster.png'));
    assert.deepEqual(readFileSync(poster), image);
    assert.deepEqual(readFileSync(fanart), image);
    assert.deepEqual((await app.serviceRequests('images')).sort(), ['/t/p/original/heat-backdrop.jpg', '/t/p/original/heat-poster.jpg']);
    const written = readFileSync(nfo, 'utf8');
    assert.doesNotMatch(written, /sorttitle|An old plot/);
    assert.match(written, /<director>Michael Mann<\/director>/);

    const scan = await app.invoke('scan_folder', { path: join(app.root, 'library') });
    assert.equal(scan.ok, true, JSON.stringify(scan));
    const row = scan.value.find((r) => r.id === `typed:${video}`);
    assert.ok(row, JSON.stringify(scan.value.map((r) => r.id)));
    assert.equal(row.status, 'tagged');
    assert.equal(row.applied_metadata.title, 'Heat');
    assert.equal(row.applied_metadata.plot, candidate.plot);
    assert.equal(row.applied_metadata.poster_url, `local-applied:${poster}`);
    assert.equal(row.applied_metadata.cover_url, `local-applied:${fanart}`);
  });
});
