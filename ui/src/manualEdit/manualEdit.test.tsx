import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Mock } from 'vitest';

vi.mock('../bridge', () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  dialogOpen: vi.fn(),
  dialogSave: vi.fn(),
  dialogMessage: vi.fn(),
  openUrl: vi.fn(),
}));

import * as bridge from '../bridge';
import { renderMain } from '../App';
import type { AppliedReport, ApplyPlan, Candidate, QueueItem, RetagReport, UndoRecord } from '../client';
import { imageRefreshCount } from '../client';
import { en } from '../i18n';
import { zhHans } from '../i18n/zhHans';
import { zhHant } from '../i18n/zhHant';
import { candidate, item, profile } from '../queue/fixtures';
import { refreshItems } from '../queue/tvSharedRefresh';
import { PageRoot } from '../shell/PageRoot';
import { InPlaceEditLayer } from './InPlaceEditLayer';
import type { InPlaceEdits } from './InPlaceEditLayer';
import { fail, fakeCore as installCore } from '../testing/fakeCore';
import type { Reply } from '../testing/fakeCore';
import {
  baseCandidate,
  buildManualCandidate,
  canSave,
  formFromCandidate,
  itemKind,
  patchedItem,
  retaggedItem,
  withReportArtwork,
} from './manualEditRules';
import type { ManualForm } from './manualEditRules';

const core = vi.mocked(bridge);
const fakeCore = (replies: Record<string, Reply>) => installCore(core.invoke as unknown as Mock, replies);

const TMDB = { id: 'tmdb', display_name: 'TMDB', supported_kinds: ['movie'], supported_external_ids: ['tmdb'] };
const TVMAZE = { id: 'tvmaze', display_name: 'TVmaze', supported_kinds: ['tv_episode'], supported_external_ids: [] };
const KINDS = [
  { id: 'movie', display_name: 'movie', default_provider_id: 'tmdb', default_grouping_strategy: 'folder' },
  { id: 'tv_episode', display_name: 'tv', default_provider_id: 'tvmaze', default_grouping_strategy: 'show-then-season' },
];
const PROVIDER = { id: 'tmdb', name: 'TMDB' };

const blankForm = (extra: Partial<ManualForm> = {}): ManualForm => ({ ...formFromCandidate(candidate({ title: 'x' })), ...extra });

