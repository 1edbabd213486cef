// Small rules about a queue item's matching state that the candidates
// controllers and views share.

import type { Candidate, DetectedQuery, MediaKind } from '../client';
import type { LibraryItem } from '../pageTypes';

/** Untagged, no candidates, a detected query and no pin: match all and the toolbar count these. */
export const needsMatch = (item: LibraryItem): boolean =>
  item.status === 'untagged' && item.candidates.length === 0 && !!item.detected_query && !item.pinned_match;

/** The kind id whose default provider serves a query ("untyped": the active tab's kind). */
export function queryKindId(query: DetectedQuery, activeKindId: string | null): string | null {
  switch (query.kind) {
    case 'movie':
      return 'movie';
    case 'tv':
      return 'tv_episode';
    case 'custom':
      return query.kind_id;
    case 'untyped':
      return activeKindId;
    default:
      return (query as { kind?: string }).kind ?? null;
  }
}

/** The provider the item is worked with: override, first candidate, pin, tab default. */
export function activeProviderFor(
  item: LibraryItem | null,
  overrides: Readonly<Record<string, string>>,
  activeKindId: string | null,
  defaultProviderForKind: (kindId: string | null | undefined) => string | null,
): string | null {
  if (!item) return null;
  const override = Object.prototype.hasOwnProperty.call(overrides, item.id) ? overrides[item.id] : undefined;
  return (
    override ??
    item.candidates[0]?.provider_id ??
    item.pinned_match?.resolved_via_provider_id ??
    defaultProviderForKind(activeKindId) ??
    null
  );
}

/** The media kind a lookup by id asks for on a tab. */
export function lookupTargetKind(activeKindId: string | null): MediaKind {
  if (activeKindId === 'tv_episode') return 'tv_episode';
  if (!activeKindId || activeKindId === 'movie') return 'movie';
  return { custom: { kind_id: activeKindId } };
}

export const sameCandidate = (a: Pick<Candidate, 'id' | 'provider_id'>, b: Pick<Candidate, 'id' | 'provider_id'>) =>
  a.id === b.id && a.provider_id === b.provider_id;

/** Two digits at least: 1 -> "01". */
export const pad2 = (n: number): string => String(n).padStart(2, '0');

/** The provider of the candidate the scan reads back from a video's NFO file. */
export const READ_BACK_PROVIDER = 'nfo';

/**
 * The id to show or fill in for a candidate: its external id, except for one
 * read back from an NFO. There the scan falls back to the file's base name
 * (the candidate's own id after "nfo:") where the NFO names no id of a kind
 * of its own, while the NFO's TMDB and IMDb unique ids come as `tmdb_id` and
 * `imdb_id`: the id shown is the TMDB one (the unique id the app's NFOs mark
 * as the default), else the IMDb one, else the NFO's own id, else none.
 */
export function shownExternalId(c: Candidate): string {
  if (c.provider_id !== READ_BACK_PROVIDER) return c.external_id;
  if (typeof c.tmdb_id === 'number') return String(c.tmdb_id);
  if (c.imdb_id) return c.imdb_id;
  const baseName = c.id.startsWith(`${READ_BACK_PROVIDER}:`) ? c.id.slice(READ_BACK_PROVIDER.length + 1) : null;
  return c.external_id === baseName ? '' : c.external_id;
}

/** A candidate's heading: "Show · S01E02" for an episode with a show title, else its title or external id. */
export function candidateHeading(c: Candidate): string {
  if (c.media_kind === 'tv_episode' && c.show_title) {
    return c.season != null && c.episode != null ? `${c.show_title} · S${pad2(c.season)}E${pad2(c.episode)}` : c.show_title;
  }
  return c.title || shownExternalId(c);
}

/** The runtime text of a candidate in whole minutes, or null when it has none. */
export function runtimeMinutes(c: Candidate): number | null {
  const n = Number.parseInt(c.runtime, 10);
  return Number.isFinite(n) && n > 0 ? n : null;
}
