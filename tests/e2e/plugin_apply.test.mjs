// The file-name templates of plugin media kinds through the bridge in the
// real window: stored normalised, read back as stored, removed when blank,
// refused when invalid.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';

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
