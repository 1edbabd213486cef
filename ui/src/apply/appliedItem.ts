// What a library item becomes once an apply succeeded, so the queue shows it
// as tagged without a rescan: the applied candidate as the next scan reads it
// back from the NFO file, with its artwork as local references.

import type { AppliedReport, Candidate, Profile } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../pageTypes';
import { profileFullName } from '../queue/profiles';

const LOCAL = 'local-applied:';

const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

/** The first image that is the named artwork ("x-poster.jpg", else "poster.png"). */
export function artworkPath(images: readonly string[], role: 'poster' | 'fanart'): string | null {
  const suffixed = new RegExp(`-${role}\\.(jpg|png|webp)$`);
  const plain = new RegExp(`^${role}\\.(jpg|jpeg|png|webp)$`, 'i');
  return images.find((p) => suffixed.test(p)) ?? images.find((p) => plain.test(baseName(p))) ?? null;
}

/** The candidate a later scan reads back from the applied NFO file. */
export function appliedMetadata(candidate: Candidate, report: AppliedReport): Candidate {
  const poster = artworkPath(report.images, 'poster');
  const fanart = artworkPath(report.images, 'fanart');
  const applied: Candidate = {
    ...candidate,
    id: `nfo:${report.base_name}`,
    provider_id: 'nfo',
    provider_name: 'Applied (from .nfo)',
    sample_urls: [],
    cover_url: fanart ? LOCAL + fanart : poster ? LOCAL + poster : '',
  };
  if (poster) applied.poster_url = LOCAL + poster;
  else delete applied.poster_url;
  return applied;
}

/** The item after a successful apply of the candidate. */
export function appliedItem(item: LibraryItem, candidate: Candidate, report: AppliedReport): LibraryItem {
  const next: LibraryItem = {
    ...item,
    status: 'tagged',
    picked_id: candidate.id,
    src_paths: report.renamed.length > 0 ? [...report.renamed] : item.src_paths,
    filename: report.base_name,
    applied_metadata: appliedMetadata(candidate, report),
  };
  delete next.error;
  return next;
}

/** The profile name shown with a plan: none for a plugin kind's candidate or an unknown profile. */
export function profileNameForCandidate(
  profiles: readonly Profile[],
  profileId: string | null,
  candidate: Candidate,
  names: Strings['queue']['profileNames'],
): string | null {
  if (typeof candidate.media_kind === 'object') return null;
  const profile = profiles.find((p) => p.id === profileId);
  return profile ? profileFullName(profile, names) : null;
}

/** The candidate an apply uses for an item: the pin when it has the id, else the item's own. */
export function candidateOf(item: LibraryItem, candidateId: string): Candidate | null {
  if (item.pinned_match?.candidate.id === candidateId) return item.pinned_match.candidate;
  return item.candidates.find((c) => c.id === candidateId) ?? null;
}

/** The candidate a batch applies: the pin, else the picked one, else the first. */
export function batchCandidateOf(item: LibraryItem): Candidate | null {
  if (item.pinned_match) return item.pinned_match.candidate;
  if (item.picked_id) return item.candidates.find((c) => c.id === item.picked_id) ?? null;
  return item.candidates[0] ?? null;
}

/** Items a batch may take: matched, with a candidate or a pin. */
export const isBatchable = (item: LibraryItem): boolean =>
  item.status === 'matched' && (item.candidates.length > 0 || !!item.pinned_match);

/**
 * Puts the enriched candidate in place of the one that had `originalId` (and
 * of the pin's when it had it). Enrichment may answer with another id (a
 * plugin may resolve an id of its own); a pick of the original follows it.
 */
export function withCandidate(item: LibraryItem, originalId: string, enriched: Candidate): LibraryItem {
  const has = item.candidates.some((c) => c.id === originalId);
  const pin = item.pinned_match;
  const pinHas = pin?.candidate.id === originalId;
  if (!has && !pinHas) return item;
  return {
    ...item,
    candidates: has ? item.candidates.map((c) => (c.id === originalId ? enriched : c)) : item.candidates,
    pinned_match: pin && pinHas ? { ...pin, candidate: enriched } : pin,
    picked_id: item.picked_id === originalId ? enriched.id : item.picked_id,
  };
}
