import { beforeEach, describe, expect, it, vi } from 'vitest';

// A fake core behind the bridge: every call is recorded and answered by the test.
vi.mock('../bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  dialogOpen: vi.fn(),
  dialogSave: vi.fn(),
  dialogMessage: vi.fn(),
  openUrl: vi.fn(),
}));

import * as bridge from '../bridge';
import * as client from './index';
import type { Candidate } from './types';
import { zhHant } from '../i18n/zhHant';

const core = vi.mocked(bridge);

const candidate = { id: 'c1', provider_id: 'tmdb' } as unknown as Candidate;

beforeEach(() => {
  vi.clearAllMocks();
  core.invoke.mockResolvedValue(null);
});

describe('command wrappers', () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['scan_folder', () => client.scanFolder('/m'), 'scan_folder', { path: '/m' }],
    ['check_sidecar_presence', () => client.checkSidecarPresence(['/a']), 'check_sidecar_presence', { request: { paths: ['/a'] } }],
    ['preview_apply without profile', () => client.previewApply(['/a.mkv'], candidate), 'preview_apply', { srcPaths: ['/a.mkv'], outDir: null, candidate, profileId: null }],
    ['apply_match', () => client.applyMatch(['/a.mkv'], candidate, 'movie'), 'apply_match', { srcPaths: ['/a.mkv'], outDir: null, candidate, scannedKindId: 'movie', profileId: null }],
    ['manual_edit_rename', () => client.manualEditRename(['/a'], candidate, 'r1'), 'manual_edit_rename', { srcPaths: ['/a'], candidate, undoRecordId: 'r1', detectedQuery: null, scannedKindId: null, profileId: null }],
    ['preview_replace_sidecars without policy', () => client.previewReplaceSidecars(['/a'], candidate), 'preview_replace_sidecars', { srcPaths: ['/a'], candidate, profileId: null }],
    ['apply_replace_sidecars with policy', () => client.applyReplaceSidecars(['/a'], candidate, { mode: 'replace_all' }, 'kodi-first'), 'apply_replace_sidecars', { srcPaths: ['/a'], candidate, policy: { mode: 'replace_all' }, profileId: 'kodi-first' }],
    ['last_batch_id without kind', () => client.lastBatchId(), 'last_batch_id', { scannedKindId: null }],
    ['set_tab_ui_state', () => client.setTabUiState('movie', { profileId: 'x' }), 'set_tab_ui_state', { kindId: 'movie', state: { profileId: 'x' } }],
    ['set_network_proxy system', () => client.setNetworkProxy('system'), 'set_network_proxy', { mode: 'system', url: null }],
    ['confirm_plugin_install default', () => client.confirmPluginInstall('tok'), 'confirm_plugin_install', { token: 'tok', allowOverwrite: false }],
    ['set_ui_language', () => client.setUiLanguage('zh-Hant'), 'set_ui_language', { language: 'zh-Hant' }],
    ['plugin_reachability_report', () => client.pluginReachabilityReport('p', 'prov'), 'plugin_reachability_report', { pluginId: 'p', providerId: 'prov' }],
  ])('%s sends exactly its keys', async (_name, call, command, args) => {
    await call();
    expect(core.invoke).toHaveBeenCalledTimes(1);
    expect(core.invoke.mock.calls[0]).toEqual([command, args]);
  });

  it('commands without arguments send none', async () => {
    await client.listMediaKinds();
    expect(core.invoke.mock.calls[0][0]).toBe('list_media_kinds');
    expect(core.invoke.mock.calls[0][1]).toBeUndefined();
  });

  it('passes the reply through and rejects with the failure value unchanged', async () => {
    core.invoke.mockResolvedValueOnce([{ id: 'movie' }]);
    await expect(client.listMediaKinds()).resolves.toEqual([{ id: 'movie' }]);
    const failure = { kind: 'RateLimited', message: 'slow down' };
    core.invoke.mockRejectedValueOnce(failure);
    await expect(client.searchProvider('tmdb', { kind: 'untyped', query: 'x' })).rejects.toBe(failure);
  });

  it('turns a failure of list_installed_plugins into null', async () => {
    core.invoke.mockRejectedValueOnce('app data dir unavailable: gone');
    await expect(client.listInstalledPlugins()).resolves.toBeNull();
    core.invoke.mockResolvedValueOnce([]);
    await expect(client.listInstalledPlugins()).resolves.toEqual([]);
  });

  it('never writes command arguments to the console', async () => {
    const spies = (['log', 'debug', 'info', 'warn', 'error'] as const).map((level) =>
      vi.spyOn(console, level).mockImplementation(() => {}),
    );
    await client.setTmdbApiKey('secret-key');
    await client.setNetworkProxy('custom', 'http://user:pw@127.0.0.1:8080');
    core.invoke.mockRejectedValueOnce('bad key');
    await client.testOmdbApiKey('other-secret').catch(() => {});
    for (const spy of spies) {
      expect(spy).not.toHaveBeenCalled();
      spy.mockRestore();
    }
  });

  it('subscribes to an event through the bridge', async () => {
    const stop = vi.fn();
    core.listen.mockResolvedValueOnce(stop);
    const handler = vi.fn();
    await expect(client.listen('undo-progress', handler)).resolves.toBe(stop);
    expect(core.listen).toHaveBeenCalledWith('undo-progress', handler);
  });
});

