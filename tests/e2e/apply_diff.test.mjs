// diff_apply through the bridge in the real window: a previewed plan comes
// back as the per-folder listing, a plan missing a key is refused by the
// handler, and nothing on disk changes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';

describe('diff_apply', () => {
  let app;
  let root;
  before(async () => {
    app = await startApp();
    root = mkdtempSync(join(tmpdir(), 'quillery-diff-'));
  });
  after(async () => {
    await app?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  const plan = (source, folder) => ({
    provider_id: 'tmdb',
    provider_name: 'TMDB',
    base_name: 'Film (2004)',
    video_renames: [[source, join(folder, 'Film (2004).mkv')]],
    sidecars: [{ kind: 'movie_nfo', path: join(folder, 'Film (2004).nfo'), write_policy: 'create_new' }],
    dirs_to_create: [join(root, 'Movies'), folder],
    has_cover: false,
    cover_url: '',
    cross_volume: false,
    conflicts: [],
  });

  // Folders in path order: "Movies" sorts before "in" (bytes).
  it('lists what leaves and what arrives, folder by folder', async () => {
    const inbox = join(root, 'in');
    mkdirSync(inbox);
    writeFileSync(join(inbox, 'film.mkv'), 'video');
    writeFileSync(join(inbox, 'notes.txt'), 'keep');
    const folder = join(root, 'Movies', 'Film (2004)');
    const reply = await app.invoke('diff_apply', { plan: plan(join(inbox, 'film.mkv'), folder) });
    assert.deepEqual(reply, {
      ok: true,
      value: [
        { dir: root, entries: [{ name: 'Movies/', status: 'added' }], truncated: false, total_before: 0 },
        { dir: join(root, 'Movies'), entries: [{ name: 'Film (2004)/', status: 'added' }], truncated: false, total_before: 0 },
        {
          dir: folder,
          entries: [
            { name: 'Film (2004).mkv', status: 'added' },
            { name: 'Film (2004).nfo', status: 'added' },
          ],
          truncated: false,
          total_before: 0,
        },
        {
          dir: inbox,
          entries: [
            { name: 'film.mkv', status: 'removed' },
            { name: 'notes.txt', status: 'unchanged' },
          ],
          truncated: false,
          total_before: 2,
        },
      ],
    });
    assert.deepEqual(readdirSync(root).sort(), ['in'], 'the diff creates nothing');
    assert.deepEqual(readdirSync(inbox).sort(), ['film.mkv', 'notes.txt']);
  });

  it('refuses a plan that lacks a key and reports a folder it cannot list', async () => {
    const incomplete = plan('/in/a.mkv', join(root, 'x'));
    delete incomplete.has_cover;
    assert.deepEqual(await app.invoke('diff_apply', { plan: incomplete }), {
      ok: false,
      error: 'invalid args `plan` for command `diff_apply`: missing field `has_cover`',
    });
    writeFileSync(join(root, 'a-file'), 'x');
    const blocked = plan('/in/a.mkv', join(root, 'a-file'));
    blocked.dirs_to_create = [];
    assert.deepEqual(await app.invoke('diff_apply', { plan: blocked }), {
      ok: false,
      error: `read_dir ${join(root, 'a-file')}`,
    });
  });
});
