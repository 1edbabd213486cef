// The rules of the hand edit of an item's metadata: which kind and base
// candidate the form starts from, the candidate a filled-in form gives, which
// of the three saves runs, and the item each save leaves behind.

import type { AppliedReport, Candidate, DetectedQuery, MediaKind, ProviderInfo, RetagReport } from '../client';
import { artworkPath, appliedItem } from '../apply/appliedItem';
import type { LibraryItem } from '../pageTypes';
import { shownExternalId } from '../candidates/itemState';

const LOCAL = 'local-applied:';

/** The typed texts of the form, one per field. */
export interface ManualForm {
  title: string;
  year: string;
  premiered: string;
  runtime: string;
  productId: string;
  director: string;
  studio: string;
  maker: string;
  label: string;
  actors: string;
  tags: string;
  plot: string;
  show_title: string;
  season: string;
  episode: string;
  episode_title: string;
}

/** The provider the typed candidate is saved under. */
export interface ManualProvider {
  id: string;
  name: string;
}

/** How a save reaches the core. */
export type SaveRoad = 'apply_match' | 'apply_manual_metadata' | 'manual_edit_rename';

export const isTvKind = (kind: MediaKind): boolean => kind === 'tv_episode';

/** The item's kind: its detected query, else the applied candidate's, else the base's, else a movie. */
export function itemKind(item: LibraryItem, base?: Candidate | null): MediaKind {
  const q = item.detected_query;
  if (q?.kind === 'movie') return 'movie';
  if (q?.kind === 'tv') return 'tv_episode';
  if (q?.kind === 'custom') return { custom: { kind_id: q.kind_id } };
  return item.applied_metadata?.media_kind ?? base?.media_kind ?? 'movie';
}

/** The candidate the item already has: applied, pinned, picked, first. */
export function existingCandidate(item: LibraryItem): Candidate | null {
  return (
    item.applied_metadata ??
    item.pinned_match?.candidate ??
    item.candidates.find((c) => c.id === item.picked_id) ??
    item.candidates[0] ??
    null
  );
}

const withoutExtension = (name: string): string => {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
};

/** The external id a detected query carries (a custom query's "id", else its "code"). */
function queryExternalId(q: DetectedQuery | undefined): string {
  if (q?.kind !== 'custom') return '';
  return q.fields.id ?? q.fields.code ?? '';
}

/** The candidate the form starts from: the item's own, else a blank one under the dialog's provider. */
export function baseCandidate(item: LibraryItem, provider: ManualProvider): Candidate {
  const existing = existingCandidate(item);
  if (existing) return existing;
  return {
    id: '',
    provider_id: provider.id,
    provider_name: provider.name,
    external_id: queryExternalId(item.detected_query),
    title: item.detected_label || withoutExtension(item.filename),
    premiered: '',
    runtime: '',
    director: '',
    studio: '',
    maker: '',
    label: '',
    actors: [],
    tags: [],
    sample_urls: [],
    cover_url: '',
    confidence: 1,
    poster_hue: 0,
    media_kind: itemKind(item),
  };
}

const numText = (n: number | null | undefined) => (typeof n === 'number' ? String(n) : '');

/** The form filled from a candidate. */
export function formFromCandidate(c: Candidate): ManualForm {
  return {
    title: c.title ?? '',
    year: numText(c.year),
    premiered: c.premiered ?? '',
    runtime: c.runtime ?? '',
    productId: shownExternalId(c),
    director: c.director ?? '',
    studio: c.studio ?? '',
    maker: c.maker ?? '',
    label: c.label ?? '',
    actors: (c.actors ?? []).join(', '),
    tags: (c.tags ?? []).join(', '),
    plot: c.plot ?? '',
    show_title: c.show_title ?? '',
    season: numText(c.season),
    episode: numText(c.episode),
    episode_title: c.episode_title ?? '',
  };
}

export const canSave = (form: ManualForm, busy: boolean): boolean => !busy && form.title.trim() !== '';

/**
 * A typed number: absent when blank, the whole number typed, and null for any
 * other text (the core is told the value is unknown rather than given a guess).
 */
function typedNumber(text: string): number | null | undefined {
  const t = text.trim();
  if (t === '') return undefined;
  return /^\d+$/.test(t) ? Number(t) : null;
}

const splitList = (text: string): string[] =>
  text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');

/** Sets a key, or removes it when the value is undefined. */
function setOrDrop<K extends keyof Candidate>(c: Candidate, key: K, value: Candidate[K] | null | undefined): void {
  if (value === undefined) delete c[key];
  else (c as unknown as Record<string, unknown>)[key] = value;
}