describe('dialog helpers', () => {
  it('confirmDialog with a custom OK label is true only for that label', async () => {
    core.dialogMessage.mockResolvedValueOnce('Undo');
    await expect(client.confirmDialog('Undo it?', { title: 'Undo', okLabel: 'Undo' })).resolves.toBe(true);
    expect(core.dialogMessage).toHaveBeenLastCalledWith('Undo it?', {
      title: 'Undo',
      kind: undefined,
      buttons: { okCancel: ['Undo', 'Cancel'] },
    });
    core.dialogMessage.mockResolvedValueOnce('Cancel');
    await expect(client.confirmDialog('Undo it?', { okLabel: 'Undo' })).resolves.toBe(false);
    // Closing the window answers the cancel label.
    core.dialogMessage.mockResolvedValueOnce('Cancel');
    await expect(client.confirmDialog('Undo it?', { okLabel: 'Undo', cancelLabel: 'Keep' })).resolves.toBe(false);
    expect(core.dialogMessage).toHaveBeenLastCalledWith('Undo it?', expect.objectContaining({
      buttons: { okCancel: ['Undo', 'Keep'] },
    }));
  });

  it('confirmDialog without labels asks the plain pair and accepts "Ok"', async () => {
    core.dialogMessage.mockResolvedValueOnce('Ok');
    await expect(client.confirmDialog('Sure?', 'Title')).resolves.toBe(true);
    expect(core.dialogMessage).toHaveBeenLastCalledWith('Sure?', { title: 'Title', kind: undefined, buttons: 'OkCancel' });
    core.dialogMessage.mockResolvedValueOnce('Cancel');
    await expect(client.confirmDialog('Sure?')).resolves.toBe(false);
  });

  it('confirmWarning is a warning with the title and OK label', async () => {
    core.dialogMessage.mockResolvedValueOnce('Refresh');
    await expect(client.confirmWarning('Refresh?', { title: 'Refresh TV', okLabel: 'Refresh' })).resolves.toBe(true);
    expect(core.dialogMessage).toHaveBeenLastCalledWith('Refresh?', {
      title: 'Refresh TV',
      kind: 'warning',
      buttons: { okCancel: ['Refresh', 'Cancel'] },
    });
  });

  it('pickFolder resolves to one path or null', async () => {
    core.dialogOpen.mockResolvedValueOnce('/media/films');
    await expect(client.pickFolder()).resolves.toBe('/media/films');
    expect(core.dialogOpen).toHaveBeenLastCalledWith({ directory: true, multiple: false });
    core.dialogOpen.mockResolvedValueOnce(null);
    await expect(client.pickFolder()).resolves.toBeNull();
    core.dialogOpen.mockResolvedValueOnce(['/a', '/b']);
    await expect(client.pickFolder()).resolves.toBeNull();
  });

  it('pickPluginArchive filters zip files under the given name', async () => {
    core.dialogOpen.mockResolvedValueOnce('/tmp/p.zip');
    await expect(client.pickPluginArchive()).resolves.toBe('/tmp/p.zip');
    expect(core.dialogOpen).toHaveBeenLastCalledWith({
      directory: false,
      multiple: false,
      filters: [{ name: 'Plugin archive', extensions: ['zip'] }],
    });
    core.dialogOpen.mockResolvedValueOnce(null);
    await expect(client.pickPluginArchive('外掛程式壓縮檔')).resolves.toBeNull();
    expect(core.dialogOpen.mock.lastCall?.[0]?.filters).toEqual([{ name: '外掛程式壓縮檔', extensions: ['zip'] }]);
  });

  it('exportDiagnostics writes nothing when the save dialog is cancelled', async () => {
    core.dialogSave.mockResolvedValueOnce(null);
    await expect(client.exportDiagnostics()).resolves.toBeNull();
    expect(core.dialogSave).toHaveBeenLastCalledWith({
      defaultPath: 'quillery-diagnostics.json',
      filters: [{ name: 'Diagnostics', extensions: ['json'] }],
    });
    expect(core.invoke).not.toHaveBeenCalled();
  });

  it('exportDiagnostics exports to the chosen path and passes a failure on', async () => {
    core.dialogSave.mockResolvedValueOnce('/home/u/d.json');
    await expect(client.exportDiagnostics('诊断文件')).resolves.toBe('/home/u/d.json');
    expect(core.invoke).toHaveBeenLastCalledWith('export_diagnostics', { destPath: '/home/u/d.json' });
    core.dialogSave.mockResolvedValueOnce('/ro/d.json');
    core.invoke.mockRejectedValueOnce('write diagnostic report: permission denied');
    await expect(client.exportDiagnostics()).rejects.toBe('write diagnostic report: permission denied');
  });

  it('openUrl hands the address to the opener', async () => {
    core.openUrl.mockResolvedValueOnce(undefined);
    await client.openUrl('mailto:support@example.com');
    expect(core.openUrl).toHaveBeenCalledWith('mailto:support@example.com');
  });
});

