// The rules of comparing an applied item with a fresh match, as pure
// functions: the query a compare search sends, the rows the dialog shows and
// those the user can choose, the count and the no-op rule, the policy sent to
// the core, and the applied metadata as it stands after a Replace.

import type { Candidate, DetectedQuery, ImageSelection, ReplaceFieldName, SelectionPolicy } from '../client';
import { artworkPath } from '../apply/appliedItem';
import type { Strings } from '../i18n';

export const EMPTY_VALUE = '—';
const LOCAL_APPLIED = 'local-applied:';

const blank = (text: string | null | undefined): boolean => !text || text.trim() === '';
const isNumber = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

/** The year of a candidate: `year` above 0, else the number in the first four characters of `premiered`. */
function yearOf(c: Candidate): number | null {
  if (isNumber(c.year) && c.year > 0) return c.year;
  const head = (c.premiered ?? '').slice(0, 4);
  const n = /^\d+$/.test(head) ? Number(head) : NaN;
  return n > 0 ? n : null;
}

/**
 * The query a compare search sends for the applied candidate, or null when
 * nothing can be searched from it (the page then says so and sends nothing).
 */
export function compareQuery(applied: Candidate, scannedKindId: string | null | undefined): DetectedQuery | null {
  if (scannedKindId && scannedKindId !== 'movie' && scannedKindId !== 'tv_episode') {
    return applied.external_id ? { kind: 'custom', kind_id: scannedKindId, fields: { id: applied.external_id } } : null;
  }
  if (applied.media_kind === 'movie') {
    const year = yearOf(applied);
    if (blank(applied.title) || year === null) return null;
    return { kind: 'movie', title: applied.title, year };
  }
  if (applied.media_kind === 'tv_episode') {
    const { show_title: show, season, episode } = applied;
    if (blank(show) || !isNumber(season) || !isNumber(episode)) return null;
    return { kind: 'tv', show: show as string, season, episode };
  }
  return null;
}

/** The first hit that is not the applied candidate itself (by id or provider), else the first hit. */
export function freshHit(hits: readonly Candidate[], applied: Candidate): Candidate | null {
  return hits.find((h) => h.id !== applied.id || h.provider_id !== applied.provider_id) ?? hits[0] ?? null;
}

export type DisplayField =
  | 'title'
  | 'year'
  | 'premiered'
  | 'runtime'
  | 'director'
  | 'studio'
  | 'mpaa'
  | 'tmdb_id'
  | 'imdb_id'
  | 'show_title'
  | 'season'
  | 'episode'
  | 'episode_title'
  | 'actors'
  | 'tags'
  | 'plot';

export interface DisplayRow {
  field: DisplayField;
  appliedValue: string;
  liveValue: string;
  differs: boolean;
}

const isEpisode = (c: Candidate | null | undefined) => c?.media_kind === 'tv_episode';
const anyEpisode = (a: Candidate, b: Candidate) => isEpisode(a) || isEpisode(b);

function shown(value: string | number | null | undefined): string {
  if (value === undefined || value === null) return EMPTY_VALUE;
  const text = String(value);
  return text.trim() === '' ? EMPTY_VALUE : text;
}

/** How the rows word the sizes of the cast and tag lists. */
export type ListCounts = Pick<Strings['compare'], 'castCount' | 'tagCount'>;

function displayValue(c: Candidate, field: DisplayField, counts: ListCounts): string {
  switch (field) {
    case 'year': {
      if (isNumber(c.year) && c.year > 0) return String(c.year);
      const head = (c.premiered ?? '').slice(0, 4);
      return /^\d{4}$/.test(head) ? head : EMPTY_VALUE;
    }
    case 'mpaa':
      return shown(c.mpaa_rating);
    case 'actors':
      return c.actors.length > 0 ? counts.castCount(c.actors.length) : EMPTY_VALUE;
    case 'tags':
      return c.tags.length > 0 ? counts.tagCount(c.tags.length) : EMPTY_VALUE;
    case 'plot': {
      const plot = shown(c.plot);
      return plot.length > 80 ? `${plot.slice(0, 80)}…` : plot;
    }
    default:
      return shown(c[field]);
  }
}

/** What the compare dialog shows, in its order; TV rows when either side is an episode. */
export function displayRows(applied: Candidate, live: Candidate, counts: ListCounts): DisplayRow[] {
  const fields: DisplayField[] = ['title', 'year', 'premiered', 'runtime', 'director', 'studio', 'mpaa', 'tmdb_id', 'imdb_id'];
  if (anyEpisode(applied, live)) fields.push('show_title', 'season', 'episode', 'episode_title');
  fields.push('actors', 'tags', 'plot');
  return fields.map((field) => {
    const appliedValue = displayValue(applied, field, counts);
    const liveValue = displayValue(live, field, counts);
    return { field, appliedValue, liveValue, differs: appliedValue !== liveValue };
  });
}