describe('the form and the typed candidate', () => {
  it.each([
    ['abc', null],
    ['', undefined],
    ['  1995 ', 1995],
    ['19.5', null],
  ])('year %j goes out as %j', (year, sent) => {
    const c = buildManualCandidate(candidate({ year: 1979 }), blankForm({ year }), PROVIDER, 'movie', 7);
    expect(c.year).toBe(sent);
    expect('year' in c).toBe(sent !== undefined);
  });

  it('trims the texts, splits the lists, keeps the pictures of the base and TV fields only for an episode', () => {
    const base = candidate({ cover_url: 'local-applied:/d/fanart.jpg', poster_url: 'local-applied:/d/poster.jpg', plot: 'old', show_title: 'Kept' });
    const form = blankForm({
      title: '  Heat ',
      productId: ' tt1 ',
      actors: 'Al Pacino, , Robert De Niro ,',
      tags: ' ',
      plot: '   ',
      show_title: 'Typed show',
      season: 'x',
    });
    const movie = buildManualCandidate(base, form, { id: 'omdb', name: 'OMDb' }, 'movie', 1234);
    expect(movie).toMatchObject({
      id: 'manual-1234',
      provider_id: 'omdb',
      provider_name: 'OMDb',
      external_id: 'tt1',
      title: 'Heat',
      actors: ['Al Pacino', 'Robert De Niro'],
      tags: [],
      confidence: 1,
      media_kind: 'movie',
      cover_url: 'local-applied:/d/fanart.jpg',
      poster_url: 'local-applied:/d/poster.jpg',
      show_title: 'Kept',
    });
    expect('plot' in movie).toBe(false);
    const episode = buildManualCandidate(base, { ...form, season: ' 2 ', episode: 'x', episode_title: ' ' }, PROVIDER, 'tv_episode', 1);
    expect(episode).toMatchObject({ show_title: 'Typed show', season: 2, episode: null });
    expect('episode_title' in episode).toBe(false);
  });

  it('keeps Save disabled for a title of blanks and while saving', () => {
    expect(canSave(blankForm({ title: '   ' }), false)).toBe(false);
    expect(canSave(blankForm({ title: 'A' }), true)).toBe(false);
    expect(canSave(blankForm({ title: 'A' }), false)).toBe(true);
  });

  it.each([
    ['a custom query', { detected_query: { kind: 'custom' as const, kind_id: 'jav', fields: { code: 'ABC-123' } } }, { custom: { kind_id: 'jav' } }, 'ABC-123', 'Clip'],
    ['a TV query', { detected_query: { kind: 'tv' as const, show: 'S', season: 1, episode: 2 } }, 'tv_episode', '', 'Clip'],
    ['no query, no label', { detected_label: undefined }, 'movie', '', 'clip.part1'],
  ])('starts a blank candidate for an item without one (%s)', (_name, extra, kind, externalId, title) => {
    const it = item('x', '/m/clip.part1.mkv', { detected_label: 'Clip', ...extra });
    const base = baseCandidate(it, { id: 'p', name: 'Manual' });
    expect(base).toMatchObject({ id: '', provider_id: 'p', provider_name: 'Manual', external_id: externalId, title, media_kind: kind, cover_url: '', confidence: 1 });
    expect(itemKind(it, base)).toEqual(kind);
  });

  it('prefers the applied candidate, then the pin, then the picked one', () => {
    const [a, b, c] = ['a', 'b', 'c'].map((id) => candidate({ id, media_kind: id === 'a' ? 'tv_episode' : 'movie' }));
    const pin = { id_kind: 'imdb' as const, id: 'tt', candidate: b, resolved_via_provider_id: 'tmdb', pinned_at: '' };
    expect(baseCandidate(item('x', '/m/x.mkv', { applied_metadata: a, pinned_match: pin }), PROVIDER).id).toBe('a');
    expect(baseCandidate(item('x', '/m/x.mkv', { pinned_match: pin, candidates: [c] }), PROVIDER).id).toBe('b');
    expect(baseCandidate(item('x', '/m/x.mkv', { candidates: [b, c], picked_id: 'c' }), PROVIDER).id).toBe('c');
    // Without a detected query the applied candidate's kind counts.
    expect(itemKind(item('x', '/m/x.mkv', { applied_metadata: a }))).toBe('tv_episode');
  });

  it.each([
    ['applied cover and poster', { cover_url: 'local-applied:/d/f.jpg', poster_url: 'local-applied:/d/p.jpg' }, 'local-applied:/d/f.jpg', 'local-applied:/d/p.jpg'],
    ['applied cover only', { cover_url: 'local-applied:/d/f.jpg' }, 'local-applied:/d/f.jpg', undefined],
    ['no applied pictures', { cover_url: '' }, 'https://x/c.jpg', 'https://x/p.jpg'],
  ])('patches in place with %s: the pictures on disk win, the item keeps its paths', (_name, pictures, cover, poster) => {
    const applied = candidate({ id: 'nfo:x', ...pictures });
    const pin = { id_kind: 'imdb' as const, id: 'tt', candidate: applied, resolved_via_provider_id: 'tmdb', pinned_at: '' };
    const before = item('x', '/m/X/X.mkv', { status: 'tagged', applied_metadata: applied, candidates: [applied], pinned_match: pin });
    const typed = candidate({ id: 'manual-1', plot: 'typed', cover_url: 'https://x/c.jpg', poster_url: 'https://x/p.jpg' });
    const after = patchedItem(before, typed);
    expect(after.applied_metadata).toMatchObject({ id: 'manual-1', plot: 'typed', cover_url: cover });
    expect(after.applied_metadata?.poster_url).toBe(poster);
    expect(after.candidates).toEqual([after.applied_metadata]);
    expect(after).toMatchObject({ picked_id: 'manual-1', status: 'tagged', src_paths: ['/m/X/X.mkv'] });
    expect('pinned_match' in after).toBe(false);
  });

  it('re-tags an item from the report: new paths and name, the typed candidate as its only one, no pin', () => {
    const pin = { id_kind: 'imdb' as const, id: 'tt', candidate: candidate(), resolved_via_provider_id: 'tmdb', pinned_at: '' };
    const before = item('x', '/m/x.mkv', { status: 'matched', candidates: [candidate(), candidate({ id: 'c2' })], pinned_match: pin, error: 'old' });
    const typed = candidate({ id: 'manual-2', title: 'New' });
    const after = retaggedItem(before, typed, { base_name: 'New (2000)', nfo_path: '', images: [], renamed: ['/m/New (2000)/New (2000).mkv'] });
    expect(after).toMatchObject({ status: 'tagged', picked_id: 'manual-2', filename: 'New (2000)', src_paths: ['/m/New (2000)/New (2000).mkv'] });
    expect(after.candidates).toEqual([typed]);
    expect(after.applied_metadata).toMatchObject({ title: 'New', provider_id: 'nfo' });
    expect('pinned_match' in after).toBe(false);
    expect('error' in after).toBe(false);
  });

  it('points a re-tagged candidate at the artwork the report wrote, dropping stale local pictures', () => {
    const typed = candidate({ cover_url: 'local-applied:/old/fanart.jpg', poster_url: 'local-applied:/old/poster.jpg' });
    const report = (images: string[]): AppliedReport => ({ base_name: 'b', nfo_path: '', images, renamed: [] });
    expect(withReportArtwork(typed, report(['/n/Heat-poster.jpg']))).toMatchObject({
      cover_url: 'local-applied:/n/Heat-poster.jpg',
      poster_url: 'local-applied:/n/Heat-poster.jpg',
    });
    const fanartOnly = withReportArtwork(typed, report(['/n/fanart.jpg']));
    expect(fanartOnly.cover_url).toBe('local-applied:/n/fanart.jpg');
    expect('poster_url' in fanartOnly).toBe(false);
    const none = withReportArtwork({ ...typed, cover_url: 'https://x/c.jpg' }, report([]));
    expect(none.cover_url).toBe('https://x/c.jpg');
    expect('poster_url' in none).toBe(false);
  });
});

