import { describe, expect, it } from 'vitest';
import type { Candidate, SelectionPolicy } from '../client';
import { en } from '../i18n';
import { candidate } from '../queue/fixtures';
import {
  appliedHas,
  choiceCount,
  compareQuery,
  defaultFields,
  displayRows,
  freshHit,
  isNoOp,
  mergeAfterReplace,
  policyOf,
  selectableField,
  selectionRows,
  withLocalArtwork,
} from './compareModel';

const PLUGIN = { custom: { kind_id: 'jav' } } as const;
const episode = (extra: Partial<Candidate> = {}) =>
  candidate({ media_kind: 'tv_episode', title: 'Pilot', show_title: 'Breaking Bad', season: 1, episode: 1, ...extra });

describe('the compare query', () => {
  it.each<[string, Partial<Candidate>, string | null, unknown]>([
    ['a plugin item without a scanned kind id', { media_kind: PLUGIN, external_id: 'ABC-123' }, '', null],
    ['a plugin item with its kind id', { media_kind: PLUGIN, external_id: 'ABC-123' }, 'jav', { kind: 'custom', kind_id: 'jav', fields: { id: 'ABC-123' } }],
    ['a plugin item without an external id', { media_kind: PLUGIN, external_id: '' }, 'jav', null],
    ['a movie with year 0 and no premiered', { year: 0, premiered: '' }, 'movie', null],
    ['a movie with year 0 takes the premiered year', { year: 0, premiered: '1995-12-15' }, 'movie', { kind: 'movie', title: 'Alien', year: 1995 }],
    ['a movie whose premiered is no year', { premiered: 'soon' }, 'movie', null],
    ['a movie with its year', { year: 1979, premiered: '' }, 'movie', { kind: 'movie', title: 'Alien', year: 1979 }],
    ['a movie with a blank title', { title: '  ', year: 1979 }, 'movie', null],
    ['an episode', { ...episode() }, 'tv_episode', { kind: 'tv', show: 'Breaking Bad', season: 1, episode: 1 }],
    ['an episode without its season', { ...episode({ season: undefined }) }, 'tv_episode', null],
    ['an episode without its show', { ...episode({ show_title: '' }) }, 'tv_episode', null],
  ])('%s', (_, extra, kindId, expected) => {
    expect(compareQuery(candidate(extra), kindId)).toEqual(expected);
  });

  it('takes the first hit that is not the applied candidate, else the first', () => {
    const applied = candidate({ id: 'x', provider_id: 'tmdb' });
    const same = candidate({ id: 'x', provider_id: 'tmdb', title: 'same' });
    const other = candidate({ id: 'y', provider_id: 'tmdb', title: 'other' });
    expect(freshHit([same, other], applied)).toBe(other);
    expect(freshHit([same, { ...same, title: 'again' }], applied)).toBe(same);
    expect(freshHit([], applied)).toBeNull();
  });
});

