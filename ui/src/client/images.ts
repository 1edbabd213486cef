// Addresses under which the page loads pictures through the core's two URI
// schemes, and the refresh table that defeats the web view's image cache
// after the core rewrote a local file.

import type { Candidate } from './types';

const LOCAL_APPLIED = 'local-applied:';

/** Local file path -> number of times the file was rewritten; lives as long as the page. */
const refreshTable = new Map<string, number>();
const refreshListeners = new Set<() => void>();

function notifyRefresh(): void {
  for (const listener of refreshListeners) listener();
}

/** Calls the listener after every bump; returns the function that unsubscribes. */
export function subscribeImageRefresh(listener: () => void): () => void {
  refreshListeners.add(listener);
  return () => {
    refreshListeners.delete(listener);
  };
}

/** Marks every non-empty path as rewritten, so its next address differs. */
export function bumpImages(paths: readonly string[]): void {
  let changed = false;
  for (const path of paths) {
    if (!path) continue;
    refreshTable.set(path, (refreshTable.get(path) ?? 0) + 1);
    changed = true;
  }
  if (changed) notifyRefresh();
}

/** The same for every "local-applied:" reference among the given ones. */
export function bumpLocalRefs(refs: readonly (string | null | undefined)[]): void {
  bumpImages(
    refs
      .filter((ref): ref is string => typeof ref === 'string' && ref.startsWith(LOCAL_APPLIED))
      .map((ref) => ref.slice(LOCAL_APPLIED.length)),
  );
}

/** The refresh counter of a path (0 when never rewritten). */
export function imageRefreshCount(path: string): number {
  return refreshTable.get(path) ?? 0;
}

/**
 * encodeURIComponent throws on a lone UTF-16 surrogate, which a file name
 * that is not valid Unicode can carry; such surrogates become U+FFFD instead
 * so that drawing the page never fails on a strange file name.
 */
export function encodeComponentSafe(text: string): string {
  try {
    return encodeURIComponent(text);
  } catch {
    return encodeURIComponent(
      text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD'),
    );
  }
}

/**
 * The address of a picture reference: empty for none, "localimg:" for a
 * "local-applied:" path, a "data:" address unchanged, "providerimg:" for
 * anything else (with the crop and the provider id when given).
 */
export function imageUrl(ref: string | null | undefined, crop?: 'poster' | null, providerId?: string | null): string {
  if (!ref) return '';
  if (ref.startsWith(LOCAL_APPLIED)) {
    const path = ref.slice(LOCAL_APPLIED.length);
    let url = `localimg://localhost/?p=${encodeComponentSafe(path)}`;
    const version = imageRefreshCount(path);
    if (version > 0) url += `&v=${version}`;
    return url;
  }
  if (ref.startsWith('data:')) return ref;
  // URLSearchParams form-encodes and turns lone surrogates into U+FFFD itself.
  const query = new URLSearchParams();
  query.append('u', ref);
  if (crop) query.append('crop', crop);
  if (providerId) query.append('provider_id', providerId);
  return `providerimg://localhost/?${query.toString()}`;
}

export interface PosterSource {
  ref: string;
  crop: 'poster' | null;
  providerId: string;
}

/**
 * Which picture shows a candidate's poster: its poster_url uncropped when it
 * has one, else its cover cut to a poster (a local cover is used uncropped).
 */
export function posterSource(candidate: Pick<Candidate, 'poster_url' | 'cover_url' | 'provider_id'>): PosterSource {
  if (candidate.poster_url) {
    return { ref: candidate.poster_url, crop: null, providerId: candidate.provider_id };
  }
  const cover = candidate.cover_url ?? '';
  return {
    ref: cover,
    crop: cover.startsWith(LOCAL_APPLIED) ? null : 'poster',
    providerId: candidate.provider_id,
  };
}

/** The address of a candidate's poster, or empty when it has no picture. */
export function posterUrl(candidate: Pick<Candidate, 'poster_url' | 'cover_url' | 'provider_id'>): string {
  const source = posterSource(candidate);
  return imageUrl(source.ref, source.crop, source.providerId);
}