describe('provider error texts', () => {
  it('keeps a provider error and makes anything else kind Other', () => {
    const rate = { kind: 'RateLimited', message: 'x' };
    expect(client.normaliseProviderError(rate)).toBe(rate);
    expect(client.normaliseProviderError('unknown provider: foo')).toEqual({ kind: 'Other', message: 'unknown provider: foo' });
    expect(client.normaliseProviderError({ kind: 'Exploded', message: 'boom' })).toEqual({ kind: 'Other', message: 'boom' });
    expect(client.normaliseProviderError({ kind: 'NotFound', message: 7 })).toEqual({
      kind: 'Other',
      message: '{"kind":"NotFound","message":7}',
    });
    expect(client.normaliseProviderError(null)).toEqual({ kind: 'Other', message: 'null' });
  });

  it.each([
    ['Forbidden', 'omdb rejected key. Hint marker: omdb_key_invalid', 'OMDb rejected the API key'],
    ['Forbidden', 'configure the OMDb key. Hint marker: OMDB_KEY_MISSING', 'OMDb API key not configured'],
    ['Forbidden', 'TMDB key missing. Hint marker: configure', 'TMDB API key not configured'],
    ['Forbidden', 'cookie expired', 'Provider refused the request'],
    ['NotFound', 'x', 'No match found'],
    ['MissingEpisodeContext', 'x', 'TV episode lookup needs season and episode'],
  ])('%s "%s" reads as "%s…"', (kind, message, start) => {
    expect(client.providerErrorText({ kind, message } as never).startsWith(start)).toBe(true);
  });

  it('shows an Other failure as its own message, or the fallback when empty', () => {
    expect(client.providerFailureText('unknown provider: foo')).toBe('unknown provider: foo');
    expect(client.providerFailureText({ kind: 'Other', message: '' })).toBe('Lookup failed for an unknown reason.');
  });

  it('words provider failures from the given table section', () => {
    expect(client.providerErrorText({ kind: 'RateLimited', message: '' }, zhHant.providerError)).toBe(
      zhHant.providerError.rateLimited,
    );
  });
});