// The page with the fake core.

const row = (id: string, extra: Partial<QueueItem> = {}): QueueItem => ({
  id,
  src_paths: [`/m/${id}.mkv`],
  filename: `${id}.mkv`,
  bytes: '1 GB',
  duration: '1:40',
  added_ago: 'now',
  detected_query: { kind: 'movie', title: id, year: 2000 },
  status: 'untagged',
  picked_id: null,
  candidates: [],
  ...extra,
});

const APPLIED = candidate({
  id: 'nfo:Heat (1995)',
  provider_id: 'nfo',
  provider_name: 'Applied (from .nfo)',
  title: 'Heat',
  year: 1995,
  plot: 'old plot',
  cover_url: 'local-applied:/m/Heat (1995)/fanart.jpg',
  poster_url: 'local-applied:/m/Heat (1995)/poster.jpg',
});
const taggedRow = (extra: Partial<QueueItem> = {}) =>
  row('heat', { status: 'tagged', src_paths: ['/m/Heat (1995)/Heat (1995).mkv'], applied_metadata: APPLIED, candidates: [APPLIED], ...extra });

const record = (id: string, after: string, extra: Partial<UndoRecord> = {}): UndoRecord => ({
  id,
  applied_at: '2026-01-01T00:00:00Z',
  provider_id: 'tmdb',
  provider_name: 'TMDB',
  candidate_title: id,
  base_name: id,
  video_renames: [['/m/old.mkv', after]],
  sidecars: [],
  batch_id: null,
  scanned_kind_id: 'movie',
  ...extra,
});

function baseCore(items: QueueItem[], extra: Record<string, Reply> = {}): Record<string, Reply> {
  return {
    get_skip_apply_confirm: false,
    get_ui_language: 'en',
    list_installed_plugins: [],
    list_providers: [TMDB, TVMAZE],
    list_media_kinds: KINDS,
    list_tab_ui_state: {},
    list_output_profiles: [profile('plex-first', { display_name: 'Plex-first' })],
    get_app_default_profile_id: 'plex-first',
    list_fast_undo_paths: [],
    list_media_folders: { movie: '/m' },
    check_sidecar_presence: { present: {} },
    scan_folder: items,
    search_provider: [],
    list_undo_history: { records: [], health: null, stats: null, recovery_statuses: [] },
    last_batch_id: null,
    ...extra,
  };
}

const calls = (command: string) => core.invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1] as Record<string, unknown>);
const toast = () => screen.queryByTestId('toast')?.textContent ?? null;
const sent = (command: string) => calls(command)[0].candidate as Candidate;

async function start(items: QueueItem[], extra: Record<string, Reply> = {}) {
  fakeCore(baseCore(items, extra));
  render(<PageRoot renderMain={renderMain} />);
  await waitFor(() => expect(screen.getAllByTestId('queue-row')).toHaveLength(items.length));
}

