// The library scan end to end: scan_folder on a generated tree through the
// page bridge, check_sidecar_presence, and the artwork of a tagged row
// loaded by the page as an image through the localimg scheme.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { loadImage, localimg } from './lib/page.mjs';

// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);

function makeTree() {
  const root = mkdtempSync(join(tmpdir(), 'quillery-scan-'));
  const put = (rel, contents = 'x') => {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, contents);
    return path;
  };
  put('Show/Season 01/Show.Name.S01E02.1080p.mkv', Buffer.alloc(1536));
  put('Film (1999)/Film (1999).mkv');
  put('Film (1999)/Film (1999).nfo', '<movie><title>Film</title><year>1999</year></movie>');
  put('Film (1999)/poster.png', PNG);
  put('@eaDir/Hidden (2001).mkv');
  put('notes.txt');
  put('clip.mp4');
  put('unregistered.png', PNG);
  symlinkSync(root, join(root, 'Show', 'loop'));
  return { root, put };
}

describe('library scan', () => {
  let app;
  let tree;
  before(async () => {
    tree = makeTree();
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
    if (tree) rmSync(tree.root, { recursive: true, force: true });
  });

  it('scan_folder returns the detected, tagged and unrecognised rows', async () => {
    const reply = await app.invoke('scan_folder', { path: tree.root });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const rows = Object.fromEntries(reply.value.map((row) => [row.id, row]));
    assert.deepEqual(Object.keys(rows).sort(), [
      `typed:${tree.root}/Film (1999)/Film (1999).mkv`,
      `typed:${tree.root}/Show/Season 01/Show.Name.S01E02.1080p.mkv`,
      `unk:${tree.root}/clip.mp4`,
    ]);
    const episode = rows[`typed:${tree.root}/Show/Season 01/Show.Name.S01E02.1080p.mkv`];
    assert.deepEqual(episode.detected_query, { kind: 'tv', show: 'Show Name', season: 1, episode: 2 });
    assert.equal(episode.detected_label, 'Show Name S01E02');
    assert.equal(episode.status, 'untagged');
    assert.equal(episode.bytes, '1.5 KB');
    assert.equal(episode.duration, '\u2014');
    assert.equal(episode.added_ago, 'just now');
    assert.equal(episode.picked_id, null);

    const film = rows[`typed:${tree.root}/Film (1999)/Film (1999).mkv`];
    assert.equal(film.status, 'tagged');
    assert.equal(film.applied_metadata.title, 'Film');
    assert.equal(film.applied_metadata.provider_name, 'Applied (from .nfo)');
    assert.equal(film.applied_metadata.poster_url, `local-applied:${tree.root}/Film (1999)/poster.png`);

    const clip = rows[`unk:${tree.root}/clip.mp4`];
    assert.equal(clip.status, 'error');
    assert.equal(clip.error, 'Could not extract an identifier from the filename');

    const missing = await app.invoke('scan_folder', { path: join(tree.root, 'missing') });
    assert.deepEqual(missing, { ok: true, value: [] });
  });

  it('the artwork of a tagged row loads as an image; other files are refused', async () => {
    // The scan above registered the poster beside the tagged film.
    const poster = await loadImage(app.session, localimg(`${tree.root}/Film (1999)/poster.png`));
    assert.deepEqual(poster, { width: 1, height: 1 });
    assert.equal(await loadImage(app.session, localimg(`${tree.root}/unregistered.png`)), 'error');

    // The page's security policy allows no connections beyond the app
    // itself, so even a served image cannot be fetched by script; its status
    // and headers are checked against the handler directly in the unit tests.
    const answers = await app.session.executeAsync(
      `const [urls, done] = arguments;
       Promise.all(urls.map((u) => fetch(u).then(() => 'fetched', () => 'blocked')))
         .then(done, (e) => done(String(e)));`,
      [[localimg(`${tree.root}/Film (1999)/poster.png`), localimg(`${tree.root}/unregistered.png`)]],
    );
    assert.deepEqual(answers, ['blocked', 'blocked']);
  });

  it('check_sidecar_presence answers one boolean per path', async () => {
    const nfo = `${tree.root}/Film (1999)/Film (1999).nfo`;
    const reply = await app.invoke('check_sidecar_presence', {
      request: { paths: [nfo, `${tree.root}/Show`, `${tree.root}/none.nfo`, nfo] },
    });
    assert.deepEqual(reply, {
      ok: true,
      value: { present: { [nfo]: true, [`${tree.root}/Show`]: false, [`${tree.root}/none.nfo`]: false } },
    });
  });
});