export interface SelectionRow {
  field: ReplaceFieldName;
  appliedValue: string;
  liveValue: string;
  appliedMissing: boolean;
  liveMissing: boolean;
  differs: boolean;
}

const MOVIE_FIELDS: ReplaceFieldName[] = [
  'title', 'year', 'premiered', 'runtime', 'plot', 'mpaa', 'director', 'studio', 'actors', 'tags', 'tmdb_id', 'imdb_id',
];
const EPISODE_FIELDS: ReplaceFieldName[] = [
  'title', 'show_title', 'season', 'episode', 'premiered', 'runtime', 'plot', 'mpaa', 'director', 'studio', 'actors', 'tags', 'tmdb_id', 'imdb_id',
];
/** Every field a selection may name. */
export const REPLACE_FIELDS: readonly ReplaceFieldName[] = [...EPISODE_FIELDS, 'year'];

/** A field's value made comparable: a list of trimmed non-empty entries, or trimmed text. */
function normalised(c: Candidate, field: ReplaceFieldName, episode: boolean): string | string[] {
  const text = (v: string | number | null | undefined) => (v === undefined || v === null ? '' : String(v).trim());
  switch (field) {
    case 'actors':
    case 'tags':
      return c[field].map((v) => v.trim()).filter((v) => v !== '');
    case 'title':
      return episode && !blank(c.episode_title) ? text(c.episode_title) : text(c.title);
    case 'mpaa':
      return text(c.mpaa_rating);
    default:
      return text(c[field]);
  }
}

/** The rows a Replace can choose from, by the fresh candidate's kind (none for a plugin kind). */
export function selectionRows(applied: Candidate, live: Candidate): SelectionRow[] {
  const fields = live.media_kind === 'movie' ? MOVIE_FIELDS : live.media_kind === 'tv_episode' ? EPISODE_FIELDS : [];
  const episode = live.media_kind === 'tv_episode';
  return fields.map((field) => {
    const a = normalised(applied, field, episode);
    const l = normalised(live, field, episode);
    const join = (v: string | string[]) => (Array.isArray(v) ? v.join(', ') : v);
    return {
      field,
      appliedValue: join(a),
      liveValue: join(l),
      appliedMissing: a.length === 0,
      liveMissing: l.length === 0,
      differs: JSON.stringify(a) !== JSON.stringify(l),
    };
  });
}

/** The selection field a display row stands for, or null. */
export function selectionFieldOf(row: DisplayField, applied: Candidate, live: Candidate): ReplaceFieldName | null {
  if (anyEpisode(applied, live)) {
    if (row === 'episode_title') return 'title';
    if (row === 'title') return null;
  }
  return (REPLACE_FIELDS as readonly string[]).includes(row) ? (row as ReplaceFieldName) : null;
}

/** The fields chosen at first: those that differ and whose fresh value is not missing. */
export function defaultFields(rows: readonly SelectionRow[]): ReplaceFieldName[] {
  return rows.filter((r) => r.differs && !r.liveMissing).map((r) => r.field);
}

/** Whether the display row carries a checkbox in the selected-fields mode. */
export function selectableField(
  row: DisplayField,
  applied: Candidate,
  live: Candidate,
  rows: readonly SelectionRow[],
): ReplaceFieldName | null {
  const field = selectionFieldOf(row, applied, live);
  const sel = field ? rows.find((r) => r.field === field) : undefined;
  return sel && sel.differs && !sel.liveMissing ? sel.field : null;
}

export type PolicyMode = SelectionPolicy['mode'];

/** A fresh plugin-kind match can only replace everything. */
export const forcedReplaceAll = (live: Candidate): boolean => typeof live.media_kind === 'object';

/** Which image files the fresh match can provide (none for a TV episode). */
export function availableImages(live: Candidate): ImageSelection {
  if (live.media_kind === 'tv_episode') return { poster: false, fanart: false };
  return { poster: !blank(live.poster_url) || !blank(live.cover_url), fanart: !blank(live.cover_url) };
}

export interface Choice {
  mode: PolicyMode;
  fields: readonly ReplaceFieldName[];
  images: ImageSelection;
}