/** The candidate a save sends: the base with the typed values over it. */
export function buildManualCandidate(
  base: Candidate,
  form: ManualForm,
  provider: ManualProvider,
  kind: MediaKind,
  nowMs: number,
): Candidate {
  const c: Candidate = {
    ...base,
    id: `manual-${nowMs}`,
    provider_id: provider.id,
    provider_name: provider.name,
    external_id: form.productId.trim(),
    title: form.title.trim(),
    premiered: form.premiered.trim(),
    runtime: form.runtime.trim(),
    director: form.director.trim(),
    studio: form.studio.trim(),
    maker: form.maker.trim(),
    label: form.label.trim(),
    actors: splitList(form.actors),
    tags: splitList(form.tags),
    media_kind: kind,
    confidence: 1,
    cover_url: base.cover_url,
  };
  setOrDrop(c, 'poster_url', base.poster_url);
  // A number that is not one goes out as null.
  setOrDrop(c, 'year', typedNumber(form.year) as number | undefined);
  setOrDrop(c, 'plot', form.plot.trim() || undefined);
  if (isTvKind(kind)) {
    setOrDrop(c, 'show_title', form.show_title.trim() || undefined);
    setOrDrop(c, 'episode_title', form.episode_title.trim() || undefined);
    setOrDrop(c, 'season', typedNumber(form.season) as number | undefined);
    setOrDrop(c, 'episode', typedNumber(form.episode) as number | undefined);
  }
  return c;
}

/** Which save runs: an untagged item is applied; a tagged one is patched, or re-tagged with the rename ticked. */
export function saveRoad(item: LibraryItem, rename: boolean): SaveRoad {
  if (item.status !== 'tagged') return 'apply_match';
  return rename ? 'manual_edit_rename' : 'apply_manual_metadata';
}

/** The candidate without its "local-applied:" pictures (they name files the save may move). */
export function withoutLocalRefs(c: Candidate): Candidate {
  const next: Candidate = { ...c };
  if (next.cover_url?.startsWith(LOCAL)) next.cover_url = '';
  if (next.poster_url?.startsWith(LOCAL)) delete next.poster_url;
  return next;
}

/** The candidate with the artwork a re-tag wrote, as local pictures. */
export function withReportArtwork(c: Candidate, report: AppliedReport): Candidate {
  const next = withoutLocalRefs(c);
  const poster = artworkPath(report.images, 'poster');
  const fanart = artworkPath(report.images, 'fanart');
  if (!poster && !fanart) return next;
  next.cover_url = LOCAL + (fanart ?? poster);
  if (poster) next.poster_url = LOCAL + poster;
  else delete next.poster_url;
  return next;
}

/** The detected query a re-tag sends: a plugin kind is looked up by the typed id. */
export function renameQuery(typed: Candidate, item: LibraryItem): DetectedQuery | null {
  if (typeof typed.media_kind === 'object') {
    return { kind: 'custom', kind_id: typed.media_kind.custom.kind_id, fields: { id: typed.external_id } };
  }
  return item.detected_query ?? null;
}

/** The item after an apply or re-tag of the typed candidate: that candidate is its only one. */
export function retaggedItem(item: LibraryItem, candidate: Candidate, report: AppliedReport | RetagReport): LibraryItem {
  const next = appliedItem(item, candidate, report);
  next.candidates = [candidate];
  delete next.pinned_match;
  const kept = 'kept_user_files' in report ? (report.kept_user_files ?? []) : [];
  if (kept.length > 0) next.kept_user_files = kept;
  else delete next.kept_user_files;
  return next;
}

/** The candidate an in-place patch leaves as applied: the typed values with the pictures already on disk. */
export function patchedCandidate(typed: Candidate, applied: Candidate | undefined): Candidate {
  const next: Candidate = { ...typed };
  if (applied?.cover_url) next.cover_url = applied.cover_url;
  if (applied?.poster_url !== undefined) next.poster_url = applied.poster_url;
  else if (applied?.cover_url) delete next.poster_url;
  return next;
}

/** The item after an in-place patch. */
export function patchedItem(item: LibraryItem, typed: Candidate): LibraryItem {
  const applied = patchedCandidate(typed, item.applied_metadata);
  const next: LibraryItem = { ...item, applied_metadata: applied, candidates: [applied], picked_id: typed.id };
  delete next.pinned_match;
  return next;
}

/**
 * The dialog's provider: the override, the first candidate's, the pin's, the
 * tab default; named from the visible providers, else "Manual".
 */
export function dialogProvider(providerId: string | null, visible: readonly ProviderInfo[]): ManualProvider {
  const id = providerId ?? '';
  const name = visible.find((p) => p.id === providerId)?.display_name ?? 'Manual';
  return { id, name };
}