describe('template error humaniser', () => {
  it.each([
    [
      'movie template: unknown template token {nme}',
      'movie template: unknown template token {nme} — that field isn\'t recognized. Use one of the listed template fields.',
    ],
    [
      'movie template: template rendered an empty path segment',
      'movie template: one folder level in this template became empty. Remove an extra "/" or use a field that is never blank.',
    ],
    [
      'template rendered an empty path',
      'this template produced an empty path. Add at least one field or text so it yields a filename.',
    ],
    [
      'TV episode template: template rendered a dot path segment',
      'TV episode template: a folder level resolved to "." or ".." — remove it so the path can\'t escape the library folder.',
    ],
    [
      'invalid movie path template: unclosed template token',
      'invalid movie path template: a token is missing its closing "}". Make sure every "{" has a matching "}".',
    ],
    [
      'movie template: missing required token {title} for movie',
      'movie template: missing required token {title} for movie — add that field so files for this media kind get a stable, unique name.',
    ],
    [
      'movie template: unsafe literal character `:`',
      'movie template: unsafe literal character `:` — that character isn\'t allowed in a path. Remove it.',
    ],
    ['settings unavailable: app data dir was not resolved at startup', 'settings unavailable: app data dir was not resolved at startup'],
  ])('%s', (message, expected) => {
    expect(client.humaniseTemplateError(message)).toBe(expected);
  });
});

describe('image addresses', () => {
  it('gives no address for an empty reference and keeps data addresses', () => {
    expect(client.imageUrl('')).toBe('');
    expect(client.imageUrl(undefined)).toBe('');
    expect(client.imageUrl('data:image/png;base64,AAAA', 'poster', 'tmdb')).toBe('data:image/png;base64,AAAA');
  });

  it('percent-encodes local paths and adds the refresh counter once rewritten', () => {
    const path = '/Films/Amélie (2001)/poster 1.jpg';
    const ref = `local-applied:${path}`;
    expect(client.imageUrl(ref)).toBe(
      'localimg://localhost/?p=%2FFilms%2FAm%C3%A9lie%20(2001)%2Fposter%201.jpg',
    );
    client.bumpImages([path]);
    client.bumpLocalRefs([ref, 'https://example.com/x.jpg', null, '']);
    expect(client.imageUrl(ref)).toMatch(/&v=2$/);
    expect(client.imageUrl('local-applied:/never/rewritten.jpg')).not.toContain('&v=');
  });

  it('never throws on a file name that is not valid Unicode', () => {
    const broken = `local-applied:/m/bad\uD800name.jpg`;
    expect(() => encodeURIComponent('/m/bad\uD800name.jpg')).toThrow(URIError);
    expect(client.imageUrl(broken)).toBe('localimg://localhost/?p=%2Fm%2Fbad%EF%BF%BDname.jpg');
    expect(client.imageUrl('https://h/\uDC00.jpg')).toBe('providerimg://localhost/?u=https%3A%2F%2Fh%2F%EF%BF%BD.jpg');
  });

  it('form-encodes provider addresses whole, then crop and provider id', () => {
    const url = client.imageUrl('https://img.example/p?w=500&sig=a=b c', 'poster', 'tmdb');
    expect(url).toBe(
      'providerimg://localhost/?u=https%3A%2F%2Fimg.example%2Fp%3Fw%3D500%26sig%3Da%3Db+c&crop=poster&provider_id=tmdb',
    );
    const query = new URLSearchParams(url.split('?').slice(1).join('?'));
    expect(query.get('u')).toBe('https://img.example/p?w=500&sig=a=b c');
    expect(client.imageUrl('https://img.example/p.jpg')).toBe('providerimg://localhost/?u=https%3A%2F%2Fimg.example%2Fp.jpg');
  });

  it('chooses the poster picture of a candidate', () => {
    const base = { provider_id: 'tmdb', cover_url: 'https://i/cover.jpg' };
    expect(client.posterSource({ ...base, poster_url: '' })).toEqual({ ref: 'https://i/cover.jpg', crop: 'poster', providerId: 'tmdb' });
    expect(client.posterUrl({ ...base, poster_url: '' })).toContain('&crop=poster&provider_id=tmdb');
    expect(client.posterSource({ ...base, poster_url: 'https://i/poster.jpg' })).toEqual({ ref: 'https://i/poster.jpg', crop: null, providerId: 'tmdb' });
    expect(client.posterUrl({ ...base, poster_url: 'https://i/poster.jpg' })).not.toContain('crop=');
    expect(client.posterSource({ provider_id: 'nfo', cover_url: 'local-applied:/m/fanart.jpg' })).toEqual({
      ref: 'local-applied:/m/fanart.jpg',
      crop: null,
      providerId: 'nfo',
    });
  });
});