describe('compare rows', () => {
  it('shows a movie without TV rows, with years, counts, blanks and a cut plot', () => {
    const applied = candidate({ year: 0, premiered: '1979-05-25', actors: ['a', 'b'], tags: [], plot: '   ', mpaa_rating: 'R' });
    const live = candidate({ year: 1979, premiered: '1979-05-25', actors: ['a', 'b'], tags: ['x', 'y', 'z'], plot: 'p'.repeat(81) });
    const rows = displayRows(applied, live, en.compare);
    expect(rows.map((r) => r.field)).toEqual(['title', 'year', 'premiered', 'runtime', 'director', 'studio', 'mpaa', 'tmdb_id', 'imdb_id', 'actors', 'tags', 'plot']);
    const by = Object.fromEntries(rows.map((r) => [r.field, [r.appliedValue, r.liveValue, r.differs]]));
    expect(by.year).toEqual(['1979', '1979', false]);
    expect(by.mpaa).toEqual(['R', '—', true]);
    expect(by.actors).toEqual(['2 cast', '2 cast', false]);
    expect(by.tags).toEqual(['—', '3 tags', true]);
    expect(by.plot).toEqual(['—', `${'p'.repeat(80)}…`, true]);
    expect(by.runtime).toEqual(['—', '—', false]);
  });

  it('adds the TV rows when either side is an episode', () => {
    const rows = displayRows(candidate(), episode({ episode_title: 'Pilot' }), en.compare);
    expect(rows.map((r) => r.field).slice(9, 13)).toEqual(['show_title', 'season', 'episode', 'episode_title']);
  });

  it('compares lists as trimmed non-empty entries and texts trimmed', () => {
    const rows = selectionRows(
      candidate({ actors: [' A ', '', 'B'], director: 'Mann ', studio: 'X' }),
      candidate({ actors: ['A', 'B'], director: 'Mann', studio: 'Y' }),
    );
    const by = Object.fromEntries(rows.map((r) => [r.field, r]));
    expect(rows.map((r) => r.field)).toEqual(['title', 'year', 'premiered', 'runtime', 'plot', 'mpaa', 'director', 'studio', 'actors', 'tags', 'tmdb_id', 'imdb_id']);
    expect(by.actors).toMatchObject({ appliedValue: 'A, B', differs: false });
    expect(by.director.differs).toBe(false);
    expect(by.studio.differs).toBe(true);
    expect(by.plot).toMatchObject({ appliedMissing: true, liveMissing: true, differs: false });
  });

  it('offers nothing to choose for a plugin kind, and the episode rows for an episode', () => {
    expect(selectionRows(candidate(), candidate({ media_kind: PLUGIN }))).toEqual([]);
    const rows = selectionRows(episode({ episode_title: 'Old' }), episode({ title: 'Show name', episode_title: 'Pilot' }));
    expect(rows.map((r) => r.field)).toEqual(['title', 'show_title', 'season', 'episode', 'premiered', 'runtime', 'plot', 'mpaa', 'director', 'studio', 'actors', 'tags', 'tmdb_id', 'imdb_id']);
    expect(rows[0]).toMatchObject({ appliedValue: 'Old', liveValue: 'Pilot', differs: true });
  });

  it('puts the checkbox of "title" on the "Episode title" row of an episode', () => {
    const applied = episode({ title: 'Old', episode_title: 'Old' });
    const live = episode({ title: 'New', episode_title: 'New' });
    const rows = selectionRows(applied, live);
    expect(selectableField('episode_title', applied, live, rows)).toBe('title');
    expect(selectableField('title', applied, live, rows)).toBeNull();
    // A movie's title row is its own field; a row that does not differ has none.
    const movieRows = selectionRows(candidate({ title: 'A' }), candidate({ title: 'B' }));
    expect(selectableField('title', candidate({ title: 'A' }), candidate({ title: 'B' }), movieRows)).toBe('title');
    expect(selectableField('year', candidate({ title: 'A' }), candidate({ title: 'B' }), movieRows)).toBeNull();
  });

  it('chooses by default what differs and is not missing in the fresh match', () => {
    const rows = selectionRows(candidate({ plot: 'old', director: 'Scott' }), candidate({ plot: 'new', director: '' }));
    expect(defaultFields(rows)).toEqual(['plot']);
  });
});

describe('the choice', () => {
  const applied = candidate({ plot: 'old', director: 'Scott', year: 1979 });
  const full = candidate({ plot: 'new', director: 'Scott', year: 1979, cover_url: 'https://x/f.jpg' });
  const rows = (live: Candidate) => selectionRows(applied, live);

  it.each<[string, Candidate, Parameters<typeof choiceCount>[0], number | null]>([
    ['everything', full, { mode: 'replace_all', fields: [], images: { poster: true, fanart: true } }, null],
    ['two fields and both images', full, { mode: 'selected_fields', fields: ['plot', 'title'], images: { poster: true, fanart: true } }, 4],
    ['unticked images', full, { mode: 'selected_fields', fields: ['plot'], images: { poster: false, fanart: false } }, 1],
    ['missing only, images of a match without pictures', candidate({ plot: 'new', year: 1979 }), { mode: 'fill_missing_only', fields: [], images: { poster: true, fanart: true } }, 0],
    ['missing only, a runtime the applied lacks', candidate({ runtime: '117', year: 1979 }), { mode: 'fill_missing_only', fields: [], images: { poster: false, fanart: false } }, 1],
    ['missing only, an episode: its show, season and episode, never images', episode({ cover_url: 'https://x/f.jpg' }), { mode: 'fill_missing_only', fields: [], images: { poster: true, fanart: true } }, 3],
  ])('counts %s', (_, live, choice, expected) => {
    expect(choiceCount(choice, rows(live), live)).toBe(expected);
  });

  it('makes Missing only a no-op when the applied has every field the fresh one has', () => {
    const live = candidate({ plot: 'new', director: 'Mann', year: 1979 });
    const choice = { mode: 'fill_missing_only' as const, fields: [], images: { poster: true, fanart: true } };
    expect(isNoOp(choice, rows(live), live)).toBe(true);
    expect(isNoOp({ ...choice, mode: 'replace_all' }, rows(live), live)).toBe(false);
  });

  it('sends the image checkboxes for an episode and only everything for a plugin kind', () => {
    const images = { poster: true, fanart: true };
    expect(policyOf({ mode: 'selected_fields', fields: ['title', 'plot'], images }, episode())).toEqual({
      mode: 'selected_fields',
      fields: ['title', 'plot'],
      images: { poster: true, fanart: true },
    });
    expect(policyOf({ mode: 'fill_missing_only', fields: [], images: { poster: false, fanart: true } }, candidate())).toEqual({
      mode: 'fill_missing_only',
      images: { poster: false, fanart: true },
    });
    expect(policyOf({ mode: 'selected_fields', fields: ['plot'], images }, candidate({ media_kind: PLUGIN }))).toEqual({ mode: 'replace_all' });
  });
});