async function openEdit() {
  await waitFor(() => expect(screen.getByTestId('candidates-edit-manually')).toHaveProperty('disabled', false));
  fireEvent.click(screen.getByTestId('candidates-edit-manually'));
  return screen.findByTestId('manual-edit');
}

const type = (field: string, value: string) => fireEvent.change(screen.getByTestId(`manual-edit-${field}`), { target: { value } });

beforeEach(() => {
  vi.clearAllMocks();
  core.listen.mockResolvedValue(() => {});
});
afterEach(() => cleanup());

describe('an item read back from its NFO', () => {
  // As the scan reads it back: its id and external id are the file's base
  // name, the NFO's TMDB and IMDb unique ids come as their own fields.
  const readBack = (extra: Partial<Candidate>) =>
    candidate({
      id: 'nfo:The Matrix Reloaded (2003)',
      provider_id: 'nfo',
      provider_name: 'Applied (from .nfo)',
      external_id: 'The Matrix Reloaded (2003)',
      title: 'The Matrix Reloaded',
      year: 2003,
      ...extra,
    });
  const factId = () => document.querySelector('[data-testid="detail-fact"][data-label="ID"] dd')?.textContent ?? null;

  it.each([
    ['its TMDB id, the default unique id', { tmdb_id: 604, imdb_id: 'tt0234215' }, '604'],
    ['its IMDb id without a TMDB one', { imdb_id: 'tt0234215' }, 'tt0234215'],
    ['the id of a kind of its own', { external_id: 'XYZ-9' }, 'XYZ-9'],
    ['no id when the NFO holds none', {}, null],
  ])('shows and fills in %s, never its file name', async (_name, ids, shown) => {
    const applied = readBack(ids);
    await start([row('matrix', { status: 'tagged', src_paths: ['/m/The Matrix Reloaded (2003).mkv'], applied_metadata: applied })]);
    await waitFor(() => expect(screen.getByTestId('detail-title').textContent).toBe('The Matrix Reloaded'));
    expect(factId()).toBe(shown);
    expect(screen.getByTestId('detail-pane').textContent).not.toContain('The Matrix Reloaded (2003)');
    await openEdit();
    expect((screen.getByTestId('manual-edit-productId') as HTMLInputElement).value).toBe(shown ?? '');
  });
});