/** How many fields and image files the choice would replace (null for everything). */
export function choiceCount(choice: Choice, rows: readonly SelectionRow[], live: Candidate): number | null {
  if (choice.mode === 'replace_all') return null;
  const available = availableImages(live);
  const images = (available.poster && choice.images.poster ? 1 : 0) + (available.fanart && choice.images.fanart ? 1 : 0);
  if (choice.mode === 'selected_fields') return choice.fields.length + images;
  return rows.filter((r) => r.appliedMissing && !r.liveMissing).length + images;
}

/** A partial choice that would replace nothing. */
export function isNoOp(choice: Choice, rows: readonly SelectionRow[], live: Candidate): boolean {
  return choiceCount(choice, rows, live) === 0;
}

/** The policy sent for a choice; the fields in the rows' order. */
export function policyOf(choice: Choice, live: Candidate): SelectionPolicy {
  const images = { poster: choice.images.poster, fanart: choice.images.fanart };
  if (choice.mode === 'replace_all' || forcedReplaceAll(live)) return { mode: 'replace_all' };
  if (choice.mode === 'fill_missing_only') return { mode: 'fill_missing_only', images };
  const fields = REPLACE_FIELDS.filter((f) => choice.fields.includes(f));
  return { mode: 'selected_fields', fields, images };
}

/** The candidate members behind each Replace field. */
const MEMBERS: Record<ReplaceFieldName, (keyof Candidate)[]> = {
  title: ['title', 'episode_title'],
  year: ['year'],
  premiered: ['premiered'],
  runtime: ['runtime'],
  plot: ['plot'],
  mpaa: ['mpaa_rating'],
  director: ['director'],
  studio: ['studio'],
  actors: ['actors'],
  tags: ['tags'],
  season: ['season'],
  episode: ['episode'],
  show_title: ['show_title'],
  tmdb_id: ['tmdb_id'],
  imdb_id: ['imdb_id'],
};

/** Whether the applied candidate has a value for the field (what "fill missing" leaves alone). */
export function appliedHas(c: Candidate, field: ReplaceFieldName): boolean {
  switch (field) {
    case 'title':
      return !blank(c.title) || !blank(c.episode_title);
    case 'year':
    case 'season':
    case 'episode':
    case 'tmdb_id':
      return c[field] !== undefined && c[field] !== null;
    case 'actors':
    case 'tags':
      return c[field].length > 0;
    case 'mpaa':
      return !blank(c.mpaa_rating);
    default:
      return !blank(c[field]);
  }
}

const isPosterFile = (path: string) => {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  return name === 'poster.jpg' || name.endsWith('-poster.jpg');
};

/**
 * The applied metadata after a Replace: the fresh candidate, keeping the
 * applied value of every field the policy left alone; the identity and the
 * cover stay the applied ones, the poster follows a rewritten poster file.
 */
export function mergeAfterReplace(
  applied: Candidate,
  live: Candidate,
  policy: SelectionPolicy,
  overwritten: readonly string[],
): Candidate {
  const merged: Candidate = { ...live };
  const keep = (member: keyof Candidate) => {
    if (applied[member] === undefined) delete merged[member];
    else (merged as unknown as Record<string, unknown>)[member] = applied[member];
  };
  for (const field of REPLACE_FIELDS) {
    const kept =
      policy.mode === 'selected_fields'
        ? !policy.fields.includes(field)
        : policy.mode === 'fill_missing_only'
          ? appliedHas(applied, field)
          : false;
    if (kept) MEMBERS[field].forEach(keep);
  }
  (['id', 'provider_id', 'provider_name', 'cover_url'] as const).forEach(keep);
  if (!overwritten.some(isPosterFile)) keep('poster_url');
  return merged;
}

/** The candidate without its "local-applied:" picture references. */
export function withoutLocalRefs(c: Candidate): Candidate {
  const next: Candidate = { ...c };
  if (next.cover_url.startsWith(LOCAL_APPLIED)) next.cover_url = '';
  if (next.poster_url?.startsWith(LOCAL_APPLIED)) delete next.poster_url;
  return next;
}

/**
 * The candidate with its pictures pointing at the artwork files just written
 * (the cover at the fanart, else the poster), when the written files hold any.
 */
export function withLocalArtwork(c: Candidate, images: readonly string[]): Candidate {
  const next = withoutLocalRefs(c);
  const poster = artworkPath(images, 'poster');
  const fanart = artworkPath(images, 'fanart');
  if (!poster && !fanart) return next;
  next.cover_url = LOCAL_APPLIED + (fanart ?? poster);
  if (poster) next.poster_url = LOCAL_APPLIED + poster;
  else delete next.poster_url;
  return next;
}
