// Plugin media kinds in the real window. The file-name templates through
// the bridge: stored normalised, read back as stored, removed when blank,
// refused when invalid. Then the sample plugin's kind end to end: a folder of
// its files scans into its kind, the preview shows its layout with a stored
// template, the apply moves the video and writes the plugin's NFO and a
// poster downloaded through the host (shown through localimg), and undo
// gives the tree back.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp } from './lib/harness.mjs';
import { mediaFolder, tree } from './lib/media.mjs';
import { loadImage, localimg, preparedDataHome } from './lib/page.mjs';
import { SAMPLE_PLUGIN as samplePlugin, installSample, loopbackFetch } from './lib/sample_plugin.mjs';

describe('plugin kind file-name templates', () => {
  let app;
  before(async () => {
    app = await startApp({ fakeServices: true });
  });
  after(async () => {
    await app?.stop();
  });
  const stored = () =>
    JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8')).plugin_kind_filename_templates;

  it('stores trimmed templates and reads them back', async () => {
    const set = await app.invoke('set_plugin_kind_filename_template', {
      kindId: ' comic ',
      settings: { folder_template: ' {maker} ', basename_template: '{title} [{id}] ' },
    });
    assert.deepEqual(set, {
      ok: true,
      value: { folder_template: '{maker}', basename_template: '{title} [{id}]' },
    });
    assert.deepEqual(await app.invoke('get_plugin_kind_filename_template', { kindId: 'comic' }), set);
    assert.deepEqual(stored(), { comic: { folder_template: '{maker}', basename_template: '{title} [{id}]' } });
  });

  it('refuses invalid templates and keeps the stored ones', async () => {
    assert.deepEqual(
      await app.invoke('set_plugin_kind_filename_template', {
        kindId: 'comic',
        settings: { basename_template: '{title}' },
      }),
      { ok: false, error: 'Plugin filename template must include {id} in the folder or filename' },
    );
    assert.deepEqual(
      await app.invoke('set_plugin_kind_filename_template', {
        kindId: '  ',
        settings: { basename_template: '{id}' },
      }),
      { ok: false, error: 'kind_id must not be empty' },
    );
    assert.equal(stored().comic.basename_template, '{title} [{id}]');
  });

  it('removes the entry when both templates are blank', async () => {
    assert.deepEqual(
      await app.invoke('set_plugin_kind_filename_template', {
        kindId: 'comic',
        settings: { folder_template: '   ' },
      }),
      { ok: true, value: { folder_template: '', basename_template: '' } },
    );
    assert.deepEqual(await app.invoke('get_plugin_kind_filename_template', { kindId: 'comic' }), {
      ok: true,
      value: { folder_template: '', basename_template: '' },
    });
    assert.deepEqual(stored(), {});
  });
});

const posterPng = join(dirname(fileURLToPath(import.meta.url)), '..', 'fake_services', 'fixtures', 'poster.png');

// The sample plugin with the kind "comic", its file-name pattern and
// grouping, allowed to download from the loopback poster server.
const installComics = (dataDir, port) =>
  installSample(dataDir, {
    kind: { id: 'comic', display_name: 'Comics' },
    manifest: {
      detection_patterns: [{ kind_id: 'comic', regex: '^CMX-(\\d+)$', canonical_id_capture: 'CMX-${1}' }],
      grouping: { default_view: 'flat' },
      host_capabilities: loopbackFetch(port),
    },
  });