describe('saving a hand edit', () => {
  const clipReport: AppliedReport = { base_name: 'Clip (2001)', nfo_path: '', images: ['/m/Clip (2001)/poster.jpg'], renamed: ['/m/Clip (2001)/Clip (2001).mkv'] };
  const clipPlan: ApplyPlan = {
    provider_id: 'tmdb',
    provider_name: 'TMDB',
    base_name: 'Clip (2001)',
    video_renames: [['/m/clip.mkv', '/m/Clip (2001)/Clip (2001).mkv']],
    sidecars: [],
    dirs_to_create: ['/m/Clip (2001)'],
    has_cover: false,
    cover_url: '',
    cross_volume: false,
    conflicts: [],
  };

  it('applies an untagged item like a match, after the same confirmation: year "abc" as null, the item tagged with the typed candidate only', async () => {
    await start([row('clip', { detected_label: 'Clip' })], { preview_apply: clipPlan, diff_apply: [], set_skip_apply_confirm: null, apply_match: clipReport });
    await openEdit();
    expect((screen.getByTestId('manual-edit-title') as HTMLInputElement).value).toBe('Clip');
    // Not tagged: no rename offered.
    expect(screen.queryByTestId('manual-edit-rename')).toBeNull();
    type('title', '   ');
    expect(screen.getByTestId('manual-edit-save')).toHaveProperty('disabled', true);
    type('title', 'Clip');
    type('year', 'abc');
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    // The plan of the typed candidate waits for confirmation; nothing is moved yet.
    await screen.findByTestId('apply-confirm-ok');
    expect(screen.queryByTestId('manual-edit')).toBeNull();
    expect(calls('apply_match')).toHaveLength(0);
    expect(calls('preview_apply')[0]).toMatchObject({ srcPaths: ['/m/clip.mkv'], outDir: null, profileId: 'plex-first' });
    expect(sent('preview_apply')).toMatchObject({ title: 'Clip', year: null, provider_id: 'tmdb', media_kind: 'movie' });
    expect(screen.getByTestId('apply-confirm-rename').textContent).toContain('/m/Clip (2001)/Clip (2001).mkv');
    // "Don't ask again" is stored as for any apply.
    fireEvent.click(screen.getByTestId('apply-confirm-skip'));
    fireEvent.click(screen.getByTestId('apply-confirm-ok'));
    await waitFor(() => expect(toast()).toBe('Tagged: Clip (2001)'));
    expect(calls('set_skip_apply_confirm')).toEqual([{ value: true }]);
    const args = calls('apply_match')[0];
    expect(args).toMatchObject({ srcPaths: ['/m/clip.mkv'], outDir: null, scannedKindId: 'movie', profileId: 'plex-first' });
    expect(sent('apply_match')).toMatchObject({ title: 'Clip', year: null, provider_id: 'tmdb', provider_name: 'TMDB', media_kind: 'movie' });
    const row0 = screen.getByTestId('queue-row');
    expect(row0.getAttribute('data-status')).toBe('tagged');
    expect(row0.textContent).toContain('Clip (2001)');
    expect(calls('apply_manual_metadata')).toHaveLength(0);
    expect(calls('manual_edit_rename')).toHaveLength(0);
    // The undo records are read again after the apply.
    expect(calls('list_undo_history').length).toBeGreaterThan(1);
  });

  it('moves nothing when the confirmation of a typed candidate is cancelled', async () => {
    await start([row('clip', { detected_label: 'Clip' })], { preview_apply: clipPlan, diff_apply: [], apply_match: fail('must not be sent') });
    await openEdit();
    const before = screen.getByTestId('queue-row').getAttribute('data-status');
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    fireEvent.click(await screen.findByTestId('apply-confirm-cancel'));
    await waitFor(() => expect(screen.queryByTestId('apply-confirm-ok')).toBeNull());
    expect(calls('apply_match')).toHaveLength(0);
    expect(screen.getByTestId('queue-row').getAttribute('data-status')).toBe(before);
    expect(screen.getByTestId('queue-row').textContent).toContain('clip.mkv');
  });

  it.each([
    ['applies at once when the user chose not to be asked', {}, 'Tagged: Clip (2001)', false],
    ['still asks for a plan with conflicts', { conflicts: ['Destination already exists: /m/Clip (2001)/Clip (2001).mkv'] }, null, true],
  ])('%s', async (_name, planExtra, tagged, asks) => {
    await start([row('clip', { detected_label: 'Clip' })], {
      get_skip_apply_confirm: true,
      preview_apply: { ...clipPlan, ...planExtra },
      diff_apply: [],
      apply_match: clipReport,
    });
    await openEdit();
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() => expect(screen.queryByTestId('manual-edit')).toBeNull());
    if (asks) {
      expect(await screen.findByTestId('apply-confirm-conflicts')).toBeTruthy();
      expect(calls('apply_match')).toHaveLength(0);
    } else {
      await waitFor(() => expect(toast()).toBe(tagged));
      expect(screen.queryByTestId('apply-confirm-ok')).toBeNull();
      expect(calls('apply_match')).toHaveLength(1);
    }
  });

  it.each([
    ['the plan', { preview_apply: fail('disk gone') }, false],
    ['the apply itself', { get_skip_apply_confirm: true, preview_apply: clipPlan, apply_match: fail('disk gone') }, true],
  ])('shows a failure of %s of a typed candidate as a failed save and stays open', async (_name, extra, applied) => {
    await start([row('clip', { detected_label: 'Clip' })], { diff_apply: [], ...extra });
    await openEdit();
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() => expect(toast()).toBe(en.manualEdit.saveFailed('disk gone')));
    expect(calls('apply_match')).toHaveLength(applied ? 1 : 0);
    expect(screen.getByTestId('manual-edit')).toBeTruthy();
    expect(screen.getByTestId('manual-edit-save')).toHaveProperty('disabled', false);
  });

  it('patches a tagged item in place, keeping the pictures on disk and refreshing them', async () => {
    let finish: (v: unknown) => void = () => {};
    await start([taggedRow()], { apply_manual_metadata: () => new Promise((resolve) => (finish = resolve)) });
    await openEdit();
    expect((screen.getByTestId('manual-edit-plot') as HTMLTextAreaElement).value).toBe('old plot');
    type('plot', 'A new plot');
    const postersBefore = imageRefreshCount('/m/Heat (1995)/poster.jpg');
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() => expect(screen.getByTestId('manual-edit-save').textContent).toBe('Saving…'));
    expect(screen.getByTestId('manual-edit-plot')).toHaveProperty('disabled', true);
    // Escape, a click outside and Cancel are ignored while saving.
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('manual-edit-backdrop'));
    expect(screen.getByTestId('manual-edit')).toBeTruthy();
    expect(calls('apply_manual_metadata')[0]).toMatchObject({ srcPaths: ['/m/Heat (1995)/Heat (1995).mkv'], profileId: 'plex-first', scannedKindId: 'movie' });
    expect(sent('apply_manual_metadata')).toMatchObject({ plot: 'A new plot', cover_url: APPLIED.cover_url });
    await act(async () => finish({ overwritten: ['/m/Heat (1995)/Heat (1995).nfo'], removed_stale_sidecars: [], field_outcomes: null }));
    await waitFor(() => expect(toast()).toBe('Metadata saved'));
    expect(screen.queryByTestId('manual-edit')).toBeNull();
    expect(imageRefreshCount('/m/Heat (1995)/Heat (1995).nfo')).toBe(1);
    expect(imageRefreshCount('/m/Heat (1995)/poster.jpg')).toBe(postersBefore + 1);
    // The detail pane shows the patched candidate; the video stays where it was.
    expect(screen.getByTestId('queue-row').textContent).toContain('heat.mkv');
    fireEvent.click(screen.getByTestId('candidates-edit-manually'));
    expect((screen.getByTestId('manual-edit-plot') as HTMLTextAreaElement).value).toBe('A new plot');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('manual-edit')).toBeNull();
  });

  it('re-tags and renames with the item\'s undo record, and takes the report\'s paths and artwork', async () => {
    const report: AppliedReport = {
      base_name: 'Heat Redux (1995)',
      nfo_path: '',
      images: ['/m/Heat Redux (1995)/poster.jpg', '/m/Heat Redux (1995)/fanart.jpg'],
      renamed: ['/m/Heat Redux (1995)/Heat Redux (1995).mkv'],
      journal_warning: 'undo not saved',
    };
    await start([taggedRow()], {
      list_undo_history: {
        records: [record('other', '/m/else.mkv'), record('r1', '/m/Heat (1995)/Heat (1995).mkv')],
        health: null,
        stats: null,
        recovery_statuses: [],
      },
      manual_edit_rename: report,
    });
    await openEdit();
    type('title', 'Heat Redux');
    fireEvent.click(screen.getByTestId('manual-edit-rename'));
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() => expect(toast()).toBe('Tagged: Heat Redux (1995) — undo not saved'));
    const args = calls('manual_edit_rename')[0];
    expect(args).toMatchObject({
      srcPaths: ['/m/Heat (1995)/Heat (1995).mkv'],
      undoRecordId: 'r1',
      detectedQuery: { kind: 'movie', title: 'heat', year: 2000 },
      scannedKindId: 'movie',
      profileId: 'plex-first',
    });
    expect(sent('manual_edit_rename').title).toBe('Heat Redux');
    expect(calls('apply_manual_metadata')).toHaveLength(0);
    expect(screen.getByTestId('queue-row').textContent).toContain('Heat Redux (1995)');
    expect(screen.queryByTestId('manual-edit')).toBeNull();
  });

  it('names the files of the user that the re-tag kept, in its toast and in the item\'s detail', async () => {
    const kept = ['/m/Heat Redux (1995)/Heat Redux (1995).user.nfo', '/m/Heat Redux (1995)/poster.jpg'];
    const report: RetagReport = {
      base_name: 'Heat Redux (1995)',
      nfo_path: '',
      images: [],
      renamed: ['/m/Heat Redux (1995)/Heat Redux (1995).mkv'],
      kept_user_files: kept,
    };
    await start([taggedRow()], {
      list_undo_history: { records: [record('r1', '/m/Heat (1995)/Heat (1995).mkv')], health: null, stats: null, recovery_statuses: [] },
      manual_edit_rename: report,
    });
    await openEdit();
    type('title', 'Heat Redux');
    fireEvent.click(screen.getByTestId('manual-edit-rename'));
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() =>
      expect(toast()).toBe('Tagged: Heat Redux (1995)\nKept your own files beside it: Heat Redux (1995).user.nfo, poster.jpg'),
    );
    const detail = await screen.findByTestId('detail-kept-files');
    expect(detail.textContent).toContain(en.detail.keptUserFiles);
    expect(within(detail).getAllByTestId('detail-kept-file').map((e) => e.textContent)).toEqual(kept);
    // The other languages word it too.
    expect(zhHans.manualEdit.keptUserFiles(['a.nfo'])).toBe('已在旁边保留你自己的文件：a.nfo');
    expect(zhHant.manualEdit.keptUserFiles(['a.nfo', 'b.jpg'])).toBe('已在旁邊保留你自己的檔案：a.nfo、b.jpg');
  });

  it.each([
    ['no undo record', [record('other', '/m/else.mkv')], en.manualEdit.noUndoRecord],
    [
      'a newer apply inside its folder',
      [
        record('r1', '/m/Heat (1995)/Heat (1995).mkv', { sidecars: ['/m/Heat (1995)/extras'] }),
        record('r2', '/m/Heat (1995)/extras/bonus.mkv', { candidate_title: 'Bonus', applied_at: '2026-02-01T00:00:00Z' }),
      ],
      null,
    ],
  ])('with rename ticked and %s, sends nothing and keeps the dialog open', async (_name, records, message) => {
    await start([taggedRow()], {
      list_undo_history: { records, health: null, stats: null, recovery_statuses: [] },
      manual_edit_rename: fail('must not be sent'),
    });
    await openEdit();
    fireEvent.click(screen.getByTestId('manual-edit-rename'));
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() => expect(toast()).not.toBeNull());
    if (message) expect(toast()).toBe(message);
    else expect(toast()).toMatch(/^Cannot undo: /);
    expect(calls('manual_edit_rename')).toHaveLength(0);
    expect(screen.getByTestId('manual-edit')).toBeTruthy();
    expect(screen.getByTestId('manual-edit-save')).toHaveProperty('disabled', false);
  });

  it('shows a failed save with its provider text and stays open', async () => {
    await start([taggedRow()], { apply_manual_metadata: fail({ kind: 'RateLimited', message: 'slow down' }) });
    await openEdit();
    fireEvent.click(screen.getByTestId('manual-edit-save'));
    await waitFor(() => expect(toast()).toBe(en.manualEdit.saveFailed(en.providerError.rateLimited)));
    expect(screen.getByTestId('manual-edit')).toBeTruthy();
    fireEvent.click(screen.getByTestId('manual-edit-cancel'));
    expect(screen.queryByTestId('manual-edit')).toBeNull();
  });
});

