// The types the page's views share: the library's rows, the tabs and the
// queue's status filter. They live apart from the page root, so the queue,
// the undo views and the shell can all import them without importing one
// another.

import type { AppliedReport, Candidate, QueueItem } from './client';

/** A match pinned by a lookup by external id. */
export interface PinnedMatch {
  id_kind: 'imdb' | 'tmdb' | 'tvdb';
  id: string;
  candidate: Candidate;
  resolved_via_provider_id: string;
  pinned_at: string;
}

/** A service whose API key the user keeps in Settings. */
export type KeyService = 'tmdb' | 'omdb';

/** One row of the page's library: a scanned queue item of some kind. */
export interface LibraryItem extends QueueItem {
  /** The kind id, a colon and the scan's id, so items of different kinds never collide. */
  id: string;
  scanned_kind_id: string;
  pinned_match?: PinnedMatch;
  /**
   * Set with an error that a search got for want of a service's API key
   * (missing or refused): the error text it belongs to and the service.
   * Saving that service's key clears the error, which is then no longer true.
   */
  key_error?: { service: KeyService; error: string };
  /** The user's own files the last re-tag kept beside the new layout, where they now are. */
  kept_user_files?: string[];
}

/**
 * A request that the queue row of an item take the focus, or with no item
 * the queue itself (its selected row, else its first row, else the list);
 * each request has a new serial.
 */
export interface QueueFocusRequest {
  itemId: string | null;
  serial: number;
}

export interface Tab {
  kind: 'media';
  mediaKindId: string;
}

export type StatusFilter = 'all' | 'untagged' | 'matched' | 'tagged';
export type SettingsTab = 'general' | 'output' | 'metadataProviders' | 'plugins' | 'updates';

/**
 * An apply of a candidate the user typed (the hand edit of an item that is
 * not tagged): it goes through the same confirmation as a match, with the
 * caller's media kind and profile, item update and failure handling.
 */
export interface TypedApply {
  candidate: Candidate;
  scannedKindId: string | null;
  profileId: string | null;
  /** The item once the apply of `candidate` succeeded. */
  updated: (item: LibraryItem, candidate: Candidate, report: AppliedReport) => LibraryItem;
  /** Reports a failed apply. */
  failed: (error: unknown) => void;
}

/**
 * Plans the typed candidate's apply and asks for confirmation as a match
 * does; resolves "confirming" once the confirmation is shown, else "applied"
 * or "failed".
 */
export type TypedApplyFn = (
  itemId: string,
  typed: TypedApply,
) => Promise<'confirming' | 'applied' | 'failed'>;