describe('applying through a plugin', () => {
  let app;
  let prepared;
  let dir;
  let server;
  let root;
  let original;
  const served = [];
  const nfo = '<movie><title>Ash Comic</title></movie>';

  before(async () => {
    assert.ok(existsSync(samplePlugin), `sample plugin not built at ${samplePlugin}`);
    server = createServer((req, res) => {
      served.push(req.url);
      if (req.url !== '/covers/42.png') {
        res.statusCode = 404;
        return res.end();
      }
      res.setHeader('content-type', 'image/png');
      res.end(readFileSync(posterPng));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const poster = `http://localhost:${server.address().port}/covers/42.png`;
    prepared = preparedDataHome({ network_proxy: { mode: 'none' } });
    dir = installComics(prepared.dataDir, server.address().port);
    const candidate = {
      id: 'c42', provider_id: 'sample_p', provider_name: 'Sample provider', external_id: 'CMX-0042',
      title: 'Ash Comic', premiered: '', runtime: '', director: '', studio: '', maker: 'Ink', label: '',
      actors: [], tags: [], cover_url: poster, sample_urls: [], confidence: 0.9, poster_hue: 0,
      media_kind: { custom: { kind_id: 'comic' } },
    };
    writeFileSync(join(dir, 'search.json'), JSON.stringify([candidate]));
    writeFileSync(join(dir, 'make_layout_intent.json'), JSON.stringify({
      base_name: 'Ash Comic',
      subdir: ['Comics', 'Ash Comic'],
      sidecars: [
        { name: 'Ash Comic.nfo', content: { render_via_rpc: { method: 'make_nfo' } } },
        { name: 'Ash Comic-poster.jpg', content: { download_from_url: { url: poster } } },
      ],
    }));
    writeFileSync(join(dir, 'make_nfo.json'), JSON.stringify({ bytes: [...Buffer.from(nfo)] }));

    root = mediaFolder('plugin-apply', { 'in/CMX-0042.mkv': Buffer.alloc(3000, 7), 'in/notes.txt': 'kept' });
    original = tree(root);
    app = await startApp({ fakeServices: true, env: prepared.env });
  });

  after(async () => {
    await app?.stop();
    server?.close();
    prepared?.remove();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  const src = () => join(root, 'in', 'CMX-0042.mkv');
  let candidate;
  let recordId;

  it('lists the plugin kind and scans its files into it', async () => {
    const kinds = await app.invoke('list_media_kinds');
    assert.equal(kinds.ok, true, JSON.stringify(kinds));
    assert.deepEqual(kinds.value.find((k) => k.id === 'comic'), {
      id: 'comic', display_name: 'Comics', default_provider_id: 'sample_p', default_grouping_strategy: 'flat',
    }, app.appLog());

    const scanned = await app.invoke('scan_folder', { path: root });
    assert.equal(scanned.ok, true, JSON.stringify(scanned));
    const row = scanned.value.find((r) => r.id === `typed:${src()}`);
    assert.ok(row, JSON.stringify(scanned.value));
    assert.deepEqual(row.detected_query, { kind: 'custom', kind_id: 'comic', fields: { id: 'CMX-0042' } });
    assert.equal(row.detected_label, 'CMX-0042');

    const found = await app.invoke('search_provider', { providerId: 'sample_p', query: row.detected_query });
    assert.equal(found.ok, true, JSON.stringify(found));
    candidate = found.value[0];
    assert.equal(candidate.title, 'Ash Comic');
  });

  it('previews the layout with the stored template and changes nothing', async () => {
    const stored = await app.invoke('set_plugin_kind_filename_template', {
      kindId: 'comic', settings: { folder_template: '{maker}', basename_template: '{title} [{id}]' },
    });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    const plan = await app.invoke('preview_apply', { srcPaths: [src()], outDir: null, candidate, profileId: null });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    const folder = join(root, 'in', 'Ink');
    assert.equal(plan.value.base_name, 'Ash Comic [CMX-0042]');
    assert.deepEqual(plan.value.video_renames, [[src(), join(folder, 'Ash Comic [CMX-0042].mkv')]]);
    assert.deepEqual(plan.value.sidecars.map((s) => s.path).sort(), [
      join(folder, 'Ash Comic [CMX-0042]-poster.jpg'), join(folder, 'Ash Comic [CMX-0042].nfo'),
    ]);
    assert.deepEqual(plan.value.conflicts, []);
    assert.deepEqual(tree(root), original);
    assert.deepEqual(served, []);
  });

  it('applies through the plugin: the video moves, its NFO and the downloaded poster are written', async () => {
    const applied = await app.invoke('apply_match', {
      srcPaths: [src()], outDir: null, candidate, scannedKindId: 'comic', profileId: null,
    });
    assert.equal(applied.ok, true, JSON.stringify(applied));
    const folder = join(root, 'in', 'Ink');
    const video = join(folder, 'Ash Comic [CMX-0042].mkv');
    assert.deepEqual(applied.value.renamed, [video]);
    assert.equal(existsSync(src()), false);
    assert.deepEqual(readFileSync(video), Buffer.alloc(3000, 7));
    assert.equal(readFileSync(join(folder, 'Ash Comic [CMX-0042].nfo'), 'utf8'), nfo);
    const poster = join(folder, 'Ash Comic [CMX-0042]-poster.jpg');
    assert.deepEqual(readFileSync(poster), readFileSync(posterPng));
    assert.deepEqual(served, ['/covers/42.png']);
    assert.ok(applied.value.images.includes(poster), JSON.stringify(applied.value));
    const shown = await loadImage(app.session, localimg(poster));
    assert.notEqual(shown, 'error');
    assert.ok(shown.width > 0 && shown.height > 0, JSON.stringify(shown));
    assert.ok(applied.value.record_id, JSON.stringify(applied.value));
    recordId = applied.value.record_id;
  });

  it('undo_apply brings the tree back as it was', async () => {
    const undone = await app.invoke('undo_apply', { id: recordId });
    assert.equal(undone.ok, true, JSON.stringify(undone));
    assert.deepEqual(tree(root), original);
    assert.deepEqual((await app.invoke('list_undo_records')).value, []);
  });
});