describe('the applied metadata after a Replace', () => {
  const applied = candidate({
    id: 'nfo:Alien (1979)',
    provider_id: 'nfo',
    provider_name: 'Applied (from .nfo)',
    title: 'Alien',
    plot: 'old plot',
    director: '',
    year: 1979,
    cover_url: 'local-applied:/m/fanart.jpg',
    poster_url: 'local-applied:/m/poster.jpg',
  });
  const live = candidate({
    id: 'tmdb:348',
    provider_id: 'tmdb',
    provider_name: 'TMDB',
    title: 'Alien (Director’s Cut)',
    plot: 'new plot',
    director: 'Ridley Scott',
    year: 2003,
    runtime: '117',
    maker: 'Fox',
    cover_url: 'https://img/f.jpg',
    poster_url: 'https://img/p.jpg',
  });
  const identity = { id: 'nfo:Alien (1979)', provider_id: 'nfo', provider_name: 'Applied (from .nfo)', cover_url: 'local-applied:/m/fanart.jpg' };

  it.each<[string, SelectionPolicy, string[], Partial<Candidate>]>([
    ['everything', { mode: 'replace_all' }, ['/m/Alien.nfo'], { title: live.title, plot: 'new plot', director: 'Ridley Scott', year: 2003, poster_url: 'local-applied:/m/poster.jpg' }],
    [
      'the plot alone',
      { mode: 'selected_fields', fields: ['plot'], images: { poster: false, fanart: false } },
      ['/m/Alien.nfo'],
      { title: 'Alien', plot: 'new plot', director: '', year: 1979, runtime: '', poster_url: 'local-applied:/m/poster.jpg' },
    ],
    [
      'what is missing, the poster file rewritten',
      { mode: 'fill_missing_only', images: { poster: true, fanart: true } },
      ['/m/Alien.nfo', '/m/Poster.JPG'],
      { title: 'Alien', plot: 'old plot', director: 'Ridley Scott', year: 1979, runtime: '117', poster_url: 'https://img/p.jpg' },
    ],
    [
      'a suffixed poster file',
      { mode: 'selected_fields', fields: [], images: { poster: true, fanart: false } },
      ['/m/Alien (1979)-poster.jpg'],
      { title: 'Alien', plot: 'old plot', poster_url: 'https://img/p.jpg' },
    ],
  ])('takes %s', (_, policy, overwritten, expected) => {
    const merged = mergeAfterReplace(applied, live, policy, overwritten);
    expect(merged).toMatchObject({ ...expected, ...identity, maker: 'Fox' });
  });

  it('keeps an episode title with the title, and drops a kept member the applied lacks', () => {
    const a = episode({ title: 'Pilot', episode_title: 'Pilot', tmdb_id: undefined });
    const l = episode({ title: 'Pilot (new)', episode_title: 'Pilot (new)', tmdb_id: 62085, plot: 'p' });
    const merged = mergeAfterReplace(a, l, { mode: 'selected_fields', fields: ['plot'], images: { poster: true, fanart: true } }, []);
    expect(merged).toMatchObject({ title: 'Pilot', episode_title: 'Pilot', plot: 'p' });
    expect('tmdb_id' in merged).toBe(false);
    expect(appliedHas(a, 'title')).toBe(true);
    expect(appliedHas(candidate({ title: ' ', episode_title: '' }), 'title')).toBe(false);
  });
});

describe('local artwork references', () => {
  it.each<[string, string[], Pick<Candidate, 'cover_url' | 'poster_url'>]>([
    ['both files', ['/m/A-poster.jpg', '/m/A-fanart.webp'], { cover_url: 'local-applied:/m/A-fanart.webp', poster_url: 'local-applied:/m/A-poster.jpg' }],
    ['a plain poster in any case', ['/m/Poster.PNG'], { cover_url: 'local-applied:/m/Poster.PNG', poster_url: 'local-applied:/m/Poster.PNG' }],
    ['a fanart alone', ['/m/fanart.jpg'], { cover_url: 'local-applied:/m/fanart.jpg', poster_url: undefined }],
    ['no artwork: the old local references dropped', ['/m/A.nfo'], { cover_url: '', poster_url: undefined }],
  ])('points at %s', (_, images, expected) => {
    const c = withLocalArtwork(candidate({ cover_url: 'local-applied:/old/f.jpg', poster_url: 'local-applied:/old/p.jpg' }), images);
    expect({ cover_url: c.cover_url, poster_url: c.poster_url }).toEqual(expected);
  });

  it('keeps remote pictures when no artwork was written', () => {
    const c = withLocalArtwork(candidate({ cover_url: 'https://x/f.jpg', poster_url: 'https://x/p.jpg' }), []);
    expect(c).toMatchObject({ cover_url: 'https://x/f.jpg', poster_url: 'https://x/p.jpg' });
  });
});