describe('the TV shared refresh', () => {
  const episode = (n: number, extra: Partial<QueueItem> = {}) =>
    row(`e${n}`, {
      src_paths: [`/t/Show/Season 01/Show - S01E0${n}.mkv`],
      detected_query: { kind: 'tv', show: 'Show', season: 1, episode: n },
      status: 'tagged',
      applied_metadata: candidate({ id: `nfo:e${n}`, title: `Ep ${n}`, media_kind: 'tv_episode', show_title: 'Show', season: 1, episode: n }),
      ...extra,
    });

  it('keeps only the tagged TV episodes with a path, in their current versions', () => {
    const lib = [item('a', '/t/a.mkv', { status: 'tagged', applied_metadata: candidate({ media_kind: 'tv_episode', title: 'now' }) })];
    const given = [
      item('a', '/t/a.mkv', { status: 'matched' }),
      item('b', '/t/b.mkv', { status: 'tagged', applied_metadata: candidate({ media_kind: 'movie' }) }),
      item('c', null, { status: 'tagged', applied_metadata: candidate({ media_kind: 'tv_episode' }) }),
      item('d', '/t/d.mkv', { status: 'untagged' }),
    ];
    expect(refreshItems(given, lib).map((i) => [i.src_paths, i.candidate.title])).toEqual([[['/t/a.mkv'], 'now']]);
  });

  it('says so when none of the group\'s items is a tagged TV episode any more, and sends nothing', async () => {
    fakeCore(baseCore([]));
    let edits: InPlaceEdits | null = null;
    render(
      <PageRoot
        renderMain={(p) => (
          <InPlaceEditLayer page={p}>
            {(e) => {
              edits = e;
              return null;
            }}
          </InPlaceEditLayer>
        )}
      />,
    );
    await waitFor(() => expect(edits).not.toBeNull());
    await act(() => edits!.tvRefresh.refreshTvSharedSidecars([item('tv_episode:1', '/t/a.mkv', { status: 'matched' })], 'show:a'));
    expect(toast()).toBe('No tagged TV items to refresh.');
    expect(calls('preview_tv_shared_sidecars')).toHaveLength(0);
  });

  async function startTv(extra: Record<string, Reply>) {
    await start([], {
      list_media_folders: { tv_episode: '/t' },
      scan_folder: ({ path }: Record<string, unknown>) => (path === '/t' ? [episode(1), episode(2), episode(3, { status: 'untagged', applied_metadata: undefined })] : []),
      preview_tv_shared_sidecars: { targets: ['/t/Show/tvshow.nfo', '/t/Show/Season 01/season.nfo'], profile_name: 'Plex-first' },
      ...extra,
    }).catch(() => {});
    fireEvent.click(screen.getByTestId('media-kind-tab-tv_episode'));
    await waitFor(() => expect(screen.getAllByTestId('queue-row')).toHaveLength(3));
    const button = screen.getAllByTestId('queue-group-refresh')[0];
    await waitFor(() => expect(button).toHaveProperty('disabled', false));
    return button;
  }

  it('sends nothing when the confirmation is declined', async () => {
    core.dialogMessage.mockResolvedValue('Cancel');
    const button = await startTv({ apply_tv_shared_sidecars: fail('must not be sent') });
    fireEvent.click(button);
    await waitFor(() => expect(core.dialogMessage).toHaveBeenCalledTimes(1));
    expect(core.dialogMessage.mock.calls[0]).toEqual([
      'Refresh 2 show/season sidecar file(s) using Plex-first?',
      { title: 'Refresh TV shared sidecars', kind: 'warning', buttons: { okCancel: ['Refresh', 'Cancel'] } },
    ]);
    const items = calls('preview_tv_shared_sidecars')[0].items as { src_paths: string[] }[];
    expect(items.map((i) => i.src_paths[0])).toEqual(['/t/Show/Season 01/Show - S01E01.mkv', '/t/Show/Season 01/Show - S01E02.mkv']);
    expect(calls('preview_tv_shared_sidecars')[0].profileId).toBe('plex-first');
    await waitFor(() => expect(button).toHaveProperty('disabled', false));
    expect(calls('apply_tv_shared_sidecars')).toHaveLength(0);
    expect(toast()).toBeNull();
  });

  it('refreshes after the confirmation, refreshes the pictures and checks the sidecars again', async () => {
    core.dialogMessage.mockResolvedValue('Refresh');
    let finish: (v: unknown) => void = () => {};
    const button = await startTv({ apply_tv_shared_sidecars: () => new Promise((resolve) => (finish = resolve)) });
    await waitFor(() => expect(calls('check_sidecar_presence').length).toBeGreaterThan(0));
    const checks = calls('check_sidecar_presence').length;
    fireEvent.click(button);
    await waitFor(() => expect(calls('apply_tv_shared_sidecars')).toHaveLength(1));
    // Every write is locked out meanwhile.
    expect(screen.getAllByTestId('queue-group-refresh')[0]).toHaveProperty('disabled', true);
    expect(screen.getAllByTestId('queue-group-apply')[0]).toHaveProperty('disabled', true);
    await act(async () => finish({ overwritten: ['/t/Show/tvshow.nfo', '/t/Show/poster.jpg', '/t/Show/Season 01/season.nfo'] }));
    await waitFor(() => expect(toast()).toBe('Refreshed 3 show/season sidecar(s).'));
    expect(imageRefreshCount('/t/Show/poster.jpg')).toBe(1);
    await waitFor(() => expect(calls('check_sidecar_presence').length).toBe(checks + 1));
    expect(screen.getAllByTestId('queue-group-refresh')[0]).toHaveProperty('disabled', false);
  });

  it.each([
    ['no targets', { preview_tv_shared_sidecars: { targets: [], profile_name: 'Plex-first' } }, en.app.noSharedSidecarsRefresh],
    ['a failed preview', { preview_tv_shared_sidecars: fail('disk gone') }, 'TV shared refresh failed: disk gone'],
  ])('stops before asking on %s', async (_name, extra, message) => {
    const button = await startTv(extra);
    fireEvent.click(button);
    await waitFor(() => expect(toast()).toBe(message));
    expect(core.dialogMessage).not.toHaveBeenCalled();
    expect(calls('apply_tv_shared_sidecars')).toHaveLength(0);
  });
});
